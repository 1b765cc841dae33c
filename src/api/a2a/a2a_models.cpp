#include "api/a2a/a2a_models.h"

namespace {

// Optional keys may also arrive as null; both mean "not given".
const Json* optionalKey(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string requiredText(const Json& object, const char* key, const std::string& what) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw std::invalid_argument(what + ": \"" + key + "\" must be a string");
    return it->get<std::string>();
}

std::vector<std::string> optionalTextList(const Json& object, const char* key, const std::string& what) {
    std::vector<std::string> list;
    const Json* value = optionalKey(object, key);
    if (!value) return list;
    if (!value->is_array()) throw std::invalid_argument(what + ": \"" + key + "\" must be a list of strings");
    for (const auto& item : *value) {
        if (!item.is_string())
            throw std::invalid_argument(what + ": \"" + key + "\" must be a list of strings");
        list.push_back(item.get<std::string>());
    }
    return list;
}

}  // namespace

std::optional<std::string> A2aMessage::firstText() const {
    for (const auto& part : parts) {
        if (const auto* text = std::get_if<A2aText>(&part)) return text->text;
    }
    return std::nullopt;
}

std::optional<Json> A2aMessage::firstData() const {
    for (const auto& part : parts) {
        if (const auto* data = std::get_if<A2aData>(&part)) return data->data;
    }
    return std::nullopt;
}

A2aMessage A2aMessage::fromJson(const Json& result) {
    if (!result.is_object()) throw std::invalid_argument("A2A result must be an object");
    if (const Json* role = optionalKey(result, "role"); role && !role->is_string())
        throw std::invalid_argument("A2A message: \"role\" must be a string");
    A2aMessage message;
    const Json* parts = optionalKey(result, "parts");
    if (!parts) return message;
    if (!parts->is_array()) throw std::invalid_argument("A2A message: \"parts\" must be a list");
    for (const auto& part : *parts) message.parts.push_back(parsePart(part));
    return message;
}

A2aPart parsePart(const Json& part) {
    if (!part.is_object()) throw std::invalid_argument("A2A part must be an object");
    const Json* kind = optionalKey(part, "kind");
    if (!kind) kind = optionalKey(part, "type");
    if (kind && kind->is_string() && kind->get<std::string>() == "data") {
        const auto data = part.find("data");
        if (data == part.end() || !data->is_object())
            throw std::invalid_argument("A2A data part: \"data\" must be an object");
        return A2aData{*data};
    }
    // File parts and kinds we do not know carry nothing we read: they become empty text.
    const Json* text = optionalKey(part, "text");
    if (!text) return A2aText{""};
    if (!text->is_string()) throw std::invalid_argument("A2A text part: \"text\" must be a string");
    return A2aText{text->get<std::string>()};
}

AgentSkill AgentSkill::fromJson(const Json& skill) {
    const std::string what = "agent skill";
    if (!skill.is_object()) throw std::invalid_argument(what + " must be an object");
    AgentSkill result;
    result.id = requiredText(skill, "id", what);
    result.name = requiredText(skill, "name", what);
    result.description = requiredText(skill, "description", what);
    result.tags = optionalTextList(skill, "tags", what);
    result.examples = optionalTextList(skill, "examples", what);
    return result;
}

AgentCard AgentCard::fromJson(const Json& card) {
    const std::string what = "agent card";
    if (!card.is_object()) throw std::invalid_argument(what + " must be an object");
    AgentCard result;
    result.name = requiredText(card, "name", what);
    result.description = requiredText(card, "description", what);
    result.url = requiredText(card, "url", what);
    result.version = requiredText(card, "version", what);
    if (const Json* capabilities = optionalKey(card, "capabilities")) {
        if (!capabilities->is_object())
            throw std::invalid_argument(what + ": \"capabilities\" must be an object");
        if (const Json* streaming = optionalKey(*capabilities, "streaming")) {
            if (!streaming->is_boolean())
                throw std::invalid_argument(what + ": \"capabilities.streaming\" must be a boolean");
            result.streaming = streaming->get<bool>();
        }
    }
    const auto skills = card.find("skills");
    if (skills == card.end() || !skills->is_array())
        throw std::invalid_argument(what + ": \"skills\" must be a list");
    for (const auto& skill : *skills) result.skills.push_back(AgentSkill::fromJson(skill));
    return result;
}

A2aException::A2aException(const std::string& message)
    : std::runtime_error("A2aException: " + message), _message(message) {}
