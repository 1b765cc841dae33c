#pragma once

// Suggestions: one per failed (test, node) from the pushed log entries, written from the knowledge
// base; the node's latest diagnostic result is added to the text when listed.

#include <string>
#include <vector>

#include "cloud/knowledge_base.h"
#include "cloud/store.h"
#include "server_kit/http_server.h"

namespace zarvo_cloud {

using server_kit::Json;

// The error text of a failed log entry: its error_message, else metrics.detail, else a sentence.
std::string logErrorText(const Json& entry);

// Inside a transaction: creates or refreshes the suggestions of the failed entries; returns how many.
int recordSuggestions(StoreTx& tx, const KnowledgeBase& knowledgeBase, const std::string& sessionId,
                      const std::vector<Json>& entries);

// Inside a transaction: the session's suggestions with diagnostic notes, oldest first.
std::vector<Json> listSuggestions(StoreTx& tx, const std::string& sessionId);

}  // namespace zarvo_cloud
