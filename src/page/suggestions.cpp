// Attaching the cloud's AI suggestions to the issue cards, and the gauges' summary figures.

#include <algorithm>
#include <cctype>

#include "core/async.h"
#include "core/errors.h"
#include "page/json_fields.h"
#include "page/prototype_page_state.h"

namespace {

std::string normalised(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string result = text.substr(first, last - first + 1);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool resolved(const ResolutionIssue& issue) { return issue.suggestion && !issue.suggestion->empty(); }

}  // namespace

bool PrototypePageState::_suggestionMatches(const ResolutionIssue& issue, const Json& suggestion) {
    const std::string id = normalised(issue.id);
    const std::string firstNode = issue.nodes.empty() ? "" : normalised(issue.nodes.front());
    const std::string test = normalised(json_fields::text(suggestion, "test_id"));
    const std::string node = normalised(json_fields::text(suggestion, "node_id"));
    const bool idMatches = id == "iss-" + test || id == "iss-" + test + "-" + node ||
                           id.find("iss-" + test + "-") != std::string::npos;
    if (!idMatches) return false;
    if (!node.empty() && !firstNode.empty() && node != firstNode) return endsWith(id, "-" + node);
    return true;
}

QCoro::Task<void> PrototypePageState::_fetchSuggestions() {
    if (_fetchingSuggestions) co_return;
    const Alive alive = _alive;
    _host.consoleLog("[suggestions] _fetchSuggestions called, session=" + _sessionId +
                     ", issues=" + std::to_string(_issues.size()));
    _setState([&] { _fetchingSuggestions = true; });

    bool done = false;
    for (int attempt = 1; attempt <= maxSuggestionAttempts && !done; ++attempt) {
        if (attempt > 1) co_await sleep(_clock, suggestionAttemptInterval);
        if (!*alive) co_return;
        const std::string n = std::to_string(attempt);
        try {
            _host.consoleLog("[suggestions] attempt " + n + ": fetching...");
            const std::vector<Json> suggestions = co_await _api().getSuggestions(_sessionId);
            if (!*alive) co_return;
            _host.consoleLog("[suggestions] attempt " + n + ": got " + std::to_string(suggestions.size()) +
                             " suggestions");
            if (suggestions.empty()) continue;
            std::vector<ResolutionIssue> matched;
            for (const ResolutionIssue& issue : _issues) {
                if (resolved(issue)) {
                    matched.push_back(issue);
                    continue;
                }
                auto hit = std::find_if(suggestions.begin(), suggestions.end(),
                                        [&](const Json& s) { return _suggestionMatches(issue, s); });
                if (hit == suggestions.end()) {
                    _host.consoleLog("[suggestions] no match for issue " + issue.id);
                    matched.push_back(issue);
                    continue;
                }
                _host.consoleLog("[suggestions] matched issue " + issue.id);
                matched.push_back(ResolutionIssue{issue.id, "validation", issue.error, issue.nodes,
                                                  json_fields::text(*hit, "suggestion")});
            }
            const auto unresolved =
                std::count_if(matched.begin(), matched.end(), [](const auto& i) { return !resolved(i); });
            const bool matchedAny = std::any_of(matched.begin(), matched.end(), resolved);
            _setState([&] {
                _issues = std::move(matched);
                ++_suggestionReplacements;
            });
            _host.consoleLog(std::string("[suggestions] matchedAny=") + (matchedAny ? "true" : "false") +
                             " unresolved=" + std::to_string(unresolved));
            if (!_issues.empty() && unresolved == 0) done = true;
        } catch (...) {
            if (!*alive) co_return;
            _host.consoleLog("[suggestions] Failed to fetch (attempt " + n +
                             "): " + errorText(std::current_exception()));
        }
    }
    if (!*alive) co_return;
    if (!done) _host.consoleLog("[suggestions] exhausted all 60 attempts without match");
    _setState([&] { _fetchingSuggestions = false; });
}

QCoro::Task<void> PrototypePageState::_updateGaugesFromCloud() {
    const Alive alive = _alive;
    try {
        const Json answer = co_await _api().fetchSummaryMetrics(_sessionId);
        if (!*alive) co_return;
        const auto positive = [&](const char* key) -> std::optional<double> {
            const Json* value = json_fields::find(answer, key);
            if (!value || !value->is_number() || value->get<double>() <= 0) return std::nullopt;
            return value->get<double>();
        };
        const auto fp16 = positive("fp16_tflops");
        const auto hbm = positive("hbm_bw_gbps");
        const auto interconnect = positive("interconnect_bw_gbps");
        const auto nccl = positive("nccl_bw_gbps");
        _setState([&] {
            if (fp16) _fp16Tflops = *fp16;
            if (hbm) _hbmBandwidthGbps = *hbm;
            if (interconnect) _interconnectBwGbps = *interconnect;
            if (nccl) _ncclBwGbps = *nccl;
        });
    } catch (...) {
        if (!*alive) co_return;
        _host.consoleLog("[gauges] fetchSummaryMetrics failed: " + errorText(std::current_exception()));
    }
}
