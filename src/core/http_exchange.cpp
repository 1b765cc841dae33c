#include "core/http_exchange.h"

#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>
#include <algorithm>

#include "core/errors.h"

namespace {

constexpr qint64 maxHeadBytes = 64 * 1024;

std::string seconds(Ms d) {
    const auto millis = std::to_string(d.count() % 1000 + 1000).substr(1);
    return std::to_string(d.count() / 1000) + "." + millis + " s";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

namespace detail {

HttpExchange::HttpExchange(Clock& clock, HttpRequest request, std::shared_ptr<HttpRegistry> registry,
                           QList<QSslCertificate> trusted)
    : _clock(clock),
      _request(std::move(request)),
      _registry(std::move(registry)),
      _trusted(std::move(trusted)),
      _lastActivity(clock.now()) {}

HttpExchange::~HttpExchange() {
    _cancelTimers();
    _detach();
    if (auto registry = _registry.lock()) registry->open.erase(this);
}

void HttpExchange::start(qint64 readBufferBytes) {
    const QUrl url(QString::fromStdString(_request.url));
    const bool tls = url.scheme() == "https";
    QTcpSocket* socket = tls ? new QSslSocket() : new QTcpSocket();
    _socket = socket;
    // Peers are addressed directly; a proxy taken from the environment must not reroute them.
    socket->setProxy(QNetworkProxy::NoProxy);
    // The socket stops reading from the kernel when this much waits unread: the peer slows down.
    socket->setReadBufferSize(readBufferBytes);
    _context = new QObject();
    QObject::connect(socket, &QAbstractSocket::readyRead, _context, [this] { _onReadyRead(); });
    QObject::connect(socket, &QAbstractSocket::bytesWritten, _context, [this] { touch(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, _context, [this] { _onPeerClosed(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, _context,
                     [this](QAbstractSocket::SocketError code) { _onSocketError(code); });
    if (_request.stall > Ms(0)) _armStall(_request.stall);
    if (_request.limit > Ms(0)) {
        _deadline = _clock.now() + _request.limit;
        _armLimit(_request.limit);
    }
    if (tls) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        if (!_trusted.isEmpty()) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.addCaCertificates(_trusted);
            ssl->setSslConfiguration(configuration);
        }
        QObject::connect(ssl, &QSslSocket::encrypted, _context, [this] { _onConnected(); });
        ssl->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
    } else {
        QObject::connect(socket, &QAbstractSocket::connected, _context, [this] { _onConnected(); });
        socket->connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    }
}

void HttpExchange::_onConnected() {
    touch();
    const QUrl url(QString::fromStdString(_request.url));
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toUtf8();

    QByteArray head = QByteArray::fromStdString(_request.method) + " " + target + " HTTP/1.1\r\n";
    if (findHeader(_request.headers, "host").empty())
        head += "Host: " + url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
    for (const auto& [name, value] : _request.headers) {
        head += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    }
    const bool sendsBody = !_request.body.isEmpty() || _request.method == "POST" ||
                           _request.method == "PUT" || _request.method == "PATCH";
    if (sendsBody && findHeader(_request.headers, "content-length").empty())
        head += "Content-Length: " + QByteArray::number(_request.body.size()) + "\r\n";
    // One connection per exchange: nothing is ever reused, so nothing stale is ever written to.
    if (findHeader(_request.headers, "connection").empty()) head += "Connection: close\r\n";
    head += "\r\n";
    _socket->write(head);
    if (!_request.body.isEmpty()) _socket->write(_request.body);
}

void HttpExchange::_onReadyRead() {
    touch();
    if (!_headersSeen && !_error) _parseHead();
    _wake();
}

void HttpExchange::_onPeerClosed() {
    _peerClosed = true;
    if (!_headersSeen && !_error) {
        _parseHead();
        if (!_headersSeen && !_error) {
            _setError(HttpTransportError::Kind::closedBeforeHeaders,
                      "Connection closed before full header was received: " + what());
        }
    }
    _wake();
}

void HttpExchange::_onSocketError(QAbstractSocket::SocketError code) {
    if (code == QAbstractSocket::RemoteHostClosedError) {
        _onPeerClosed();
        return;
    }
    const auto detail = _socket ? _socket->errorString().toStdString() : std::string("socket error");
    if (!_headersSeen) {
        _setError(HttpTransportError::Kind::connection, detail + ": " + what());
    } else if (!_done) {
        _setError(HttpTransportError::Kind::brokenBody,
                  "Response body broken off (" + detail + "): " + what());
    }
    _wake();
}

void HttpExchange::_parseHead() {
    while (!_headersSeen && !_error && _socket && _socket->canReadLine()) {
        QByteArray line = _socket->readLine(maxHeadBytes + 1);
        _headBytes += line.size();
        if (_headBytes > maxHeadBytes) {
            _setError(HttpTransportError::Kind::other, "HTTP response header too large: " + what());
            return;
        }
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        if (!_statusLineRead) {
            bool ok = false;
            const int status = line.size() >= 12 ? line.mid(9, 3).toInt(&ok) : 0;
            if (!line.startsWith("HTTP/1.") || !ok || status < 100) {
                _setError(HttpTransportError::Kind::other, "Malformed HTTP status line from " + what());
                return;
            }
            _status = status;
            _statusLineRead = true;
            continue;
        }
        if (line.isEmpty()) {
            if (_status < 200) {
                // An interim answer (100 Continue): the real one follows.
                _statusLineRead = false;
                _headers.clear();
                continue;
            }
            _headersSeen = true;
            _startBody();
            return;
        }
        const auto colon = line.indexOf(':');
        if (colon <= 0) {
            _setError(HttpTransportError::Kind::other, "Malformed HTTP header line from " + what());
            return;
        }
        _headers.emplace_back(line.left(colon).trimmed().toStdString(),
                              line.mid(colon + 1).trimmed().toStdString());
    }
    if (!_headersSeen && !_error && _socket && _socket->bytesAvailable() > maxHeadBytes) {
        _setError(HttpTransportError::Kind::other, "HTTP response header too large: " + what());
    }
}

void HttpExchange::_startBody() {
    const auto transfer = lower(findHeader(_headers, "transfer-encoding"));
    const auto length = findHeader(_headers, "content-length");
    if (_request.method == "HEAD" || _status == 204 || _status == 304) {
        _mode = BodyMode::none;
    } else if (transfer.find("chunked") != std::string::npos) {
        _mode = BodyMode::chunked;
    } else if (!length.empty()) {
        bool ok = false;
        _remaining = QByteArray::fromStdString(length).toLongLong(&ok);
        if (!ok || _remaining < 0) {
            _setError(HttpTransportError::Kind::other, "Malformed Content-Length from " + what());
            return;
        }
        _mode = _remaining == 0 ? BodyMode::none : BodyMode::length;
    } else {
        _mode = BodyMode::untilClose;
    }
    if (_mode == BodyMode::none) {
        _done = true;
        _cancelTimers();
    }
}

QByteArray HttpExchange::takeBody() {
    if (!_socket || _done || _error || !_headersSeen) return {};
    QByteArray out;
    const qint64 available = _socket->bytesAvailable();
    switch (_mode) {
        case BodyMode::none:
            break;
        case BodyMode::length:
            if (available > 0) {
                out = _socket->read(std::min(_remaining, available));
                _remaining -= out.size();
            } else if (_peerClosed) {
                _setError(HttpTransportError::Kind::brokenBody, "Connection closed with " +
                                                                    std::to_string(_remaining) +
                                                                    " body bytes missing: " + what());
            }
            if (_remaining == 0) _done = true;
            break;
        case BodyMode::untilClose:
            if (available > 0) {
                out = _socket->read(available);
            } else if (_peerClosed) {
                _done = true;
            }
            break;
        case BodyMode::chunked:
            out = _takeChunked();
            break;
    }
    if (_done) _cancelTimers();
    return out;
}

QByteArray HttpExchange::_takeChunked() {
    for (;;) {
        if (_chunkState == ChunkState::data) {
            const qint64 available = _socket->bytesAvailable();
            if (available > 0) {
                QByteArray out = _socket->read(std::min(_remaining, available));
                _remaining -= out.size();
                if (_remaining == 0) _chunkState = ChunkState::dataEnd;
                return out;
            }
        } else if (_socket->canReadLine()) {
            QByteArray line = _socket->readLine(4096).trimmed();
            if (_chunkState == ChunkState::size) {
                const auto extension = line.indexOf(';');
                if (extension >= 0) line.truncate(extension);
                bool ok = false;
                _remaining = line.trimmed().toLongLong(&ok, 16);
                if (!ok || _remaining < 0) {
                    _setError(HttpTransportError::Kind::brokenBody, "Malformed chunk size from " + what());
                    return {};
                }
                _chunkState = _remaining == 0 ? ChunkState::trailers : ChunkState::data;
            } else if (_chunkState == ChunkState::dataEnd) {
                _chunkState = ChunkState::size;
            } else if (line.isEmpty()) {
                _done = true;
                return {};
            }
            continue;
        }
        if (_peerClosed) {
            _setError(HttpTransportError::Kind::brokenBody,
                      "Connection closed inside a chunked body: " + what());
        }
        return {};
    }
}

void HttpExchange::_setError(HttpTransportError::Kind kind, const std::string& message) {
    if (_error || _done) return;
    _error = std::make_exception_ptr(HttpTransportError(kind, message));
    _cancelTimers();
}

void HttpExchange::fail(std::exception_ptr error) {
    if (_error || _done) return;
    _error = std::move(error);
    _cancelTimers();
    _detach();
    _wake();
}

void HttpExchange::_wake() {
    // Resuming may destroy this exchange (a consumer dropping its stream): touch nothing after.
    if (auto waiter = std::exchange(_waiter, {})) waiter.resume();
}

void HttpExchange::_detach() {
    if (_context) {
        if (_socket) QObject::disconnect(_socket, nullptr, _context, nullptr);
        _context->deleteLater();
        _context = nullptr;
    }
    if (_socket) {
        _socket->abort();
        _socket->deleteLater();
        _socket = nullptr;
    }
}

void HttpExchange::_armStall(Ms delay) {
    std::weak_ptr<HttpExchange> weak = weak_from_this();
    _stallTimer = _clock.callAfter(delay, [weak] {
        if (auto self = weak.lock()) self->_onStallTimer();
    });
}

void HttpExchange::_onStallTimer() {
    _stallTimer = 0;
    if (_done || _error) return;
    // Silence counts only while someone waits for bytes that have not come: a reader busy
    // elsewhere, or data buffered and not yet taken, is not the peer's fault.
    if (!_waiter || (_socket && _socket->bytesAvailable() > 0)) {
        _armStall(_request.stall);
        return;
    }
    const Ms idle = _clock.now() - _lastActivity;
    if (idle < _request.stall) {
        _armStall(_request.stall - idle);
        return;
    }
    fail(std::make_exception_ptr(
        TimeoutException(what() + ": no data received for " + seconds(_request.stall))));
}

void HttpExchange::_armLimit(Ms delay) {
    std::weak_ptr<HttpExchange> weak = weak_from_this();
    _limitTimer = _clock.callAfter(delay, [weak] {
        if (auto self = weak.lock()) self->_onLimitTimer();
    });
}

void HttpExchange::_onLimitTimer() {
    _limitTimer = 0;
    if (_done || _error) return;
    // A clock may cap how far ahead it schedules a call; the deadline is what counts.
    if (const Ms now = _clock.now(); now < _deadline) {
        _armLimit(_deadline - now);
        return;
    }
    fail(std::make_exception_ptr(
        TimeoutException(what() + ": no complete answer within " + seconds(_request.limit))));
}

void HttpExchange::_cancelTimers() {
    if (_stallTimer) _clock.cancelCall(std::exchange(_stallTimer, 0));
    if (_limitTimer) _clock.cancelCall(std::exchange(_limitTimer, 0));
}

}  // namespace detail
