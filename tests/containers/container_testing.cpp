#include "container_testing.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <stdexcept>

namespace container_testing {

namespace fs = std::filesystem;

std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

void makeTar(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    QTemporaryDir dir;
    QStringList args = {QStringLiteral("-cf"), QString::fromStdString(path.string()), QStringLiteral("-C"),
                        dir.path()};
    for (const auto& [name, content] : entries) {
        const fs::path file = fs::path(dir.path().toStdString()) / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        args << QString::fromStdString(name);
    }
    fs::create_directories(path.parent_path());
    QProcess tar;
    tar.start(QStringLiteral("tar"), args);
    if (!tar.waitForFinished(30000) || tar.exitCode() != 0)
        throw std::runtime_error("tar failed: " + tar.readAllStandardError().toStdString());
}

ImageArchive makeImageArchive(const fs::path& path, const std::string& tag, Layout layout, int seed,
                              bool misnamedConfig) {
    const std::string config =
        "{\"architecture\":\"amd64\",\"os\":\"linux\",\"config\":{\"Env\":[\"SEED=" + std::to_string(seed) +
        "\"]},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[]}}";
    std::string layer(4096, '\0');
    for (std::size_t i = 0; i < layer.size(); ++i) layer[i] = static_cast<char>((i * 31 + seed) & 0xff);
    const std::string configHex = sha256Hex(config);
    const std::string namedHex = misnamedConfig ? sha256Hex(config + "tampered") : configHex;
    const std::string layerHex = sha256Hex(layer);
    if (layout == Layout::dockerSave) {
        const std::string manifest = "[{\"Config\":\"" + namedHex + ".json\",\"RepoTags\":[\"" + tag +
                                     "\"],\"Layers\":[\"" + layerHex + "/layer.tar\"]}]";
        // A misnamed configuration keeps its content under the name the manifest gives it.
        makeTar(
            path,
            {{layerHex + "/layer.tar", layer}, {namedHex + ".json", config}, {"manifest.json", manifest}});
    } else {
        const std::string manifest =
            "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{"
            "\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:" +
            namedHex + "\",\"size\":" + std::to_string(config.size()) +
            "},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"sha256:" +
            layerHex + "\",\"size\":4096}]}";
        const std::string manifestHex = sha256Hex(manifest);
        const std::string index =
            "{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/"
            "vnd.oci.image.manifest.v1+json\","
            "\"digest\":\"sha256:" +
            manifestHex + "\",\"size\":" + std::to_string(manifest.size()) +
            ",\"annotations\":{\"io.containerd.image.name\":\"" + tag + "\"}}]}";
        makeTar(path, {{"oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}"},
                       {"blobs/sha256/" + layerHex, layer},
                       {"blobs/sha256/" + namedHex, config},
                       {"blobs/sha256/" + manifestHex, manifest},
                       {"index.json", index}});
    }
    return {path.string(), "sha256:" + configHex};
}

Clock::CallId PollSkippingClock::callAfter(Ms delay, std::function<void()> fn) {
    if (delay >= std::chrono::seconds(10)) return _real.callAfter(delay, std::move(fn));
    return _real.callAfter(Ms(1), [this, delay, fn = std::move(fn)] {
        _skipped += delay;
        fn();
    });
}

}  // namespace container_testing
