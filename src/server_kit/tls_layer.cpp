// Boost 1.74's Asio needs <utility> before its headers with g++ 12.
#include <utility>

#include "server_kit/tls_layer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <climits>

#include "server_kit/stream_layer.h"

namespace server_kit {

namespace {

namespace ssl = boost::asio::ssl;
using boost::beast::error_code;

// OpenSSL straight on the non-blocking socket, so that every wait is a poll with the connection's
// deadline; Asio's SSL stream waits in blocking reads that no time-out reaches.
class TlsConnection : public Connection {
public:
    TlsConnection(SSL* ssl, int fd) : _ssl(ssl), _fd(fd) {}
    ~TlsConnection() override { ::SSL_free(_ssl); }

    bool handshake(DeadlineClock::time_point deadline, error_code& ec) {
        return drive([this] { return ::SSL_accept(_ssl); }, deadline, ec) > 0;
    }

    std::size_t readSome(boost::asio::mutable_buffer buffer, DeadlineClock::time_point deadline,
                         error_code& ec) override {
        const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        const int n = drive([&] { return ::SSL_read(_ssl, buffer.data(), size); }, deadline, ec);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    bool writeAll(const char* data, std::size_t size, std::chrono::milliseconds stall) override {
        while (size > 0) {
            const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
            error_code ec;
            const int n = drive([&] { return ::SSL_write(_ssl, data, chunk); }, DeadlineClock::now() + stall, ec);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool waitReadable(DeadlineClock::time_point deadline) override {
        return ::SSL_pending(_ssl) > 0 || waitReady(_fd, POLLIN, deadline);
    }

    void finish() override {
        // Sends close_notify without waiting for the peer's: a client that never answers it must not
        // hold the connection's thread.
        if (_healthy && !_finished) ::SSL_shutdown(_ssl);
        _finished = true;
    }

private:
    // Repeats an OpenSSL call until it gets on or the deadline passes; > 0 when it succeeded.
    template <class Call>
    int drive(Call call, DeadlineClock::time_point deadline, error_code& ec) {
        ec = {};
        for (;;) {
            ::ERR_clear_error();
            const int n = call();
            if (n > 0) return n;
            const int error = ::SSL_get_error(_ssl, n);
            short wanted = 0;
            if (error == SSL_ERROR_WANT_READ) wanted = POLLIN;
            if (error == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
            if (wanted != 0) {
                if (waitReady(_fd, wanted, deadline)) continue;
                ec = boost::beast::error::timeout;
                return -1;
            }
            if (error == SSL_ERROR_ZERO_RETURN) {
                ec = boost::asio::error::eof;
                return 0;
            }
            // After a fatal error OpenSSL must not be asked to shut down.
            _healthy = false;
            ec = error == SSL_ERROR_SSL ? error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category())
                                        : error_code(boost::asio::error::eof);
            return -1;
        }
    }

    SSL* _ssl;
    int _fd;
    bool _healthy = true;
    bool _finished = false;
};

class TlsLayer : public StreamLayer {
public:
    TlsLayer(const std::string& chain, const std::string& key) : _context(ssl::context::tls_server) {
        // TLS 1.2 and later only; older versions have known weaknesses.
        _context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        error_code ec;
        _context.use_certificate_chain_file(chain, ec);
        if (ec) throw std::runtime_error("cannot use the TLS certificate chain " + chain + ": " + ec.message());
        _context.use_private_key_file(key, ssl::context::pem, ec);
        if (ec) throw std::runtime_error("cannot use the TLS private key " + key + ": " + ec.message());
        // Writes of any size are retried with the same bytes after a wait; partial writes move on.
        ::SSL_CTX_set_mode(_context.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    }

    std::string scheme() const override { return "https"; }

    std::unique_ptr<Connection> open(int fd, DeadlineClock::time_point deadline, error_code& ec) const override {
        SSL* ssl = ::SSL_new(_context.native_handle());
        if (ssl == nullptr || ::SSL_set_fd(ssl, fd) != 1) {
            ::SSL_free(ssl);
            ec = boost::asio::error::no_memory;
            return nullptr;
        }
        auto connection = std::make_unique<TlsConnection>(ssl, fd);
        if (!connection->handshake(deadline, ec)) return nullptr;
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
