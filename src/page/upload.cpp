// Host list intake: choosing the node-list file, the SSH settings, and both upload paths (the
// wizard's "Upload & Verify" and the dashboard's upload dialog) with the SSH reachability retries.

#include <QString>

#include "core/async.h"
#include "core/errors.h"
#include "page/json_fields.h"
#include "page/prototype_page_state.h"

using json_fields::flag;
using json_fields::text;

namespace {

const std::string maxAttemptsText = std::to_string(PrototypePageState::maxSshAttempts);

}  // namespace

QCoro::Task<void> PrototypePageState::_wizardChooseFile() {
    const Alive alive = _alive;
    const std::optional<PageHost::ChosenFile> file = co_await _host.chooseFile(IpListFile::extensions);
    if (!*alive || !file) co_return;
    _setState([&] { IpListFile::_applyChosenFile(file->name, file->contents, _ipUploadDraft, _wizardError); });
    _resizeWizardWindow();
}

QCoro::Task<std::optional<IpUploadDraft>> PrototypePageState::_promptIpListUpload() {
    return _host.promptIpListUpload();
}

void PrototypePageState::_applySshConfig() {
    const QString user = QString::fromStdString(_sshUserController).trimmed();
    _apiProvider.setSshUser(user.toStdString());
    // The password is used exactly as typed: blanks may belong to it.
    _apiProvider.setSshPassword(_sshPasswordController.empty() ? std::nullopt
                                                               : std::optional(_sshPasswordController));
    bool isNumber = false;
    const int port = QString::fromStdString(_sshPortController).trimmed().toInt(&isNumber, 10);
    _apiProvider.setSshPort(isNumber ? port : 0);
    const QString identity = QString::fromStdString(_sshIdentityController).trimmed();
    _apiProvider.setSshKeyFilePath(identity.isEmpty() ? std::nullopt : std::optional(identity.toStdString()));
}

void PrototypePageState::_logIpListUploaded() {
    const std::string countPart = _ipCount ? " (" + std::to_string(*_ipCount) + " IPs)" : "";
    _appendEvent("IP list uploaded: " + _ipListFileName.value_or("") + countPart + ".");
}

QCoro::Task<std::optional<PrototypePageState::SshTestOutcome>> PrototypePageState::_testNodesWithRetry(
    bool countdown) {
    const Alive alive = _alive;
    SshTestOutcome outcome;
    for (int attempt = 1; attempt <= maxSshAttempts; ++attempt) {
        if (countdown) {
            const std::string progress = attempt == 1 ? "Testing SSH connectivity..."
                                                      : "Retry attempt " + std::to_string(attempt) + "/" +
                                                            maxAttemptsText + " \u2014 testing SSH...";
            _setState([&] { _wizardProgressText = progress; });
        }
        outcome.last = co_await _api().testNodes();
        if (!*alive) co_return std::nullopt;
        if (flag(outcome.last, "success")) {
            outcome.succeeded = true;
            break;
        }
        if (attempt == maxSshAttempts) break;
        const int delay = sshRetryDelaysSeconds[static_cast<std::size_t>(attempt)];
        _appendEvent("SSH check attempt " + std::to_string(attempt) + "/" + maxAttemptsText +
                     " failed, retrying in " + std::to_string(delay) + "s...");
        if (!countdown) {
            co_await sleep(_clock, Ms(delay * 1000));
            if (!*alive) co_return std::nullopt;
            continue;
        }
        for (int remaining = delay; remaining >= 1; --remaining) {
            _setState([&] {
                _wizardProgressText = "Attempt " + std::to_string(attempt) + "/" + maxAttemptsText +
                                      " failed \u2014 retrying in " + std::to_string(remaining) + "s...";
            });
            co_await sleep(_clock, Ms(1000));
            if (!*alive) co_return std::nullopt;
        }
    }
    co_return outcome;
}

std::optional<std::string> PrototypePageState::_logNodeReachability(const Json& testResult) {
    std::optional<std::string> failureDetail;
    for (const Json& node : json_fields::list(testResult, "nodes")) {
        const std::string hostname = text(node, "hostname", "?");
        if (text(node, "status", "?") == "reachable") {
            _appendEvent("  " + hostname + ": reachable");
            continue;
        }
        const bool hasError = json_fields::has(node, "error");
        const std::string error = text(node, "error");
        _appendEvent("  " + hostname + ": UNREACHABLE" + (hasError ? " (" + error + ")" : ""));
        if (!failureDetail) failureDetail = hostname + ": " + (hasError ? error : "unreachable");
    }
    return failureDetail;
}

