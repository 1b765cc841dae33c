/*
 * Walks the wizard from the deploy through agent start and discovery to the dashboard, and covers
 * failures, retries and going back. uploadList brings the page to the deploy step. A successful
 * _wizardRunDeploy goes on to the start by itself, and _wizardRunStart is the retry for a start
 * that failed. Step number, step lines, error text and action states are shared by the steps, so
 * the tests check what each transition clears and what it leaves alone.
 */
#include <gtest/gtest.h>

#include <QVariantAnimation>

#include "page_fixture.h"

namespace {

using page_testing::card;
using page_testing::nodesResult;
using page_testing::PageFixture;
using Lines = std::vector<std::string>;

using A = FlowAction;
using S = ActionState;

class Wizard : public PageFixture {
protected:
    // The host-list step done: the wizard stands on "Deploy".
    void uploadList() {
        chooseDraft({"10.0.0.1", "10.0.0.2"});
        run(page->_wizardUploadIp());
        ASSERT_EQ(page->_wizardStep, 1);
    }
};

TEST_F(Wizard, DeployVerifiesThenStartsWithoutAClickAndHandsOver) {
    uploadList();
    // The skipped flag adds "(cached)" to a node's line; the second node lacks the flag and is
    // shown as plainly verified.
    api->deployAnswer = [] {
        return nodesResult(true, Json::array({Json{{"hostname", "10.0.0.1"}, {"deployed", true}, {"skipped", true}},
                                              Json{{"hostname", "10.0.0.2"}, {"deployed", true}}}));
    };
    // A tunnel_error on a started node is not a failure. The node counts as running, and the
    // fallback and its detail go to the log but not to the step lines.
    api->startAnswer = [] {
        return nodesResult(true, Json::array({Json{{"hostname", "10.0.0.1"}, {"started", true},
                                                   {"already_running", true}},
                                              Json{{"hostname", "10.0.0.2"}, {"started", true},
                                                   {"tunnel_error", "connect refused"}}}));
    };
    api->discoverAnswer = [] { return std::vector<AgentCard>{card("gpu-node-01", 4), card("gpu-node-02", 4)}; };
    // Marks where the upload's log lines end, so that logSince returns just what the deploy and
    // the start add.
    const auto before = page->_eventLog.size();
    Lines deployLines;
    QObject::connect(page.get(), &PrototypePageState::changed, [&] {
        // The start replaces the step lines, so the last ones seen on step 1 are copied here and
        // checked after the run.
        if (page->_wizardStep == 1 && !page->_wizardStepLines.empty()) deployLines = page->_wizardStepLines;
    });

    auto running = start(page->_wizardRunDeploy());
    // The deploy answer arrives at once, so the action is completed before the clock moves; the
    // step number follows 400 ms later.
    EXPECT_EQ(page->actionState(A::deployAgents), S::completed);
    EXPECT_EQ(page->_wizardStep, 1);
    clock.advance(Ms(400));  // the advance, then the start at once
    EXPECT_EQ(page->_wizardStep, 2);
    EXPECT_EQ(page->actionState(A::startAgents), S::completed);
    EXPECT_EQ(page->_wizardStepLines, (Lines{"10.0.0.1: running (already running)", "10.0.0.2: running",
                                             "Discovering A2A workers..."}));
    // Agents are started and their state is completed, yet the hand-over still lies ahead: it
    // comes within the next 600 ms.
    EXPECT_FALSE(page->_dashTransitionStarted);
    clock.advance(Ms(600));
    ASSERT_TRUE(running->done);

    EXPECT_EQ(deployLines, (Lines{"10.0.0.1: verified (cached)", "10.0.0.2: verified"}));
    EXPECT_EQ(logSince(before), (Lines{
                                     "Deploying agents (checking for cached binaries)...",
                                     "  Deploy 10.0.0.1: verified (cached)",
                                     "  Deploy 10.0.0.2: verified",
                                     "Starting agents (checking for already-running agents)...",
                                     "  Start 10.0.0.1: running (already running)",
                                     "  Start 10.0.0.2: running (SSH tunnel fallback)",
                                     "    tunnel detail: connect refused",
                                     "Discovering A2A workers...",
                                     "A2A discovery: 2 worker agent(s) found.",
                                     "  -> gpu-node-01 (4 skills)",
                                     "  -> gpu-node-02 (4 skills)",
                                     "All agents started. Ready for validation.",
                                 }));
    EXPECT_EQ(page->actionState(A::runValidation), S::available);

    // Hand-over: the dashboard window, then the reveal; the wizard never comes back.
    EXPECT_TRUE(page->_dashTransitionStarted);
    EXPECT_EQ(host.windowSizes.back(), std::make_pair(1400.0, 1175.0));
    EXPECT_EQ(host.resizable, true);
    EXPECT_EQ(host.centred, 1);
    // The wizard stays in place while the animation runs and is dropped when it ends.
    EXPECT_TRUE(page->_showWizard);
    ASSERT_EQ(page->_wizardToDashCtrl->state(), QAbstractAnimation::Running);
    page->_wizardToDashCtrl->setCurrentTime(270);
    EXPECT_DOUBLE_EQ(page->_dashRevealValue(), 0.0);  // fully transparent for the first 270 ms
    page->_wizardToDashCtrl->setCurrentTime(900);
    EXPECT_FALSE(page->_showWizard);
    EXPECT_DOUBLE_EQ(page->_dashRevealValue(), 1.0);
    const auto sizes = host.windowSizes.size();
    // An error and a resize request that come after the hand-over must not give the dashboard
    // window a wizard height. Drawing a frame gives a waiting measurement the chance to act, so
    // the size count would show it.
    page->_wizardError = "late";
    page->_resizeWizardWindow();
    host.drawFrame(300);
    EXPECT_EQ(host.windowSizes.size(), sizes);  // the wizard no longer sizes the window
}

TEST_F(Wizard, DeployFailureNamesTheFirstNodeAndRetries) {
    uploadList();
    // Both nodes fail, which shows that the error line takes the first one in answer order. The
    // log lists both with their reasons, and the step lines give the verdict alone.
    api->deployAnswer = [] {
        return nodesResult(false, Json::array({Json{{"hostname", "10.0.0.1"}, {"deployed", false},
                                                    {"error", "TimeoutException: upload"}},
                                               Json{{"hostname", "10.0.0.2"}, {"deployed", false},
                                                    {"error", "disk full"}}}));
    };
    const auto before = page->_eventLog.size();
    run(page->_wizardRunDeploy());
    EXPECT_EQ(page->_wizardError, "Agent deployment verification failed: 10.0.0.1: TimeoutException: upload");
    EXPECT_EQ(page->_wizardStepLines, (Lines{"10.0.0.1: FAILED", "10.0.0.2: FAILED"}));
    EXPECT_EQ(logSince(before), (Lines{"Deploying agents (checking for cached binaries)...",
                                       "  Deploy 10.0.0.1: FAILED (TimeoutException: upload)",
                                       "  Deploy 10.0.0.2: FAILED (disk full)",
                                       "Agent deployment verification failed."}));
    EXPECT_EQ(page->actionState(A::deployAgents), S::failed);
    EXPECT_FALSE(page->_wizardBusy);
    EXPECT_EQ(page->_wizardStep, 1);
    EXPECT_EQ(host.pendingMeasurements.size(), 1u);

    // "Retry" runs the deploy again.
    api->deployAnswer = []() -> Json { throw std::runtime_error("ssh: connection reset"); };
    // A thrown error names no node and has a different prefix from an unsuccessful answer.
    run(page->_wizardRunDeploy());
    EXPECT_EQ(page->_wizardError, "Deploy agents failed: ssh: connection reset");
    EXPECT_EQ(page->_eventLog.front(), "Deploy agents failed: ssh: connection reset");
    // The FAILED lines of the first try are gone because a new run sets its opening line before it
    // calls the API.
    EXPECT_EQ(page->_wizardStepLines, Lines{"Checking agents on nodes..."});  // an error leaves them as they were

    // The success flag decides the outcome, so an empty node list still passes.
    api->deployAnswer = [] { return nodesResult(true, Json::array()); };
    run(page->_wizardRunDeploy(), Ms(2000));
    EXPECT_EQ(page->_wizardStep, 2);
    EXPECT_FALSE(page->_wizardError);
}

// One way for the start to fail: the two answers to install, then the error line and the newest
// log line they must lead to.
struct StartFailure {
    // Becomes the suffix of the test name, so it has to keep to letters, digits and underscores.
    const char* name;
    std::function<Json()> start;
    std::function<std::vector<AgentCard>()> discover;
    std::string error;
    std::optional<std::string> lastLog;  // none: nothing logged after the node lines
};

class WizardStartFailure : public Wizard, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(WizardStartFailure, StaysOnStartWithTheErrorAndRetry) {
    const StartFailure& c = GetParam();
    uploadList();
    api->startAnswer = c.start;
    api->discoverAnswer = c.discover;
    // The start is reached through a successful deploy, so the failure is met on step 2.
    run(page->_wizardRunDeploy(), Ms(2000));
    EXPECT_EQ(page->_wizardStep, 2);
    EXPECT_EQ(page->_wizardError, c.error);
    EXPECT_EQ(page->actionState(A::startAgents), S::failed);
    EXPECT_FALSE(page->_wizardBusy);
    EXPECT_FALSE(page->_dashTransitionStarted);
    if (c.lastLog) {
        EXPECT_EQ(page->_eventLog.front(), *c.lastLog);
    }
    EXPECT_EQ(host.pendingMeasurements.size(), 1u);

