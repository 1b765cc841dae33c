// Checks 1 to 14: the GPUs themselves, as the driver reports them.

#include <regex>
#include <set>

#include "checks/host_checks.h"
#include "text_util.h"

namespace agent {

using namespace checks;

namespace {

const char* kNoGpus = "no GPUs detected on this node";

// Runs `rule` on every GPU; a GPU for which it returns a text fails with that text.
template <typename Rule>
std::vector<std::string> offenders(const Json& gpus, Rule rule) {
    std::vector<std::string> out;
    for (const auto& gpu : gpus) {
        if (auto why = rule(gpu)) out.push_back(gpuName(gpu) + ": " + *why);
    }
    return out;
}

bool anyHas(const Json& gpus, const char* key) {
    for (const auto& gpu : gpus) {
        if (gpu.contains(key) && !gpu[key].is_null()) return true;
    }
    return false;
}

CheckResult verdict(const std::vector<std::string>& bad, const std::string& what, std::string summary) {
    if (!bad.empty()) return failed(what + ": " + joined(bad));
    return passed(std::move(summary));
}

std::string fmt(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

CheckResult checkGpuCount(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    const Json driver = ctx.hardware.driver();
    const int visible = static_cast<int>(gpus.size());
    const int onBus = driver.value("pci_gpu_count", 0);
    CheckResult r;
    if (visible == 0) {
        r = failed(onBus > 0 ? std::to_string(onBus) + " GPUs on the PCI bus but none visible to the driver"
                             : "No GPUs detected on this node");
    } else if (onBus > visible) {
        r = failed(std::to_string(onBus) + " GPUs on the PCI bus but only " + std::to_string(visible) +
                   " visible to the driver (a GPU may have fallen off the bus)");
    } else if (ctx.expectedGpuCount && visible != *ctx.expectedGpuCount) {
        r = failed(std::to_string(visible) + " GPUs found, " + std::to_string(*ctx.expectedGpuCount) + " expected");
    } else {
        r = passed(std::to_string(visible) + " GPUs: " + gpus[0].value("model", "unknown model"));
    }
    r.metrics["gpu_count"] = visible;
    r.metrics["pci_gpu_count"] = onBus;
    if (ctx.expectedGpuCount) r.metrics["expected_gpu_count"] = *ctx.expectedGpuCount;
    r.rawOutput = gpuTable(gpus, {"model", "uuid", "pci_bus_id"});
    return r;
}

CheckResult checkDriver(CheckContext& ctx) {
    const Json driver = ctx.hardware.driver();
    const Json gpus = ctx.hardware.gpus();
    const std::string version = driver.value("version", "");
    if (!driver.value("loaded", false)) {
        if (driver.value("pci_gpu_count", 0) == 0 && gpus.empty()) return skipped("no GPUs and no GPU driver on this node");
        return failed("GPU kernel driver is not loaded");
    }
    std::set<std::string> versions;
    for (const auto& gpu : gpus) {
        const std::string v = gpu.value("driver_version", "");
        if (!v.empty()) versions.insert(v);
    }
    if (!version.empty()) versions.insert(version);
    if (versions.empty()) return failed("GPU driver loaded but its version cannot be read");
    if (versions.size() > 1) {
        return failed("driver versions differ between the kernel module and the tools: " +
                      joined({versions.begin(), versions.end()}, ", ") + " (reboot or reload the driver)");
    }
    auto r = passed("driver " + *versions.begin() + " loaded");
    if (auto major = number(split(*versions.begin(), '.')[0])) r.metrics["driver_major"] = *major;
    r.rawOutput = "driver: " + driver.dump() + "\n";
    return r;
}

CheckResult checkPersistenceMode(CheckContext& ctx) {
    if (ctx.hardware.vendor() == "amd") return skipped("persistence mode is an NVIDIA setting");
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "persistence_mode")) return skipped("persistence mode not reported by the driver");
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         if (flag(g, "persistence_mode") == false) return "persistence mode disabled";
                         return std::nullopt;
                     }),
                     "Persistence mode off (driver re-initialises the GPU for every job)",
                     "persistence mode enabled on all GPUs");
    r.rawOutput = gpuTable(gpus, {"persistence_mode"});
    return r;
}

CheckResult checkEccMode(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "ecc_enabled")) return skipped("ECC mode not reported (GPUs without ECC memory)");
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         if (flag(g, "ecc_enabled") == false) return "ECC disabled";
                         return std::nullopt;
                     }),
                     "ECC disabled", "ECC enabled on all GPUs");
    r.rawOutput = gpuTable(gpus, {"ecc_enabled"});
    return r;
}

