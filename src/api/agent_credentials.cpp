#include "api/agent_credentials.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::size_t credentialBytes = 32;  // 256 bits

std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes) {
        const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure("cannot read the system's random source");
        filled += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    std::fill(raw.begin(), raw.end(), '\0');
    return hex;
}

// The folder exists, belongs to us and only we may enter it.
void ensurePrivateFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw failure("cannot create " + folder.string());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) throw failure("cannot look at " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw std::runtime_error(folder.string() + " is not a folder of this user");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        throw failure("cannot make " + folder.string() + " private");
    }
}

}  // namespace

AgentCredentials::AgentCredentials(std::filesystem::path folder)
    : _folder(folder.empty() ? defaultFolder() : std::move(folder)) {}

std::filesystem::path AgentCredentials::defaultFolder() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        base = std::filesystem::path(QDir::homePath().toStdString()) / ".config";
    }
    return base / "ostrane" / "agent-credentials";
}

std::string AgentCredentials::clusterKey(const std::vector<std::string>& hosts) {
    std::vector<std::string> sorted = hosts;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const auto& host : sorted) hash.addData(QByteArray::fromStdString(host + "\n"));
    return hash.result().toHex().left(32).toStdString();
}

std::filesystem::path AgentCredentials::pathFor(const std::string& clusterKey) const {
    return _folder / ("cluster-" + clusterKey);
}

std::string AgentCredentials::create(const std::string& clusterKey) const {
    ensurePrivateFolder(_folder);
    const std::string credential = randomHex(credentialBytes);
    const std::filesystem::path final = pathFor(clusterKey);
    const std::filesystem::path partial = final.string() + ".part-" + randomHex(6);
    // Mode 0600 from the moment the file exists, in a folder nobody else may enter; the final name
    // appears only when the content is complete.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw failure("cannot create " + partial.string());
    const std::string content = credential + "\n";
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    if (!written || ::rename(partial.c_str(), final.c_str()) != 0) {
        const auto error = failure("cannot store the agent credential in " + final.string());
        ::unlink(partial.c_str());
        throw error;
    }
    return credential;
}

std::optional<std::string> AgentCredentials::load(const std::string& clusterKey) const {
    const std::filesystem::path path = pathFor(clusterKey);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}
