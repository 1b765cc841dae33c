// ostrane-cli's run through runCli (the code main calls) against a double of the facade.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <sstream>

#include "api/asset_folders.h"
#include "cli/cli_page_host.h"
#include "cli/cli_runner.h"
#include "core/version.h"
#include "page/page_fixture.h"
#include "support/certificate_check.h"
#include "support/run_task.h"

namespace {

using namespace page_testing;

// What the facade saw; the facade itself goes away with the page at the end of runCli.
struct Record {
    std::vector<std::string> calls;
    std::vector<std::vector<std::string>> submitted;
    std::string sshUser;
    std::optional<std::string> sshPassword;
    int sshPort = -1;
    std::optional<std::string> sshKeyFilePath;
    int testNodesCalls = 0;
    bool disposed = false;
};

class RecordedFake : public FakeOstraneApi {
public:
    std::shared_ptr<Record> record;
    ~RecordedFake() override {
        record->calls = calls;
        record->submitted = submitted;
        record->sshUser = sshUser;
        record->sshPassword = sshPassword;
        record->sshPort = sshPort;
        record->sshKeyFilePath = sshKeyFilePath;
        record->testNodesCalls = testNodesCalls;
        record->disposed = disposed;
    }
};

std::vector<StreamItem> passingRound() {
    return {event("step_start", "R1", "Starting R1"), testResult("health.1.1", "gpu-node-01", "PASSED"),
            event("step_result", "R1", "R1 passed", Json::object(), "pass"),
            completion("pass", Json{{"completed_checks", 3}, {"total_checks", 3}})};
}

std::vector<StreamItem> failingRound() {
    return {event("step_start", "R1", "Starting R1"), testResult("health.1.1", "gpu-node-01", "FAILED"),
            completion("fail", Json{{"completed_checks", 1},
                                    {"total_checks", 3},
                                    {"issues", Json::array({Json{{"test_id", "health.1.1"},
                                                                 {"node", "gpu-node-01"},
                                                                 {"error", "GPU 3 missing"}}})}})};
}

class CliRun : public ::testing::Test {
protected:
    CliRun() { hosts = writeFile("nodes.txt", "10.0.0.1\n# rack B\n10.0.0.2\n"); }

    std::string writeFile(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path.toStdString();
    }

    int run(std::vector<std::string> args) {
        CliApiFactory factory = [this](const std::string& url) -> std::unique_ptr<OstraneApi> {
            ++apisMade;
            cloudUrl = url;
            auto fake = std::make_unique<RecordedFake>();
            fake->record = record;
            fake->clock = &clock;
            fake->streamScript = passingRound();
            script(*fake);
            return fake;
        };
        return runCli(args, factory, out, err, clock);
    }

