// Requests and answers as handlers see them: decoding of paths and JSON bodies, and the common answers.

#include "server_kit/http_server.h"

#include <fstream>

#include "core/json_limits.h"

namespace server_kit {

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
        return json_limits::parse(body, json_limits::kMaxDepth, kMaxBodyValues);
    } catch (const json_limits::TooDeep& e) {
        throw HttpError(400, std::string("Request body: ") + e.what());
    } catch (const json_limits::TooMany& e) {
        throw HttpError(413, std::string("Request body: ") + e.what());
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

}  // namespace server_kit
