#pragma once

// Blocking socket I/O that gives up at a deadline. Each connection has a thread of its own, so a
// peer that sends nothing, sends one byte a minute or never reads its answer would otherwise hold
// that thread (and its descriptor) for as long as it likes.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>

namespace server_kit {

using DeadlineClock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes. False on time-out or error.
inline bool waitReady(int fd, short events, DeadlineClock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DeadlineClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Reads some bytes into the buffer, failing with beast::error::timeout once the deadline has passed.
inline std::size_t recvBefore(int fd, boost::asio::mutable_buffer buffer, DeadlineClock::time_point deadline,
                              boost::beast::error_code& ec) {
    ec = {};
    for (;;) {
        if (!waitReady(fd, POLLIN, deadline)) {
            ec = boost::beast::error::timeout;
            return 0;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return 0;
    }
}

// Writes everything, or gives up when the peer has taken no byte for `stall`.
inline bool sendAll(int fd, const char* data, std::size_t size, std::chrono::milliseconds stall) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, DeadlineClock::now() + stall)) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace server_kit
