/*
 * Widgets that animate their inputs and draw them through painter values. Inputs and animation
 * ticks both lead to a freshly built painter, which is compared with _drawn, stored there, and
 * followed by update() only if shouldRepaint() asks for it. paintEvent() then draws the box and
 * the stored painter. The animations serve as clocks: their elapsed time is read through
 * progress() and eased where it is used.
 */
#include "ui/viz_widgets.h"

#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

#include "ui/easing.h"

namespace {

// The owner deletes the animation as its QObject parent. The 0 to 1 values exist to make
// valueChanged fire on each step; the handlers ignore the value passed.
QVariantAnimation* makeAnimation(QObject* owner, const char* name, int durationMs) {
    auto* anim = new QVariantAnimation(owner);
    anim->setObjectName(QString::fromLatin1(name));
    anim->setDuration(durationMs);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    return anim;
}

// Linear progress of an animation, 0 before it ever ran and 1 once it has finished.
double progress(const QVariantAnimation* anim) {
    // The current time stays at the duration after a natural finish, which keeps the result at 1.
    // The duration must not be 0.
    return std::clamp(static_cast<double>(anim->currentTime()) / anim->duration(), 0.0, 1.0);
}

}  // namespace

void VizBoxWidget::_vizBox(QPainter& p, const QRectF& rect) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(rect, 10, 10);
    p.fillPath(outline, QColor(0xF7, 0xF7, 0xF8));
    QPainterPath border;
    // A 1-pixel stroke is centred on its path, so insetting by half a pixel, with the radius
    // reduced to match, keeps it inside the box.
    border.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
    p.strokePath(border, QPen(QColor(0, 0, 0, qRound(255 * 0.08)), 1));
    // The clip stays set on the painter, so this must be called before the instrument is drawn.
    p.setClipPath(outline);
}

// VizRadialArc

VizRadialArc::VizRadialArc(QWidget* parent) : VizRadialArc(Inputs{}, parent) {}

VizRadialArc::VizRadialArc(Inputs inputs, QWidget* parent)
    : VizBoxWidget(parent), _inputs(std::move(inputs)), _grow(makeAnimation(this, "grow", 1200)) {
    connect(_grow, &QVariantAnimation::valueChanged, this, [this] { _refresh(); });
    // painter() reads _inputs and _grow, so the first value is built once both exist. The
    // animation has not started, so the arc begins empty.
    _drawn = painter();
}

void VizRadialArc::setInputs(Inputs inputs) {
    // Later changes apply at once; only the first appearance is animated.
    _inputs = std::move(inputs);
    _refresh();
}

RadialArcPainter VizRadialArc::painter() const {
    return {_inputs.fraction * easeOut.at(progress(_grow)), _inputs.valueText, _inputs.unitText,
            _inputs.label};
}

// The comparison has to come before the move, which replaces the old painter.
void VizRadialArc::_refresh() {
    RadialArcPainter next = painter();
    const bool repaint = next.shouldRepaint(_drawn);
    _drawn = std::move(next);
    if (repaint) update();
}

void VizRadialArc::showEvent(QShowEvent* event) {
    VizBoxWidget::showEvent(event);
    // Hiding and showing the widget again does not replay the sweep.
    if (_shownOnce) return;
    _shownOnce = true;
    _grow->start();
}

void VizRadialArc::paintEvent(QPaintEvent*) {
    QPainter p(this);
    _vizBox(p, rect());
    _drawn.paint(p, QSizeF(size()));
}

// VizBlockStack

VizBlockStack::VizBlockStack(QWidget* parent) : VizBlockStack(Inputs{}, parent) {}

VizBlockStack::VizBlockStack(Inputs inputs, QWidget* parent)
    : VizBoxWidget(parent),
      _inputs(inputs),
      _from(inputs.used),
      _to(inputs.used),
      _shown(inputs.used),
      _glide(makeAnimation(this, "glide", 800)) {
    connect(_glide, &QVariantAnimation::valueChanged, this, [this] { _tick(progress(_glide)); });
    _drawn = painter();
    if (_inputs.used > 0) _glide->start();
}

