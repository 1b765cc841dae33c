#include "cli/observing_api.h"

ObservingApi::ObservingApi(std::unique_ptr<OstraneApi> inner, EventObserver onEvent)
    : _inner(std::move(inner)), _onEvent(std::move(onEvent)) {}

// Plain forwarding: the inner tasks are eager, so handing them back keeps their timing unchanged.
QCoro::Task<Json> ObservingApi::ensureSession() { return _inner->ensureSession(); }
QCoro::Task<Json> ObservingApi::submitClusterIps(std::vector<std::string> clusterIps) {
    return _inner->submitClusterIps(std::move(clusterIps));
}
QCoro::Task<Json> ObservingApi::testNodes() { return _inner->testNodes(); }
QCoro::Task<StepConfigResponse> ObservingApi::getStepConfig(std::string sessionId) {
    return _inner->getStepConfig(std::move(sessionId));
}
QCoro::Task<void> ObservingApi::heartbeat(std::string sessionId) {
    return _inner->heartbeat(std::move(sessionId));
}
QCoro::Task<void> ObservingApi::cancelSession(std::string sessionId) {
    return _inner->cancelSession(std::move(sessionId));
}
QCoro::Task<Json> ObservingApi::deployAgents() { return _inner->deployAgents(); }
QCoro::Task<Json> ObservingApi::startAgents() { return _inner->startAgents(); }
QCoro::Task<std::vector<AgentCard>> ObservingApi::discoverWorkers() { return _inner->discoverWorkers(); }

QCoro::AsyncGenerator<ValidationEvent> ObservingApi::runValidationStream(PauseQuery isPaused,
                                                                         BeforeStepCallback onBeforeStep,
                                                                         int round, std::string sessionId) {
    // Pulled one event at a time like the inner stream, so its back-pressure and cancellation (this
    // generator's destruction destroys the inner one) stay as they are.
    auto stream = _inner->runValidationStream(std::move(isPaused), std::move(onBeforeStep), round,
                                              std::move(sessionId));
    auto it = co_await stream.begin();
    while (it != stream.end()) {
        ValidationEvent event = *it;
        if (_onEvent) _onEvent(event);
        co_yield event;
        co_await ++it;
    }
}

QCoro::Task<Json> ObservingApi::deployContainersFromCloud(ProgressCallback progress) {
    return _inner->deployContainersFromCloud(std::move(progress));
}
QCoro::Task<Json> ObservingApi::deployContainers(std::string localDir) {
    return _inner->deployContainers(std::move(localDir));
}
QCoro::Task<void> ObservingApi::stopContainers() { return _inner->stopContainers(); }
QCoro::Task<Json> ObservingApi::setupNfs() { return _inner->setupNfs(); }
QCoro::Task<Json> ObservingApi::transferModels(std::optional<std::string> localModelsDir,
                                               std::vector<std::string> modelIds,
                                               std::optional<std::string> nfsServerIp,
                                               ProgressCallback progress) {
    return _inner->transferModels(std::move(localModelsDir), std::move(modelIds), std::move(nfsServerIp),
                                  std::move(progress));
}
QCoro::Task<Json> ObservingApi::syncModelsToCloud(std::optional<std::string> localModelsDir,
                                                  std::vector<std::string> modelIds,
                                                  ProgressCallback progress) {
    return _inner->syncModelsToCloud(std::move(localModelsDir), std::move(modelIds), std::move(progress));
}
QCoro::Task<GenerateReportResponse> ObservingApi::generateReport(std::string sessionId) {
    return _inner->generateReport(std::move(sessionId));
}
QCoro::Task<std::vector<Json>> ObservingApi::getSuggestions(std::string sessionId) {
    return _inner->getSuggestions(std::move(sessionId));
}
QCoro::Task<int> ObservingApi::clearSuggestions(std::string sessionId) {
    return _inner->clearSuggestions(std::move(sessionId));
}
QCoro::Task<Json> ObservingApi::fetchSummaryMetrics(std::string sessionId) {
    return _inner->fetchSummaryMetrics(std::move(sessionId));
}
void ObservingApi::setSshUser(std::string user) { _inner->setSshUser(std::move(user)); }
void ObservingApi::setSshPassword(std::optional<std::string> password) {
    _inner->setSshPassword(std::move(password));
}
void ObservingApi::setSshPort(int port) { _inner->setSshPort(port); }
void ObservingApi::setSshKeyFilePath(std::optional<std::string> path) {
    _inner->setSshKeyFilePath(std::move(path));
}
void ObservingApi::dispose() { _inner->dispose(); }
