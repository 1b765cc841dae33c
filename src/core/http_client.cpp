#include "core/http_client.h"

#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <cctype>

#include "core/http_exchange.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::string findHeader(const HttpHeaders& headers, std::string_view name) {
    const auto wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return {};
}

std::string declaredCharset(std::string_view contentType) {
    const auto text = lower(contentType);
    auto at = text.find("charset=");
    if (at == std::string::npos) return {};
    at += 8;
    auto end = text.find(';', at);
    auto value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string decodeText(const QByteArray& bytes, const std::string& charset) {
    if (!charset.empty()) {
        QStringDecoder decoder(charset.c_str());
        if (decoder.isValid()) return QString(decoder.decode(bytes)).toStdString();
    }
    return QString::fromLatin1(bytes).toStdString();
}

using detail::HttpExchange;

HttpStream::HttpStream(std::shared_ptr<HttpExchange> exchange) : _exchange(std::move(exchange)) {}

HttpStream::~HttpStream() = default;

int HttpStream::status() const { return _exchange->status(); }

const HttpHeaders& HttpStream::headers() const { return _exchange->headers(); }

QCoro::Task<std::optional<QByteArray>> HttpStream::read() {
    auto exchange = _exchange;  // alive across the suspension even if the stream goes first
    for (;;) {
        if (exchange->error()) std::rethrow_exception(exchange->error());
        QByteArray chunk = exchange->takeBody();
        if (!chunk.isEmpty()) {
            exchange->touch();
            co_return chunk;
        }
        if (exchange->error()) std::rethrow_exception(exchange->error());
        if (exchange->done()) co_return std::nullopt;
        exchange->touch();
        co_await exchange->nextEvent();
    }
}

QCoro::Task<QByteArray> HttpStream::readAll() {
    QByteArray body;
    while (auto chunk = co_await read()) body.append(*chunk);
    co_return body;
}

HttpClient::HttpClient(Clock& clock) : _clock(clock), _open(std::make_shared<detail::HttpRegistry>()) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
    _closed = true;
    std::vector<std::shared_ptr<HttpExchange>> open;
    for (auto& [raw, weak] : _open->open) {
        if (auto exchange = weak.lock()) open.push_back(std::move(exchange));
    }
    for (auto& exchange : open) {
        exchange->fail(std::make_exception_ptr(
            HttpTransportError(HttpTransportError::Kind::closed,
                               "Request aborted: the HTTP client was closed: " + exchange->what())));
    }
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    auto stream = co_await open(std::move(request));
    HttpResponse response;
    response.status = stream->status();
    response.headers = stream->headers();
    response.charset = stream->charset();
    response.body = co_await stream->readAll();
    co_return response;
}

QCoro::Task<std::unique_ptr<HttpStream>> HttpClient::open(HttpRequest request) {
    if (_closed) {
        throw HttpTransportError(HttpTransportError::Kind::closed,
                                 "HTTP client is closed: " + request.method + " " + request.url);
    }
    const QUrl url(QString::fromStdString(request.url));
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
        throw HttpTransportError(HttpTransportError::Kind::connection, "Invalid URL: " + request.url);
    }
    auto exchange = std::make_shared<HttpExchange>(_clock, std::move(request), _open, _trusted);
    _open->open.emplace(exchange.get(), exchange);
    exchange->start(readBufferBytes);
    while (!exchange->headersSeen() && !exchange->error()) co_await exchange->nextEvent();
    if (exchange->error()) std::rethrow_exception(exchange->error());
    co_return std::make_unique<HttpStream>(std::move(exchange));
}
