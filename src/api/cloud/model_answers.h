#pragma once

// Reading the cloud's model answers, shared by the model source files of the facade.

#include <string>

#include "core/json.h"

namespace model_answers {

// A boolean key counts only when it is the JSON value true.
inline bool isTrue(const Json& answer, const char* key) {
    const auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

inline std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The answer's "error" as text; absent or null is empty.
inline std::string errorOf(const Json& answer) {
    const auto it = answer.find("error");
    if (it == answer.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

inline Json modelFailure(const std::string& modelId, const std::string& error) {
    return Json{{"model_id", modelId}, {"success", false}, {"error", error}};
}

}  // namespace model_answers
