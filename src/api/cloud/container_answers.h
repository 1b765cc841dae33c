#pragma once

// Reading the cloud's container answers and the facade's own per-node results, and the log form of
// the nodes' vendors: shared by the container source files of the facade.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace container_answers {

// A boolean key counts only when it is the JSON value true.
inline bool isTrue(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// A string value as it is; anything else is empty.
inline std::string textOf(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// "{host: vendor, ...}" in the order of the hosts, each host once.
inline std::string vendorMapText(const std::vector<std::string>& hosts,
                                 const std::map<std::string, std::string>& vendors) {
    std::string text = "{";
    std::vector<std::string> seen;
    for (const auto& host : hosts) {
        if (std::find(seen.begin(), seen.end(), host) != seen.end()) continue;
        text += (seen.empty() ? "" : ", ") + host + ": " + vendors.at(host);
        seen.push_back(host);
    }
    return text + "}";
}

}  // namespace container_answers
