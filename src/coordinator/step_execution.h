#pragma once

// Step execution over A2A: every test of a step goes to every listed worker at once, multi-node tests
// carry the rendezvous settings, and each answer or error becomes one test result record.

#include <QCoroAsyncGenerator>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/step_config.h"
#include "core/json.h"

class A2aClient;

namespace engine {

// The coordinator's fixed view of its workers, shared by step execution and bisection.
struct WorkerTopology {
    std::vector<std::string> workerUrls;
    std::vector<std::string> peerIps;
    std::vector<std::string> nodeIds;
    std::int64_t portSeed = 0;

    // The data part of the request for one test on the worker at position within urls.
    Json buildRequest(const std::string& testId, const std::vector<std::string>& urls, std::size_t position) const;

    std::string _nodeIdForUrl(const std::string& url, std::size_t position) const;
    std::string _resolveMasterAddr(const std::vector<std::string>& urls) const;
    int _resolveMasterPort(const std::string& testId) const;

    static bool _isLoopbackHost(const std::string& value);
    static std::string _extractHost(const std::string& url);
};

class StepExecution {
public:
    // The client must outlive every stream this object hands out.
    StepExecution(A2aClient& client, std::shared_ptr<const WorkerTopology> topology);

    const WorkerTopology& topology() const { return *_topology; }

    // One record per (test, worker): tests in order, each test on all listed workers at once, records
    // in arrival order. The next test starts only after the consumer took every record of this one.
    // Dropping the stream ends it at its next record; outstanding answers are ignored.
    QCoro::AsyncGenerator<Json> run(ReverseStep step, std::vector<std::string> urls) const;

    // The request of the topology, plus "inject_failure" for the pairs held in the injection set.
    Json buildRequest(const std::string& step, const std::string& testId, const std::vector<std::string>& urls,
                      std::size_t position) const;
    std::string _nodeIdForUrl(const std::string& url, std::size_t position) const {
        return _topology->_nodeIdForUrl(url, position);
    }

private:
    A2aClient* _client;
    std::shared_ptr<const WorkerTopology> _topology;
    // (test, worker position) pairs that would carry "inject_failure". Failure injection is not
    // offered, so the set stays empty and the key is never sent.
    std::set<std::pair<std::string, std::size_t>> _injectFailures;
};

// "gpu-node-" and position + 1, at least two digits.
std::string generatedNodeId(std::size_t position);

}  // namespace engine
