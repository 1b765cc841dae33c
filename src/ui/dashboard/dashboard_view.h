#pragma once

#include <QWidget>

#include "page/flow_action.h"

class ConfigurationPanel;
class DashboardHeader;
class GaugesPanel;
class IssuePanel;
class ProgressCard;
class PrototypePageState;
class QScrollArea;
class QGraphicsOpacityEffect;
class QVariantAnimation;
class QVBoxLayout;
class RunCard;
class TimelinePanel;
class TimelineSummary;
class TopologyPanel;

// The main screen after the wizard: the header, then the left column (topology, configuration,
// overall progress), the centre (run control, gauges, waterfall timeline) and the issue panel. At least
// 800 wide the three stand side by side, each scrolling; narrower they are stacked in one scrolling
// column. Everything is read from the page state and redrawn after each of its changes; actions go to
// the page's dispatcher.
class DashboardView : public QWidget {
public:
    static constexpr int wideFrom = 800;
    static constexpr int margin = 20;
    static constexpr int gap = 16;
    static constexpr int leftWidth = 240;
    static constexpr int rightWidth = 320;

    explicit DashboardView(PrototypePageState& state, QWidget* parent = nullptr);
    ~DashboardView() override;

    // Rebuilds every panel from the page state now (changes are otherwise gathered and applied once
    // the event loop is idle, as a frame would).
    void refresh();
    bool isWide() const { return _wide; }
    // The reveal after the wizard: 0 hidden, 1 settled. Follows the page's reveal controller by itself.
    void setRevealValue(double value);
    double revealValue() const { return _reveal; }
    int refreshCount() const { return _refreshes; }

    DashboardHeader* header() const { return _header; }
    TopologyPanel* topology() const { return _topology; }
    ConfigurationPanel* configuration() const { return _configuration; }
    ProgressCard* progress() const { return _progress; }
    RunCard* runCard() const { return _runCard; }
    GaugesPanel* gauges() const { return _gauges; }
    TimelinePanel* timeline() const { return _timeline; }
    TimelineSummary* summary() const { return _summary; }
    IssuePanel* issues() const { return _issues; }
    QWidget* leftColumn() const { return _left; }
    QWidget* centrePanel() const { return _centre; }
    QWidget* rightColumn() const { return _right; }
    QVariantAnimation* pulseCtrl() const { return _pulseCtrl; }
    QVariantAnimation* flipCtrl() const { return _flipCtrl; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _scheduleRefresh();
    void _dispatch(FlowAction action);
    void _keepPulseFor(bool anyRunning);
    void _applyLayout();
    void _setWide(bool wide);
    void _applyRevealEffects();

    PrototypePageState& _state;
    DashboardHeader* _header;
    QWidget* _left;
    QWidget* _centre;
    QWidget* _right;
    TopologyPanel* _topology;
    ConfigurationPanel* _configuration;
    ProgressCard* _progress;
    RunCard* _runCard;
    GaugesPanel* _gauges;
    TimelinePanel* _timeline;
    TimelineSummary* _summary;
    IssuePanel* _issues;
    QScrollArea* _leftScroll;
    QScrollArea* _centreScroll;
    QScrollArea* _rightScroll;
    QScrollArea* _stackScroll;
    QWidget* _stack;
    QVBoxLayout* _stackLayout;
    QVariantAnimation* _pulseCtrl;
    QVariantAnimation* _flipCtrl;
    bool _wide = true;
    bool _refreshPending = false;
    int _refreshes = 0;
    double _reveal = 1.0;
};
