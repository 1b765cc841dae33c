// How each validation event of a round becomes page state.

#include <algorithm>
#include <sstream>
#include <tuple>

#include "page/json_fields.h"
#include "page/prototype_page_state.h"
#include "page/run_values.h"

namespace {

std::string trimmedText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> firstWarningLine(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("[WARNING]") != std::string::npos) return line;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PrototypePageState::_mapBackendStep(const std::optional<std::string>& step) {
    if (!step) return std::nullopt;
    if (*step == "R1" || *step == "Step1") return "Step1";
    if (*step == "R2" || *step == "R3" || *step == "Step2") return "Step2";
    if (*step == "R4" || *step == "R5" || *step == "Step3") return "Step3";
    return std::nullopt;
}

bool PrototypePageState::_finishesTimelineEntry(const std::optional<std::string>& step) {
    if (!step) return false;
    for (const char* last : {"R1", "R3", "R5", "Step1", "Step2", "Step3"})
        if (*step == last) return true;
    return false;
}

void PrototypePageState::_applyLiveMetrics(const ValidationEvent& event) {
    const Json& data = event.data;
    const bool sample = event.type == "gpu_metrics";
    // Everything is read before anything is written, so a broken value changes nothing; a completion's
    // progress too, although it is only taken when the outcome is settled (a failed round keeps the
    // further live one).
    const auto readProgress = numberField(data, "progress");
    const auto progress = event.type == "validation_complete" ? std::nullopt : readProgress;
    auto fp16 = numberField(data, "fp16_tflops");
    if (!fp16) fp16 = numberField(data, "tflops");
    const auto hbm = numberField(data, "hbm_bw_gbps");
    const auto memory = numberField(data, "memory_gb");
    const auto interconnect = numberField(data, "interconnect_bw_gbps");
    auto nccl = numberField(data, "nccl_bw_gbps");
    if (!nccl) nccl = numberField(data, "networkBandwidth");
    const auto tdp = numberField(data, "tdp_watts");
    const auto temperature = numberField(data, "temperature_c");
    const auto utilization = numberField(data, "gpu_utilization_pct");
    _setState([&] {
        if (progress) _overallProgress = std::clamp(*progress, 0.0, 1.0);
        if (fp16) _fp16Tflops = *fp16;
        if (hbm) _hbmBandwidthGbps = *hbm;
        if (memory) (sample ? _liveGpuMemoryGb : _gpuMemoryGb) = *memory;
        if (interconnect) _interconnectBwGbps = *interconnect;
        if (nccl) _ncclBwGbps = *nccl;
        if (tdp) _tdpWatts = *tdp;
        if (temperature) _temperatureC = *temperature;
        if (utilization) _gpuUtilizationPct = *utilization;
        if (sample) ++_gpuMetricsSamples;
    });
}

void PrototypePageState::_applyTimeline(const ValidationEvent& event) {
    const auto entryId = _mapBackendStep(event.step);
    if (!entryId) return;
    auto entry = std::find_if(_timelineSteps.begin(), _timelineSteps.end(),
                              [&](const TimelineStep& s) { return s.id == *entryId; });
    if (entry == _timelineSteps.end()) return;
    const Ms now = _clock.now();
    if (event.type == "step_start" && entry->status != "running") {
        _setState([&] {
            entry->status = "running";
            entry->message = event.message;
            entry->startTime = now;
            entry->elapsed.reset();
        });
    } else if (event.type == "step_result" && _finishesTimelineEntry(event.step)) {
        std::string status = event.status.value_or("pass");
        std::string message = event.message;
        if (entry->earlierProblem &&
            timelineSeverity(entry->earlierProblem->first) > timelineSeverity(status))
            std::tie(status, message) = *entry->earlierProblem;
        _setState([&] {
            entry->status = std::move(status);
            entry->message = std::move(message);
            entry->earlierProblem.reset();
            if (entry->startTime) entry->elapsed = now - *entry->startTime;
        });
    } else if (event.type == "step_result" && event.status) {
        // An earlier step of the group: nothing shows yet, but its failure outlives a passing last step.
        const int severity = timelineSeverity(*event.status);
        if (severity > 0 &&
            (!entry->earlierProblem || severity > timelineSeverity(entry->earlierProblem->first)))
            entry->earlierProblem = std::make_pair(*event.status, event.message);
    }
}

void PrototypePageState::_applyTestResult(const ValidationEvent& event, RunContext& run) {
    const Json& data = event.data;
    const std::string status = json_fields::text(data, "status");
    const std::string testId = json_fields::text(data, "test_id", event.testId.value_or("unknown-test"));
    const std::string node = json_fields::text(data, "node", "unknown-node");
    const Json* metricsValue = json_fields::find(data, "metrics");
    const Json metrics = metricsValue ? *metricsValue : Json::object();
    const std::string rawOutput = json_fields::text(data, "raw_output");

    _setState([&] {
        if (!run.testResultKeys.emplace(testId, node).second) {
            std::erase_if(_testResults, [&](const Json& r) {
                return json_fields::text(r, "test_id") == testId && json_fields::text(r, "node") == node;
            });
        }
        _testResults.push_back(Json{{"test_id", testId},
                                    {"node", node},
                                    {"status", status},
                                    {"metrics", metrics},
                                    {"raw_output", rawOutput}});
        // Kept for the certificate: the issue cards are cleared or replaced when the round settles.
        if (const std::string error = json_fields::text(data, "error"); !error.empty())
            _testResults.back()["error"] = error;
    });

    if (status == "PASSED") {
        if (auto line = firstWarningLine(rawOutput))
            _appendEvent("\u26a0 " + testId + " (" + node + "): " + *line);
        return;
    }
    if (status != "FAILED" && status != "ERROR") return;
    const std::size_t before = run.liveIssues.size();
    const std::size_t at = run.liveIssues.put(
        validationIssue(testId, node, json_fields::text(data, "error", testId + " failed on " + node)));
    _setState([&] { _showLiveIssues(run, before, at); });
    if (!_fetchingSuggestions) _fetchSuggestions();
}

void PrototypePageState::_showLiveIssues(RunContext& run, std::size_t before, std::size_t at) {
    const auto& live = run.liveIssues.items();
    // Unless suggestions were attached since the last copy, `_issues` still equals the live issues as
    // they were before this one, and only its own card changes. (The cards are the live issues: a copy
    // drops the suggestions attached so far, and the next poll attaches them again.)
    const bool inStep = run.issuesCopiedAt == _suggestionReplacements && _issues.size() == before &&
                        (at == before ? before == 0 || _issues[before - 1].id == live[before - 1].id
                                      : _issues[at].id == live[at].id);
    if (!inStep) {
        _issues = live;
        run.issuesCopiedAt = _suggestionReplacements;
    } else if (at == before) {
        _issues.push_back(live[at]);
    } else {
        _issues[at] = live[at];
    }
}

void PrototypePageState::_logRunEvent(const ValidationEvent& event) {
    if (event.message.empty()) return;
    const std::string& type = event.type;
    if (type == "cloud_warning") {
        const std::string error = trimmedText(json_fields::text(event.data, "error"));
        _appendEvent(error.empty() ? "\u26a0 " + event.message
                                   : "\u26a0 " + event.message + " (" + error + ")");
        return;
    }
    if (type == "step_start" || type == "test_result" || type == "step_result" || type == "bisection" ||
        type == "validation_complete")
        _appendEvent(event.message);
}
