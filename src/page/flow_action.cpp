#include "page/flow_action.h"

const FlowMeta& flowMeta(FlowAction action) { return flowMetas[static_cast<std::size_t>(action)]; }

std::string toString(FlowAction action) {
    switch (action) {
        case FlowAction::uploadIpList: return "uploadIpList";
        case FlowAction::deployAgents: return "deployAgents";
        case FlowAction::startAgents: return "startAgents";
        case FlowAction::runValidation: return "runValidation";
        case FlowAction::generateReport: return "generateReport";
        case FlowAction::contactSupport: return "contactSupport";
    }
    return "?";
}

std::string toString(ActionState state) {
    switch (state) {
        case ActionState::locked: return "locked";
        case ActionState::available: return "available";
        case ActionState::inProgress: return "inProgress";
        case ActionState::completed: return "completed";
        case ActionState::failed: return "failed";
    }
    return "?";
}
