#pragma once

// The one HTTP layer of the application (HTTP/1.1 over QTcpSocket or QSslSocket, one connection
// per request), shared by the cloud and A2A clients. Requests are coroutines; a streamed answer
// hands out its body chunk by chunk and never holds the whole of it. Every request carries a stall
// limit: when no bytes arrive for that long while we wait for them, it fails with a
// TimeoutException, so a peer that accepted a request and went silent cannot hang a caller
// forever. A peer that keeps trickling bytes never stalls; a request that must end anyway carries an
// overall limit as well. Both run on the injected clock, so a sped-up clock shortens them too.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    HttpRequest() = default;
    HttpRequest(std::string method, std::string url, HttpHeaders headers = {}, QByteArray body = {},
                Ms stall = std::chrono::minutes(5))
        : method(std::move(method)),
          url(std::move(url)),
          headers(std::move(headers)),
          body(std::move(body)),
          stall(stall) {}

    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    QByteArray body;
    // No bytes received for this long while waiting for them fails the request; zero means no limit.
    Ms stall = std::chrono::minutes(5);
    // The whole exchange, from connecting to the last body byte, must end within this; zero means no
    // limit. Bounds a peer that sends a byte now and then and never finishes.
    Ms limit{0};
};

// Looks a header up case-insensitively; "" when absent.
std::string findHeader(const HttpHeaders& headers, std::string_view name);

// The character set a Content-Type value declares, in lower case; "" when it declares none.
std::string declaredCharset(std::string_view contentType);

// Decodes bytes in the named character set into UTF-8; Latin-1 when the name is empty or unknown.
std::string decodeText(const QByteArray& bytes, const std::string& charset);

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // names as received
    std::string charset;  // declared by Content-Type, lower case; "" when none
    QByteArray body;

    std::string header(std::string_view name) const { return findHeader(headers, name); }
    // The body as text in the declared character set (Latin-1 when none), converted to UTF-8.
    std::string text() const { return decodeText(body, charset); }
};

// A transport failure: no HTTP answer, or an answer cut short. HTTP statuses are not errors here.
class HttpTransportError : public std::runtime_error {
public:
    enum class Kind {
        connection,           // refused, unreachable, name not resolved, TLS
        closedBeforeHeaders,  // the peer closed before a full status line and headers arrived
        brokenBody,           // the peer closed or failed after the headers, before the body ended
        closed,               // the client was closed; the request was aborted or never sent
        other,
    };
    HttpTransportError(Kind kind, const std::string& message) : std::runtime_error(message), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

namespace detail {
class HttpExchange;
struct HttpRegistry;
}  // namespace detail

// An answer whose status and headers have arrived and whose body is read on demand. Dropping it
// before the end aborts the request.
class HttpStream {
public:
    explicit HttpStream(std::shared_ptr<detail::HttpExchange> exchange);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    int status() const;
    const HttpHeaders& headers() const;
    std::string header(std::string_view name) const { return findHeader(headers(), name); }
    std::string charset() const { return declaredCharset(header("content-type")); }

    // The next piece of the body, or nothing at its end. Throws HttpTransportError when the body breaks and
    // TimeoutException when it stalls.
    QCoro::Task<std::optional<QByteArray>> read();
    // Reads the rest of the body into memory; for small answers only.
    QCoro::Task<QByteArray> readAll();

private:
    std::shared_ptr<detail::HttpExchange> _exchange;
};

class HttpClient {
public:
    explicit HttpClient(Clock& clock = systemClock());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole answer.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    // Sends the request and returns once the status and headers are in.
    QCoro::Task<std::unique_ptr<HttpStream>> open(HttpRequest request);

    // Certificate authorities trusted for https besides the system's (a service with a private CA).
    void addTrustedCertificates(const QList<QSslCertificate>& authorities) { _trusted += authorities; }

    // Aborts every open request (they fail with HttpTransportError::Kind::closed); later requests fail too.
    void close();
    bool isClosed() const { return _closed; }

    // Bytes the transport may buffer per answer ahead of the reader; bounds memory on downloads.
    static constexpr qint64 readBufferBytes = 1 << 20;

private:
    Clock& _clock;
    std::shared_ptr<detail::HttpRegistry> _open;
    QList<QSslCertificate> _trusted;
    bool _closed = false;
};
