// Model transfer throughput: transferModels of one model (a weight file of the given size) from a
// local models folder to 4 loopback nodes, against plain `ssh node 'cat > f' < file` to the same nodes
// in the same run: all 4 at once (as transferModels copies with its default fan-out) and one after the
// other (as it copies with OSTRANE_SSH_FANOUT=1). Rounds are interleaved so that a busy machine weighs
// on every contender alike. Needs root (the nodes are mount-namespaced sshd sessions).
// Usage: model_transfer_bench [size in MiB, default 512] [rounds, default 3].

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "api/cloud/cloud_ostrane_api.h"
#include "sshd_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int nodes = 4;

Json await(QCoro::Task<Json> task) {
    Json out;
    bool done = false;
    QEventLoop loop;
    auto body = [&](QCoro::Task<Json> t) -> QCoro::Task<void> {
        try {
            out = co_await t;
        } catch (const std::exception& e) {
            out = Json{{"success", false}, {"error", e.what()}};
        }
        done = true;
        loop.quit();
    };
    auto running = body(std::move(task));
    if (!done) loop.exec();
    return out;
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

QStringList plainArgs(const SshdFixture& sshd, int node) {
    return {"-F",
            QString::fromStdString(sshd.configPath()),
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=accept-new",
            "-p",
            QString::number(sshd.nodePort()),
            "-i",
            QString::fromStdString(sshd.clientKey()),
            QString::fromStdString("root@" + SshdFixture::nodeAddress(node)),
            "mkdir -p /mnt/shared/plain && cat > /mnt/shared/plain/model.safetensors"};
}

// Plain ssh to every node, `together` all at once, else one after the other.
bool plainUpload(const SshdFixture& sshd, const std::string& source, bool together) {
    std::vector<std::unique_ptr<QProcess>> running;
    bool ok = true;
    auto finish = [&ok](QProcess& process) {
        process.waitForFinished(-1);
        ok = ok && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    };
    for (int node = 0; node < nodes; ++node) {
        auto process = std::make_unique<QProcess>();
        process->setStandardInputFile(QString::fromStdString(source));
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start("ssh", plainArgs(sshd, node));
        if (!together) finish(*process);
        running.push_back(std::move(process));
    }
    if (together)
        for (auto& process : running) finish(*process);
    return ok;
}

void clearNodes(const SshdFixture& sshd) {
    for (int node = 0; node < nodes; ++node)
        fs::remove_all(sshd.nodeMnt(SshdFixture::nodeAddress(node)) + "/shared");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long long mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 512;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3;
    const qint64 bytes = mib * 1024 * 1024;
    SshdFixture& sshd = SshdFixture::instance();
    if (!sshd.hasNodeSessions()) {
        std::fprintf(stderr, "cannot run: %s\n", sshd.nodeSkipReason().c_str());
        return 2;
    }

    QTemporaryDir work(QDir::tempPath() + "/ostrane-model-bench-XXXXXX");
    const fs::path models = fs::path(work.path().toStdString()) / "models";
    const fs::path weights = models / "bert_large" / "model.safetensors";
    fs::create_directories(weights.parent_path());
    {
        QFile file(QString::fromStdString(weights.string()));
        file.open(QIODevice::WriteOnly);
        file.resize(bytes);  // sparse: read back as zeros from memory, for both contenders alike
    }
    fs::current_path(work.path().toStdString());  // the model cache would live here (unused)

    CloudOstraneApi::Options options;
    options.ssh.sshDebugLogPath = work.path().toStdString() + "/ssh-debug.log";
    options.ssh.startDebugLogPath = work.path().toStdString() + "/start-debug.log";
    auto makeApi = [&](std::size_t fanOut) {
        options.sshFanOut = fanOut;
        auto api =
            std::make_unique<CloudOstraneApi>("http://127.0.0.1:9", systemClock(), options);  // no cloud
        api->sshUser = "root";
        api->sshPort = sshd.nodePort();
        api->sshKeyFilePath = sshd.clientKey();
        for (int node = 0; node < nodes; ++node) api->uploadedHosts.push_back(SshdFixture::nodeAddress(node));
        return api;
    };
    auto parallel = makeApi(CloudOstraneApi::defaultSshFanOut);
    auto serial = makeApi(1);

    const double totalMiB = static_cast<double>(mib) * nodes;
    auto rate = [&](qint64 ms) { return totalMiB * 1000.0 / std::max<qint64>(1, ms); };
    auto transfer = [&](CloudOstraneApi& api) -> double {
        clearNodes(sshd);
        QElapsedTimer timer;
        timer.start();
        const Json result = await(api.transferModels(models.string(), {"bert_large"}, std::nullopt, {}));
        const double measured = rate(timer.elapsed());
        for (int node = 0; node < nodes; ++node) {
            const fs::path landed = fs::path(sshd.nodeMnt(SshdFixture::nodeAddress(node))) / "shared" /
                                    "models" / "bert_large" / "model.safetensors";
            std::error_code ec;
            if (result.value("success", false) != true ||
                fs::file_size(landed, ec) != static_cast<uintmax_t>(bytes)) {
                std::fprintf(stderr, "transferModels failed: %s\n", result.dump().c_str());
                return -1;
            }
        }
        return measured;
    };
    auto plain = [&](bool together) -> double {
        clearNodes(sshd);
        QElapsedTimer timer;
        timer.start();
        if (!plainUpload(sshd, weights.string(), together)) {
            std::fprintf(stderr, "plain ssh upload failed\n");
            return -1;
        }
        return rate(timer.elapsed());
    };

    double bestPlainTogether = 0, bestPlainSerial = 0, bestParallel = 0, bestSerial = 0;
    // Each round's ratio, contenders run back to back: on a shared machine their median says more than
    // the ratio of the bests, which may come from different moments.
    std::vector<double> parallelRatios, serialRatios;
    for (int round = 1; round <= rounds; ++round) {
        const double plainTogether = plain(true);
        const double ours = transfer(*parallel);
        const double plainSerial = plain(false);
        const double oursSerial = transfer(*serial);
        if (plainTogether < 0 || ours < 0 || plainSerial < 0 || oursSerial < 0) return 1;
        std::printf(
            "round %d: 4 at once: plain ssh %.1f MiB/s, transferModels %.1f MiB/s (%.2fx); "
            "one by one: plain ssh %.1f MiB/s, transferModels fan-out 1 %.1f MiB/s (%.2fx)\n",
            round, plainTogether, ours, ours / plainTogether, plainSerial, oursSerial,
            oursSerial / plainSerial);
        parallelRatios.push_back(ours / plainTogether);
        serialRatios.push_back(oursSerial / plainSerial);
        bestPlainTogether = std::max(bestPlainTogether, plainTogether);
        bestParallel = std::max(bestParallel, ours);
        bestPlainSerial = std::max(bestPlainSerial, plainSerial);
        bestSerial = std::max(bestSerial, oursSerial);
    }
    clearNodes(sshd);

    std::printf("model size: %lld MiB, nodes: %d (%.0f MiB in all), best of %d rounds\n", mib, nodes,
                totalMiB, rounds);
    std::printf("plain ssh, 4 nodes at once:            %.1f MiB/s\n", bestPlainTogether);
    std::printf("transferModels, fan-out %zu:            %.1f MiB/s\n", CloudOstraneApi::defaultSshFanOut,
                bestParallel);
    std::printf("plain ssh, node by node:               %.1f MiB/s\n", bestPlainSerial);
    std::printf("transferModels, fan-out 1:             %.1f MiB/s\n", bestSerial);
    std::printf(
        "goal: transferModels >= 0.95x plain ssh; measured %.3fx 4 at once, %.3fx one by one "
        "(median of rounds); %.3fx, %.3fx (best of rounds)\n",
        median(parallelRatios), median(serialRatios),
        bestPlainTogether > 0 ? bestParallel / bestPlainTogether : 0.0,
        bestPlainSerial > 0 ? bestSerial / bestPlainSerial : 0.0);
    std::printf("peak RSS:                              %.1f MiB (target < 64)\n", peakRssMiB());
    SshdFixture::shutdown();
    return 0;
}
