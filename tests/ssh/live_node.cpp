#include "live_node.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/fixture_files.h"

namespace {

using testing_support::writeFile;

std::string readText(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The raw target: namespace links ("pid:[4026532201]") are no paths.
std::string link(const std::string& path) {
    char target[256];
    const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

bool accepts(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

std::string run(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(20000)) return "did not finish";
    return process.exitCode() == 0 ? std::string() : process.readAll().toStdString();
}

}  // namespace

std::string LiveNode::unavailableReason() {
#ifndef OSTRANE_SOURCE_DIR
    return "a live node needs OSTRANE_SOURCE_DIR (the repository folder) at build time";
#else
    if (::geteuid() != 0) return "a live node needs root (its own process, mount and UTS namespaces)";
    const std::string refused =
        run(QStringLiteral("unshare"), {"--pid", "--fork", "--mount", "--uts", "--mount-proc", "true"});
    if (!refused.empty()) return "this machine refuses new process and mount namespaces: " + refused;
    return {};
#endif
}

LiveNode::LiveNode(Setup setup) : _setup(std::move(setup)) {
    if (const std::string why = unavailableReason(); !why.empty()) throw std::runtime_error(why);
    _writeNodeFiles();
    _launcher = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESTBED_STATE"), QString::fromStdString(_setup.state));
    _launcher->setProcessEnvironment(env);
    _launcher->setStandardOutputFile(QString::fromStdString(_setup.state + "/init.log"), QIODevice::Append);
    _launcher->setStandardErrorFile(QString::fromStdString(_setup.state + "/init.log"), QIODevice::Append);
    // The node never outlives the test binary, even when it crashes.
    _launcher->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // As testbed/node starts a node, minus the network namespace.
    _launcher->start(
        QStringLiteral("unshare"),
        {"--pid", "--fork", "--kill-child", "--mount", "--uts", "--mount-proc", "--propagation", "private",
         "--", QString::fromStdString(std::string(OSTRANE_SOURCE_DIR) + "/testbed/lib/node-init"), "1"});
    if (!_launcher->waitForStarted(5000)) throw std::runtime_error("unshare did not start");
    QElapsedTimer timer;
    timer.start();
    while (!accepts(_setup.port)) {
        if (_launcher->state() != QProcess::Running || timer.elapsed() > 15000) {
            throw std::runtime_error("the live node did not start: " + readText(_setup.state + "/init.log") +
                                     readText(dir() + "/sshd.log"));
        }
        QThread::msleep(20);
    }
    const std::string pid = std::to_string(_launcher->processId());
    const std::string children = readText("/proc/" + pid + "/task/" + pid + "/children");
    _init = static_cast<pid_t>(std::atoi(children.c_str()));
    if (_init <= 0) throw std::runtime_error("the live node has no process 1");
}

LiveNode::~LiveNode() {
    if (!_launcher) return;
    _launcher->kill();
    _launcher->waitForFinished(5000);
    // The kernel ends the node's processes once its process 1 is gone; port 9200 is free after that.
    QElapsedTimer timer;
    timer.start();
    while (!agentPids().empty() && timer.elapsed() < 5000) QThread::msleep(20);
}

void LiveNode::_writeNodeFiles() {
    for (const char* sub : {"/etc", "/.etc-work", "/shim-state", "/fs/tmp", "/fs/root/.ssh", "/fs/home",
                            "/fs/opt", "/fs/mnt", "/fs/run"})
        QDir().mkpath(QString::fromStdString(dir() + sub));
    QDir().mkpath(QString::fromStdString(_setup.state + "/nfs"));
    QFile::setPermissions(QString::fromStdString(dir() + "/fs/root"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(_setup.state + "/nodes.txt", "gpu-node-01 127.0.0.1\n");
    // The node sees the state folder (it is bound into its private /tmp), not the caller's other files.
    writeFile(_setup.state + "/ssh_host_key", readText(_setup.hostKey), QFile::ReadOwner | QFile::WriteOwner);
    writeFile(_setup.state + "/authorized_keys", readText(_setup.authorizedKey));
    // How other nodes would reach this node's files over the simulated NFS (testbed/shims).
    QFile::link(QString::fromStdString(dir() + "/fs"),
                QString::fromStdString(_setup.state + "/nfs/127.0.0.1"));
    _password = QUuid::createUuid().toString(QUuid::Id128).toStdString();
    writeFile(dir() + "/password", _password, QFile::ReadOwner | QFile::WriteOwner);
    writeFile(dir() + "/sshd_config",
              "ListenAddress 127.0.0.1\nPort " + std::to_string(_setup.port) + "\nHostKey " + _setup.state +
                  "/ssh_host_key\nPidFile /run/sshd.pid\nAuthorizedKeysFile " + _setup.state +
                  "/authorized_keys\nPermitRootLogin yes\nPubkeyAuthentication yes\nPasswordAuthentication "
                  "yes\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPermitUserEnvironment "
                  "yes\nAllowTcpForwarding yes\nMaxStartups 100\nMaxSessions 100\nLogLevel ERROR\n"
                  "Subsystem sftp internal-sftp\n");

    // The session environment of a testbed node (testbed/README.md), with the agent bound to loopback.
    const std::string testbed = std::string(OSTRANE_SOURCE_DIR) + "/testbed";
    // The node sees only its state folder of the caller's files (a checkout under /tmp is hidden by
    // its private /tmp), so the agent reads a copy of the profile kept there.
    const std::string profileText = readText(_setup.agentProfile);
    const std::string profileCopy = agentProfile();
    writeFile(profileCopy, profileText);
    const auto profile = nlohmann::json::parse(profileText, nullptr, false);
    const std::string vendor =
        profile.is_object() && profile.contains("vendor") && profile["vendor"].is_string()
            ? profile["vendor"].get<std::string>()
            : "nvidia";
    const std::string path = testbed +
                             "/shims:" + (vendor.empty() ? "" : testbed + "/shims/" + vendor + ":") +
                             "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // Workload tests are answered from the profile, as on the loopback node: no image runs here.
    writeFile(home() + "/.ssh/environment",
              "PATH=" + path + "\nTESTBED_STATE=" + _setup.state + "\nTESTBED_DIR=" + testbed +
                  "\nTESTBED_NODE=gpu-node-01\nTESTBED_NODE_INDEX=1\nTESTBED_NODE_DIR=" + dir() +
                  "\nTESTBED_NODE_IP=127.0.0.1\nTESTBED_NODES=" + _setup.state +
                  "/nodes.txt\nTESTBED_BRIDGE_IP=127.0.0.1\nZARVO_AGENT_PROFILE=" + profileCopy +
                  "\nOSTRANE_SHIM_STATE=" + dir() +
                  "/shim-state\nOSTRANE_SHIM_NODE_ADDRESS=127.0.0.1\n"
                  "OSTRANE_SHIM_NFS_ROOT=" +
                  _setup.state +
                  "/nfs\nOSTRANE_SHIM_REAL_MOUNTS=1\n"
                  "A2A_BIND=127.0.0.1\nZARVO_SIMULATED_WORKLOADS=1\n");
}

std::vector<pid_t> LiveNode::agentPids() const {
    std::vector<pid_t> found;
    if (_init <= 0) return found;
    const std::string nodeNamespace = link("/proc/" + std::to_string(_init) + "/ns/pid");
    if (nodeNamespace.empty()) return found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric) continue;
        const std::string proc = "/proc/" + entry.toStdString();
        if (link(proc + "/ns/pid") != nodeNamespace || readText(proc + "/comm") != "zarvo-agent\n") continue;
        // An agent that exited but is not reaped yet holds neither its program nor its port.
        const std::string stat = readText(proc + "/stat");
        if (stat.find(") Z ") != std::string::npos) continue;
        found.push_back(pid);
    }
    return found;
}

int LiveNode::stopAgents() const {
    const std::vector<pid_t> found = agentPids();
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    QElapsedTimer timer;
    timer.start();
    while (!agentPids().empty() && timer.elapsed() < 5000) QThread::msleep(20);
    return static_cast<int>(found.size());
}