// A new glide starts from the value on screen, not the old target, so an interrupted one does not
// jump: at 15 on the way from 10 to 20, a new reading of 30 glides from 15 to 30. _from and _to
// are set before the rewind, as that can already trigger a tick.
void VizBlockStack::setInputs(Inputs inputs) {
    const double old = _inputs.used;
    _inputs = inputs;
    if (std::abs(inputs.used - old) > 0.01) {
        _from = _shown;
        _to = inputs.used;
        _glide->stop();
        _glide->setCurrentTime(0);
        _glide->start();
    }
    // Also picks up a changed total when the used amount starts no glide.
    _tick(progress(_glide));
}

void VizBlockStack::_tick(double t) {
    _shown = _from + (_to - _from) * easeOutCubic.at(t);
    DotMatrixPainter next = painter();
    const bool repaint = next.shouldRepaint(_drawn);
    _drawn = next;
    if (repaint) update();
}

void VizBlockStack::paintEvent(QPaintEvent*) {
    QPainter p(this);
    _vizBox(p, rect());
    _drawn.paint(p, QSizeF(size()));
}

// VizWaveChart

VizWaveChart::VizWaveChart(QWidget* parent) : VizWaveChart(Inputs{}, parent) {}

VizWaveChart::VizWaveChart(Inputs inputs, QWidget* parent)
    : VizBoxWidget(parent),
      _inputs(std::move(inputs)),
      _from(_inputs.value),
      _target(_inputs.value),
      _enter(makeAnimation(this, "enter", 1200)),
      _transition(makeAnimation(this, "transition", 3000)) {
    connect(_enter, &QVariantAnimation::valueChanged, this, [this] { _refresh(); });
    connect(_transition, &QVariantAnimation::valueChanged, this, [this] { _refresh(); });
    _drawn = painter();
    _enter->start();
}

double VizWaveChart::interpolatedValue() const {
    return _from + (_target - _from) * easeInOut.at(progress(_transition));
}

// Samples are told apart by number, so a repeated value still counts as new. One that arrives
// during a pause is dropped for good: its number is stored, so unpausing does not add it later.
void VizWaveChart::setInputs(Inputs inputs) {
    const bool newSample = inputs.sampleNumber != _inputs.sampleNumber;
    const bool wasPaused = _inputs.paused;
    _inputs = std::move(inputs);
    if (_inputs.paused != wasPaused) {
        // A paused chart stands still, including a glide that was under way.
        if (_inputs.paused && _transition->state() == QAbstractAnimation::Running) _transition->pause();
        if (!_inputs.paused && _transition->state() == QAbstractAnimation::Paused) _transition->resume();
    }
    if (newSample && !_inputs.paused) {
        // Must be read before _target changes and the clock is rewound, since it depends on both.
        // The glide then continues from the height now shown.
        _from = interpolatedValue();
        _target = _inputs.value;
        _sampleText = _inputs.valueText;
        // Dropping the oldest sample first holds the history at 60 entries.
        if (_history.size() >= maxSamples) _history.pop_front();
        _history.push_back(_inputs.value);
        _transition->stop();
        _transition->setCurrentTime(0);
        _transition->start();
    }
    _refresh();
}

TimeSeriesChartPainter VizWaveChart::painter() const {
    TimeSeriesChartPainter painter;
    painter.history.assign(_history.begin(), _history.end());
    painter.enter = easeOut.at(progress(_enter));
    // Keeps the text of the last accepted sample, so it also stands still during a pause. Before
    // the first sample the text comes from the inputs. The outer optional says whether a sample
    // exists, the inner one whether it had text.
    painter.valueText = _sampleText ? *_sampleText : _inputs.valueText;
    painter.unit = _inputs.unit;
    painter.label = _inputs.label;
    painter.maxValue = _inputs.maxValue;
    // The history already ends with the target value; the painter draws this gliding value in its
    // place.
    painter.liveValue = interpolatedValue();
    painter.transition = easeInOut.at(progress(_transition));
    return painter;
}

void VizWaveChart::_refresh() {
    TimeSeriesChartPainter next = painter();
    const bool repaint = next.shouldRepaint(_drawn);
    _drawn = std::move(next);
    if (repaint) update();
}

void VizWaveChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    _vizBox(p, rect());
    _drawn.paint(p, QSizeF(size()));
}
