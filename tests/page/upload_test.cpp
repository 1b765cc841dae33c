/*
 * Drives the upload of a host list through its two entry points, the wizard and the dashboard,
 * with scripted API answers and a clock moved by hand. The wizard tests place a draft with
 * chooseDraft and call _wizardUploadIp; the dashboard tests hand the draft to the dialog and tap
 * the upload action. Both paths open a session, submit the list and test SSH in up to six
 * attempts, while an empty list fetches the step configuration instead. Answers are set on the api
 * object before the upload that asks for them. The event log is stored newest first, and
 * logInOrder gives it oldest first.
 */
#include <gtest/gtest.h>

#include "page_fixture.h"

namespace {

using page_testing::nodesResult;
using page_testing::PageFixture;
using page_testing::reachable;
using page_testing::unreachable;
using Lines = std::vector<std::string>;

class WizardUpload : public PageFixture {};

TEST_F(WizardUpload, WithoutADraftAsksForAFile) {
    run(page->_wizardUploadIp());
    // With no draft the method stops before it opens a session, and the action stays available
    // instead of being marked as failed.
    EXPECT_EQ(page->_wizardError, "Please choose a file first.");
    EXPECT_TRUE(api->calls.empty());
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::available);
    EXPECT_EQ(host.pendingMeasurements.size(), 1u);  // the error line is measured for the window
}

