#include "profile.h"

#include "core/json_limits.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace agent {

namespace {

const char* kNvidiaGpu = R"({
    "model": "NVIDIA H100 80GB HBM3", "memory_mb": 81559, "vram_used_mb": 1, "power_w": 71.5,
    "power_limit_w": 700, "default_power_limit_w": 700, "temperature_c": 33, "utilization_pct": 0,
    "persistence_mode": true, "ecc_enabled": true, "ecc_uncorrectable": 0, "retired_pages_pending": false,
    "row_remap_pending": false, "row_remap_failure": false, "pcie_gen": 5, "pcie_gen_max": 5,
    "pcie_gen_gpu_max": 5, "pcie_width": 16, "pcie_width_max": 16, "throttle_reasons": [],
    "nvlink_links": 18, "nvlink_active": 18
})";

const char* kAmdGpu = R"({
    "model": "AMD Instinct MI300X", "memory_mb": 196592, "vram_used_mb": 280, "power_w": 140,
    "power_limit_w": 750, "default_power_limit_w": 750, "temperature_c": 38, "utilization_pct": 0,
    "ecc_enabled": true, "ecc_uncorrectable": 0, "pcie_gen": 5, "pcie_gen_max": 5, "pcie_gen_gpu_max": 5,
    "pcie_width": 16, "pcie_width_max": 16, "throttle_reasons": []
})";

const char* kHost = R"({
    "os": "Ubuntu 22.04.4 LTS", "kernel": "5.15.0-105-generic", "architecture": "x86_64",
    "cpu": {"model": "Intel(R) Xeon(R) Platinum 8480+", "sockets": 2, "cores": 112, "threads": 224},
    "memory": {"total_mb": 2063937, "available_mb": 2001210}, "numa_nodes": 2,
    "cpu_governors": ["performance"], "transparent_hugepages": "madvise",
    "hugepages": {"total": 0, "free": 0, "size_kb": 2048},
    "limits": {"nofile_soft": 1048576, "memlock_soft": "unlimited"},
    "kernel_cmdline": "BOOT_IMAGE=/vmlinuz-5.15.0-105-generic root=/dev/nvme0n1p2 ro iommu=pt"
})";

const char* kRest = R"({
    "storage": [
        {"mount": "/", "fstype": "ext4", "total_gb": 1787, "free_gb": 1510},
        {"mount": "/tmp", "fstype": "ext4", "total_gb": 1787, "free_gb": 1510}
    ],
    "network_interfaces": [
        {"name": "eno1", "state": "up", "mtu": 1500, "speed_mbps": 25000, "addresses": ["10.0.0.11"]},
        {"name": "ib0", "state": "up", "mtu": 4092, "speed_mbps": 400000, "addresses": []}
    ],
    "kernel_log": [],
    "iommu": {"enabled": true, "passthrough": true, "groups": 212, "acs_redirect_bridges": []},
    "time_sync": {"synchronized": true, "offset_ms": 0.2, "max_error_ms": 4.5, "source": "simulated"},
    "tmp": {"writable": true, "error": "", "free_gb": 1510},
    "container_runtime": {"docker": true, "daemon": true, "version": "26.1.3",
                          "runtimes": ["io.containerd.runc.v2", "nvidia", "runc"], "gpu_toolkit": true, "error": ""},
    "tests": {},
    "faults": []
})";

Json rdmaPorts(int count) {
    Json ports = Json::array();
    for (int i = 0; i < count; ++i) {
        ports.push_back({{"device", "mlx5_" + std::to_string(i)}, {"port", 1}, {"state", "ACTIVE"},
                         {"phys_state", "LinkUp"}, {"rate", "400 Gb/sec (4X NDR)"}, {"link_layer", "InfiniBand"},
                         {"active_mtu", 4096}, {"netdev", ""}});
    }
    return ports;
}

// Objects merge key by key (a profile may change one reading); lists and values replace.
void mergeInto(Json& base, const Json& patch) {
    for (const auto& [key, value] : patch.items()) {
        if (value.is_object() && base.contains(key) && base[key].is_object()) {
            mergeInto(base[key], value);
        } else {
            base[key] = value;
        }
    }
}

