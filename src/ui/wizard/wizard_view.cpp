#include "ui/wizard/wizard_view.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "page/prototype_page_state.h"
#include "ui/easing.h"
#include "ui/wizard/wizard_agents_step.h"
#include "ui/wizard/wizard_ip_step.h"
#include "ui/wizard/wizard_step_indicator.h"

// Holds the current step (and, during a swap, the outgoing one on top of each other). It asks for
// the current step's size, so the card measures what the step needs.
class StepStack : public QWidget {
public:
    using QWidget::QWidget;
    QPointer<QWidget> current;
    QPointer<QWidget> outgoing;
    double slide = 0;  // the incoming step's offset to the right, in pixels

    QSize sizeHint() const override { return current ? current->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return {0, 0}; }
    bool hasHeightForWidth() const override { return current && current->hasHeightForWidth(); }
    int heightForWidth(int width) const override { return current ? current->heightForWidth(width) : 0; }
    void place() {
        if (current) current->setGeometry(qRound(slide), 0, width(), height());
        if (outgoing) outgoing->setGeometry(0, 0, width(), height());
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
};

namespace {

constexpr int cardPaddingH = 28;
constexpr int cardPaddingV = 22;

void setOpacity(QWidget* widget, double opacity) {
    if (!widget) return;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (opacity >= 1.0) {
        // Without an effect the step draws directly, as any other widget.
        if (effect) widget->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

}  // namespace

WizardView::WizardView(PrototypePageState& state, QWidget* parent)
    : QWidget(parent), _state(state), _swap(new QVariantAnimation(this)) {
    setObjectName("wizardCard");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(cardPaddingH, cardPaddingV, cardPaddingH, cardPaddingV);
    column->setSpacing(22);
    _indicator = new WizardStepIndicator({"IPs", "Deploy", "Start"}, this);
    _indicator->setOnGoBack([this](int step) { _state._wizardGoBack(step); });
    column->addWidget(_indicator);
    _stack = new StepStack(this);
    column->addWidget(_stack, 1);

    _swap->setDuration(swapDurationMs);
    _swap->setStartValue(0.0);
    _swap->setEndValue(1.0);
    connect(_swap, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        const double in = easeOutCubic.at(t);
        setOpacity(_current, in);
        setOpacity(_outgoing, 1.0 - CubicBezierEasing{0.55, 0.055, 0.675, 0.19}.at(t));  // ease-in cubic
        _stack->slide = 0.15 * _stack->width() * (1.0 - in);
        _stack->place();
    });
    connect(_swap, &QAbstractAnimation::finished, this, [this] {
        if (_outgoing) _outgoing->deleteLater();
        _outgoing = nullptr;
        _stack->outgoing = nullptr;
        _stack->slide = 0;
        setOpacity(_current, 1.0);
        _stack->place();
    });
    connect(&state, &PrototypePageState::changed, this, [this] { refresh(); });
    refresh();
}

bool WizardView::swapRunning() const { return _swap->state() == QAbstractAnimation::Running; }

QWidget* WizardView::_makeStep(int step) {
    if (step == 0) return new WizardIpStep(_state, _stack);
    return new WizardAgentsStep(
        _state, step == 1 ? WizardAgentsStep::Kind::deploy : WizardAgentsStep::Kind::start, _stack);
}

void WizardView::_swapTo(QWidget* step) {
    const bool first = !_current;
    _swap->stop();
    // A swap still under way ends at once: its outgoing step goes.
    if (_outgoing) _outgoing->deleteLater();
    _outgoing = _current;
    if (_outgoing) _outgoing->setAttribute(Qt::WA_TransparentForMouseEvents);
    _current = step;
    _stack->current = _current;
    _stack->outgoing = _outgoing;
    _current->show();
    _current->raise();
    _stack->updateGeometry();
    if (first) {
        _stack->place();
        return;
    }
    setOpacity(_current, 0.0);
    _stack->slide = 0.15 * _stack->width();
    _stack->place();
    _swap->start();
}

void WizardView::refresh() {
    if (_shownStep != _state._wizardStep) {
        _shownStep = _state._wizardStep;
        _swapTo(_makeStep(_shownStep));
    }
    if (auto* ip = dynamic_cast<WizardIpStep*>(_current.data())) ip->refresh();
    if (auto* agents = dynamic_cast<WizardAgentsStep*>(_current.data())) agents->refresh();
    _indicator->setState(_state._wizardStep, !_state._wizardBusy);
    _stack->updateGeometry();
}

std::optional<double> WizardView::measuredCardHeight() const {
    if (!isVisible() || width() <= 0) return std::nullopt;
    // Nested layouts pass size changes up through posted requests; settle them before reading.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    layout()->activate();
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    return static_cast<double>(height);
}

void WizardView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(rect()), cardRadius, cardRadius);
}
