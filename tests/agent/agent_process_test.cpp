// The real agent program, spoken to with the application's A2A client.

#include <utility>

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>

#include "agent_process.h"
#include "api/a2a/a2a_client.h"
#include "core/async.h"

using agent_testing::AgentProcess;
using agent_testing::profile;
using testing_support::runTask;

namespace {

Json ask(A2aClient& client, AgentProcess& agent, const std::string& skill, Json data = Json::object()) {
    const A2aMessage message = runTask(client.sendMessage(agent.url(), data, skill));
    const auto first = message.firstData();
    EXPECT_TRUE(first.has_value()) << skill << " answered without a data part";
    return first.value_or(Json::object());
}

void expectNumbers(const Json& object, std::initializer_list<const char*> keys, const std::string& where) {
    for (const char* key : keys) {
        EXPECT_TRUE(object.contains(key) && object[key].is_number()) << where << " lacks number " << key << ": " << object.dump();
    }
}

// A killed process stays a zombie until whoever inherited it reaps it; it no longer runs.
bool running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() || text[close + 2] != 'Z';
}

class AgentProcessTest : public ::testing::Test {
protected:
    A2aClient client;
};

TEST_F(AgentProcessTest, CardValidatesWithTheFourSkillsAndHealthAnswers) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    EXPECT_TRUE(runTask(client.httpGet(agent.url() + "health")));
    for (const std::string& base : {agent.url(), agent.url().substr(0, agent.url().size() - 1)}) {
        const AgentCard card = runTask(client.discover(base));
        EXPECT_EQ(card.name, "zarvo-agent gpu-node-07");
        std::vector<std::string> ids;
        for (const auto& skill : card.skills) ids.push_back(skill.id);
        EXPECT_EQ(ids, (std::vector<std::string>{"host-check", "container-workload", "gpu-metrics", "inventory-collection"}));
        ASSERT_TRUE(card.streaming.has_value());
    }
}

TEST_F(AgentProcessTest, InventoryAndGpuMetricsCarryTheKeysTheApplicationReads) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    const Json inventory = ask(client, agent, "inventory-collection", {{"node_id", "gpu-node-07"}});
    EXPECT_EQ(inventory["node_id"], "gpu-node-07");
    EXPECT_EQ(inventory["simulated"], true);
    EXPECT_EQ(inventory["profile"], "healthy-8gpu");
    for (const char* key : {"hostname", "os", "kernel", "cpu", "memory", "disks", "network_interfaces", "rdma_ports"}) {
        EXPECT_TRUE(inventory.contains(key)) << key;
    }
    ASSERT_EQ(inventory["gpus"].size(), 8u);
    std::set<std::string> uuids;
    for (const auto& gpu : inventory["gpus"]) {
        expectNumbers(gpu, {"memory_mb", "power_w", "temperature_c", "utilization_pct"}, "inventory gpu");
        EXPECT_FALSE(gpu.value("model", "").empty());
        EXPECT_FALSE(gpu.value("serial", "").empty());
        uuids.insert(gpu.value("uuid", ""));
    }
    EXPECT_EQ(uuids.size(), 8u) << "every GPU has its own UUID";

    const Json metrics = ask(client, agent, "gpu-metrics");
    ASSERT_EQ(metrics["gpus"].size(), 8u);
    for (const auto& gpu : metrics["gpus"]) {
        expectNumbers(gpu, {"power_w", "temperature_c", "utilization_pct", "vram_used_mb"}, "gpu-metrics gpu");
    }
}

TEST_F(AgentProcessTest, EveryHealthCheckAnswersWithTestResultFields) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    for (int n = 1; n <= 26; ++n) {
        const std::string id = "health.1." + std::to_string(n);
        const A2aMessage message =
            runTask(client.sendMessage(agent.url(), {{"test_id", id}, {"node_id", "gpu-node-07"}}, "host-check"));
        ASSERT_TRUE(message.firstText().has_value()) << id;
        EXPECT_EQ(message.firstText()->rfind(id + " ", 0), 0u) << *message.firstText();
        const Json data = message.firstData().value();
        EXPECT_EQ(data["test_id"], id);
        const std::string status = data["status"];
        // A healthy node passes every check; the ones that cannot apply say why they were skipped.
        EXPECT_TRUE(status == "PASSED" || status == "SKIPPED") << id << ": " << data.dump();
        EXPECT_TRUE(data["metrics"].is_object()) << id;
        EXPECT_TRUE(data["raw_output"].is_string()) << id;
        EXPECT_TRUE(data["duration_seconds"].is_number()) << id;
        EXPECT_EQ(data["exit_code"], 0) << id;
    }
}

