#pragma once

// The real zarvo-agent program on a free loopback port, for tests: started with a profile and extra
// environment, stopped with SIGTERM. Its log (standard output) is kept for assertions.

#include <utility>

#include <sys/resource.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <boost/asio.hpp>
#include <map>
#include <regex>
#include <string>

#include "core/json.h"
#include "support/run_task.h"

namespace agent_testing {

class AgentProcess {
public:
    // descriptorLimit: when not 0, the agent runs with this limit of open files (ulimit -n).
    explicit AgentProcess(const std::string& profilePath, std::map<std::string, std::string> env = {},
                          rlim_t descriptorLimit = 0) {
        if (descriptorLimit != 0) {
            process.setChildProcessModifier([descriptorLimit] {
                const rlimit limit{descriptorLimit, descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
        }
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("A2A_PORT", "0");
        environment.insert("A2A_BIND", "127.0.0.1");
        environment.insert("NODE_ID", "gpu-node-07");
        environment.insert("ZARVO_AGENT_PROFILE", QString::fromStdString(profilePath));
        // Workload tests answer from the profile unless a test lets them run (through its own docker).
        environment.insert("ZARVO_SIMULATED_WORKLOADS", "1");
        for (const auto& [k, v] : env) environment.insert(QString::fromStdString(k), QString::fromStdString(v));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(ZARVO_AGENT_BINARY, {});
        static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
        testing_support::spinUntil(
            [&] {
                _read();
                std::smatch m;
                if (std::regex_search(_log, m, listening)) port = std::stoi(m[1]);
                return port != 0 || process.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(10));
    }

    ~AgentProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    // SIGTERM, then waits for the exit.
    bool terminate() {
        process.terminate();
        return testing_support::spinUntil([&] { return process.state() == QProcess::NotRunning; },
                                          std::chrono::seconds(15));
    }

    std::string log() {
        _read();
        return _log;
    }

    QProcess process;
    int port = 0;

private:
    void _read() { _log += process.readAll().toStdString(); }
    std::string _log;
};

inline std::string profile(const std::string& name) { return std::string(ZARVO_AGENT_PROFILES) + "/" + name + ".json"; }

// A profile written for one test.
class TempProfile {
public:
    explicit TempProfile(const Json& doc) {
        path = dir.path().toStdString() + "/profile.json";
        QFile file(QString::fromStdString(path));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(doc.dump()));
    }
    QTemporaryDir dir;
    std::string path;
};

// One raw HTTP exchange, a POST to the root path unless told otherwise; `headers` are extra header
// lines, each ending in CRLF. Returns everything the agent sent, head and body as on the wire.
inline std::string rawExchange(int port, const std::string& body, const std::string& method = "POST",
                               const std::string& target = "/", const std::string& headers = {}) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers;
    if (method == "POST")
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = socket.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

// One raw HTTP exchange (for bodies the A2A client would never send); returns status and body.
inline std::pair<int, std::string> rawPost(int port, const std::string& body) {
    const std::string out = rawExchange(port, body);
    const int status = out.size() > 12 ? std::stoi(out.substr(9, 3)) : 0;
    const auto split = out.find("\r\n\r\n");
    return {status, split == std::string::npos ? std::string() : out.substr(split + 4)};
}

}  // namespace agent_testing
