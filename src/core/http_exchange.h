#pragma once

// One HTTP/1.1 exchange on its own connection: writes the request, parses the status line and
// headers, and decodes the body (Content-Length, chunked, or up to the close) on demand, so that
// unread bytes stay in the socket and the peer is slowed down instead of our memory filling up.
//
// We speak HTTP on a plain QTcpSocket (QSslSocket for https) rather than QNetworkAccessManager
// because the latter silently resends a request whose connection closed before the answer, and
// whether a request goes out a second time is for the callers to decide.

#include <QByteArray>
#include <QPointer>
#include <QTcpSocket>
#include <coroutine>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/http_client.h"

namespace detail {

class HttpExchange;

// The exchanges still open on one client, so that closing the client can end them.
struct HttpRegistry {
    std::map<HttpExchange*, std::weak_ptr<HttpExchange>> open;
};

class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
public:
    HttpExchange(Clock& clock, HttpRequest request, std::shared_ptr<HttpRegistry> registry,
                 QList<QSslCertificate> trusted = {});
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Connects and sends; failures are reported through error().
    void start(qint64 readBufferBytes);
    // Ends the exchange with this error (a stall, the client closing) and wakes the waiter.
    void fail(std::exception_ptr error);

    bool headersSeen() const { return _headersSeen; }
    bool done() const { return _done; }
    const std::exception_ptr& error() const { return _error; }
    int status() const { return _status; }
    const HttpHeaders& headers() const { return _headers; }
    std::string what() const { return _request.method + " " + _request.url; }

    // Decoded body bytes available now (possibly none); may mark the body done or broken.
    QByteArray takeBody();
    void touch() { _lastActivity = _clock.now(); }

    // Suspends until the exchange reports its next event.
    struct NextEvent {
        HttpExchange* exchange;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { exchange->_waiter = handle; }
        void await_resume() const noexcept {}
    };
    NextEvent nextEvent() { return NextEvent{this}; }

private:
    enum class BodyMode { none, length, chunked, untilClose };
    enum class ChunkState { size, data, dataEnd, trailers };

    void _wake();
    void _detach();
    void _armStall(Ms delay);
    void _onStallTimer();
    void _armLimit(Ms delay);
    void _onLimitTimer();
    void _cancelTimers();
    void _onConnected();
    void _onReadyRead();
    void _onPeerClosed();
    void _onSocketError(QAbstractSocket::SocketError code);
    void _parseHead();
    void _startBody();
    void _setError(HttpTransportError::Kind kind, const std::string& message);
    QByteArray _takeChunked();

    Clock& _clock;
    HttpRequest _request;
    std::weak_ptr<HttpRegistry> _registry;
    QList<QSslCertificate> _trusted;
    QPointer<QTcpSocket> _socket;
    QObject* _context = nullptr;  // receiver of the socket's signals; deleting it disconnects them
    Ms _lastActivity;
    Clock::CallId _stallTimer = 0;
    Ms _deadline{0};
    Clock::CallId _limitTimer = 0;
    std::coroutine_handle<> _waiter;

    bool _peerClosed = false;
    bool _headersSeen = false;
    bool _done = false;
    std::exception_ptr _error;
    qint64 _headBytes = 0;
    bool _statusLineRead = false;
    int _status = 0;
    HttpHeaders _headers;
    BodyMode _mode = BodyMode::none;
    qint64 _remaining = 0;
    ChunkState _chunkState = ChunkState::size;
};

}  // namespace detail
