// Drives the real zarvo-cloud as a team's engineers would: client threads submit step results (one
// step of 8 results each) and push logs (8 entries each) as fast as the service answers, spread over
// one or two instances on one database. Prints requests per second of each kind, for SQLite and for
// PostgreSQL (a server of its own with its default, durable settings), and the peak resident memory
// of every zarvo-cloud and of the PostgreSQL server.

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_process.h"
#include "postgres_server.h"

using namespace cloud_testing;
using Json = nlohmann::ordered_json;

namespace {

// A field of /proc/{pid}/status (VmHWM: peak, VmRSS: now), in KiB; -1 when the process is gone.
long memoryKiB(long pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The server process and every backend it forked.
long treePeakKiB(long root) {
    long total = std::max(0L, memoryKiB(root, "VmHWM"));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        long parent = 0;
        char state = 0;
        std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent);
        if (parent == root) total += std::max(0L, memoryKiB(std::stol(name), "VmHWM"));
    }
    return total;
}

Json stepBody(int n) {
    Json results = Json::array();
    for (int k = 0; k < 8; ++k) {
        results.push_back({{"test_id", "stress.gemm"},
                           {"node", "gpu-node-" + std::to_string(k)},
                           {"data",
                            {{"status", "PASSED"},
                             {"stdout", std::string(400, 'x')},
                             {"metrics", {{"tflops_avg", 700 + n % 10}}}}}});
    }
    return {{"step", "R4"}, {"round", n}, {"results", results}};
}

Json logBody(int n) {
    Json logs = Json::array();
    for (int k = 0; k < 8; ++k) {
        logs.push_back({{"step", "R4"},
                        {"node_id", "gpu-node-" + std::to_string(k)},
                        {"test_id", "stress.gemm"},
                        {"status", "PASSED"},
                        {"raw_output", std::string(400, 'x')},
                        {"metrics", {{"tflops_avg", 700 + n % 10}}},
                        {"duration_seconds", 12.5}});
    }
    return {{"logs", logs}};
}

// Requests per second of one kind over `seconds`, threads spread over the instances.
double measure(const std::vector<std::uint16_t>& ports, const std::string& sid, bool logs, int threads,
               double seconds) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const auto port = ports[static_cast<std::size_t>(t) % ports.size()];
            for (int n = t * 1000000; std::chrono::steady_clock::now() < end; ++n) {
                const std::string target = "/api/v1/sessions/" + sid + (logs ? "/logs" : "/steps/R4/submit");
                const auto reply = httpRequest(port, "POST", target, (logs ? logBody(n) : stepBody(n)).dump(),
                                               {{"Content-Type", "application/json"}});
                (reply.status == 200 ? done : failed)++;
            }
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (failed) std::printf("    (%ld failed requests)\n", failed.load());
    return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
    const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
    std::unique_ptr<PostgresServer> postgres;
    if (const auto reason = PostgresServer::unavailableReason(); reason.empty()) {
        postgres = std::make_unique<PostgresServer>();
    } else {
        std::printf("PostgreSQL skipped: %s\n", reason.c_str());
    }
    std::printf(
        "%d client threads, %.0f s per phase; results: 1 step of 8 results per request, logs: 8 entries"
        " per request\n\n",
        threads, seconds);
    std::printf("%-11s %9s %12s %10s  %s\n", "database", "instances", "submits/s", "logs/s",
                "peak RSS (KiB)");
    for (const bool usePostgres : {false, true}) {
        if (usePostgres && !postgres) continue;
        for (const int instances : {1, 2}) {
            TempTree tree;
            Folders folders = tree.folders();
            if (usePostgres) folders.database = postgres->createDatabase();
            std::vector<std::unique_ptr<CloudProcess>> clouds;
            std::vector<std::uint16_t> ports;
            for (int i = 0; i < instances; ++i) {
                clouds.push_back(std::make_unique<CloudProcess>(folders));
                ports.push_back(clouds.back()->port());
            }
            const auto sid =
                Json::parse(httpRequest(ports[0], "POST", "/api/v1/sessions/new", "{}").body)["session_id"]
                    .get<std::string>();
            const double submits = measure(ports, sid, false, threads, seconds);
            const double logs = measure(ports, sid, true, threads, seconds);
            std::string memory;
            for (const auto& c : clouds)
                memory += "zarvo-cloud " + std::to_string(memoryKiB(c->pid(), "VmHWM")) + "  ";
            if (usePostgres)
                memory += "postgres (all processes) " + std::to_string(treePeakKiB(postgres->pid()));
            std::printf("%-11s %9d %12.1f %10.1f  %s\n", usePostgres ? "postgresql" : "sqlite", instances,
                        submits, logs, memory.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
