#pragma once

// What the fixtures that run local servers (sshd, simulated nodes) need to set them up: files written
// whole, scripts they may run, and a free loopback port.

#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <stdexcept>
#include <string>

namespace testing_support {

// rwxr-xr-x, for scripts and programs.
constexpr QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::ExeOther;

// Replaces the file's content; with perms, also its permissions. Throws when it cannot be written.
inline void writeFile(const std::string& path, const std::string& text, QFile::Permissions perms = {}) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path);
    file.write(text.data(), static_cast<qint64>(text.size()));
    file.close();
    if (perms) file.setPermissions(perms);
}

// A port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0)) throw std::runtime_error("no free port");
    return server.serverPort();
}

}  // namespace testing_support
