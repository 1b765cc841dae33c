#include "api/cloud/image_manifest.h"

#include <QRegularExpression>
#include <QString>

#include "core/json.h"
#include "core/json_limits.h"
#include "core/text.h"

using strings::lowered;
using strings::trimmed;

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<Json> parsed(const std::string& text) {
    try {
        return json_limits::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> ImageManifest::_normalizeDockerImageId(const std::string& text) {
    static const QRegularExpression pattern(QStringLiteral("^sha256:[0-9a-f]{64}$"));
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = lowered(trimmed(text.substr(start, end - start)));
        if (pattern.match(QString::fromStdString(line)).hasMatch()) return line;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> ImageManifest::_dockerConfigDigestFromManifestJson(const std::string& text) {
    const auto doc = parsed(text);
    if (!doc || !doc->is_array() || doc->empty()) return std::nullopt;
    const Json& first = (*doc)[0];
    if (!first.is_object() || !first.contains("Config") || !first["Config"].is_string()) return std::nullopt;
    std::string config = first["Config"].get<std::string>();
    if (!endsWith(config, ".json")) return std::nullopt;
    config.resize(config.size() - 5);
    if (config.rfind("sha256:", 0) != 0) config = "sha256:" + config;
    return _normalizeDockerImageId(config);
}

std::optional<std::string> ImageManifest::_ociManifestDigestFromIndexJson(const std::string& text) {
    const auto doc = parsed(text);
    if (!doc || !doc->is_object() || !doc->contains("manifests")) return std::nullopt;
    const Json& manifests = (*doc)["manifests"];
    if (!manifests.is_array() || manifests.empty() || !manifests[0].is_object()) return std::nullopt;
    const Json& first = manifests[0];
    if (!first.contains("digest") || !first["digest"].is_string()) return std::nullopt;
    return _normalizeDockerImageId(first["digest"].get<std::string>());
}

std::optional<std::string> ImageManifest::_ociConfigDigestFromManifestBlob(const std::string& text) {
    const auto doc = parsed(text);
    if (!doc || !doc->is_object() || !doc->contains("config")) return std::nullopt;
    const Json& config = (*doc)["config"];
    if (!config.is_object() || !config.contains("digest") || !config["digest"].is_string())
        return std::nullopt;
    return _normalizeDockerImageId(config["digest"].get<std::string>());
}
