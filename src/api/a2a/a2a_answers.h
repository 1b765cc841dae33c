#pragma once

// What an agent answers, read from the bytes of the answer's body: the JSON-RPC reply to
// "message/send" and the agent card. Kept apart from the client so that everything an agent can send
// is read by code that needs no connection.

#include <string_view>

#include "api/a2a/a2a_models.h"

// The reply's "result" message. A JSON-RPC error object throws A2aException with its message; a body
// that is not such a reply throws std::invalid_argument (or the JSON parser's error).
A2aMessage readMessageReply(std::string_view body);

// Throws std::invalid_argument (or the JSON parser's error) when the body is not a valid card.
AgentCard readAgentCard(std::string_view body);