CheckResult checkEccErrors(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "ecc_uncorrectable")) return skipped("ECC error counters not reported");
    double total = 0;
    auto r = verdict(offenders(gpus, [&](const Json& g) -> std::optional<std::string> {
                         const double n = num(g, "ecc_uncorrectable").value_or(0);
                         total += n;
                         if (n > 0) return fmt(n) + " uncorrectable ECC errors since the driver loaded";
                         return std::nullopt;
                     }),
                     "Uncorrectable ECC errors", "no uncorrectable ECC errors");
    r.metrics["ecc_uncorrectable_total"] = total;
    r.rawOutput = gpuTable(gpus, {"ecc_uncorrectable"});
    return r;
}

CheckResult checkRetiredMemory(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "retired_pages_pending") && !anyHas(gpus, "row_remap_pending") &&
        !anyHas(gpus, "row_remap_failure")) {
        return skipped("page retirement and row remapping not reported");
    }
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         if (flag(g, "row_remap_failure") == true) return "row remapping failed (GPU needs replacement)";
                         if (flag(g, "row_remap_pending") == true) return "row remap pending (GPU needs a reset)";
                         if (flag(g, "retired_pages_pending") == true) return "page retirement pending (GPU needs a reset)";
                         return std::nullopt;
                     }),
                     "GPU memory repairs outstanding", "no pending page retirement or row remapping");
    r.rawOutput = gpuTable(gpus, {"retired_pages_pending", "row_remap_pending", "row_remap_failure"});
    return r;
}

CheckResult checkKernelGpuErrors(CheckContext& ctx) {
    const std::string log = ctx.hardware.kernelLog();
    // XIDs 13, 31, 43 and 45 are raised by application faults and kills, not by the hardware.
    static const std::set<int> applicationXids = {13, 31, 43, 45};
    static const std::regex xid(R"(NVRM: Xid \(([^)]*)\): (\d+))");
    static const std::regex amd(R"(amdgpu.*(GPU reset|ring \S+ timeout|uncorrectable|RAS.*error|page fault))",
                                std::regex::icase);
    std::vector<std::string> hardwareEvents;
    std::vector<std::string> applicationEvents;
    std::string raw;
    for (const auto& line : lines(log)) {
        std::smatch m;
        if (std::regex_search(line, m, xid)) {
            const int code = std::stoi(m[2]);
            (applicationXids.count(code) ? applicationEvents : hardwareEvents).push_back("Xid " + m[2].str() + " on " + m[1].str());
            raw += line + "\n";
        } else if (std::regex_search(line, m, amd)) {
            hardwareEvents.push_back(trim(line).substr(0, 160));
            raw += line + "\n";
        }
    }
    CheckResult r = hardwareEvents.empty() ? passed("no GPU hardware errors in the kernel log")
                                           : failed("GPU errors in the kernel log: " + joined(hardwareEvents));
    if (!applicationEvents.empty()) {
        r.warnings.push_back("application-caused GPU faults in the kernel log: " + joined(applicationEvents));
    }
    r.metrics["xid_events"] = hardwareEvents.size() + applicationEvents.size();
    r.metrics["hardware_error_events"] = hardwareEvents.size();
    r.rawOutput = raw.size() > 64 * 1024 ? raw.substr(raw.size() - 64 * 1024) : raw;
    return r;
}

CheckResult checkPcieWidth(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "pcie_width")) return skipped("PCIe link width not reported");
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         const auto cur = num(g, "pcie_width");
                         const auto max = num(g, "pcie_width_max");
                         if (cur && max && *cur < *max) return "x" + fmt(*cur) + " of x" + fmt(*max);
                         return std::nullopt;
                     }),
                     "PCIe link trained below its width", "all GPUs at full PCIe link width");
    r.rawOutput = gpuTable(gpus, {"pcie_width", "pcie_width_max"});
    return r;
}

CheckResult checkPcieGeneration(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "pcie_gen_max") || !anyHas(gpus, "pcie_gen_gpu_max")) {
        return skipped("PCIe generation limits not reported");
    }
    // An idle GPU lowers its current generation to save power; the slot's limit is what matters.
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         const auto host = num(g, "pcie_gen_max");
                         const auto gpu = num(g, "pcie_gen_gpu_max");
                         if (host && gpu && *host < *gpu) return "Gen" + fmt(*host) + " slot for a Gen" + fmt(*gpu) + " GPU";
                         return std::nullopt;
                     }),
                     "PCIe generation limited by the host", "PCIe generation at the GPUs' maximum");
    r.rawOutput = gpuTable(gpus, {"pcie_gen", "pcie_gen_max", "pcie_gen_gpu_max"});
    return r;
}

