#include "page/run_values.h"

#include <algorithm>
#include <stdexcept>

#include "page/json_fields.h"
#include "page/prototype_page_state.h"

std::optional<double> numberField(const Json& data, const char* key) {
    const Json* value = json_fields::find(data, key);
    if (!value) return std::nullopt;
    if (!value->is_number())
        throw std::runtime_error(std::string("event value \"") + key +
                                 "\" is not a number: " + value->dump());
    return value->get<double>();
}

ResolutionIssue validationIssue(const std::string& testId, const std::string& node,
                                const std::string& error) {
    return ResolutionIssue{"ISS-" + testId + "-" + node, "validation", error, {node}, std::nullopt};
}

std::size_t IssueList::put(ResolutionIssue issue) {
    const auto [known, added] = _positions.emplace(issue.id, _items.size());
    if (added)
        _items.push_back(std::move(issue));
    else
        _items[known->second] = std::move(issue);
    return known->second;
}

void CompletionMetrics::applyTo(PrototypePageState& page) const {
    page._fp16Tflops = fp16Tflops;
    page._hbmBandwidthGbps = hbmBandwidthGbps;
    page._gpuMemoryGb = gpuMemoryGb;
    page._interconnectBwGbps = interconnectBwGbps;
    page._ncclBwGbps = ncclBwGbps;
    page._tdpWatts = tdpWatts;
}

namespace {

double numberOr(const Json& data, const char* key, const char* alternative, double fallback) {
    if (auto value = numberField(data, key)) return *value;
    if (alternative)
        if (auto value = numberField(data, alternative)) return *value;
    return fallback;
}

}  // namespace

CompletionValues completionValues(const Json& data, const PrototypePageState& page) {
    CompletionValues values;
    IssueList issues;
    for (const Json& record : json_fields::list(data, "issues")) {
        const std::string testId = json_fields::text(record, "test_id", "unknown-test");
        const std::string node = json_fields::text(record, "node", "unknown-node");
        issues.put(
            validationIssue(testId, node, json_fields::text(record, "error", testId + " failed on " + node)));
    }
    values.issues = issues.items();
    values.progress = std::clamp(numberOr(data, "progress", nullptr, page._overallProgress), 0.0, 1.0);
    values.metrics.fp16Tflops = numberOr(data, "fp16_tflops", "tflops", page._fp16Tflops);
    values.metrics.hbmBandwidthGbps = numberOr(data, "hbm_bw_gbps", nullptr, page._hbmBandwidthGbps);
    values.metrics.gpuMemoryGb = numberOr(data, "memory_gb", nullptr, page._gpuMemoryGb);
    values.metrics.interconnectBwGbps =
        numberOr(data, "interconnect_bw_gbps", nullptr, page._interconnectBwGbps);
    values.metrics.ncclBwGbps = numberOr(data, "nccl_bw_gbps", "networkBandwidth", page._ncclBwGbps);
    values.metrics.tdpWatts = numberOr(data, "tdp_watts", nullptr, page._tdpWatts);
    const Json* completed = json_fields::find(data, "completed_checks");
    const Json* total = json_fields::find(data, "total_checks");
    if (completed && total && completed->is_number_integer() && total->is_number_integer())
        values.checks = std::to_string(completed->get<long long>()) + "/" +
                        std::to_string(total->get<long long>()) + " checks";
    return values;
}
