// The real ostrane-cli program against the real zarvo-cloud, with the loopback sshd as the one node:
// its live port runs the real zarvo-agent (simulated profile healthy-8gpu) on 127.0.0.1:9200.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "cloud_process.h"
#include "sshd_fixture.h"

namespace {

struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        _sshd = &SshdFixture::instance();
        _sshd->writeStandardConfig();
        if (QFile::exists(QStringLiteral("/opt/zarvo-agent/zarvo-agent")) && ::geteuid() != 0)
            GTEST_SKIP()
                << "this machine has an agent in /opt/zarvo-agent, which the start script would pick";
        _sshd->stopLiveAgents();
        _cloud = std::make_unique<cloud_testing::CloudProcess>(_tree.folders());
        _hosts = _dir.filePath("nodes.txt").toStdString();
        QFile file(QString::fromStdString(_hosts));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("# the loopback node with the real agent\nlive-node-a\n");
    }

    void TearDown() override {
        if (_sshd) _sshd->stopLiveAgents();
    }

    Finished runCli(const QStringList& args) {
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(_sshd->home()));
        env.insert(QStringLiteral("OSTRANE_CLOUD_URL"), QString::fromStdString(_cloud->baseUrl()));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the program picks its own platform
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(OSTRANE_CLI_BINARY), args);
        EXPECT_TRUE(cli.waitForStarted());
        // A whole round against the simulated agent; the limit only guards against a hang.
        const bool finished = cli.waitForFinished(280000);
        if (!finished) cli.kill();
        EXPECT_TRUE(finished) << "ostrane-cli did not finish";
        cli.waitForFinished();
        return {cli.exitCode(), cli.readAllStandardOutput().toStdString(),
                cli.readAllStandardError().toStdString()};
    }

    SshdFixture* _sshd = nullptr;
    cloud_testing::TempTree _tree;
    std::unique_ptr<cloud_testing::CloudProcess> _cloud;
    QTemporaryDir _dir;
    std::string _hosts;
};

TEST_F(CliEndToEnd, StartsTheRealAgentOnTheNodeAndFindsItsWorker) {
    const Finished run = runCli({"start", "--hosts", QString::fromStdString(_hosts)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* line :
         {"IP list uploaded: nodes.txt (1 IPs).", "  live-node-a: reachable", "All IPs reachable via SSH.",
          "  Deploy live-node-a: verified", "A2A discovery: 1 worker agent(s) found.",
          "Start Agents completed.", "ostrane-cli start succeeded (started, exit status 0)."})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n--- output:\n" << run.out << run.err;
}

TEST_F(CliEndToEnd, PassingRoundExitsZeroAndTheReportNamesTheResult) {
    const std::string pdf = _dir.filePath("report.pdf").toStdString();
    const Finished run =
        runCli({"run", "--hosts", QString::fromStdString(_hosts), "--report", QString::fromStdString(pdf)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* line : {"[1/2] Setting up NFS shared storage...", "Validation completed successfully",
                             "Report generated.", "ostrane-cli run succeeded (passed, exit status 0)."})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n--- output:\n" << run.out;
    EXPECT_NE(run.out.find("Report saved to " + pdf + "."), std::string::npos) << run.out;
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QString::fromStdString(pdf), QStringLiteral("-")});
    ASSERT_TRUE(pdftotext.waitForFinished(30000));
    const std::string text = pdftotext.readAllStandardOutput().toStdString();
    EXPECT_NE(text.find("GPU Cluster"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("Overall validation status: PASSED"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("CERTIFIED for production GPU workloads"), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find("NOT CERTIFIED"), std::string::npos);
}

}  // namespace
