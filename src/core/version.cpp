#include "core/version.h"

// Only this file sees the generated header, so a new commit recompiles one file, not the library.
#include "ostrane_version.h"

std::string ostraneVersionText() { return OSTRANE_VERSION_TEXT; }

std::string versionLine(const std::string& program) { return program + " " + ostraneVersionText(); }
