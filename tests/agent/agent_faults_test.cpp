// Faults of simulated nodes, shown by the real program.

#include <utility>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "api/a2a/a2a_client.h"

using agent_testing::AgentProcess;
using agent_testing::TempProfile;
using testing_support::runTask;

namespace {

Json data(A2aClient& client, AgentProcess& agent, const std::string& skill, const Json& payload) {
    return runTask(client.sendMessage(agent.url(), payload, skill)).firstData().value();
}

TEST(AgentFaults, FailHangSlowAndSkewChangeTheAnswers) {
    TempProfile faulty(Json{
        {"name", "faulty"},
        {"faults",
         {{{"target", "health.1.4"}, {"kind", "fail"}, {"message", "ECC disabled on GPU 2"}, {"times", 1}},
          {{"target", "health.1.9"}, {"kind", "hang"}, {"seconds", 0.3}},
          {{"target", "gpu-metrics"}, {"kind", "slow"}, {"seconds", 0.2}},
          {{"target", "gpu-metrics"}, {"kind", "skew"}, {"metric", "temperature_c"}, {"value", 95}},
          {{"target", "stress.gemm"}, {"kind", "skew"}, {"metric", "tflops_avg"}, {"factor", 0.5}},
          {{"target", "training.*"}, {"kind", "fail"}}}}});
    AgentProcess agent(faulty.path);
    ASSERT_NE(agent.port, 0) << agent.log();
    A2aClient client;

    const Json first = data(client, agent, "host-check", {{"test_id", "health.1.4"}});
    EXPECT_EQ(first["status"], "FAILED");
    EXPECT_EQ(first["error_message"], "ECC disabled on GPU 2");
    EXPECT_EQ(first["metrics"]["detail"], "ECC disabled on GPU 2");
    EXPECT_EQ(data(client, agent, "host-check", {{"test_id", "health.1.4"}})["status"], "PASSED") << "times: 1";

    const Json hung = data(client, agent, "host-check", {{"test_id", "health.1.9"}});
    EXPECT_EQ(hung["status"], "FAILED");
    EXPECT_EQ(hung["error_message"], "health.1.9 did not finish within 0.3 s and was stopped");

    const Json metrics = data(client, agent, "gpu-metrics", Json::object());
    ASSERT_EQ(metrics["gpus"].size(), 8u);
    for (const auto& gpu : metrics["gpus"]) EXPECT_EQ(gpu["temperature_c"], 95);

    const Json gemm = data(client, agent, "container-workload", {{"test_id", "stress.gemm"}});
    EXPECT_EQ(gemm["status"], "PASSED");
    EXPECT_DOUBLE_EQ(gemm["metrics"]["tflops_avg"].get<double>(), 373.0);

    const Json training = data(client, agent, "container-workload", {{"test_id", "training.llama31_8b.single_node"}});
    EXPECT_EQ(training["status"], "FAILED");
    EXPECT_EQ(training["error_message"], "injected failure (simulated node)");
    EXPECT_EQ(data(client, agent, "container-workload", {{"test_id", "inference.llama31_8b.single_node"}})["status"], "PASSED");
}

TEST(AgentFaults, CrashEndsTheProcessAndTheRequestFails) {
    TempProfile crashing(Json{{"name", "crashing"}, {"faults", {{{"target", "inventory-collection"}, {"kind", "crash"}}}}});
    AgentProcess agent(crashing.path);
    ASSERT_NE(agent.port, 0) << agent.log();
    A2aClient client;
    EXPECT_TRUE(runTask(client.httpGet(agent.url() + "health")));
    EXPECT_ANY_THROW(runTask(client.sendMessage(agent.url(), {{"node_id", "gpu-node-07"}}, "inventory-collection")));
    ASSERT_TRUE(testing_support::spinUntil([&] { return agent.process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(agent.process.exitStatus(), QProcess::CrashExit);
    EXPECT_NE(agent.log().find("simulated crash"), std::string::npos);
}

}  // namespace
