#include "ui/dashboard/run_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_icons.h"
#include "ui/dashboard/dashboard_text.h"
#include "ui/dashboard/flip_button.h"
#include "ui/dashboard/pill_button.h"

namespace {
const QColor red{0xFF, 0x52, 0x52};
const QColor green{0x4C, 0xAF, 0x50};
}  // namespace

RunCard::RunCard(Actions actions, QVariantAnimation* flipCtrl, QWidget* parent)
    : QWidget(parent), _actions(std::move(actions)), _flipCtrl(flipCtrl) {
    setObjectName(QStringLiteral("runCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 20);
    column->setSpacing(14);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    _icon = new IconWidget(DashIcon::play, Qt::black, 28, this);
    top->addWidget(_icon, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(dash::makeLabel(QStringLiteral("Run Validation"), sansStyle(16, 600, QColor(0x1A, 0x1A, 0x1A))));
    _subtitle = dash::makeLabel({}, sansStyle(12, 400, QColor(0x55, 0x55, 0x55)));
    _subtitle->setWordWrap(true);
    text->addWidget(_subtitle);
    top->addLayout(text, 1);
    column->addLayout(top);

    _start = new PillButton(QStringLiteral("Start Validation"));
    _start->setObjectName(QStringLiteral("startButton"));
    auto* back = new QWidget;
    auto* backRow = new QHBoxLayout(back);
    backRow->setContentsMargins(0, 0, 0, 0);
    backRow->setSpacing(10);
    _pause = new PillButton(QStringLiteral("Pause"));
    _pause->setObjectName(QStringLiteral("pauseButton"));
    _pause->setIcon(DashIcon::pause);
    _pause->setOnTap([this] { _actions.togglePause(); });
    _pause->setLook({QColor(0x1A, 0x1A, 0x1A), Qt::white});
    _stop = new PillButton(QStringLiteral("Stop"));
    _stop->setObjectName(QStringLiteral("stopButton"));
    _stop->setIcon(DashIcon::stop);
    _stop->setOnTap([this] { _actions.stop(); });
    _stop->setLook({red, Qt::white});
    backRow->addWidget(_pause, 1);
    backRow->addWidget(_stop, 1);
    _flip = new FlipButton(_start, back, this);
    column->addWidget(_flip);

    connect(_flipCtrl, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { _flip->setFlip(v.toDouble()); });
}

QString RunCard::subtitle() const { return _subtitle->text(); }

void RunCard::refresh(PrototypePageState& state) {
    const ActionState s = state._actionStates.at(FlowAction::runValidation);
    DashIcon icon = DashIcon::play;
    QColor iconColor = Qt::black;
    QString subtitle, label;
    switch (s) {
        case ActionState::inProgress:
            icon = DashIcon::sync;
            subtitle = state._runPhaseLabel ? dash::qs(*state._runPhaseLabel)
                                            : QStringLiteral("Validation in progress...");
            label = QStringLiteral("Running...");
            break;
        case ActionState::completed:
            icon = DashIcon::checkFilled;
            iconColor = green;
            subtitle = QStringLiteral("Validation completed successfully");
            label = QStringLiteral("Re-run Validation");
            break;
        case ActionState::failed:
            icon = DashIcon::error;
            iconColor = red;
            subtitle = QStringLiteral("Validation failed \u2014 tap to retry");
            label = QStringLiteral("Retry Validation");
            break;
        default:
            subtitle = QStringLiteral("Execute reverse/waterfall validation on your cluster");
            label = QStringLiteral("Start Validation");
    }
    _icon->setIcon(icon, iconColor);
    dash::setText(_subtitle, subtitle);
    _start->setLabel(label);

    const bool tappable = state._isActionEnabled(FlowAction::runValidation) || s == ActionState::completed;
    if (tappable != _start->isTappable())
        _start->setOnTap(tappable ? PillButton::Action([this] { _actions.start(); }) : PillButton::Action());
    const QColor fill = s == ActionState::failed ? red : tappable ? QColor(Qt::black) : QColor(0, 0, 0, 77);
    _start->setLook({fill, Qt::white});

    _pause->setLabel(state._paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    _pause->setIcon(state._paused ? DashIcon::play : DashIcon::pause);

    const bool failed = s == ActionState::failed;
    if (failed != _failed) {
        _failed = failed;
        update();
    }

    // The flip follows the run: forward when it starts, back when it has ended.
    const bool running = s == ActionState::inProgress;
    if (running && !state._runControlsFlipped) {
        state._setRunControlsFlipped(true);
        _flipCtrl->setDirection(QAbstractAnimation::Forward);
        if (_flipCtrl->state() != QAbstractAnimation::Running) _flipCtrl->start();
    } else if (!running && state._runControlsFlipped) {
        state._setRunControlsFlipped(false);
        _flipCtrl->setDirection(QAbstractAnimation::Backward);
        if (_flipCtrl->state() != QAbstractAnimation::Running) _flipCtrl->start();
    }
}

void RunCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(_failed ? dash::redBorder() : QColor(0, 0, 0, 38), 1));
    p.setBrush(_failed ? QColor(0xFF, 0xF1, 0xF1) : QColor(Qt::white));
    p.drawRoundedRect(box, 12, 12);
}
