// Tunnels to N nodes: native `ssh -N -L` children against in-process forwards over libssh. A loopback
// sshd started here listens on 127.0.2.1..N (one address per node); behind every tunnel a stand-in
// agent answers on this machine's port 9200 (or whatever already answers /health there).
// Each mode runs in a fresh child process of this program, so that one does not inherit the other's
// heap. Usage: ssh_tunnels_bench [nodes, default 100].

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <map>

#include "api/ssh/ssh_client.h"
#include "core/async.h"
#include "core/http_client.h"
#include "server_kit/http_server.h"

namespace {

template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> out;
    std::string error;
    QEventLoop loop;
    auto body = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            out.emplace(co_await t);
        } catch (const std::exception& e) {
            error = e.what();
        }
        loop.quit();
    };
    auto running = body(std::move(task));
    if (!out && error.empty()) loop.exec();
    if (!out) throw std::runtime_error(error);
    return std::move(*out);
}

// A field of /proc/{pid}/status or smaps_rollup in KiB, 0 when unreadable.
long kib(const QString& file, const QByteArray& field) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field + ":")) return line.mid(field.size() + 1).trimmed().split(' ')[0].toLong();
    }
    return 0;
}
long rss(qint64 pid) { return kib(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS"); }
long pss(qint64 pid) { return kib(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Pss"); }
int threads() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// One mode in this process: set up every tunnel at once, check each answers, measure, print one line.
int runMode(const QString& mode, int nodes, int sshPort, const QString& dir) {
    SshClient client;
    const long selfRssBefore = rss(::getpid()), selfPssBefore = pss(::getpid());
    std::vector<SshSettings> settings;
    for (int i = 1; i <= nodes; ++i) {
        SshSettings s;
        if (mode == QLatin1String("native")) {
            s.host = "bench-node-" + std::to_string(i);  // ~/.ssh/config: native children
        } else {
            s.host = "127.0.2." + std::to_string(i);  // unconfigured, key file: in-process
            s.port = sshPort;
            s.user = "root";
            s.identityFile = (dir + "/client_key").toStdString();
        }
        settings.push_back(s);
    }
    QElapsedTimer timer;
    timer.start();
    // Every tunnel at once, as the facade sets them up; a failed one is counted, not fatal.
    auto oneTunnel = [](SshClient& c, SshSettings s) -> QCoro::Task<int> {
        try {
            co_return co_await c.setupTunnel(s);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", s.host.c_str(), e.what());
            co_return 0;
        }
    };
    std::vector<QCoro::Task<int>> tunnels;
    for (const auto& s : settings) tunnels.push_back(oneTunnel(client, s));
    std::vector<int> ports = await(whenAll(std::move(tunnels)));
    const qint64 readyMs = timer.elapsed();
    ports.erase(std::remove(ports.begin(), ports.end(), 0), ports.end());

    HttpClient http;
    int answered = 0;
    for (int port : ports) {
        HttpRequest request("GET", "http://127.0.0.1:" + std::to_string(port) + "/health");
        request.limit = std::chrono::seconds(10);
        if (await(http.send(request)).status == 200) ++answered;
    }
    long childRss = 0, childPss = 0;
    int children = 0;
    for (const auto& s : settings) {
        if (const qint64 pid = client.tunnelPidFor(s.host)) {
            ++children;
            childRss += rss(pid);
            childPss += pss(pid);
        }
    }
    std::printf("RESULT %s %d %d %lld %ld %ld %ld %ld %d %d\n", qPrintable(mode), nodes, answered,
                static_cast<long long>(readyMs), rss(::getpid()) - selfRssBefore,
                pss(::getpid()) - selfPssBefore, childRss, childPss, children, threads());
    std::fflush(stdout);
    client.teardownTunnels();
    return answered == nodes ? 0 : 1;
}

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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    const QStringList args = app.arguments();
    if (args.size() >= 6 && args[1] == QLatin1String("--mode")) {
        qputenv("HOME", (args[5] + "/home").toUtf8());
        return runMode(args[2], args[3].toInt(), args[4].toInt(), args[5]);
    }
    const int nodes = args.size() > 1 ? std::max(1, std::min(250, args[1].toInt())) : 100;

    // The stand-in agent, unless something already answers on port 9200.
    std::unique_ptr<server_kit::Server> agent;
    {
        QTcpServer probe;
        if (probe.listen(QHostAddress(QHostAddress::LocalHost), 9200)) {
            probe.close();
            server_kit::Options options;
            options.port = 9200;
            agent = std::make_unique<server_kit::Server>(options);
            agent->route("GET", "/health", [](const server_kit::Request&) {
                return server_kit::Response::json({{"status", "ok"}});
            });
            agent->start();
        } else {
            std::printf("port 9200 is taken: the tunnels reach whatever answers there\n");
        }
    }

    QTemporaryDir dir(QDir::tempPath() + "/ostrane-tunnel-bench-XXXXXX");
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
    // sshd listens on at most 16 sockets: one server per 15 node addresses.
    std::vector<std::unique_ptr<QProcess>> servers;
    struct StopServers {
        std::vector<std::unique_ptr<QProcess>>& all;
        ~StopServers() {
            for (auto& p : all) {
                p->kill();
                p->waitForFinished();
            }
        }
    } stopServers{servers};
    for (int first = 1; first <= nodes; first += 15) {
        const int last = std::min(nodes, first + 14);
        QByteArray listen;
        for (int i = first; i <= last; ++i) listen += "ListenAddress 127.0.2." + QByteArray::number(i) + "\n";
        const QString config = d + QStringLiteral("/sshd_config_%1").arg(first);
        write(config,
              QStringLiteral("Port %1\n%3HostKey %2/host_key\nPidFile %2/pid_%4\n"
                             "AuthorizedKeysFile %2/authorized_keys\nUsePAM no\nStrictModes no\n"
                             "PermitRootLogin yes\nLogLevel ERROR\nMaxStartups 1000\nMaxSessions 1000\n"
                             "SetEnv HOME=%2/node-home\n")
                  .arg(port)
                  .arg(d)
                  .arg(QString::fromUtf8(listen))
                  .arg(first)
                  .toUtf8());
        auto sshd = std::make_unique<QProcess>();
        sshd->setProcessChannelMode(QProcess::ForwardedChannels);
        sshd->start("/usr/sbin/sshd", {"-D", "-e", "-f", config});
        bool listening = false;
        for (int i = 0; i < 100 && !listening; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(QStringLiteral("127.0.2.%1").arg(last)), port);
            listening = socket.waitForConnected(100);
            if (!listening) QThread::msleep(50);
        }
        if (!listening) {
            std::fprintf(stderr, "sshd does not listen on 127.0.2.%d:%d\n", last, port);
            return 1;
        }
        servers.push_back(std::move(sshd));
    }
    write(d + "/home/.ssh/config",
          QStringLiteral("Host bench-node-*\n  Port %1\n  User root\n  IdentityFile %2/client_key\n"
                         "  IdentitiesOnly yes\n  UserKnownHostsFile %2/home/.ssh/known_hosts\n"
                         "  StrictHostKeyChecking accept-new\n  LogLevel ERROR\n")
              .arg(port)
              .arg(d)
              .toUtf8());
    QByteArray aliases;
    for (int i = 1; i <= nodes; ++i)
        aliases += "Host bench-node-" + QByteArray::number(i) + "\n  HostName 127.0.2." +
                   QByteArray::number(i) + "\n";
    {
        QFile config(d + "/home/.ssh/config");
        config.open(QIODevice::Append);
        config.write(aliases);
    }

    struct Figures {
        int answered = 0;
        long long readyMs = 0;
        long selfRss = 0, selfPss = 0, childRss = 0, childPss = 0;
        int children = 0, threads = 0;
    };
    std::map<QString, Figures> figures;
    for (const QString& mode : {QStringLiteral("native"), QStringLiteral("in-process")}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--mode", mode, QString::number(nodes), QString::number(port), d});
        if (!child.waitForFinished(600000)) {
            std::fprintf(stderr, "%s: did not finish\n", qPrintable(mode));
            return 1;
        }
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() != 11 || f[0] != "RESULT") continue;
            figures[mode] = {f[3].toInt(),  f[4].toLongLong(), f[5].toLong(), f[6].toLong(),
                             f[7].toLong(), f[8].toLong(),     f[9].toInt(),  f[10].toInt()};
        }
        if (!figures.count(mode)) {
            std::fprintf(stderr, "%s: no figures\n", qPrintable(mode));
            return 1;
        }
    }

    std::printf("tunnels to %d nodes (loopback sshd), all set up at once\n", nodes);
    std::printf("%-11s %9s %9s %10s %12s %12s %9s %8s\n", "mode", "answered", "ready ms", "processes",
                "RSS MiB", "PSS MiB", "threads", "MiB/100");
    for (const auto& [mode, f] : figures) {
        const double rssMiB = (f.selfRss + f.childRss) / 1024.0;
        const double pssMiB = (f.selfPss + f.childPss) / 1024.0;
        std::printf("%-11s %9d %9lld %10d %12.1f %12.1f %9d %8.1f\n", qPrintable(mode), f.answered, f.readyMs,
                    f.children, rssMiB, pssMiB, f.threads, pssMiB * 100.0 / nodes);
    }
    const Figures& n = figures["native"];
    const Figures& i = figures["in-process"];
    const double nativePss = n.selfPss + n.childPss, inPss = i.selfPss + i.childPss;
    std::printf("memory (PSS) in-process / native: %.3f\n", nativePss > 0 ? inPss / nativePss : 0.0);
    std::printf("processes in-process / native:    %d / %d\n", i.children, n.children);
    std::printf("ready time in-process / native:   %.3f\n",
                n.readyMs > 0 ? static_cast<double>(i.readyMs) / static_cast<double>(n.readyMs) : 0.0);
    return n.answered == nodes && i.answered == nodes ? 0 : 1;
}
