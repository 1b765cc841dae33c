// Nominal figures of a healthy node with eight H100-class GPUs, as the validation image reports them.
// A profile changes them per test ("tests") or with skew faults.

#include <string>

#include "simulated_hardware.h"

namespace agent {

namespace {

struct Nominal {
    const char* prefix;  // test id, or a prefix ending in "."
    const char* metrics;
};

const Nominal kNominal[] = {
    {"inference.llama2_70b.",
     R"({"tokens_per_second": 3120.0, "throughput_tokens_per_sec": 3120.0, "latency_p50_ms": 41.0, "ttft_ms": 212.0, "vram_used_mb": 571000})"},
    {"inference.llama31_8b.",
     R"({"tokens_per_second": 21400.0, "throughput_tokens_per_sec": 21400.0, "latency_p50_ms": 9.5, "ttft_ms": 38.0, "vram_used_mb": 402000})"},
    {"inference.mixtral_8x7b.",
     R"({"tokens_per_second": 9850.0, "throughput_tokens_per_sec": 9850.0, "latency_p50_ms": 19.0, "ttft_ms": 95.0, "vram_used_mb": 498000})"},
    {"training.llama31_8b.",
     R"({"tokens_per_second": 84200.0, "tflops_avg": 418.0, "mfu": 0.42, "loss_final": 2.13, "vram_used_mb": 598000})"},
    {"training.llama2_70b_lora.",
     R"({"tokens_per_second": 9100.0, "tflops_avg": 391.0, "mfu": 0.39, "loss_final": 1.87, "vram_used_mb": 611000})"},
    {"stress.gemm", R"({"tflops_avg": 746.0, "tflops": 759.0, "duration_s": 300, "vram_used_mb": 65000})"},
    {"stress.power", R"({"power_w_avg": 688.0, "power_limit_w": 700.0, "temperature_c_max": 79.0, "throttle_events": 0})"},
    {"stress.memory", R"({"tested_gb": 640.0, "memory_errors": 0})"},
    {"stress.hbm_bandwidth", R"({"bandwidth_gbps": 3052.0})"},
    {"stress.nvlink_p2p_soak", R"({"bandwidth_gbps": 366.0, "bus_bandwidth_gbps_avg": 366.0, "link_errors": 0})"},
    {"stress.nccl_intra", R"({"bus_bw_avg_gbps": 362.0, "algbw_avg_gbps": 190.0})"},
    {"stress.ecc_delta", R"({"ecc_uncorrectable_delta": 0, "ecc_corrected_delta": 0})"},
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<WorkloadResult> nominalWorkload(const WorkloadRequest& request) {
    for (const auto& nominal : kNominal) {
        const std::string prefix = nominal.prefix;
        const bool family = prefix.back() == '.';
        if (family ? !startsWith(request.testId, prefix) : request.testId != prefix) continue;
        WorkloadResult result;
        result.status = "PASSED";
        result.metrics = Json::parse(nominal.metrics);
        const bool multiNode = request.testId.find(".multi_node") != std::string::npos ||
                               request.testId.find(".2_node") != std::string::npos;
        if (multiNode) {
            const int world = std::max(1, request.worldSize.value_or(1));
            // Scaling across nodes is good but not perfect; the inter-node fabric carries the collectives.
            result.metrics["tokens_per_second"] = result.metrics["tokens_per_second"].get<double>() * world * 0.92;
            if (result.metrics.contains("throughput_tokens_per_sec")) {
                result.metrics["throughput_tokens_per_sec"] = result.metrics["tokens_per_second"];
            }
            result.metrics["bus_bandwidth_gbps_avg"] = 47.5;
            result.metrics["world_size"] = world;
        }
        return result;
    }
    return std::nullopt;
}

}  // namespace agent
