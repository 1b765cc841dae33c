// The live GPU metrics poll: one "gpu-metrics" request per worker, all at once.

#include <exception>

#include "api/a2a/a2a_client.h"
#include "coordinator/metrics.h"
#include "core/async.h"

namespace engine {

namespace {

QCoro::Task<Json> gpuMetricsOf(A2aClient& client, std::string url) {
    try {
        auto answer = co_await client.sendMessage(url, Json::object(), "gpu-metrics");
        auto data = answer.firstData();
        co_return data && data->is_object() ? *data : Json::object();
    } catch (const std::exception&) {
        co_return Json::object();
    }
}

}  // namespace

QCoro::Task<Json> _pollGpuMetrics(A2aClient& client, std::vector<std::string> workerUrls) {
    std::vector<QCoro::Task<Json>> requests;
    requests.reserve(workerUrls.size());
    for (const auto& url : workerUrls) requests.push_back(gpuMetricsOf(client, url));
    co_return combineGpuMetrics(co_await whenAll(std::move(requests)));
}

}  // namespace engine
