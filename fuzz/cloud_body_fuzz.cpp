// A request body posted to the cloud service: any bytes at all, read by every endpoint's reader. A body
// is accepted, and then stored as the handlers store it, or refused with an HttpError.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cloud/request_bodies.h"

using zarvo_cloud::Json;

namespace {

void tryReader(const std::function<void()>& reader) {
    try {
        reader();
    } catch (const server_kit::HttpError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server_kit::Request request;
    request.method = "POST";
    request.body.assign(reinterpret_cast<const char*>(data), size);
    Json body;
    try {
        body = zarvo_cloud::bodyObject(request);
    } catch (const server_kit::HttpError&) {
        return 0;
    }
    // The path names the step; taking the body's own lets the fuzzer past that check to the results.
    const auto step = body.find("step");
    const std::string pathStep = step != body.end() && step->is_string() ? step->get<std::string>() : "R1";
    tryReader([&] {
        for (const auto& record : zarvo_cloud::parseSubmission(body, pathStep).results) (void)record.dump();
    });
    tryReader([&] {
        for (const auto& entry : zarvo_cloud::parseLogs(body)) (void)entry.dump();
    });
    tryReader([&] { (void)zarvo_cloud::clusterIpsFrom(body).dump(); });
    tryReader([&] { (void)zarvo_cloud::inventoryOf(body).dump(); });
    tryReader([&] { (void)zarvo_cloud::diagnosticResultOf(body).dump(); });
    return 0;
}
