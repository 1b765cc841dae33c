#pragma once

// The certification report in markdown, written from what a session stored. Pure: the report
// endpoint gathers the input, so the text can be tested without a server.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/session_data.h"

namespace zarvo_cloud {

struct ReportInput {
    std::string sessionId;
    std::string reportId;
    std::string generatedAt;  // ISO-8601 UTC
    Json clusterIps = Json::array();
    std::optional<std::int64_t> round;
    std::vector<RoundSummary> rounds;         // every round of the session
    std::vector<StepSubmission> submissions;  // of that round
    std::vector<StoredResult> results;        // of that round, in submission order
    Json inventory;                           // node identifier -> inventory object, or null
    std::vector<Json> suggestions;            // as listed by the suggestions endpoint
};

// PASSED, FAILED or INCOMPLETE (no failure, but plan steps without results).
std::string reportVerdict(const ReportInput& input);

std::string buildReportMarkdown(const ReportInput& input);

}  // namespace zarvo_cloud
