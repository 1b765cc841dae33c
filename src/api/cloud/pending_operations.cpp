// Operations of the facade whose implementation is still being written. Each one moves out of this
// file into its own source file; the file goes away when it is empty.

#include <stdexcept>

#include "api/cloud/cloud_ostrane_api.h"

namespace {
[[noreturn]] void notBuiltYet(const char* operation) {
    throw std::logic_error(std::string(operation) + " is not available in this build");
}
}  // namespace

// ---- models.cpp, model_sync.cpp ----

QCoro::Task<Json> CloudOstraneApi::transferModels(std::optional<std::string>, std::vector<std::string>,
                                                  std::optional<std::string>, ProgressCallback) {
    notBuiltYet("transferModels");
}

QCoro::Task<Json> CloudOstraneApi::syncModelsToCloud(std::optional<std::string>, std::vector<std::string>,
                                                     ProgressCallback) {
    notBuiltYet("syncModelsToCloud");
}
