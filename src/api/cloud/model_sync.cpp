// Before a step that needs models: make sure the cloud holds every model that the operator's local
// models folder cannot provide, so that the transfer can download it afterwards.

#include <set>

#include "api/cloud/cloud_ostrane_api.h"
#include "api/cloud/model_answers.h"
#include "core/async.h"
#include "core/errors.h"

using namespace model_answers;

namespace {

constexpr Ms cloudReadyDeadline = std::chrono::seconds(1200);

}  // namespace

QCoro::Task<Json> CloudOstraneApi::syncModelsToCloud(std::optional<std::string> localModelsDir,
                                                     std::vector<std::string> modelIds,
                                                     ProgressCallback progress) {
    auto report = [&progress](const std::string& text) {
        if (progress) progress(text);
    };
    const std::set<std::string> wanted(modelIds.begin(), modelIds.end());
    Json localEntries = Json::array();
    std::vector<std::string> needCloud;
    for (const auto& model : _knownModels()) {
        if (!wanted.count(model)) continue;
        if (localModelsDir) {
            const auto dir = _findLocalModelDir(*localModelsDir, model);
            if (dir && _hasWeightFile(*dir, _listTransferableLocalModelFiles(*dir))) {
                report(model + " found locally, skipping cloud sync");
                localEntries.push_back(Json{{"model_id", model}, {"ready", true}, {"source", "local"}});
                continue;
            }
        }
        needCloud.push_back(model);
    }

    std::vector<QCoro::Task<void>> requests;
    for (const auto& model : needCloud)
        requests.push_back(_preRequestModelSync(model, "syncModelsToCloud", progress));
    for (auto& request : requests) co_await request;

    bool success = true;
    Json cloudEntries = Json::array();
    for (const auto& model : needCloud) {
        report("Waiting for " + model + " to be ready on cloud...");
        try {
            const Json status = co_await _ensureCloudModelReady(model, cloudReadyDeadline);
            if (isTrue(status, "downloaded")) {
                report(model + " ready on cloud");
                cloudEntries.push_back(Json{{"model_id", model}, {"ready", true}, {"source", "cloud"}});
                continue;
            }
            std::string reason = trimmed(errorOf(status));
            if (reason.empty()) reason = model + " not available on cloud";
            report(model + " sync failed: " + reason);
            cloudEntries.push_back(Json{{"model_id", model}, {"ready", false}, {"error", reason}});
        } catch (...) {
            const std::string error = errorText(std::current_exception());
            report(model + " sync error: " + error);
            cloudEntries.push_back(Json{{"model_id", model}, {"ready", false}, {"error", error}});
        }
        success = false;
    }
    Json models = localEntries;
    for (auto& entry : cloudEntries) models.push_back(std::move(entry));
    co_return Json{{"success", success}, {"models", models}};
}