TEST_F(WizardUpload, NodeThatNeverAnswersRunsTheWholeScheduleAndNamesIt) {
    api->testNodesAnswer = [](int) {
        return nodesResult(false, Json::array({reachable("10.0.0.1"), unreachable("10.0.0.2", "Connection refused"),
                                               unreachable("10.0.0.3", "timed out")}));
    };
    chooseDraft({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    std::vector<std::string> progressSeen;
    QObject::connect(page.get(), &PrototypePageState::changed, [&] {
        const std::string p = page->_wizardProgressText.value_or("");
        // The changed signal can fire while the text stays the same, so neighbouring repeats are
        // dropped. A missing text is recorded as an empty string.
        if (progressSeen.empty() || progressSeen.back() != p) progressSeen.push_back(p);
    });

    // start leaves the flow pending and returns a handle whose done flag can be read between clock
    // steps; run serves the tests that need just the end result.
    auto running = start(page->_wizardUploadIp());
    const auto sizesBefore = host.windowSizes.size();
    // The five waits add up to 5 + 10 + 20 + 40 + 60 = 135 s. One millisecond before that, five
    // attempts have been made and the sixth is still waiting. The next millisecond lets it run,
    // and the flow ends at once.
    clock.advance(Ms(134999));
    EXPECT_FALSE(running->done);
    EXPECT_EQ(api->testNodesCalls, 5);
    clock.advance(Ms(1));
    ASSERT_TRUE(running->done);
    EXPECT_EQ(api->testNodesCalls, 6);

    // Node results are logged once, after the last attempt. The five attempts before it leave just
    // their retry line, and no summary line follows the node lines here.
    EXPECT_EQ(logInOrder(), (Lines{
                                "IP list uploaded: nodes.txt (3 IPs).",
                                "Submitting IPs to Zarvo Cloud...",
                                "Cluster IPs submitted. Testing SSH connectivity...",
                                "SSH check attempt 1/6 failed, retrying in 5s...",
                                "SSH check attempt 2/6 failed, retrying in 10s...",
                                "SSH check attempt 3/6 failed, retrying in 20s...",
                                "SSH check attempt 4/6 failed, retrying in 40s...",
                                "SSH check attempt 5/6 failed, retrying in 60s...",
                                "  10.0.0.1: reachable",
                                "  10.0.0.2: UNREACHABLE (Connection refused)",
                                "  10.0.0.3: UNREACHABLE (timed out)",
                            }));
    EXPECT_EQ(page->_wizardError, "SSH connectivity test failed after 6 attempts: 10.0.0.2: Connection refused");
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::failed);
    EXPECT_EQ(page->actionState(FlowAction::deployAgents), ActionState::locked);
    EXPECT_FALSE(page->_wizardBusy);
    EXPECT_FALSE(page->_wizardProgressText);
    EXPECT_EQ(page->_wizardStep, 0);
    // The failed upload keeps the new list.
    EXPECT_EQ(page->_clusterIps, (Lines{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(host.windowSizes.size(), sizesBefore);  // this path does not refit the window
    EXPECT_TRUE(host.pendingMeasurements.empty());

    // The countdown ticks once a second through every wait.
    const auto seen = [&](const std::string& p) {
        return std::find(progressSeen.begin(), progressSeen.end(), p) != progressSeen.end();
    };
    EXPECT_TRUE(seen("Submitting IPs to Zarvo Cloud..."));
    EXPECT_TRUE(seen("Testing SSH connectivity..."));
    EXPECT_TRUE(seen("Attempt 1/6 failed \u2014 retrying in 5s..."));
    EXPECT_TRUE(seen("Attempt 1/6 failed \u2014 retrying in 1s..."));
    EXPECT_TRUE(seen("Retry attempt 2/6 \u2014 testing SSH..."));
    EXPECT_TRUE(seen("Attempt 5/6 failed \u2014 retrying in 60s..."));
    EXPECT_TRUE(seen("Retry attempt 6/6 \u2014 testing SSH..."));
    // No wait follows the sixth attempt, so it has no countdown.
    EXPECT_FALSE(seen("Attempt 6/6 failed \u2014 retrying in 1s..."));
}

TEST_F(WizardUpload, FailureWithoutAnErrorTextSaysUnreachable) {
    api->testNodesAnswer = [](int) {
        // The entry has no error field. The error line then falls back to the word "unreachable",
        // and the log line drops the parentheses that would hold the reason.
        return nodesResult(false, Json::array({Json{{"hostname", "node-b"}, {"status", "unreachable"}}}));
    };
    chooseDraft({"node-b"});
    // 140 s covers the 135 s of waits, so the last attempt has been made when the checks begin.
    run(page->_wizardUploadIp(), Ms(140000));
    EXPECT_EQ(page->_wizardError, "SSH connectivity test failed after 6 attempts: node-b: unreachable");
    EXPECT_EQ(page->_eventLog.front(), "  node-b: UNREACHABLE");
}

TEST_F(WizardUpload, SuccessOnTheThirdAttemptAdvancesToDeploy) {
    api->testNodesAnswer = [](int attempt) {
        // The attempt number starts at 1, so the first two calls fail and the third succeeds.
        return attempt < 3 ? nodesResult(false, Json::array({unreachable("10.0.0.1", "refused")}))
                           : nodesResult(true, Json::array({reachable("10.0.0.1")}));
    };
    page->_sshUserController = "  ops ";
    chooseDraft({"10.0.0.1"});
    auto running = start(page->_wizardUploadIp());
    clock.advance(Ms(15000));  // 5 + 10 s of retries
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::completed);
    EXPECT_EQ(page->actionState(FlowAction::deployAgents), ActionState::available);
    EXPECT_FALSE(running->done);  // the 400 ms before the advance
    clock.advance(Ms(400));
    ASSERT_TRUE(running->done);

    EXPECT_EQ(logInOrder(), (Lines{
                                "IP list uploaded: nodes.txt (1 IPs).",
                                "Submitting IPs to Zarvo Cloud...",
                                "Cluster IPs submitted. Testing SSH connectivity...",
                                "SSH check attempt 1/6 failed, retrying in 5s...",
                                "SSH check attempt 2/6 failed, retrying in 10s...",
                                "  10.0.0.1: reachable",
                                "All IPs reachable via SSH.",
                            }));
    // Retries repeat the SSH test alone. The session is opened and the list submitted once, before
    // the first attempt.
    EXPECT_EQ(api->calls, (Lines{"ensureSession", "submitClusterIps", "testNodes", "testNodes", "testNodes"}));
    EXPECT_EQ(api->sshUser, "ops");  // applied before the submission
    EXPECT_EQ(page->_sessionId, "sess-1");
    EXPECT_EQ(page->_sessionStatus, "ACTIVE");
    EXPECT_EQ(api->heartbeats, Lines{"sess-1"});  // sent at once when the session was taken over
    EXPECT_EQ(page->_wizardStep, 1);
    EXPECT_FALSE(page->_ipUploadDraft);
    EXPECT_FALSE(page->_wizardBusy);
    EXPECT_EQ(host.lastHeight(), 345);
}

TEST_F(WizardUpload, EmptyListFetchesTheStepConfigurationInstead) {
    // With no hosts there is nothing to submit or test. The upload line leaves out the IP count,
    // and the wizard still advances.
    chooseDraft({}, "empty.txt");
    run(page->_wizardUploadIp());
    EXPECT_EQ(logInOrder(), (Lines{"IP list uploaded: empty.txt.", "Initial step config received: 3 checks."}));
    EXPECT_EQ(api->count("submitClusterIps"), 0);
    EXPECT_EQ(api->count("testNodes"), 0);
    EXPECT_EQ(page->_wizardStep, 1);
}

TEST_F(WizardUpload, SubmissionErrorFailsTheUpload) {
    // The session is the first thing the flow asks for, so this throw ends it before the list is
    // submitted.
    api->sessionAnswer = []() -> Json { throw std::runtime_error("cloud unreachable"); };
    chooseDraft({"10.0.0.1"});
    run(page->_wizardUploadIp());
    EXPECT_EQ(page->_wizardError, "Upload error: cloud unreachable");
    EXPECT_EQ(page->_eventLog.front(), "Upload error: cloud unreachable");
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::failed);
    EXPECT_EQ(page->_sessionId, "N/A");
    EXPECT_FALSE(page->_wizardBusy);
    EXPECT_EQ(host.pendingMeasurements.size(), 1u);
    // A failed upload can be started again at once.
    api->sessionAnswer = [] { return Json{{"session_id", "sess-2"}, {"status", "ACTIVE"}}; };
    // No new draft is chosen here: the failure left the old one in place, whereas a successful
    // upload clears it.
    run(page->_wizardUploadIp());
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::completed);
    EXPECT_EQ(page->_sessionId, "sess-2");
}

// One row of the settings table: the raw text of the four input fields, then what the facade must
// hold afterwards. A missing password or key path becomes nullopt, while a missing user is an
// empty string and an unusable port is 0.
struct SshCase {
    const char* user;
    const char* password;
    const char* port;
    const char* identity;
    std::string expectedUser;
    std::optional<std::string> expectedPassword;
    int expectedPort;
    std::optional<std::string> expectedIdentity;
};

// PageFixture is already a gtest fixture, so WithParamInterface adds just the parameter;
// TestWithParam would bring in a second Test base.
class ApplySshConfig : public PageFixture, public ::testing::WithParamInterface<SshCase> {};

TEST_P(ApplySshConfig, CopiesTheFieldsIntoTheFacade) {
    const SshCase& c = GetParam();
    page->_sshUserController = c.user;
    page->_sshPasswordController = c.password;
    page->_sshPortController = c.port;
    page->_sshIdentityController = c.identity;
    page->_applySshConfig();
    EXPECT_EQ(api->sshUser, c.expectedUser);
    EXPECT_EQ(api->sshPassword, c.expectedPassword);
    EXPECT_EQ(api->sshPort, c.expectedPort);
    EXPECT_EQ(api->sshKeyFilePath, c.expectedIdentity);
}

// User, port and key path are trimmed, but the password keeps its spaces because they can be part
// of it. The port text has to be a number as a whole: " 2222 " gives 2222, while "22x" gives 0 and
// not 22. A key path made of blanks counts as none.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplySshConfig,
    ::testing::Values(SshCase{"", "", "", "", "", std::nullopt, 0, std::nullopt},
                      SshCase{" root ", " pa ss ", " 2222 ", " ~/.ssh/id_ed25519 ", "root", " pa ss ", 2222,
                              "~/.ssh/id_ed25519"},
                      SshCase{"u", "p", "22x", "   ", "u", "p", 0, std::nullopt},
                      SshCase{"u", "p", "abc", "k", "u", "p", 0, "k"}));

