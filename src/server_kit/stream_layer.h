#pragma once

// What an accepted connection speaks over: plain TCP, or TLS from server_kit_tls. Kept apart from
// http_server.h so that the agent, which serves plain HTTP only, links no TLS library.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <memory>
#include <stdexcept>
#include <string>

namespace server_kit {

// One connection's byte stream. The template members make it a synchronous stream for Beast's
// reader and Asio's writer.
class Connection {
public:
    virtual ~Connection() = default;
    virtual std::size_t readSome(boost::asio::mutable_buffer buffer, boost::beast::error_code& ec) = 0;
    virtual std::size_t writeSome(boost::asio::const_buffer buffer, boost::beast::error_code& ec) = 0;
    // Says goodbye at the stream's level (TLS close_notify); the socket is closed by the server.
    virtual void finish() {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (boost::asio::buffer_size(*it) > 0) return readSome(*it, ec);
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
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (boost::asio::buffer_size(*it) > 0) return writeSome(*it, ec);
        }
        ec = {};
        return 0;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::beast::error_code ec;
        const auto n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

class StreamLayer {
public:
    virtual ~StreamLayer() = default;
    virtual std::string scheme() const = 0;
    // Opens the stream on an accepted socket (the TLS handshake happens here); null with `ec` set when
    // the peer does not get that far.
    virtual std::unique_ptr<Connection> open(boost::asio::ip::tcp::socket& socket,
                                             boost::beast::error_code& ec) const = 0;
};

}  // namespace server_kit
