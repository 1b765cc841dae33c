#pragma once

// Diagnostic requests: a failed result asks the application to run a follow-up health check on its
// node; the result it posts back completes the request and enriches that node's suggestions.
//
// Listing the pending requests hands out every one of them, as the application expects. A poller that
// names itself (`?claimant=NAME`) is handed only the requests no other claimant holds: the first
// claimant keeps a request until it posts the result or stays silent for diagnosticClaimSeconds, so
// that two pollers, through the same instance or two instances on one database, never both run it.

#include <optional>
#include <string>
#include <vector>

#include "cloud/store.h"
#include "server_kit/http_server.h"

namespace zarvo_cloud {

using server_kit::Json;

inline constexpr int diagnosticClaimSeconds = 120;

// Inside a transaction: one pending request per node with a failed result, unless the node already
// has one pending. Returns the number of requests added.
int enqueueDiagnostics(StoreTx& tx, const std::string& sessionId, const std::vector<Json>& records);

// The sentence that the latest finished diagnostic of the node adds to its suggestions, if any.
std::optional<std::string> diagnosticNote(StoreTx& tx, const std::string& sessionId,
                                          const std::string& nodeId);

// How a posted diagnostic result reads to an engineer (pure; exposed for tests).
std::string describeDiagnostic(const std::string& nodeId, const Json& result);

}  // namespace zarvo_cloud
