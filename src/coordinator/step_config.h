#pragma once

#include <string>
#include <vector>

#include "core/json.h"

enum class StepMode { sequential, perNode, gating, bisectOnFail };

// "StepMode.gating" and so on.
std::string toString(StepMode mode);

struct ReverseStep {
    std::string step;
    std::string name;
    std::string skill;
    std::vector<std::string> tests;
    StepMode mode;
};

// The built-in plan of five steps; nothing edits it at run time.
extern const std::vector<ReverseStep> reverseSteps;

// Model names whose weights must be on the nodes before the step runs, in first-seen order.
std::vector<std::string> modelsRequiredByStep(const ReverseStep& step);

// A multi-node test is sent with distributed-launch settings.
bool isMultiNodeTest(const std::string& testId);

struct StepConfigResponse {
    std::vector<std::string> tests;
    static StepConfigResponse fromJson(const Json& json);  // throws on a malformed answer
};