TEST_F(AgentProcessTest, HealthChecksOfANodeWithoutGpus) {
    AgentProcess agent(profile("no-gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    struct Case {
        const char* id;
        const char* status;
    };
    for (const Case c : {Case{"health.1.1", "FAILED"}, Case{"health.1.2", "SKIPPED"}, Case{"health.1.8", "SKIPPED"},
                         Case{"health.1.17", "PASSED"}, Case{"health.1.24", "SKIPPED"}, Case{"health.1.25", "PASSED"}}) {
        const Json data = ask(client, agent, "host-check", {{"test_id", c.id}, {"node_id", "gpu-node-07"}});
        EXPECT_EQ(data["status"], c.status) << c.id << ": " << data.dump();
    }
    const Json count = ask(client, agent, "host-check", {{"test_id", "health.1.1"}});
    EXPECT_EQ(count["error_message"], "No GPUs detected on this node");
    EXPECT_EQ(count["metrics"]["detail"], "No GPUs detected on this node");
    const Json unknown = ask(client, agent, "host-check", {{"test_id", "health.1.27"}});
    EXPECT_EQ(unknown["status"], "ERROR");
}

TEST_F(AgentProcessTest, WorkloadsAnswerWithTheMetricsTheAggregationReads) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    struct Case {
        const char* test;
        std::initializer_list<const char*> keys;
    };
    const Case cases[] = {
        {"inference.llama2_70b.single_node", {"tokens_per_second", "throughput_tokens_per_sec"}},
        {"inference.mixtral_8x7b.multi_node", {"tokens_per_second", "bus_bandwidth_gbps_avg"}},
        {"training.llama31_8b.single_node", {"tokens_per_second", "tflops_avg", "mfu"}},
        {"training.llama2_70b_lora.multi_node", {"tflops_avg", "bus_bandwidth_gbps_avg"}},
        {"stress.gemm", {"tflops_avg", "tflops"}},
        {"stress.hbm_bandwidth", {"bandwidth_gbps"}},
        {"stress.nvlink_p2p_soak", {"bandwidth_gbps", "bus_bandwidth_gbps_avg"}},
        {"stress.nccl_intra", {"bus_bw_avg_gbps"}},
        {"stress.power", {"power_w_avg"}},
        {"stress.memory", {"memory_errors"}},
        {"stress.ecc_delta", {"ecc_uncorrectable_delta"}},
    };
    for (const auto& c : cases) {
        Json payload = {{"test_id", c.test}, {"node_id", "gpu-node-07"}};
        if (std::string(c.test).find(".multi_node") != std::string::npos) {
            payload.update({{"MASTER_ADDR", "10.0.0.11"}, {"MASTER_PORT", 23456}, {"WORLD_SIZE", 2}, {"RANK", 1}});
        }
        const Json data = ask(client, agent, "container-workload", payload);
        EXPECT_EQ(data["status"], "PASSED") << c.test << ": " << data.dump();
        expectNumbers(data["metrics"], c.keys, c.test);
        EXPECT_TRUE(data["duration_seconds"].is_number());
    }
}

TEST_F(AgentProcessTest, ProfilesTurnTestsIntoFailuresWithReasons) {
    struct Case {
        const char* profile;
        const char* test;
        const char* status;
        const char* errorPart;
    };
    for (const Case c : {Case{"failing-inference", "inference.llama2_70b.single_node", "FAILED", "out of memory"},
                         Case{"low-nccl-bandwidth", "stress.nccl_intra", "FAILED", "41.8 GB/s"},
                         Case{"no-gpu", "stress.gemm", "ERROR", "No GPUs"}}) {
        AgentProcess agent(profile(c.profile));
        ASSERT_NE(agent.port, 0) << agent.log();
        const Json data = ask(client, agent, "container-workload", {{"test_id", c.test}, {"node_id", "gpu-node-07"}});
        EXPECT_EQ(data["status"], c.status) << c.profile;
        EXPECT_NE(data.value("error_message", "").find(c.errorPart), std::string::npos) << data.dump();
        EXPECT_NE(data["exit_code"], 0);
        // The other tests of the same node still pass.
        if (std::string(c.profile) != "no-gpu") {
            EXPECT_EQ(ask(client, agent, "container-workload", {{"test_id", "stress.gemm"}})["status"], "PASSED");
        }
    }
}

