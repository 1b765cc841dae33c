#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/json_limits.h"

namespace {

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

}  // namespace

TEST(JsonLimits, RefusesDepthBeyondTheLimitWhileParsing) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested(json_limits::kMaxDepth, '[', ']'), true},
        {nested(json_limits::kMaxDepth, '{', '}'), true},
        {nested(json_limits::kMaxDepth + 1, '[', ']'), false},
        {nested(json_limits::kMaxDepth + 1, '{', '}'), false},
        // Deep enough to overflow the stack of any recursive walk of the tree.
        {nested(200000, '[', ']'), false},
        {"{\"params\":" + nested(60000, '{', '}') + "}", false},
        // Unbalanced: refused for its depth before the parser reaches the missing end.
        {std::string(100000, '['), false},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            const Json value = json_limits::parse(c.text);
            EXPECT_EQ(value.dump(), Json::parse(c.text).dump());
        } else {
            EXPECT_THROW(json_limits::parse(c.text), json_limits::TooDeep) << c.text.substr(0, 40);
        }
    }
}

TEST(JsonLimits, OtherwiseParsesAsTheLibraryDoes) {
    const Json value = json_limits::parse(R"({"b":[1,{"c":null}],"a":"x"})");
    EXPECT_EQ(value.dump(), R"({"b":[1,{"c":null}],"a":"x"})") << "keys keep their order";
    EXPECT_THROW(json_limits::parse("{\"a\":"), nlohmann::json::parse_error);
    EXPECT_THROW(json_limits::parse(""), nlohmann::json::parse_error);
    EXPECT_EQ(json_limits::parse("[[1]]", 2).dump(), "[[1]]");
    EXPECT_THROW(json_limits::parse("[[[1]]]", 2), json_limits::TooDeep);
}
