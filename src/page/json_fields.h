#pragma once

// Tolerant readers for the facade's result objects: a missing key or a value of another kind gives
// the fallback, so one odd node entry never breaks a whole log.

#include <string>

#include "core/json.h"

namespace json_fields {

inline const Json* find(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// True only for a boolean true.
inline bool flag(const Json& object, const char* key) {
    const Json* value = find(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// Strings as they are; other values in their JSON form; fallback when absent or null.
inline std::string text(const Json& object, const char* key, const std::string& fallback = "") {
    const Json* value = find(object, key);
    if (!value) return fallback;
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

inline bool has(const Json& object, const char* key) { return find(object, key) != nullptr; }

// The list under key, or an empty list when absent or not a list.
inline Json list(const Json& object, const char* key) {
    const Json* value = find(object, key);
    return value && value->is_array() ? *value : Json::array();
}

}  // namespace json_fields
