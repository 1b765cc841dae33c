/*
 * Both fakes register their handlers and start listening in the constructor, on a port read back
 * from the server when a URL is asked for. A handler stores the request under the mutex before it
 * picks an answer, so tests can see requests whose answer is delayed, stalled or an error. The
 * worker tries its script first and then a fixed chain of checks on test id and skill; the cloud
 * tries an installed handler, then rejectAll, then a stock reply. Set the worker's switches and
 * script before traffic arrives, because its mutex covers just the request list.
 */
#pragma once

// Fake node agents and a fake cloud service for the engine's tests, served in the test process on
// loopback. The agents answer A2A "message/send" from a script; both record every request.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "server_kit/http_server.h"

namespace fakes {

using server_kit::Response;

// The A2A answer with a text part and a data part.
inline Response a2aAnswer(const Json& id, const std::string& text, const Json& data) {
    // With empty text the data part is parts[0]; otherwise it follows the text as parts[1].
    // Readers should therefore find parts by kind, not position.
    Json parts = Json::array();
    if (!text.empty()) parts.push_back(Json{{"kind", "text"}, {"text", text}});
    parts.push_back(Json{{"kind", "data"}, {"data", data}});
    return Response::json(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json{{"role", "agent"}, {"parts", parts}}}});
}

// The failure travels as an "error" member in place of "result", inside an ordinary JSON response,
// unlike the cloud's rejection, which uses an HTTP status.
inline Response a2aError(const Json& id, const std::string& message) {
    return Response::json(
        Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32000}, {"message", message}}}});
}

class FakeWorker {
public:
    // Returning an answer overrides the default behaviour for that request.
    using Script = std::function<std::optional<Response>(const Json& data, const Json& id)>;

    // The index goes into the host name, the stress metric and the node IP, so a test can tell
    // which worker an answer came from.
    explicit FakeWorker(int index, std::size_t maxConnections = 1024)
        : _index(index), _server(server_kit::Options{"127.0.0.1", 0, 1 << 20, maxConnections, {}}) {
        // The handler keeps this pointer, so the object must stay where it was built; the mutex
        // member already rules out copying and moving.
        _server.route("POST", "/", [this](const server_kit::Request& request) { return _answer(request); });
        _server.start();
    }
    // Stops the server while the mutex and request list still exist. Left to member destruction,
    // they would go before _server, which is declared ahead of them.
    ~FakeWorker() { _server.stop(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_server.port()) + "/"; }
    int index() const { return _index; }

    // Tests (exact ids) this worker fails, and the kinds of failure.
    std::set<std::string> failing;
    // Precedence for an id in several sets is hanging, then a2aErrors, then failing. The failing
    // set has no effect on nfs_setup ids or on the inventory and metrics skills, which are
    // answered before it is consulted.
    std::set<std::string> a2aErrors;
    std::set<std::string> hanging;
    bool nfsMounted = true;   // answers the NFS inspection with a cluster-wide share
    // When false, gpu-metrics returns an empty list; inventory-collection still lists one GPU.
    bool reportsGpus = true;
    Script script;

    // Returns a copy, so callers can inspect it without the lock while more requests come in.
    std::vector<Json> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    // The predicate runs with the mutex held, so it must not call requests() or count() on the
    // same worker: std::mutex is not recursive.
    std::size_t count(const std::function<bool(const Json&)>& pred) const {
        std::lock_guard lock(_mutex);
        std::size_t n = 0;
        for (const auto& r : _requests) n += pred(r) ? 1 : 0;
        return n;
    }
    std::size_t countSkill(const std::string& skill) const {
        return count([&](const Json& r) { return r.value("skill", "") == skill; });
    }
    // Prefix match: "nfs_setup." also counts "nfs_setup.inspect.node_ip". A request without a
    // test_id is treated as having an empty one.
    std::size_t countTests(const std::string& prefix) const {
        return count([&](const Json& r) { return r.value("test_id", "").rfind(prefix, 0) == 0; });
    }

private:
    Response _answer(const server_kit::Request& request) {
        const Json body = request.json();
        const Json id = body.value("id", Json());
        // The message must carry its data in the first part; unlike id, which defaults to null,
        // this path has no fallback.
        const Json data = body["params"]["message"]["parts"][0]["data"];
        {
            // The lock ends with this block, so a script may be slow or call requests() without
            // blocking or deadlocking.
            std::lock_guard lock(_mutex);
            _requests.push_back(data);
        }
        if (script) {
            // A script that returns nullopt has only observed the request, and the defaults below
            // still answer it.
            if (auto answer = script(data, id)) return *answer;
        }
        const std::string skill = data.value("skill", "");
        const std::string test = data.value("test_id", "");
        const std::string node = data.value("node_id", "");
        if (hanging.count(test)) {
            Response stalled;
            stalled.stall = true;
            return stalled;
        }
        if (a2aErrors.count(test)) return a2aError(id, "agent busy on " + node);
        if (skill == "inventory-collection") {
            return a2aAnswer(id, "", Json{{"hostname", "host" + std::to_string(_index)},
                                          {"gpus", Json::array({Json{{"memory_mb", 81920},
                                                                     {"power_w", 300},
                                                                     {"temperature_c", 50},
                                                                     {"utilization_pct", 10}}})}});
        }
        if (skill == "gpu-metrics") {
            if (!reportsGpus) return a2aAnswer(id, "", Json{{"gpus", Json::array()}});
            return a2aAnswer(id, "", Json{{"gpus", Json::array({Json{{"power_w", 350},
                                                                     {"temperature_c", 60},
                                                                     {"utilization_pct", 90},
                                                                     {"vram_used_mb", 40960}}})}});
        }
        // Must come before the shorter "nfs_setup." test, which would also match inspection ids
        // and answer them with MOUNT_OK.
        if (test.rfind("nfs_setup.inspect.", 0) == 0) return _inspection(id, test);
        if (test.rfind("nfs_setup.", 0) == 0) return a2aAnswer(id, "MOUNT_OK", Json{{"exit_code", 0}});
        // A failed test is still a successful A2A answer; the failure is told by the status and
        // error_message in its data part.
        if (failing.count(test)) {
            return a2aAnswer(id, "log of " + test,
                             Json{{"status", "FAILED"}, {"error_message", test + " broke on " + node},
                                  {"metrics", Json::object()}});
        }
        Json metrics = Json::object();
        // Differs per worker: index 3 reports 603.0, so averages and rankings over workers have
        // distinct inputs.
        if (test == "stress.gemm") metrics["tflops_avg"] = 600.0 + _index;
        if (test.rfind("inference.", 0) == 0) metrics["throughput_tokens_per_sec"] = 1000.0;
        return a2aAnswer(id, "ok " + test, Json{{"status", "PASSED"}, {"metrics", metrics}, {"duration_seconds", 1.5}});
    }

