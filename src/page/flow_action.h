#pragma once

// The workflow actions the operator drives, in their fixed order, and the state of each.

#include <array>
#include <string>

enum class FlowAction { uploadIpList, deployAgents, startAgents, runValidation, generateReport, contactSupport };

enum class ActionState { locked, available, inProgress, completed, failed };

struct FlowMeta {
    FlowAction action;
    const char* title;
};

inline constexpr std::array<FlowMeta, 6> flowMetas{{
    {FlowAction::uploadIpList, "Upload IP List File"},
    {FlowAction::deployAgents, "Deploy Agents"},
    {FlowAction::startAgents, "Start Agents"},
    {FlowAction::runValidation, "Run Validation"},
    {FlowAction::generateReport, "Generate Report"},
    {FlowAction::contactSupport, "Contact Zarvo Tech Support"},
}};

inline constexpr std::array<FlowAction, 6> allFlowActions{
    FlowAction::uploadIpList,  FlowAction::deployAgents,   FlowAction::startAgents,
    FlowAction::runValidation, FlowAction::generateReport, FlowAction::contactSupport,
};

const FlowMeta& flowMeta(FlowAction action);

// "uploadIpList", "inProgress", ...: for logs, the CLI's --json and test messages.
std::string toString(FlowAction action);
std::string toString(ActionState state);
