// Good clients and abusive ones (idle, slow, deep, huge, malformed) at once against the real cloud
// service and the real agent, for a fixed time. The good clients must not notice: every request of
// theirs succeeds. Memory stays under the stated ceiling, and once the abusers leave, the programs are
// back to the threads and descriptors they had before.

#include <utility>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "cloud_process.h"
#include "support/raw_peer.h"
#include "support/run_task.h"

using namespace std::chrono_literals;
using testing_support::RawPeer;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t entriesOf(const std::string& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}
std::size_t threadsOf(qint64 pid) { return entriesOf("/proc/" + std::to_string(pid) + "/task"); }
std::size_t descriptorsOf(qint64 pid) { return entriesOf("/proc/" + std::to_string(pid) + "/fd"); }

long statusKib(qint64 pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

std::chrono::seconds soakDuration() {
    if (const char* text = std::getenv("OSTRANE_SOAK_SECONDS")) return std::chrono::seconds(std::atoi(text));
    return 20s;
}

std::string rpc(const Json& data) {
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "message/send"},
                {"params", {{"message", {{"messageId", "m"}, {"role", "user"}, {"parts", {{{"kind", "data"}, {"data", data}}}}}}}}}
        .dump();
}

struct Tally {
    std::atomic<long> ok{0};
    std::atomic<long> failed{0};
    std::mutex mutex;
    std::string firstFailure;
    void fail(const std::string& what) {
        ++failed;
        std::lock_guard lock(mutex);
        if (firstFailure.empty()) firstFailure = what;
    }
};

// One request on a fresh connection; the reply must begin with the status.
bool exchange(std::uint16_t port, const std::string& from, const std::string& request, int status,
              std::string* reply = nullptr) {
    try {
        RawPeer peer(port, from);
        if (!peer.send(request)) return false;
        const auto answer = peer.readAll(10000ms);
        if (reply) *reply = answer;
        return testing_support::answeredWith(answer, status);
    } catch (const std::exception& e) {
        if (reply) *reply = e.what();
        return false;
    }
}

}  // namespace

