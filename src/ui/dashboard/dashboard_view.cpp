#include "ui/dashboard/dashboard_view.h"

#include <QGraphicsOpacityEffect>
#include <algorithm>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/configuration_panel.h"
#include "ui/dashboard/dashboard_header.h"
#include "ui/dashboard/gauges_panel.h"
#include "ui/dashboard/issue_panel.h"
#include "ui/dashboard/progress_card.h"
#include "ui/dashboard/run_card.h"
#include "ui/dashboard/timeline_panel.h"
#include "ui/dashboard/topology_panel.h"
#include "ui/easing.h"

namespace {

QScrollArea* makeScroll(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

// A transparent column of widgets.
QWidget* makeColumn(int spacing, QVBoxLayout** layout) {
    auto* column = new QWidget;
    column->setAutoFillBackground(false);
    *layout = new QVBoxLayout(column);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return column;
}

// The centre panel is one white card holding the run control, the gauges and the timeline.
class CentrePanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(outline, Qt::white);
        p.strokePath(outline, QPen(QColor(0, 0, 0, 38), 1));
    }
};

// Fire and forget: the page's operations report through its state, never through the task.
void detach(QCoro::Task<void> task) { (void)task; }

}  // namespace

DashboardView::DashboardView(PrototypePageState& state, QWidget* parent)
    : QWidget(parent),
      _state(state),
      _pulseCtrl(new QVariantAnimation(this)),
      _flipCtrl(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("dashboard"));
    setMinimumSize(360, 300);

    // The running timeline marker breathes between 1.0 and 1.2, forwards and backwards.
    _pulseCtrl->setObjectName(QStringLiteral("pulse"));
    _pulseCtrl->setDuration(900);
    _pulseCtrl->setStartValue(1.0);
    _pulseCtrl->setEndValue(1.2);
    _pulseCtrl->setEasingCurve(easeInOutCurve());
    connect(_pulseCtrl, &QAbstractAnimation::finished, this, [this] {
        _pulseCtrl->setDirection(_pulseCtrl->direction() == QAbstractAnimation::Forward
                                     ? QAbstractAnimation::Backward
                                     : QAbstractAnimation::Forward);
        _pulseCtrl->start();
    });
    _flipCtrl->setObjectName(QStringLiteral("flip"));
    _flipCtrl->setDuration(400);
    _flipCtrl->setStartValue(0.0);
    _flipCtrl->setEndValue(1.0);
    _flipCtrl->setEasingCurve(easeInOutCurve());

    _header = new DashboardHeader(this);

    QVBoxLayout* leftLayout;
    _left = makeColumn(12, &leftLayout);
    _left->setObjectName(QStringLiteral("leftColumn"));
    _topology = new TopologyPanel;
    _configuration = new ConfigurationPanel(
        {[this] { _dispatch((FlowAction::uploadIpList)); }, [this] { detach(_state._redeployAgents()); }});
    _progress = new ProgressCard;
    leftLayout->addWidget(_topology);
    leftLayout->addWidget(_configuration);
    leftLayout->addWidget(_progress);
    leftLayout->addStretch(1);

    _centre = new CentrePanel;
    _centre->setObjectName(QStringLiteral("centrePanel"));
    auto* centreLayout = new QVBoxLayout(_centre);
    centreLayout->setContentsMargins(20, 20, 20, 20);
    centreLayout->setSpacing(0);
    _runCard = new RunCard({[this] { _dispatch((FlowAction::runValidation)); },
                            [this] { _state._togglePause(); }, [this] { _state._stopValidation(); }},
                           _flipCtrl);
    _gauges = new GaugesPanel;
    _timeline = new TimelinePanel(_pulseCtrl);
    _summary = new TimelineSummary;
    centreLayout->addWidget(_runCard);
    centreLayout->addSpacing(24);
    centreLayout->addWidget(_gauges);
    centreLayout->addSpacing(24);
    centreLayout->addWidget(_timeline);
    centreLayout->addSpacing(16);
    centreLayout->addWidget(_summary);
    centreLayout->addStretch(1);

    _issues = new IssuePanel({[this] { _dispatch((FlowAction::generateReport)); },
                              [this] { _dispatch((FlowAction::contactSupport)); },
                              [this](const std::string& id) { _state._toggleIssueExpanded(id); },
                              [this] { _state._dismissSupportPrompt(); }});
    _right = _issues;
    _right->setObjectName(QStringLiteral("rightColumn"));

    _leftScroll = makeScroll(this);
    _centreScroll = makeScroll(this);
    _rightScroll = makeScroll(this);
    _leftScroll->setWidget(_left);
    _centreScroll->setWidget(_centre);
    _rightScroll->setWidget(_right);
    _stackScroll = makeScroll(this);
    _stack = makeColumn(gap, &_stackLayout);
    _stackScroll->setWidget(_stack);
    _stackScroll->hide();

    connect(&_state, &PrototypePageState::changed, this, &DashboardView::_scheduleRefresh);
    if (_state._wizardToDashCtrl)
        connect(_state._wizardToDashCtrl, &QVariantAnimation::valueChanged, this,
                [this] { setRevealValue(_state._dashRevealValue()); });
    _reveal = _state._dashRevealValue();
    _applyRevealEffects();
    refresh();
}

