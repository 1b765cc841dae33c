#pragma once

#include <string>

namespace zarvo_cloud {

// A random UUID (version 4) in its usual text form.
std::string newUuid();
// The current UTC time as ISO-8601 with seconds, e.g. 2026-12-15T11:40:02Z.
std::string nowIso();
// Identifiers that travel in paths: letters, digits, '.', '_', '-', at most 128, not "." or "..".
bool isPlainToken(const std::string& text);

}  // namespace zarvo_cloud
