#include <QTest>
#include <QVariantAnimation>

#include "dashboard_fixture.h"
#include "ui/dashboard/configuration_panel.h"
#include "ui/dashboard/dashboard_header.h"
#include "ui/dashboard/flip_button.h"
#include "ui/dashboard/gauges_panel.h"
#include "ui/dashboard/issue_panel.h"
#include "ui/dashboard/pill_button.h"
#include "ui/dashboard/progress_card.h"
#include "ui/dashboard/run_card.h"
#include "ui/dashboard/timeline_panel.h"
#include "ui/dashboard/topology_panel.h"
#include "ui/glass_box.h"
#include "ui/glass_button.h"
#include "ui/dashboard/issue_card.h"
#include "ui/viz_widgets.h"

namespace dashboard_testing {
namespace {

using page_testing::completion;
using page_testing::event;
using page_testing::testResult;
using page_testing::wait;
using A = FlowAction;
using S = ActionState;

class Dashboard : public DashboardFixture {};

std::vector<NodeStatus> statuses(const TopologyPanel& panel) {
    std::vector<NodeStatus> out;
    for (const auto& row : panel.shownRows()) out.push_back(row.status);
    return out;
}

TEST_F(Dashboard, IdleShowsTheEmptyCluster) {
    EXPECT_EQ(view->header()->sessionChip()->text(), "Session: sess-1");
    EXPECT_EQ(view->topology()->subtitle(), "No nodes uploaded");
    EXPECT_TRUE(view->topology()->shownRows().empty());
    EXPECT_EQ(view->configuration()->ipListText(), "\u2014");
    EXPECT_FALSE(view->configuration()->redeployButton()->isVisible());
    EXPECT_EQ(view->progress()->gauge()->percentText(), "0%");
    EXPECT_EQ(view->progress()->gauge()->wordText(), "PROGRESS");
    EXPECT_EQ(view->progress()->roundChip()->text(), "ROUND 1");
    EXPECT_EQ(view->progress()->issuesChip()->text(), "NO ISSUES");
    EXPECT_EQ(view->runCard()->subtitle(), "Execute reverse/waterfall validation on your cluster");
    EXPECT_EQ(view->runCard()->startButton()->label(), "Start Validation");
    EXPECT_FALSE(view->runCard()->startButton()->isTappable());  // locked until the agents run
    for (const auto& row : view->timeline()->shownRows()) {
        EXPECT_EQ(row.message, "Waiting...");
        EXPECT_EQ(row.time, " ");
    }
    EXPECT_EQ(view->timeline()->shownRows()[1].title, "Step2  AI Workloads & Components");
    EXPECT_FALSE(view->summary()->shown());
    EXPECT_EQ(view->summary()->startedText(), "Started --:--:--");
    EXPECT_TRUE(view->issues()->emptyLineShown());
    EXPECT_FALSE(view->issues()->supportPromptShown());
    EXPECT_EQ(view->issues()->reportButton()->label(), "Generate Report");
    for (auto* arc : view->gauges()->arcs()) EXPECT_FALSE(arc->inputs().valueText);  // zero shows no text
    EXPECT_DOUBLE_EQ(view->gauges()->memory()->painter().total, 192);
}

TEST_F(Dashboard, TopologyMarksTheNodesThatIssuesName) {
    page->_ipCount = 2;  // a count without addresses lists placeholders
    page->_ipListFileName = "hosts.csv";
    sync();
    EXPECT_EQ(view->topology()->subtitle(), "2 nodes");
    EXPECT_EQ(view->topology()->shownRows()[0].address, "node-2");
    EXPECT_EQ(view->configuration()->ipListText(), "hosts.csv  (2)");

    acceptList({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    page->_actionStates[A::startAgents] = S::completed;
    sync();
    EXPECT_EQ(view->topology()->subtitle(), "3 nodes");
    const auto rows = view->topology()->shownRows();
    EXPECT_EQ(rows[0].label, "Server 3");  // the last node at the top
    EXPECT_EQ(rows[0].address, "10.0.0.3");
    EXPECT_EQ(statuses(*view->topology()), std::vector<NodeStatus>(3, NodeStatus::ok));

    page->_issues = {{"ISS-t-gpu-node-02", "validation", "boom", {"gpu-node-02"}, std::nullopt},
                     {"ISS-t-gpu-node-09", "validation", "elsewhere", {"gpu-node-09", "db-1"}, std::nullopt}};
    sync();
    EXPECT_EQ(statuses(*view->topology()),
              (std::vector<NodeStatus>{NodeStatus::ok, NodeStatus::error, NodeStatus::ok}));
    EXPECT_EQ(view->progress()->issuesChip()->text(), "2 ISSUES");

    page->_actionStates[A::startAgents] = S::inProgress;
    page->_issues.clear();
    page->_ipCount = 1;
    page->_clusterIps = {"10.0.0.1"};
    sync();
    EXPECT_EQ(view->topology()->subtitle(), "1 node");
    EXPECT_EQ(statuses(*view->topology()), std::vector<NodeStatus>{NodeStatus::pending});
}

TEST_F(Dashboard, ProgressRoundsToWholePercent) {
    struct Case {
        double progress;
        const char* percent;
        const char* word;
    };
    for (const Case& c : {Case{0.996, "100%", "COMPLETE"}, Case{0.994, "99%", "PROGRESS"},
                          Case{1.7, "100%", "COMPLETE"}, Case{0.5, "50%", "PROGRESS"}}) {
        page->_overallProgress = c.progress;
        sync();
        EXPECT_EQ(view->progress()->gauge()->percentText(), c.percent) << c.progress;
        EXPECT_EQ(view->progress()->gauge()->wordText(), c.word) << c.progress;
    }
    page->_issues = {{"ISS-a-n", "validation", "e", {"n"}, std::nullopt}};
    page->_overallProgress = 0.5;
    sync();
    EXPECT_EQ(view->progress()->gauge()->painter().color, QColor(0xFF, 0x52, 0x52));
    EXPECT_EQ(view->progress()->issuesChip()->text(), "1 ISSUE");
}

TEST_F(Dashboard, RunningThenFailedRound) {
    acceptList({"10.0.0.1", "10.0.0.2"});
    page->_actionStates[A::startAgents] = S::completed;
    page->_actionStates[A::runValidation] = S::inProgress;
    api->streamScript = {
        event("step_start", "R1", "Checking GPU health"),
        event("gpu_metrics", std::nullopt, "", {{"temperature_c", 61.5}, {"tdp_watts", 5400}, {"memory_gb", 96}}),
        event("step_result", "R1", "Health ok", {{"progress", 0.4}, {"fp16_tflops", 1200}}, "pass"),
        event("step_start", "R2", "Inference"),
        testResult("inference.llama", "gpu-node-02", "FAILED", {{"error", "NCCL timeout"}}),
        wait(Ms(60000)),
        completion("fail", {{"progress", 0.55}, {"completed_checks", 30}, {"total_checks", 42}}),
    };
    auto running = start(page->_runValidationFlow());
    clock.advance(Ms(5000));
    sync();

    EXPECT_EQ(view->runCard()->startButton()->label(), "Running...");
    EXPECT_EQ(view->runCard()->subtitle(), "[2/2] Running validation...");
    EXPECT_TRUE(page->_runControlsFlipped);
    EXPECT_EQ(view->flipCtrl()->direction(), QAbstractAnimation::Forward);
    const auto rows = view->timeline()->shownRows();
    EXPECT_EQ(rows[0].status, "pass");
    EXPECT_EQ(rows[0].message, "Health ok");
    EXPECT_EQ(rows[1].status, "running");
    EXPECT_EQ(rows[1].message, "Inference");
    EXPECT_TRUE(rows[1].time.endsWith(" \u00B7 5s")) << rows[1].time.toStdString();
    EXPECT_EQ(rows[2].message, "Waiting...");
    EXPECT_TRUE(view->summary()->shown());
    EXPECT_EQ(view->summary()->elapsedText(), "Elapsed 5s");
    EXPECT_EQ(view->progress()->gauge()->percentText(), "40%");
    EXPECT_EQ(view->gauges()->arcs()[0]->inputs().valueText, QString("1200.0"));
    EXPECT_EQ(view->gauges()->temperature()->history().size(), 1u);
    EXPECT_EQ(view->configuration()->shownOpacity(), 0.45);
    EXPECT_FALSE(view->configuration()->ipListTappable());
    ASSERT_EQ(view->issues()->cards().size(), 1u);
    EXPECT_EQ(view->issues()->cards()[0]->view().title, "validation \u00B7 ISS-inference.llama-gpu-node-02");
    EXPECT_EQ(view->issues()->cards()[0]->view().ips, "IPs: 10.0.0.2");
    EXPECT_EQ(view->issues()->cards()[0]->statusText(), "AI is diagnosing...");
    EXPECT_EQ(view->topology()->shownRows()[0].status, NodeStatus::error);  // Server 2 is at the top

    // Pausing from the back face holds the run and shows "Resume".
    view->flipCtrl()->setCurrentTime(400);
    ASSERT_EQ(view->runCard()->flipButton()->shownFace(), view->runCard()->flipButton()->back());
    QTest::mouseClick(view->runCard()->pauseButton(), Qt::LeftButton);
    sync();
    EXPECT_TRUE(page->_paused);
    EXPECT_EQ(view->runCard()->pauseButton()->label(), "Resume");
    EXPECT_TRUE(view->timeline()->shownRows()[1].paused);
    QTest::mouseClick(view->runCard()->pauseButton(), Qt::LeftButton);
    EXPECT_FALSE(page->_paused);

    clock.advance(Ms(60000));
    sync();
    ASSERT_TRUE(running->done);
    EXPECT_EQ(view->runCard()->startButton()->label(), "Retry Validation");
    EXPECT_EQ(view->runCard()->subtitle(), "Validation failed \u2014 tap to retry");
    EXPECT_TRUE(view->runCard()->failedLook());
    EXPECT_FALSE(page->_runControlsFlipped);
    EXPECT_EQ(view->flipCtrl()->direction(), QAbstractAnimation::Backward);
    EXPECT_EQ(view->progress()->roundChip()->text(), "ROUND 2");
    EXPECT_EQ(view->progress()->gauge()->percentText(), "55%");
    EXPECT_TRUE(view->issues()->supportPromptShown());
    EXPECT_EQ(view->issues()->supportButton()->label(), "Contact Zarvo Tech Support");
}

TEST_F(Dashboard, StopFromTheBackFaceResetsTheRun) {
    page->_actionStates[A::runValidation] = S::inProgress;
    page->_runStartedAt = clock.now();
    page->_timelineSteps[0].status = "running";
    sync();
    view->flipCtrl()->setCurrentTime(400);
    QTest::mouseClick(view->runCard()->stopButton(), Qt::LeftButton);
    sync();
    EXPECT_EQ(page->actionState(A::runValidation), S::available);
    EXPECT_EQ(api->stopContainersCalls, 1);
    EXPECT_EQ(view->runCard()->startButton()->label(), "Start Validation");
    EXPECT_FALSE(view->summary()->shown());
    EXPECT_EQ(view->timeline()->shownRows()[0].message, "Waiting...");
}

TEST_F(Dashboard, FlipShowsTheFrontBelowHalfAndTheBackFromHalf) {
    FlipButton* flip = view->runCard()->flipButton();
    struct Case {
        double value;
        bool back;
        double angle;
    };
    for (const Case& c : {Case{0, false, 0}, Case{0.25, false, M_PI / 4}, Case{0.5, true, M_PI / 2},
                          Case{0.75, true, M_PI / 4}, Case{1, true, 0}}) {
        flip->setFlip(c.value);
        EXPECT_EQ(flip->shownFace() == flip->back(), c.back) << c.value;
        EXPECT_NEAR(flip->faceAngle(), c.angle, 1e-9) << c.value;
    }
}

TEST_F(Dashboard, TimelineTimeLineRules) {
    page->_runStartedAt = clock.now();
    page->_timelineSteps[0].status = "pass";
    page->_timelineSteps[0].startTime = clock.now();  // no elapsed time: nothing to show
    page->_timelineSteps[1].status = "fail";
    page->_timelineSteps[1].startTime = clock.now();
    page->_timelineSteps[1].elapsed = Ms(3725000);
    clock.advance(Ms(65000));
    page->_runElapsed = Ms(65000);
    sync();
    const auto rows = view->timeline()->shownRows();
    EXPECT_EQ(rows[0].time, " ");
    EXPECT_EQ(rows[0].message, "Passed");
    EXPECT_EQ(rows[1].message, "Failed");
    EXPECT_TRUE(rows[1].time.endsWith(" \u00B7 1h 2m 5s")) << rows[1].time.toStdString();
    EXPECT_EQ(rows[1].time.size(), QString("00:00:00 \u00B7 1h 2m 5s").size());
    EXPECT_EQ(view->summary()->elapsedText(), "Elapsed 1m 5s");
}

TEST_F(Dashboard, NarrowWindowStacksCentreLeftRight) {
    EXPECT_TRUE(view->isWide());
    EXPECT_EQ(view->leftColumn()->width(), DashboardView::leftWidth);
    EXPECT_EQ(view->rightColumn()->width(), DashboardView::rightWidth);
    view->resize(700, 900);
    sync();
    EXPECT_FALSE(view->isWide());
    EXPECT_LT(view->centrePanel()->y(), view->leftColumn()->y());
    EXPECT_LT(view->leftColumn()->y(), view->rightColumn()->y());
    EXPECT_FALSE(view->header()->isNarrow());
    view->resize(560, 900);
    sync();
    EXPECT_TRUE(view->header()->isNarrow());
    view->resize(1200, 900);
    sync();
    EXPECT_TRUE(view->isWide());
    EXPECT_FALSE(view->header()->isNarrow());
}

TEST_F(Dashboard, RevealFadesAndSlidesTheColumnsIn) {
    view->setRevealValue(0.5);
    view->resize(1400, 1175);
    const int settledLeftX = DashboardView::margin;
    EXPECT_EQ(view->leftColumn()->parentWidget()->parentWidget()->x(), settledLeftX - 30);
    EXPECT_NE(view->header()->graphicsEffect(), nullptr);
    view->setRevealValue(1.0);
    EXPECT_EQ(view->leftColumn()->parentWidget()->parentWidget()->x(), settledLeftX);
    EXPECT_EQ(view->header()->graphicsEffect(), nullptr);
}

TEST_F(Dashboard, ConfigurationOffersRedeployWhenAgentsAreStale) {
    page->_agentsStale = true;
    sync();
    auto* redeploy = view->configuration()->redeployButton();
    EXPECT_TRUE(redeploy->isVisible());
    EXPECT_EQ(redeploy->label(), "Re-deploy Agents");
    EXPECT_TRUE(redeploy->isActionEnabled());
    page->_actionStates[A::deployAgents] = S::inProgress;
    sync();
    EXPECT_EQ(redeploy->label(), "Deploying...");
    page->_actionStates[A::deployAgents] = S::completed;
    page->_actionStates[A::runValidation] = S::inProgress;
    sync();
    EXPECT_FALSE(redeploy->isActionEnabled());
}

}  // namespace
}  // namespace dashboard_testing
