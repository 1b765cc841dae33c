#pragma once

// Small text helpers for what peers and programs print: the engine, clients and facade read command
// output and answers that carry stray white space and mixed case.

#include <algorithm>
#include <cctype>
#include <string>

namespace strings {

// Without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
inline std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// ASCII letters in lower case; other bytes as they are.
inline std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace strings
