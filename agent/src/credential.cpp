#include "credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace agent {

namespace {

// 128 bits in hex; the application's credentials are twice that.
constexpr std::size_t kMinimumLength = 32;

}  // namespace

std::string loadCredential(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw std::invalid_argument("cannot read the credential file " + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::invalid_argument("the credential file " + path + " is not a regular file");
    }
    // Like ssh with its keys: a credential others can read is no credential.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw std::invalid_argument("the credential file " + path + " is open to other users (mode " + mode +
                                    "); it must be 0600");
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 64 * 1024) break;
    }
    ::close(fd);
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string credential = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    std::fill(text.begin(), text.end(), '\0');
    if (credential.size() < kMinimumLength) {
        throw std::invalid_argument("the credential file " + path + " holds no credential of at least " +
                                    std::to_string(kMinimumLength) + " characters");
    }
    return credential;
}

bool isLoopbackAddress(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

}  // namespace agent
