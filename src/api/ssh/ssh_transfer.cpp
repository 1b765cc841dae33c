// File transfer: streamed uploads through native ssh or SFTP, and the one-file scp copy.

#include <fcntl.h>

#include <QCoroProcess>
#include <QProcess>

#include "api/ssh/libssh_connection.h"
#include "api/ssh/ssh_client.h"
#include "api/ssh/ssh_process.h"
#include "core/async.h"

using namespace ssh_detail;

namespace {

constexpr Ms streamUploadLimit = std::chrono::hours(4);
// Bytes handed to QProcess but not yet in the pipe; reading the stream pauses above this.
constexpr qint64 maxBufferedBytes = 4 * 1024 * 1024;

std::string orNone(const std::optional<std::string>& value) {
    return value ? *value : std::string("<none>");
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Resumes when the child took more of its input, or ended.
class DrainAwaiter {
public:
    explicit DrainAwaiter(std::shared_ptr<QProcess> process) : _process(std::move(process)) {}
    DrainAwaiter(const DrainAwaiter& other) : _process(other._process) {}
    ~DrainAwaiter() { _disconnect(); }
    bool await_ready() const { return _process->state() == QProcess::NotRunning || _process->bytesToWrite() == 0; }
    void await_suspend(std::coroutine_handle<> handle) {
        auto resume = [this, handle] {
            _disconnect();
            handle.resume();
        };
        _written = QObject::connect(_process.get(), &QProcess::bytesWritten, _process.get(), resume);
        _finished = QObject::connect(_process.get(), &QProcess::finished, _process.get(), resume);
    }
    void await_resume() const {}

private:
    void _disconnect() {
        QObject::disconnect(_written);
        QObject::disconnect(_finished);
    }
    std::shared_ptr<QProcess> _process;
    QMetaObject::Connection _written;
    QMetaObject::Connection _finished;
};

QCoro::Task<void> waitForDrain(std::shared_ptr<QProcess> process) {
    co_await DrainAwaiter(process);
}

}  // namespace

std::string SshClient::_remoteWriteStreamCommand(const std::string& remotePath) {
    const std::string partial = remotePath + ".partial";
    return "set -e; mkdir -p " + _shellQuote(parentOf(remotePath)) + "; rm -f " + _shellQuote(partial) +
           "; cat > " + _shellQuote(partial);
}

std::string SshClient::_remoteFinishStreamCommand(const std::string& remotePath) {
    return "mv -f " + _shellQuote(remotePath + ".partial") + " " + _shellQuote(remotePath);
}

std::vector<std::string> SshClient::_mkdirRecursivePrefixes(const std::string& path) {
    std::vector<std::string> prefixes;
    std::string prefix;
    for (const QString& piece : QString::fromStdString(path).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix += "/" + piece.toStdString();
        prefixes.push_back(prefix);
    }
    return prefixes;
}

QCoro::Task<SshResult> SshClient::_runNativeSshStream(ResolvedSshTarget target, std::string command,
                                                      QCoro::AsyncGenerator<QByteArray> stream, Ms timeout) {
    const auto home = _resolveHomeDir();
    const auto cfg = _sshConfigPath();
    const std::string exe = _sshExecutable();
    const std::string details = " [home=" + orNone(home) + ", cfg=" + orNone(cfg) + ", exe=" + exe + "]";
    QStringList args = _nativeSshBaseArgs(target, timeout);
    args << QString::fromStdString(target.host) << QString::fromStdString(command);

    SshResult result;
    auto process = makeProcess();
    process->setProgram(QString::fromStdString(exe));
    process->setArguments(args);
    process->setProcessEnvironment(_childEnvironment());
    // A bigger pipe means fewer wake-ups per gigabyte; the default 64 KiB costs throughput.
    process->setChildProcessModifier([] { ::fcntl(0, F_SETPIPE_SZ, 1024 * 1024); });
    bool started = false;
    try {
        started = co_await qCoro(*process).start(QIODevice::ReadWrite);
        if (!started) throw ProcessStartError(process->errorString().toStdString());
        // QProcess collects both outputs from here on; only standard input is fed by us.
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            if (process->state() == QProcess::NotRunning) break;  // the child gave up; its status says why
            process->write(*it);
            while (process->state() != QProcess::NotRunning && process->bytesToWrite() > maxBufferedBytes) {
                co_await withTimeout(_clock, waitForDrain(process), timeout, "ssh stream upload");
            }
        }
        while (process->state() != QProcess::NotRunning && process->bytesToWrite() > 0) {
            co_await withTimeout(_clock, waitForDrain(process), timeout, "ssh stream upload");
        }
        process->closeWriteChannel();
        co_await withTimeout(_clock, waitForExit(process), timeout, "ssh stream upload");
    } catch (const TimeoutException&) {
        process->kill();
        result.error = "native ssh stream upload timed out after " + std::to_string(timeout.count() / 1000) + "s" +
                       details;
        co_return result;
    } catch (const std::exception& e) {
        if (started) process->kill();
        result.error = "native ssh stream upload failed (" + exe + "): " + e.what() + " [home=" + orNone(home) +
                       ", cfg=" + orNone(cfg) + "]";
        co_return result;
    }
    result.stdout = trimmedUtf8(process->readAllStandardOutput());
    result.stderr = trimmedUtf8(process->readAllStandardError());
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0) {
        result.success = true;
        co_return result;
    }
    const std::string& detail = !result.stderr.empty() ? result.stderr : result.stdout;
    result.error = !detail.empty() ? detail + details : "ssh exit " + std::to_string(process->exitCode()) + details;
    co_return result;
}

