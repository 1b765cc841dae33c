// The setup wizard's own operations: advance, deploy, start, and the hand-over to the dashboard.

#include <QVariantAnimation>

#include "core/async.h"
#include "core/errors.h"
#include "page/json_fields.h"
#include "page/prototype_page_state.h"

using json_fields::flag;
using json_fields::text;

namespace {

// How the deploy and the start step word one node's outcome; the two differ only in these words.
struct NodeStepWords {
    const char* verb;       // leads the node's event line
    const char* doneKey;    // true when the node is ready
    const char* repeatKey;  // true when it was ready before the step
    const char* doneText;
    const char* repeatText;
    bool tunnelFallback;  // the node may be reached through an SSH tunnel instead of directly
};

constexpr NodeStepWords deployWords{"Deploy", "deployed", "skipped", "verified", "verified (cached)", false};
constexpr NodeStepWords startWords{
    "Start", "started", "already_running", "running", "running (already running)", true};

struct NodeLines {
    std::vector<std::string> lines;            // one a node, for the step's card
    std::vector<std::string> events;           // for the event log, in order
    std::optional<std::string> failureDetail;  // the first failed node with its error
};

NodeLines nodeLines(const Json& result, const NodeStepWords& words) {
    NodeLines out;
    for (const Json& node : json_fields::list(result, "nodes")) {
        const std::string hostname = text(node, "hostname", "?");
        const bool done = flag(node, words.doneKey);
        const std::string outcome = done && flag(node, words.repeatKey) ? words.repeatText
                                    : done                              ? words.doneText
                                                                        : "FAILED";
        const std::string line = hostname + ": " + outcome;
        out.lines.push_back(line);
        const std::string event = std::string("  ") + words.verb + " " + line;
        const std::string error = text(node, "error");
        const std::string tunnelError = words.tunnelFallback ? text(node, "tunnel_error") : "";
        if (!done && !error.empty()) {
            out.events.push_back(event + " (" + error + ")");
            if (!out.failureDetail) out.failureDetail = hostname + ": " + error;
        } else if (done && !tunnelError.empty()) {
            out.events.push_back(event + " (SSH tunnel fallback)");
            out.events.push_back("    tunnel detail: " + tunnelError);
        } else {
            out.events.push_back(event);
        }
    }
    return out;
}

}  // namespace

QCoro::Task<void> PrototypePageState::_wizardAdvance() {
    if (_wizardStep >= wizardStepCount - 1) {
        _beginWizardToDashTransition();
        co_return;
    }
    _setState([&] {
        ++_wizardStep;
        _wizardError.reset();
        _wizardBusy = false;
        _wizardStepLines.clear();
        _ipUploadDraft.reset();
    });
    _resizeWizardWindow();
    if (_wizardStep == wizardStepCount - 1) co_await _wizardRunStart();
}

QCoro::Task<void> PrototypePageState::_wizardRunDeploy() {
    // The step's buttons are disabled while busy; a second tap that slips through changes nothing.
    if (_wizardBusy) co_return;
    const Alive alive = _alive;
    _beginWizardNodeStep(FlowAction::deployAgents, "Checking agents on nodes...",
                         "Deploying agents (checking for cached binaries)...");
    try {
        const Json result = co_await _apiProvider.deployAgents();
        if (!*alive) co_return;
        const NodeLines nodes = nodeLines(result, deployWords);
        for (const std::string& event : nodes.events) _appendEvent(event);
        if (!flag(result, "success")) {
            _failWizardNodeStep(FlowAction::deployAgents,
                                nodes.failureDetail
                                    ? "Agent deployment verification failed: " + *nodes.failureDetail
                                    : "Agent deployment verification failed.",
                                nodes.lines);
            _appendEvent("Agent deployment verification failed.");
            co_return;
        }
        _setState([&] { _wizardStepLines = nodes.lines; });
        _setState([&] {
            _actionStates[FlowAction::deployAgents] = ActionState::completed;
            _wizardBusy = false;
        });
        _unlockNext(FlowAction::deployAgents);
        co_await sleep(_clock, Ms(400));
        if (!*alive) co_return;
    } catch (...) {
        if (!*alive) co_return;
        const std::string error = errorText(std::current_exception());
        _setState([&] {
            _actionStates[FlowAction::deployAgents] = ActionState::failed;
            _wizardBusy = false;
            _wizardError = "Deploy agents failed: " + error;
        });
        _resizeWizardWindow();
        _appendEvent("Deploy agents failed: " + error);
        co_return;
    }
    co_await _wizardAdvance();
}

