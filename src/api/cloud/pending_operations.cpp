// Operations of the facade whose implementation is still being written. Each one moves out of this
// file into its own source file; the file goes away when it is empty.

#include <stdexcept>

#include "api/cloud/cloud_ostrane_api.h"

namespace {
[[noreturn]] void notBuiltYet(const char* operation) {
    throw std::logic_error(std::string(operation) + " is not available in this build");
}
}  // namespace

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
