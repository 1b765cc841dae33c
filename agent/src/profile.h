#pragma once

// Profiles of simulated nodes: a JSON file that says what the node has (GPUs and their readings,
// host facts), how its workload tests come out, and which faults to show. Anything a profile leaves
// out takes the value of a healthy 8-GPU node, so a profile names only what makes it different.

#include <nlohmann/json.hpp>
#include <string>

namespace agent {

using Json = nlohmann::ordered_json;

struct Profile {
    std::string name;
    std::string path;  // empty for the built-in profile
    Json doc;          // the profile merged over the healthy defaults
};

// Reads and checks a profile file. Throws std::invalid_argument with the path and the reason.
Profile loadProfile(const std::string& path);
// The healthy defaults alone (ZARVO_MOCK_RUN=1 without a profile file).
Profile builtInProfile();
// Checks the shape of a merged profile; throws std::invalid_argument.
void checkProfile(const Json& doc);
Json healthyDefaults(const std::string& vendor);

}  // namespace agent
