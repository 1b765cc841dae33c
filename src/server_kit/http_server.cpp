// Boost 1.74's Asio needs <utility> before its headers with g++ 12.
#include <utility>

#include "server_kit/http_server.h"

#include "server_kit/stream_layer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <sstream>

namespace server_kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

void parseQuery(const std::string& text, std::map<std::string, std::string>& out) {
    std::stringstream ss(text);
    std::string pair;
    while (std::getline(ss, pair, '&')) {
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        if (eq == std::string::npos) {
            out[percentDecode(pair)] = "";
        } else {
            out[percentDecode(pair.substr(0, eq))] = percentDecode(pair.substr(eq + 1));
        }
    }
}

template <class Stream>
bool writeAll(Stream& stream, const char* data, std::size_t size) {
    beast::error_code ec;
    asio::write(stream, asio::buffer(data, size), ec);
    return !ec;
}

class PlainConnection : public Connection {
public:
    explicit PlainConnection(tcp::socket& socket) : _socket(socket) {}
    std::size_t readSome(asio::mutable_buffer buffer, beast::error_code& ec) override {
        return _socket.read_some(buffer, ec);
    }
    std::size_t writeSome(asio::const_buffer buffer, beast::error_code& ec) override {
        return _socket.write_some(buffer, ec);
    }

private:
    tcp::socket& _socket;
};

}  // namespace

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Request::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

Json Request::json() const {
    try {
        return Json::parse(body);
    } catch (const std::exception&) {
        throw HttpError(422, "Request body is not valid JSON");
    }
}

Response Response::json(const Json& value, int status) {
    Response r;
    r.status = status;
    r.body = value.dump();
    return r;
}

Response Response::text(std::string body, int status, std::string contentType) {
    Response r;
    r.status = status;
    r.contentType = std::move(contentType);
    r.body = std::move(body);
    return r;
}

Response Response::error(int status, const std::string& detail) { return json(Json{{"detail", detail}}, status); }

Response Response::file(const std::string& path, std::string contentType) {
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) return error(404, "Not found");
    in->seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in->tellg());
    in->seekg(0);
    Response r;
    r.contentType = std::move(contentType);
    r.contentLength = size;
    r.stream = [in](std::string& chunk) {
        chunk.resize(256 * 1024);
        in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<std::size_t>(in->gcount()));
        return !chunk.empty();
    };
    return r;
}

struct Server::Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
};

struct Server::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::set<std::shared_ptr<tcp::socket>> sockets;
};

Server::Server(Options options) : _options(std::move(options)), _impl(std::make_unique<Impl>()) {}

Server::~Server() { stop(); }

void Server::route(const std::string& method, const std::string& pattern, Handler handler) {
    _routes.push_back(std::make_shared<Route>(Route{method, splitPath(pattern), std::move(handler)}));
}

std::string Server::baseUrl() const {
    const bool v6 = _options.host.find(':') != std::string::npos;
    const std::string scheme = _options.streamLayer ? _options.streamLayer->scheme() : "http";
    return scheme + "://" + (v6 ? "[" + _options.host + "]" : _options.host) + ":" + std::to_string(_port);
}

std::uint16_t Server::start() {
    tcp::endpoint endpoint(asio::ip::make_address(_options.host), _options.port);
    auto& acceptor = _impl->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    _port = acceptor.local_endpoint().port();
    _acceptor = std::thread([this] { _acceptLoop(); });
    return _port;
}

void Server::_acceptLoop() {
    while (!_stopping) {
        auto socket = std::make_shared<tcp::socket>(_impl->io);
        beast::error_code ec;
        _impl->acceptor.accept(*socket, ec);
        if (_stopping) break;
        if (ec) continue;
        std::unique_lock lock(_mutex);
        if (_active >= _options.maxConnections) {
            lock.unlock();
            // Before a TLS handshake there is nobody to tell: the connection just closes.
            if (_options.streamLayer) continue;
            const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            writeAll(*socket, busy, sizeof(busy) - 1);
            continue;
        }
        ++_active;
        _impl->sockets.insert(socket);
        lock.unlock();
        std::thread([this, socket] {
            _serve(socket);
            beast::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
            std::lock_guard guard(_mutex);
            _impl->sockets.erase(socket);
            --_active;
            _changed.notify_all();
        }).detach();
    }
}

void Server::stop() {
    if (!_acceptor.joinable()) return;
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        for (auto& socket : _impl->sockets) {
            beast::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
        _changed.notify_all();
    }
    // Wake the blocking accept with a connection of our own.
    {
        beast::error_code ignored;
        tcp::socket poke(_impl->io);
        auto address = _impl->acceptor.local_endpoint().address();
        if (address.is_unspecified()) {
            address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                      : asio::ip::address(asio::ip::address_v4::loopback());
        }
        poke.connect(tcp::endpoint(address, _port), ignored);
    }
    _acceptor.join();
    beast::error_code ignored;
    _impl->acceptor.close(ignored);
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _active == 0; });
}

void Server::wait() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _stopping.load(); });
}