class DashboardUpload : public PageFixture {
protected:
    // Takes the page through upload, deploy and start; the deploy goes on to start the agents by
    // itself, and the 5 s cover its pauses. A failing ASSERT_EQ leaves this helper, not the test
    // that called it.
    void finishWizard() {
        chooseDraft({"10.0.0.1"});
        run(page->_wizardUploadIp());
        run(page->_wizardRunDeploy(), Ms(5000));
        ASSERT_EQ(page->actionState(FlowAction::startAgents), ActionState::completed);
    }
};

TEST_F(DashboardUpload, RetriesInOnePieceAndLogsTheOutcome) {
    api->testNodesAnswer = [](int) {
        return nodesResult(false, Json::array({unreachable("10.0.0.7", "No route to host")}));
    };
    host.nextDialogDraft = IpUploadDraft{"rack.csv", 1, {"10.0.0.7"}};
    auto running = start(page->_handleActionTap(FlowAction::uploadIpList));
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::inProgress);
    clock.advance(Ms(134999));
    EXPECT_FALSE(running->done);
    clock.advance(Ms(1));
    ASSERT_TRUE(running->done);
    // The dashboard words the SSH test as direct and closes the failure with a summary line in the
    // log, where the wizard sets its error text.
    EXPECT_EQ(logInOrder(), (Lines{
                                "IP list uploaded: rack.csv (1 IPs).",
                                "Submitting IPs to Zarvo Cloud...",
                                "Cluster IPs submitted. Testing SSH connectivity (direct)...",
                                "SSH check attempt 1/6 failed, retrying in 5s...",
                                "SSH check attempt 2/6 failed, retrying in 10s...",
                                "SSH check attempt 3/6 failed, retrying in 20s...",
                                "SSH check attempt 4/6 failed, retrying in 40s...",
                                "SSH check attempt 5/6 failed, retrying in 60s...",
                                "  10.0.0.7: UNREACHABLE (No route to host)",
                                "SSH connectivity test failed after 6 attempts. Fix unreachable IPs and retry.",
                            }));
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::failed);
    EXPECT_FALSE(page->_wizardProgressText);  // no countdown on the dashboard
    EXPECT_FALSE(page->_wizardError);
    // A failed upload can be tapped again, while the deploy stays disabled because no list has
    // passed the SSH test.
    EXPECT_TRUE(page->_isActionEnabled(FlowAction::uploadIpList));
    EXPECT_FALSE(page->_isActionEnabled(FlowAction::deployAgents));
}

