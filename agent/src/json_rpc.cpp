#include "json_rpc.h"

#include "core/json_limits.h"

namespace agent {

RpcRequest decodeRequest(const std::string& body, Json& idOut) {
    idOut = nullptr;
    Json request;
    try {
        request = json_limits::parse(body);
    } catch (const json_limits::TooDeep& e) {
        throw RpcError(rpc::kInvalidRequest, std::string("Invalid Request: ") + e.what());
    } catch (const std::exception&) {
        throw RpcError(rpc::kParseError, "Parse error: the body is not valid JSON");
    }
    if (request.is_array()) throw RpcError(rpc::kInvalidRequest, "Invalid Request: batches are not supported");
    if (!request.is_object()) throw RpcError(rpc::kInvalidRequest, "Invalid Request: expected a JSON object");
    if (request.contains("id")) {
        const auto& id = request["id"];
        if (!id.is_string() && !id.is_number() && !id.is_null()) {
            throw RpcError(rpc::kInvalidRequest, "Invalid Request: id must be a string, a number or null");
        }
        idOut = id;
    }
    if (!request.contains("jsonrpc") || request["jsonrpc"] != "2.0") {
        throw RpcError(rpc::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    if (!request.contains("method") || !request["method"].is_string()) {
        throw RpcError(rpc::kInvalidRequest, "Invalid Request: method must be a string");
    }
    RpcRequest out;
    out.id = idOut;
    out.method = request["method"].get<std::string>();
    if (request.contains("params")) {
        if (!request["params"].is_object()) throw RpcError(rpc::kInvalidParams, "Invalid params: expected an object");
        out.params = request["params"];
    } else {
        out.params = Json::object();
    }
    return out;
}

const Json& skillData(const RpcRequest& request) {
    const auto message = request.params.find("message");
    if (message == request.params.end() || !message->is_object()) {
        throw RpcError(rpc::kInvalidParams, "Invalid params: \"message\" must be an object");
    }
    const auto parts = message->find("parts");
    if (parts == message->end() || !parts->is_array()) {
        throw RpcError(rpc::kInvalidParams, "Invalid params: message \"parts\" must be a list");
    }
    const Json* data = nullptr;
    for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        const Json kind = part.contains("kind") ? part["kind"] : part.value("type", Json());
        if (kind == "data" && part.contains("data") && part["data"].is_object()) {
            data = &part["data"];
            break;
        }
    }
    if (!data) {
        throw RpcError(rpc::kInvalidParams, "Invalid params: the message needs a data part naming a skill");
    }
    if (!data->contains("skill") || !(*data)["skill"].is_string()) {
        throw RpcError(rpc::kInvalidParams, "Invalid params: the data part needs \"skill\"");
    }
    return *data;
}

Json resultEnvelope(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json errorEnvelope(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace agent