TEST_F(AgentProcessTest, CommandRunsWithoutAShellAndReportsExitCodes) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    // The argument reaches the program as it is: no shell expands or splits it.
    const A2aMessage echo = runTask(client.sendMessage(
        agent.url(), {{"test_id", "t.echo"}, {"command", "echo"}, {"args", {"$HOME; touch /tmp/x"}}, {"timeout_seconds", 30}},
        "host-check"));
    EXPECT_FALSE(echo.firstText().has_value()) << "command answers carry output only in raw_output";
    EXPECT_EQ(echo.firstData()->at("raw_output"), "$HOME; touch /tmp/x\n");
    EXPECT_EQ(echo.firstData()->at("exit_code"), 0);

    const Json failing = ask(client, agent, "host-check", {{"test_id", "t"}, {"command", "bash"}, {"args", {"-c", "echo out; echo err >&2; exit 3"}}});
    EXPECT_EQ(failing["exit_code"], 3);
    EXPECT_EQ(failing["status"], "FAILED");
    EXPECT_EQ(failing["raw_output"], "out\nerr\n");

    const Json missing = ask(client, agent, "host-check", {{"test_id", "t"}, {"command", "no-such-program-zarvo"}, {"args", Json::array()}});
    EXPECT_EQ(missing["exit_code"], 127);
    EXPECT_EQ(missing["error_message"], "cannot run no-such-program-zarvo: No such file or directory");

    const Json big = ask(client, agent, "host-check", {{"test_id", "t"}, {"command", "head"}, {"args", {"-c", "3000000", "/dev/zero"}}});
    EXPECT_EQ(big["raw_output"].get<std::string>().size(), 1u << 20);
    EXPECT_EQ(big["output_truncated"], true);
    EXPECT_EQ(big["exit_code"], 0);

    // Every run is on record with its program and arguments, a line break in one forging no line.
    ask(client, agent, "host-check", {{"test_id", "t.log"}, {"command", "true"}, {"args", {"a b", "x\n2026 forged"}}});
    const std::string log = agent.log();
    EXPECT_NE(log.find(R"(command run test_id="t.echo" argv=["echo","$HOME; touch /tmp/x"])"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(argv=["true","a b","x\n2026 forged"])"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026 forged"), std::string::npos) << log;
}

TEST_F(AgentProcessTest, CommandPastItsTimeLimitIsKilledWithItsChildren) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    QTemporaryDir dir;
    const std::string pidFile = dir.path().toStdString() + "/pids";
    const std::string script = "sleep 120 & echo $! > " + pidFile + "; echo $$ >> " + pidFile + "; echo started; wait";
    const Json data = ask(client, agent, "host-check",
                          {{"test_id", "t.hang"}, {"command", "bash"}, {"args", {"-c", script}}, {"timeout_seconds", 0.5}});
    EXPECT_EQ(data["exit_code"], 124);
    EXPECT_EQ(data["timed_out"], true);
    EXPECT_EQ(data["status"], "FAILED");
    EXPECT_EQ(data["raw_output"], "started\n");
    EXPECT_EQ(data["error_message"], "bash: timed out after 0.5 s and was killed");
    QFile file(QString::fromStdString(pidFile));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    for (const auto& line : QString(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
        const pid_t pid = line.toInt();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(testing_support::spinUntil([&] { return !running(pid); }, std::chrono::seconds(5)))
            << "process " << pid << " of the timed-out command still runs";
    }
}

