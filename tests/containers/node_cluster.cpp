#include "node_cluster.h"

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <stdexcept>

#include "support/fixture_files.h"

namespace {

using testing_support::executable;
using testing_support::freePort;
using testing_support::writeFile;

std::string quote(const std::string& text) { return SshClient::_shellQuote(text); }

bool accepts(const std::string& address, int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QString::fromStdString(address)), static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

void dieWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

}  // namespace

std::string shellOutput(const std::string& command) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromStdString(command)});
    process.waitForFinished(120000);
    return process.readAll().toStdString();
}

std::string NodeCluster::unavailableReason() {
    if (::geteuid() != 0) return "simulated nodes need root (private mount namespaces)";
    const std::string probe = shellOutput(
        "unshare --mount /bin/sh -c 'd=$(mktemp -d) && mkdir $d/u $d/w && mount -t overlay overlay -o "
        "lowerdir=/etc,upperdir=$d/u,workdir=$d/w /etc && echo OK; umount /etc 2>/dev/null; rm -rf $d'");
    if (probe.find("OK") == std::string::npos) return "mount namespaces or overlayfs unavailable: " + probe;
    return {};
}

// Under the working folder, not /tmp: every node gets a private /tmp, and must still see this tree.
NodeCluster::NodeCluster(std::vector<SimulatedNode> nodes)
    : _dir(QDir::currentPath() + QStringLiteral("/ostrane-nodes-XXXXXX")) {
    if (!_dir.isValid()) throw std::runtime_error("no folder for the simulated nodes");
    _root = _dir.path().toStdString();
    for (const char* sub : {"/home/.ssh", "/nfs", "/scratch"})
        QDir().mkpath(QString::fromStdString(_root + sub));
    shellOutput("ssh-keygen -q -t ed25519 -N '' -f " + quote(_root + "/host_key") +
                " && ssh-keygen -q -t ed25519 -N '' -f " + quote(_root + "/client_key") + " && cp " +
                quote(_root + "/client_key.pub") + " " + quote(_root + "/authorized_keys"));
    _port = freePort();
    for (std::size_t i = 0; i < nodes.size(); ++i) _startNode(i, nodes[i]);

    // Every session enters the mount namespace of the node whose address it reached.
    writeFile(_root + "/session.sh",
              "#!/bin/sh\nset -- $SSH_CONNECTION\nnode=" + quote(_root + "/nodes") +
                  "/$3\n[ -f \"$node/holder.pid\" ] || { echo \"no simulated node at $3\" >&2; exit 255; }\n"
                  "exec nsenter --target \"$(cat \"$node/holder.pid\")\" --mount -- env PATH=" +
                  quote(OSTRANE_SHIMS_DIR) +
                  ":\"$node/bin:$PATH\" OSTRANE_SHIM_STATE=\"$node/state\" OSTRANE_SHIM_NODE_ADDRESS=\"$3\" "
                  "OSTRANE_SHIM_NFS_ROOT=" +
                  quote(_root + "/nfs") +
                  " OSTRANE_SHIM_REAL_MOUNTS=1 /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
              executable);
    std::string listen;
    for (const auto& address : _addresses)
        listen += "ListenAddress " + address + ":" + std::to_string(_port) + "\n";
    writeFile(
        _root + "/sshd_config",
        listen + "HostKey " + _root + "/host_key\nPidFile " + _root + "/sshd.pid\nAuthorizedKeysFile " +
            _root +
            "/authorized_keys\nUsePAM no\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nLogLevel ERROR\nMaxStartups 100\n"
            "MaxSessions 100\nForceCommand " +
            _root + "/session.sh\n");
    QDir().mkpath(QStringLiteral("/run/sshd"));
    _sshd = std::make_unique<QProcess>();
    _sshd->setChildProcessModifier(dieWithParent);
    // Sessions start in the account's login shell, which reads its ~/.bashrc when started by sshd; on a
    // developer machine that can take seconds per session. sshd gets a mount namespace of its own in
    // which those files are empty.
    const passwd* account = ::getpwuid(::geteuid());
    const std::string home = account && account->pw_dir ? account->pw_dir : "/root";
    std::string hide;
    for (const char* name : {"/.bashrc", "/.bash_profile", "/.profile"}) {
        if (QFile::exists(QString::fromStdString(home + name)))
            hide += "mount --bind /dev/null " + quote(home + name) + " && ";
    }
    _sshd->start(
        QStringLiteral("unshare"),
        {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
         QStringLiteral("/bin/sh"), QStringLiteral("-c"),
         QString::fromStdString(hide + "exec /usr/sbin/sshd -D -e -f " + quote(_root + "/sshd_config"))});
    if (!_sshd->waitForStarted(5000)) throw std::runtime_error("sshd did not start");
    QElapsedTimer timer;
    timer.start();
    while (!accepts(_addresses.back(), _port)) {
        if (timer.elapsed() > 10000) throw std::runtime_error("sshd does not accept connections");
        QThread::msleep(20);
    }

    // The application finds the nodes through ~/.ssh/config, as an operator's setup would.
    qputenv("HOME", QByteArray::fromStdString(_root + "/home"));
    writeFile(_root + "/home/.ssh/config", "Host 127.0.0.*\n    Port " + std::to_string(_port) +
                                               "\n    User root\n    IdentityFile " + _root +
                                               "/client_key\n    IdentitiesOnly yes\n"
                                               // One connection per node, shared by all its sessions: the
                                               // machine may be busy, and handshakes are the costly part.
                                               "    ControlMaster auto\n    ControlPath /tmp/ostrane-cm-%C\n"
                                               "    ControlPersist 30\n"
                                               "Match all\n    UserKnownHostsFile " +
                                               _root +
                                               "/home/.ssh/known_hosts\n    GlobalKnownHostsFile /dev/null\n"
                                               "    LogLevel ERROR\n");
    SshClient::clearSshConfigCache();
}

