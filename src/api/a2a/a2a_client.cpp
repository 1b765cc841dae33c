#include "api/a2a/a2a_client.h"

#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <cstdint>

#include "api/a2a/a2a_answers.h"

namespace {

std::string_view bodyText(const QByteArray& body) {
    return std::string_view(body.constData(), static_cast<std::size_t>(body.size()));
}

std::string newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// The data part: "skill" first, then the payload in its order; a payload "skill" replaces the value
// but keeps the key first.
Json dataPart(const Json& data, const std::string& skill) {
    if (!data.is_null() && !data.is_object())
        throw std::invalid_argument("message/send: data must be an object");
    Json part = Json::object();
    part["skill"] = skill;
    if (data.is_object()) {
        for (const auto& [key, value] : data.items()) part[key] = value;
    }
    return part;
}

A2aMessage readReply(const HttpResponse& response) {
    if (response.status != 200) throw A2aException("message/send failed: " + std::to_string(response.status));
    return readMessageReply(bodyText(response.body));
}

}  // namespace

A2aClient::A2aClient(Clock& clock) : A2aClient(clock, Settings()) {}

A2aClient::A2aClient(Clock& clock, Settings settings)
    : _clock(clock), _settings(settings), _http(std::make_unique<HttpClient>(clock)) {}

A2aClient::~A2aClient() = default;

QCoro::Task<A2aMessage> A2aClient::sendMessage(const std::string& url, const Json& data,
                                               const std::string& skill) {
    return _sendMessage(url, data, skill);
}

QCoro::Task<AgentCard> A2aClient::discover(const std::string& baseUrl) { return _discover(baseUrl); }

QCoro::Task<bool> A2aClient::httpGet(const std::string& url) { return _httpGet(url); }

void A2aClient::close() { _http->close(); }

std::string A2aClient::refusedCredentialMessage(const std::string& node) {
    return "the agent on " + node + " refused our credential; re-deploy the agents";
}

std::string A2aClient::_nodeOf(const std::string& url) const {
    for (const auto& [base, node] : _nodeByUrl) {
        if (url.rfind(base, 0) == 0) return node;
    }
    const QUrl parsed(QString::fromStdString(url));
    return parsed.authority().toStdString();
}

QCoro::Task<HttpResponse> A2aClient::_sendWithRetry(HttpRequest request) {
    if (!_credential.empty()) request.headers.emplace_back("Authorization", "Bearer " + _credential);
    std::optional<HttpResponse> response;
    try {
        response = co_await _http->send(request);
    } catch (const std::exception& e) {
        if (std::string(e.what()).find("Connection closed before full header") == std::string::npos) throw;
    }
    // The second attempt's outcome, success or error, is final.
    if (!response) response = co_await _http->send(request);
    if (response->status == 401) throw A2aException(refusedCredentialMessage(_nodeOf(request.url)));
    co_return std::move(*response);
}

QCoro::Task<A2aMessage> A2aClient::_sendMessage(std::string url, Json data, std::string skill) {
    Json body = Json::object();
    body["jsonrpc"] = "2.0";
    body["id"] = newUuid();
    body["method"] = "message/send";
    Json message = Json::object();
    message["messageId"] = newUuid();
    message["role"] = "user";
    Json part = Json::object();
    part["type"] = "data";
    part["data"] = dataPart(data, skill);
    message["parts"] = Json::array({part});
    body["params"] = Json{{"message", message}};

    const auto encoded = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    HttpRequest request("POST", url, {{"Content-Type", "application/json"}, {"Connection", "close"}},
                        QByteArray::fromStdString(encoded), _settings.messageStall);
    request.limit = _messageLimit(data);
    const auto response = co_await _sendWithRetry(std::move(request));
    co_return readReply(response);
}

Ms A2aClient::_messageLimit(const Json& data) const {
    Ms work = _settings.workLimit;
    if (data.is_object()) {
        const auto own = data.find("timeout_seconds");
        // Capped at a year: far beyond any agent's limit, and safe from overflow.
        if (own != data.end() && own->is_number() && own->get<double>() > 0)
            work = Ms(static_cast<std::int64_t>(std::min(own->get<double>(), 365.0 * 86400) * 1000));
    }
    return work + _settings.workLimitMargin;
}

QCoro::Task<AgentCard> A2aClient::_discover(std::string baseUrl) {
    const bool slash = !baseUrl.empty() && baseUrl.back() == '/';
    const auto url = baseUrl + (slash ? ".well-known/agent.json" : "/.well-known/agent.json");
    HttpRequest request("GET", url, {{"Connection", "close"}}, {}, _settings.requestStall);
    const auto response = co_await _sendWithRetry(std::move(request));
    if (response.status != 200)
        throw A2aException("Agent card fetch failed: " + std::to_string(response.status));
    co_return readAgentCard(bodyText(response.body));
}

QCoro::Task<bool> A2aClient::_httpGet(std::string url) {
    HttpRequest request("GET", url, {{"Connection", "close"}}, {}, _settings.requestStall);
    const auto response = co_await _sendWithRetry(std::move(request));
    co_return response.status == 200;
}
