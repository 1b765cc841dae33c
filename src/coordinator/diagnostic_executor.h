#pragma once

// Runs the diagnostics that the cloud service asks for while it analyses a session: polls the cloud
// every two seconds, runs each pending request on the named node's worker and posts the result back.

#include <QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/json.h"

class A2aClient;
class CloudClient;

class DiagnosticExecutor {
public:
    static constexpr Ms pollInterval{2000};

    // The clients and the clock are borrowed; executions already started keep using the clients
    // after stopPolling() or destruction, so they must outlive those too.
    DiagnosticExecutor(A2aClient& a2aClient, CloudClient& cloudClient,
                       std::map<std::string, std::string> nodeWorkerUrls, Clock& clock = systemClock());
    ~DiagnosticExecutor();
    DiagnosticExecutor(const DiagnosticExecutor&) = delete;
    DiagnosticExecutor& operator=(const DiagnosticExecutor&) = delete;

    void startPolling(const std::string& sessionId);
    void stopPolling();

    bool polling() const;
    const std::set<std::string>& inFlight() const;
    // Where the "[diagnostic_executor] ..." lines go; the debug console when not set.
    void setLogSink(std::function<void(const std::string&)> sink);

    QCoro::Task<void> _executeDiagnostic(std::string sessionId, Json request);

    struct State;

private:
    std::shared_ptr<State> _state;
};
