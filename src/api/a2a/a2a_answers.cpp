#include "api/a2a/a2a_answers.h"

#include "core/json_limits.h"

namespace {

Json decodeObject(std::string_view body, const std::string& what) {
    Json json = json_limits::parse(body);
    if (!json.is_object()) throw std::invalid_argument(what + ": answer is not a JSON object");
    return json;
}

}  // namespace

A2aMessage readMessageReply(std::string_view body) {
    const Json reply = decodeObject(body, "message/send");
    if (const auto error = reply.find("error"); error != reply.end()) {
        if (!error->is_object()) throw std::invalid_argument("message/send: \"error\" is not an object");
        if (const auto code = error->find("code"); code != error->end() && !code->is_number_integer())
            throw std::invalid_argument("message/send: error \"code\" is not an integer");
        const auto message = error->find("message");
        throw A2aException(message != error->end() && message->is_string() ? message->get<std::string>()
                                                                           : "Unknown A2A error");
    }
    const auto result = reply.find("result");
    if (result == reply.end()) throw std::invalid_argument("message/send: answer has no \"result\"");
    return A2aMessage::fromJson(*result);
}

AgentCard readAgentCard(std::string_view body) {
    return AgentCard::fromJson(decodeObject(body, "agent card"));
}
