// Operations of the facade whose implementation is still being written. Each one moves out of this
// file into its own source file; the file goes away when it is empty.

#include <stdexcept>

#include "api/cloud/cloud_ostrane_api.h"

namespace {
[[noreturn]] void notBuiltYet(const char* operation) {
    throw std::logic_error(std::string(operation) + " is not available in this build");
}
}  // namespace

// ---- cloud_ostrane_api.cpp, agents.cpp, reporting.cpp ----

std::filesystem::path CloudOstraneApi::applicationAssetsDir() { notBuiltYet("applicationAssetsDir"); }

QByteArray CloudOstraneApi::readAsset(const std::string&) const { notBuiltYet("readAsset"); }

QCoro::Task<Json> CloudOstraneApi::ensureSession() { notBuiltYet("ensureSession"); }

QCoro::Task<Json> CloudOstraneApi::submitClusterIps(std::vector<std::string>) { notBuiltYet("submitClusterIps"); }

QCoro::Task<Json> CloudOstraneApi::testNodes() { notBuiltYet("testNodes"); }

QCoro::Task<StepConfigResponse> CloudOstraneApi::getStepConfig(std::string) { notBuiltYet("getStepConfig"); }

QCoro::Task<void> CloudOstraneApi::heartbeat(std::string) { notBuiltYet("heartbeat"); }

QCoro::Task<void> CloudOstraneApi::cancelSession(std::string) { notBuiltYet("cancelSession"); }

void CloudOstraneApi::dispose() { notBuiltYet("dispose"); }

QCoro::Task<Json> CloudOstraneApi::deployAgents() { notBuiltYet("deployAgents"); }

QCoro::Task<Json> CloudOstraneApi::startAgents() { notBuiltYet("startAgents"); }

QCoro::Task<std::vector<AgentCard>> CloudOstraneApi::discoverWorkers() { notBuiltYet("discoverWorkers"); }

QCoro::Task<GenerateReportResponse> CloudOstraneApi::generateReport(std::string) { notBuiltYet("generateReport"); }

QCoro::Task<std::vector<Json>> CloudOstraneApi::getSuggestions(std::string) { notBuiltYet("getSuggestions"); }

QCoro::Task<int> CloudOstraneApi::clearSuggestions(std::string) { notBuiltYet("clearSuggestions"); }

QCoro::Task<Json> CloudOstraneApi::fetchSummaryMetrics(std::string) { notBuiltYet("fetchSummaryMetrics"); }

// ---- validation_stream.cpp ----

QCoro::AsyncGenerator<ValidationEvent> CloudOstraneApi::runValidationStream(PauseQuery, BeforeStepCallback, int,
                                                                            std::string) {
    notBuiltYet("runValidationStream");
}

// ---- containers.cpp, nfs_hub.cpp ----

QCoro::Task<Json> CloudOstraneApi::deployContainersFromCloud(ProgressCallback) {
    notBuiltYet("deployContainersFromCloud");
}

QCoro::Task<Json> CloudOstraneApi::deployContainers(std::string) { notBuiltYet("deployContainers"); }

QCoro::Task<void> CloudOstraneApi::stopContainers() { notBuiltYet("stopContainers"); }

QCoro::Task<Json> CloudOstraneApi::setupNfs() { notBuiltYet("setupNfs"); }
