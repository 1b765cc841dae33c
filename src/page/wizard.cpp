// The setup wizard's own operations: advance, deploy, start, and the hand-over to the dashboard.

#include <QVariantAnimation>

#include "core/async.h"
#include "core/errors.h"
#include "page/json_fields.h"
#include "page/prototype_page_state.h"

using json_fields::flag;
using json_fields::text;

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
    const Alive alive = _alive;
    _setState([&] {
        _wizardBusy = true;
        _wizardError.reset();
        _wizardStepLines.clear();
        _actionStates[FlowAction::deployAgents] = ActionState::inProgress;
    });
    _setState([&] { _wizardStepLines = {"Checking agents on nodes..."}; });
    _appendEvent("Deploying agents (checking for cached binaries)...");
    try {
        const Json result = co_await _apiProvider.deployAgents();
        if (!*alive) co_return;
        std::vector<std::string> lines;
        std::optional<std::string> failureDetail;
        for (const Json& node : json_fields::list(result, "nodes")) {
            const std::string hostname = text(node, "hostname", "?");
            const bool deployed = flag(node, "deployed");
            const std::string outcome = deployed && flag(node, "skipped") ? "verified (cached)"
                                        : deployed                        ? "verified"
                                                                          : "FAILED";
            const std::string line = hostname + ": " + outcome;
            lines.push_back(line);
            const std::string error = text(node, "error");
            if (!deployed && !error.empty()) {
                _appendEvent("  Deploy " + line + " (" + error + ")");
                if (!failureDetail) failureDetail = hostname + ": " + error;
            } else {
                _appendEvent("  Deploy " + line);
            }
        }
        if (!flag(result, "success")) {
            _setState([&] {
                _actionStates[FlowAction::deployAgents] = ActionState::failed;
                _wizardBusy = false;
                _wizardError = failureDetail ? "Agent deployment verification failed: " + *failureDetail
                                             : "Agent deployment verification failed.";
                _wizardStepLines = lines;
            });
            _resizeWizardWindow();
            _appendEvent("Agent deployment verification failed.");
            co_return;
        }
        _setState([&] { _wizardStepLines = lines; });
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
    const Alive alive = _alive;
    _setState([&] {
        _wizardBusy = true;
        _wizardError.reset();
        _wizardStepLines.clear();
        _actionStates[FlowAction::startAgents] = ActionState::inProgress;
    });
    _setState([&] { _wizardStepLines = {"Checking agent health..."}; });
    _appendEvent("Starting agents (checking for already-running agents)...");
    try {
        const Json result = co_await _apiProvider.startAgents();
        if (!*alive) co_return;
        std::vector<std::string> lines;
        std::optional<std::string> failureDetail;
        for (const Json& node : json_fields::list(result, "nodes")) {
            const std::string hostname = text(node, "hostname", "?");
            const bool started = flag(node, "started");
            const std::string outcome = started && flag(node, "already_running") ? "running (already running)"
                                        : started                                ? "running"
                                                                                 : "FAILED";
            const std::string line = hostname + ": " + outcome;
            lines.push_back(line);
            const std::string error = text(node, "error");
            const std::string tunnelError = text(node, "tunnel_error");
            if (!started && !error.empty()) {
                _appendEvent("  Start " + line + " (" + error + ")");
                if (!failureDetail) failureDetail = hostname + ": " + error;
            } else if (started && !tunnelError.empty()) {
                _appendEvent("  Start " + line + " (SSH tunnel fallback)");
                _appendEvent("    tunnel detail: " + tunnelError);
            } else {
                _appendEvent("  Start " + line);
            }
        }
        if (!flag(result, "success")) {
            _setState([&] {
                _actionStates[FlowAction::startAgents] = ActionState::failed;
                _wizardBusy = false;
                _wizardError = failureDetail ? "Worker readiness check failed: " + *failureDetail
                                             : "Worker readiness check failed.";
                _wizardStepLines = lines;
            });
            _resizeWizardWindow();
            co_return;
        }
        _setState([&] { _wizardStepLines = lines; });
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

void PrototypePageState::_beginWizardToDashTransition() {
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
