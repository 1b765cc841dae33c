// The run's before-step callback: puts container images and model weights on the nodes just before
// the plan step that needs them. It never fails: a step always runs, and what went wrong is logged.

#include "core/errors.h"
#include "page/json_fields.h"
#include "page/prototype_page_state.h"

namespace {

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

// Every node of every image skipped the load: nothing needed to move.
bool allImagesCached(const Json& answer) {
    const Json images = json_fields::list(answer, "images");
    if (images.empty()) return false;
    for (const Json& image : images)
        for (const Json& node : json_fields::list(image, "nodes"))
            if (!json_fields::flag(node, "skipped")) return false;
    return true;
}

}  // namespace

QCoro::Task<void> PrototypePageState::_beforeStep(ReverseStep step, std::shared_ptr<RunContext> run) {
    const Alive alive = _alive;
    // A stopped or superseded round loads nothing more; the stream ends at its next event.
    if (!*alive || !_runStillCurrent(*run)) co_return;
    if (step.skill == "container-workload" && !run->containersSynced) {
        co_await _syncContainersBeforeStep(step.step, run);
        if (!*alive) co_return;
    }
    std::vector<std::string> needed;
    for (const auto& model : modelsRequiredByStep(step))
        if (!run->syncedModels.contains(model)) needed.push_back(model);
    if (!needed.empty()) {
        co_await _syncModelsBeforeStep(step.step, needed, run);
        if (!*alive) co_return;
    }
    _setState([&] { _runPhaseLabel = "[2/2] Running " + step.step + ": " + step.name + "..."; });
}

QCoro::Task<void> PrototypePageState::_syncContainersBeforeStep(std::string step,
                                                                std::shared_ptr<RunContext> run) {
    const Alive alive = _alive;
    // Once per round whatever the outcome: a failed load is not retried before every later step.
    run->containersSynced = true;
    _setState([&] { _runPhaseLabel = "Syncing containers before " + step + "..."; });
    _appendEvent("Syncing container images before " + step + "...");
    try {
        // Named, not a temporary inside the co_await: this compiler destroys such temporaries twice.
        const OstraneApi::ProgressCallback progress = [this, alive](const std::string& message) {
            if (*alive) _appendEvent("  " + message);
        };
        const Json answer = co_await _apiProvider.deployContainersFromCloud(progress);
        if (!*alive) co_return;
        if (json_fields::flag(answer, "success")) {
            _appendEvent(allImagesCached(answer) ? "Container images already loaded (cached)."
                                                 : "Container images deployed to nodes.");
        } else {
            const std::string detail =
                json_fields::has(answer, "error") ? ": " + json_fields::text(answer, "error") : "";
            _appendEvent("Container sync warning" + detail + ".");
        }
    } catch (...) {
        if (!*alive) co_return;
        _appendEvent("Container sync failed: " + errorText(std::current_exception()) +
                     ". Proceeding anyway...");
    }
}

QCoro::Task<void> PrototypePageState::_syncModelsBeforeStep(std::string step, std::vector<std::string> models,
                                                            std::shared_ptr<RunContext> run) {
    const Alive alive = _alive;
    // Counted as synced whatever the outcome, so a later step of the round does not try again.
    run->syncedModels.insert(models.begin(), models.end());
    // Named, not a temporary inside the co_await: this compiler destroys such temporaries twice.
    const OstraneApi::ProgressCallback progress = [this, alive](const std::string& message) {
        if (!*alive) return;
        _setState([&] { _runPhaseLabel = message; });
        _appendEvent("  " + message);
    };

    _setState([&] { _runPhaseLabel = "Syncing models for " + step + "..."; });
    _appendEvent("Syncing models for " + step + ": " + joined(models, ", ") + "...");
    try {
        const Json answer = co_await _api().syncModelsToCloud(run->localModelsDir, models, progress);
        if (!*alive) co_return;
        for (const Json& model : json_fields::list(answer, "models")) {
            const std::string id = json_fields::text(model, "model_id", "?");
            if (json_fields::flag(model, "ready"))
                _appendEvent("  " + id + " \u2014 ready (" + json_fields::text(model, "source", "cloud") +
                             ")");
            else
                _appendEvent("  " + id + " \u2014 not available: " + json_fields::text(model, "error"));
        }
    } catch (...) {
        if (!*alive) co_return;
        _appendEvent("Model sync error: " + errorText(std::current_exception()) + ". Proceeding anyway...");
    }

    _setState([&] { _runPhaseLabel = "Transferring models for " + step + "..."; });
    _appendEvent("Transferring models for " + step + " to nodes...");
    try {
        const Json answer =
            co_await _apiProvider.transferModels(run->localModelsDir, models, run->nfsServerIp, progress);
        if (!*alive) co_return;
        for (const Json& model : json_fields::list(answer, "models")) {
            const std::string id = json_fields::text(model, "model_id", "?");
            if (json_fields::flag(model, "skipped")) {
                _appendEvent("  " + id + " \u2014 already on nodes, skipped.");
            } else if (json_fields::flag(model, "success")) {
                const std::string origin = json_fields::text(model, "source") == "local" ? "local" : "cloud";
                _appendEvent("  " + id + " \u2014 transferred from " + origin + " (" +
                             json_fields::text(model, "files") + " files).");
            } else {
                _appendEvent("  " + id + " \u2014 SKIPPED: " + json_fields::text(model, "error"));
            }
        }
    } catch (...) {
        if (!*alive) co_return;
        _appendEvent("Model transfer error: " + errorText(std::current_exception()) +
                     ". Proceeding anyway...");
    }
}
