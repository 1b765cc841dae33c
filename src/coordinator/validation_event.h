#pragma once

#include <optional>
#include <string>

#include "core/json.h"

struct ValidationEvent {
    std::string type;
    std::optional<std::string> step;
    std::optional<std::string> testId;
    std::optional<std::string> status;
    std::string message;
    Json data = Json::object();

    // {"type", "step"?, "test_id"?, "status"?, "message", "data"} for logs and the CLI's --json.
    Json toJson() const;
};
