// Model transfer: weights from the operator's models folder, or from the cloud through the local
// cache, onto every node (or once onto the NFS hub), skipping nodes that already hold them.

#include <algorithm>
#include <filesystem>
#include <set>

#include "api/cloud/cloud_ostrane_api.h"
#include "api/cloud/model_answers.h"
#include "api/cloud/node_progress_log.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/fan_out.h"

namespace fs = std::filesystem;

using namespace model_answers;

namespace {

constexpr Ms folderTestLimit = std::chrono::seconds(30);
constexpr Ms linkLimit = std::chrono::seconds(10);
const std::string modelsRoot = "/mnt/shared/models/";

}  // namespace

std::string CloudOstraneApi::_modelFolderTestCommand(const std::string& folder) {
    std::string terms;
    for (const char* ending : {".safetensors", ".bin", ".pt", ".pth", ".gguf", ".msgpack", ".ot", ".h5"})
        terms += std::string(terms.empty() ? "" : " -o ") + "-name \"*" + ending + "\"";
    return "[ -d \"" + folder + "\" ] && find \"" + folder + "\" -maxdepth 2 -type f \\( " + terms +
           " \\) -print -quit | grep -q . && echo EXISTS || echo MISSING";
}

std::string CloudOstraneApi::_modelLinkCommand(const std::string& canonical, const std::string& alias) {
    return "set -e; if [ -L \"" + canonical + "\" ]; then rm -f \"" + canonical + "\"; fi; if [ ! -e \"" +
           canonical + "\" ]; then ln -s \"" + alias + "\" \"" + canonical + "\"; fi";
}

// The folders tested here are built from the fixed model table only, so they go into the command as
// they are; a node that cannot be reached answers no.
QCoro::Task<bool> CloudOstraneApi::_modelFolderHoldsWeights(std::string node, std::string folder) {
    SshResult result;
    try {
        result = co_await sshClient.runCommand(_modelFolderTestCommand(folder), _sshSettings(node),
                                               folderTestLimit);
    } catch (...) {
        result.error = errorText(std::current_exception());
    }
    const std::string output = trimmed(result.stdout);
    const bool found = result.success && output == "EXISTS";
    _log("[modelDetect] " + node + ":" + folder + " -> success=" + (result.success ? "true" : "false") +
         " stdout=\"" + output + "\" error=" + result.error.value_or("null") +
         " found=" + (found ? "true" : "false"));
    co_return found;
}

QCoro::Task<bool> CloudOstraneApi::_isModelPresentOnNode(std::string modelId, std::string node) {
    const std::string canonical = modelsRoot + modelId;
    if (co_await _modelFolderHoldsWeights(node, canonical)) co_return true;
    const auto names = _modelFolderNames(modelId);
    for (std::size_t i = 1; i < names.size(); ++i) {
        const std::string alias = modelsRoot + names[i];
        if (!co_await _modelFolderHoldsWeights(node, alias)) continue;
        _log("[transferModels] " + modelId + ": found weights via alias " + names[i] + " on " + node);
        try {
            co_await sshClient.runCommand(_modelLinkCommand(canonical, alias), _sshSettings(node), linkLimit);
        } catch (...) {
            _log("[transferModels] linking " + canonical + " on " + node +
                 " failed: " + errorText(std::current_exception()));
        }
        co_return true;
    }
    co_return false;
}

QCoro::Task<bool> CloudOstraneApi::_verifyModelOnTargets(std::string modelId,
                                                         std::vector<std::string> targets,
                                                         Limiter& sessions) {
    if (targets.empty()) co_return false;
    // All targets at once: on hundreds of nodes a check per node after another would take longer than
    // the copy. Every target is checked, so the log tells about each of them.
    const std::vector<bool> present = co_await fanOut<bool>(
        sessions, targets.size(), [&](std::size_t i) { return _isModelPresentOnNode(modelId, targets[i]); });
    co_return std::all_of(present.begin(), present.end(), [](bool held) { return held; });
}

