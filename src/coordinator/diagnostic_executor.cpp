#include "coordinator/diagnostic_executor.h"

#include <QDebug>
#include <exception>
#include <optional>

#include "api/a2a/a2a_client.h"
#include "api/cloud/cloud_client.h"
#include "core/errors.h"

// Shared with the ticks and executions, which may outlive the executor object.
struct DiagnosticExecutor::State {
    A2aClient* a2aClient;
    CloudClient* cloudClient;
    std::map<std::string, std::string> nodeWorkerUrls;
    Clock* clock;
    bool polling = false;
    std::string sessionId;
    Clock::CallId timer = 0;
    std::set<std::string> inFlight;
    std::function<void(const std::string&)> sink;

    void log(const std::string& line) const {
        if (sink) {
            sink(line);
        } else {
            qDebug().noquote() << QString::fromStdString(line);
        }
    }
};

namespace {

using State = DiagnosticExecutor::State;

std::string stringField(const Json& request, const char* key) {
    if (!request.is_object()) return {};
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QCoro::Task<void> execute(std::shared_ptr<State> state, std::string sessionId, Json request) {
    const std::string requestId = stringField(request, "request_id");
    const std::string node = stringField(request, "node_id");
    auto failure = [&](const std::string& error) {
        return Json{{"node_id", node}, {"status", "error"}, {"error", error}};
    };
    std::optional<std::string> error;
    auto url = state->nodeWorkerUrls.find(node);
    if (url == state->nodeWorkerUrls.end()) {
        state->log("[diagnostic_executor] no worker URL for node " + node);
        error = "No worker URL mapped for node " + node;
    } else {
        try {
            const std::string workerUrl = url->second;
            Json payload = Json::object();
            payload["test_id"] = "health.1.1";
            payload["node_id"] = node;
            auto answer = co_await state->a2aClient->sendMessage(workerUrl, payload, "host-check");
            Json result = Json::object();
            result["node_id"] = node;
            result["status"] = "completed";
            if (auto data = answer.firstData(); data && data->is_object()) {
                for (const auto& [key, value] : data->items()) result[key] = value;
            }
            state->log("[diagnostic_executor] completed " + requestId + " for " + node);
            co_await state->cloudClient->submitDiagnosticResult(sessionId, requestId, result);
            co_return;
        } catch (...) {
            error = errorText(std::current_exception());
            state->log("[diagnostic_executor] error executing " + requestId + ": " + *error);
        }
    }
    try {
        co_await state->cloudClient->submitDiagnosticResult(sessionId, requestId, failure(*error));
    } catch (...) {
        state->log("[diagnostic_executor] error executing " + requestId + ": " +
                   errorText(std::current_exception()));
    }
}

QCoro::Task<void> runTracked(std::shared_ptr<State> state, std::string sessionId, Json request, std::string id) {
    try {
        co_await execute(state, sessionId, std::move(request));
    } catch (...) {
        // execute() reports its own failures; nothing may keep the identifier in flight.
    }
    state->inFlight.erase(id);
}

QCoro::Task<void> tick(std::shared_ptr<State> state) {
    if (!state->polling) co_return;
    const std::string sessionId = state->sessionId;
    std::vector<Json> requests;
    try {
        requests = co_await state->cloudClient->getPendingDiagnostics(sessionId);
    } catch (...) {
        state->log("[diagnostic_executor] poll error: " + errorText(std::current_exception()));
        co_return;
    }
    for (auto& request : requests) {
        const std::string id = stringField(request, "request_id");
        if (id.empty() || state->inFlight.count(id)) continue;
        state->inFlight.insert(id);
        (void)runTracked(state, sessionId, std::move(request), id);
    }
}

void scheduleTick(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    state->timer = state->clock->callAfter(DiagnosticExecutor::pollInterval, [weak] {
        auto state = weak.lock();
        if (!state || !state->polling) return;
        scheduleTick(state);  // the next tick does not wait for this one
        (void)tick(state);
    });
}

}  // namespace

DiagnosticExecutor::DiagnosticExecutor(A2aClient& a2aClient, CloudClient& cloudClient,
                                       std::map<std::string, std::string> nodeWorkerUrls, Clock& clock)
    : _state(std::make_shared<State>()) {
    _state->a2aClient = &a2aClient;
    _state->cloudClient = &cloudClient;
    _state->nodeWorkerUrls = std::move(nodeWorkerUrls);
    _state->clock = &clock;
}

DiagnosticExecutor::~DiagnosticExecutor() {
    if (_state->polling) stopPolling();
}

void DiagnosticExecutor::startPolling(const std::string& sessionId) {
    if (_state->polling) return;
    _state->polling = true;
    _state->sessionId = sessionId;
    _state->log("[diagnostic_executor] started polling for session " + sessionId);
    scheduleTick(_state);
}

void DiagnosticExecutor::stopPolling() {
    _state->polling = false;
    if (_state->timer) _state->clock->cancelCall(_state->timer);
    _state->timer = 0;
    _state->log("[diagnostic_executor] stopped polling");
}

bool DiagnosticExecutor::polling() const { return _state->polling; }

const std::set<std::string>& DiagnosticExecutor::inFlight() const { return _state->inFlight; }

void DiagnosticExecutor::setLogSink(std::function<void(const std::string&)> sink) { _state->sink = std::move(sink); }

QCoro::Task<void> DiagnosticExecutor::_executeDiagnostic(std::string sessionId, Json request) {
    auto state = _state;
    co_await execute(state, std::move(sessionId), std::move(request));
}
