// The JSON entries of a container archive the operator provides ("manifest.json", "index.json", a
// manifest blob): any text at all. What comes back is an image identifier or nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/cloud/image_manifest.h"

namespace {

// "sha256:" and 64 lower-case hexadecimal digits; the blob's entry name is built from it.
void requireImageId(const std::optional<std::string>& id) {
    if (!id) return;
    if (id->size() != 71 || id->rfind("sha256:", 0) != 0) std::abort();
    if (id->find_first_not_of("0123456789abcdef", 7) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    requireImageId(ImageManifest::_normalizeDockerImageId(text));
    requireImageId(ImageManifest::_dockerConfigDigestFromManifestJson(text));
    requireImageId(ImageManifest::_ociManifestDigestFromIndexJson(text));
    requireImageId(ImageManifest::_ociConfigDigestFromManifestBlob(text));
    return 0;
}
