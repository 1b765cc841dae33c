// The real ostrane-cli program against the real zarvo-cloud, with the loopback sshd's live node as the
// one node: the real zarvo-agent (simulated profile healthy-8gpu) on 127.0.0.1:9200. The round's
// shared-storage set-up writes the node's /etc/exports and /etc/fstab and makes its /mnt/shared; the
// live node keeps those to itself, and this machine's own are checked to stay as they were.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>

#include "cloud_process.h"
#include "core/json.h"
#include "core/version.h"
#include "sshd_fixture.h"
#include "support/certificate_check.h"

namespace {

// What a round must leave alone on this machine: the files the shared-storage set-up writes on a
// node, and the names and types under /mnt.
std::string hostState() {
    std::string state;
    for (const char* path : {"/etc/exports", "/etc/fstab", "/etc/hosts"}) {
        QFile file(QString::fromLatin1(path));
        state += std::string("== ") + path + "\n" +
                 (file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<missing>\n"));
    }
    QProcess find;
    find.start(QStringLiteral("/bin/sh"),
               {QStringLiteral("-c"), QStringLiteral("find /mnt -xdev -printf '%y %p\\n' | sort")});
    find.waitForFinished(30000);
    return state + "== /mnt\n" + find.readAllStandardOutput().toStdString();
}

// This build's program, or the copy OSTRANE_CLI_UNDER_TEST names: the package tests run the one
// unpacked from the package, to show that the installed layout finds the agent it deploys.
QString cliProgram() {
    const QString other = qEnvironmentVariable("OSTRANE_CLI_UNDER_TEST");
    return other.isEmpty() ? QStringLiteral(OSTRANE_CLI_BINARY) : other;
}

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
        if (const std::string why = _sshd->startLiveNode(); !why.empty()) GTEST_SKIP() << why;
        _sshd->stopLiveAgents();
        _hostBefore = hostState();
        _cloud = std::make_unique<cloud_testing::CloudProcess>(_tree.folders());
        _hosts = _dir.filePath("nodes.txt").toStdString();
        QFile file(QString::fromStdString(_hosts));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("# the loopback node with the real agent\nlive-node-a\n");
    }

    void TearDown() override {
        if (!_sshd) return;
        _sshd->stopLiveAgents();
        if (!_hostBefore.empty()) {
            EXPECT_EQ(hostState(), _hostBefore) << "the round changed this machine";
        }
    }

    Finished runCli(const QStringList& args) {
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(_sshd->home()));
        // The agents' credentials go to the test's own configuration folder.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(_sshd->home() + "/.config"));
        env.insert(QStringLiteral("OSTRANE_CLOUD_URL"), QString::fromStdString(_cloud->baseUrl()));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the program picks its own platform
        cli.setProcessEnvironment(env);
        cli.start(cliProgram(), args);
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
    std::string _hostBefore;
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
    const std::string certificate = _dir.filePath("report.json").toStdString();
    const Finished run =
        runCli({"run", "--hosts", QString::fromStdString(_hosts), "--report", QString::fromStdString(pdf),
                "--report", QString::fromStdString(certificate)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* line : {"[1/2] Setting up NFS shared storage...", "Validation completed successfully",
                             "Report generated.", "ostrane-cli run succeeded (passed, exit status 0)."})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n--- output:\n" << run.out;
    EXPECT_NE(run.out.find("Report saved to " + pdf + "."), std::string::npos) << run.out;
    // The share was set up on the node, in its own /etc.
    QFile exports(QString::fromStdString(_sshd->liveEtcChanges() + "/exports"));
    const QByteArray exported = exports.open(QIODevice::ReadOnly) ? "\n" + exports.readAll() : QByteArray();
    EXPECT_TRUE(exported.contains("\n/mnt/shared "))
        << "the node exports nothing: " << exported.toStdString();
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QString::fromStdString(pdf), QStringLiteral("-")});
    ASSERT_TRUE(pdftotext.waitForFinished(30000));
    const std::string text = pdftotext.readAllStandardOutput().toStdString();
    EXPECT_NE(text.find("GPU Cluster"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("Overall validation status: PASSED"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("CERTIFIED for production GPU workloads"), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find("NOT CERTIFIED"), std::string::npos);
    // The report names the versions that ran and what the node's agent found.
    EXPECT_NE(text.find("Versions & Node Inventory"), std::string::npos) << text;
    EXPECT_NE(text.find("(S/N"), std::string::npos) << text;

    const CertificateCheck check = checkCertificate(certificate);
    ASSERT_TRUE(check.valid()) << check.problems;
    QFile file(QString::fromStdString(certificate));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json cert = Json::parse(file.readAll().toStdString());
    EXPECT_EQ(cert["verdict"], "PASSED");
    const Json& node = cert["cluster"]["nodes"][0];
    EXPECT_EQ(node["address"], "live-node-a") << cert["cluster"].dump();
    EXPECT_EQ(node["agent_version"], ostraneVersionText()) << "the agent of this build ran";
    EXPECT_EQ(node["simulated"], true);
    ASSERT_EQ(node["gpus"].size(), 8u);
    EXPECT_TRUE(node["gpus"][0]["serial"].is_string()) << node.dump();
    EXPECT_GT(cert["results"].size(), 10u);
    EXPECT_TRUE(std::all_of(cert["results"].begin(), cert["results"].end(),
                            [](const Json& r) { return r["node"] == "gpu-node-01"; }));
}

}  // namespace
