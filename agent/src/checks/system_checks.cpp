// Checks 15 to 22: the host around the GPUs.

#include <cmath>

#include "checks/host_checks.h"
#include "text_util.h"

namespace agent {

using namespace checks;

namespace {

// Rounds to one decimal for messages only; the rules compare the unrounded values. 49.96 prints as
// "50.0" yet is still below a limit of 50.
std::string fmt(double v) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << v;
    return out.str();
}

}  // namespace

// One CPU on another governor is enough to fail; the table marks this check as advisory, so
// runHostCheck normally turns that into a warning.
CheckResult checkCpuGovernor(CheckContext& ctx) {
    const Json host = ctx.hardware.host();
    const Json governors = host.value("cpu_governors", Json::array());
    if (!governors.is_array() || governors.empty()) return skipped("CPU frequency scaling not exposed (VM or container)");
    std::vector<std::string> other;
    for (const auto& g : governors) {
        // Entries that are not strings never equal "performance" and are listed as JSON text.
        // Names are not merged, so a governor found twice is listed twice.
        if (g != "performance") other.push_back(g.is_string() ? g.get<std::string>() : g.dump());
    }
    auto r = other.empty() ? passed("all CPUs use the performance governor")
                           : failed("CPU governor " + joined(other, ", ") + " instead of performance (slower data loading and launch)");
    r.rawOutput = "governors: " + governors.dump() + "\n";
    return r;
}

// Affinity matters only with more than one NUMA node; a single-node host, or one that reports no
// node count, passes without looking at the GPUs.
CheckResult checkNuma(CheckContext& ctx) {
    const Json host = ctx.hardware.host();
    const Json gpus = ctx.hardware.gpus();
    const int nodes = host.value("numa_nodes", 1);
    CheckResult r;
    std::vector<std::string> bad;
    if (nodes > 1) {
        for (const auto& g : gpus) {
            const auto n = num(g, "numa_node");
            // Valid nodes run from 0 to nodes - 1. With two nodes, -1 (Linux's value for no
            // affinity) and 2 are flagged and 1 is not. A GPU that reports no node is not flagged.
            if (n && (*n < 0 || *n >= nodes)) bad.push_back(gpuName(g) + ": NUMA node " + std::to_string(static_cast<int>(*n)));
        }
    }
    if (!bad.empty()) {
        r = failed("GPUs without a NUMA affinity on a " + std::to_string(nodes) +
                   "-node system (BIOS NUMA or ACPI SRAT setting): " + joined(bad));
    } else {
        r = passed(std::to_string(nodes) + " NUMA nodes, GPU affinity known");
    }
    r.metrics["numa_nodes"] = nodes;
    r.rawOutput = "numa_nodes: " + std::to_string(nodes) + "\n" + gpuTable(gpus, {"numa_node"});
    return r;
}

// Only the total size is required: without it neither rule can be applied. If the available size
// is unknown, the second rule is left out.
CheckResult checkSystemMemory(CheckContext& ctx) {
    const Json host = ctx.hardware.host();
    const Json gpus = ctx.hardware.gpus();
    const Json memory = host.value("memory", Json::object());
    const auto total = num(memory, "total_mb");
    const auto available = num(memory, "available_mb");
    if (!total) return failed("system memory size cannot be read");
    double gpuMemory = 0;
    // A GPU with unknown memory adds 0. Eight GPUs of 81920 MB sum to 655360 MB (640 GiB), so a
    // host with 524288 MB (512 GiB) fails. Without GPUs the sum is 0 and the size rule cannot
    // fire.
    for (const auto& g : gpus) gpuMemory += num(g, "memory_mb").value_or(0);
    CheckResult r;
    // Checkpoints and data loaders stage whole models in host memory: at least as much as all GPUs hold.
    if (*total < gpuMemory) {
        r = failed("system memory " + fmt(*total / 1024) + " GiB is less than the GPUs' " + fmt(gpuMemory / 1024) + " GiB");
    } else if (available && *available < 0.1 * *total) {
        // Less than a tenth is left: of 512 GiB, 40 GiB available fails and 60 GiB passes.
        r = failed("only " + fmt(*available / 1024) + " GiB of " + fmt(*total / 1024) + " GiB memory available");
    } else {
        r = passed(fmt(*total / 1024) + " GiB system memory");
    }
    r.metrics["memory_gb"] = *total / 1024;
    if (available) r.metrics["memory_available_gb"] = *available / 1024;
    r.metrics["gpu_memory_gb"] = gpuMemory / 1024;
    r.rawOutput = "memory: " + memory.dump() + "\n";
    return r;
}

