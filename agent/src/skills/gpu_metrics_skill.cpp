// "gpu-metrics": the live readings the dashboard gauges show, polled every few seconds.

#include <sstream>

#include "json_rpc.h"
#include "skills/skill_support.h"

namespace agent {

namespace {

class GpuMetricsSkill : public Skill {
public:
    explicit GpuMetricsSkill(SkillContext& context) : _ctx(context) {}

    std::string id() const override { return "gpu-metrics"; }

    Json card() const override {
        return {{"id", "gpu-metrics"},
                {"name", "GPU metrics"},
                {"description", "Current power draw, temperature, utilisation and memory use of every GPU"},
                {"tags", {"gpu", "metrics", "telemetry"}},
                {"examples", {R"({"skill": "gpu-metrics"})"}}};
    }

    SkillReply handle(const Json&) override {
        const auto hits = _ctx.faults.take(id());
        const auto outcome = sufferFaults(_ctx, hits, 30);
        if (outcome.stopped) throw RpcError(rpc::kInternalError, "the agent is stopping");
        if (outcome.hung) throw RpcError(rpc::kInternalError, "reading the GPUs timed out");
        for (const auto& f : hits) {
            if (f.kind == Fault::Kind::fail) throw RpcError(rpc::kInternalError, f.message.empty() ? "injected failure" : f.message);
        }
        Json gpus = Json::array();
        double power = 0, temperature = 0;
        for (const auto& gpu : _ctx.hardware.gpus()) {
            Json reading = {{"index", gpu.value("index", 0)}, {"uuid", gpu.value("uuid", "")}, {"model", gpu.value("model", "")}};
            for (const char* key : {"power_w", "temperature_c", "utilization_pct", "vram_used_mb", "memory_mb"}) {
                if (gpu.contains(key) && gpu[key].is_number()) reading[key] = gpu[key];
            }
            skewMetrics(reading, hits);
            power += reading.value("power_w", 0.0);
            temperature = std::max(temperature, reading.value("temperature_c", 0.0));
            gpus.push_back(std::move(reading));
        }
        SkillReply reply;
        std::ostringstream text;
        text << gpus.size() << " GPUs";
        if (!gpus.empty()) text << ", " << static_cast<long>(power) << " W, hottest " << temperature << " °C";
        reply.text = text.str();
        reply.status = "OK";
        reply.data = {{"node_id", _ctx.config.nodeId},
                      {"simulated", _ctx.hardware.simulated()},
                      {"collected_at", isoNow()},
                      {"gpus", gpus}};
        return reply;
    }

private:
    SkillContext& _ctx;
};

}  // namespace

std::unique_ptr<Skill> makeGpuMetricsSkill(SkillContext& context) { return std::make_unique<GpuMetricsSkill>(context); }

}  // namespace agent
