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

// A Beast SyncReadStream over a connected socket whose reads fail with beast::error::timeout once
// the deadline set by expiresAt has passed.
class DeadlineStream {
public:
    explicit DeadlineStream(int fd) : _fd(fd) {}
    void expiresAt(DeadlineClock::time_point deadline) { _deadline = deadline; }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer buffer(*it);
            if (buffer.size() == 0) continue;
            for (;;) {
                if (!waitReady(_fd, POLLIN, _deadline)) {
                    ec = boost::beast::error::timeout;
                    return 0;
                }
                const ssize_t n = ::recv(_fd, buffer.data(), buffer.size(), 0);
                if (n > 0) return static_cast<std::size_t>(n);
                if (n == 0) {
                    ec = boost::asio::error::eof;
                    return 0;
                }
                if (errno == EINTR || errno == EAGAIN) continue;
                ec = boost::beast::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
        return 0;
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::beast::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    int _fd;
    DeadlineClock::time_point _deadline = DeadlineClock::time_point::max();
};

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