QCoro::Task<void> CloudOstraneApi::_preRequestModelSync(std::string modelId, std::string logTag,
                                                        ProgressCallback progress) {
    try {
        const Json status = co_await cloudClient.getModelStatus(modelId);
        if (!isTrue(status, "downloaded") && !isTrue(status, "downloading")) {
            if (logTag == "transferModels") {
                _log("[transferModels] pre-requesting sync for " + modelId);
            } else if (progress) {
                progress("Requesting sync for " + modelId + "...");
            }
            co_await cloudClient.startModelSync(modelId);
        }
    } catch (...) {
        _log("[" + logTag + "] failed to request sync for " + modelId + ": " +
             errorText(std::current_exception()));
    }
}

QCoro::Task<std::vector<Json>> CloudOstraneApi::_uploadModelFilesToNode(std::string modelId, fs::path dir,
                                                                        std::vector<fs::path> files,
                                                                        std::string node,
                                                                        std::string logWord) {
    std::vector<Json> failures;
    for (const auto& file : files) {
        const std::string relative = file.lexically_relative(dir).generic_string();
        const std::string remotePath = modelsRoot + modelId + "/" + relative;
        _log("[transferModels] " + logWord + ": " + modelId + "/" + relative + " -> " + node);
        SshResult result;
        try {
            result = co_await sshClient.uploadFile(file.string(), _sshSettings(node), remotePath);
        } catch (...) {
            result.error = errorText(std::current_exception());
        }
        if (!result.success) {
            failures.push_back(Json{{"model_id", modelId},
                                    {"filename", relative},
                                    {"node", node},
                                    {"success", false},
                                    {"error", result.error.value_or(result.stderr)}});
        }
    }
    co_return failures;
}

QCoro::Task<std::vector<Json>> CloudOstraneApi::_distributeModelFiles(
    std::string modelId, fs::path dir, std::vector<fs::path> files, std::vector<std::string> nodes,
    std::string logWord, bool prepareFolder, std::function<void(const std::string&)> onNodeStart,
    Limiter& sessions) {
    NodeProgressLog progress(_clock, "[transferModels] ", {"models", modelId, 0, nodes.size(), 0},
                             &CloudOstraneApi::_log, _progressObserver);
    // The nodes are independent, so many copy at once; one node takes its files one after another.
    const auto perNode = co_await fanOut<std::vector<Json>>(
        sessions, nodes.size(),
        [&](std::size_t i) -> QCoro::Task<std::vector<Json>> {
            if (onNodeStart) onNodeStart(nodes[i]);
            if (prepareFolder) {
                // The model name comes from the fixed table, so the command needs no quoting.
                try {
                    co_await sshClient.runCommand("mkdir -p " + modelsRoot + modelId + " && rm -rf " +
                                                      modelsRoot + modelId + "/.cache 2>/dev/null; true",
                                                  _sshSettings(nodes[i]), linkLimit);
                } catch (...) {
                    // Not checked: the upload itself creates the folders and reports what fails.
                }
            }
            co_return co_await _uploadModelFilesToNode(modelId, dir, files, nodes[i], logWord);
        },
        [&progress](const std::vector<Json>& failures) { progress.count(failures.empty()); });

    std::vector<Json> failures;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& failed = perNode[i];
        _log("[transferModels] " + modelId + " -> " + nodes[i] + ": " +
             (failed.empty()
                  ? "transferred (" + std::to_string(files.size()) + " files)"
                  : "failed (" + std::to_string(failed.size()) + " of " + std::to_string(files.size()) +
                        " files): " + failed.front().value("error", "")));
        failures.insert(failures.end(), failed.begin(), failed.end());
    }
    co_return failures;
}

