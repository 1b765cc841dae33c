// Upload throughput of SshClient to a loopback sshd started here (own host key, key login as the
// current user), measured against plain `ssh host 'cat > f' < file` in the same run, rounds
// interleaved so that a busy machine weighs on both alike. Usage: ssh_upload_bench [size in MiB,
// default 1024] [rounds, default 3].

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "api/ssh/ssh_client.h"

namespace {

int run(const QString& command) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    process.waitForFinished(-1);
    return process.exitCode();
}

void write(const QString& path, const QByteArray& text) {
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
}

SshResult await(QCoro::Task<SshResult> task) {
    SshResult out;
    bool done = false;
    QEventLoop loop;
    auto body = [&](QCoro::Task<SshResult> t) -> QCoro::Task<void> {
        out = co_await t;
        done = true;
        loop.quit();
    };
    auto running = body(std::move(task));
    if (!done) loop.exec();
    return out;
}

// CPU seconds (user + system) of this process so far.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3;
    const qint64 bytes = mib * 1024 * 1024;

    QTemporaryDir dir(QDir::tempPath() + "/ostrane-ssh-bench-XXXXXX");
    const QString d = dir.path();
    QDir().mkpath(d + "/home/.ssh");
    QDir().mkpath(d + "/node-home");
    QDir().mkpath("/run/sshd");
    if (run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + d +
            "/client_key && cp " + d + "/client_key.pub " + d + "/authorized_keys") != 0) {
        std::fprintf(stderr, "ssh-keygen failed\n");
        return 1;
    }
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    const int port = probe.serverPort();
    probe.close();
    write(d + "/sshd_config",
          QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2/host_key\nPidFile %2/pid\n"
                         "AuthorizedKeysFile %2/authorized_keys\nUsePAM no\nStrictModes no\n"
                         "PermitRootLogin yes\nLogLevel ERROR\nSubsystem sftp internal-sftp\n"
                         // Sessions get a HOME of their own: this machine's shell start-up files would
                         // add seconds to every connection and measure them instead of the transfer.
                         "SetEnv HOME=%2/node-home\n")
              .arg(port)
              .arg(d)
              .toUtf8());
    QProcess sshd;
    struct StopSshd {
        QProcess& p;
        ~StopSshd() {
            p.kill();
            p.waitForFinished();
        }
    } stopSshd{sshd};
    sshd.start("/usr/sbin/sshd", {"-D", "-e", "-f", d + "/sshd_config"});
    for (int i = 0; i < 100; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (socket.waitForConnected(100)) break;
        QThread::msleep(50);
    }
    const QString user =
        QString::fromLocal8Bit(qgetenv("USER")).isEmpty() ? "root" : QString::fromLocal8Bit(qgetenv("USER"));
    write(d + "/home/.ssh/config",
          QStringLiteral("Host bench-node\n  HostName 127.0.0.1\n  Port %1\n  User %2\n"
                         "  IdentityFile %3/client_key\n  IdentitiesOnly yes\n"
                         "  UserKnownHostsFile %3/home/.ssh/known_hosts\n")
              .arg(port)
              .arg(user)
              .arg(d)
              .toUtf8());
    qputenv("HOME", (d + "/home").toUtf8());

    const QString source = d + "/source.bin";
    {
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.resize(bytes);  // sparse: no disk used, read back as zeros from memory
    }
    const QString cfg = d + "/home/.ssh/config";
    const auto mibPerSecond = [&](qint64 ms) {
        return ms > 0 ? static_cast<double>(mib) * 1000.0 / ms : 0.0;
    };

    SshClient client;
    SshSettings native;
    native.host = "bench-node";
    double bestFile = 0, bestStream = 0, bestPlain = 0;
    // The ratio of each round, plain and ours run back to back: on a shared machine the median of these
    // says more than the ratio of the bests, which may come from different moments.
    std::vector<double> fileRatios, streamRatios;
    for (int round = 1; round <= rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        if (run("ssh -F " + cfg + " -o BatchMode=yes -o StrictHostKeyChecking=accept-new bench-node 'cat > " +
                d + "/plain.bin' < " + source) != 0) {
            std::fprintf(stderr, "plain ssh upload failed\n");
            return 1;
        }
        const double plain = mibPerSecond(timer.elapsed());
        QFile::remove(d + "/plain.bin");

        timer.restart();
        double cpuBefore = cpuSeconds();
        const SshResult file =
            await(client.uploadFile(source.toStdString(), native, (d + "/file.bin").toStdString()));
        const double fileRate = mibPerSecond(timer.elapsed());
        const double fileCpu = cpuSeconds() - cpuBefore;
        if (!file.success || QFileInfo(d + "/file.bin").size() != bytes) {
            std::fprintf(stderr, "uploadFile (native) failed: %s\n",
                         file.error.value_or("size mismatch").c_str());
            return 1;
        }
        QFile::remove(d + "/file.bin");

        timer.restart();
        cpuBefore = cpuSeconds();
        const SshResult ours = await(client.sftpWriteStream(readFileInChunks(source.toStdString()), native,
                                                            (d + "/ours.bin").toStdString()));
        const double oursRate = mibPerSecond(timer.elapsed());
        const double oursCpu = cpuSeconds() - cpuBefore;
        if (!ours.success || QFileInfo(d + "/ours.bin").size() != bytes) {
            std::fprintf(stderr, "sftpWriteStream (native) failed: %s\n",
                         ours.error.value_or("size mismatch").c_str());
            return 1;
        }
        QFile::remove(d + "/ours.bin");
        std::printf(
            "round %d: plain ssh %.1f MiB/s, uploadFile %.1f MiB/s (%.2fx, %.2f s CPU here), "
            "chunked stream %.1f MiB/s (%.2fx, %.2f s CPU here)\n",
            round, plain, fileRate, plain > 0 ? fileRate / plain : 0.0, fileCpu, oursRate,
            plain > 0 ? oursRate / plain : 0.0, oursCpu);
        fileRatios.push_back(plain > 0 ? fileRate / plain : 0.0);
        streamRatios.push_back(plain > 0 ? oursRate / plain : 0.0);
        bestPlain = std::max(bestPlain, plain);
        bestFile = std::max(bestFile, fileRate);
        bestStream = std::max(bestStream, oursRate);
    }
    const double rssAfterNative = peakRssMiB();

    SshSettings library;
    library.host = "127.0.0.1";
    library.port = port;
    library.user = user.toStdString();
    library.password = "unused";  // selects the library path; the key below logs in
    library.identityFile = (d + "/client_key").toStdString();
    QElapsedTimer timer;
    timer.start();
    const SshResult lib = await(client.sftpWriteStream(readFileInChunks(source.toStdString()), library,
                                                       (d + "/lib.bin").toStdString()));
    const double libRate = mibPerSecond(timer.elapsed());
    if (!lib.success || QFileInfo(d + "/lib.bin").size() != bytes) {
        std::fprintf(stderr, "sftpWriteStream (library) failed: %s\n",
                     lib.error.value_or("size mismatch").c_str());
        return 1;
    }
    QFile::remove(d + "/lib.bin");

    std::printf("size: %lld MiB, best of %d rounds\n", static_cast<long long>(mib), rounds);
    std::printf("plain `ssh host 'cat > f' < file`: %.1f MiB/s\n", bestPlain);
    std::printf("uploadFile, native (file as stdin): %.1f MiB/s\n", bestFile);
    std::printf("sftpWriteStream, native (chunked):  %.1f MiB/s\n", bestStream);
    std::printf(
        "goal: uploadFile >= 0.95x plain ssh; measured %.3fx (median of rounds), %.3fx (best of "
        "rounds); chunked stream %.3fx, %.3fx\n",
        median(fileRatios), bestPlain > 0 ? bestFile / bestPlain : 0.0, median(streamRatios),
        bestPlain > 0 ? bestStream / bestPlain : 0.0);
    std::printf("peak RSS after native runs:       %.1f MiB (target < 64)\n", rssAfterNative);
    std::printf("sftpWriteStream, library (SFTP):  %.1f MiB/s\n", libRate);
    std::printf("peak RSS overall:                 %.1f MiB\n", peakRssMiB());
    return 0;
}
