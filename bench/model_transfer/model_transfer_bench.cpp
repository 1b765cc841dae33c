// Model transfer throughput: transferModels of one model (a weight file of the given size) from a
// local models folder to 4 loopback nodes, against plain `ssh node 'cat > f' < file` to the same nodes,
// one node after the other, in the same run. Needs root (the nodes are mount-namespaced sshd sessions).
// Usage: model_transfer_bench [size in MiB, default 2048].

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>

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

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool plainUpload(const SshdFixture& sshd, int node, const std::string& source) {
    QProcess process;
    process.setStandardInputFile(QString::fromStdString(source));
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start("ssh", {"-F", QString::fromStdString(sshd.configPath()), "-o", "BatchMode=yes", "-o",
                          "StrictHostKeyChecking=accept-new", "-p", QString::number(sshd.nodePort()), "-i",
                          QString::fromStdString(sshd.clientKey()),
                          QString::fromStdString("root@" + SshdFixture::nodeAddress(node)),
                          "mkdir -p /mnt/shared/plain && cat > /mnt/shared/plain/model.safetensors"});
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void clearNodes(const SshdFixture& sshd) {
    for (int node = 0; node < nodes; ++node)
        fs::remove_all(sshd.nodeMnt(SshdFixture::nodeAddress(node)) + "/shared");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long long mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 2048;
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
    CloudOstraneApi api("http://127.0.0.1:9", systemClock(), options);  // no cloud is needed
    api.sshUser = "root";
    api.sshPort = sshd.nodePort();
    api.sshKeyFilePath = sshd.clientKey();
    for (int node = 0; node < nodes; ++node) api.uploadedHosts.push_back(SshdFixture::nodeAddress(node));

    const double totalMiB = static_cast<double>(mib) * nodes;
    double bestPlain = 0;
    double bestOurs = 0;
    for (int round = 1; round <= 2; ++round) {
        clearNodes(sshd);
        QElapsedTimer timer;
        timer.start();
        for (int node = 0; node < nodes; ++node) {
            if (!plainUpload(sshd, node, weights.string())) {
                std::fprintf(stderr, "plain ssh upload to node %d failed\n", node);
                return 1;
            }
        }
        const double plain = totalMiB * 1000.0 / std::max<qint64>(1, timer.elapsed());
        clearNodes(sshd);

        timer.restart();
        const Json result = await(api.transferModels(models.string(), {"bert_large"}, std::nullopt, {}));
        const double ours = totalMiB * 1000.0 / std::max<qint64>(1, timer.elapsed());
        for (int node = 0; node < nodes; ++node) {
            const fs::path landed = fs::path(sshd.nodeMnt(SshdFixture::nodeAddress(node))) / "shared" /
                                    "models" / "bert_large" / "model.safetensors";
            std::error_code ec;
            if (result.value("success", false) != true ||
                fs::file_size(landed, ec) != static_cast<uintmax_t>(bytes)) {
                std::fprintf(stderr, "transferModels failed: %s\n", result.dump().c_str());
                return 1;
            }
        }
        std::printf("round %d: plain ssh %.1f MiB/s, transferModels %.1f MiB/s\n", round, plain, ours);
        bestPlain = std::max(bestPlain, plain);
        bestOurs = std::max(bestOurs, ours);
    }
    clearNodes(sshd);

    std::printf("model size: %lld MiB, nodes: %d (%.0f MiB in all)\n", mib, nodes, totalMiB);
    std::printf("plain `ssh node 'cat > f' < file`, node by node: %.1f MiB/s (best of 2)\n", bestPlain);
    std::printf("transferModels (local folder):                 %.1f MiB/s (best of 2)\n", bestOurs);
    std::printf("ratio transferModels/plain:                    %.3f (target >= 0.9)\n",
                bestPlain > 0 ? bestOurs / bestPlain : 0.0);
    std::printf("peak RSS:                                      %.1f MiB (target < 64)\n", peakRssMiB());
    SshdFixture::shutdown();
    return 0;
}
