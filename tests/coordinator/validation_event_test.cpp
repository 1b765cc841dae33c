#include "coordinator/validation_event.h"

#include <gtest/gtest.h>

TEST(ValidationEvent, ToJsonKeepsOrderAndLeavesOutAbsentFields) {
    ValidationEvent full{"test_result",
                         "R1",
                         "health.1.1",
                         "pass",
                         "health.1.1 on gpu-node-01 PASSED",
                         Json{{"progress", 0.5}, {"node", "gpu-node-01"}}};
    EXPECT_EQ(
        full.toJson().dump(),
        R"({"type":"test_result","step":"R1","test_id":"health.1.1","status":"pass",)"
        R"("message":"health.1.1 on gpu-node-01 PASSED","data":{"progress":0.5,"node":"gpu-node-01"}})");

    ValidationEvent bare{"gpu_metrics", std::nullopt, std::nullopt, std::nullopt, "GPU metrics update", {}};
    EXPECT_EQ(bare.toJson().dump(), R"({"type":"gpu_metrics","message":"GPU metrics update","data":{}})");

    ValidationEvent defaulted;
    defaulted.type = "step_start";
    EXPECT_EQ(defaulted.toJson().dump(), R"({"type":"step_start","message":"","data":{}})");
}
