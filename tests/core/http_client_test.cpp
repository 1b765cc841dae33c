#include <gtest/gtest.h>

#include <atomic>
#include <QEventLoop>
#include <QTimer>
#include <thread>

#include "core/errors.h"
#include "core/http_client.h"
#include "server_kit/http_server.h"
#include "support/run_task.h"

using namespace server_kit;
using testing_support::runTask;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/json", [](const Request&) {
            auto r = Response::text(R"({"a":1})", 200, "application/json; charset=UTF-8");
            r.headers.emplace_back("X-Extra", "yes");
            return r;
        });
        server.route("POST", "/echo", [](const Request& r) {
            return Response::json({{"method", r.method}, {"type", r.header("content-type")}, {"body", r.body}});
        });
        server.route("DELETE", "/echo", [](const Request& r) { return Response::json({{"method", r.method}}); });
        server.route("GET", "/missing", [](const Request&) { return Response::error(404, "nope"); });
        server.route("GET", "/early", [this](const Request&) {
            ++early;
            Response r;
            r.closeBeforeHeaders = true;
            return r;
        });
        server.route("GET", "/broken", [](const Request&) {
            Response r = Response::text(std::string(100000, 'z'));
            r.breakAfterBytes = 5000;
            return r;
        });
        server.route("GET", "/stall", [](const Request&) {
            Response r;
            r.stall = true;
            return r;
        });
        server.route("GET", "/trickle", [](const Request&) {
            // Eight pieces 60 ms apart: slower in total than the stall limit, never silent for that long.
            Response r;
            r.contentType = "application/octet-stream";
            auto left = std::make_shared<int>(8);
            r.stream = [left](std::string& chunk) {
                if ((*left)-- == 0) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                chunk = "piece;";
                return true;
            };
            return r;
        });
        server.route("GET", "/big", [](const Request&) {
            Response r;
            r.contentType = "application/octet-stream";
            auto left = std::make_shared<int>(64);
            r.stream = [left](std::string& chunk) {
                if ((*left)-- == 0) return false;
                chunk.assign(64 * 1024, 'b');
                return true;
            };
            return r;
        });
        server.start();
        base = server.baseUrl();
    }

    Server server;
    std::string base;
    std::atomic<int> early{0};
    SystemClock clock;
};

}  // namespace

TEST_F(HttpClientTest, ReadsStatusHeadersCharsetAndBody) {
    HttpClient http(clock);
    const auto r = runTask(http.send({"GET", base + "/json"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.charset, "utf-8");
    EXPECT_EQ(r.header("x-extra"), "yes");
    EXPECT_EQ(r.body, QByteArray(R"({"a":1})"));

    const auto missing = runTask(http.send({"GET", base + "/missing"}));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.text(), R"({"detail":"nope"})");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
    HttpClient http(clock);
    HttpRequest post{"POST", base + "/echo", {{"Content-Type", "application/json"}}, QByteArray("{\"x\":2}")};
    const auto r = runTask(http.send(post));
    EXPECT_EQ(r.body, QByteArray(R"({"method":"POST","type":"application/json","body":"{\"x\":2}"})"));
    const auto d = runTask(http.send({"DELETE", base + "/echo"}));
    EXPECT_EQ(d.body, QByteArray(R"({"method":"DELETE"})"));
}

TEST_F(HttpClientTest, TransportFailuresAreTyped) {
    HttpClient http(clock);
    struct Case {
        std::string url;
        HttpTransportError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {base + "/early", HttpTransportError::Kind::closedBeforeHeaders, "Connection closed before full header"},
        {"http://127.0.0.1:1/x", HttpTransportError::Kind::connection, "Connection refused"},
        {"not a url", HttpTransportError::Kind::connection, "Invalid URL"},
    };
    for (const auto& c : cases) {
        try {
            runTask(http.send({"GET", c.url}));
            ADD_FAILURE() << c.url;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.url;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(early.load(), 1);
}

TEST_F(HttpClientTest, BodyBrokenMidStreamFailsAfterTheBytesThatCame) {
    HttpClient http(clock);
    auto stream = runTask(http.open({"GET", base + "/broken"}));
    EXPECT_EQ(stream->status(), 200);
    qint64 received = 0;
    try {
        while (auto chunk = runTask(stream->read())) received += chunk->size();
        ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.kind(), HttpTransportError::Kind::brokenBody);
    }
    EXPECT_LE(received, 5000);
}

TEST_F(HttpClientTest, SilentPeerFailsAfterTheStallLimitButATrickleDoesNot) {
    HttpClient http(clock);
    try {
        runTask(http.send({"GET", base + "/stall", {}, {}, Ms(200)}));
        ADD_FAILURE() << "no error";
    } catch (const TimeoutException& e) {
        EXPECT_NE(std::string(e.what()).find("TimeoutException: GET " + base + "/stall: no data received for 0.200 s"),
                  std::string::npos)
            << e.what();
    }
    const auto r = runTask(http.send({"GET", base + "/trickle", {}, {}, Ms(200)}));
    EXPECT_EQ(r.body, QByteArray("piece;").repeated(8));
}

TEST_F(HttpClientTest, StreamHandsOutChunksAndASlowReaderIsNotAStall) {
    HttpClient http(clock);
    auto stream = runTask(http.open({"GET", base + "/big", {}, {}, Ms(100)}));
    qint64 total = 0;
    int pieces = 0;
    while (auto chunk = runTask(stream->read())) {
        total += chunk->size();
        if (++pieces == 2) {
            // The reader is busy for longer than the stall limit; the peer is not silent.
            QEventLoop loop;
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    EXPECT_EQ(total, 64 * 64 * 1024);
    EXPECT_GT(pieces, 1);
}

TEST_F(HttpClientTest, CloseAbortsOpenRequestsAndRefusesNewOnes) {
    HttpClient http(clock);
    auto pending = http.send({"GET", base + "/stall", {}, {}, Ms(0)});
    testing_support::spinUntil([&] { return server.requestCount() >= 1; });
    http.close();
    try {
        runTask(std::move(pending));
        ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.kind(), HttpTransportError::Kind::closed);
    }
    EXPECT_THROW(runTask(http.send({"GET", base + "/json"})), HttpTransportError);
}

TEST(HttpText, CharsetsAndDecoding) {
    EXPECT_EQ(declaredCharset("text/html; charset=ISO-8859-1"), "iso-8859-1");
    EXPECT_EQ(declaredCharset("application/json;charset=\"utf-8\"; x=y"), "utf-8");
    EXPECT_EQ(declaredCharset("application/json"), "");
    const QByteArray latin("\xe9t\xe9");
    EXPECT_EQ(decodeText(latin, ""), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(decodeText(QByteArray("\xc3\xa9"), "utf-8"), "\xc3\xa9");
    EXPECT_EQ(decodeText(latin, "no-such-charset"), "\xc3\xa9t\xc3\xa9");
}