DashboardView::~DashboardView() = default;

void DashboardView::_dispatch(FlowAction action) { detach(_state._handleActionTap(action)); }

void DashboardView::_keepPulseFor(bool anyRunning) {
    // The pulse only shows on a running entry; without one it would wake the event loop for nothing.
    if (anyRunning && _pulseCtrl->state() != QAbstractAnimation::Running) _pulseCtrl->start();
    if (!anyRunning && _pulseCtrl->state() == QAbstractAnimation::Running) _pulseCtrl->stop();
}

void DashboardView::_scheduleRefresh() {
    // Like a frame: any number of changes in one turn of the event loop are drawn once.
    if (_refreshPending) return;
    _refreshPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_refreshPending) refresh();
        },
        Qt::QueuedConnection);
}

void DashboardView::refresh() {
    _refreshPending = false;
    ++_refreshes;
    _header->refresh(_state);
    _topology->refresh(_state);
    _configuration->refresh(_state);
    _progress->refresh(_state);
    _runCard->refresh(_state);
    _gauges->refresh(_state);
    _timeline->refresh(_state);
    _keepPulseFor(std::any_of(_state._timelineSteps.begin(), _state._timelineSteps.end(),
                              [](const TimelineStep& step) { return step.status == "running"; }));
    _summary->refresh(_state);
    _issues->refresh(_state);
    if (!_state._showWizard && _reveal < 1) setRevealValue(1.0);
}

void DashboardView::setRevealValue(double value) {
    value = std::clamp(value, 0.0, 1.0);
    if (value == _reveal) return;
    _reveal = value;
    _applyRevealEffects();
    _applyLayout();
}

void DashboardView::_applyRevealEffects() {
    // Opacity effects cost an extra buffer per frame, so they exist only while the reveal runs.
    for (QWidget* part : {static_cast<QWidget*>(_header), _left, _centre, _right}) {
        if (_reveal >= 1) {
            if (part->graphicsEffect()) part->setGraphicsEffect(nullptr);
            continue;
        }
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(part->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(part);
            part->setGraphicsEffect(effect);
        }
        effect->setOpacity(_reveal);
    }
}

void DashboardView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _applyLayout();
}

void DashboardView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xF5, 0xF5, 0xF5));
}

void DashboardView::_setWide(bool wide) {
    if (wide == _wide) return;
    _wide = wide;
    if (_wide) {
        for (QWidget* part : {_centre, _left, _right}) _stackLayout->removeWidget(part);
        _leftScroll->setWidget(_left);
        _centreScroll->setWidget(_centre);
        _rightScroll->setWidget(_right);
    } else {
        // Narrow: centre first, then the left column, then the issue panel.
        _centreScroll->takeWidget();
        _leftScroll->takeWidget();
        _rightScroll->takeWidget();
        _stackLayout->addWidget(_centre);
        _stackLayout->addWidget(_left);
        _stackLayout->addWidget(_right);
        for (QWidget* part : {_centre, _left, _right}) part->show();
    }
    _leftScroll->setVisible(_wide);
    _centreScroll->setVisible(_wide);
    _rightScroll->setVisible(_wide);
    _stackScroll->setVisible(!_wide);
}

void DashboardView::_applyLayout() {
    const double v = _reveal;
    const int innerWidth = width() - 2 * margin;
    _header->setNarrow(innerWidth < DashboardHeader::narrowBelow);
    _header->layout()->activate();
    const int headerHeight = _header->layout()->sizeHint().height();
    _header->setGeometry(margin, margin - qRound(20 * (1 - v)), innerWidth, headerHeight);

    const int bodyTop = margin + headerHeight + gap;
    const int bodyHeight = std::max(0, height() - bodyTop - margin);
    _setWide(width() >= wideFrom);
    const int gapNow = qRound(gap * v);
    if (_wide) {
        const int centreWidth = std::max(0, innerWidth - leftWidth - rightWidth - 2 * gapNow);
        _leftScroll->setGeometry(margin - qRound(60 * (1 - v)), bodyTop, leftWidth, bodyHeight);
        _centreScroll->setGeometry(margin + leftWidth + gapNow, bodyTop + qRound(20 * (1 - v)), centreWidth,
                                   bodyHeight);
        _rightScroll->setGeometry(margin + leftWidth + gapNow + centreWidth + gapNow + qRound(100 * (1 - v)),
                                  bodyTop, rightWidth, bodyHeight);
    } else {
        _stackLayout->setSpacing(gapNow);
        _stackScroll->setGeometry(margin, bodyTop, innerWidth, bodyHeight);
    }
}
