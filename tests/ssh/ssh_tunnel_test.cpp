// Port-forward tunnels through the loopback sshd: reused while working, replaced after their process
// died, torn down, and a clear error when ssh cannot set one up. The 2 s settle time runs on a
// sped-up clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QTemporaryDir>

#include "api/ssh/ssh_client.h"
#include "sshd_fixture.h"
#include "support/run_task.h"

using ::testing::HasSubstr;
using testing_support::runTask;
using testing_support::spinUntil;

namespace {

bool processGone(qint64 pid) {
    // A zombie is gone for our purposes: it no longer forwards anything.
    const std::string state = runLocal("ps -o stat= -p " + std::to_string(pid) + " || true");
    return state.empty() || state[0] == 'Z';
}

class SshTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        _sshd = &SshdFixture::instance();
        _sshd->writeStandardConfig();
        _options.sshDebugLogPath = _log.path().toStdString() + "/ssh.log";
    }
    SshdFixture* _sshd = nullptr;
    QTemporaryDir _log;
    SshClient::Options _options;
    SystemClock _clock{4.0};
};

}  // namespace

TEST_F(SshTunnel, ReusedWhileAliveReplacedWhenKilledAndTornDown) {
    SshClient client(_clock, _options);
    const int first = runTask(client.setupTunnel(_sshd->nativeSettings()));
    const qint64 firstPid = client.tunnelPidFor("node-a");
    ASSERT_GT(firstPid, 0);
    EXPECT_EQ(client.tunnelPortFor("node-a"), first);
    // ssh listens once logged in, which may take a moment on a busy machine.
    ASSERT_TRUE(spinUntil(
        [&] { return runLocal("ss -ltn | grep -c ':" + std::to_string(first) + " ' || true") != "0\n"; }));

    EXPECT_EQ(runTask(client.setupTunnel(_sshd->nativeSettings())), first);
    EXPECT_EQ(client.tunnelPidFor("node-a"), firstPid) << "a working tunnel was restarted";

    // The same host with surrounding spaces is another key.
    auto spaced = _sshd->nativeSettings(" node-a ");
    const int other = runTask(client.setupTunnel(spaced));
    EXPECT_NE(client.tunnelPidFor(" node-a "), firstPid);
    EXPECT_NE(other, first);

    ::kill(static_cast<pid_t>(firstPid), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return processGone(firstPid); }));
    const int second = runTask(client.setupTunnel(_sshd->nativeSettings()));
    const qint64 secondPid = client.tunnelPidFor("node-a");
    EXPECT_NE(secondPid, firstPid);
    EXPECT_GT(secondPid, 0);
    EXPECT_EQ(client.tunnelPortFor("node-a"), second);

    client.teardownTunnels();
    EXPECT_EQ(client.tunnelPortFor("node-a"), std::nullopt);
    EXPECT_EQ(client.tunnelPidFor(" node-a "), 0);
    EXPECT_TRUE(spinUntil([&] { return processGone(secondPid); }));
    client.teardownTunnels();  // nothing left: nothing happens

    const int fresh = runTask(client.setupTunnel(_sshd->nativeSettings()));
    EXPECT_GT(client.tunnelPidFor("node-a"), 0);
    EXPECT_EQ(client.tunnelPortFor("node-a"), fresh);
    client.teardownTunnels();
}

TEST_F(SshTunnel, FailedSetupRaisesWithSshsMessage) {
    // Driven by hand: the settle time passes only once ssh has given up, however slow the machine.
    ManualClock clock;
    SshClient client(clock, _options);
    auto task = client.setupTunnel(_sshd->nativeSettings("denied-node"));
    ASSERT_TRUE(spinUntil([&] {
        return clock.pendingCalls() > 0 &&
               runLocal("pgrep -f '[/]usr/bin/ssh .*denied-node' || true").empty();
    }));
    clock.advance(std::chrono::milliseconds(2600));
    try {
        runTask(std::move(task));
        FAIL() << "the tunnel to a host that refuses us was reported as set up";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(),
                    ::testing::StartsWith("SSH tunnel to denied-node:9200 failed to start (exit 255: "));
        EXPECT_THAT(e.what(), HasSubstr("Permission denied"));
    }
    EXPECT_EQ(client.tunnelPortFor("denied-node"), std::nullopt);
}
