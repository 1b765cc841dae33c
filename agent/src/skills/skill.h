#pragma once

// One A2A skill of the agent: its entry in the agent card and its answer to a "message/send" whose
// data part names it. Skills run on the connection's thread and may block as long as their work takes.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent_config.h"
#include "command_runner.h"
#include "faults.h"
#include "hardware.h"
#include "stop_signal.h"

namespace agent {

using Json = nlohmann::ordered_json;

struct SkillReply {
    // The human summary. Left out for command runs: the caller reads text and output as one stream.
    std::optional<std::string> text;
    Json data = Json::object();
    // For the request log line.
    std::string status;
};

struct SkillContext {
    const AgentConfig& config;
    Hardware& hardware;
    CommandRunner& runner;
    StopSignal& stop;
    FaultPlan& faults;
    std::string version;
};

class Skill {
public:
    virtual ~Skill() = default;
    virtual std::string id() const = 0;
    virtual Json card() const = 0;
    // Throws RpcError for a payload it cannot use.
    virtual SkillReply handle(const Json& payload) = 0;
};

std::unique_ptr<Skill> makeInventorySkill(SkillContext& context);
std::unique_ptr<Skill> makeGpuMetricsSkill(SkillContext& context);
std::unique_ptr<Skill> makeHostCheckSkill(SkillContext& context);
std::unique_ptr<Skill> makeContainerWorkloadSkill(SkillContext& context);

std::vector<std::unique_ptr<Skill>> makeSkills(SkillContext& context);

}  // namespace agent
