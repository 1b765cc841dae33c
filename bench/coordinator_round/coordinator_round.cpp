// One full validation round against 256 in-process agents that answer at once: 42 tests x 256
// workers = 10,752 checks, plus inventory, NFS inspection and the live GPU poll. Prints wall time,
// events per second and the peak resident set of the whole process (agents included).

#include <sys/resource.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "api/a2a/a2a_client.h"
#include "api/cloud/cloud_client.h"
#include "coordinator/coordinator.h"
#include "server_kit/http_server.h"

namespace {

using server_kit::Response;

Response answer(const server_kit::Request& request) {
    const Json body = Json::parse(request.body);
    const Json& data = body["params"]["message"]["parts"][0]["data"];
    const std::string skill = data.value("skill", "");
    const std::string test = data.value("test_id", "");
    Json result;
    std::string text;
    if (skill == "inventory-collection" || skill == "gpu-metrics") {
        result = Json{{"gpus", Json::array({Json{{"memory_mb", 81920}, {"power_w", 300}, {"temperature_c", 50},
                                                 {"utilization_pct", 10}, {"vram_used_mb", 1024}}})}};
    } else if (test.rfind("nfs_setup.inspect.existing_nfs", 0) == 0) {
        text = "/mnt/shared 10.0.0.1:/mnt/shared";
    } else if (test.rfind("nfs_setup.", 0) == 0) {
        text = "ok";
    } else {
        result = Json{{"status", "PASSED"}, {"metrics", Json{{"tflops_avg", 600.0}, {"bus_bandwidth_gbps", 180.0}}},
                      {"duration_seconds", 0.1}};
    }
    Json parts = Json::array({Json{{"kind", "text"}, {"text", text}}});
    if (!result.is_null()) parts.push_back(Json{{"kind", "data"}, {"data", result}});
    return Response::json(
        Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", Json{{"role", "agent"}, {"parts", parts}}}});
}

QCoro::Task<void> consume(ValidationCoordinator& coordinator, long* events, std::string* last, bool* done) {
    auto stream = coordinator.execute();
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        ++*events;
        *last = (*it).type + ": " + (*it).message;
    }
    *done = true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int workers = argc > 1 ? std::atoi(argv[1]) : 256;

    std::vector<std::unique_ptr<server_kit::Server>> agents;
    std::vector<std::string> urls;
    for (int i = 0; i < workers; ++i) {
        agents.push_back(std::make_unique<server_kit::Server>());
        agents.back()->route("POST", "/", answer);
        urls.push_back("http://127.0.0.1:" + std::to_string(agents.back()->start()) + "/");
    }
    server_kit::Server cloud;
    cloud.route("POST", "/{path...}", [](const server_kit::Request&) { return Response::json(Json{{"inserted", 1}}); });
    cloud.start();

    A2aClient a2a(systemClock());
    CloudClient cloudClient(cloud.baseUrl(), systemClock());
    std::vector<std::string> ids;
    for (int i = 0; i < workers; ++i) ids.push_back(engine::generatedNodeId(static_cast<std::size_t>(i)));
    // No before-step callback: the round measures the engine, not the one-second readiness checks.
    ValidationCoordinator coordinator(a2a, cloudClient, [] { return false; }, nullptr, 1, "bench", ids, {}, urls,
                                      systemClock());

    long events = 0;
    std::string last;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    auto run = consume(coordinator, &events, &last, &done);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    coordinator.stopMetricsPolling();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // CPU time tells the engine's cost apart from time spent waiting for a loaded machine.
    std::printf("workers: %d\nchecks: %d\nevents: %ld\nwall time: %.2f s\nevents/s: %.0f\n"
                "cpu time (user+sys, agents included): %.2f s\npeak RSS: %.1f MiB\nlast: %s\n",
                workers, 42 * workers, events, seconds, static_cast<double>(events) / seconds,
                cpu(usage.ru_utime) + cpu(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0,
                last.c_str());
    cloud.stop();
    for (auto& agent : agents) agent->stop();
    return last.rfind("validation_complete: All validation steps passed", 0) == 0 ? 0 : 1;
}
