#include "core/http_client.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <boost/asio.hpp>
#include <thread>
#include <utility>

#include "core/errors.h"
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
            return Response::json(
                {{"method", r.method}, {"type", r.header("content-type")}, {"body", r.body}});
        });
        server.route("DELETE", "/echo", [](const Request& r) {
            return Response::json({{"method", r.method}});
        });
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

// Answers each connection with fixed raw bytes and closes it: wire forms server_kit never sends.
class RawServer {
public:
    explicit RawServer(std::string answer)
        : _answer(std::move(answer)), _acceptor(_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        _thread = std::thread([this] {
            for (;;) {
                boost::asio::ip::tcp::socket socket(_io);
                boost::system::error_code ec;
                _acceptor.accept(socket, ec);
                if (ec || _stopping) return;
                std::string request;
                char buf[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const auto n = socket.read_some(boost::asio::buffer(buf), ec);
                    if (ec) break;
                    request.append(buf, n);
                }
                boost::asio::write(socket, boost::asio::buffer(_answer), ec);
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            }
        });
    }
    ~RawServer() {
        _stopping = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(_io);
        poke.connect(_acceptor.local_endpoint(), ec);
        _thread.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()) + "/x";
    }

private:
    std::string _answer;
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

}  // namespace

TEST(HttpWire, DecodesTheBodyFormsAndRejectsBrokenAnswers) {
    struct Case {
        std::string name;
        std::string raw;
        int status;           // 0: a transport error is expected
        std::string outcome;  // the body, or a part of the error text
    };
    const std::vector<Case> cases = {
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\nA\r\n0123456789\r\n0\r\n"
         "X-Trailer: y\r\n\r\n",
         200, "abcd0123456789"},
        {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", 200, "all of it"},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", 202, "ok"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", 200, "abc"},
        {"chunked cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0,
         "Connection closed inside a chunked body"},
        {"length cut off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "7 body bytes missing"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0,
         "Malformed chunk size"},
        {"partial header", "HTTP/1.1 200 OK\r\nContent-Le", 0, "Connection closed before full header"},
        {"nothing", "", 0, "Connection closed before full header"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "Malformed HTTP status line"},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", 0, "Malformed Content-Length"},
    };
    HttpClient http;
    for (const auto& c : cases) {
        RawServer server(c.raw);
        try {
            const auto r = runTask(http.send({"GET", server.url()}));
            EXPECT_EQ(r.status, c.status) << c.name;
            EXPECT_EQ(r.body.toStdString(), c.outcome) << c.name;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(c.status, 0) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.outcome), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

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
        {base + "/early", HttpTransportError::Kind::closedBeforeHeaders,
         "Connection closed before full header"},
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
        EXPECT_NE(std::string(e.what()).find("TimeoutException: GET " + base +
                                             "/stall: no data received for 0.200 s"),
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
