#pragma once

// Diagnostic requests: a failed result asks the application to run a follow-up health check on its
// node; the result it posts back completes the request and enriches that node's suggestions.

#include <optional>
#include <string>
#include <vector>

#include "cloud/database.h"
#include "server_kit/http_server.h"

namespace zarvo_cloud {

using server_kit::Json;

// Inside a transaction: one pending request per node with a failed result, unless the node already
// has one pending. Returns the number of requests added.
int enqueueDiagnostics(Database& tx, const std::string& sessionId, const std::vector<Json>& records);

// The sentence that the latest finished diagnostic of the node adds to its suggestions, if any.
std::optional<std::string> diagnosticNote(Database& tx, const std::string& sessionId,
                                          const std::string& nodeId);

// How a posted diagnostic result reads to an engineer (pure; exposed for tests).
std::string describeDiagnostic(const std::string& nodeId, const Json& result);

}  // namespace zarvo_cloud
