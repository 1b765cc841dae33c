#pragma once

#include <optional>
#include <string>
#include <vector>

// One issue card of the current run: "ISS-{test_id}-{node}".
struct ResolutionIssue {
    std::string id;
    std::string category;
    std::string error;
    std::vector<std::string> nodes;
    std::optional<std::string> suggestion;

    bool operator==(const ResolutionIssue&) const = default;
};
