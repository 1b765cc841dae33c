#pragma once

// Helpers the skills share: payload fields, the time stamp, and the faults a simulated node shows.

#include <string>
#include <vector>

#include "skills/skill.h"

namespace agent {

std::string isoNow();
// A text field of the payload; throws RpcError (invalid params) when present with another type.
std::optional<std::string> textField(const Json& payload, const char* key);
std::optional<int> intField(const Json& payload, const char* key);
std::optional<double> secondsField(const Json& payload, const char* key, double max);

// What the faults of one request did before the real work.
struct FaultOutcome {
    bool hung = false;     // the work "hung" past its time limit: answer with the time-out failure
    double hungFor = 0;    // the limit it hung past
    bool stopped = false;  // the agent is stopping
};

// Applies crash, stall, slow and hang faults. `timeoutSeconds` is the work's own limit.
FaultOutcome sufferFaults(SkillContext& context, const std::vector<Fault>& hits, double timeoutSeconds);
// Applies fail and skew faults to an answer.
void applyResultFaults(const std::vector<Fault>& hits, std::string& status, std::string& error, Json& metrics);

std::string formatSeconds(double seconds);

}  // namespace agent
