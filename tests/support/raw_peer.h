#pragma once

// A plain TCP client for tests of servers under abuse: it connects from a chosen loopback address
// (all of 127.0.0.0/8 is local, so one test can be many peers), sends exactly the bytes it is given
// and reads with a deadline, so a server that never answers fails the test instead of hanging it.

#include <utility>

#include <poll.h>

#include <boost/asio.hpp>
#include <chrono>
#include <string>

namespace testing_support {

// One context for all peers: each context costs descriptors of its own, and a test may hold hundreds
// of peers. Blocking calls on different sockets are safe from any thread.
inline boost::asio::io_context& rawPeerContext() {
    static boost::asio::io_context io;
    return io;
}

struct RawPeer {
    boost::asio::ip::tcp::socket socket{rawPeerContext()};

    explicit RawPeer(std::uint16_t port, const std::string& from = "127.0.0.1") {
        namespace asio = boost::asio;
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(from), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // False when the server closed or reset the connection first.
    bool send(const std::string& bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(bytes), ec);
        return !ec;
    }

    // Everything until the server closes, or what came within `limit` (then `closed` is false).
    std::string readAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        socket.non_blocking(true);
        char buf[65536];
        for (;;) {
            boost::system::error_code ec;
            const auto n = socket.read_some(boost::asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec == boost::asio::error::would_block) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd p{socket.native_handle(), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
                continue;
            }
            if (ec) {
                if (closed) *closed = true;
                return out;
            }
        }
        if (closed) *closed = false;
        return out;
    }
};

inline bool answeredWith(const std::string& reply, int status) {
    return reply.rfind("HTTP/1.1 " + std::to_string(status), 0) == 0;
}

inline std::string getRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

inline std::string postHead(const std::string& target, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace testing_support
