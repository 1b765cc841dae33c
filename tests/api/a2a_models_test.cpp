#include "api/a2a/a2a_models.h"

#include <gtest/gtest.h>

namespace {

std::string textOf(const A2aPart& part) { return std::get<A2aText>(part).text; }

}  // namespace

TEST(A2aModels, ParsePartKindWinsOverType) {
    struct Case {
        const char* json;
        bool isData;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"text","text":"hi"})", false, "hi"},
        {R"({"type":"text","text":"hi"})", false, "hi"},
        {R"({"kind":"data","type":"text","data":{"a":1}})", true, ""},
        {R"({"kind":"text","type":"data","text":"t","data":{"a":1}})", false, "t"},
        {R"({"type":"data","data":{"a":1}})", true, ""},
        {R"({"kind":"file","file":{"uri":"x"}})", false, ""},
        {R"({"kind":"weird","text":"w"})", false, "w"},
        {R"({})", false, ""},
        {R"({"kind":null,"type":"data","data":{}})", true, ""},
    };
    for (const auto& c : cases) {
        const auto part = parsePart(Json::parse(c.json));
        ASSERT_EQ(std::holds_alternative<A2aData>(part), c.isData) << c.json;
        if (!c.isData) {
            EXPECT_EQ(textOf(part), c.text) << c.json;
        }
    }
}

TEST(A2aModels, ParsePartRejectsMalformedParts) {
    for (const char* bad :
         {R"([])", R"({"kind":"data"})", R"({"kind":"data","data":[1]})", R"({"text":5})"}) {
        EXPECT_THROW(parsePart(Json::parse(bad)), std::invalid_argument) << bad;
    }
}

TEST(A2aModels, MessageAccessors) {
    const auto message = A2aMessage::fromJson(Json::parse(
        R"({"role":"agent","parts":[{"kind":"text","text":"out"},{"type":"data","data":{"status":"PASSED"}},)"
        R"({"kind":"text","text":"second"},{"kind":"data","data":{"n":2}}]})"));
    ASSERT_EQ(message.parts.size(), 4u);
    EXPECT_EQ(message.firstText(), "out");
    EXPECT_EQ(message.firstData()->dump(), R"({"status":"PASSED"})");

    const auto empty = A2aMessage::fromJson(Json::object());
    EXPECT_TRUE(empty.parts.empty());
    EXPECT_FALSE(empty.firstText());
    EXPECT_FALSE(empty.firstData());

    for (const char* bad : {R"([])", R"("x")", R"({"parts":{}})", R"({"role":3})"}) {
        EXPECT_THROW(A2aMessage::fromJson(Json::parse(bad)), std::invalid_argument) << bad;
    }
}

TEST(A2aModels, AgentCardValidation) {
    const Json good =
        Json::parse(R"({"name":"zarvo-agent","description":"d","url":"http://n:9200/","version":"1",)"
                    R"("capabilities":{"streaming":false},)"
                    R"("skills":[{"id":"host-check","name":"Host","description":"x","tags":["a"]},)"
                    R"({"id":"gpu-metrics","name":"M","description":"y","examples":["e"]}]})");
    const auto card = AgentCard::fromJson(good);
    EXPECT_EQ(card.name, "zarvo-agent");
    EXPECT_EQ(card.skills.size(), 2u);
    EXPECT_EQ(card.streaming, false);
    EXPECT_EQ(card.skills[0].tags, std::vector<std::string>{"a"});
    EXPECT_EQ(card.skills[1].examples, std::vector<std::string>{"e"});

    const std::vector<std::pair<std::string, Json>> breaks = {
        {"/name", 5},
        {"/version", nullptr},
        {"/skills", Json::object()},
        {"/capabilities", "yes"},
        {"/capabilities/streaming", "true"},
        {"/skills/0/id", 1},
        {"/skills/1/tags", "a"},
        {"/skills/1/examples", Json::array({1})},
        {"/skills/0", "skill"},
    };
    for (const auto& [pointer, value] : breaks) {
        Json bad = good;
        bad[Json::json_pointer(pointer)] = value;
        EXPECT_THROW(AgentCard::fromJson(bad), std::invalid_argument) << pointer;
    }
    Json missing = good;
    missing.erase("description");
    EXPECT_THROW(AgentCard::fromJson(missing), std::invalid_argument);
    Json noCapabilities = good;
    noCapabilities.erase("capabilities");
    EXPECT_FALSE(AgentCard::fromJson(noCapabilities).streaming);
}

TEST(A2aModels, ExceptionText) {
    const A2aException e("message/send failed: 503");
    EXPECT_STREQ(e.what(), "A2aException: message/send failed: 503");
    EXPECT_EQ(e.message(), "message/send failed: 503");
}
