#pragma once

// The A2A wire model: messages with text and data parts, agent cards and their skills.

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"

struct A2aText {
    std::string text;
};

struct A2aData {
    Json data;  // always an object
};

using A2aPart = std::variant<A2aText, A2aData>;

struct A2aMessage {
    std::vector<A2aPart> parts;

    std::optional<std::string> firstText() const;
    std::optional<Json> firstData() const;

    // Reads a JSON-RPC "result" object; throws on a malformed shape.
    static A2aMessage fromJson(const Json& result);
};

// "kind" wins over "type"; a data part becomes A2aData, anything else an A2aText ("" when no text).
A2aPart parsePart(const Json& part);

struct AgentSkill {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::vector<std::string> examples;

    static AgentSkill fromJson(const Json& skill);  // validates; throws std::invalid_argument
};

struct AgentCard {
    std::string name;
    std::string description;
    std::string url;
    std::string version;
    std::optional<bool> streaming;
    std::vector<AgentSkill> skills;

    static AgentCard fromJson(const Json& card);  // validates; throws std::invalid_argument
};

class A2aException : public std::runtime_error {
public:
    explicit A2aException(const std::string& message);
    const std::string& message() const { return _message; }

private:
    std::string _message;
};
