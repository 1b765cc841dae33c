// Checks 23 to 26: PCIe fabric settings, RDMA, the container runtime and process limits.

#include "checks/host_checks.h"
#include "text_util.h"

namespace agent {

using namespace checks;

// The verdict rests on the ACS bridges alone: one redirecting bridge fails the check, while the
// IOMMU mode only picks the pass text and a warning.
CheckResult checkIommu(CheckContext& ctx) {
    const Json iommu = ctx.hardware.iommu();
    CheckResult r;
    // An absent key becomes null, which stays distinct from an empty list: null means not
    // inspected and earns a warning below, empty means no bridge redirects.
    const Json& bridges = iommu.contains("acs_redirect_bridges") ? iommu["acs_redirect_bridges"] : Json();
    std::vector<std::string> names;
    if (bridges.is_array()) {
        for (const auto& b : bridges) names.push_back(b.is_string() ? b.get<std::string>() : b.dump());
    }
    if (!names.empty()) {
        r = failed("PCIe ACS redirect enabled on " + std::to_string(names.size()) + " bridges (" + joined(names, ", ") +
                   "): GPU peer-to-peer and GPUDirect RDMA traffic is forced through the root complex");
    } else {
        r = passed(iommu.value("enabled", false) ? (iommu.value("passthrough", false) ? "IOMMU in passthrough mode"
                                                                                    : "IOMMU enabled")
                                                 : "IOMMU off");
    }
    // Warnings and metrics are added after the verdict because assigning r above replaces the
    // whole result. An enabled IOMMU without passthrough therefore still passes, with this
    // warning.
    if (iommu.value("enabled", false) && !iommu.value("passthrough", false)) {
        r.warnings.push_back("IOMMU translates DMA addresses; on bare metal boot with iommu=pt for full GPUDirect bandwidth");
    }
    if (bridges.is_null()) r.warnings.push_back("ACS settings not inspected (needs root and lspci)");
    r.metrics["iommu_groups"] = iommu.value("groups", 0);
    // Also 0 when the bridges were not inspected; only the warning tells the two cases apart.
    r.metrics["acs_redirect_bridges"] = names.size();
    r.rawOutput = "iommu: " + iommu.dump() + "\n";
    return r;
}

// Fails if a single port is down or has a small MTU, even when the others are fine. An MTU that is
// not reported is not held against the port.
CheckResult checkRdmaPorts(CheckContext& ctx) {
    const Json ports = ctx.hardware.rdmaPorts();
    if (!ports.is_array() || ports.empty()) return skipped("no InfiniBand or RoCE devices on this node");
    std::vector<std::string> bad;
    int active = 0;
    std::string raw;
    for (const auto& p : ports) {
        // The cast to int keeps the port number from printing as "1.000000".
        const std::string name = p.value("device", "?") + "/" + std::to_string(static_cast<int>(num(p, "port").value_or(0)));
        raw += p.dump() + "\n";
        const std::string state = p.value("state", "");
        const std::string phys = p.value("phys_state", "");
        // A port that is down is reported for its state only and skips both the active count and
        // the MTU rules.
        if (state != "ACTIVE" || phys != "LinkUp") {
            bad.push_back(name + " is " + state + "/" + phys);
            continue;
        }
        // Counted before the MTU rules, so a failed result can still show all ports as active.
        ++active;
        if (p.value("link_layer", "") == "Ethernet") {
            // RoCE frames carry the RDMA MTU (4096) plus headers: the Ethernet MTU must be jumbo.
            const auto mtu = num(p, "netdev_mtu");
            // An MTU of 1500 fails and 9000 passes; the 4200 limit leaves 104 bytes above the 4096
            // payload for headers.
            if (mtu && *mtu < 4200) bad.push_back(name + " RoCE on " + p.value("netdev", "?") + " with MTU " + std::to_string(static_cast<int>(*mtu)));
        } else if (auto mtu = num(p, "active_mtu"); mtu && *mtu < 4096) {
            // Reached for any link layer other than Ethernet, also when none is reported: 2048
            // fails, 4096 passes.
            bad.push_back(name + " active MTU " + std::to_string(static_cast<int>(*mtu)) + " below 4096");
        }
    }
    auto r = bad.empty() ? passed(std::to_string(active) + " RDMA ports active")
                         : failed("RDMA ports not ready: " + joined(bad));
    r.metrics["rdma_ports"] = ports.size();
    r.metrics["rdma_ports_active"] = active;
    r.rawOutput = raw;
    return r;
}

// Tests docker, then the daemon, then GPU access, and reports the first that is missing, since
// each needs the one before. An absent flag reads as false and so fails.
CheckResult checkContainerRuntime(CheckContext& ctx) {
    const Json rt = ctx.hardware.containerRuntime();
    // A node without GPUs passes without the GPU toolkit.
    const bool hasGpus = !ctx.hardware.gpus().empty();
    CheckResult r;
    const std::string error = rt.value("error", "");
    if (!rt.value("docker", false)) {
        // The error is appended only if it adds something, so the message does not say "docker is
        // not installed" twice.
        r = failed("docker is not installed" + (error.empty() || error == "docker is not installed" ? std::string() : ": " + error));
    } else if (!rt.value("daemon", false)) {
        r = failed(error.empty() ? "docker daemon not reachable" : error);
    } else if (hasGpus && !rt.value("gpu_toolkit", false)) {
        r = failed(ctx.hardware.vendor() == "amd" ? "/dev/kfd or /dev/dri missing: containers cannot reach the GPUs"
                                                  : "NVIDIA container toolkit not installed: containers cannot reach the GPUs");
    } else {
        r = passed("docker " + rt.value("version", "") + (hasGpus ? " with GPU access" : ""));
    }
    r.rawOutput = "container_runtime: " + rt.dump() + "\n";
    return r;
}

CheckResult checkLimits(CheckContext& ctx) {
    const Json limits = ctx.hardware.host().value("limits", Json::object());
    std::vector<std::string> bad;
    const auto nofile = num(limits, "nofile_soft");
    // A limit may be a number or the text "unlimited". The Json default keeps the value in its own
    // type, so comparing a number with text gives false instead of throwing.
    const bool nofileUnlimited = limits.value("nofile_soft", Json()) == "unlimited";
    // A limit of 1024 fails and 65536 passes; an unreported limit is not counted as bad.
    if (!nofileUnlimited && nofile && *nofile < 65536) {
        bad.push_back("open files limit " + std::to_string(static_cast<long>(*nofile)) + " below 65536");
    }
    const bool memlockUnlimited = limits.value("memlock_soft", Json()) == "unlimited";
    // Any reported value other than "unlimited" fails, however large the number; an absent one is
    // ignored.
    if (!memlockUnlimited && limits.contains("memlock_soft")) {
        bad.push_back("locked memory limited (RDMA registration needs unlimited memlock)");
    }
    auto r = bad.empty() ? passed("limits suitable for GPU jobs") : failed(joined(bad));
    // Left out for an unlimited value, which has no number to report.
    if (nofile) r.metrics["nofile_soft"] = *nofile;
    r.rawOutput = "limits: " + limits.dump() + "\n";
    return r;
}

}  // namespace agent