CheckResult checkHugePages(CheckContext& ctx) {
    const Json host = ctx.hardware.host();
    const std::string thp = host.value("transparent_hugepages", "");
    const Json huge = host.value("hugepages", Json::object());
    const double total = num(huge, "total").value_or(0);
    const double free = num(huge, "free").value_or(0);
    CheckResult r;
    // Skips only if both sources are silent; a reserved pool alone is enough to go on.
    if (thp.empty() && total == 0) return skipped("huge page settings not exposed");
    if (thp == "never") {
        r = failed("transparent huge pages disabled (large pinned buffers fall back to 4 KiB pages)");
    } else if (total > 0 && free == 0) {
        // The test for total > 0 matters because a host that reserves no huge pages also has 0
        // free, and that is no failure.
        r = failed("all " + std::to_string(static_cast<long>(total)) + " reserved huge pages are in use");
    } else {
        r = passed("transparent huge pages: " + (thp.empty() ? std::string("n/a") : thp));
    }
    r.metrics["hugepages_total"] = total;
    r.metrics["hugepages_free"] = free;
    r.rawOutput = "transparent_hugepages: " + thp + "\nhugepages: " + huge.dump() + "\n";
    return r;
}

CheckResult checkDiskSpace(CheckContext& ctx) {
    const Json storage = ctx.hardware.storage();
    // Points into storage, which must stay alive and unchanged while root is used. If "/" is
    // listed more than once, the last entry wins.
    const Json* root = nullptr;
    for (const auto& fs : storage) {
        if (fs.value("mount", "") == "/") root = &fs;
    }
    if (!root) return failed("root file system not found among the mounts");
    // An unreported free size counts as 0 and fails the 50 GiB rule below.
    const double free = num(*root, "free_gb").value_or(0);
    const double total = num(*root, "total_gb").value_or(0);
    CheckResult r;
    // Validation images and model caches need tens of GiB on the root file system.
    if (free < 50) {
        r = failed("only " + fmt(free) + " GiB free on / (50 GiB needed for images and model caches)");
    } else if (total > 0 && (total - free) / total > 0.95) {
        // Catches large disks that pass the first rule: 80 of 2000 GiB free is 96 % full and
        // fails. With at least 50 GiB free this can only happen above 1000 GiB in total. The test
        // for total > 0 prevents a division by zero.
        r = failed("/ is " + fmt(100 * (total - free) / total) + " % full");
    } else {
        r = passed(fmt(free) + " GiB free on /");
    }
    r.metrics["root_free_gb"] = free;
    r.metrics["root_total_gb"] = total;
    std::ostringstream raw;
    for (const auto& fs : storage) raw << fs.dump() << "\n";
    r.rawOutput = raw.str();
    return r;
}

// Writability is judged before space, and an absent flag or an absent free size counts against the
// node.
CheckResult checkTmpWritable(CheckContext& ctx) {
    const Json tmp = ctx.hardware.tmpProbe();
    const double free = num(tmp, "free_gb").value_or(0);
    CheckResult r;
    if (!tmp.value("writable", false)) {
        const std::string error = tmp.value("error", "");
        r = failed("/tmp is not writable" + (error.empty() ? std::string() : ": " + error));
    } else if (free < 1) {
        r = failed("only " + fmt(free) + " GiB free in /tmp");
    } else {
        r = passed("/tmp writable, " + fmt(free) + " GiB free");
    }
    r.metrics["tmp_free_gb"] = free;
    r.rawOutput = "tmp: " + tmp.dump() + "\n";
    return r;
}

CheckResult checkTimeSync(CheckContext& ctx) {
    const Json sync = ctx.hardware.timeSync();
    // Absent or null means unknown and skips the check; only an explicit false fails it as
    // unsynchronised.
    if (!sync.contains("synchronized") || sync["synchronized"].is_null()) {
        return skipped("clock synchronisation state cannot be read");
    }
    const auto offset = num(sync, "offset_ms");
    CheckResult r;
    // Distributed jobs and their logs need clocks that agree across nodes.
    if (!sync["synchronized"].get<bool>()) {
        r = failed("system clock is not synchronised (start chrony, ntpd or PTP)");
    } else if (offset && std::abs(*offset) > 100) {
        // The sign only tells the direction, so -250 ms fails like 250 ms, and exactly 100 ms
        // passes. Without an offset the flag alone decides.
        r = failed("clock offset " + fmt(*offset) + " ms exceeds 100 ms");
    } else {
        r = passed("clock synchronised");
    }
    if (offset) r.metrics["offset_ms"] = *offset;
    r.rawOutput = "time_sync: " + sync.dump() + "\n";
    return r;
}

CheckResult checkKernelVersion(CheckContext& ctx) {
    const std::string kernel = ctx.hardware.host().value("kernel", "");
    // Only the first two dot-separated parts are used, so suffixes after the second dot do not
    // matter.
    const auto parts = split(kernel, '.');
    const auto major = parts.size() > 0 ? number(parts[0]) : std::nullopt;
    const auto minor = parts.size() > 1 ? number(parts[1]) : std::nullopt;
    if (!major || !minor) return failed("kernel version cannot be read: \"" + kernel + "\"");
    CheckResult r;
    // Current GPU drivers, peer memory and the RDMA stack need at least 5.4.
    if (*major < 5 || (*major == 5 && *minor < 4)) {
        r = failed("kernel " + kernel + " is older than 5.4");
    } else {
        r = passed("kernel " + kernel);
    }
    r.metrics["kernel_major"] = *major;
    r.metrics["kernel_minor"] = *minor;
    r.rawOutput = "kernel: " + kernel + "\n";
    return r;
}

}  // namespace agent
