#pragma once

// Helpers of the container tests: tiny image archives in both layouts, a clock that lets the
// facade's short polls pass at once, and access to the facade's private container helpers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/cloud/cloud_ostrane_api.h"
#include "api/cloud/image_manifest.h"
#include "core/clock.h"

namespace container_testing {

// sha256 of the bytes, 64 lower-case hex digits.
std::string sha256Hex(const std::string& bytes);

struct ImageArchive {
    std::string path;
    std::string imageId;  // "sha256:" + the sha256 of the configuration blob (what docker reports)
};

enum class Layout { dockerSave, oci };

// Writes a tar of the image `tag` in the given layout with a few KiB of layer. `seed` varies the
// configuration (and so the image ID). With `misnamedConfig` the manifest names the configuration
// by a digest that is not its content's, as in a damaged or tampered archive.
ImageArchive makeImageArchive(const std::filesystem::path& path, const std::string& tag, Layout layout,
                              int seed = 1, bool misnamedConfig = false);
// A tar of the named entries (name -> content), in that order.
void makeTar(const std::filesystem::path& path,
             const std::vector<std::pair<std::string, std::string>>& entries);

// Real time for everything of ten seconds or more (SSH time limits); shorter delays (the facade's
// 1 s, 2 s and 5 s polls) fire at once and move this clock's time forward by their length.
class PollSkippingClock : public Clock {
public:
    Ms now() const override { return _real.now() + _skipped; }
    CallId callAfter(Ms delay, std::function<void()> fn) override;
    void cancelCall(CallId id) override { _real.cancelCall(id); }

private:
    SystemClock _real;
    Ms _skipped{0};
};

}  // namespace container_testing

// Reaches the facade's private container helpers.
class ContainersTestPeer {
public:
    using Index = std::vector<std::pair<std::string, std::string>>;
    static std::optional<std::string> normalize(const std::string& t) {
        return ImageManifest::_normalizeDockerImageId(t);
    }
    static std::optional<std::string> fromManifest(const std::string& t) {
        return ImageManifest::_dockerConfigDigestFromManifestJson(t);
    }
    static std::optional<std::string> fromIndex(const std::string& t) {
        return ImageManifest::_ociManifestDigestFromIndexJson(t);
    }
    static std::optional<std::string> fromBlob(const std::string& t) {
        return ImageManifest::_ociConfigDigestFromManifestBlob(t);
    }
    static QCoro::Task<std::optional<std::string>> imageIdFromTar(std::string path) {
        return CloudOstraneApi::_imageIdFromTar(std::move(path));
    }
    static QCoro::Task<std::optional<std::string>> readEntry(std::string path, std::string entry) {
        return CloudOstraneApi::_readTarEntryText(std::move(path), std::move(entry));
    }
    static Index index(const std::string& folder) { return CloudOstraneApi::_indexTarFilesByName(folder); }
    static std::optional<std::string> infer(const Index& index) {
        return CloudOstraneApi::_inferSingleVendorFromTarIndex(index);
    }
    static std::string inspectCommand(const std::string& image) {
        return CloudOstraneApi::_dockerImageInspectIdCommand(image);
    }
    static std::optional<std::string> mountSource(const std::string& s) {
        return CloudOstraneApi::_extractNfsServerIpFromMountSource(s);
    }
    static std::vector<std::filesystem::path> cacheCandidates(const std::filesystem::path& work,
                                                              const std::filesystem::path& program) {
        return CloudOstraneApi::_containerCacheCandidates(work, program);
    }
    static std::string clientScript(const std::string& server) {
        return CloudOstraneApi::_nfsClientScript(server);
    }
    static QCoro::Task<std::optional<std::string>> detectHub(CloudOstraneApi& api) {
        return api._detectNfsServerIp();
    }
    static QCoro::Task<std::optional<std::string>> remoteImageId(CloudOstraneApi& api, std::string node,
                                                                 std::string image) {
        return api._remoteImageId(std::move(node), std::move(image));
    }
};
