#include <utility>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server_kit/http_server.h"
#include "server_kit/keep_alive.h"

using namespace server_kit;
namespace asio = boost::asio;

namespace {

// Sends raw bytes and returns everything the server sent until it closed the connection.
std::string rawExchange(std::uint16_t port, const std::string& raw) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(raw));
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
        auto n = socket.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

std::string get(std::uint16_t port, const std::string& target) {
    return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
    return rawExchange(port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace

TEST(HttpServer, RoutesWithParametersRestAndErrors) {
    Server server;
    server.route("GET", "/api/v1/sessions/{sid}/steps/{step}/config", [](const Request& r) {
        return Response::json({{"sid", r.params.at("sid")}, {"step", r.params.at("step")}});
    });
    server.route("GET", "/api/v1/model/{id}/files/{filename...}",
                 [](const Request& r) { return Response::text(r.params.at("id") + "|" + r.params.at("filename")); });
    server.route("POST", "/echo", [](const Request& r) { return Response::json(r.json()); });
    server.route("GET", "/fail", [](const Request&) -> Response { throw HttpError(409, "busy"); });
    const auto port = server.start();

    EXPECT_NE(get(port, "/api/v1/sessions/a%20b/steps/health.1/config").find(R"({"sid":"a b","step":"health.1"})"),
              std::string::npos);
    EXPECT_NE(get(port, "/api/v1/model/m1/files/sub/dir/w%2Fx.bin").find("m1|sub/dir/w/x.bin"), std::string::npos);
    EXPECT_NE(post(port, "/echo", R"({"b":1,"a":2})").find(R"({"b":1,"a":2})"), std::string::npos);
    EXPECT_NE(post(port, "/echo", "not json").find("HTTP/1.1 422"), std::string::npos);
    EXPECT_NE(get(port, "/echo").find("HTTP/1.1 405"), std::string::npos);
    EXPECT_NE(get(port, "/nothing").find("HTTP/1.1 404"), std::string::npos);
    auto conflict = get(port, "/fail");
    EXPECT_NE(conflict.find("HTTP/1.1 409"), std::string::npos);
    EXPECT_NE(conflict.find(R"({"detail":"busy"})"), std::string::npos);
}

TEST(HttpServer, RefusesBodiesOverTheLimit) {
    Options options;
    options.maxBodyBytes = 1024;
    Server server(options);
    server.route("POST", "/", [](const Request&) { return Response::json({{"ok", true}}); });
    const auto port = server.start();
    EXPECT_NE(post(port, "/", std::string(1024, 'x')).find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(post(port, "/", std::string(1025, 'x')).find("HTTP/1.1 413"), std::string::npos);
}

TEST(HttpServer, StreamsChunkedAndBreaksOnDemand) {
    Server server;
    server.route("GET", "/chunked", [](const Request&) {
        Response r;
        r.contentType = "application/octet-stream";
        auto left = std::make_shared<int>(3);
        r.stream = [left](std::string& chunk) {
            if ((*left)-- == 0) return false;
            chunk = "abc";
            return true;
        };
        return r;
    });
    server.route("GET", "/broken", [](const Request&) {
        Response r = Response::text(std::string(1000, 'z'));
        r.breakAfterBytes = 10;
        return r;
    });
    server.route("GET", "/early", [](const Request&) {
        Response r;
        r.closeBeforeHeaders = true;
        return r;
    });
    const auto port = server.start();
    const auto chunked = get(port, "/chunked");
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(chunked.find("3\r\nabc\r\n3\r\nabc\r\n3\r\nabc\r\n0\r\n\r\n"), std::string::npos);
    const auto broken = get(port, "/broken");
    EXPECT_NE(broken.find("Content-Length: 1000"), std::string::npos);
    EXPECT_EQ(broken.substr(broken.find("\r\n\r\n") + 4), std::string(10, 'z'));
    EXPECT_EQ(get(port, "/early"), "");
}

TEST(HttpServer, ServesConcurrentlyAndStopEndsStalledConnections) {
    Server server;
    std::atomic<int> inside{0};
    server.route("GET", "/slow", [&](const Request&) {
        ++inside;
        // Every handler waits until all 16 are inside at once: serial handling would never get there.
        for (int i = 0; i < 2000 && inside < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Response::json({{"together", inside.load() >= 16}});
    });
    server.route("GET", "/stall", [](const Request&) {
        Response r;
        r.stall = true;
        return r;
    });
    const auto port = server.start();
    std::vector<std::thread> clients;
    std::atomic<int> together{0};
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            if (get(port, "/slow").find(R"({"together":true})") != std::string::npos) ++together;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(together, 16);

    std::string stalled = "unset";
    std::thread staller([&] { stalled = get(port, "/stall"); });
    while (server.requestCount() < 17) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    staller.join();
    EXPECT_EQ(stalled, "");
}

TEST(HttpServer, KeptAliveJsonIsPlainWhenQuickAndLeadsWithBlanksWhenSlow) {
    Server server;
    const KeepAlive keepAlive{std::chrono::milliseconds(20), std::chrono::milliseconds(10)};
    auto slowly = [](bool fails) {
        return [fails]() -> Json {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            if (fails) throw std::runtime_error("work failed");
            return {{"ok", true}};
        };
    };
    server.route("GET", "/quick", [&](const Request&) {
        return jsonKeptAlive([] { return Json{{"ok", 1}}; }, keepAlive);
    });
    server.route("GET", "/slow", [&](const Request&) { return jsonKeptAlive(slowly(false), keepAlive); });
    server.route("GET", "/failing", [&](const Request&) { return jsonKeptAlive(slowly(true), keepAlive); });
    const auto port = server.start();

    const auto quick = get(port, "/quick");
    EXPECT_NE(quick.find("Content-Length: 8\r\n"), std::string::npos) << quick;
    EXPECT_EQ(quick.substr(quick.find("\r\n\r\n") + 4), R"({"ok":1})");
    const auto slow = get(port, "/slow");
    EXPECT_NE(slow.find("Transfer-Encoding: chunked"), std::string::npos) << slow;
    EXPECT_NE(slow.find("\r\n\r\n1\r\n \r\n1\r\n \r\n"), std::string::npos) << slow;
    EXPECT_NE(slow.find("\r\nb\r\n{\"ok\":true}\r\n0\r\n\r\n"), std::string::npos) << slow;
    // Work that fails after the blanks went out breaks the connection: no last chunk.
    const auto failing = get(port, "/failing");
    EXPECT_NE(failing.find("Transfer-Encoding: chunked"), std::string::npos) << failing;
    EXPECT_EQ(failing.find("0\r\n\r\n"), std::string::npos) << failing;
}
