#include "testbed.h"

#include <filesystem>
#include <sstream>

#include "api/agent_credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <iostream>
#include <stdexcept>

namespace {

// Not the demo's defaults (ztb, 10.213.47, /var/tmp/ostrane-testbed). Two checkouts testing on one
// machine at once set OSTRANE_E2E_PREFIX and OSTRANE_E2E_SUBNET to keep their clusters apart.
std::string envOr(const char* name, const char* fallback) {
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : value.toStdString();
}
const std::string kPrefix = envOr("OSTRANE_E2E_PREFIX", "zte");
const std::string kSubnet = envOr("OSTRANE_E2E_SUBNET", "10.213.48");

std::string readText(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().trimmed().toStdString();
}

}  // namespace

void recordWallTime(const std::string& what, std::chrono::milliseconds time) {
    std::cout << "[ wall time ] " << what << ": " << time.count() << " ms" << std::endl;
    ::testing::Test::RecordProperty(what, std::to_string(time.count()) + " ms");
}

void recordWallTime(const std::string& what, std::chrono::steady_clock::time_point started) {
    recordWallTime(what, std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Testbed::Outcome runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                            std::chrono::seconds limit) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    Testbed::Outcome outcome;
    if (!process.waitForStarted(10000)) {
        outcome.output = "cannot start " + program.toStdString();
        return outcome;
    }
    if (!process.waitForFinished(static_cast<int>(std::chrono::milliseconds(limit).count()))) {
        process.kill();
        process.waitForFinished(5000);
        outcome.output =
            process.readAll().toStdString() + "\n(killed after " + std::to_string(limit.count()) + " s)";
        return outcome;
    }
    outcome.output = process.readAll().toStdString();
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return outcome;
}

std::string Testbed::skipReason() {
    if (::geteuid() != 0) {
        return "the testbed needs root (network namespaces, a bridge and mounts); run the end-to-end tests "
               "as "
               "root, as CI does";
    }
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/jq", "/usr/bin/unshare", "/usr/bin/nsenter"}) {
        if (!QFile::exists(QString::fromLatin1(tool))) {
            return std::string("the testbed needs ") + tool + " (run scripts/setup)";
        }
    }
    return {};
}

std::string Testbed::testbedDir() { return std::string(OSTRANE_SOURCE_DIR) + "/testbed"; }

std::string Testbed::state() const { return std::string(OSTRANE_BINARY_DIR) + "/e2e-testbed"; }

QProcessEnvironment Testbed::environment() const {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESTBED_STATE"), QString::fromStdString(state()));
    env.insert(QStringLiteral("TESTBED_PREFIX"), QString::fromStdString(kPrefix));
    env.insert(QStringLiteral("TESTBED_SUBNET"), QString::fromStdString(kSubnet));
    env.insert(QStringLiteral("TESTBED_CLOUD_PORT"), QStringLiteral("0"));
    env.insert(QStringLiteral("ZARVO_CLOUD"), QStringLiteral(ZARVO_CLOUD_BINARY));
    // The application keeps the agents' credentials in the operator's configuration folder: this
    // testbed's own, never the account's running the tests.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(home() + "/.config"));
    if (_options.simulatedWorkloads)
        env.insert(QStringLiteral("TESTBED_SIMULATED_WORKLOADS"), QStringLiteral("1"));
    if (!_options.cloudDatabase.empty()) {
        env.insert(QStringLiteral("TESTBED_CLOUD_DATABASE"), QString::fromStdString(_options.cloudDatabase));
    }
    return env;
}

Testbed::Testbed(Options options) : _options(std::move(options)) {
    // The application of every test starts without download caches: an earlier run's cache may hold
    // model files that the testbed's store has since written anew, and a cached file is never fetched
    // again.
    for (const char* work : {"/cli-work", "/gui-work"})
        QDir(QString::fromStdString(state() + work)).removeRecursively();
    QStringList args{QStringLiteral("up"), QString::number(_options.nodes)};
    if (!_options.profiles.empty()) {
        QStringList names;
        for (const auto& p : _options.profiles) names << QString::fromStdString(p);
        args << QStringLiteral("--profiles") << names.join(QLatin1Char(','));
    }
    if (_options.passwordNode > 0)
        args << QStringLiteral("--password-node") << QString::number(_options.passwordNode);
    if (_options.cloud) args << QStringLiteral("--cloud");
    // The folder is this build's own; earlier builds left it open to others, which `up` now refuses.
    std::error_code ignored;
    std::filesystem::permissions(state(), std::filesystem::perms::owner_all, ignored);
    _up = true;  // a half-started testbed is taken down too
    const auto outcome = command(args, std::chrono::seconds(180));
    if (outcome.exitCode != 0) {
        down();
        throw std::runtime_error("testbed/up failed:\n" + outcome.output);
    }
}

Testbed::~Testbed() { down(); }

void Testbed::down() {
    if (!_up) return;
    _up = false;
    command({QStringLiteral("down"), QStringLiteral("--quiet")});
}

Testbed::Outcome Testbed::command(const QStringList& args, std::chrono::seconds limit) const {
    if (args.isEmpty()) throw std::invalid_argument("no testbed command");
    return runProgram(QString::fromStdString(testbedDir()) + QLatin1Char('/') + args.front(), args.mid(1),
                      environment(), limit);
}

std::string Testbed::agentCredential() const {
    std::vector<std::string> hosts;
    std::istringstream lines(readText(hostsFile()));
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(0, line.find(','));
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        hosts.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
    const AgentCredentials store(home() + "/.config/ostrane/agent-credentials");
    return store.load(AgentCredentials::clusterKey(hosts)).value_or("");
}

std::string Testbed::cloudUrl() const { return readText(state() + "/cloud.url"); }

std::string Testbed::nodeName(int node) const {
    char name[32];
    std::snprintf(name, sizeof name, "gpu-node-%02d", node);
    return name;
}

std::string Testbed::nodeIp(int node) const { return kSubnet + "." + std::to_string(10 + node); }

std::string Testbed::password(int node) const {
    return readText(state() + "/nodes/" + nodeName(node) + "/password");
}

std::string Testbed::prefix() const { return kPrefix; }

std::string Testbed::bridgeName() const { return kPrefix + "-br0"; }
