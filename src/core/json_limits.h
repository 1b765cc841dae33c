#pragma once

// Reading JSON that comes from outside (a peer, a client, an agent). nlohmann's parser builds its tree
// without recursion, but copying, comparing and printing that tree recurse once per level: a small
// document nested tens of thousands deep parses fine and then overflows the stack of whoever touches
// it. So the depth is refused while parsing, before any such tree exists.
//
// Header-only and free of Qt: the fully static agent and the server helper use it too.

#include <nlohmann/json.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace json_limits {

// Far deeper than any message of our protocols (about ten levels), far shallower than what a
// recursive walk of a thread's stack survives.
constexpr int kMaxDepth = 128;

// Values (objects, arrays, strings, numbers, ...) in one document, for readers that need to bound the
// tree's memory: a value costs tens of bytes in the tree however few bytes it took in the text.
constexpr std::size_t kUnlimitedValues = static_cast<std::size_t>(-1);

class TooMany : public std::invalid_argument {
public:
    explicit TooMany(std::size_t limit)
        : std::invalid_argument("JSON has more than " + std::to_string(limit) + " values"), limit(limit) {}
    std::size_t limit;
};

// Thrown for a document nested deeper than the limit. A std::exception like the parser's own errors,
// so a caller that answers malformed input answers this too; its text says which limit was hit.
class TooDeep : public std::invalid_argument {
public:
    explicit TooDeep(int limit)
        : std::invalid_argument("JSON nested deeper than " + std::to_string(limit) + " levels"), limit(limit) {}
    int limit;
};

// Parses `text` like J::parse, and throws TooDeep as soon as an object or array opens at a depth
// beyond `maxDepth` (the outermost value is depth 1), TooMany once more than `maxValues` values began.
template <class J = nlohmann::ordered_json>
J parse(std::string_view text, int maxDepth = kMaxDepth, std::size_t maxValues = kUnlimitedValues) {
    std::size_t values = 0;
    typename J::parser_callback_t guard = [maxDepth, maxValues, &values](int depth, typename J::parse_event_t event,
                                                                         J&) {
        const bool opens = event == J::parse_event_t::object_start || event == J::parse_event_t::array_start;
        // `depth` counts the containers around the one that opens.
        if (opens && depth >= maxDepth) throw TooDeep(maxDepth);
        if ((opens || event == J::parse_event_t::value) && ++values > maxValues) throw TooMany(maxValues);
        return true;
    };
    return J::parse(text.begin(), text.end(), guard);
}

}  // namespace json_limits
