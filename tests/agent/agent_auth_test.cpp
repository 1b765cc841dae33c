// The real agent with a deployed credential: only callers that present it get anything but /health,
// and an agent started without one keeps to the loopback address.

#include <utility>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <boost/asio.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_process.h"
#include "agent_server.h"
#include "api/a2a/a2a_client.h"
#include "core/async.h"

using agent_testing::AgentProcess;
using agent_testing::profile;
using testing_support::runTask;

namespace {

const std::string kCredential = "4f1c7e0a9b2d48e6a1f3c5d7e9b0a2c4d6f8e1a3b5c7d9f0e2a4b6c8d0f1e3a5";
const std::string kOtherCluster = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";

// The file as the application leaves it on a node: the credential alone, mode 0600.
std::string writeCredential(const QTemporaryDir& dir, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir.path().toStdString() + "/credential";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
    return path;
}

struct RawAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

RawAnswer rawRequest(int port, const std::string& method, const std::string& target,
                     const std::optional<std::string>& authorization, const std::string& body = {}) {
    const std::string out = agent_testing::rawExchange(
        port, body, method, target, authorization ? "Authorization: " + *authorization + "\r\n" : std::string());
    RawAnswer answer;
    answer.status = out.size() > 12 ? std::stoi(out.substr(9, 3)) : 0;
    const auto split = out.find("\r\n\r\n");
    answer.head = out.substr(0, split);
    answer.body = split == std::string::npos ? std::string() : out.substr(split + 4);
    return answer;
}

std::string commandRun(const std::string& marker) {
    return Json{{"jsonrpc", "2.0"},
                {"id", 7},
                {"method", "message/send"},
                {"params",
                 {{"message",
                   {{"messageId", "m"},
                    {"role", "user"},
                    {"parts",
                     {{{"kind", "data"},
                       {"data", {{"skill", "host-check"}, {"test_id", "t"}, {"command", "touch"}, {"args", {marker}}}}}}}}}}}}
        .dump();
}

}  // namespace

TEST(AgentCredential, OnlyTheDeployedCredentialRunsAnythingAndHealthStaysOpen) {
    QTemporaryDir dir;
    const std::string file = writeCredential(dir, kCredential + "\n");
    AgentProcess agent(profile("healthy-8gpu"), {{"ZARVO_AGENT_CREDENTIAL_FILE", file}});
    ASSERT_NE(agent.port, 0) << agent.log();
    const std::string marker = dir.path().toStdString() + "/ran";

    struct Case {
        const char* what;
        std::optional<std::string> authorization;
    };
    const Case refused[] = {
        {"no header", std::nullopt},
        {"a wrong credential", "Bearer " + std::string(kCredential.size(), 'a')},
        {"another cluster's credential", "Bearer " + kOtherCluster},
        {"a truncated credential", "Bearer " + kCredential.substr(0, kCredential.size() - 1)},
        {"the credential with a character more", "Bearer " + kCredential + "0"},
        {"the credential without the scheme", kCredential},
        {"another scheme", "Basic " + kCredential},
    };
    for (const auto& c : refused) {
        const RawAnswer rpc = rawRequest(agent.port, "POST", "/", c.authorization, commandRun(marker));
        EXPECT_EQ(rpc.status, 401) << c.what;
        EXPECT_NE(rpc.head.find("WWW-Authenticate: Bearer"), std::string::npos) << c.what;
        const Json body = Json::parse(rpc.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.what << ": " << rpc.body;
        EXPECT_EQ(body.value("jsonrpc", ""), "2.0") << c.what;
        EXPECT_EQ(body["error"].value("code", 0), -32001) << c.what;
        EXPECT_EQ(rawRequest(agent.port, "GET", "/.well-known/agent.json", c.authorization).status, 401) << c.what;
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(marker))) << "a refused request ran its command";

    EXPECT_EQ(rawRequest(agent.port, "GET", "/health", std::nullopt).status, 200);
    const RawAnswer accepted = rawRequest(agent.port, "POST", "/", "Bearer " + kCredential, commandRun(marker));
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_TRUE(QFile::exists(QString::fromStdString(marker)));
    EXPECT_EQ(rawRequest(agent.port, "GET", "/.well-known/agent.json", "bearer " + kCredential).status, 200);

    // The application's own client, with and without the credential.
    A2aClient client;
    client.nameWorker(agent.url(), "10.0.0.7");
    try {
        runTask(client.discover(agent.url()));
        ADD_FAILURE() << "discovery without the credential succeeded";
    } catch (const A2aException& e) {
        EXPECT_EQ(e.message(), "the agent on 10.0.0.7 refused our credential; re-deploy the agents");
    }
    client.setCredential(kOtherCluster);
    EXPECT_THROW(runTask(client.sendMessage(agent.url(), {{"node_id", "n"}}, "gpu-metrics")), A2aException);
    client.setCredential(kCredential);
    EXPECT_EQ(runTask(client.discover(agent.url())).name, "zarvo-agent gpu-node-07");
    EXPECT_TRUE(runTask(client.sendMessage(agent.url(), {{"node_id", "n"}}, "gpu-metrics")).firstData().has_value());

    const std::string log = agent.log();
    EXPECT_NE(log.find("401"), std::string::npos) << "refusals are logged";
    EXPECT_EQ(log.find(kCredential.substr(0, 16)), std::string::npos) << log;
    EXPECT_EQ(log.find(kOtherCluster.substr(0, 16)), std::string::npos) << log;
}

TEST(AgentCredential, UnusableCredentialFilesStopTheStartWithoutShowingTheContent) {
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        const char* says;
    };
    const Case cases[] = {
        {"readable by others", kCredential, 0644, "open to other users"},
        {"group-writable", kCredential, 0620, "open to other users"},
        {"too short", "0123456789abcdef", 0600, "no credential"},
        {"empty", "", 0600, "no credential"},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const std::string file = writeCredential(dir, c.content, c.mode);
        AgentProcess agent(profile("healthy-8gpu"), {{"ZARVO_AGENT_CREDENTIAL_FILE", file}});
        EXPECT_EQ(agent.port, 0) << c.what;
        agent.process.waitForFinished(10000);
        EXPECT_EQ(agent.process.exitCode(), 2) << c.what;
        const std::string log = agent.log();
        EXPECT_NE(log.find(c.says), std::string::npos) << c.what << ": " << log;
        if (!c.content.empty()) {
            EXPECT_EQ(log.find(c.content), std::string::npos) << c.what << ": " << log;
        }
    }
    AgentProcess missing(profile("healthy-8gpu"), {{"ZARVO_AGENT_CREDENTIAL_FILE", "/nonexistent/credential"}});
    EXPECT_EQ(missing.port, 0);
    missing.process.waitForFinished(10000);
    EXPECT_EQ(missing.process.exitCode(), 2);
}

TEST(AgentCredential, WithoutACredentialFileOnlyLoopbackListens) {
    AgentProcess agent(profile("healthy-8gpu"), {{"A2A_BIND", "0.0.0.0"}});
    ASSERT_NE(agent.port, 0) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("listening on 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("only this host can reach the agent"), std::string::npos) << log;
    EXPECT_NE(log.find("asked to listen on 0.0.0.0"), std::string::npos) << log;
    // An address of this machine other than loopback, when it has one, gets no answer.
    const std::string outside = agent::publicHost();
    boost::system::error_code parsed;
    const auto address = boost::asio::ip::make_address(outside, parsed);
    if (!parsed && !address.is_loopback()) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({address, static_cast<unsigned short>(agent.port)}, ec);
        EXPECT_TRUE(ec) << "the agent answered on " << outside;
    }
}