TEST_F(DashboardUpload, SuccessCompletesAfterHalfASecond) {
    host.nextDialogDraft = IpUploadDraft{"rack.csv", 2, {"10.0.0.1", "10.0.0.1"}};
    auto running = start(page->_handleActionTap(FlowAction::uploadIpList));
    // The first SSH test succeeds, so the 500 ms are the closing pause alone. The action stays in
    // progress through it, whereas the wizard marks its upload as completed before its own 400 ms
    // pause.
    clock.advance(Ms(499));
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::inProgress);
    clock.advance(Ms(1));
    ASSERT_TRUE(running->done);
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::completed);
    EXPECT_EQ(page->actionState(FlowAction::deployAgents), ActionState::available);
    EXPECT_EQ(page->_eventLog.front(), "Upload IP List File completed.");
    EXPECT_EQ(page->_eventLog[1], "All IPs reachable via SSH.");
    EXPECT_EQ(api->submitted, (std::vector<Lines>{{"10.0.0.1", "10.0.0.1"}}));  // duplicates submitted twice
    EXPECT_FALSE(page->_agentsStale);
}

TEST_F(DashboardUpload, CancelledDialogChangesNothing) {
    // The dialog was given no draft, which the flow takes as a cancel.
    run(page->_handleActionTap(FlowAction::uploadIpList));
    EXPECT_EQ(host.dialogsOpened, 1);
    EXPECT_TRUE(page->_eventLog.empty());
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::available);
}

TEST_F(DashboardUpload, ErrorsAreReportedByPath) {
    // The list has already been submitted when this throws, so the log line gets the prefix of the
    // SSH test and not that of the upload.
    api->testNodesAnswer = [](int) -> Json { throw StateError("No cluster IPs. Call submitClusterIps first."); };
    host.nextDialogDraft = IpUploadDraft{"a.txt", 1, {"10.0.0.1"}};
    run(page->_handleActionTap(FlowAction::uploadIpList));
    EXPECT_EQ(page->_eventLog.front(), "SSH connectivity test error: No cluster IPs. Call submitClusterIps first.");
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::failed);

    api->stepConfigAnswer = []() -> StepConfigResponse { throw std::runtime_error("404 unknown session"); };
    // An empty list goes to the step configuration and does not reach testNodes, so the throwing
    // answer set further up plays no part here.
    host.nextDialogDraft = IpUploadDraft{"empty.txt", std::nullopt, {}};
    run(page->_handleActionTap(FlowAction::uploadIpList));
    EXPECT_EQ(page->_eventLog.front(), "Upload error: 404 unknown session");
    EXPECT_EQ(page->actionState(FlowAction::uploadIpList), ActionState::failed);
}

TEST_F(DashboardUpload, NewListAfterTheAgentsStartedMakesThemStale) {
    finishWizard();
    EXPECT_FALSE(page->_agentsStale);
    // The agents were started with the list from finishWizard, so uploading another one marks them
    // as stale.
    host.nextDialogDraft = IpUploadDraft{"new.txt", 1, {"10.0.0.2"}};
    run(page->_handleActionTap(FlowAction::uploadIpList));
    EXPECT_TRUE(page->_agentsStale);
    EXPECT_EQ(page->_ipListFileName, "new.txt");
    EXPECT_EQ(api->count("ensureSession"), 1);  // the session is opened once
}

}  // namespace