QCoro::Task<Json> CloudOstraneApi::transferModels(std::optional<std::string> localModelsDir,
                                                  std::vector<std::string> modelIds,
                                                  std::optional<std::string> nfsServer,
                                                  ProgressCallback progress) {
    auto report = [&progress](const std::string& text) {
        if (progress) progress(text);
    };
    const std::vector<std::string> targets = nfsServer ? std::vector<std::string>{*nfsServer} : uploadedHosts;
    if (targets.empty()) throw StateError("No target IPs for model transfer.");

    const std::set<std::string> wanted(modelIds.begin(), modelIds.end());
    std::vector<std::string> requested;
    for (const auto& model : _knownModels())
        if (wanted.count(model)) requested.push_back(model);

    // One bound for every SSH session of this transfer: checks, copies and verifications.
    Limiter sessions(_options.sshFanOut);
    report("Checking model presence on nodes...");
    const std::size_t targetCount = targets.size();
    const std::vector<bool> present =
        co_await fanOut<bool>(sessions, requested.size() * targetCount, [&](std::size_t i) {
            return _isModelPresentOnNode(requested[i / targetCount], targets[i % targetCount]);
        });

    struct Plan {
        std::string model;
        std::vector<std::string> missing;
        std::optional<fs::path> localDir;
        std::vector<fs::path> localFiles;
        bool local = false;
    };
    std::vector<Plan> plans;
    std::vector<QCoro::Task<void>> syncRequests;
    for (std::size_t m = 0; m < requested.size(); ++m) {
        Plan plan{requested[m], {}, std::nullopt, {}, false};
        for (std::size_t t = 0; t < targets.size(); ++t)
            if (!present[m * targets.size() + t]) plan.missing.push_back(targets[t]);
        if (localModelsDir) plan.localDir = _findLocalModelDir(*localModelsDir, plan.model);
        if (plan.localDir) {
            plan.localFiles = _listTransferableLocalModelFiles(*plan.localDir);
            plan.local = _hasWeightFile(*plan.localDir, plan.localFiles);
        }
        if (!plan.missing.empty() && !plan.local)
            syncRequests.push_back(_preRequestModelSync(plan.model, "transferModels", progress));
        plans.push_back(std::move(plan));
    }
    for (auto& request : syncRequests) co_await request;

    Json models = Json::array();
    bool success = true;
    for (const auto& plan : plans) {
        const std::string& model = plan.model;
        if (plan.missing.empty()) {
            _log("[transferModels] " + model + " already on all nodes — skipping");
            report(model + " already on all nodes (cached)");
            models.push_back(Json{{"model_id", model}, {"success", true}, {"skipped", true}});
            continue;
        }
        if (plan.local) {
            const std::string count = std::to_string(plan.localFiles.size());
            report("Uploading " + model + " from local storage (" + count + " files)...");
            _log("[transferModels] " + model + ": using local dir (" + count + " files from " +
                 plan.localDir->string() + ")");
            std::vector<Json> failures = co_await _distributeModelFiles(
                model, *plan.localDir, plan.localFiles, plan.missing, "local", false, {}, sessions);
            if (!failures.empty()) {
                for (auto& entry : failures) models.push_back(std::move(entry));
                success = false;
            } else if (co_await _verifyModelOnTargets(model, targets, sessions)) {
                models.push_back(Json{{"model_id", model},
                                      {"success", true},
                                      {"files", plan.localFiles.size()},
                                      {"source", "local"}});
            } else {
                models.push_back(
                    modelFailure(model, "Transferred local files for " + model +
                                            ", but no model weights were found on target nodes."));
                success = false;
            }
            continue;
        }
        const auto entries = co_await _transferOneModelFromCloud(model, plan.missing, targets, localModelsDir,
                                                                 progress, sessions);
        for (const auto& entry : entries) {
            if (!isTrue(entry, "success")) success = false;
            models.push_back(entry);
        }
    }
    co_return Json{{"success", success}, {"models", models}};
}
