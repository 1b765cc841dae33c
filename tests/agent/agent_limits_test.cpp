// The real agent under input no caller should send: a body nested deep enough to overflow any
// recursive walk, a flood of connections under a small descriptor limit, and a kill -9 while its
// command runs.

#include <utility>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "support/raw_peer.h"

using agent_testing::AgentProcess;
using testing_support::RawPeer;
using namespace std::chrono_literals;

namespace {

bool healthAnswers(int port, const std::string& from = "127.0.0.1") {
    try {
        RawPeer peer(static_cast<std::uint16_t>(port), from);
        peer.send(testing_support::getRequest("/health"));
        return testing_support::answeredWith(peer.readAll(5000ms), 200);
    } catch (const std::exception&) {
        return false;
    }
}

// Gone means reaped or a zombie waiting for whoever inherited it: either way it runs no more.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

long cpuTicks(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

}  // namespace

TEST(AgentLimits, DeeplyNestedRequestGetsAnErrorAndTheAgentLives) {
    AgentProcess agent(agent_testing::profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    // 60,000 levels in 120 KB: far under the body limit.
    const std::size_t depth = 60000;
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"message/send","params":{"message":)" +
                             std::string(depth, '[') + std::string(depth, ']') + "}}";
    RawPeer peer(static_cast<std::uint16_t>(agent.port));
    peer.send(testing_support::postHead("/", body.size()) + body);
    const auto reply = peer.readAll(10000ms);
    EXPECT_TRUE(testing_support::answeredWith(reply, 200)) << reply.substr(0, 300) << "\n" << agent.log();
    EXPECT_NE(reply.find(R"("code":-32600)"), std::string::npos) << reply.substr(0, 300);
    EXPECT_NE(reply.find("JSON nested deeper than 128 levels"), std::string::npos) << reply.substr(0, 300);
    EXPECT_EQ(agent.process.state(), QProcess::Running) << agent.log();
    EXPECT_TRUE(healthAnswers(agent.port));
}

TEST(AgentLimits, FloodUnderASmallDescriptorLimitNeitherSpinsNorLocksOthersOut) {
    AgentProcess agent(agent_testing::profile("healthy-8gpu"), {}, 128);
    ASSERT_NE(agent.port, 0) << agent.log();
    std::vector<std::unique_ptr<RawPeer>> flood;
    for (int i = 0; i < 300; ++i) {
        try {
            flood.push_back(std::make_unique<RawPeer>(static_cast<std::uint16_t>(agent.port), "127.0.0.2"));
        } catch (const std::exception&) {
            break;  // the queue is full; that is the point
        }
    }
    ASSERT_GE(flood.size(), 150u);
    std::this_thread::sleep_for(200ms);
    // An accept loop that retries a descriptor shortage at once burns a whole core.
    const long before = cpuTicks(agent.process.processId());
    std::this_thread::sleep_for(1000ms);
    const long used = cpuTicks(agent.process.processId()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 20) << "CPU ticks in 1 s while flooded";
    EXPECT_TRUE(healthAnswers(agent.port)) << agent.log();
}

TEST(AgentLimits, KilledAgentLeavesNoCommandRunning) {
    QTemporaryDir dir;
    const std::string pids = dir.path().toStdString() + "/pids";
    AgentProcess agent(agent_testing::profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    // The shell, a child in the background and one in the foreground.
    const Json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "message/send"},
        {"params",
         {{"message",
           {{"messageId", "m"},
            {"role", "user"},
            {"parts",
             {{{"kind", "data"},
               {"data",
                {{"skill", "host-check"},
                 {"test_id", "nfs.command"},
                 {"command", "sh"},
                 {"args", {"-c", "sleep 300 & echo $$ $! > " + pids + ".part; mv " + pids + ".part " + pids +
                                     "; sleep 301"}},
                 {"timeout_seconds", 600}}}}}}}}}}};
    const std::string body = request.dump();
    RawPeer caller(static_cast<std::uint16_t>(agent.port));
    caller.send(testing_support::postHead("/", body.size()) + body);
    std::vector<pid_t> started;
    ASSERT_TRUE(testing_support::spinUntil([&] { return QFile::exists(QString::fromStdString(pids)); }, 10s));
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 2u);
    for (pid_t pid : started) ASSERT_TRUE(running(pid));

    agent.process.kill();  // SIGKILL: no handler of the agent's runs
    ASSERT_TRUE(agent.process.waitForFinished(5000));
    const bool allGone = testing_support::spinUntil(
        [&] { return !running(started[0]) && !running(started[1]); }, 10s);
    EXPECT_TRUE(allGone) << "shell " << started[0] << " running: " << running(started[0]) << ", child "
                         << started[1] << " running: " << running(started[1]);
    for (pid_t pid : started) {
        if (running(pid)) ::kill(pid, SIGKILL);
    }
}
