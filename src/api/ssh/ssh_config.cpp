// The small ~/.ssh/config reader: enough to know which hosts the operator configured and to fill in
// User, Port and IdentityFile; everything else is left to the native ssh program, which gets the same file.

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringDecoder>
#include <stdexcept>

#include "api/ssh/ssh_client.h"

namespace {

// Filled on first use and kept for the life of the process, also when there was no file.
std::optional<std::vector<SshClient::SshConfigEntry>>& configCache() {
    static std::optional<std::vector<SshClient::SshConfigEntry>> cache;
    return cache;
}

QRegularExpression patternExpression(const QString& pattern) {
    QString escaped = QRegularExpression::escape(pattern);
    escaped.replace(QStringLiteral("\\*"), QStringLiteral(".*"));
    escaped.replace(QStringLiteral("\\?"), QStringLiteral("."));
    return QRegularExpression(QRegularExpression::anchoredPattern(escaped));
}

std::optional<std::string> optionOf(const std::map<std::string, std::string>& options,
                                    const std::string& key) {
    auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

bool isBlank(const std::string& text) { return QString::fromStdString(text).trimmed().isEmpty(); }

}  // namespace

void SshClient::clearSshConfigCache() { configCache().reset(); }

std::string SshClient::_normalizeHost(const std::string& text) {
    QString host = QString::fromStdString(text);
    host.remove(QChar(0xFEFF));
    host = host.trimmed();
    static const QRegularExpression quotes(QStringLiteral("^['\"]+|['\"]+$"));
    host.remove(quotes);
    return host.toStdString();
}

std::optional<std::string> SshClient::_sshConfigPath() {
    const auto home = _resolveHomeDir();
    if (!home || home->empty()) return std::nullopt;
    const std::string path = *home + "/.ssh/config";
    if (!QFileInfo(QString::fromStdString(path)).isFile()) return std::nullopt;
    return path;
}

std::vector<SshClient::SshConfigEntry> SshClient::_loadSshConfigEntries() {
    auto& cache = configCache();
    if (cache) return *cache;
    const auto path = _sshConfigPath();
    if (!path) {
        cache.emplace();
        return *cache;
    }
    QFile file(QString::fromStdString(*path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read SSH config " + *path + ": " + file.errorString().toStdString());
    }
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw std::runtime_error("SSH config " + *path + " is not valid UTF-8");

    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    std::vector<SshConfigEntry> entries;
    std::optional<SshConfigEntry> current;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const QStringList pieces = line.split(whitespace);
        if (pieces.size() < 2) continue;
        const std::string keyword = pieces.first().toLower().toStdString();
        const QString value = line.mid(pieces.first().size()).trimmed();
        if (keyword == "host") {
            if (current) entries.push_back(std::move(*current));
            current.emplace();
            for (const QString& pattern : value.split(whitespace, Qt::SkipEmptyParts)) {
                current->patterns.push_back(pattern.toStdString());
            }
            continue;
        }
        // Options before the first Host line belong to no block and never apply.
        if (current) current->options.try_emplace(keyword, value.toStdString());
    }
    if (current) entries.push_back(std::move(*current));
    cache = entries;
    return entries;
}

bool SshClient::_entryMatchesHost(const SshConfigEntry& entry, const std::string& host) {
    const QString subject = QString::fromStdString(host);
    bool result = false;
    for (const std::string& raw : entry.patterns) {
        const QString pattern = QString::fromStdString(raw).trimmed();
        if (pattern.isEmpty()) continue;
        if (pattern.startsWith(QLatin1Char('!'))) {
            if (patternExpression(pattern.mid(1)).match(subject).hasMatch()) return false;
            continue;
        }
        if (patternExpression(pattern).match(subject).hasMatch()) result = true;
    }
    return result;
}

SshClient::SshConfig SshClient::_resolveConfigForHost(const std::string& host) {
    const auto entries = _loadSshConfigEntries();
    if (entries.empty()) return {};
    std::map<std::string, std::string> merged;
    bool matched = false;
    for (const auto& entry : entries) {
        if (!_entryMatchesHost(entry, host)) continue;
        matched = true;
        for (const auto& [key, value] : entry.options) merged.try_emplace(key, value);
    }
    if (!matched) return {};
    SshConfig config;
    config.matched = true;
    config.hostname = optionOf(merged, "hostname");
    config.user = optionOf(merged, "user");
    if (auto port = optionOf(merged, "port")) {
        bool ok = false;
        const int value = QString::fromStdString(*port).toInt(&ok, 10);
        if (ok) config.port = value;
    }
    config.identityFile = optionOf(merged, "identityfile");
    const auto jump = optionOf(merged, "proxyjump");
    const auto command = optionOf(merged, "proxycommand");
    config.hasProxy = (jump && !jump->empty()) || (command && !command->empty());
    return config;
}

QCoro::Task<ResolvedSshTarget> SshClient::_resolveTarget(std::string host,
                                                         std::optional<std::string> identityFile,
                                                         std::optional<std::string> password, int port,
                                                         std::string user) {
    ResolvedSshTarget target;
    target.host = _normalizeHost(host);
    const SshConfig config = _resolveConfigForHost(target.host);

    const bool defaultUser = isBlank(user) || user == "root";
    const bool defaultPort = port <= 0 || port == 22;
    if (identityFile && isBlank(*identityFile)) identityFile.reset();

    target.user = user;
    target.port = port;
    if (config.matched && defaultUser) target.user = config.user.value_or("");
    if (config.matched && defaultPort && config.port) target.port = *config.port;
    if (config.matched && !identityFile && config.identityFile && !config.identityFile->empty()) {
        identityFile = config.identityFile;
    }
    if (identityFile && !identityFile->empty()) identityFile = _expandHome(*identityFile);
    target.identityFile = identityFile;
    target.password = password;
    target.useNativeSsh = config.matched || config.hasProxy || !password || password->empty();
    co_return target;
}
