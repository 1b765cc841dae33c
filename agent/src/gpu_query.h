#pragma once

// GPU readings from the vendor tools: nvidia-smi for NVIDIA, rocm-smi (or amd-smi) for AMD. Each
// tool call is bounded; a field a driver does not support is left out rather than guessed.

#include <nlohmann/json.hpp>
#include <string>

#include "command_runner.h"

namespace agent {

using Json = nlohmann::ordered_json;

Json queryNvidiaGpus(CommandRunner& runner);
Json queryAmdGpus(CommandRunner& runner);

// Parsers, separate from the tool calls so that recorded outputs can be checked.
Json parseNvidiaCore(const std::string& csv);
void mergeNvidiaThrottle(Json& gpus, const std::string& csv);
void mergeNvidiaRemappedRows(Json& gpus, const std::string& csv);
void mergeNvlinkStatus(Json& gpus, const std::string& text);
Json parseRocmSmi(const std::string& json);

}  // namespace agent
