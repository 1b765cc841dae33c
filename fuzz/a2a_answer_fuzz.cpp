// What an agent answers to "message/send" and to the agent-card request: any body at all. A malformed
// answer must end in one of the errors the client reports, nothing else: a JSON-RPC error, a wrong
// shape, or what the JSON parser raises (a syntax error, or a number beyond a double's range).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/a2a/a2a_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const A2aMessage message = readMessageReply(body);
        (void)message.firstText();
        if (const auto part = message.firstData()) (void)part->dump();
    } catch (const A2aException&) {
    } catch (const std::invalid_argument&) {
    } catch (const Json::parse_error&) {
    } catch (const Json::out_of_range&) {
    }
    try {
        const AgentCard card = readAgentCard(body);
        (void)card.skills.size();
    } catch (const std::invalid_argument&) {
    } catch (const Json::parse_error&) {
    } catch (const Json::out_of_range&) {
    }
    return 0;
}
