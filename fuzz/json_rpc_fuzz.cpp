// A request body posted to the agent's JSON-RPC endpoint: any bytes at all. Every body is answered:
// the request and its skill are read, or an RpcError says why not, and the answer that echoes the
// request's id can be written.

#include <cstddef>
#include <cstdint>
#include <string>

#include "json_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    agent::Json id;
    try {
        const agent::RpcRequest request = agent::decodeRequest(body, id);
        const agent::Json& skill = agent::skillData(request);
        (void)agent::resultEnvelope(id, skill).dump();
    } catch (const agent::RpcError& e) {
        (void)agent::errorEnvelope(id, e.code, e.what()).dump();
    }
    return 0;
}
