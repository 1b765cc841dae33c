// The agent's credential written to a node through the SSH connection's standard input, on both
// transports: mode 0600, complete, replaced by the next one, and in no log of ours.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "api/ssh/ssh_client.h"
#include "sshd_fixture.h"
#include "support/run_task.h"

using testing_support::runTask;

namespace {

std::string slurp(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

void expectInstalled(SshClient& client, const SshSettings& settings, const std::string& transport) {
    for (const std::string& credential : {std::string(64, 'a') + "0123", std::string(60, 'b') + "4567"}) {
        const SshResult installed = runTask(client.installAgentCredential(credential, settings));
        ASSERT_TRUE(installed.success) << transport << ": " << installed.error.value_or("") << installed.stderr;
        const SshResult seen = runTask(client.runCommand(
            "cd \"${HOME:-/tmp}/.zarvo-agent\" && stat -c '%a %s' credential && sha256sum credential && ls -A",
            settings, std::chrono::seconds(20)));
        ASSERT_TRUE(seen.success) << transport << ": " << seen.error.value_or("");
        // Mode, size, content; nothing left under a temporary name.
        EXPECT_EQ(seen.stdout.substr(0, seen.stdout.find('\n')), "600 " + std::to_string(credential.size() + 1))
            << transport;
        const std::string digest =
            QCryptographicHash::hash(QByteArray::fromStdString(credential + "\n"), QCryptographicHash::Sha256)
                .toHex()
                .toStdString();
        EXPECT_NE(seen.stdout.find(digest + "  credential"), std::string::npos) << transport << ": " << seen.stdout;
        EXPECT_EQ(seen.stdout.find("partial"), std::string::npos) << transport << ": " << seen.stdout;
        EXPECT_EQ(installed.stdout.find(credential), std::string::npos) << transport;
    }
}

}  // namespace

TEST(SshCredential, WrittenThroughStandardInputWithMode0600AndReplacedByTheNext) {
    SshdFixture& sshd = SshdFixture::instance();
    sshd.writeStandardConfig();
    QTemporaryDir logs;
    SshClient::Options options;
    options.sshDebugLogPath = logs.path().toStdString() + "/ssh.log";
    options.startDebugLogPath = logs.path().toStdString() + "/start.log";
    SshClient client(systemClock(), options);

    expectInstalled(client, sshd.nativeSettings(), "native");
    // The library path logs in with a password: the live node's root has one.
    if (sshd.startLiveNode().empty()) expectInstalled(client, sshd.liveLibrarySettings(), "library");

    const std::string debug = slurp(options.sshDebugLogPath);
    EXPECT_EQ(debug.find(std::string(64, 'a')), std::string::npos);
    EXPECT_EQ(debug.find(std::string(60, 'b')), std::string::npos);
    // The script carries the size it checks for, never the value.
    EXPECT_EQ(SshClient::_installCredentialScript(65).find("aaaa"), std::string::npos);
}

TEST(SshCredential, TheStartScriptPointsTheAgentAtTheCredentialFile) {
    EXPECT_NE(SshClient::_startAgentScript("gpu-node-01")
                  .find(" ZARVO_AGENT_CREDENTIAL_FILE=\"${HOME:-/tmp}/.zarvo-agent/credential\" setsid "),
              std::string::npos);
    EXPECT_EQ(SshClient::_summarizeStartAgentFailure(
                  "", "LOG_TAIL\nzarvo-agent: cannot read the credential file /root/.zarvo-agent/credential", {}),
              "the agent's credential is missing on the node. Run Deploy Agents before starting workers.");
}
