// Container image deployment: the validation image of each node's GPU vendor, fetched from the
// cloud into a local cache (or onto the NFS hub) and loaded into docker on every node, skipping
// nodes that already hold exactly that image.

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "api/cloud/cloud_ostrane_api.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/text.h"

using strings::lowered;
using strings::trimmed;

namespace fs = std::filesystem;

namespace {

const char* const cacheLog = "[deployContainersFromCloud] ";

// Tests for AMD first, unlike the SSH client's own probe, so a node with both toolchains is seen both ways.
const char* const amdFirstProbe =
    "if [ -e /dev/kfd ] || [ -d /opt/rocm ] || command -v rocm-smi >/dev/null 2>&1 || command -v amd-smi "
    ">/dev/null 2>&1 || command -v rocminfo >/dev/null 2>&1; then echo amd; elif [ -e "
    "/proc/driver/nvidia/version ] || command -v nvidia-smi >/dev/null 2>&1; then echo nvidia; else echo "
    "unknown; fi";

const char* const stopScript =
    "CONTAINERS=$(docker ps -q --filter 'ancestor=zarvo/ostrane:nvidia' --filter "
    "'ancestor=zarvo/ostrane:amd' "
    "2>/dev/null || true)\n"
    "if [ -n \"$CONTAINERS\" ]; then docker stop -t 5 $CONTAINERS 2>/dev/null || true; fi";

bool isTrue(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

std::string textOf(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

std::string setText(const std::vector<std::string>& items) {
    std::string text = "{";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
    return text + "}";
}

std::string mapText(const std::vector<std::string>& hosts,
                    const std::map<std::string, std::string>& vendors) {
    std::string text = "{";
    std::vector<std::string> seen;
    for (const auto& host : hosts) {
        if (std::find(seen.begin(), seen.end(), host) != seen.end()) continue;
        text += (seen.empty() ? "" : ", ") + host + ": " + vendors.at(host);
        seen.push_back(host);
    }
    return text + "}";
}

void report(const CloudOstraneApi::ProgressCallback& progress, const std::string& message) {
    if (progress) progress(message);
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

std::vector<fs::path> CloudOstraneApi::_containerCacheCandidates(const fs::path& workDir,
                                                                 const fs::path& programDir) {
    std::vector<fs::path> candidates;
    auto add = [&](const fs::path& path) {
        const fs::path normal = path.lexically_normal();
        if (std::find(candidates.begin(), candidates.end(), normal) == candidates.end())
            candidates.push_back(normal);
    };
    for (const char* rel :
         {"../containers/dist", "containers/dist", "../gui/assets/dist", "gui/assets/dist", "assets/dist"})
        add(workDir / rel);
    fs::path dir = programDir;
    for (int level = 0; level < 12; ++level) {
        for (const char* rel : {"containers/dist", "gui/assets/dist", "assets/dist"}) add(dir / rel);
        dir = dir.parent_path();
    }
    return candidates;
}

fs::path CloudOstraneApi::_localContainerCacheDir() {
    const fs::path programDir = QCoreApplication::instance()
                                    ? fs::path(QCoreApplication::applicationDirPath().toStdString())
                                    : fs::current_path();
    const auto candidates = _containerCacheCandidates(fs::current_path(), programDir);
    // An error while checking propagates: the caller reports the sync as failed.
    for (const auto& candidate : candidates) {
        if (fs::is_directory(candidate)) return candidate;
    }
    return candidates.front();
}

QCoro::Task<std::string> CloudOstraneApi::_detectVendorRobust(std::string node) {
    std::optional<std::string> lastError;
    auto vendorFrom = [](const SshResult& r) {
        const std::string v = lowered(trimmed(r.stdout));
        return _vendorImages(v) ? v : std::string("unknown");
    };
    auto remember = [&](const SshResult& r) {
        if (r.error && !trimmed(*r.error).empty()) lastError = *r.error;
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const Ms limit = std::chrono::seconds(10 * attempt + 10);
        const SshResult detected = co_await sshClient.detectGpuVendor(_sshSettings(node), limit);
        if (detected.success && vendorFrom(detected) != "unknown") co_return vendorFrom(detected);
        remember(detected);
        const SshResult probed = co_await sshClient.runCommand(amdFirstProbe, _sshSettings(node), limit);
        if (probed.success && vendorFrom(probed) != "unknown") co_return vendorFrom(probed);
        remember(probed);
        if (attempt < 3) co_await sleep(_clock, std::chrono::seconds(attempt));
    }
    _log("[vendorDetect] failed for " + node + " after 3 attempts" + (lastError ? ": " + *lastError : ""));
    co_return "unknown";
}

QCoro::Task<std::map<std::string, std::string>> CloudOstraneApi::_detectNodeVendors(
    std::vector<std::string> hosts) {
    std::vector<QCoro::Task<std::string>> tasks;
    for (const auto& host : hosts) tasks.push_back(_detectVendorRobust(host));
    const auto vendors = co_await whenAll(std::move(tasks));
    std::map<std::string, std::string> byHost;
    for (std::size_t i = 0; i < hosts.size(); ++i) byHost.emplace(hosts[i], vendors[i]);
    co_return byHost;
}

QCoro::Task<Json> CloudOstraneApi::_waitForContainerReady(std::string containerId) {
    Json current = co_await cloudClient.getContainerInfo(containerId);
    if (isTrue(current, "available")) co_return current;
    if (!isTrue(current, "downloading")) {
        _log(cacheLog + std::string("requesting sync for ") + containerId + " on zarvo-cloud");
        current = co_await cloudClient.startContainerSync(containerId);
    }
    const Ms deadline = _clock.now() + std::chrono::seconds(600);
    while (true) {
        if (isTrue(current, "available") || !trimmed(textOf(current, "error")).empty()) co_return current;
        if (_clock.now() > deadline) {
            Json timedOut = current.is_object() ? current : Json::object();
            timedOut["error"] = "Timed out waiting for container " + containerId + " to sync on zarvo-cloud";
            co_return timedOut;
        }
        co_await sleep(_clock, std::chrono::seconds(5));
        Json next = co_await cloudClient.getContainerInfo(containerId);
        _log(cacheLog + std::string("waiting for ") + containerId +
             " (available=" + (isTrue(next, "available") ? "true" : "false") +
             ", downloading=" + (isTrue(next, "downloading") ? "true" : "false") + ")");
        if (isTrue(next, "available")) co_return next;
        if (isTrue(next, "downloading") || !trimmed(textOf(next, "error")).empty()) {
            current = std::move(next);
            continue;
        }
        // The cloud is idle and holds no archive: ask again.
        _log(cacheLog + std::string("re-requesting sync for ") + containerId);
        current = co_await cloudClient.startContainerSync(containerId);
    }
}

QCoro::Task<Json> CloudOstraneApi::deployContainersFromCloud(ProgressCallback progress) {
    _requireHosts();
    const std::vector<std::string> hosts = uploadedHosts;
    const fs::path cacheDir = _localContainerCacheDir();
    _log(cacheLog + std::string("cache dir: ") + cacheDir.string());

    report(progress, "Detecting GPU vendors on nodes...");
    const auto nodeVendors = co_await _detectNodeVendors(hosts);
    std::vector<std::string> selected;
    for (const auto& host : hosts) {
        const auto& vendor = nodeVendors.at(host);
        if (_vendorImages(vendor) && !contains(selected, vendor)) selected.push_back(vendor);
    }
    _log(cacheLog + std::string("detected node vendors: ") + mapText(hosts, nodeVendors));
    _log(cacheLog + std::string("detected vendors: ") + setText(selected));

    report(progress, "Fetching container catalog from cloud...");
    Json catalog;
    try {
        catalog = co_await cloudClient.getContainerStatus();
    } catch (...) {
        co_return Json{
            {"success", false},
            {"error", "Failed to reach zarvo-cloud container API: " + errorText(std::current_exception())},
            {"images", Json::array()}};
    }
    std::vector<Json> entries;
    if (catalog.is_object() && catalog.contains("containers") && catalog["containers"].is_array()) {
        for (const auto& entry : catalog["containers"]) entries.push_back(entry);
    }
    _log(cacheLog + std::string("catalog has ") + std::to_string(entries.size()) + " entries");

    if (selected.empty()) {
        for (const auto& entry : entries) {
            const std::string vendor = lowered(trimmed(textOf(entry, "vendor")));
            if (_vendorImages(vendor) && !contains(selected, vendor)) selected.push_back(vendor);
        }
        if (selected.empty()) {
            co_return Json{
                {"success", false},
                {"error",
                 "Unable to detect node GPU vendors and zarvo-cloud catalog has no supported vendor "
                 "entries."},
                {"images", Json::array()}};
        }
        _log(cacheLog + std::string("all node vendors unknown; falling back to catalog vendors: ") +
             setText(selected));
    }

    // Ask the cloud to prepare every needed archive at once; a refusal here is retried by the wait below.
    {
        std::vector<QCoro::Task<void>> requests;
        auto request = [this](std::string id) -> QCoro::Task<void> {
            _log(cacheLog + std::string("pre-requesting sync for ") + id);
            try {
                co_await cloudClient.startContainerSync(id);
            } catch (...) {
                _log(cacheLog + std::string("failed to request sync for ") + id + ": " +
                     errorText(std::current_exception()));
            }
        };
        for (const auto& entry : entries) {
            const std::string id = textOf(entry, "container_id");
            if (!contains(selected, textOf(entry, "vendor")) || id.empty()) continue;
            if (isTrue(entry, "available") || isTrue(entry, "downloading")) continue;
            requests.push_back(request(id));
        }
        co_await whenAll(std::move(requests));
    }

    if (const auto hub = co_await _detectNfsServerIp(); hub && contains(hosts, *hub)) {
        co_return co_await _deployContainersViaNfsHub(*hub, nodeVendors, selected, progress);
    }

    int downloaded = 0, cached = 0;
    bool errors = false;
    for (const auto& entry : entries) {
        const std::string vendor = textOf(entry, "vendor");
        if (!contains(selected, vendor)) continue;
        const std::string id = textOf(entry, "container_id");
        const std::string archive = "ostrane-" + vendor + ".tar";
        const fs::path target = cacheDir / vendor / archive;
        std::error_code ec;
        if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec) {
            _log(cacheLog + std::string("cached: ") + archive);
            report(progress, "Container " + archive + " already cached locally");
            ++cached;
            continue;
        }
        report(progress, "Waiting for " + id + " to be ready on cloud...");
        Json ready;
        try {
            ready = co_await _waitForContainerReady(id);
        } catch (...) {
            _log(cacheLog + std::string("failed to sync ") + id + ": " + errorText(std::current_exception()));
            errors = true;
            continue;
        }
        if (!isTrue(ready, "available")) {
            const std::string cloudError = trimmed(textOf(ready, "error"));
            _log(cacheLog + id +
                 " unavailable: " + (cloudError.empty() ? id + " not available on zarvo-cloud" : cloudError));
            errors = true;
            continue;
        }
        report(progress, "Downloading " + archive + " from cloud...");
        _log(cacheLog + std::string("downloading ") + id + " ...");
        try {
            fs::create_directories(target.parent_path());
            co_await cloudClient.downloadContainerTarToFile(id, target.string());
            char size[32];
            std::snprintf(size, sizeof size, "%.1f",
                          static_cast<double>(fs::file_size(target)) / (1024.0 * 1024.0));
            _log(cacheLog + std::string("saved ") + archive + " (" + size + " MB)");
            ++downloaded;
        } catch (...) {
            _log(cacheLog + std::string("download failed: ") + errorText(std::current_exception()));
            errors = true;
        }
    }
    _log(cacheLog + std::string("downloaded: ") + std::to_string(downloaded) +
         ", cached: " + std::to_string(cached) + ", errors: " + (errors ? "true" : "false"));

    report(progress, "Loading container images onto nodes...");
    co_return co_await deployContainers(cacheDir.string());
}

QCoro::Task<Json> CloudOstraneApi::_loadImageOnNode(std::string node, std::string vendor, std::string image,
                                                    std::string archivePath,
                                                    std::optional<std::string> expectedId) {
    const std::string tag = "[deployContainers] " + node + ": image " + image;
    Json result = {{"hostname", node}, {"vendor", vendor}};
    if (expectedId) {
        try {
            const auto existing = co_await _remoteImageId(node, image);
            if (existing == expectedId) {
                _log(tag + " already matches expected id, skipping");
                result["loaded"] = true;
                result["skipped"] = true;
                result["image_id"] = *existing;
                co_return result;
            }
            if (existing)
                _log(tag + " id mismatch (existing=" + *existing + " expected=" + *expectedId +
                     "), redeploying");
        } catch (...) {
            _log("[deployContainers] " + node + ": image check failed (" +
                 errorText(std::current_exception()) + "), redeploying");
        }
    }
    const SshResult load = co_await sshClient.deployContainerImage(image, _sshSettings(node), archivePath);
    if (!load.success) {
        result["loaded"] = false;
        result["error"] = load.error.value_or(trimmed(load.stderr).empty() ? load.stdout : load.stderr);
        co_return result;
    }
    std::optional<std::string> loadedId;
    try {
        loadedId = co_await _remoteImageId(node, image);
    } catch (...) {
    }
    if (expectedId && loadedId != expectedId) {
        result["loaded"] = false;
        result["error"] = "Loaded image digest mismatch for " + image + " (expected " + *expectedId +
                          ", got " + loadedId.value_or("unknown") + ")";
        co_return result;
    }
    result["loaded"] = true;
    result["output"] = load.stdout;
    if (loadedId) result["image_id"] = *loadedId;
    co_return result;
}

QCoro::Task<Json> CloudOstraneApi::deployContainers(std::string localDir) {
    _requireHosts();
    const std::vector<std::string> hosts = uploadedHosts;
    std::error_code ec;
    if (!fs::is_directory(localDir, ec)) {
        co_return Json{
            {"success", false}, {"error", "Directory not found: " + localDir}, {"images", Json::array()}};
    }
    const auto index = _indexTarFilesByName(localDir);
    auto vendors = co_await _detectNodeVendors(hosts);
    _log("[deployContainers] detected node vendors: " + mapText(hosts, vendors));
    if (const auto single = _inferSingleVendorFromTarIndex(index)) {
        for (auto& [host, vendor] : vendors) {
            if (vendor == "unknown") vendor = *single;
        }
        _log("[deployContainers] inferred vendor for unknown nodes: " + *single);
    }

    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& host : hosts) {
        const auto& vendor = vendors.at(host);
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == vendor; });
        if (group == groups.end()) group = groups.insert(groups.end(), {vendor, {}});
        group->second.push_back(host);
    }