    // Retry succeeds and hands over.
    api->startAnswer = [] { return nodesResult(true, Json::array()); };
    api->discoverAnswer = [] { return std::vector<AgentCard>{}; };
    // The retry calls the start alone and does not deploy again. Discovery that finds no agents is
    // accepted and still leads to the dashboard.
    run(page->_wizardRunStart(), Ms(1000));
    EXPECT_TRUE(page->_dashTransitionStarted);
}

// The start can fail through an unsuccessful answer, through discovery or through a thrown error,
// and each has its own prefix in the error line. Without node details, the readiness message ends
// in a full stop instead of a host and a reason.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardStartFailure,
    ::testing::Values(
        StartFailure{"unsuccessful",
                     [] {
                         // The first node is up, so the error has to pass over it and name
                         // 10.0.0.2.
                         return nodesResult(false, Json::array({Json{{"hostname", "10.0.0.1"}, {"started", true}},
                                                                Json{{"hostname", "10.0.0.2"}, {"started", false},
                                                                     {"error", "exit 127"}}}));
                     },
                     [] { return std::vector<AgentCard>{}; }, "Worker readiness check failed: 10.0.0.2: exit 127",
                     "  Start 10.0.0.2: FAILED (exit 127)"},
        StartFailure{"unsuccessful_without_detail", [] { return Json{{"success", false}}; },
                     [] { return std::vector<AgentCard>{}; }, "Worker readiness check failed.",
                     "Starting agents (checking for already-running agents)..."},
        StartFailure{"discovery",
                     [] { return nodesResult(true, Json::array()); },
                     []() -> std::vector<AgentCard> {
                         // The start answer was successful, yet the action ends as failed because
                         // discovery is part of it. The thrown text is kept whole, behind one
                         // prefix in the error line and another in the log.
                         throw StateError("A2A discovery failed for 1/2 worker(s): http://localhost:4/");
                     },
                     "Worker discovery failed: A2A discovery failed for 1/2 worker(s): http://localhost:4/",
                     "A2A discovery failed: A2A discovery failed for 1/2 worker(s): http://localhost:4/"},
        StartFailure{"error", []() -> Json { throw std::runtime_error("tunnel port exhausted"); },
                     [] { return std::vector<AgentCard>{}; }, "Start agents failed: tunnel port exhausted",
                     "Start agents failed: tunnel port exhausted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wizard, GoingBackKeepsLinesAndStatesAndResizesAgain) {
    uploadList();
    api->startAnswer = [] { return Json{{"success", false}}; };
    run(page->_wizardRunDeploy(), Ms(2000));
    ASSERT_EQ(page->_wizardStep, 2);
    const Lines startLines = page->_wizardStepLines;

    // Not while busy, and never forwards.
    page->_wizardBusy = true;
    page->_wizardGoBack(1);
    EXPECT_EQ(page->_wizardStep, 2);
    page->_wizardBusy = false;
    // The wizard already stands on step 2; a target has to be lower than the current step to have
    // an effect.
    page->_wizardGoBack(2);
    EXPECT_EQ(page->_wizardStep, 2);

    const auto sizes = host.windowSizes.size();
    // Going back clears the error but keeps the step lines and action states, so the finished
    // deploy still counts as completed.
    page->_wizardGoBack(1);
    EXPECT_EQ(page->_wizardStep, 1);
    EXPECT_FALSE(page->_wizardError);
    EXPECT_EQ(page->_wizardStepLines, startLines);
    EXPECT_EQ(page->actionState(A::startAgents), S::failed);
    EXPECT_EQ(page->actionState(A::deployAgents), S::completed);
    // Same preset (345) as before, set again because the stored height was reset.
    ASSERT_EQ(host.windowSizes.size(), sizes + 1);
    EXPECT_EQ(host.lastHeight(), 345);

    // Back to "IPs", upload again: the next advance clears the lines.
    page->_wizardGoBack(0);
    // The first step has its own preset, 390 against the 345 of the deploy step.
    EXPECT_EQ(host.lastHeight(), 390);
    chooseDraft({"10.0.0.3"});
    run(page->_wizardUploadIp());
    EXPECT_EQ(page->_wizardStep, 1);
    EXPECT_TRUE(page->_wizardStepLines.empty());
    // The new upload replaces the two hosts from uploadList and does not add to them.
    EXPECT_EQ(page->_clusterIps, Lines{"10.0.0.3"});
}

TEST_F(Wizard, ChoosingAFileShowsInvalidEntriesAndKeepsThePreviousDraft) {
    host.nextFile = PageHost::ChosenFile{"good.txt", "10.0.0.1\n"};
    run(page->_wizardChooseFile());
    // The underscore makes a_b an invalid host. The whole file is refused, and the draft from
    // good.txt stays.
    host.nextFile = PageHost::ChosenFile{"bad.txt", "a_b\n"};
    run(page->_wizardChooseFile());
    EXPECT_EQ(page->_wizardError, "Invalid host format: a_b");
    EXPECT_EQ(page->_ipUploadDraft->fileName, "good.txt");
    EXPECT_EQ(host.pendingMeasurements.size(), 1u);  // the error line is measured
    // An empty nextFile acts as a closed file dialog, which leaves even the old error line in
    // place.
    host.nextFile.reset();
    run(page->_wizardChooseFile());  // cancelled: nothing changes
    EXPECT_EQ(page->_wizardError, "Invalid host format: a_b");
}

}  // namespace