void NodeCluster::_startNode(std::size_t index, const SimulatedNode& node) {
    const std::string address = "127.0.0." + std::to_string(11 + index);
    _addresses.push_back(address);
    const std::string dir = nodeDir(address);
    for (const char* sub : {"/mnt", "/tmp", "/etc-upper", "/etc-work", "/state", "/bin"})
        QDir().mkpath(QString::fromStdString(dir + sub));
    QFile::setPermissions(QString::fromStdString(dir + "/tmp"), QFile::Permissions(0x7777));
    // What the NFS server of this node exports, as the other nodes reach it.
    QFile::link(QString::fromStdString(dir), QString::fromStdString(_root + "/nfs/" + address));
    if (node.vendor == "nvidia")
        writeFile(dir + "/bin/nvidia-smi", "#!/bin/sh\necho 'NVIDIA-SMI simulated'\n", executable);
    if (node.vendor == "amd")
        writeFile(dir + "/bin/rocm-smi", "#!/bin/sh\necho 'ROCm SMI simulated'\n", executable);
    if (node.freeGigabytes > 0) {
        writeFile(dir + "/bin/df",
                  "#!/bin/sh\necho 'Filesystem 1G-blocks Used Available Use% Mounted on'\necho '/dev/sim "
                  "2000G 1G " +
                      std::to_string(node.freeGigabytes) + "G 1% /'\n",
                  executable);
    }

    auto holder = std::make_unique<QProcess>();
    holder->setChildProcessModifier(dieWithParent);
    holder->setProcessChannelMode(QProcess::MergedChannels);
    // The private /tmp comes last: folders of this run that live under the host's /tmp (this tree, the
    // shims) are bound into it at the same paths first, so the node still sees them.
    std::string privateTmp;
    for (const std::string& keep : {_root, std::string(OSTRANE_SHIMS_DIR)}) {
        if (keep.rfind("/tmp/", 0) != 0) continue;
        const std::string inside = dir + "/tmp" + keep.substr(4);
        privateTmp +=
            "mkdir -p " + quote(inside) + " && mount --bind " + quote(keep) + " " + quote(inside) + " && ";
    }
    const std::string script = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir +
                               "/etc-upper,workdir=" + dir + "/etc-work /etc && mount --bind " +
                               quote(dir + "/mnt") + " /mnt && " + privateTmp + "mount --rbind " +
                               quote(dir + "/tmp") + " /tmp && echo READY && exec sleep 100000";
    holder->start(QStringLiteral("unshare"),
                  {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                   QStringLiteral("/bin/sh"), QStringLiteral("-c"), QString::fromStdString(script)});
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (!out.contains("READY") && timer.elapsed() < 10000) {
        if (!holder->waitForReadyRead(200) && holder->state() != QProcess::Running) break;
        out += holder->readAll();
    }
    if (!out.contains("READY"))
        throw std::runtime_error("node " + address + " did not start: " + out.toStdString());
    writeFile(dir + "/holder.pid", std::to_string(holder->processId()));
    _holders.push_back(std::move(holder));
}

NodeCluster::~NodeCluster() {
    if (_sshd) {
        _sshd->kill();
        _sshd->waitForFinished(5000);
    }
    // Ending a holder ends its namespace, and with it every mount made inside.
    for (auto& holder : _holders) {
        holder->kill();
        holder->waitForFinished(5000);
    }
}

std::string NodeCluster::nodeDir(const std::string& address) const { return _root + "/nodes/" + address; }

std::string NodeCluster::_sessionEnv(const std::string& address) const {
    const std::string dir = nodeDir(address);
    return "env PATH=" +
           quote(std::string(OSTRANE_SHIMS_DIR) + ":" + dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin") +
           " OSTRANE_SHIM_STATE=" + quote(dir + "/state") + " OSTRANE_SHIM_NODE_ADDRESS=" + address +
           " OSTRANE_SHIM_NFS_ROOT=" + quote(_root + "/nfs") + " OSTRANE_SHIM_REAL_MOUNTS=1";
}

std::string NodeCluster::runOn(const std::string& address, const std::string& command) const {
    const std::string pid = shellOutput("cat " + quote(nodeDir(address) + "/holder.pid"));
    return shellOutput("nsenter --target " + pid + " --mount -- " + _sessionEnv(address) + " /bin/sh -c " +
                       quote(command));
}

std::string NodeCluster::imagesOn(const std::string& address) const {
    return shellOutput("cat " + quote(stateDir(address) + "/docker/images") + " 2>/dev/null");
}
