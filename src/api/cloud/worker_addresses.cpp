// Which address the other nodes of the cluster should use to reach each worker: the node's own IPv4
// addresses, ranked by how likely they are to be the cluster network, and confirmed by asking the
// other nodes whether they can open a connection to it (peer_addresses.cpp schedules those questions).

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <charconv>

#include "api/cloud/cloud_ostrane_api.h"
#include "api/cloud/peer_addresses.h"
#include "core/text.h"

using strings::trimmed;

namespace {

constexpr Ms addressListingTimeout{10000};
constexpr Ms probeTimeout{5000};
constexpr std::size_t maxCandidates = 4;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Decimal digits only: no sign, blank or other base, so that a literal is safe to put in a command.
std::optional<int> decimal(const std::string& text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

bool CloudOstraneApi::_isIpv4Literal(const std::string& text) {
    const auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
        const auto value = decimal(part, 3);
        return value && *value <= 255;
    });
}

// Lower is preferred. The order of the tests matters: 10.42. (a common overlay network) before 10.,
// and the container bridges 172.17./172.18. before the private 172.16/12 block.
int CloudOstraneApi::_ipv4Priority(const std::string& address) {
    if (startsWith(address, "192.168.")) return 10;
    if (startsWith(address, "10.42.")) return 70;
    if (startsWith(address, "10.")) return 20;
    if (startsWith(address, "172.17.") || startsWith(address, "172.18.")) return 80;
    if (startsWith(address, "172.")) {
        const auto parts = split(address, '.');
        const auto second = parts.size() > 1 ? decimal(parts[1], 9) : std::nullopt;
        return second && *second >= 16 && *second <= 31 ? 30 : 60;
    }
    if (startsWith(address, "169.254.")) return 90;
    return 50;
}

std::vector<std::string> CloudOstraneApi::_ipv4CandidatesFromOutput(const std::string& output) {
    static const QRegularExpression pattern(QStringLiteral(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"));
    std::vector<std::string> found;
    auto matches = pattern.globalMatch(QString::fromStdString(output));
    while (matches.hasNext()) {
        const std::string address = matches.next().captured(0).toStdString();
        if (!_isIpv4Literal(address) || startsWith(address, "127.")) continue;
        if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
    }
    std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        const int pa = _ipv4Priority(a), pb = _ipv4Priority(b);
        return pa != pb ? pa < pb : a < b;
    });
    if (found.size() > maxCandidates) found.resize(maxCandidates);
    return found;
}

QCoro::Task<std::vector<std::string>> CloudOstraneApi::_ipv4Candidates(std::string host) {
    const std::string name = trimmed(host);
    if (_isIpv4Literal(name)) co_return std::vector<std::string>{name};
    try {
        const std::string command = "hostname -I 2>/dev/null || true";
        const SshSettings settings = _sshSettings(host);
        auto listing = sshClient.runCommand(command, settings, addressListingTimeout);
        const SshResult result = co_await listing;
        if (!result.success) co_return std::vector<std::string>{};
        co_return _ipv4CandidatesFromOutput(result.stdout);
    } catch (const std::exception&) {
        co_return std::vector<std::string>{};
    }
}

std::optional<std::string> CloudOstraneApi::_probeCommand(const std::string& ip, int port) {
    if (!_isIpv4Literal(ip) || port < 1 || port > 65535) return std::nullopt;
    return "TARGET_IP='" + ip + "' TARGET_PORT='" + std::to_string(port) +
           "' python3 - <<'PY'\n"
           "import os\n"
           "import socket\n"
           "ip = os.environ.get('TARGET_IP', '').strip()\n"
           "port = int(os.environ.get('TARGET_PORT', '22'))\n"
           "sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
           "sock.settimeout(1.5)\n"
           "try:\n"
           "    sock.connect((ip, port))\n"
           "    print('OK')\n"
           "except Exception:\n"
           "    print('FAIL')\n"
           "finally:\n"
           "    sock.close()\n"
           "PY";
}

QCoro::Task<bool> CloudOstraneApi::_probePeer(std::string peer, std::string ip) {
    const auto command = _probeCommand(ip, sshPort >= 1 ? sshPort : 22);
    if (!command) co_return false;
    try {
        const SshSettings settings = _sshSettings(peer);
        auto probe = sshClient.runCommand(*command, settings, probeTimeout);
        const SshResult result = co_await probe;
        co_return result.success&& result.stdout.find("OK") != std::string::npos;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<std::vector<std::string>> CloudOstraneApi::_resolvePeerIps() {
    const std::vector<std::string> source = workerHosts.empty() ? uploadedHosts : workerHosts;
    PeerAddressProbing how;
    how.candidates = [this](std::string host) { return _ipv4Candidates(std::move(host)); };
    how.probe = [this](std::string peer, std::string ip) { return _probePeer(std::move(peer), std::move(ip)); };
    how.fanOut = _options.sshFanOut;
    co_return co_await resolvePeerAddresses(source, std::move(how));
}
