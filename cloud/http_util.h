#pragma once

#include <optional>
#include <string>

#include "cloud/database.h"
#include "server_kit/http_server.h"

namespace zarvo_cloud {

using server_kit::HttpError;
using server_kit::Json;

// The request body as a JSON object; an empty body counts as {}. Anything else answers 422.
Json bodyObject(const server_kit::Request& request);

// Inside a transaction: throws HttpError 404 when the session is not known.
void requireSession(Database& db, const std::string& sessionId);

// A JSON column read back; an unreadable value becomes null rather than failing the request.
Json parseStored(const std::string& text);

// A status that counts as passed: "PASSED", "SKIPPED", or none at all.
bool isPassedStatus(const Json& status);

// The value under key when it is a string.
std::optional<std::string> stringField(const Json& object, const char* key);

}  // namespace zarvo_cloud
