#pragma once

// Every file the service reads or writes on behalf of a request goes through here, so that no
// identifier or file name from a request can reach outside the store.

#include <filesystem>
#include <optional>
#include <string>

namespace zarvo_cloud {

// A relative file path from a request: segments separated by '/', none empty, ".", ".." or holding
// a backslash or NUL; not absolute. None when the text does not qualify.
std::optional<std::filesystem::path> safeRelativePath(const std::string& text);

// root / relative, only when the resolved result (symbolic links followed) stays inside root.
std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative);

}  // namespace zarvo_cloud
