#include "api/api_provider.h"

#include <cstdlib>

std::string ApiProvider::defaultCloudBaseUrl() {
    const char* fromEnvironment = std::getenv("OSTRANE_CLOUD_URL");
    if (fromEnvironment && *fromEnvironment) return fromEnvironment;
    return OSTRANE_DEFAULT_CLOUD_URL;
}

ApiProvider::ApiProvider(std::unique_ptr<OstraneApi> api, std::string cloudBaseUrl)
    : _api(std::move(api)), _cloudBaseUrl(std::move(cloudBaseUrl)) {}

// The forwarders return the facade's own (eager) task, so nothing here outlives its arguments.
QCoro::Task<Json> ApiProvider::submitClusterIps(std::vector<std::string> clusterIps) {
    return _api->submitClusterIps(std::move(clusterIps));
}

QCoro::Task<Json> ApiProvider::deployAgents() { return _api->deployAgents(); }

QCoro::Task<Json> ApiProvider::startAgents() { return _api->startAgents(); }

QCoro::Task<Json> ApiProvider::setupNfs() { return _api->setupNfs(); }

QCoro::Task<Json> ApiProvider::deployContainersFromCloud(OstraneApi::ProgressCallback progress) {
    return _api->deployContainersFromCloud(std::move(progress));
}

QCoro::Task<Json> ApiProvider::transferModels(std::optional<std::string> localModelsDir,
                                              std::vector<std::string> modelIds,
                                              std::optional<std::string> nfsServerIp,
                                              OstraneApi::ProgressCallback progress) {
    return _api->transferModels(std::move(localModelsDir), std::move(modelIds), std::move(nfsServerIp),
                                std::move(progress));
}

QCoro::Task<void> ApiProvider::stopContainers() { return _api->stopContainers(); }

QCoro::Task<int> ApiProvider::clearSuggestions(std::string sessionId) {
    return _api->clearSuggestions(std::move(sessionId));
}

void ApiProvider::dispose() { _api->dispose(); }