Response Server::_dispatch(Request& request) {
    const auto parts = splitPath(request.path);
    bool pathMatched = false;
    for (const auto& route : _routes) {
        std::map<std::string, std::string> params;
        bool match = true;
        std::size_t i = 0;
        for (; i < route->segments.size(); ++i) {
            const auto& seg = route->segments[i];
            const bool isParam = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
            if (isParam && seg.size() > 5 && seg.compare(seg.size() - 4, 4, "...}") == 0) {
                if (i >= parts.size()) {
                    match = false;
                    break;
                }
                std::string rest;
                for (std::size_t j = i; j < parts.size(); ++j) rest += (j > i ? "/" : "") + percentDecode(parts[j]);
                params[seg.substr(1, seg.size() - 5)] = rest;
                i = parts.size();
                break;
            }
            if (i >= parts.size()) {
                match = false;
                break;
            }
            if (isParam) {
                params[seg.substr(1, seg.size() - 2)] = percentDecode(parts[i]);
            } else if (seg != parts[i]) {
                match = false;
                break;
            }
        }
        if (!match || i != parts.size()) continue;
        pathMatched = true;
        if (route->method != request.method) continue;
        request.params = std::move(params);
        try {
            return route->handler(request);
        } catch (const HttpError& e) {
            return Response::error(e.status, e.what());
        } catch (const std::exception& e) {
            return Response::error(500, e.what());
        }
    }
    return pathMatched ? Response::error(405, "Method not allowed") : Response::error(404, "Not found");
}

void Server::_serve(std::shared_ptr<void> opaque) {
    auto& tcpSocket = *std::static_pointer_cast<tcp::socket>(opaque);
    beast::flat_buffer buffer;
    std::string remote;
    {
        beast::error_code ec;
        auto ep = tcpSocket.remote_endpoint(ec);
        if (!ec) remote = ep.address().to_string();
    }
    std::unique_ptr<Connection> connection;
    if (_options.streamLayer) {
        beast::error_code ec;
        connection = _options.streamLayer->open(tcpSocket, ec);
        if (!connection) return;
    } else {
        connection = std::make_unique<PlainConnection>(tcpSocket);
    }
    Connection& socket = *connection;
    struct Finish {
        Connection& c;
        ~Finish() { c.finish(); }
    } finish{socket};
    while (!_stopping) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(_options.maxBodyBytes);
        parser.header_limit(64 * 1024);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            const char tooLarge[] =
                "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
                "Connection: close\r\n\r\n{\"detail\": \"Request body too large\"}";
            writeAll(socket, tooLarge, sizeof(tooLarge) - 1);
            return;
        }
        if (ec) return;
        auto& msg = parser.get();
        Request request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        request.remoteAddress = remote;
        const auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) parseQuery(request.target.substr(q + 1), request.query);
        for (const auto& field : msg) request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
        request.body = std::move(msg.body());
        const bool keepAlive = msg.keep_alive();

        std::optional<Response> refused;
        if (_options.guard) refused = _options.guard(request);
        Response response = refused ? std::move(*refused) : _dispatch(request);
        ++_requests;
        if (_options.onRequest) _options.onRequest(request, response.status);

        if (response.delay.count() > 0 || response.stall) {
            std::unique_lock lock(_mutex);
            if (response.stall) {
                _changed.wait(lock, [this] { return _stopping.load(); });
            } else {
                _changed.wait_for(lock, response.delay, [this] { return _stopping.load(); });
            }
            if (_stopping) return;
        }
        if (response.closeBeforeHeaders) return;

        const bool chunked = response.stream && !response.contentLength;
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(response.status))) + "\r\n";
        if (!response.contentType.empty()) head += "Content-Type: " + response.contentType + "\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        if (chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            const auto length = response.stream ? *response.contentLength : response.body.size();
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (!writeAll(socket, head.data(), head.size())) return;

        std::uint64_t budget = response.breakAfterBytes.value_or(UINT64_MAX);
        auto sendBody = [&](const std::string& bytes) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), budget));
            if (n > 0) {
                if (chunked) {
                    std::ostringstream size;
                    size << std::hex << n << "\r\n";
                    if (!writeAll(socket, size.str().data(), size.str().size())) return false;
                }
                if (!writeAll(socket, bytes.data(), n)) return false;
                if (chunked && !writeAll(socket, "\r\n", 2)) return false;
            }
            budget -= n;
            return n == bytes.size();
        };
        if (response.stream) {
            std::string chunk;
            while (!_stopping) {
                chunk.clear();
                bool more = false;
                try {
                    more = response.stream(chunk);
                } catch (...) {
                    // Without the last chunk the client sees a broken answer, not a short complete one.
                    return;
                }
                if (!more) break;
                if (!sendBody(chunk)) return;
            }
            if (_stopping) return;
            if (chunked && !writeAll(socket, "0\r\n\r\n", 5)) return;
        } else if (!sendBody(response.body)) {
            return;
        }
        if (!keepAlive) return;
    }
}

}  // namespace server_kit
