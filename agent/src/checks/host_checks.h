#pragma once

// The node health checks "health.1.1" to "health.1.26" of the "host-check" skill. Each check reads
// facts from the Hardware interface and applies its pass rule (agent/README.md lists them). Advisory
// checks report tuning advice: they fail only with ZARVO_STRICT_HEALTH_CHECKS=1 and otherwise pass
// with a warning.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hardware.h"

namespace agent {

struct CheckResult {
    std::string status;  // "PASSED", "FAILED" or "SKIPPED"
    std::string summary;  // one line for the operator
    std::string errorMessage;
    Json metrics = Json::object();
    std::string rawOutput;  // the facts the rule looked at
    std::vector<std::string> warnings;
};

struct CheckContext {
    Hardware& hardware;
    bool strict = false;
    std::optional<int> expectedGpuCount;
};

struct HostCheck {
    const char* id;
    const char* title;
    bool advisory;
    CheckResult (*run)(CheckContext&);
};

const std::vector<HostCheck>& hostChecks();
const HostCheck* findHostCheck(const std::string& id);
// Runs one check: errors inside a check become a FAILED result, never a crash or a silent pass.
CheckResult runHostCheck(const HostCheck& check, CheckContext& context);

// Shared by the check files.
namespace checks {
CheckResult passed(std::string summary);
CheckResult failed(std::string error);
CheckResult skipped(std::string reason);
std::optional<double> num(const Json& object, const char* key);
std::optional<bool> flag(const Json& object, const char* key);
std::string gpuName(const Json& gpu);
std::string joined(const std::vector<std::string>& items, const std::string& sep = "; ");
// One line per GPU with the listed facts.
std::string gpuTable(const Json& gpus, std::initializer_list<const char*> keys);
}  // namespace checks

// The checks, by file.
CheckResult checkGpuCount(CheckContext&);
CheckResult checkDriver(CheckContext&);
CheckResult checkPersistenceMode(CheckContext&);
CheckResult checkEccMode(CheckContext&);
CheckResult checkEccErrors(CheckContext&);
CheckResult checkRetiredMemory(CheckContext&);
CheckResult checkKernelGpuErrors(CheckContext&);
CheckResult checkPcieWidth(CheckContext&);
CheckResult checkPcieGeneration(CheckContext&);
CheckResult checkNvlink(CheckContext&);
CheckResult checkThrottle(CheckContext&);
CheckResult checkPowerLimit(CheckContext&);
CheckResult checkIdleTemperature(CheckContext&);
CheckResult checkGpuMemoryFree(CheckContext&);
CheckResult checkCpuGovernor(CheckContext&);
CheckResult checkNuma(CheckContext&);
CheckResult checkSystemMemory(CheckContext&);
CheckResult checkHugePages(CheckContext&);
CheckResult checkDiskSpace(CheckContext&);
CheckResult checkTmpWritable(CheckContext&);
CheckResult checkTimeSync(CheckContext&);
CheckResult checkKernelVersion(CheckContext&);
CheckResult checkIommu(CheckContext&);
CheckResult checkRdmaPorts(CheckContext&);
CheckResult checkContainerRuntime(CheckContext&);
CheckResult checkLimits(CheckContext&);

}  // namespace agent
