#pragma once

// The events of a validation run, built from the run's figures (texts and data keys as the
// dashboard, the report and the CLI read them).

#include <optional>
#include <string>
#include <vector>

#include "coordinator/nfs_setup.h"
#include "coordinator/validation_event.h"

namespace engine::events {

ValidationEvent event(std::string type, std::optional<std::string> step, std::optional<std::string> status,
                      std::string message, Json data);
void merge(Json& into, const Json& from);
ValidationEvent phaseStart(const std::string& step, const std::string& message);
ValidationEvent nfsResultEvent(const NfsSetupResult& result);
ValidationEvent nfsFailedEvent(const std::string& error);
ValidationEvent noWorkersEvent();
ValidationEvent cloudWarning(const std::string& step, int round, bool submission, const std::string& error,
                             std::size_t resultCount);
ValidationEvent testResultEvent(const std::string& step, const Json& record, bool passed, double progress,
                                const Json& metrics, long completed, long total);
Json issuesJson(const std::vector<Json>& records);

}  // namespace engine::events
