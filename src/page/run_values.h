#pragma once

// Reading the values of validation events: numbers that must be numbers, issue cards, and the
// figures of a completion event.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "page/resolution_issue.h"

class PrototypePageState;

// The number under key; none when absent or null. Any other kind of value throws: a metric that
// is not a number means the stream is broken, and showing 0 instead would hide it.
std::optional<double> numberField(const Json& data, const char* key);

// The card of a failed check: "ISS-{testId}-{node}", category "validation".
ResolutionIssue validationIssue(const std::string& testId, const std::string& node, const std::string& error);

// Issues in the order they first came, one per id, found by id: a round with thousands of failed
// checks adds each one without a scan of those before it.
class IssueList {
public:
    // Adds the issue, or replaces the one with the same id in its place; answers its position.
    std::size_t put(ResolutionIssue issue);
    const std::vector<ResolutionIssue>& items() const { return _items; }
    std::size_t size() const { return _items.size(); }

private:
    std::vector<ResolutionIssue> _items;
    std::unordered_map<std::string, std::size_t> _positions;
};

// The six figures a completion event settles, each the page's current value when absent.
struct CompletionMetrics {
    double fp16Tflops = 0;
    double hbmBandwidthGbps = 0;
    double gpuMemoryGb = 0;
    double interconnectBwGbps = 0;
    double ncclBwGbps = 0;
    double tdpWatts = 0;
    void applyTo(PrototypePageState& page) const;
};

struct CompletionValues {
    std::vector<ResolutionIssue> issues;
    double progress = 0;
    CompletionMetrics metrics;
    std::optional<std::string> checks;  // "{completed}/{total} checks"
};

CompletionValues completionValues(const Json& data, const PrototypePageState& page);
