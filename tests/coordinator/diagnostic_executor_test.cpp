/*
 * Drives DiagnosticExecutor against a loopback cloud and worker, with a manual clock deciding when
 * polls fall due and real time governing how long answers take. A tick makes the executor fetch
 * the pending list, run the mapped node's check and post the result back under the session's path.
 * Since that work finishes asynchronously, the tests advance the clock first and then spin on what
 * the fakes recorded, the log or the in-flight set before asserting.
 */
#include <gtest/gtest.h>

#include "api/a2a/a2a_client.h"
#include "api/cloud/cloud_client.h"
#include "coordinator/diagnostic_executor.h"
#include "fake_peers.h"
#include "support/run_task.h"

using fakes::CloudRequest;
using server_kit::Response;
using testing_support::spinUntil;

namespace {

// Members are destroyed in reverse order, so both clients go before the fakes they talk to. Tests
// declare their executor after the Rig, which destroys it first, while the clients and clock
// passed to it still exist.
struct Rig {
    ManualClock clock;
    std::vector<std::string> log;  // outlives the clients: executions still running when they close log here
    fakes::FakeCloud cloud;
    fakes::FakeWorker worker{0};
    A2aClient a2a{clock};
    CloudClient cloudClient{cloud.baseUrl(), clock};

    // The log sink captures this Rig, so an executor made here must not outlive it. A node absent
    // from urls has no worker to run its request.
    std::unique_ptr<DiagnosticExecutor> make(std::map<std::string, std::string> urls) {
        auto executor = std::make_unique<DiagnosticExecutor>(a2a, cloudClient, std::move(urls), clock);
        executor->setLogSink([this](const std::string& line) { log.push_back(line); });
        return executor;
    }
    // Every GET gets the same list, even after a result was posted, so a finished request stays
    // pending. POSTs get an empty object.
    void pending(Json requests) {
        cloud.setAnswer([requests](const CloudRequest& r) {
            if (r.method == "GET") return Response::json(Json{{"requests", requests}});
            return Response::json(Json::object());
        });
    }
    // Results come in the order the cloud received them, which need not be the order of the
    // pending list.
    std::vector<Json> posted() const {
        std::vector<Json> out;
        for (const auto& r : cloud.requests()) {
            if (r.method == "POST") out.push_back(Json{{"path", r.path}, {"body", r.body}});
        }
        return out;
    }
    // The cloud records a request before choosing its answer, so a rejected poll counts too.
    std::size_t polls() const {
        std::size_t n = 0;
        for (const auto& r : cloud.requests()) n += r.method == "GET" ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST(DiagnosticExecutor, ARequestStillRunningIsNotStartedAgain) {
    Rig s;
    s.worker.script = [](const Json& data, const Json& id) -> std::optional<Response> {
        // The worker sends its own node_id to show that its fields win over the node_id the
        // executor would report.
        auto answer = fakes::a2aAnswer(id, "", Json{{"status", "PASSED"}, {"node_id", "overridden"}, {"gpu", 8}});
        // 400 ms of real time outlasts both ticks below, which wait about 50 ms each, so r1 is
        // still running when the second poll lists it again.
        answer.delay = std::chrono::milliseconds(400);
        (void)data;
        return answer;
    };
    s.pending(Json::array({Json{{"request_id", "r1"}, {"node_id", "gpu-node-01"}}}));
    auto executor = s.make({{"gpu-node-01", s.worker.url()}});
    executor->startPolling("sess-9");
    for (int tick = 1; tick <= 2; ++tick) {
        s.clock.advance(Ms(2000));
        ASSERT_TRUE(spinUntil([&] { return s.polls() == static_cast<std::size_t>(tick); }));
        // The predicate never holds, so this waits out the full 50 ms and gives a wrongly started
        // duplicate time to reach the worker.
        spinUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    EXPECT_EQ(s.worker.requests().size(), 1u);
    EXPECT_EQ(executor->inFlight(), std::set<std::string>{"r1"});
    ASSERT_TRUE(spinUntil([&] { return s.posted().size() == 1; }));
    // Waited for separately, because the cloud can record the post before the executor drops r1
    // from the set.
    ASSERT_TRUE(spinUntil([&] { return executor->inFlight().empty(); }));
    EXPECT_EQ(s.worker.requests()[0].dump(), R"({"skill":"host-check","test_id":"health.1.1","node_id":"gpu-node-01"})");
    EXPECT_EQ(s.posted()[0]["path"], "/api/v1/sessions/sess-9/diagnostics/r1/result");
    // Comparing the dumped text also fixes key order: node_id comes first although the worker sent
    // status first.
    EXPECT_EQ(s.posted()[0]["body"].dump(),
              R"({"result":{"node_id":"overridden","status":"PASSED","gpu":8}})");
    // Still listed as pending: a later tick runs it again.
    s.clock.advance(Ms(2000));
    ASSERT_TRUE(spinUntil([&] { return s.worker.requests().size() == 2; }));
    // The second run is still held by its delay here; stopping ends the polling but lets that run
    // finish and post.
    executor->stopPolling();
    ASSERT_TRUE(spinUntil([&] { return executor->inFlight().empty() && s.posted().size() == 2; }));
}

TEST(DiagnosticExecutor, SkippedMissingAndUnreachableRequests) {
    Rig s;
    // Four entries should give two posts: the empty and the absent request_id are skipped, r2 has
    // no mapped worker, and r3 maps to a port where nothing is expected to listen.
    s.pending(Json::array({Json{{"request_id", ""}, {"node_id", "gpu-node-01"}}, Json{{"node_id", "gpu-node-01"}},
                           Json{{"request_id", "r2"}, {"node_id", "gpu-node-07"}},
                           Json{{"request_id", "r3"}, {"node_id", "gpu-node-02"}}}));
    auto executor = s.make({{"gpu-node-01", s.worker.url()}, {"gpu-node-02", "http://127.0.0.1:1/"}});
    executor->startPolling("s");
    s.clock.advance(Ms(2000));
    ASSERT_TRUE(spinUntil([&] { return s.posted().size() == 2 && executor->inFlight().empty(); }));
    executor->stopPolling();
    EXPECT_EQ(s.worker.requests().size(), 0u);
    // Keyed by path because r2 and r3 may finish in either order.
    std::map<std::string, Json> byPath;
    for (const auto& p : s.posted()) byPath[p["path"]] = p["body"]["result"];
    EXPECT_EQ(byPath["/api/v1/sessions/s/diagnostics/r2/result"].dump(),
              R"({"node_id":"gpu-node-07","status":"error","error":"No worker URL mapped for node gpu-node-07"})");
    const Json unreachable = byPath["/api/v1/sessions/s/diagnostics/r3/result"];
    EXPECT_EQ(unreachable["status"], "error");
    // The wording of a connection failure varies, so only its presence is checked here; the log
    // check below then demands the very same text.
    EXPECT_FALSE(unreachable["error"].get<std::string>().empty());
    EXPECT_NE(std::find(s.log.begin(), s.log.end(), "[diagnostic_executor] no worker URL for node gpu-node-07"),
              s.log.end());
    EXPECT_NE(std::find(s.log.begin(), s.log.end(),
                        "[diagnostic_executor] error executing r3: " + unreachable["error"].get<std::string>()),
              s.log.end());
}

TEST(DiagnosticExecutor, OneTimerFirstPollAfterTwoSecondsAndStopLogs) {
    Rig s;
    auto idle = s.make({});
    // Stopping without a start still logs its line and must leave no timer behind.
    idle->stopPolling();
    EXPECT_EQ(s.log, std::vector<std::string>{"[diagnostic_executor] stopped polling"});
    EXPECT_EQ(s.clock.pendingCalls(), 0u);

    s.log.clear();
    // No answer handler is installed in this test, so this flag makes each poll fail with a 500.
    s.cloud.rejectAll = true;
    auto executor = s.make({});
    executor->startPolling("abc");
    // A repeated start must add neither a timer nor a log line: a second "started" line would land
    // in log[1] and fail the poll error check.
    executor->startPolling("abc");
    EXPECT_EQ(s.clock.pendingCalls(), 1u);
    EXPECT_TRUE(executor->polling());
    // 1999 ms is one short of the interval; the extra 1 ms further down reaches 2000 and triggers
    // the first poll.
    s.clock.advance(Ms(1999));
    spinUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(s.polls(), 0u);
    s.clock.advance(Ms(1));
    ASSERT_TRUE(spinUntil([&] { return s.log.size() == 2; }));
    EXPECT_EQ(s.log[0], "[diagnostic_executor] started polling for session abc");
    EXPECT_EQ(s.log[1].rfind("[diagnostic_executor] poll error: ", 0), 0u);
    executor->stopPolling();
    EXPECT_FALSE(executor->polling());
    // Long enough for five more polls at 2000 ms apart, so a count still at 1 shows the timer is
    // gone.
    s.clock.advance(Ms(10000));
    spinUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(s.polls(), 1u);
}

TEST(DiagnosticExecutor, ClosingTheClientsEndsExecutionsInFlight) {
    Rig s;
    s.worker.script = [](const Json&, const Json& id) -> std::optional<Response> {
        auto answer = fakes::a2aAnswer(id, "", Json{{"status", "PASSED"}});
        // Holds the answer back so that the clients close while the execution is waiting for it.
        answer.delay = std::chrono::milliseconds(300);
        return answer;
    };
    s.pending(Json::array({Json{{"request_id", "r1"}, {"node_id", "gpu-node-01"}}}));
    auto executor = s.make({{"gpu-node-01", s.worker.url()}});
    executor->startPolling("s");
    s.clock.advance(Ms(2000));
    // Closing any earlier could hit the execution before its request had reached the worker.
    ASSERT_TRUE(spinUntil([&] { return s.worker.requests().size() == 1; }));
    executor->stopPolling();
    s.a2a.close();
    s.cloudClient.close();
    ASSERT_TRUE(spinUntil([&] { return executor->inFlight().empty(); }));
    // Searches the whole log, since start and stop lines are there too, and matches the prefix
    // only because the error text is left open.
    EXPECT_NE(std::find_if(s.log.begin(), s.log.end(),
                           [](const std::string& l) { return l.rfind("[diagnostic_executor] error executing r1: ", 0) == 0; }),
              s.log.end());
}
