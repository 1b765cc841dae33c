#pragma once

// JSON-RPC 2.0 framing of the agent's POST endpoint: decoding a request, and the result and error
// envelopes. Only single requests are served; a batch is answered as an invalid request.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace agent {

using Json = nlohmann::ordered_json;

namespace rpc {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Implementation-defined server error: the request lacks the agent's credential.
constexpr int kUnauthorized = -32001;
}  // namespace rpc

// Thrown while handling a request to answer with a JSON-RPC error object.
class RpcError : public std::runtime_error {
public:
    RpcError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

struct RpcRequest {
    Json id;  // string, number or null, echoed in the answer
    std::string method;
    Json params;  // object (empty when absent)
};

// Decodes the body; throws RpcError (with the id found so far in `idOut`) when it is not a valid request.
RpcRequest decodeRequest(const std::string& body, Json& idOut);

// The data part of a "message/send" request's message: the first part of kind "data" whose "data" is an
// object naming a skill. Throws RpcError (invalid params) when the message has none.
const Json& skillData(const RpcRequest& request);

Json resultEnvelope(const Json& id, Json result);
Json errorEnvelope(const Json& id, int code, const std::string& message);

}  // namespace agent
