// The agents' credential through a whole round of ostrane-cli: it shows up in no process's argument
// list while the application runs, in no log or debug log and in no --json line; it is kept 0600 on
// the operator's side and on the nodes; the agents refuse the host without it; re-deploying rotates it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "api/a2a/a2a_client.h"
#include "cli_process.h"
#include "core/http_client.h"
#include "support/run_task.h"
#include "testbed.h"

using namespace std::chrono_literals;
using testing_support::runTask;

namespace {

class AgentCredentialEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = Testbed::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    }
};

std::string slurp(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Every distinct argument list of every process on this machine (nodes' processes included: their
// process namespaces are children of ours), sampled until stopped.
class ArgvWatch {
public:
    ArgvWatch() : _thread([this] { _run(); }) {}
    ~ArgvWatch() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    std::set<std::string> seen() {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    void _run() {
        while (!_stop) {
            QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
            while (it.hasNext()) {
                const QString dir = it.next();
                bool number = false;
                dir.section('/', -1).toInt(&number);
                if (!number) continue;
                std::string argv = slurp(dir + "/cmdline");
                std::replace(argv.begin(), argv.end(), '\0', ' ');
                if (argv.empty()) continue;
                std::lock_guard lock(_mutex);
                _seen.insert(std::move(argv));
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::set<std::string> _seen;
    std::thread _thread;
};

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777;
}

int statusWithout(HttpClient& http, const std::string& url, const HttpHeaders& headers) {
    return runTask(http.send(HttpRequest("POST", url, headers, R"({"jsonrpc":"2.0","id":1,"method":"message/send"})", 10s)),
                   20s)
        .status;
}

}  // namespace

TEST_F(AgentCredentialEndToEnd, TheCredentialStaysSecretThroughARoundAndRedeployingRotatesIt) {
    Testbed bed({.nodes = 2, .cloud = true});
    ArgvWatch watch;
    const CliRun round = runCli(bed, {"run", "--json", "--hosts", QString::fromStdString(bed.hostsFile())});
    watch.stop();
    recordWallTime("round with authenticated agents (2 nodes)", round.wallTime);
    EXPECT_EQ(round.exitCode, 0) << round.output;

    const std::string credential = bed.agentCredential();
    ASSERT_EQ(credential.size(), 64u) << "256 bits, in hex";
    const std::string stored = bed.home() + "/.config/ostrane/agent-credentials";
    EXPECT_EQ(modeOf(stored), 0700u);
    for (const auto& name : QDir(QString::fromStdString(stored)).entryList(QDir::Files)) {
        EXPECT_EQ(modeOf(stored + "/" + name.toStdString()), 0600u) << name.toStdString();
    }

    // Nowhere it must not be: argument lists, the run's output (--json lines), the application's debug
    // logs, the testbed's logs and every node's agent log and /tmp.
    const std::string secret = credential.substr(0, 24);
    const auto argvs = watch.seen();
    EXPECT_GT(argvs.size(), 20u) << "the watch saw too few processes to mean anything";
    bool sawSsh = false;
    for (const auto& argv : argvs) {
        EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
        sawSsh = sawSsh || argv.find("ssh") != std::string::npos;
    }
    EXPECT_TRUE(sawSsh) << "the watch saw none of the application's ssh processes";
    EXPECT_EQ(round.output.find(secret), std::string::npos);
    std::vector<QString> files = {QStringLiteral("/tmp/zarvo-gui-ssh-debug.log"),
                                  QStringLiteral("/tmp/zarvo-gui-start-debug.log")};
    for (const QString& root : {QString::fromStdString(bed.state() + "/logs"), QString::fromStdString(bed.state() + "/cli-work")}) {
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) files.push_back(it.next());
    }
    for (int node = 1; node <= 2; ++node) {
        QDirIterator it(QString::fromStdString(bed.state() + "/nodes/" + bed.nodeName(node) + "/fs/tmp"), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) files.push_back(it.next());
        const std::string onNode = bed.state() + "/nodes/" + bed.nodeName(node) + "/fs/root/.zarvo-agent/credential";
        EXPECT_EQ(modeOf(onNode), 0600u) << onNode;
        EXPECT_EQ(slurp(QString::fromStdString(onNode)), credential + "\n") << onNode;
    }
    for (const auto& file : files) {
        if (QFileInfo(file).size() > (64 << 20)) continue;  // container archives
        EXPECT_EQ(slurp(file).find(secret), std::string::npos) << file.toStdString();
    }

    // The host without the credential is refused; with it, served.
    HttpClient http;
    const std::string direct = "http://" + bed.nodeIp(1) + ":9200/";
    EXPECT_EQ(statusWithout(http, direct, {}), 401);
    A2aClient a2a;
    a2a.setCredential(credential);
    EXPECT_EQ(runTask(a2a.discover(direct), 20s).name, "zarvo-agent gpu-node-01");

    // Deploying again makes a new credential: the old one is refused from then on.
    const CliRun again = runCli(bed, {"start", "--hosts", QString::fromStdString(bed.hostsFile())});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    const std::string rotated = bed.agentCredential();
    EXPECT_EQ(rotated.size(), 64u);
    EXPECT_NE(rotated, credential);
    EXPECT_EQ(statusWithout(http, direct, {{"Authorization", "Bearer " + credential}}), 401);
    A2aClient current;
    current.setCredential(rotated);
    EXPECT_EQ(runTask(current.discover(direct), 20s).name, "zarvo-agent gpu-node-01");
    try {
        runTask(a2a.discover(direct), 20s);
        ADD_FAILURE() << "the old credential still works";
    } catch (const A2aException& e) {
        EXPECT_NE(e.message().find("refused our credential; re-deploy the agents"), std::string::npos) << e.message();
    }
}