void expect(bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument(what);
}

}  // namespace

Json healthyDefaults(const std::string& vendor) {
    const bool amd = vendor == "amd";
    Json doc = Json::object();
    doc["name"] = "built-in healthy node";
    doc["vendor"] = amd ? "amd" : "nvidia";
    doc["gpu_count"] = 8;
    doc["gpu"] = Json::parse(amd ? kAmdGpu : kNvidiaGpu);
    doc["gpu"]["driver_version"] = amd ? "6.7.0" : "550.54.15";
    doc["gpu_overrides"] = Json::object();
    doc["host"] = Json::parse(kHost);
    const Json rest = Json::parse(kRest);
    for (const auto& [key, value] : rest.items()) doc[key] = value;
    doc["rdma_ports"] = rdmaPorts(8);
    if (amd) doc["container_runtime"]["runtimes"] = Json::array({"io.containerd.runc.v2", "runc"});
    return doc;
}

void checkProfile(const Json& doc) {
    expect(doc.is_object(), "a profile must be a JSON object");
    const std::string vendor = doc.value("vendor", "");
    expect(vendor == "nvidia" || vendor == "amd" || vendor.empty(), "\"vendor\" must be nvidia, amd or empty");
    expect(doc["gpu_count"].is_number_integer() && doc["gpu_count"].get<int>() >= 0 &&
               doc["gpu_count"].get<int>() <= 64,
           "\"gpu_count\" must be a whole number from 0 to 64");
    expect(doc["gpu"].is_object(), "\"gpu\" must be an object");
    expect(doc["gpu_overrides"].is_object(), "\"gpu_overrides\" must be an object keyed by GPU index");
    for (const auto& [key, value] : doc["gpu_overrides"].items()) {
        expect(value.is_object(), "gpu_overrides." + key + " must be an object");
        expect(!key.empty() && key.find_first_not_of("0123456789") == std::string::npos,
               "gpu_overrides keys are GPU indexes, not \"" + key + "\"");
    }
    for (const char* key : {"host", "iommu", "time_sync", "tmp", "container_runtime", "tests"}) {
        expect(doc[key].is_object(), std::string("\"") + key + "\" must be an object");
    }
    for (const char* key : {"storage", "network_interfaces", "rdma_ports", "kernel_log", "faults"}) {
        expect(doc[key].is_array(), std::string("\"") + key + "\" must be a list");
    }
    for (const auto& line : doc["kernel_log"]) expect(line.is_string(), "\"kernel_log\" holds lines of text");
    for (const auto& [test, outcome] : doc["tests"].items()) {
        expect(outcome.is_object(), "tests." + test + " must be an object");
        if (outcome.contains("status")) {
            const auto& s = outcome["status"];
            expect(s == "PASSED" || s == "FAILED" || s == "SKIPPED" || s == "ERROR",
                   "tests." + test + ".status must be PASSED, FAILED, SKIPPED or ERROR");
        }
        if (outcome.contains("metrics")) expect(outcome["metrics"].is_object(), "tests." + test + ".metrics must be an object");
    }
}

Profile loadProfile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read profile " + path);
    std::stringstream text;
    text << in.rdbuf();
    Json patch;
    try {
        patch = json_limits::parse(text.str());
    } catch (const std::exception& e) {
        throw std::invalid_argument("profile " + path + " is not valid JSON: " + e.what());
    }
    if (!patch.is_object()) throw std::invalid_argument("profile " + path + " must be a JSON object");
    const std::string vendor = patch.contains("vendor") && patch["vendor"].is_string() ? patch["vendor"].get<std::string>() : "nvidia";
    Profile profile;
    profile.doc = healthyDefaults(vendor);
    mergeInto(profile.doc, patch);
    try {
        checkProfile(profile.doc);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("profile " + path + ": " + e.what());
    }
    profile.path = path;
    profile.name = profile.doc.value("name", path);
    return profile;
}

Profile builtInProfile() {
    Profile profile;
    profile.doc = healthyDefaults("nvidia");
    profile.name = profile.doc["name"];
    return profile;
}

}  // namespace agent
