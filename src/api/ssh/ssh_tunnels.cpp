// Port-forward tunnels to the node agents' port 9200: long-running native ssh children, reused while
// they work, replaced when they died or stopped answering, stopped by teardownTunnels.

#include <QCoroProcess>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <stdexcept>

#include "api/ssh/ssh_client.h"
#include "api/ssh/ssh_process.h"
#include "core/async.h"

using namespace ssh_detail;

namespace {
constexpr Ms tunnelConnectTimeout = std::chrono::seconds(30);
constexpr Ms settleTime = std::chrono::seconds(2);
constexpr Ms exitCheck = Ms(500);

int pickLoopbackPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        throw std::runtime_error("cannot pick a local port: " + server.errorString().toStdString());
    }
    const int port = server.serverPort();
    server.close();
    return port;
}
}  // namespace

QCoro::Task<int> SshClient::setupTunnel(SshSettings settings) {
    const std::string key = settings.host + ":9200";
    if (auto it = _tunnelProcesses.find(key); it != _tunnelProcesses.end()) {
        auto process = it->second;
        const int port = _tunnelPorts[key];
        if (co_await _isProcessAlive(process)) {
            if (co_await _isTunnelUsable(port)) co_return port;
            _stopProcess(process);
        }
        // The registry may have changed while we probed; drop only the entry we looked at.
        if (auto again = _tunnelProcesses.find(key);
            again != _tunnelProcesses.end() && again->second == process) {
            _tunnelProcesses.erase(again);
            _tunnelPorts.erase(key);
        }
    }

    // Tunnels always use the native program: it alone can keep a forward open in the background.
    const ResolvedSshTarget target = co_await _resolveTarget(settings.host, settings.identityFile,
                                                             settings.password, settings.port, settings.user);
    const int port = pickLoopbackPort();
    QStringList args = _nativeSshBaseArgs(target, tunnelConnectTimeout);
    args << QStringLiteral("-o") << QStringLiteral("ExitOnForwardFailure=yes") << QStringLiteral("-o")
         << QStringLiteral("ServerAliveInterval=15") << QStringLiteral("-o")
         << QStringLiteral("ServerAliveCountMax=3") << QStringLiteral("-N") << QStringLiteral("-L")
         << QStringLiteral("%1:localhost:9200").arg(port) << QString::fromStdString(target.host);

    auto process = makeProcess();
    process->setProgram(QString::fromStdString(_sshExecutable()));
    process->setArguments(args);
    process->setProcessEnvironment(_childEnvironment());
    process->setStandardInputFile(QProcess::nullDevice());
    if (!co_await qCoro(*process).start(QIODevice::ReadOnly)) {
        throw std::runtime_error("SSH tunnel to " + target.host + ":9200 failed to start (" +
                                 process->errorString().toStdString() + ")");
    }

    co_await sleep(_clock, settleTime);
    bool exited = process->state() == QProcess::NotRunning;
    if (!exited) {
        try {
            co_await withTimeout(_clock, waitForExit(process), exitCheck, "tunnel exit check");
            exited = true;
        } catch (const TimeoutException&) {
            exited = false;
        }
    }
    if (!exited) {
        // A concurrent call for the same host may have registered first; the later one wins.
        _tunnelProcesses[key] = process;
        _tunnelPorts[key] = port;
        co_return port;
    }

    const std::string out = trimmedUtf8(process->readAllStandardOutput());
    const std::string err = trimmedUtf8(process->readAllStandardError());
    const std::string message = !err.empty() ? err : out;
    const std::string status = std::to_string(process->exitCode());
    throw std::runtime_error("SSH tunnel to " + target.host + ":9200 failed to start (exit " + status +
                             (message.empty() ? std::string() : ": " + message) + ")");
}

void SshClient::teardownTunnels() {
    for (auto& [key, process] : _tunnelProcesses) {
        if (process->state() != QProcess::NotRunning) process->terminate();
    }
    _tunnelProcesses.clear();
    _tunnelPorts.clear();
}

std::optional<int> SshClient::tunnelPortFor(const std::string& host) const {
    auto it = _tunnelPorts.find(host + ":9200");
    if (it == _tunnelPorts.end()) return std::nullopt;
    return it->second;
}

qint64 SshClient::tunnelPidFor(const std::string& host) const {
    auto it = _tunnelProcesses.find(host + ":9200");
    return it == _tunnelProcesses.end() ? 0 : it->second->processId();
}