CheckResult checkNvlink(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    int links = 0, active = 0;
    for (const auto& g : gpus) {
        links += static_cast<int>(num(g, "nvlink_links").value_or(0));
        active += static_cast<int>(num(g, "nvlink_active").value_or(0));
    }
    if (links == 0) return skipped("no NVLink links on these GPUs");
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         const auto l = num(g, "nvlink_links").value_or(0);
                         const auto a = num(g, "nvlink_active").value_or(0);
                         if (a < l) return fmt(l - a) + " of " + fmt(l) + " links inactive";
                         return std::nullopt;
                     }),
                     "NVLink links down", std::to_string(active) + " NVLink links active");
    r.metrics["nvlink_links"] = links;
    r.metrics["nvlink_active"] = active;
    r.rawOutput = gpuTable(gpus, {"nvlink_links", "nvlink_active"});
    return r;
}

CheckResult checkThrottle(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "throttle_reasons")) return skipped("clock throttle reasons not reported");
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         if (!g.contains("throttle_reasons") || !g["throttle_reasons"].is_array() ||
                             g["throttle_reasons"].empty()) {
                             return std::nullopt;
                         }
                         std::vector<std::string> reasons;
                         for (const auto& x : g["throttle_reasons"]) reasons.push_back(x.is_string() ? x.get<std::string>() : x.dump());
                         return joined(reasons, ", ");
                     }),
                     "Clocks throttled by hardware or thermals", "no hardware or thermal clock throttling");
    r.rawOutput = gpuTable(gpus, {"throttle_reasons"});
    return r;
}

CheckResult checkPowerLimit(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    if (!anyHas(gpus, "power_limit_w") || !anyHas(gpus, "default_power_limit_w")) {
        return skipped("power limits not reported");
    }
    auto r = verdict(offenders(gpus, [](const Json& g) -> std::optional<std::string> {
                         const auto limit = num(g, "power_limit_w");
                         const auto def = num(g, "default_power_limit_w");
                         if (limit && def && *limit < 0.95 * *def) return fmt(*limit) + " W of " + fmt(*def) + " W default";
                         return std::nullopt;
                     }),
                     "Power capped below the default limit", "power limits at their defaults");
    r.rawOutput = gpuTable(gpus, {"power_limit_w", "default_power_limit_w", "power_w"});
    return r;
}

CheckResult checkIdleTemperature(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    double hottest = 0;
    int judged = 0;
    auto bad = offenders(gpus, [&](const Json& g) -> std::optional<std::string> {
        const auto t = num(g, "temperature_c");
        if (!t) return std::nullopt;
        hottest = std::max(hottest, *t);
        // A busy GPU is warm for a reason; only idle ones tell about cooling.
        if (num(g, "utilization_pct").value_or(0) >= 20) return std::nullopt;
        ++judged;
        if (*t > 65) return fmt(*t) + " °C while idle";
        return std::nullopt;
    });
    if (judged == 0 && bad.empty()) return skipped("no idle GPU reported a temperature");
    auto r = verdict(bad, "Idle GPUs too hot (limit 65 °C; check cooling and airflow)", "idle temperatures normal");
    r.metrics["temperature_c_max"] = hottest;
    r.rawOutput = gpuTable(gpus, {"temperature_c", "utilization_pct"});
    return r;
}

CheckResult checkGpuMemoryFree(CheckContext& ctx) {
    const Json gpus = ctx.hardware.gpus();
    if (gpus.empty()) return skipped(kNoGpus);
    double used = 0;
    auto r = verdict(offenders(gpus, [&](const Json& g) -> std::optional<std::string> {
                         const auto u = num(g, "vram_used_mb");
                         const auto total = num(g, "memory_mb");
                         if (!u || !total) return std::nullopt;
                         used += *u;
                         if (*u > 0.05 * *total) return fmt(*u) + " MiB of " + fmt(*total) + " MiB in use";
                         return std::nullopt;
                     }),
                     "GPU memory held by other processes", "GPU memory free on all GPUs");
    r.metrics["vram_used_mb"] = used;
    r.rawOutput = gpuTable(gpus, {"vram_used_mb", "memory_mb", "utilization_pct"});
    return r;
}

}  // namespace agent
