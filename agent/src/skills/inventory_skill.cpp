// "inventory-collection": what the node is, for the report and the dashboard's topology.

#include "json_rpc.h"
#include "skills/skill_support.h"

namespace agent {

namespace {

class InventorySkill : public Skill {
public:
    explicit InventorySkill(SkillContext& context) : _ctx(context) {}

    std::string id() const override { return "inventory-collection"; }

    Json card() const override {
        return {{"id", "inventory-collection"},
                {"name", "Hardware inventory"},
                {"description",
                 "Host name, OS, kernel, CPU, memory, disks, network and RDMA ports, and every GPU with model, "
                 "UUID, serial, memory, power, temperature and utilisation"},
                {"tags", {"inventory", "hardware", "gpu"}},
                {"examples", {R"({"skill": "inventory-collection", "node_id": "gpu-node-01"})"}}};
    }

    SkillReply handle(const Json& payload) override {
        const std::string nodeId = textField(payload, "node_id").value_or(_ctx.config.nodeId);
        const auto hits = _ctx.faults.take(id());
        const auto outcome = sufferFaults(_ctx, hits, 120);
        if (outcome.stopped) throw RpcError(rpc::kInternalError, "the agent is stopping");
        if (outcome.hung) throw RpcError(rpc::kInternalError, "collecting the inventory timed out");
        for (const auto& f : hits) {
            if (f.kind == Fault::Kind::fail) throw RpcError(rpc::kInternalError, f.message.empty() ? "injected failure" : f.message);
        }
        auto& hw = _ctx.hardware;
        Json host = hw.host();
        Json gpus = hw.gpus();
        for (auto& gpu : gpus) skewMetrics(gpu, hits);
        const Json driver = hw.driver();

        SkillReply reply;
        reply.status = "OK";
        Json& data = reply.data;
        data["node_id"] = nodeId;
        data["hostname"] = host.value("hostname", "");
        // A report must never present a simulated node as hardware.
        data["simulated"] = hw.simulated();
        if (hw.simulated()) data["profile"] = hw.profileName();
        data["vendor"] = hw.vendor();
        for (const char* key : {"os", "kernel", "architecture", "cpu", "memory", "numa_nodes"}) {
            if (host.contains(key)) data[key] = host[key];
        }
        data["disks"] = hw.storage();
        data["network_interfaces"] = hw.networkInterfaces();
        data["rdma_ports"] = hw.rdmaPorts();
        data["driver_version"] = driver.value("version", "");
        data["gpu_count"] = gpus.size();
        data["gpus"] = gpus;
        data["agent_version"] = _ctx.version;
        data["collected_at"] = isoNow();

        std::string model = gpus.empty() ? std::string("no GPUs") : std::to_string(gpus.size()) + " x " + gpus[0].value("model", "GPU");
        reply.text = data["hostname"].get<std::string>() + ": " + model + ", " + host.value("os", "") + ", kernel " +
                     host.value("kernel", "") + (hw.simulated() ? " [simulated: " + hw.profileName() + "]" : "");
        return reply;
    }

private:
    SkillContext& _ctx;
};

}  // namespace

std::unique_ptr<Skill> makeInventorySkill(SkillContext& context) { return std::make_unique<InventorySkill>(context); }

std::vector<std::unique_ptr<Skill>> makeSkills(SkillContext& context) {
    std::vector<std::unique_ptr<Skill>> skills;
    skills.push_back(makeHostCheckSkill(context));
    skills.push_back(makeContainerWorkloadSkill(context));
    skills.push_back(makeGpuMetricsSkill(context));
    skills.push_back(makeInventorySkill(context));
    return skills;
}

}  // namespace agent
