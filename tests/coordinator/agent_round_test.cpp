#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent_process.h"
#include "api/a2a/a2a_client.h"
#include "api/cloud/cloud_client.h"
#include "coordinator/coordinator.h"
#include "fake_peers.h"
#include "run_driver.h"

// One full round against the real node agent with simulated hardware: a healthy node and one whose
// Llama 2 70B inference runs out of memory. Command runs are disabled on the agents so that the
// shared-filesystem set-up can never touch this machine's disks.
TEST(CoordinatorWithRealAgents, FullRoundIsolatesTheFailingNode) {
    const std::map<std::string, std::string> env = {{"ZARVO_AGENT_COMMANDS", "0"}};
    auto healthyEnv = env, failingEnv = env;
    healthyEnv["NODE_ID"] = "gpu-node-01";
    failingEnv["NODE_ID"] = "gpu-node-02";
    agent_testing::AgentProcess healthy(agent_testing::profile("healthy-8gpu"), healthyEnv);
    agent_testing::AgentProcess failing(agent_testing::profile("failing-inference"), failingEnv);
    ASSERT_NE(healthy.port, 0) << healthy.log();
    ASSERT_NE(failing.port, 0) << failing.log();

    ManualClock clock;
    fakes::FakeCloud cloud;
    A2aClient a2a(clock);
    CloudClient cloudClient(cloud.baseUrl(), clock);
    auto coordinator = std::make_unique<ValidationCoordinator>(
        a2a, cloudClient, [] { return true; }, nullptr, 1, "real", std::vector<std::string>{"gpu-node-01", "gpu-node-02"},
        std::vector<std::string>{"127.0.0.1", "127.0.0.1"}, std::vector<std::string>{healthy.url(), failing.url()},
        clock);
    RunDriver driver(*coordinator, clock);
    auto events = driver.rest();
    ASSERT_FALSE(events.empty());

    EXPECT_EQ(signature(events[1]), "step_result|inventory|pass|Hardware Inventory Collected");
    EXPECT_EQ(events[1].data["gpu_count"], 16);
    EXPECT_EQ(events[3].type, "step_result");
    EXPECT_EQ(events[3].step, "nfs_setup");
    std::vector<std::string> isolated;
    for (const auto& e : events) {
        if (e.type == "bisection" && e.data.contains("isolated_node")) isolated.push_back(e.data["isolated_node"]);
    }
    EXPECT_EQ(isolated, std::vector<std::string>{"gpu-node-02"});
    const auto& done = events.back();
    EXPECT_EQ(done.type, "validation_complete");
    EXPECT_EQ(done.data["total_checks"], 84);
    EXPECT_EQ(done.data["completed_checks"], 84);
    ASSERT_TRUE(done.data.contains("issues"));
    bool oom = false;
    for (const auto& issue : done.data["issues"]) {
        if (issue["node"] == "gpu-node-02" && issue["test_id"] == "inference.llama2_70b.single_node") {
            oom = issue["error"].get<std::string>().find("CUDA out of memory") != std::string::npos;
        }
    }
    EXPECT_TRUE(oom) << done.data["issues"].dump();
    EXPECT_GT(done.data["fp16_tflops"].get<double>(), 0.0);
    coordinator.reset();
    EXPECT_TRUE(healthy.terminate());
    EXPECT_TRUE(failing.terminate());
}
