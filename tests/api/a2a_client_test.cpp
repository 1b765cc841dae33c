#include "api/a2a/a2a_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "server_kit/http_server.h"
#include "server_kit/keep_alive.h"
#include "support/run_task.h"

using testing_support::runTask;

namespace {

// An agent whose answer to each request is chosen by the test; it records what it received.
class FakeAgent {
public:
    using Answer = std::function<server_kit::Response(int attempt, const server_kit::Request&)>;

    FakeAgent() {
        for (const char* method : {"GET", "POST"}) {
            server.route(method, "/{path...}", [this](const server_kit::Request& r) { return _handle(r); });
            server.route(method, "/", [this](const server_kit::Request& r) { return _handle(r); });
        }
        server.start();
    }

    std::string url() const { return server.baseUrl(); }
    std::vector<server_kit::Request> received() {
        std::lock_guard lock(_mutex);
        return _received;
    }
    // Pieces of streamed answers handed to the connection so far.
    int chunksSent() const { return _chunks.load(); }

    Answer answer = [](int, const server_kit::Request&) {
        return server_kit::Response::json(Json::object());
    };
    server_kit::Server server;

private:
    server_kit::Response _handle(const server_kit::Request& request) {
        int attempt;
        {
            std::lock_guard lock(_mutex);
            _received.push_back(request);
            attempt = static_cast<int>(_received.size());
        }
        auto response = answer(attempt, request);
        if (response.stream) {
            response.stream = [this, inner = std::move(response.stream)](std::string& chunk) {
                const bool more = inner(chunk);
                if (more) ++_chunks;
                return more;
            };
        }
        return response;
    }