    // An id matching none of these leaves the text empty, so the answer has just the data part
    // with exit_code 0.
    Response _inspection(const Json& id, const std::string& test) {
        std::string text;
        if (test == "nfs_setup.inspect.disk_space") text = "Avail Mounted on Type\n 500G / ext4\n";
        if (test == "nfs_setup.inspect.block_devices") text = R"({"blockdevices": []})";
        if (test == "nfs_setup.inspect.gpu_check") text = "GPU 0: NVIDIA H100\n";
        if (test == "nfs_setup.inspect.existing_nfs") text = nfsMounted ? "/mnt/shared 10.0.0.1:/mnt/shared\n" : "NONE\n";
        // The last octet is the index plus 10, so worker 2 ends in 12 and stays clear of the
        // share's server, which ends in 1.
        if (test == "nfs_setup.inspect.node_ip") text = "10.0.0." + std::to_string(_index + 10) + "\n";
        return a2aAnswer(id, text, Json{{"exit_code", 0}});
    }

    int _index;
    server_kit::Server _server;
    mutable std::mutex _mutex;
    std::vector<Json> _requests;
};

// A request without a body has a null body here; one that is not valid JSON has a discarded value,
// as parsing is told not to throw.
struct CloudRequest {
    std::string method;
    std::string path;
    Json body;
};

class FakeCloud {
public:
    FakeCloud() {
        for (const char* method : {"GET", "POST"}) {
            // One catch-all route per method, so tests can check the exact path the client chose
            // instead of getting a routing error.
            _server.route(method, "/{path...}", [this](const server_kit::Request& r) {
                Json body = r.body.empty() ? Json() : Json::parse(r.body, nullptr, false);
                std::function<Response(const CloudRequest&)> handler;
                CloudRequest recorded{r.method, r.path, body};
                {
                    std::lock_guard lock(_mutex);
                    _requests.push_back(recorded);
                    // Copied under the lock and called after it is released, so a handler can read
                    // requests() and setAnswer can swap it during a call.
                    handler = answer;
                }
                if (handler) return handler(recorded);
                // Reached only when no handler is installed; a handler set by setAnswer takes over
                // even if rejectAll is true.
                if (rejectAll) return Response::error(500, "store offline");
                return Response::json(Json{{"inserted", 1}});
            });
        }
        _server.start();
    }
    // As with the worker, stopping here comes before the members used by the handler are
    // destroyed.
    ~FakeCloud() { _server.stop(); }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(_server.port()); }
    std::vector<CloudRequest> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    // Applies to requests that copy the handler afterwards; one already being answered keeps the
    // old one. Passing an empty function brings back the default replies.
    void setAnswer(std::function<Response(const CloudRequest&)> handler) {
        std::lock_guard lock(_mutex);
        answer = std::move(handler);
    }

    // Atomic because the test flips it while server handlers read it outside the mutex.
    std::atomic<bool> rejectAll{false};

private:
    server_kit::Server _server;
    mutable std::mutex _mutex;
    std::vector<CloudRequest> _requests;
    // Guarded by _mutex, like the request list.
    std::function<Response(const CloudRequest&)> answer;
};

}  // namespace fakes
