#include "api/ssh/ssh_config_file.h"

#include <QRegularExpression>
#include <QString>
#include <QStringDecoder>
#include <optional>
#include <stdexcept>

namespace {

QRegularExpression patternExpression(const QString& pattern) {
    QString escaped = QRegularExpression::escape(pattern);
    escaped.replace(QStringLiteral("\\*"), QStringLiteral(".*"));
    escaped.replace(QStringLiteral("\\?"), QStringLiteral("."));
    return QRegularExpression(QRegularExpression::anchoredPattern(escaped));
}

}  // namespace

std::vector<SshConfigFile::Entry> SshConfigFile::_parseSshConfigText(const QByteArray& bytes,
                                                                     const std::string& origin) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw std::runtime_error("SSH config " + origin + " is not valid UTF-8");

    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    std::vector<Entry> entries;
    std::optional<Entry> current;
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
    return entries;
}

bool SshConfigFile::_entryMatchesHost(const Entry& entry, const std::string& host) {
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