    std::vector<std::string> outLines() const {
        std::vector<std::string> lines;
        std::istringstream stream(out.str());
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

    bool printed(const std::string& line) const {
        const auto lines = outLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The lines appear in this order (others may come between).
    void expectInOrder(const std::vector<std::string>& expected) const {
        const auto lines = outLines();
        auto at = lines.begin();
        for (const auto& line : expected) {
            at = std::find(at, lines.end(), line);
            ASSERT_NE(at, lines.end()) << "missing or out of order: " << line << "\n--- output:\n"
                                       << out.str();
        }
    }

    int calls(const std::string& operation) const {
        return static_cast<int>(std::count(record->calls.begin(), record->calls.end(), operation));
    }

    static std::string pdfText(const std::string& path) {
        QProcess pdftotext;
        pdftotext.start(QStringLiteral("pdftotext"), {QString::fromStdString(path), QStringLiteral("-")});
        EXPECT_TRUE(pdftotext.waitForFinished(30000));
        return pdftotext.readAllStandardOutput().toStdString();
    }

    QTemporaryDir dir;
    std::string hosts;
    SystemClock clock{1000.0};  // the 135 s SSH retry schedule takes 135 ms
    std::function<void(FakeOstraneApi&)> script = [](FakeOstraneApi&) {};
    std::shared_ptr<Record> record = std::make_shared<Record>();
    int apisMade = 0;
    std::string cloudUrl;
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(CliRun, PassingRoundRunsTheWholeWorkflowAndExitsZero) {
    EXPECT_EQ(run({"run", "--hosts", hosts}), 0) << err.str();
    expectInOrder(
        {"IP list uploaded: nodes.txt (2 IPs).", "Submitting IPs to Zarvo Cloud...",
         "Cluster IPs submitted. Testing SSH connectivity (direct)...", "  10.0.0.1: reachable",
         "All IPs reachable via SSH.", "Upload IP List File completed.", "  Deploy 10.0.0.1: verified",
         "Agents deployed. Containers and models will sync when validation starts.",
         "Deploy Agents completed.", "  Start 10.0.0.1: running", "A2A discovery: 1 worker agent(s) found.",
         "Start Agents completed.", "[1/2] Setting up NFS shared storage...", "Starting R1",
         "Validation completed successfully (3/3 checks).", "Report generated.",
         "ostrane-cli run succeeded (passed, exit status 0)."});
    EXPECT_EQ(record->submitted, (std::vector<std::vector<std::string>>{{"10.0.0.1", "10.0.0.2"}}));
    const std::vector<std::string> order{"submitClusterIps",    "testNodes",       "deployAgents",
                                         "startAgents",         "discoverWorkers", "setupNfs",
                                         "runValidationStream", "generateReport"};
    auto at = record->calls.begin();
    for (const auto& operation : order) {
        at = std::find(at, record->calls.end(), operation);
        ASSERT_NE(at, record->calls.end()) << operation;
    }
    EXPECT_TRUE(record->disposed);
    EXPECT_EQ(cloudUrl, ApiProvider::defaultCloudBaseUrl());
}

TEST_F(CliRun, VersionNamesTheBuildAndTheAssetsAndContactsNothing) {
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(outLines(), (std::vector<std::string>{"ostrane-cli " + ostraneVersionText(),
                                                    "assets: " + applicationAssetFolders().describe()}));
    // A test binary runs from the build tree, so the source tree's assets serve.
    EXPECT_FALSE(applicationAssetFolders().installed);
    EXPECT_EQ(apisMade, 0);
}

TEST_F(CliRun, FailedRoundExitsOneWithTheFailureLine) {
    script = [](FakeOstraneApi& api) { api.streamScript = failingRound(); };
    EXPECT_EQ(run({"run", "--hosts", hosts}), 1);
    EXPECT_TRUE(printed("Validation failed after 1/3 checks. AI Resolution Cards updated.")) << out.str();
    EXPECT_EQ(calls("generateReport"), 0) << "no report was asked for";
    EXPECT_TRUE(printed("ostrane-cli run failed (failed, exit status 1).")) << out.str();
}

TEST_F(CliRun, RoundWithoutAResultIsASetupError) {
    script = [](FakeOstraneApi& api) { api.streamScript = {event("step_start", "R1", "Starting R1")}; };
    EXPECT_EQ(run({"run", "--hosts", hosts}), 2);
    EXPECT_TRUE(printed("Validation run ended without completion event.")) << out.str();
    EXPECT_NE(err.str().find("ended without a result"), std::string::npos) << err.str();
}

TEST_F(CliRun, UnreachableNodeAfterTheRetriesStopsBeforeDeploy) {
    script = [](FakeOstraneApi& api) {
        api.testNodesAnswer = [](int) {
            return nodesResult(false,
                               Json::array({reachable("10.0.0.1"), unreachable("10.0.0.2", "timed out")}));
        };
    };
    EXPECT_EQ(run({"run", "--hosts", hosts}), 2);
    EXPECT_EQ(record->testNodesCalls, 6);
    expectInOrder({"SSH check attempt 1/6 failed, retrying in 5s...",
                   "SSH check attempt 5/6 failed, retrying in 60s...", "  10.0.0.2: UNREACHABLE (timed out)",
                   "SSH connectivity test failed after 6 attempts. Fix unreachable IPs and retry."});
    EXPECT_EQ(calls("deployAgents"), 0);
    EXPECT_NE(err.str().find("Upload IP List File failed"), std::string::npos) << err.str();
}

struct StepFailure {
    const char* name;
    std::function<void(FakeOstraneApi&)> script;
    std::string logLine;
    std::string notCalled;
    friend void PrintTo(const StepFailure& failure, std::ostream* os) { *os << failure.name; }
};

class CliStepFailures : public CliRun, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(CliStepFailures, EndTheCommandWithExitTwo) {
    script = GetParam().script;
    EXPECT_EQ(run({"run", "--hosts", hosts}), 2);
    EXPECT_TRUE(printed(GetParam().logLine)) << out.str();
    EXPECT_EQ(calls(GetParam().notCalled), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliStepFailures,
    ::testing::Values(
        StepFailure{"deploy",
                    [](FakeOstraneApi& api) {
                        api.deployAnswer = [] {
                            return nodesResult(false, Json::array({Json{{"hostname", "10.0.0.1"},
                                                                        {"deployed", false},
                                                                        {"error", "no space left"}}}));
                        };
                    },
                    "  Deploy 10.0.0.1: FAILED (no space left)", "startAgents"},
        StepFailure{"start",
                    [](FakeOstraneApi& api) {
                        api.startAnswer = [] {
                            return nodesResult(false, Json::array({Json{{"hostname", "10.0.0.1"},
                                                                        {"started", false},
                                                                        {"error", "health check failed"}}}));
                        };
                    },
                    "Some agents failed to start: 10.0.0.1: health check failed", "discoverWorkers"},
        StepFailure{"discovery",
                    [](FakeOstraneApi& api) {
                        api.discoverAnswer = []() -> std::vector<AgentCard> {
                            throw std::runtime_error("no agent card");
                        };
                    },
                    "A2A discovery failed: no agent card", "runValidationStream"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliRun, UnreachableCloudIsNamedAndNothingIsSubmitted) {
    script = [](FakeOstraneApi& api) {
        api.sessionAnswer = []() -> Json { throw std::runtime_error("Connection refused"); };
    };
    EXPECT_EQ(run({"run", "--hosts", hosts}), 2);
    EXPECT_NE(err.str().find("cannot be reached: Connection refused"), std::string::npos) << err.str();
    EXPECT_EQ(calls("submitClusterIps"), 0);
}

TEST_F(CliRun, BadHostListIsAUsageErrorBeforeAnythingIsContacted) {
    const std::string bad = writeFile("bad.txt", "10.0.0.1\na_b\n-host\n");
    EXPECT_EQ(run({"run", "--hosts", bad}), 2);
    EXPECT_NE(err.str().find("Invalid host format: a_b, -host"), std::string::npos) << err.str();
    const std::string empty = writeFile("empty.txt", "# nothing here\n\n");
    EXPECT_EQ(run({"run", "--hosts", empty}), 2);
    EXPECT_NE(err.str().find("names no node"), std::string::npos) << err.str();
    EXPECT_EQ(run({"run", "--hosts", hosts, "--identity", dir.filePath("nokey").toStdString()}), 2);
    EXPECT_NE(err.str().find("Cannot read the identity file"), std::string::npos) << err.str();
    EXPECT_EQ(apisMade, 0);
}

TEST_F(CliRun, SshSettingsReachTheFacadeAndThePasswordIsNeverPrinted) {
    const std::string key = writeFile("id_test", "key");
    const std::string password = writeFile("pw", "s3cret pass\n");
    QFile::setPermissions(QString::fromStdString(password), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(run({"test-nodes", "--hosts", hosts, "--user", " ops ", "--port", "2222", "--identity", key,
                   "--password-file", password}),
              0)
        << err.str();
    EXPECT_EQ(record->sshUser, "ops");
    EXPECT_EQ(record->sshPort, 2222);
    EXPECT_EQ(record->sshKeyFilePath, key);
    EXPECT_EQ(record->sshPassword, "s3cret pass");
    EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
    EXPECT_EQ(err.str().find("s3cret"), std::string::npos);
}

TEST_F(CliRun, SingleStepCommandsStopAfterTheirStep) {
    EXPECT_EQ(run({"test-nodes", "--hosts", hosts}), 0) << err.str();
    EXPECT_EQ(calls("deployAgents"), 0);
    EXPECT_TRUE(printed("ostrane-cli test-nodes succeeded (reachable, exit status 0).")) << out.str();
    EXPECT_EQ(run({"start", "--hosts", hosts}), 0) << err.str();
    EXPECT_EQ(calls("discoverWorkers"), 1);
    EXPECT_EQ(calls("runValidationStream"), 0);
}

TEST_F(CliRun, JsonPrintsOneObjectPerEventAndLogLine) {
    EXPECT_EQ(run({"run", "--hosts", hosts, "--json"}), 0) << err.str();
    const auto lines = outLines();
    ASSERT_FALSE(lines.empty());
    std::vector<Json> objects;
    for (const auto& line : lines) {
        ASSERT_TRUE(Json::accept(line)) << line;
        objects.push_back(Json::parse(line));
        ASSERT_TRUE(objects.back().is_object()) << line;
    }
    auto index = [&](const std::function<bool(const Json&)>& match) {
        const auto it = std::find_if(objects.begin(), objects.end(), match);
        return it == objects.end() ? -1 : static_cast<int>(it - objects.begin());
    };
    const int completionEvent = index(
        [](const Json& o) { return o["kind"] == "event" && o["event"]["type"] == "validation_complete"; });
    const int completionLine = index([](const Json& o) {
        return o["kind"] == "log" && o["line"] == "Validation completed successfully (3/3 checks).";
    });
    ASSERT_GE(completionEvent, 0);
    EXPECT_GT(completionLine, completionEvent);
    EXPECT_EQ(
        std::count_if(objects.begin(), objects.end(), [](const Json& o) { return o["kind"] == "event"; }), 4);
    EXPECT_EQ(objects.back(), (Json{{"kind", "result"},
                                    {"command", "run"},
                                    {"outcome", "passed"},
                                    {"exit_code", 0},
                                    {"session_id", "sess-1"}}));
}

TEST_F(CliRun, NodeCountsAreLogLinesAndWithJsonAlsoProgressObjects) {
    script = [](FakeOstraneApi& fake) {
        fake.deployProgress = {{"deploy", "", 1, 2, 0}, {"deploy", "", 1, 2, 1}};
    };
    EXPECT_EQ(run({"deploy", "--hosts", hosts}), 0) << err.str();
    expectInOrder({"  deployed 1/2, 0 failed", "  deployed 1/2, 1 failed"});

    out.str("");
    EXPECT_EQ(run({"deploy", "--hosts", hosts, "--json"}), 0) << err.str();
    std::vector<Json> progress;
    for (const auto& line : outLines()) {
        const Json object = Json::parse(line);
        if (object["kind"] == "progress") progress.push_back(object);
    }
    EXPECT_EQ(
        progress,
        (std::vector<Json>{
            Json{{"kind", "progress"}, {"phase", "deploy"}, {"done", 1}, {"total", 2}, {"failed", 0}},
            Json{{"kind", "progress"}, {"phase", "deploy"}, {"done", 1}, {"total", 2}, {"failed", 1}}}));
    expectInOrder({R"({"kind":"progress","phase":"deploy","done":1,"total":2,"failed":1})",
                   R"({"kind":"log","line":"  deployed 1/2, 1 failed"})"});
}

TEST_F(CliRun, ReportPathGetsThePdfOfThePassedRound) {
    script = [](FakeOstraneApi& api) { api.reportAnswer = [] { return GenerateReportResponse{false, {}}; }; };
    const std::string pdf = dir.filePath("out/report.pdf").toStdString();
    QDir(dir.path()).mkdir("out");
    EXPECT_EQ(run({"run", "--hosts", hosts, "--report", pdf}), 0) << err.str();
    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find("Session: sess-1"), std::string::npos) << text;
    EXPECT_NE(text.find("CERTIFIED for production GPU workloads"), std::string::npos) << text;
    EXPECT_NE(text.find("Page 2"), std::string::npos);
    EXPECT_TRUE(printed("Report saved to " + pdf + "."));
    EXPECT_EQ(QDir(dir.filePath("out")).entryList(QDir::Files), QStringList{"report.pdf"})
        << "no temporary file left";
}

// The report action lets the host list go once the report exists; the certificate still names
// every node's address.
TEST_F(CliRun, CertificateOfThePassedRoundNamesTheNodesAddresses) {
    const std::string certificate = dir.filePath("round.json").toStdString();
    EXPECT_EQ(run({"run", "--hosts", hosts, "--report", certificate}), 0) << err.str();
    const CertificateCheck check = checkCertificate(certificate);
    ASSERT_TRUE(check.valid()) << check.problems;
    QFile json(QString::fromStdString(certificate));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const Json cert = Json::parse(json.readAll().toStdString());
    EXPECT_EQ(cert["verdict"], "PASSED");
    ASSERT_EQ(cert["cluster"]["nodes"].size(), 2u) << cert["cluster"].dump();
    EXPECT_EQ(cert["cluster"]["nodes"][0]["address"], "10.0.0.1") << cert["cluster"].dump();
    EXPECT_EQ(cert["cluster"]["nodes"][1]["address"], "10.0.0.2");
}

TEST_F(CliRun, ReportOfAFailedRoundSaysNotCertified) {
    script = [](FakeOstraneApi& api) {
        api.streamScript = failingRound();
        api.reportAnswer = []() -> GenerateReportResponse { throw std::runtime_error("cloud down"); };
    };
    const std::string markdown = dir.filePath("report.md").toStdString();
    const std::string certificate = dir.filePath("report.json").toStdString();
    EXPECT_EQ(run({"run", "--hosts", hosts, "--report", markdown, "--report", certificate}), 1) << err.str();
    QFile file(QString::fromStdString(markdown));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string text = file.readAll().toStdString();
    EXPECT_NE(text.find("This cluster is **NOT CERTIFIED**"), std::string::npos) << text;
    EXPECT_NE(text.find("| GPU 3 missing | gpu-node-01 | High |"), std::string::npos) << text;
    EXPECT_NE(text.find("- **Application:** Ostrane " + ostraneVersionText()), std::string::npos) << text;
    EXPECT_NE(err.str().find("Report generation API failed: cloud down"), std::string::npos);

    const CertificateCheck check = checkCertificate(certificate);
    ASSERT_TRUE(check.valid()) << check.problems;
    QFile json(QString::fromStdString(certificate));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const Json cert = Json::parse(json.readAll().toStdString());
    EXPECT_EQ(cert["verdict"], "FAILED");
    EXPECT_EQ(cert["session"]["id"], "sess-1");
    EXPECT_EQ(cert["versions"]["application"], ostraneVersionText());
    EXPECT_EQ(cert["cluster"]["nodes"][1]["address"], "10.0.0.2");
    EXPECT_EQ(cert["results"][0]["status"], "FAILED");
    EXPECT_EQ(cert["issues"][0]["error"], "GPU 3 missing");
    EXPECT_TRUE(printed("Report saved to " + certificate + "."));
}

TEST_F(CliRun, ReportThatCannotBeWrittenIsASetupError) {
    const std::string pdf = dir.filePath("missing-folder/report.pdf").toStdString();
    EXPECT_EQ(run({"run", "--hosts", hosts, "--report", pdf}), 2);
    EXPECT_NE(err.str().find("The report was not written"), std::string::npos) << err.str();
    EXPECT_TRUE(printed("Validation completed successfully (3/3 checks)."))
        << "the log still shows the verdict";
}

TEST(CliPageHostTest, AnswersWithoutAnyWindow) {
    std::ostringstream out, err;
    CliOutput output(out, err, false);
    IpUploadDraft draft{"nodes.txt", 1, {"10.0.0.1"}};
    CliPageHost host(output, PageHost::ChosenFile{"nodes.txt", "10.0.0.1\n"}, draft);
    EXPECT_EQ(testing_support::runTask(host.promptIpListUpload()), draft);
    EXPECT_EQ(testing_support::runTask(host.chooseFile({"txt"}))->contents, QByteArray("10.0.0.1\n"));
    EXPECT_FALSE(testing_support::runTask(host.openUrl("mailto:support@example.test")));
    EXPECT_NE(out.str().find("mailto:support@example.test"), std::string::npos);
    std::optional<std::optional<double>> measured;
    host.measureWizardCardAfterFrame([&](std::optional<double> height) { measured = height; });
    ASSERT_TRUE(measured.has_value());
    EXPECT_FALSE(measured->has_value());
    testing_support::runTask(host.openReportPreview("# Report"));
    EXPECT_EQ(host.previewedReport(), "# Report");
}

}  // namespace