TEST(Soak, GoodClientsAreServedWhileAbusersComeAndGo) {
    cloud_testing::TempTree tree;
    if (const auto why = cloud_testing::backendSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // Small time-outs and caps, so that the abusers meet them many times within the run.
    cloud_testing::CloudProcess cloud(tree.folders(), {"--idle-timeout-ms", "500", "--header-timeout-ms", "500",
                                                       "--body-timeout-ms", "2000", "--max-connections-per-peer", "16"});
    agent_testing::AgentProcess agent(agent_testing::profile("healthy-8gpu"),
                                      {{"ZARVO_IDLE_TIMEOUT_SECONDS", "0.5"},
                                       {"ZARVO_READ_TIMEOUT_SECONDS", "0.5"},
                                       {"ZARVO_MAX_CONNECTIONS_PER_PEER", "16"}});
    ASSERT_NE(agent.port, 0) << agent.log();
    const auto cloudPort = cloud.port();
    const auto agentPort = static_cast<std::uint16_t>(agent.port);
    const auto cloudPid = cloud.pid();
    const auto agentPid = agent.process.processId();

    std::string sessionReply;
    ASSERT_TRUE(exchange(cloudPort, "127.0.0.1", testing_support::postHead("/api/v1/sessions/new", 2) + "{}", 200,
                         &sessionReply));
    const auto sid = Json::parse(sessionReply.substr(sessionReply.find("\r\n\r\n") + 4))["session_id"].get<std::string>();
    // Warm both up once, then take what an idle program holds.
    ASSERT_TRUE(exchange(agentPort, "127.0.0.1", testing_support::postHead("/", rpc({{"skill", "gpu-metrics"}}).size()) +
                                                      rpc({{"skill", "gpu-metrics"}}), 200));
    std::this_thread::sleep_for(200ms);
    const auto cloudThreads = threadsOf(cloudPid), cloudFds = descriptorsOf(cloudPid);
    const auto agentThreads = threadsOf(agentPid), agentFds = descriptorsOf(agentPid);

    const auto end = Clock::now() + soakDuration();
    auto running = [&] { return Clock::now() < end; };
    Tally good;
    std::atomic<long> abusive{0};
    std::vector<std::thread> clients;

    // Good clients: what the application does, one request at a time.
    clients.emplace_back([&] {
        const std::string logs = R"({"logs":[{"test_id":"health.1.1","node_id":"gpu-node-01","status":"PASSED"}]})";
        while (running()) {
            std::string reply;
            if (exchange(cloudPort, "127.0.0.1", testing_support::postHead("/api/v1/sessions/" + sid + "/logs", logs.size()) + logs,
                         200, &reply)) {
                ++good.ok;
            } else {
                good.fail("cloud logs: " + reply.substr(0, 200));
            }
            if (exchange(cloudPort, "127.0.0.1", testing_support::getRequest("/api/v1/sessions/" + sid), 200, &reply)) {
                ++good.ok;
            } else {
                good.fail("cloud session: " + reply.substr(0, 200));
            }
        }
    });
    clients.emplace_back([&] {
        const auto metrics = rpc({{"skill", "gpu-metrics"}});
        while (running()) {
            std::string reply;
            if (exchange(agentPort, "127.0.0.1", testing_support::getRequest("/health"), 200, &reply)) {
                ++good.ok;
            } else {
                good.fail("agent health: " + reply.substr(0, 200));
            }
            if (exchange(agentPort, "127.0.0.1", testing_support::postHead("/", metrics.size()) + metrics, 200, &reply) &&
                reply.find("\"gpus\"") != std::string::npos) {
                ++good.ok;
            } else {
                good.fail("agent metrics: " + reply.substr(0, 200));
            }
        }
    });

    // Abusers, each from an address of its own.
    const auto abuse = [&](const std::string& from, std::function<void(std::uint16_t)> once) {
        for (std::uint16_t port : {cloudPort, agentPort}) {
            clients.emplace_back([&, from, once, port] {
                while (running()) {
                    try {
                        once(port);
                    } catch (const std::exception&) {
                    }
                    ++abusive;
                }
            });
        }
    };
    // Idle: a crowd of connections that never say a word, renewed as the server drops them.
    abuse("127.0.0.2", [&](std::uint16_t port) {
        std::vector<std::unique_ptr<RawPeer>> crowd;
        for (int i = 0; i < 40 && running(); ++i) crowd.push_back(std::make_unique<RawPeer>(port, "127.0.0.2"));
        for (auto& peer : crowd) peer->readAll(1500ms);
    });
    // Slow: a header dripped one byte at a time.
    abuse("127.0.0.3", [&](std::uint16_t port) {
        RawPeer peer(port, "127.0.0.3");
        for (char c : std::string("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: yes\r\n\r\n")) {
            if (!running() || !peer.send(std::string(1, c))) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    // Deep: a small body nested 100,000 levels.
    abuse("127.0.0.4", [&](std::uint16_t port) {
        const std::string deep = "{\"logs\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
        const auto target = port == cloudPort ? "/api/v1/sessions/" + sid + "/logs" : std::string("/");
        exchange(port, "127.0.0.4", testing_support::postHead(target, deep.size()) + deep, port == cloudPort ? 400 : 200);
    });
    // Huge: the largest bodies each service takes, three senders at once.
    for (const char* from : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
        abuse(from, [&, from](std::uint16_t port) {
            const std::size_t size = port == cloudPort ? (60u << 20) : (1u << 20);
            static const std::string filler(60u << 20, 'x');
            const std::string head = "{\"logs\":[{\"test_id\":\"t\",\"status\":\"FAILED\",\"message\":\"";
            const std::string body = head + filler.substr(0, size - head.size() - 4) + "\"}]}";
            exchange(port, from, testing_support::postHead("/api/v1/sessions/none/logs", body.size()) + body, 404);
        });
    }
    // Malformed: not HTTP, a broken header, JSON that is not JSON, a lying length.
    abuse("127.0.0.8", [&](std::uint16_t port) {
        static const std::vector<std::string> junk = {
            "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n",
            "GET / HTTP/1.1\r\nHost x\r\nBroken\r\n\r\n",
            testing_support::postHead("/", 9) + "{\"a\": 1,",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        };
        for (const auto& bytes : junk) {
            if (!running()) return;
            RawPeer peer(port, "127.0.0.8");
            peer.send(bytes);
            peer.readAll(1000ms);
        }
    });

    long peakCloudKib = 0, peakAgentKib = 0;
    while (running()) {
        // Waiting with the event loop running, so that the programs' logs are read off their pipes.
        testing_support::spinUntil([] { return false; }, 250ms);
        peakCloudKib = std::max(peakCloudKib, statusKib(cloudPid, "VmRSS"));
        peakAgentKib = std::max(peakAgentKib, statusKib(agentPid, "VmRSS"));
    }
    for (auto& c : clients) c.join();
    peakCloudKib = std::max(peakCloudKib, statusKib(cloudPid, "VmHWM"));
    peakAgentKib = std::max(peakAgentKib, statusKib(agentPid, "VmHWM"));

    // Every connection ends within the time-outs; then the counts must be where they started.
    const bool settled = testing_support::spinUntil(
        [&] {
            return threadsOf(cloudPid) <= cloudThreads && descriptorsOf(cloudPid) <= cloudFds &&
                   threadsOf(agentPid) <= agentThreads && descriptorsOf(agentPid) <= agentFds;
        },
        10s);
    std::cout << "soak " << soakDuration().count() << " s: " << good.ok << " good requests served, " << good.failed
              << " failed; " << abusive << " abusive exchanges\n"
              << "cloud: peak " << peakCloudKib / 1024 << " MiB, threads " << cloudThreads << " -> "
              << threadsOf(cloudPid) << ", descriptors " << cloudFds << " -> " << descriptorsOf(cloudPid) << "\n"
              << "agent: peak " << peakAgentKib / 1024 << " MiB, threads " << agentThreads << " -> "
              << threadsOf(agentPid) << ", descriptors " << agentFds << " -> " << descriptorsOf(agentPid) << "\n";
    EXPECT_EQ(good.failed, 0) << good.firstFailure;
    EXPECT_GT(good.ok, 40);
    EXPECT_GT(abusive, 40);
    EXPECT_TRUE(settled) << "threads or descriptors left behind";
    EXPECT_LT(peakCloudKib / 1024, 512) << "cloud/README.md states the ceiling";
    EXPECT_LT(peakAgentKib / 1024, 128);
    EXPECT_EQ(cloud.stop(), 0) << cloud.errorOutput();
    EXPECT_TRUE(agent.terminate());
}
