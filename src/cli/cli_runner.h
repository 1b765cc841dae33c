#pragma once

// ostrane-cli as a function: main hands it the arguments and the application's facade; the tests hand
// it a double of the facade and string streams, and go through the very same code.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/ostrane_api.h"
#include "core/clock.h"

// Builds the facade for the cloud service base URL of this run.
using CliApiFactory = std::function<std::unique_ptr<OstraneApi>(const std::string& cloudBaseUrl)>;

// The arguments without the program name; answers the exit status (0 passed, 1 failed, 2 usage or
// set-up error). Needs a Qt application object; a PDF report needs a QGuiApplication.
int runCli(const std::vector<std::string>& args, const CliApiFactory& makeApi, std::ostream& out,
           std::ostream& err, Clock& clock = systemClock());
