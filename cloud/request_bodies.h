#pragma once

// Reading the JSON bodies that clients post: the checks each endpoint makes before it touches the
// store. Apart from the routes so that any body at all can be tried against them without a database.

#include <cstdint>
#include <string>
#include <vector>

#include "server_kit/http_server.h"

namespace zarvo_cloud {

using server_kit::Json;

// The request body as a JSON object; an empty body counts as {}. Anything else answers 422.
Json bodyObject(const server_kit::Request& request);

// The body of a step's result submission, checked against the step named by the path.
struct Submission {
    std::int64_t round = 0;
    std::vector<Json> results;
};
Submission parseSubmission(const Json& body, const std::string& step);

// The entries of a log upload.
std::vector<Json> parseLogs(const Json& body);

// The "cluster_ips" of a session registration: a list of non-empty strings.
Json clusterIpsFrom(const Json& body);

// The "inventory" object of an inventory upload, and the "result" object of a diagnostic's result.
const Json& inventoryOf(const Json& body);
const Json& diagnosticResultOf(const Json& body);

}  // namespace zarvo_cloud
