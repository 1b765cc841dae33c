// The reporting calls that only talk to the cloud service: the session's report, the AI suggestions
// and the headline metrics.

#include <stdexcept>

#include "api/cloud/cloud_ostrane_api.h"

QCoro::Task<GenerateReportResponse> CloudOstraneApi::generateReport(std::string sessionIdArgument) {
    const std::string session = sessionId.value_or(sessionIdArgument);
    const Json answer = co_await cloudClient.generateReport(session);
    if (!answer.is_object()) throw std::invalid_argument("generateReport: the answer is not an object");
    GenerateReportResponse response;
    if (const auto success = answer.find("success"); success != answer.end()) {
        if (!success->is_boolean())
            throw std::invalid_argument("generateReport: \"success\" is not a boolean");
        response.success = success->get<bool>();
    }
    if (const auto markdown = answer.find("markdown"); markdown != answer.end()) {
        if (!markdown->is_string())
            throw std::invalid_argument("generateReport: \"markdown\" is not a string");
        response.markdown = markdown->get<std::string>();
    }
    if (const auto reportId = answer.find("report_id"); reportId != answer.end() && !reportId->is_string()) {
        throw std::invalid_argument("generateReport: \"report_id\" is not a string");
    }
    co_return response;
}

QCoro::Task<std::vector<Json>> CloudOstraneApi::getSuggestions(std::string sessionIdArgument) {
    co_return co_await cloudClient.getSuggestions(sessionIdArgument);
}

QCoro::Task<int> CloudOstraneApi::clearSuggestions(std::string sessionIdArgument) {
    co_return co_await cloudClient.clearSuggestions(sessionIdArgument);
}

QCoro::Task<Json> CloudOstraneApi::fetchSummaryMetrics(std::string sessionIdArgument) {
    co_return co_await cloudClient.fetchSummaryMetrics(sessionIdArgument);
}
