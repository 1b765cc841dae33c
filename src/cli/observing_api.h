#pragma once

// Passes every operation through to the application's facade and shows the command-line front end
// each validation event as the page receives it, so that --json can print the events themselves and
// not only the log lines the page makes of them.

#include <functional>
#include <memory>

#include "api/ostrane_api.h"

class ObservingApi : public OstraneApi {
public:
    using EventObserver = std::function<void(const ValidationEvent&)>;

    ObservingApi(std::unique_ptr<OstraneApi> inner, EventObserver onEvent);

    OstraneApi& inner() const { return *_inner; }

    QCoro::Task<Json> ensureSession() override;
    QCoro::Task<Json> submitClusterIps(std::vector<std::string> clusterIps) override;
    QCoro::Task<Json> testNodes() override;
    QCoro::Task<StepConfigResponse> getStepConfig(std::string sessionId) override;
    QCoro::Task<void> heartbeat(std::string sessionId) override;
    QCoro::Task<void> cancelSession(std::string sessionId) override;
    QCoro::Task<Json> deployAgents() override;
    QCoro::Task<Json> startAgents() override;
    QCoro::Task<std::vector<AgentCard>> discoverWorkers() override;
    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(PauseQuery isPaused,
                                                               BeforeStepCallback onBeforeStep, int round,
                                                               std::string sessionId) override;
    QCoro::Task<Json> deployContainersFromCloud(ProgressCallback progress) override;
    QCoro::Task<Json> deployContainers(std::string localDir) override;
    QCoro::Task<void> stopContainers() override;
    QCoro::Task<Json> setupNfs() override;
    QCoro::Task<Json> transferModels(std::optional<std::string> localModelsDir,
                                     std::vector<std::string> modelIds,
                                     std::optional<std::string> nfsServerIp,
                                     ProgressCallback progress) override;
    QCoro::Task<Json> syncModelsToCloud(std::optional<std::string> localModelsDir,
                                        std::vector<std::string> modelIds,
                                        ProgressCallback progress) override;
    QCoro::Task<GenerateReportResponse> generateReport(std::string sessionId) override;
    QCoro::Task<std::vector<Json>> getSuggestions(std::string sessionId) override;
    QCoro::Task<int> clearSuggestions(std::string sessionId) override;
    QCoro::Task<Json> fetchSummaryMetrics(std::string sessionId) override;
    void setSshUser(std::string user) override;
    void setSshPassword(std::optional<std::string> password) override;
    void setSshPort(int port) override;
    void setSshKeyFilePath(std::optional<std::string> path) override;
    void dispose() override;

private:
    std::unique_ptr<OstraneApi> _inner;
    EventObserver _onEvent;
};