TEST_F(AgentProcessTest, MalformedRequestsGetJsonRpcErrors) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    struct Case {
        std::string body;
        int code;
    };
    const std::string send = R"({"jsonrpc":"2.0","id":"r1","method":"message/send","params":{"message":{"role":"user","parts":)";
    const Case cases[] = {
        {"not json at all", -32700},
        {"[]", -32600},
        {R"("text")", -32600},
        {R"({"jsonrpc":"1.0","id":1,"method":"message/send"})", -32600},
        {R"({"jsonrpc":"2.0","id":1})", -32600},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"message/send"})", -32600},
        {R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{}})", -32601},
        {R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{}})", -32602},
        {send + R"([{"kind":"text","text":"hello"}]}}})", -32602},
        {send + R"([{"kind":"data","data":{"test_id":"x"}}]}}})", -32602},
        {send + R"([{"kind":"data","data":{"skill":"host-check"}}]}}})", -32602},
        {send + R"([{"kind":"data","data":{"skill":"host-check","test_id":"t","command":"ls","args":"-l"}}]}}})", -32602},
        {send + R"([{"kind":"data","data":{"skill":"host-check","test_id":"t","command":"ls","timeout_seconds":-1}}]}}})", -32602},
        {send + R"([{"kind":"data","data":{"skill":"container-workload","test_id":"stress.gemm","RANK":"two"}}]}}})", -32602},
    };
    for (const auto& c : cases) {
        const auto [status, body] = agent_testing::rawPost(agent.port, c.body);
        EXPECT_EQ(status, 200) << c.body;
        const Json answer = Json::parse(body);
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["error"]["code"], c.code) << c.body << " -> " << body;
        EXPECT_TRUE(answer["error"]["message"].is_string());
        EXPECT_FALSE(answer.contains("result"));
    }
    EXPECT_EQ(Json::parse(agent_testing::rawPost(agent.port, cases[6].body).second)["id"], 1) << "the id is echoed";
    // Through the application's client an unknown skill raises its message.
    try {
        runTask(client.sendMessage(agent.url(), Json::object(), "no-such-skill"));
        ADD_FAILURE() << "no error";
    } catch (const A2aException& e) {
        EXPECT_EQ(e.message(), "Unknown skill: no-such-skill");
    }
    const auto [status, body] = agent_testing::rawPost(agent.port, std::string(1100000, ' '));
    EXPECT_EQ(status, 413);
    EXPECT_TRUE(runTask(client.httpGet(agent.url() + "health"))) << "the agent still serves after bad requests";
}

TEST_F(AgentProcessTest, SixtyFourConcurrentRequestsAllAnswer) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    QTemporaryDir dir;
    const std::string go = dir.path().toStdString() + "/go";
    // Each command marks that it runs, then waits for the go file: the go file is written only once all
    // 64 run, so every request is in the agent at the same time.
    std::vector<QCoro::Task<A2aMessage>> tasks;
    for (int i = 0; i < 64; ++i) {
        const std::string mark = dir.path().toStdString() + "/m" + std::to_string(i);
        const std::string script = "touch " + mark + "; while [ ! -e " + go + " ]; do sleep 0.02; done; echo " + std::to_string(i);
        tasks.push_back(client.sendMessage(
            agent.url(), {{"test_id", "c" + std::to_string(i)}, {"command", "bash"}, {"args", {"-c", script}}, {"timeout_seconds", 60}},
            "host-check"));
    }
    const bool allRunning = testing_support::spinUntil(
        [&] { return QDir(dir.path()).entryList({"m*"}, QDir::Files).size() == 64; }, std::chrono::seconds(30));
    EXPECT_TRUE(allRunning) << QDir(dir.path()).entryList({"m*"}, QDir::Files).size() << " of 64 ran at once";
    QFile(QString::fromStdString(go)).open(QIODevice::WriteOnly);
    const auto answers = runTask(whenAll(std::move(tasks)));
    ASSERT_EQ(answers.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        const Json data = answers[i].firstData().value();
        EXPECT_EQ(data["test_id"], "c" + std::to_string(i));
        EXPECT_EQ(data["raw_output"], std::to_string(i) + "\n");
        EXPECT_EQ(data["exit_code"], 0);
    }
}

