// Drives the real zarvo-cloud as a team's engineers would: client threads, each validating a cluster of
// its own (one session per thread; "one-session" puts them all on one), submit step results (one step
// of 8 results each) and push logs (8 entries each) as fast as the service answers, spread over one or
// two instances on one database. Prints requests per second of each kind, for SQLite and for
// PostgreSQL (a server of its own with its default, durable settings), the peak resident memory of
// every zarvo-cloud, and the memory of the PostgreSQL server.
// Run: zarvo_cloud_store_bench [seconds per phase] [client threads] [one-session]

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

// A field of /proc/{pid}/status (VmHWM: peak, RssAnon: private now, RssShmem: shared now), in KiB;
// -1 when the process is gone.
long memoryKiB(long pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The PostgreSQL server and every backend it forked, now: their private memory, plus the shared
// buffers once (each backend maps them, so a sum of resident sizes would count them again and again).
long serverKiB(long root) {
    long total = std::max(0L, memoryKiB(root, "RssAnon"));
    long shared = std::max(0L, memoryKiB(root, "RssShmem"));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        long parent = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent != root)
            continue;
        total += std::max(0L, memoryKiB(std::stol(name), "RssAnon"));
        shared = std::max(shared, memoryKiB(std::stol(name), "RssShmem"));
    }
    return total + shared;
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

// Requests per second of one kind over `seconds`; thread t uses instance t mod n and session t mod m.
double measure(const std::vector<std::uint16_t>& ports, const std::vector<std::string>& sessions, bool logs,
               int threads, double seconds) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const auto port = ports[static_cast<std::size_t>(t) % ports.size()];
            const auto& sid = sessions[static_cast<std::size_t>(t) % sessions.size()];
            const std::string target = "/api/v1/sessions/" + sid + (logs ? "/logs" : "/steps/R4/submit");
            // Rounds of different threads differ, so that no submission replaces another's.
            for (int n = t * 1000000; std::chrono::steady_clock::now() < end; ++n) {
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
    const bool oneSession = argc > 3 && std::string(argv[3]) == "one-session";
    std::unique_ptr<PostgresServer> postgres;
    if (const auto reason = PostgresServer::unavailableReason(); reason.empty()) {
        postgres = std::make_unique<PostgresServer>();
    } else {
        std::printf("PostgreSQL skipped: %s\n", reason.c_str());
    }
    std::printf(
        "%d client threads on %s, %.0f s per phase; a submit is 1 step of 8 results, a log push 8 entries\n",
        threads, oneSession ? "one session" : "a session each", seconds);
    std::printf(
        "memory in KiB: zarvo-cloud peak RSS; postgres now, private memory of all its processes + "
        "shared\n\n");
    std::printf("%-11s %9s %12s %10s  %s\n", "database", "instances", "submits/s", "logs/s", "memory (KiB)");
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
            std::vector<std::string> sessions;
            for (int t = 0; t < (oneSession ? 1 : threads); ++t) {
                const auto reply = httpRequest(ports[0], "POST", "/api/v1/sessions/new", "{}");
                sessions.push_back(Json::parse(reply.body)["session_id"].get<std::string>());
            }
            const double submits = measure(ports, sessions, false, threads, seconds);
            const double logs = measure(ports, sessions, true, threads, seconds);
            std::string memory;
            for (const auto& c : clouds) {
                memory += "zarvo-cloud " + std::to_string(memoryKiB(c->pid(), "VmHWM")) + "  ";
            }
            if (usePostgres) memory += "postgres " + std::to_string(serverKiB(postgres->pid()));
            std::printf("%-11s %9d %12.1f %10.1f  %s\n", usePostgres ? "postgresql" : "sqlite", instances,
                        submits, logs, memory.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
