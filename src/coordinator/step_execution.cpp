#include "coordinator/step_execution.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <map>

#include "api/a2a/a2a_client.h"
#include "coordinator/detached.h"
#include "core/errors.h"

namespace engine {

namespace {

// Failure kinds a worker would be asked to simulate, per step.
std::string injectedFailureKind(const std::string& step) {
    static const std::map<std::string, std::vector<std::string>> kinds = {
        {"R1", {"true"}},
        {"R2", {"inference_slow", "inference_latency", "gpu_oom"}},
        {"R3", {"training_nan", "training_slow"}},
        {"R4", {"stress_xid", "stress_ecc", "thermal_throttle"}},
        {"R5", {"network_link_flap", "network_pfc_storm", "low_bandwidth"}},
    };
    auto it = kinds.find(step);
    if (it == kinds.end()) return "true";
    return it->second[static_cast<std::size_t>(std::rand()) % it->second.size()];
}

Json answeredRecord(const std::string& testId, const std::string& node, const A2aMessage& answer) {
    Json data = Json::object();
    data["stdout"] = answer.firstText().value_or("");
    data["exit_code"] = 0;
    if (auto extra = answer.firstData(); extra && extra->is_object()) {
        for (const auto& [key, value] : extra->items()) data[key] = value;
    }
    return Json{{"test_id", testId}, {"node", node}, {"data", std::move(data)}};
}

Json failedRecord(const std::string& testId, const std::string& node, const std::string& error) {
    return Json{{"test_id", testId},
                {"node", node},
                {"data", Json{{"status", "FAILED"}, {"error", error}, {"exit_code", 1}}}};
}

// Runs one request on its own and queues its record; never throws. Parameters by value: the frame
// that started it may be gone before the answer arrives.
QCoro::Task<void> requestInto(std::shared_ptr<ArrivalQueue<Json>> arrivals, A2aClient& client, std::string url,
                              Json request, std::string skill, std::string testId, std::string node) {
    Json record;
    try {
        auto answer = co_await client.sendMessage(url, request, skill);
        record = answeredRecord(testId, node, answer);
    } catch (...) {
        record = failedRecord(testId, node, errorText(std::current_exception()));
    }
    arrivals->push(std::move(record));
}

}  // namespace

StepExecution::StepExecution(A2aClient& client, std::shared_ptr<const WorkerTopology> topology)
    : _client(&client), _topology(std::move(topology)) {}

Json StepExecution::buildRequest(const std::string& step, const std::string& testId,
                                 const std::vector<std::string>& urls, std::size_t position) const {
    Json request = _topology->buildRequest(testId, urls, position);
    if (_injectFailures.count({testId, position})) {
        // The key follows node_id.
        Json withKey = Json::object();
        for (auto& [key, value] : request.items()) {
            withKey[key] = value;
            if (key == "node_id") withKey["inject_failure"] = injectedFailureKind(step);
        }
        request = std::move(withKey);
    }
    return request;
}

QCoro::AsyncGenerator<Json> StepExecution::run(ReverseStep step, std::vector<std::string> urls) const {
    for (const auto& testId : step.tests) {
        auto arrivals = std::make_shared<ArrivalQueue<Json>>();
        for (std::size_t position = 0; position < urls.size(); ++position) {
            Json request = buildRequest(step.step, testId, urls, position);
            std::string node = request["node_id"].get<std::string>();
            (void)requestInto(arrivals, *_client, urls[position], std::move(request), step.skill, testId, std::move(node));
        }
        for (std::size_t received = 0; received < urls.size(); ++received) {
            if (arrivals->empty()) co_await nextArrival(arrivals);
            Json record = arrivals->pop();
            co_yield record;
        }
    }
}

}  // namespace engine