QCoro::Task<void> PrototypePageState::_wizardRunStart() {
    if (_wizardBusy) co_return;
    const Alive alive = _alive;
    _beginWizardNodeStep(FlowAction::startAgents, "Checking agent health...",
                         "Starting agents (checking for already-running agents)...");
    try {
        const Json result = co_await _apiProvider.startAgents();
        if (!*alive) co_return;
        const NodeLines nodes = nodeLines(result, startWords);
        for (const std::string& event : nodes.events) _appendEvent(event);
        if (!flag(result, "success")) {
            _failWizardNodeStep(FlowAction::startAgents,
                                nodes.failureDetail ? "Worker readiness check failed: " + *nodes.failureDetail
                                                    : "Worker readiness check failed.",
                                nodes.lines);
            co_return;
        }
        _setState([&] { _wizardStepLines = nodes.lines; });
        _setState([&] { _wizardStepLines.push_back("Discovering A2A workers..."); });
        _appendEvent("Discovering A2A workers...");
        const std::vector<AgentCard> cards = co_await _api().discoverWorkers();
        if (!*alive) co_return;
        _logDiscoveredWorkers(cards);
        _setState([&] {
            _actionStates[FlowAction::startAgents] = ActionState::completed;
            _wizardBusy = false;
        });
        _unlockNext(FlowAction::startAgents);
        _appendEvent("All agents started. Ready for validation.");
        co_await sleep(_clock, Ms(600));
        if (!*alive) co_return;
    } catch (...) {
        if (!*alive) co_return;
        const std::string error = errorText(std::current_exception());
        const bool discovery = error.find("A2A discovery failed") != std::string::npos;
        _setState([&] {
            _actionStates[FlowAction::startAgents] = ActionState::failed;
            _wizardBusy = false;
            _wizardError = (discovery ? "Worker discovery failed: " : "Start agents failed: ") + error;
        });
        _appendEvent((discovery ? "A2A discovery failed: " : "Start agents failed: ") + error);
        _resizeWizardWindow();
        co_return;
    }
    co_await _wizardAdvance();
}

void PrototypePageState::_beginWizardNodeStep(FlowAction action, const std::string& firstLine,
                                              const std::string& event) {
    _setState([&] {
        _wizardBusy = true;
        _wizardError.reset();
        _wizardStepLines.clear();
        _actionStates[action] = ActionState::inProgress;
    });
    _setState([&] { _wizardStepLines = {firstLine}; });
    _appendEvent(event);
}

void PrototypePageState::_failWizardNodeStep(FlowAction action, const std::string& error,
                                             const std::vector<std::string>& lines) {
    _setState([&] {
        _actionStates[action] = ActionState::failed;
        _wizardBusy = false;
        _wizardError = error;
        _wizardStepLines = lines;
    });
    _resizeWizardWindow();
}

void PrototypePageState::_beginWizardToDashTransition() {
    if (_dashTransitionStarted) return;
    _setState([&] { _dashTransitionStarted = true; });
    _host.setWindowResizable(true);
    _host.setWindowSize(dashboardWidth, dashboardHeight);
    _host.centerWindow();
    if (!mounted()) return;
    if (_wizardToDashCtrl) {
        _wizardToDashCtrl->start();
    } else {
        // Without initState there is nothing to animate: the reveal is already complete.
        _setState([&] { _showWizard = false; });
    }
}