    bool success = true;
    Json images = Json::array();
    auto problem = [](const std::string& name, const std::string& vendor,
                      const std::vector<std::string>& nodes, const std::string& error) {
        Json perNode = Json::array();
        for (const auto& node : nodes)
            perNode.push_back({{"hostname", node}, {"loaded", false}, {"error", error}});
        return Json{{"name", name}, {"tar", ""}, {"vendor", vendor}, {"nodes", perNode}};
    };
    auto pathOf = [&index](const std::string& archive) -> std::optional<std::string> {
        for (const auto& [name, path] : index) {
            if (name == archive) return path;
        }
        return std::nullopt;
    };
    for (const auto& [vendor, nodes] : groups) {
        const VendorImages* table = _vendorImages(vendor);
        if (!table) {
            images.push_back(problem("vendor-detection", vendor, nodes,
                                     "Unsupported or undetected GPU vendor (" + vendor +
                                         "). Expected one of: " + _supportedVendorsText()));
            success = false;
            continue;
        }
        std::string missing;
        for (const auto& a : table->archives) {
            if (!pathOf(a.archive)) missing += (missing.empty() ? "" : ", ") + a.archive;
        }
        if (!missing.empty()) {
            images.push_back(problem("tar-preflight", vendor, nodes,
                                     "Missing required " + vendor + " container tar(s): " + missing));
            success = false;
            continue;
        }
        for (const auto& a : table->archives) {
            Json perNode = Json::array();
            const auto path = pathOf(a.archive);
            if (!path) {
                for (const auto& node : nodes)
                    perNode.push_back({{"hostname", node},
                                       {"vendor", vendor},
                                       {"loaded", false},
                                       {"error", "Required tar not found: " + a.archive}});
            } else {
                const auto expected = co_await _imageIdFromTar(*path);
                if (expected) {
                    _log("[deployContainers] expected image id for " + a.image + ": " + *expected);
                } else {
                    _log("[deployContainers] unable to resolve image id from " + a.archive +
                         "; forcing docker load on all target nodes for parity");
                }
                std::vector<QCoro::Task<Json>> loads;
                for (const auto& node : nodes)
                    loads.push_back(_loadImageOnNode(node, vendor, a.image, *path, expected));
                for (auto& r : co_await whenAll(std::move(loads))) perNode.push_back(std::move(r));
            }
            for (const auto& r : perNode) {
                if (!isTrue(r, "loaded")) success = false;
            }
            images.push_back({{"name", a.image}, {"tar", a.archive}, {"vendor", vendor}, {"nodes", perNode}});
        }
    }
    co_return Json{{"success", success}, {"images", images}};
}

QCoro::Task<void> CloudOstraneApi::stopContainers() {
    const std::vector<std::string> hosts = uploadedHosts;
    std::vector<QCoro::Task<SshResult>> runs;
    for (const auto& host : hosts)
        runs.push_back(sshClient.runCommand(stopScript, _sshSettings(host), std::chrono::seconds(30)));
    for (auto& run : runs) {
        try {
            co_await run;
        } catch (...) {
            // Stopping is best effort: a node that cannot be reached keeps nothing from the others.
        }
    }
}
