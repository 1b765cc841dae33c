#pragma once

// The version every program answers to --version and writes into what it produces: the project's
// version, with the git description of the checkout it was built from when there was one.

#include <string>

// "0.0.9 (git 6b2c1f1)", or "0.0.9" outside a checkout.
std::string ostraneVersionText();

// The line `--version` prints: "{program} {version text}".
std::string versionLine(const std::string& program);
