/*
 * Keeps the table of node checks, looks checks up by id and runs them through one wrapper that
 * evens out their results. A caller takes an entry from the table and passes it to runHostCheck
 * with a context; the check reads its facts, builds a result with passed, failed or skipped, and
 * the wrapper then handles exceptions, advisory failures and empty summaries. The JSON readers in
 * the nested namespace let a check tell an unknown fact from a zero or false one.
 */
#include "checks/host_checks.h"

#include <sstream>

namespace agent {

const std::vector<HostCheck>& hostChecks() {
    // Built once on first use and never changed, so pointers from findHostCheck into it stay
    // valid.
    static const std::vector<HostCheck> all = {
        {"health.1.1", "GPU count", false, checkGpuCount},
        {"health.1.2", "GPU driver loaded and consistent", false, checkDriver},
        {"health.1.3", "GPU persistence mode", true, checkPersistenceMode},
        {"health.1.4", "ECC mode enabled", false, checkEccMode},
        {"health.1.5", "No uncorrectable ECC errors", false, checkEccErrors},
        {"health.1.6", "No pending page retirement or row remapping", false, checkRetiredMemory},
        {"health.1.7", "No GPU errors (XID) in the kernel log", false, checkKernelGpuErrors},
        {"health.1.8", "PCIe link width", false, checkPcieWidth},
        {"health.1.9", "PCIe link generation", false, checkPcieGeneration},
        {"health.1.10", "NVLink links active", false, checkNvlink},
        {"health.1.11", "No clock throttling", false, checkThrottle},
        {"health.1.12", "Power limits at default", false, checkPowerLimit},
        {"health.1.13", "Idle GPU temperature", false, checkIdleTemperature},
        {"health.1.14", "GPU memory free (no stray processes)", false, checkGpuMemoryFree},
        {"health.1.15", "CPU frequency governor", true, checkCpuGovernor},
        {"health.1.16", "NUMA layout and GPU affinity", false, checkNuma},
        {"health.1.17", "System memory", false, checkSystemMemory},
        {"health.1.18", "Transparent and reserved huge pages", true, checkHugePages},
        {"health.1.19", "Disk space", false, checkDiskSpace},
        {"health.1.20", "Writable /tmp", false, checkTmpWritable},
        {"health.1.21", "Time synchronisation", false, checkTimeSync},
        {"health.1.22", "Kernel version", false, checkKernelVersion},
        {"health.1.23", "IOMMU mode and PCIe ACS", false, checkIommu},
        {"health.1.24", "RDMA ports and MTU", false, checkRdmaPorts},
        {"health.1.25", "Container runtime and GPU toolkit", false, checkContainerRuntime},
        {"health.1.26", "Process limits (open files, locked memory)", true, checkLimits},
    };
    return all;
}

const HostCheck* findHostCheck(const std::string& id) {
    for (const auto& check : hostChecks()) {
        // Compares text, not pointers, because id is a std::string; the match is exact, so
        // "health.1.1" does not find "health.1.10".
        if (id == check.id) return &check;
    }
    return nullptr;
}

CheckResult runHostCheck(const HostCheck& check, CheckContext& context) {
    CheckResult result;
    try {
        result = check.run(context);
    } catch (const std::exception& e) {
        result = checks::failed(std::string("check could not run: ") + e.what());
    }
    if (result.status == "FAILED" && check.advisory && !context.strict) {
        result.status = "PASSED";
        // The message is copied to the warnings and the summary before it is cleared; clearing it
        // first would lose the advice.
        result.warnings.push_back(result.errorMessage);
        result.summary = "advisory: " + result.errorMessage;
        result.errorMessage.clear();
    }
    // failed() fills only errorMessage, so the operator's line is taken from it here. A downgraded
    // advisory result is PASSED by now and gets no "detail" metric.
    if (result.status == "FAILED" && result.summary.empty()) result.summary = result.errorMessage;
    if (result.status == "FAILED") result.metrics["detail"] = result.errorMessage;
    return result;
}

namespace checks {

CheckResult passed(std::string summary) {
    CheckResult r;
    r.status = "PASSED";
    r.summary = std::move(summary);
    return r;
}

CheckResult failed(std::string error) {
    CheckResult r;
    r.status = "FAILED";
    r.errorMessage = std::move(error);
    return r;
}

CheckResult skipped(std::string reason) {
    CheckResult r;
    r.status = "SKIPPED";
    r.summary = std::move(reason);
    return r;
}

std::optional<double> num(const Json& object, const char* key) {
    // The key must be known to exist before the const operator[] may read it. A missing key, a
    // null or a numeric string such as "5" gives nullopt, not 0.
    if (!object.is_object() || !object.contains(key) || !object[key].is_number()) return std::nullopt;
    return object[key].get<double>();
}

std::optional<bool> flag(const Json& object, const char* key) {
    // Numbers do not count as booleans: 0 or 1 gives nullopt.
    if (!object.is_object() || !object.contains(key) || !object[key].is_boolean()) return std::nullopt;
    return object[key].get<bool>();
}

std::string gpuName(const Json& gpu) {
    // An absent index shows as "GPU -1".
    std::string name = "GPU " + std::to_string(gpu.value("index", -1));
    const std::string uuid = gpu.value("uuid", "");
    if (!uuid.empty()) name += " (" + uuid + ")";
    return name;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
    return out;
}

std::string gpuTable(const Json& gpus, std::initializer_list<const char*> keys) {
    std::ostringstream out;
    for (const auto& gpu : gpus) {
        out << "GPU " << gpu.value("index", -1);
        // dump() writes JSON text, so strings keep their quotes and a null prints as null; "n/a"
        // stands only for an absent key.
        for (const char* key : keys) out << " " << key << "=" << (gpu.contains(key) ? gpu[key].dump() : "n/a");
        out << "\n";
    }
    return out.str();
}

}  // namespace checks

}  // namespace agent
