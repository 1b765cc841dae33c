#pragma once

// A stand-in for a node's agent on this machine's port 9200, where the loopback sshd's forwards to
// "localhost:9200" arrive: /health answers without a credential as the agent's does, /echo sends the
// request body back, /bytes/{n} sends n bytes of a fixed pattern. Tests that use it take the ctest
// RESOURCE_LOCK port9200 and skip when another program holds the port.

#include <QHostAddress>
#include <QTcpServer>
#include <atomic>
#include <memory>
#include <string>

#include "server_kit/http_server.h"

class StandInAgent {
public:
    // Empty when it listens; otherwise why it cannot.
    std::string start() {
        {
            QTcpServer probe;
            if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 9200))
                return "port 9200 of this machine is taken by another program";
        }
        server_kit::Options options;
        options.port = 9200;
        options.maxBodyBytes = 64u << 20;
        _server = std::make_unique<server_kit::Server>(options);
        _server->route("GET", "/health", [this](const server_kit::Request&) {
            ++healthChecks;
            return server_kit::Response::json({{"status", "ok"}});
        });
        _server->route("POST", "/echo", [](const server_kit::Request& r) {
            return server_kit::Response::text(r.body, 200, "application/octet-stream");
        });
        _server->route("GET", "/bytes/{n}", [](const server_kit::Request& r) {
            return server_kit::Response::text(pattern(std::stoul(r.params.at("n"))), 200,
                                              "application/octet-stream");
        });
        try {
            _server->start();
        } catch (const std::exception& e) {
            _server.reset();
            return e.what();
        }
        return {};
    }
    void stop() {
        if (_server) _server->stop();
        _server.reset();
    }
    ~StandInAgent() { stop(); }

    static std::string pattern(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        return bytes;
    }

    std::atomic<int> healthChecks{0};

private:
    std::unique_ptr<server_kit::Server> _server;
};
