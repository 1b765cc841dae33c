#include "cloud/ids.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include <sys/random.h>

namespace zarvo_cloud {

std::string newUuid() {
    // Session ids are the only thing between a client and another client's session: they come from the
    // kernel's cryptographic generator, never from a seeded engine whose output can be predicted.
    std::uint64_t words[2];
    std::size_t filled = 0;
    while (filled < sizeof words) {
        const ssize_t got = ::getrandom(reinterpret_cast<char*>(words) + filled, sizeof words - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("no random bytes from the system: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    std::uint64_t high = words[0];
    std::uint64_t low = words[1];
    high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;    // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

std::string nowIso() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool isPlainToken(const std::string& text) {
    if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace zarvo_cloud
