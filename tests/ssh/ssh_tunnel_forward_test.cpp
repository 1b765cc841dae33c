// In-process tunnels (hosts that ~/.ssh/config does not know, reached with a key file or a password):
// HTTP through them byte for byte on several connections at once, no ssh child, and a connection that
// dropped is replaced by the next setupTunnel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "api/ssh/ssh_client.h"
#include "core/async.h"
#include "core/http_client.h"
#include "sshd_fixture.h"
#include "stand_in_agent.h"
#include "support/run_task.h"

using testing_support::runTask;
using testing_support::spinUntil;

namespace {

class SshTunnelForward : public ::testing::Test {
protected:
    void SetUp() override {
        _sshd = &SshdFixture::instance();
        _sshd->writeStandardConfig();
        _options.sshDebugLogPath = _log.path().toStdString() + "/ssh.log";
        const std::string why = _agent.start();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    SshSettings settings() const {
        SshSettings s;
        s.host = "127.0.0.1";
        s.port = _sshd->port();
        s.user = "root";
        s.identityFile = _sshd->clientKey();
        return s;
    }
    std::string url(int port, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // The answer through the port, or status 0 when none came.
    HttpResponse fetch(const std::string& target) {
        HttpClient http(_clock);
        HttpRequest request("GET", target);
        request.limit = std::chrono::seconds(10);
        try {
            return runTask(http.send(request));
        } catch (const std::exception&) {
            return {};
        }
    }

    SshdFixture* _sshd = nullptr;
    QTemporaryDir _log;
    SshClient::Options _options;
    SystemClock _clock;
    StandInAgent _agent;
};

std::string sshChildren() { return runLocal("pgrep -x ssh -P " + std::to_string(::getpid()) + " || true"); }

}  // namespace

TEST_F(SshTunnelForward, CarriesHttpByteForByteOnConcurrentConnections) {
    SshClient client(_clock, _options);
    const int port = runTask(client.setupTunnel(settings()));
    ASSERT_TRUE(client.tunnelIsInProcess("127.0.0.1"));
    EXPECT_EQ(client.tunnelPidFor("127.0.0.1"), 0);
    EXPECT_EQ(sshChildren(), "") << "an in-process tunnel started an ssh child";

    // Bodies larger than the SSH channel's window and our own buffers, in both directions, with
    // every byte value, on six connections at once.
    HttpClient http(_clock);
    std::vector<QByteArray> sent;
    std::vector<QCoro::Task<HttpResponse>> exchanges;
    for (int i = 0; i < 3; ++i) {
        QByteArray body = QByteArray::fromStdString(StandInAgent::pattern(3 * 1024 * 1024 + i));
        body[i] = static_cast<char>(0xff - i);
        sent.push_back(body);
        HttpRequest request("POST", url(port, "/echo"), {{"Content-Type", "application/octet-stream"}}, body);
        request.limit = std::chrono::seconds(60);
        exchanges.push_back(http.send(request));
        HttpRequest download("GET", url(port, "/bytes/" + std::to_string(5000000 + i)));
        download.limit = std::chrono::seconds(60);
        exchanges.push_back(http.send(download));
    }
    const std::vector<HttpResponse> answers = runTask(whenAll(std::move(exchanges)));
    for (int i = 0; i < 3; ++i) {
        const HttpResponse& echo = answers[static_cast<std::size_t>(2 * i)];
        const HttpResponse& bytes = answers[static_cast<std::size_t>(2 * i + 1)];
        EXPECT_EQ(echo.status, 200);
        EXPECT_EQ(echo.body.size(), sent[static_cast<std::size_t>(i)].size());
        EXPECT_TRUE(echo.body == sent[static_cast<std::size_t>(i)]) << "echo " << i << " differs";
        EXPECT_EQ(bytes.status, 200);
        EXPECT_TRUE(bytes.body.toStdString() == StandInAgent::pattern(5000000 + static_cast<std::size_t>(i)))
            << "download " << i << " differs";
    }

    // Reused while it answers: the same port, still no child.
    EXPECT_EQ(runTask(client.setupTunnel(settings())), port);
    EXPECT_EQ(sshChildren(), "");
    client.teardownTunnels();
    EXPECT_EQ(client.tunnelPortFor("127.0.0.1"), std::nullopt);
    EXPECT_TRUE(spinUntil([&] { return fetch(url(port, "/health")).status == 0; }))
        << "the torn-down tunnel still forwards";
}

TEST_F(SshTunnelForward, DroppedConnectionIsReplacedByTheNextSetup) {
    SshClient client(_clock, _options);
    const int first = runTask(client.setupTunnel(settings()));
    ASSERT_TRUE(client.breakTunnelConnectionFor("127.0.0.1"));
    EXPECT_FALSE(client.breakTunnelConnectionFor("127.0.0.2"));
    EXPECT_EQ(fetch(url(first, "/health")).status, 0) << "a dropped connection still forwarded";

    const int second = runTask(client.setupTunnel(settings()));
    EXPECT_NE(second, first);
    EXPECT_EQ(client.tunnelPortFor("127.0.0.1"), second);
    EXPECT_TRUE(client.tunnelIsInProcess("127.0.0.1"));
    EXPECT_EQ(fetch(url(second, "/health")).status, 200);
    EXPECT_EQ(fetch(url(first, "/health")).status, 0) << "the replaced forward still listens";
    client.teardownTunnels();
}
