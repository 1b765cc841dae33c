#include "coordinator/coordinator_events.h"

#include "coordinator/metrics.h"

namespace engine::events {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

ValidationEvent event(std::string type, std::optional<std::string> step, std::optional<std::string> status,
                      std::string message, Json data) {
    return ValidationEvent{std::move(type), std::move(step), std::nullopt, std::move(status), std::move(message),
                           std::move(data)};
}

void merge(Json& into, const Json& from) {
    for (const auto& [key, value] : from.items()) into[key] = value;
}

ValidationEvent nfsResultEvent(const NfsSetupResult& result) {
    Json data = Json::object();
    data["progress"] = 0.0;
    data["nfs_server"] = result.nfsServer;
    data["nfs_path"] = "/mnt/shared";
    data["skipped"] = result.skipped;
    if (result.nfsDevice) data["nfs_device"] = *result.nfsDevice;
    data["nfs_clients"] = result.nfsClients;
    data["nfs_failed"] = result.nfsFailed;
    std::string message = "Shared filesystem ready";
    if (result.skipped) {
        message = "Shared filesystem already mounted on all nodes";
    } else if (!result.nfsFailed.empty()) {
        message += " (failed: " + joined(result.nfsFailed) + ")";
    }
    return event("step_result", "nfs_setup", result.nfsFailed.empty() ? "pass" : "warn", message, std::move(data));
}

ValidationEvent cloudWarning(const std::string& step, int round, bool submission, const std::string& error,
                             std::size_t resultCount) {
    Json data = Json::object();
    data["warning_kind"] = submission ? "cloud_submit" : "cloud_logs";
    data["step"] = step;
    data["round"] = round;
    data["error"] = error;
    data["result_count"] = resultCount;
    const std::string message =
        submission ? "Cloud step submit failed for " + step + "; report data may be incomplete."
                   : "Cloud log upload failed for " + step + "; RCA suggestions may be delayed.";
    return event("cloud_warning", step, "warn", message, std::move(data));
}

ValidationEvent testResultEvent(const std::string& step, const Json& record, bool passed, double progress,
                                const Json& metrics, long completed, long total) {
    const Json& data = record["data"];
    const std::string testId = record["test_id"].get<std::string>();
    const std::string node = record["node"].get<std::string>();
    Json out = Json::object();
    out["progress"] = progress;
    merge(out, metrics);
    out["node"] = node;
    out["test_id"] = testId;
    out["status"] = engine::recordStatus(record);
    out["metrics"] = data.contains("metrics") && data["metrics"].is_object() ? data["metrics"] : Json::object();
    if (data.contains("raw_output") && !data["raw_output"].is_null()) {
        out["raw_output"] = data["raw_output"];
    } else if (data.contains("stdout") && !data["stdout"].is_null()) {
        out["raw_output"] = data["stdout"];
    } else {
        out["raw_output"] = "";
    }
    out["completed_checks"] = completed;
    out["total_checks"] = total;
    if (!passed) {
        if (auto error = engine::recordErrorText(data); error && !error->empty()) out["error"] = *error;
    }
    return ValidationEvent{"test_result",
                           step,
                           testId,
                           passed ? "pass" : "fail",
                           testId + " on " + node + (passed ? " PASSED" : " FAILED"),
                           std::move(out)};
}

ValidationEvent phaseStart(const std::string& step, const std::string& message) {
    return event("step_start", step, std::nullopt, message, Json{{"progress", 0.0}});
}

ValidationEvent nfsFailedEvent(const std::string& error) {
    return event("step_result", "nfs_setup", "warn", "Shared filesystem setup failed: " + error,
                 Json{{"progress", 0.0}, {"warning_kind", "nfs_setup"}, {"error", error}});
}

ValidationEvent noWorkersEvent() {
    Json issue{{"node", "controller"},
               {"test_id", "validation.preflight.workers"},
               {"error", "No worker URLs configured; no checks were executed."}};
    return event("validation_complete", std::nullopt, "fail",
                 "Validation stopped: no active workers discovered. Start agents and retry.",
                 Json{{"progress", 0.0},
                      {"throughput", 0.0},
                      {"tflops", 0.0},
                      {"networkBandwidth", 0.0},
                      {"completed_checks", 0},
                      {"total_checks", 0},
                      {"issues", Json::array({issue})}});
}

Json issuesJson(const std::vector<Json>& records) {
    Json issues = Json::array();
    for (auto& issue : engine::_extractIssues(records)) issues.push_back(std::move(issue));
    return issues;
}

}  // namespace engine::events
