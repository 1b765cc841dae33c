// How the facade reads answers of shapes the reference cloud never sends: a cloud service on loopback
// that answers exactly the body each case gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "api/cloud/cloud_ostrane_api.h"
#include "server_kit/http_server.h"
#include "support/run_task.h"

using testing_support::runTask;

namespace {

class ScriptedCloud {
public:
    ScriptedCloud() {
        const auto answer = [this](const server_kit::Request& request) {
            std::lock_guard lock(_mutex);
            _paths.push_back(request.target);
            return server_kit::Response::text(_body, 200, "application/json");
        };
        _server.route("POST", "/api/v1/sessions/{sid}/reports/generate", answer);
        _server.route("GET", "/api/v1/sessions/{sid}/steps/{step}/config", answer);
        _server.start();
    }
    ~ScriptedCloud() { _server.stop(); }
    std::string baseUrl() const { return _server.baseUrl(); }
    void answer(std::string body) {
        std::lock_guard lock(_mutex);
        _body = std::move(body);
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(_mutex);
        return _paths;
    }

private:
    server_kit::Server _server;
    std::mutex _mutex;
    std::string _body;
    std::vector<std::string> _paths;
};

}  // namespace

TEST(FacadeAnswers, ReportAnswersAreReadByTheirShape) {
    struct Case {
        std::string body;
        bool throws;
        bool success;
        std::optional<std::string> markdown;
    };
    const std::vector<Case> cases = {
        {R"({"markdown":"# R"})", false, true, "# R"},
        {R"({"success":false})", false, false, std::nullopt},
        {R"({"success":true,"report_id":"r-1","markdown":"m","verdict":"PASSED"})", false, true, "m"},
        {R"({"success":"yes"})", true, false, std::nullopt},
        {R"({"markdown":7})", true, false, std::nullopt},
        {R"({"report_id":12,"markdown":"m"})", true, false, std::nullopt},
    };
    ScriptedCloud cloud;
    CloudOstraneApi api(cloud.baseUrl());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        cloud.answer(c.body);
        if (c.throws) {
            EXPECT_THROW(runTask(api.generateReport("s-1")), std::invalid_argument);
            continue;
        }
        const GenerateReportResponse response = runTask(api.generateReport("s-1"));
        EXPECT_EQ(response.success, c.success);
        EXPECT_EQ(response.markdown, c.markdown);
    }
    // The facade's own session wins over the argument.
    api.sessionId = "own";
    cloud.answer("{}");
    runTask(api.generateReport("s-1"));
    EXPECT_EQ(cloud.paths().back(), "/api/v1/sessions/own/reports/generate");
}

TEST(FacadeAnswers, StepConfigNeedsAStepAndAListOfStrings) {
    ScriptedCloud cloud;
    CloudOstraneApi api(cloud.baseUrl());
    cloud.answer(R"({"step":"health.1","tests":["health.1.1","health.1.2"]})");
    EXPECT_EQ(runTask(api.getStepConfig("s-2")).tests,
              (std::vector<std::string>{"health.1.1", "health.1.2"}));
    EXPECT_EQ(cloud.paths().back(), "/api/v1/sessions/s-2/steps/health.1/config");
    for (const char* body : {R"({"step":"health.1","tests":["a",3]})", R"({"step":"health.1"})",
                             R"({"tests":["a"]})", R"({"step":"health.1","tests":"a"})"}) {
        cloud.answer(body);
        EXPECT_THROW(runTask(api.getStepConfig("s-2")), std::invalid_argument) << body;
    }
}
