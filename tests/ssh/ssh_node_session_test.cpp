// Node sessions of the loopback sshd: every node address writes /mnt into its own fixture folder,
// never into this machine's /mnt, with a private HOME and the testbed shims first on PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "api/ssh/ssh_client.h"
#include "sshd_fixture.h"
#include "support/run_task.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::runTask;

namespace {

constexpr Ms limit = std::chrono::seconds(20);

class SshNodeSession : public ::testing::Test {
protected:
    void SetUp() override {
        _sshd = &SshdFixture::instance();
        if (!_sshd->hasNodeSessions()) GTEST_SKIP() << _sshd->nodeSkipReason();
        _sshd->writeStandardConfig();
        _options.sshDebugLogPath = _dir.path().toStdString() + "/ssh-debug.log";
        _options.startDebugLogPath = _dir.path().toStdString() + "/start-debug.log";
    }
    SshResult run(int node, const std::string& command) {
        SshClient client(systemClock(), _options);
        return runTask(client.runCommand(command, _sshd->nodeSettings(node), limit), limit);
    }
    static std::string readFile(const std::string& path) {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<missing>");
    }

    SshdFixture* _sshd = nullptr;
    QTemporaryDir _dir;
    SshClient::Options _options;
};

TEST_F(SshNodeSession, EachNodeWritesMntIntoItsOwnFolder) {
    const std::string name = "ostrane-node-test-" + std::to_string(::getpid());
    for (int node = 0; node < 2; ++node) {
        const SshResult result = run(node, "mkdir -p /mnt/shared/models && echo node" + std::to_string(node) +
                                               " > /mnt/shared/models/" + name);
        ASSERT_TRUE(result.success) << result.stderr << result.error.value_or("");
    }
    for (int node = 0; node < 2; ++node) {
        EXPECT_EQ(readFile(_sshd->nodeMnt(SshdFixture::nodeAddress(node)) + "/shared/models/" + name),
                  "node" + std::to_string(node) + "\n");
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString("/mnt/shared/models/" + name)));
}

TEST_F(SshNodeSession, PrivateHomeAndShimsFirstOnPath) {
    const SshResult result = run(2, "echo \"$HOME\"; echo \"$PATH\"");
    ASSERT_TRUE(result.success) << result.stderr << result.error.value_or("");
    EXPECT_THAT(result.stdout, StartsWith(_sshd->nodeHome(SshdFixture::nodeAddress(2)) + "\n"));
    EXPECT_THAT(result.stdout, HasSubstr("\n" + std::string(OSTRANE_SOURCE_DIR) + "/testbed/shims:"));
}

TEST_F(SshNodeSession, UploadsLandUnderTheNodesMnt) {
    SshClient client(systemClock(), _options);
    auto chunks = [](QByteArray bytes) -> QCoro::AsyncGenerator<QByteArray> { co_yield bytes; };
    const SshResult result =
        runTask(client.sftpWriteStream(chunks(QByteArray("weights")), _sshd->nodeSettings(3),
                                       "/mnt/shared/models/m/w.bin"),
                limit);
    ASSERT_TRUE(result.success) << result.stderr << result.error.value_or("");
    EXPECT_EQ(readFile(_sshd->nodeMnt(SshdFixture::nodeAddress(3)) + "/shared/models/m/w.bin"), "weights");
}

}  // namespace