QCoro::Task<SshResult> SshClient::_nativeUploadStream(ResolvedSshTarget target, std::string remotePath,
                                                      QCoro::AsyncGenerator<QByteArray> stream, Ms timeout) {
    // The bytes land in "{path}.partial" and are renamed by a second command only once this side saw
    // the first one succeed: a remote `cat` cannot tell a finished stream from a client that died
    // mid-way (both look like end of input), so it must not do the rename itself.
    SshResult written =
        co_await _runNativeSshStream(target, _remoteWriteStreamCommand(remotePath), std::move(stream), timeout);
    if (!written.success) co_return written;
    SshResult renamed = co_await _runNativeSsh(target, _remoteFinishStreamCommand(remotePath), timeout);
    if (!renamed.success) co_return renamed;
    co_return written;
}

QCoro::Task<SshResult> SshClient::sftpWriteStream(QCoro::AsyncGenerator<QByteArray> stream, SshSettings settings,
                                                  std::string remotePath) {
    const ResolvedSshTarget target = co_await _resolveTarget(settings.host, settings.identityFile,
                                                             settings.password, settings.port, settings.user);
    if (target.useNativeSsh) {
        co_return co_await _nativeUploadStream(target, remotePath, std::move(stream), streamUploadLimit);
    }
    co_return co_await _libraryWriteStream(target, std::move(stream), remotePath);
}

QCoro::Task<SshResult> SshClient::_libraryWriteStream(ResolvedSshTarget target,
                                                      QCoro::AsyncGenerator<QByteArray> stream,
                                                      std::string remotePath) {
    SshResult result;
    try {
        auto connection = co_await _connect(target, streamUploadLimit);
        const auto prefixes = _mkdirRecursivePrefixes(parentOf(remotePath));
        auto open = [connection, prefixes, remotePath] {
            connection->sftpStart();
            for (const auto& prefix : prefixes) connection->sftpMkdir(prefix);
            connection->sftpOpenForWrite(remotePath);
            return true;
        };
        co_await runOffLoop(*_pool, std::move(open));
        const Ms deadline = _clock.now() + streamUploadLimit;
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            if (_clock.now() > deadline) {
                throw TimeoutException("SFTP upload did not complete within " +
                                       std::to_string(streamUploadLimit.count() / 1000) + " s");
            }
            QByteArray chunk = *it;
            auto write = [connection, chunk] {
                connection->sftpWrite(chunk.constData(), static_cast<std::size_t>(chunk.size()));
                return true;
            };
            co_await runOffLoop(*_pool, std::move(write));
        }
        auto close = [connection] {
            connection->sftpCloseFile();
            connection->sftpEnd();
            return true;
        };
        co_await runOffLoop(*_pool, std::move(close));
        result.success = true;
        result.stdout = "written: " + remotePath;
    } catch (const std::exception& e) {
        result.success = false;
        result.error = e.what();
    }
    co_return result;
}

QCoro::Task<SshResult> SshClient::_runNativeScp(ResolvedSshTarget target, std::string localPath, Ms timeout) {
    const auto home = _resolveHomeDir();
    const auto cfg = _sshConfigPath();
    const std::string exe = _scpExecutable();
    const std::string details = " [home=" + orNone(home) + ", cfg=" + orNone(cfg) + ", exe=" + exe + "]";
    const QStringList args = _nativeScpArgs(target, localPath, timeout);
    SshResult result;
    try {
        ProcessOutcome run = co_await _runProcess(exe, args, timeout);
        std::string word = "scp";
        if ((run.exitCode != 0 || run.crashed) && _shouldRetryInShell(run.stderrText, run.stdoutText)) {
            try {
                run = co_await _runViaLoginShell(args, exe, timeout);
                word = "scp(shell)";
            } catch (const ProcessStartError&) {
                // No login shell here: report the first run.
            }
        }
        result.stdout = run.stdoutText;
        result.stderr = run.stderrText;
        if (run.exitCode == 0 && !run.crashed) {
            result.success = true;
            co_return result;
        }
        const std::string& detail = !run.stderrText.empty() ? run.stderrText : run.stdoutText;
        result.error = !detail.empty() ? detail + details : word + " exit " + std::to_string(run.exitCode) + details;
    } catch (const std::exception& e) {
        result = SshResult{};
        result.error = "native scp failed (" + exe + "): " + e.what() + " [home=" + orNone(home) + ", cfg=" +
                       orNone(cfg) + "]";
    }
    co_return result;
}
