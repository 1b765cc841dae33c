// Boost 1.74's Asio needs <utility> before its headers with g++ 12.
#include <utility>

#include "server_kit/tls_layer.h"

#include <boost/asio/ssl.hpp>

#include "server_kit/stream_layer.h"

namespace server_kit {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

class TlsConnection : public Connection {
public:
    TlsConnection(tcp::socket& socket, ssl::context& context) : _stream(socket, context) {}

    void handshake(boost::beast::error_code& ec) { _stream.handshake(ssl::stream_base::server, ec); }

    std::size_t readSome(asio::mutable_buffer buffer, boost::beast::error_code& ec) override {
        return _stream.read_some(buffer, ec);
    }
    std::size_t writeSome(asio::const_buffer buffer, boost::beast::error_code& ec) override {
        return _stream.write_some(buffer, ec);
    }
    void finish() override {
        // Sends close_notify without waiting for the peer's: a client that never answers it must not
        // hold the connection's thread.
        ::SSL_shutdown(_stream.native_handle());
    }

private:
    ssl::stream<tcp::socket&> _stream;
};

class TlsLayer : public StreamLayer {
public:
    TlsLayer(const std::string& chain, const std::string& key) : _context(ssl::context::tls_server) {
        // TLS 1.2 and later only; older versions have known weaknesses.
        _context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        boost::beast::error_code ec;
        _context.use_certificate_chain_file(chain, ec);
        if (ec) throw std::runtime_error("cannot use the TLS certificate chain " + chain + ": " + ec.message());
        _context.use_private_key_file(key, ssl::context::pem, ec);
        if (ec) throw std::runtime_error("cannot use the TLS private key " + key + ": " + ec.message());
    }

    std::string scheme() const override { return "https"; }

    std::unique_ptr<Connection> open(tcp::socket& socket, boost::beast::error_code& ec) const override {
        auto connection = std::make_unique<TlsConnection>(socket, _context);
        connection->handshake(ec);
        if (ec) return nullptr;
        return connection;
    }

private:
    // The context is only read once set up; OpenSSL allows that from many threads.
    mutable ssl::context _context;
};

}  // namespace

std::shared_ptr<const StreamLayer> tlsLayer(const std::string& certificateChainFile,
                                            const std::string& privateKeyFile) {
    return std::make_shared<TlsLayer>(certificateChainFile, privateKeyFile);
}

}  // namespace server_kit
