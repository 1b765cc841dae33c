#pragma once

// Bearer credentials on requests (RFC 6750), checked without leaking how much of a guess was right.

#include <cctype>
#include <string>
#include <string_view>

#include "server_kit/http_server.h"

namespace server_kit {

// Compares in time that depends on the expected value's length only, never on where the first
// difference lies.
inline bool constantTimeEquals(std::string_view given, std::string_view expected) {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

// Whether the request carries "Authorization: Bearer {expected}" (the scheme's case does not matter).
inline bool hasBearer(const Request& request, std::string_view expected) {
    const std::string value = request.header("authorization");
    constexpr std::string_view scheme = "bearer ";
    if (value.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return false;
    }
    std::string_view token(value);
    token.remove_prefix(scheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    return constantTimeEquals(token, expected);
}

}  // namespace server_kit
