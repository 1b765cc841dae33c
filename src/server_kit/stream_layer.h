#pragma once

// What an accepted connection speaks over: plain TCP, or TLS from server_kit_tls. Kept apart from
// http_server.h so that the agent, which serves plain HTTP only, links no TLS library.
//
// Every read and write gives up at a deadline: each connection has a thread of its own, and a peer that
// sends nothing, sends a byte a minute or never reads its answer would otherwise keep that thread.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server_kit/deadline_io.h"

namespace server_kit {

// One connection's byte stream. read_some makes it a synchronous read stream for Beast's parser, with
// reads that fail with beast::error::timeout once the deadline set by expiresAt has passed.
class Connection {
public:
    virtual ~Connection() = default;
    virtual std::size_t readSome(boost::asio::mutable_buffer buffer, DeadlineClock::time_point deadline,
                                 boost::beast::error_code& ec) = 0;
    // Writes everything, or gives up when the peer has taken no byte for `stall`.
    virtual bool writeAll(const char* data, std::size_t size, std::chrono::milliseconds stall) = 0;
    // Whether a read could go on by then: bytes in the socket, or already inside the stream (TLS).
    virtual bool waitReadable(DeadlineClock::time_point deadline) = 0;
    // Tells the peer that nothing more comes (a FIN, or TLS close_notify) while its bytes can still be
    // read; the socket itself is closed by the server.
    virtual void finish() = 0;

    void expiresAt(DeadlineClock::time_point deadline) { _deadline = deadline; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (boost::asio::buffer_size(*it) > 0) return readSome(*it, _deadline, ec);
        }
        ec = {};
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::beast::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    DeadlineClock::time_point _deadline = DeadlineClock::time_point::max();
};

class StreamLayer {
public:
    virtual ~StreamLayer() = default;
    virtual std::string scheme() const = 0;
    // Opens the stream on an accepted, non-blocking socket (the TLS handshake happens here, bounded by
    // the deadline); null with `ec` set when the peer does not get that far.
    virtual std::unique_ptr<Connection> open(int fd, DeadlineClock::time_point deadline,
                                             boost::beast::error_code& ec) const = 0;
    // Whether a refusal can be said in plain HTTP before the stream is opened.
    virtual bool plainBeforeOpen() const { return false; }
};

}  // namespace server_kit