    std::mutex _mutex;
    std::vector<server_kit::Request> _received;
    std::atomic<int> _chunks{0};
};

server_kit::Response closeEarly() {
    server_kit::Response r;
    r.closeBeforeHeaders = true;
    return r;
}

Json rpcBody(const Json& result) { return {{"jsonrpc", "2.0"}, {"id", "1"}, {"result", result}}; }

server_kit::Response rpcResult(const Json& result) { return server_kit::Response::json(rpcBody(result)); }

const Json goodCard =
    Json::parse(R"({"name":"zarvo-agent","description":"node agent","url":"http://n/",)"
                R"("version":"1.0","skills":[{"id":"host-check","name":"Host","description":"d"}]})");

std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(A2aClient, SendsTheJsonRpcBodyWithSkillFirst) {
    FakeAgent agent;
    agent.answer = [](int, const server_kit::Request&) {
        return rpcResult(Json::parse(R"({"role":"agent","parts":[{"kind":"text","text":"ok"},)"
                                     R"({"type":"data","data":{"status":"PASSED"}}]})"));
    };
    A2aClient client;
    const Json data = Json::parse(R"({"test_id":"health.1.1","skill":"override","node_id":"gpu-node-01"})");
    const auto message = runTask(client.sendMessage(agent.url(), data, "host-check"));
    EXPECT_EQ(message.firstText(), "ok");
    EXPECT_EQ(message.firstData()->dump(), R"({"status":"PASSED"})");

    const auto received = agent.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/");
    EXPECT_EQ(received[0].header("content-type"), "application/json");
    EXPECT_EQ(received[0].header("connection"), "close");
    Json body = Json::parse(received[0].body);
    const auto id = body["id"].get<std::string>();
    const auto messageId = body["params"]["message"]["messageId"].get<std::string>();
    for (const auto& uuid : {id, messageId}) {
        EXPECT_EQ(uuid.size(), 36u);
        EXPECT_EQ(uuid[14], '4');
    }
    EXPECT_NE(id, messageId);
    body["id"] = "ID";
    body["params"]["message"]["messageId"] = "MID";
    EXPECT_EQ(body.dump(), R"({"jsonrpc":"2.0","id":"ID","method":"message/send","params":{"message":)"
                           R"({"messageId":"MID","role":"user","parts":[{"type":"data","data":)"
                           R"({"skill":"override","test_id":"health.1.1","node_id":"gpu-node-01"}}]}}})");
}

TEST(A2aClient, ReplyFailures) {
    struct Case {
        std::string name;
        server_kit::Response response;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"status 503", server_kit::Response::text("busy", 503), "A2aException: message/send failed: 503"},
        {"status 201", server_kit::Response::json(Json::object(), 201),
         "A2aException: message/send failed: 201"},
        {"error without message", server_kit::Response::json(Json::parse(R"({"error":{"code":-32000}})")),
         "A2aException: Unknown A2A error"},
        {"error with message",
         server_kit::Response::json(Json::parse(R"({"error":{"code":1,"message":"no skill"}})")),
         "A2aException: no skill"},
        {"error message not text", server_kit::Response::json(Json::parse(R"({"error":{"message":5}})")),
         "A2aException: Unknown A2A error"},
        {"error code not integer",
         server_kit::Response::json(Json::parse(R"({"error":{"code":"x","message":"m"}})")),
         "error \"code\" is not an integer"},
        {"not JSON", server_kit::Response::text("<html>", 200), "parse error"},
        {"not an object", server_kit::Response::json(Json::array()), "answer is not a JSON object"},
        {"no result", server_kit::Response::json(Json::object()), "answer has no \"result\""},
        {"result not object", server_kit::Response::json({{"result", "text"}}),
         "A2A result must be an object"},
        {"bad part", rpcResult(Json::parse(R"({"parts":[{"kind":"data","data":[]}]})")), "must be an object"},
        // Small on the wire, but deep enough to overflow any recursive walk of the decoded tree.
        {"nested too deep",
         server_kit::Response::text(R"({"jsonrpc":"2.0","id":"1","result":{"parts":[{"kind":"data","data":{"a":)" +
                                        std::string(200000, '[') + std::string(200000, ']') + "}}]}}",
                                    200, "application/json"),
         "JSON nested deeper than 128 levels"},
    };
    FakeAgent agent;
    A2aClient client;
    for (const auto& c : cases) {
        agent.answer = [&](int, const server_kit::Request&) { return c.response; };
        const auto error =
            errorOf([&] { runTask(client.sendMessage(agent.url(), Json::object(), "host-check")); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(A2aClient, FilePartsAndMissingPartsReadAsEmpty) {
    FakeAgent agent;
    agent.answer = [](int, const server_kit::Request&) {
        return rpcResult(
            Json::parse(R"({"parts":[{"kind":"file","file":{"uri":"x"}},{"type":"data","data":{}}]})"));
    };
    A2aClient client;
    const auto message = runTask(client.sendMessage(agent.url(), Json::object(), "gpu-metrics"));
    ASSERT_EQ(message.parts.size(), 2u);
    EXPECT_EQ(message.firstText(), "");
    agent.answer = [](int, const server_kit::Request&) { return rpcResult(Json::object()); };
    EXPECT_TRUE(runTask(client.sendMessage(agent.url(), Json::object(), "gpu-metrics")).parts.empty());
}

TEST(A2aClient, RetriesOnceWhenTheConnectionClosesBeforeTheHeaders) {
    FakeAgent agent;
    A2aClient client;
    // Once bad, then good: the good reply, and the resent request carries the same ids.
    agent.answer = [](int attempt, const server_kit::Request&) {
        return attempt == 1 ? closeEarly()
                            : rpcResult(Json::parse(R"({"parts":[{"kind":"text","text":"2nd"}]})"));
    };
    EXPECT_EQ(runTask(client.sendMessage(agent.url(), Json::object(), "host-check")).firstText(), "2nd");
    auto received = agent.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body, received[1].body);

    // Twice bad: the second error is final, and nothing is sent a third time.
    FakeAgent failing;
    failing.answer = [](int, const server_kit::Request&) { return closeEarly(); };
    const auto error =
        errorOf([&] { runTask(client.sendMessage(failing.url(), Json::object(), "host-check")); });
    EXPECT_NE(error.find("Connection closed before full header"), std::string::npos) << error;
    EXPECT_EQ(failing.received().size(), 2u);
    EXPECT_THROW(runTask(client.httpGet(failing.url() + "/health")), HttpTransportError);
    EXPECT_EQ(failing.received().size(), 4u);

    // Other failures are not retried.
    FakeAgent broken;
    broken.answer = [](int, const server_kit::Request&) {
        auto r = server_kit::Response::text(std::string(1000, 'x'));
        r.breakAfterBytes = 10;
        return r;
    };
    EXPECT_THROW(runTask(client.sendMessage(broken.url(), Json::object(), "host-check")), HttpTransportError);
    EXPECT_EQ(broken.received().size(), 1u);
}

TEST(A2aClient, DiscoverFetchesAndValidatesTheCard) {
    FakeAgent agent;
    agent.answer = [](int, const server_kit::Request& r) {
        if (r.path != "/.well-known/agent.json") return server_kit::Response::error(404, "Not found");
        return server_kit::Response::json(goodCard);
    };
    A2aClient client;
    EXPECT_EQ(runTask(client.discover(agent.url())).name, "zarvo-agent");
    EXPECT_EQ(runTask(client.discover(agent.url() + "/")).skills.size(), 1u);
    for (const auto& r : agent.received()) {
        EXPECT_EQ(r.path, "/.well-known/agent.json");
        EXPECT_EQ(r.header("connection"), "close");
    }
    EXPECT_EQ(errorOf([&] { runTask(client.discover(agent.url() + "/sub")); }),
              "A2aException: Agent card fetch failed: 404");

    Json bad = goodCard;
    bad["skills"][0].erase("description");
    agent.answer = [&](int, const server_kit::Request&) { return server_kit::Response::json(bad); };
    EXPECT_THROW(runTask(client.discover(agent.url())), std::invalid_argument);
}

TEST(A2aClient, HttpGetIsTrueOnlyFor200) {
    FakeAgent agent;
    agent.answer = [](int, const server_kit::Request& r) {
        return server_kit::Response::text("x", r.path == "/health" ? 200 : r.path == "/created" ? 201 : 500);
    };
    A2aClient client;
    EXPECT_TRUE(runTask(client.httpGet(agent.url() + "/health")));
    EXPECT_FALSE(runTask(client.httpGet(agent.url() + "/created")));
    EXPECT_FALSE(runTask(client.httpGet(agent.url() + "/other")));
    EXPECT_THROW(runTask(client.httpGet("http://127.0.0.1:1/health")), HttpTransportError);
}

TEST(A2aClient, SilentWorkerFailsWithATimeoutAndCloseAbortsRequests) {
    FakeAgent agent;
    agent.answer = [](int, const server_kit::Request&) {
        server_kit::Response r;
        r.stall = true;
        return r;
    };
    SystemClock clock;
    A2aClient::Settings settings;
    settings.messageStall = Ms(200);
    A2aClient client(clock, settings);
    const auto error =
        errorOf([&] { runTask(client.sendMessage(agent.url(), Json::object(), "host-check")); });
    EXPECT_EQ(error.rfind("TimeoutException: POST " + agent.url(), 0), 0u) << error;

    auto pending = client.discover(agent.url());
    testing_support::spinUntil([&] { return agent.received().size() == 2; });
    client.close();
    EXPECT_THROW(runTask(std::move(pending)), HttpTransportError);
    agent.server.stop();
}

namespace {

// Work on a peer's thread that waits until the test opens the gate; opened at the latest when the gate
// goes out of scope, so that no peer thread is left waiting behind a failed test.
class Gate {
public:
    ~Gate() { open(); }
    void open() const {
        {
            std::lock_guard lock(_state->mutex);
            _state->open = true;
        }
        _state->changed.notify_all();
    }
    std::function<void()> waiter() const {
        return [state = _state] {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->open; });
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

// How a request left running while the test drives the clock ended, and when on that clock.
struct Outcome {
    bool done = false;
    std::optional<A2aMessage> message;
    std::string error;
    Ms at{0};
};

std::shared_ptr<Outcome> watch(QCoro::Task<A2aMessage> task, const Clock& clock) {
    auto outcome = std::make_shared<Outcome>();
    [](QCoro::Task<A2aMessage> t, std::shared_ptr<Outcome> out, const Clock& c) -> QCoro::Task<void> {
        try {
            out->message = co_await t;
        } catch (const std::exception& e) {
            out->error = e.what();
        }
        out->at = c.now();
        out->done = true;
    }(std::move(task), outcome, clock);
    return outcome;
}

// Moves the driven clock on a minute at a time until the request ends or `until`. A peer that streams
// does so on its own real-time pace; each step first waits until it has handed over two more pieces,
// so the first of them is in the client's socket and every minute of driven time hears from the peer.
void drive(ManualClock& clock, FakeAgent& peer, bool peerStreams, const Outcome& outcome, Ms until) {
    while (!outcome.done && clock.now() < until) {
        const int sent = peer.chunksSent();
        if (peerStreams) {
            testing_support::spinUntil([&] { return outcome.done || peer.chunksSent() >= sent + 2; },
                                       std::chrono::seconds(2));
        }
        clock.advance(std::chrono::minutes(1));
    }
}

}  // namespace

TEST(A2aClientLimits, TwoHourWorkloadKeptAliveByTheWorkerCompletes) {
    ManualClock clock;
    FakeAgent agent;
    Gate workload;
    agent.answer = [&](int, const server_kit::Request&) {
        auto runs = workload.waiter();
        return server_kit::jsonKeptAlive(
            [runs] {
                runs();
                return rpcBody(Json::parse(R"({"parts":[{"kind":"data","data":{"status":"PASSED"}}]})"));
            },
            {Ms(5), Ms(5)});
    };
    A2aClient client(clock);
    clock.callAfter(std::chrono::hours(2), [&] { workload.open(); });
    const Json payload = {{"test_id", "training.burn_in"}};  // the agent's own limit: two hours
    const auto outcome = watch(client.sendMessage(agent.url(), payload, "container-workload"), clock);
    drive(clock, agent, true, *outcome, std::chrono::hours(3));
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, "");
    // Within the minute of driven time in which the workload ended.
    EXPECT_GE(outcome->at, std::chrono::hours(2));
    EXPECT_LE(outcome->at, std::chrono::hours(2) + std::chrono::minutes(1));
    ASSERT_TRUE(outcome->message.has_value());
    EXPECT_EQ(outcome->message->firstData().value_or(Json())["status"], "PASSED");
    EXPECT_GT(agent.chunksSent(), 120) << "the answer came with blanks ahead of it";
    agent.server.stop();
}

TEST(A2aClientLimits, SilentAndTricklingWorkersEndWithATimeout) {
    struct Case {
        std::string name;
        bool trickles;
        Json payload;
        Ms endsAt;
        std::string error;
    };
    using std::chrono::minutes;
    const std::vector<Case> cases = {
        {"silent", false, {{"test_id", "stress.gemm"}}, minutes(30), "no data received for 1800.000 s"},
        {"trickling past its own limit", true, {{"test_id", "t"}, {"timeout_seconds", 3600}}, minutes(70),
         "no complete answer within 4200.000 s"},
        {"trickling with no limit of its own", true, {{"test_id", "stress.gemm"}}, minutes(130),
         "no complete answer within 7800.000 s"},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        FakeAgent agent;
        agent.answer = [&](int, const server_kit::Request&) {
            server_kit::Response r;
            r.stall = !c.trickles;
            if (c.trickles) {
                r.stream = [](std::string& chunk) {
                    std::this_thread::sleep_for(Ms(5));
                    chunk = " ";
                    return true;
                };
            }
            return r;
        };
        A2aClient client(clock);
        const auto outcome = watch(client.sendMessage(agent.url(), c.payload, "container-workload"), clock);
        ASSERT_TRUE(testing_support::spinUntil([&] { return agent.received().size() == 1; })) << c.name;
        drive(clock, agent, c.trickles, *outcome, std::chrono::hours(3));
        EXPECT_TRUE(outcome->done) << c.name;
        EXPECT_EQ(outcome->at, c.endsAt) << c.name;
        EXPECT_EQ(outcome->error, "TimeoutException: POST " + agent.url() + ": " + c.error) << c.name;
        agent.server.stop();
    }
}
