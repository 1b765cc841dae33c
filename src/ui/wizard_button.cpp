#include "ui/wizard_button.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

#include "ui/icon_paint.h"
#include "ui/theme.h"

namespace {

constexpr int buttonHeight = 44;
constexpr int iconSize = 18;
constexpr int iconGap = 8;
constexpr int spinnerSize = 18;
constexpr double spinnerStroke = 2;

QFont labelFont() { return sansStyle(14, 500, Qt::white, 0.5).font(); }

}  // namespace

WizardButton::WizardButton(const QString& label, Action onTap, QWidget* parent)
    : TapButton(std::move(onTap), parent),
      _label(label),
      _fillAnim(new QVariantAnimation(this)),
      _spinAnim(new QVariantAnimation(this)) {
    _fillAnim->setObjectName(QStringLiteral("fillAnimation"));
    _fillAnim->setDuration(150);
    _fillAnim->setStartValue(0.0);
    _fillAnim->setEndValue(1.0);
    connect(_fillAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _mix = v.toDouble();
        update();
    });
    _spinAnim->setObjectName(QStringLiteral("spinnerAnimation"));
    _spinAnim->setDuration(1400);
    _spinAnim->setStartValue(0.0);
    _spinAnim->setEndValue(1.0);
    _spinAnim->setLoopCount(-1);
    connect(_spinAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _spin = v.toDouble();
        update();
    });
    _fromFill = _toFill = _targetFill();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _refresh();
}

void WizardButton::setLabel(const QString& label) {
    _label = label;
    update();
}

void WizardButton::setBusy(bool busy) {
    if (_busy == busy) return;
    _busy = busy;
    _refresh();
}

void WizardButton::setIcon(const QIcon& icon) {
    _icon = icon;
    update();
}

void WizardButton::setAccent(std::optional<QColor> accent) {
    _accent = accent;
    _refresh();
}

QColor WizardButton::_targetFill() const {
    if (!isActionEnabled()) return QColor(0xE0, 0xE0, 0xE0);
    if (_accent) return isHovered() ? _accent->darker(112) : *_accent;
    return isHovered() ? QColor(0x33, 0x33, 0x33) : QColor(Qt::black);
}

QColor WizardButton::fillColor() const { return lerpColor(_fromFill, _toFill, _mix); }

QColor WizardButton::contentColor() const {
    return isActionEnabled() ? QColor(Qt::white) : QColor(0x99, 0x99, 0x99);
}

void WizardButton::_refresh() {
    _updateCursor();
    const QColor target = _targetFill();
    if (target != _toFill) {
        _fromFill = fillColor();
        _toFill = target;
        _mix = 0.0;
        _fillAnim->stop();
        _fillAnim->start();
    }
    // The spinner only turns while it can be seen.
    if (_busy && isVisible()) {
        if (_spinAnim->state() != QAbstractAnimation::Running) _spinAnim->start();
    } else {
        _spinAnim->stop();
    }
    update();
}

QSize WizardButton::sizeHint() const {
    const QFontMetricsF fm(labelFont());
    const double w =
        fm.horizontalAdvance(_label) + (_icon.isNull() ? 0 : iconSize + iconGap) + 2 * buttonHeight;
    return {static_cast<int>(std::ceil(w)), buttonHeight};
}

QSize WizardButton::minimumSizeHint() const { return {buttonHeight, buttonHeight}; }

void WizardButton::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _refresh();
}

void WizardButton::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _spinAnim->stop();
}

void WizardButton::_paintSpinner(QPainter& p) const {
    const QRectF box((width() - spinnerSize) / 2.0, (height() - spinnerSize) / 2.0, spinnerSize, spinnerSize);
    const QRectF arc =
        box.adjusted(spinnerStroke / 2, spinnerStroke / 2, -spinnerStroke / 2, -spinnerStroke / 2);
    // An indeterminate spinner: the arc turns while its length breathes between 30 and 270 degrees.
    const double breathe = 0.5 - 0.5 * std::cos(_spin * 2 * M_PI);
    const double span = 30 + 240 * breathe;
    const double start = -_spin * 720;
    p.setPen(QPen(Qt::white, spinnerStroke, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(arc, static_cast<int>(start * 16), static_cast<int>(-span * 16));
}

void WizardButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(fillColor());
    p.drawRoundedRect(QRectF(rect()), radius, radius);
    if (_busy) {
        _paintSpinner(p);
        return;
    }
    const QFont font = labelFont();
    const QFontMetricsF fm(font);
    const double contentWidth = fm.horizontalAdvance(_label) + (_icon.isNull() ? 0 : iconSize + iconGap);
    double x = (width() - contentWidth) / 2;
    if (!_icon.isNull()) {
        drawTintedIcon(p, QRectF(x, (height() - iconSize) / 2.0, iconSize, iconSize), _icon, contentColor());
        x += iconSize + iconGap;
    }
    p.setFont(font);
    p.setPen(contentColor());
    p.drawText(QPointF(x, (height() - fm.height()) / 2 + fm.ascent()), _label);
}
