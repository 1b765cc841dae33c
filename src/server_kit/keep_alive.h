#pragma once

// JSON answers to work that may run for hours (a GPU workload, a long command). A client that hears
// nothing for a long time takes the peer for dead, so while such work runs the answer is already on
// its way: a chunked body that carries one blank now and then before the JSON value. Leading white
// space is valid JSON, so a client reads the value as if it had come alone.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "server_kit/http_server.h"

namespace server_kit {

struct KeepAlive {
    // Work done by then is answered plainly, with its length: quick answers stay as they always were.
    std::chrono::milliseconds after{5000};
    // After that, one blank this often until the value is ready.
    std::chrono::milliseconds every{15000};
};

// Runs `work` on a thread of its own and answers 200 with the JSON value it returns. When the work
// throws after the answer began, the connection is broken off, so the client cannot mistake the
// blanks for a complete answer. The connection's thread waits for the work to end even when the
// client has gone, so the work never outlives the server.
inline Response jsonKeptAlive(std::function<Json()> work, KeepAlive keepAlive) {
    auto answer = std::make_shared<std::future<Json>>(std::async(std::launch::async, std::move(work)));
    if (answer->wait_for(keepAlive.after) == std::future_status::ready) return Response::json(answer->get());
    Response response;
    auto delivered = std::make_shared<bool>(false);
    response.stream = [answer, delivered, every = keepAlive.every](std::string& chunk) {
        if (*delivered) return false;
        if (answer->wait_for(every) != std::future_status::ready) {
            chunk = " ";
            return true;
        }
        *delivered = true;
        chunk = answer->get().dump();
        return true;
    };
    return response;
}

}  // namespace server_kit