QCoro::Task<void> PrototypePageState::_wizardUploadIp() {
    const Alive alive = _alive;
    if (!_ipUploadDraft) {
        _setState([&] { _wizardError = "Please choose a file first."; });
        _resizeWizardWindow();
        co_return;
    }
    _setState([&] {
        _wizardBusy = true;
        _wizardError.reset();
    });
    _setState([&] {
        _ipListFileName = _ipUploadDraft->fileName;
        _ipCount = _ipUploadDraft->ipCount;
        _clusterIps = _ipUploadDraft->ips;
        _actionStates[FlowAction::uploadIpList] = ActionState::inProgress;
    });
    _logIpListUploaded();

    try {
        co_await _ensureSession();
        if (!*alive) co_return;
        if (!_clusterIps.empty()) {
            _applySshConfig();
            _setState([&] { _wizardProgressText = "Submitting IPs to Zarvo Cloud..."; });
            _appendEvent("Submitting IPs to Zarvo Cloud...");
            co_await _apiProvider.submitClusterIps(_clusterIps);
            if (!*alive) co_return;
            _setState([&] { _wizardProgressText = "Testing SSH connectivity..."; });
            _appendEvent("Cluster IPs submitted. Testing SSH connectivity...");

            const std::optional<SshTestOutcome> outcome = co_await _testNodesWithRetry(true);
            if (!*alive || !outcome) co_return;
            const std::optional<std::string> failureDetail = _logNodeReachability(outcome->last);
            if (!outcome->succeeded) {
                _setState([&] {
                    _actionStates[FlowAction::uploadIpList] = ActionState::failed;
                    _wizardBusy = false;
                    _wizardProgressText.reset();
                    _wizardError = failureDetail ? "SSH connectivity test failed after " + maxAttemptsText +
                                                       " attempts: " + *failureDetail
                                                 : "SSH connectivity test failed after " + maxAttemptsText +
                                                       " attempts. Fix unreachable IPs and retry.";
                });
                co_return;
            }
            _appendEvent("All IPs reachable via SSH.");
        } else {
            // A list without entries submits nothing; the step configuration shows the cloud answers.
            const StepConfigResponse config = co_await _api().getStepConfig(_sessionId);
            if (!*alive) co_return;
            _appendEvent("Initial step config received: " + std::to_string(config.tests.size()) + " checks.");
        }
        if (!*alive) co_return;
        _setState([&] {
            _actionStates[FlowAction::uploadIpList] = ActionState::completed;
            _wizardBusy = false;
            _wizardProgressText.reset();
        });
        _unlockNext(FlowAction::uploadIpList);
        co_await sleep(_clock, Ms(400));
        if (!*alive) co_return;
    } catch (...) {
        if (!*alive) co_return;
        const std::string error = errorText(std::current_exception());
        _setState([&] {
            _actionStates[FlowAction::uploadIpList] = ActionState::failed;
            _wizardBusy = false;
            _wizardProgressText.reset();
            _wizardError = "Upload error: " + error;
        });
        _resizeWizardWindow();
        _appendEvent("Upload error: " + error);
        co_return;
    }
    co_await _wizardAdvance();
}

// Steps up to the 500 ms settle; the dispatcher completes the action. False when cancelled or failed.
QCoro::Task<bool> PrototypePageState::_dashboardUploadIpList() {
    const Alive alive = _alive;
    const std::optional<IpUploadDraft> draft = co_await _promptIpListUpload();
    if (!*alive || !draft) co_return false;
    _setState([&] {
        _ipListFileName = draft->fileName;
        _ipCount = draft->ipCount;
        _clusterIps = draft->ips;
        // Agents started for the old list do not know the new one.
        if (actionState(FlowAction::startAgents) == ActionState::completed) _agentsStale = true;
    });
    _logIpListUploaded();
    _setAction(FlowAction::uploadIpList, ActionState::inProgress);

    if (!_clusterIps.empty()) {
        try {
            co_await _ensureSession();
            if (!*alive) co_return false;
            _applySshConfig();
            _appendEvent("Submitting IPs to Zarvo Cloud...");
            co_await _apiProvider.submitClusterIps(_clusterIps);
            if (!*alive) co_return false;
            _appendEvent("Cluster IPs submitted. Testing SSH connectivity (direct)...");
            const std::optional<SshTestOutcome> outcome = co_await _testNodesWithRetry(false);
            if (!*alive || !outcome) co_return false;
            _logNodeReachability(outcome->last);
            if (!outcome->succeeded) {
                _setAction(FlowAction::uploadIpList, ActionState::failed);
                _appendEvent("SSH connectivity test failed after 6 attempts. Fix unreachable IPs and retry.");
                co_return false;
            }
            _appendEvent("All IPs reachable via SSH.");
        } catch (...) {
            if (!*alive) co_return false;
            _setAction(FlowAction::uploadIpList, ActionState::failed);
            _appendEvent("SSH connectivity test error: " + errorText(std::current_exception()));
            co_return false;
        }
        co_return true;
    }
    try {
        co_await _ensureSession();
        if (!*alive) co_return false;
        const StepConfigResponse config = co_await _api().getStepConfig(_sessionId);
        if (!*alive) co_return false;
        _appendEvent("Initial step config received: " + std::to_string(config.tests.size()) + " checks.");
    } catch (...) {
        if (!*alive) co_return false;
        _setAction(FlowAction::uploadIpList, ActionState::failed);
        _appendEvent("Upload error: " + errorText(std::current_exception()));
        co_return false;
    }
    co_return true;
}
