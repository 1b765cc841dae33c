#pragma once

// The small JSON entries of a container archive (docker's "manifest.json", OCI's "index.json" and
// manifest blob) and the image identifier they name. The archive is the operator's file, so these
// readers take any text; apart from the tar program that extracts the entries, so they need neither.

#include <optional>
#include <string>

class ImageManifest {
public:
    // "sha256:" and 64 lower-case hexadecimal digits: the first line of the text that is one.
    static std::optional<std::string> _normalizeDockerImageId(const std::string& text);
    static std::optional<std::string> _dockerConfigDigestFromManifestJson(const std::string& text);
    static std::optional<std::string> _ociManifestDigestFromIndexJson(const std::string& text);
    static std::optional<std::string> _ociConfigDigestFromManifestBlob(const std::string& text);
};