TEST_F(AgentProcessTest, SigtermStopsCleanlyAndAnswersRequestsInFlight) {
    AgentProcess agent(profile("healthy-8gpu"));
    ASSERT_NE(agent.port, 0) << agent.log();
    QTemporaryDir dir;
    const std::string mark = dir.path().toStdString() + "/running";
    auto pending = client.sendMessage(
        agent.url(), {{"test_id", "t.long"}, {"command", "bash"}, {"args", {"-c", "touch " + mark + "; sleep 600"}}, {"timeout_seconds", 900}},
        "host-check");
    ASSERT_TRUE(testing_support::spinUntil([&] { return QFile::exists(QString::fromStdString(mark)); }));
    ASSERT_TRUE(agent.terminate()) << agent.log();
    EXPECT_EQ(agent.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.process.exitCode(), 0);
    // The running command was killed and its caller got an answer, not a reset connection.
    const Json data = runTask(std::move(pending)).firstData().value();
    EXPECT_EQ(data["status"], "FAILED");
    EXPECT_NE(data.value("error_message", "").find("agent is stopping"), std::string::npos) << data.dump();
    const std::string log = agent.log();
    EXPECT_NE(log.find("signal 15, stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("zarvo-agent: stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("POST / 200"), std::string::npos) << "one log line per request: " << log;
}

TEST_F(AgentProcessTest, LongRequestIsKeptAliveWithBlanksAheadOfItsAnswer) {
    const Json slowGemm = {{"target", "stress.gemm"}, {"kind", "slow"}, {"seconds", 0.6}};
    agent_testing::TempProfile slow(Json{{"name", "slow"}, {"faults", Json::array({slowGemm})}});
    AgentProcess agent(slow.path, {{"ZARVO_KEEPALIVE_SECONDS", "0.05"}});
    ASSERT_NE(agent.port, 0) << agent.log();
    // A client that takes a quarter second of silence for a dead worker waits out 0.6 s of work.
    SystemClock clock;
    A2aClient::Settings settings;
    settings.messageStall = Ms(250);
    A2aClient impatient(clock, settings);
    const Json payload = {{"test_id", "stress.gemm"}, {"node_id", "gpu-node-07"}};
    const A2aMessage answer = runTask(impatient.sendMessage(agent.url(), payload, "container-workload"));
    EXPECT_EQ(answer.firstData().value_or(Json())["status"], "PASSED");

    // On the wire: a chunked answer that opens with single blanks; a quick answer stays plain.
    auto exchange = [&](const std::string& data) {
        return agent_testing::rawExchange(
            agent.port, R"({"jsonrpc":"2.0","id":"k","method":"message/send","params":{"message":)"
                        R"({"role":"user","parts":[{"kind":"data","data":)" + data + "}]}}}");
    };
    const std::string slowRaw = exchange(R"({"skill":"container-workload","test_id":"stress.gemm"})");
    const auto split = slowRaw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << slowRaw;
    EXPECT_NE(slowRaw.substr(0, split).find("Transfer-Encoding: chunked"), std::string::npos) << slowRaw;
    std::string body;  // the chunks joined
    for (std::size_t at = split + 4;;) {
        const auto end = slowRaw.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << slowRaw;
        const std::size_t size = std::stoul(slowRaw.substr(at, end - at), nullptr, 16);
        if (size == 0) break;
        if (body.empty()) {
            EXPECT_EQ(size, 1u) << "keep-alive blanks come one per chunk";
        }
        body += slowRaw.substr(end + 2, size);
        at = end + 2 + size + 2;
    }
    EXPECT_EQ(body.rfind("  ", 0), 0u) << body;
    const Json parsed = Json::parse(body);
    EXPECT_EQ(parsed["id"], "k");
    EXPECT_EQ(parsed["result"]["parts"][1]["data"]["status"], "PASSED");
    const std::string quickRaw = exchange(R"({"skill":"gpu-metrics"})");
    EXPECT_NE(quickRaw.find("Content-Length: "), std::string::npos) << quickRaw;
    EXPECT_EQ(quickRaw.find("chunked"), std::string::npos) << quickRaw;
}

TEST_F(AgentProcessTest, UnusableSettingsStopTheStartWithAClearLine) {
    agent_testing::TempProfile broken(Json{{"gpu_count", "eight"}});
    struct Case {
        std::string profile;
        std::map<std::string, std::string> env;
        std::string message;
    };
    const Case cases[] = {
        {broken.path, {}, "\"gpu_count\" must be a whole number"},
        {"/nonexistent/profile.json", {}, "cannot read profile /nonexistent/profile.json"},
        {agent_testing::profile("healthy-8gpu"), {{"A2A_PORT", "92x"}}, "A2A_PORT is not a port number: 92x"},
        {agent_testing::profile("healthy-8gpu"), {{"ZARVO_VENDOR", "intel"}}, "ZARVO_VENDOR must be nvidia or amd"},
        {agent_testing::profile("healthy-8gpu"), {{"ZARVO_KEEPALIVE_SECONDS", "0"}},
         "ZARVO_KEEPALIVE_SECONDS must be a number of seconds from 0.001 to 3600, not 0"},
    };
    for (const auto& c : cases) {
        AgentProcess agent(c.profile, c.env);
        EXPECT_EQ(agent.port, 0);
        agent.process.waitForFinished(5000);
        EXPECT_EQ(agent.process.exitCode(), 2);
        EXPECT_NE(agent.log().find(c.message), std::string::npos) << agent.log();
    }
}

}  // namespace
