#include "gpu_query.h"

#include "core/json_limits.h"
#include "text_util.h"

namespace agent {

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(30);

const char* kCoreFields =
    "index,name,uuid,serial,pci.bus_id,memory.total,memory.used,power.draw,power.limit,power.default_limit,"
    "temperature.gpu,utilization.gpu,driver_version,persistence_mode,ecc.mode.current,"
    "ecc.errors.uncorrected.volatile.total,retired_pages.pending,pcie.link.gen.current,pcie.link.gen.max,"
    "pcie.link.width.current,pcie.link.width.max";

const char* kThrottleFields =
    "index,pcie.link.gen.gpumax,clocks_throttle_reasons.hw_slowdown,clocks_throttle_reasons.hw_thermal_slowdown,"
    "clocks_throttle_reasons.hw_power_brake_slowdown,clocks_throttle_reasons.sw_thermal_slowdown";

std::vector<std::string> csvFields(const std::string& line) {
    std::vector<std::string> out;
    for (const auto& f : split(line, ',')) out.push_back(trim(f));
    return out;
}

void setNumber(Json& gpu, const char* key, const std::string& text) {
    if (auto v = number(text)) gpu[key] = *v;
}

void setBool(Json& gpu, const char* key, const std::string& text, const char* yes, const char* no) {
    if (text == yes) gpu[key] = true;
    if (text == no) gpu[key] = false;
}

Json* gpuByIndex(Json& gpus, int index) {
    for (auto& gpu : gpus) {
        if (gpu.value("index", -1) == index) return &gpu;
    }
    return nullptr;
}

}  // namespace

Json parseNvidiaCore(const std::string& csv) {
    Json gpus = Json::array();
    for (const auto& line : lines(csv)) {
        const auto f = csvFields(line);
        if (f.size() < 21 || !number(f[0])) continue;
        Json gpu = {{"index", static_cast<int>(*number(f[0]))}, {"model", f[1]}, {"uuid", f[2]}, {"serial", f[3]},
                    {"pci_bus_id", f[4]}};
        setNumber(gpu, "memory_mb", f[5]);
        setNumber(gpu, "vram_used_mb", f[6]);
        setNumber(gpu, "power_w", f[7]);
        setNumber(gpu, "power_limit_w", f[8]);
        setNumber(gpu, "default_power_limit_w", f[9]);
        setNumber(gpu, "temperature_c", f[10]);
        setNumber(gpu, "utilization_pct", f[11]);
        gpu["driver_version"] = f[12];
        setBool(gpu, "persistence_mode", f[13], "Enabled", "Disabled");
        setBool(gpu, "ecc_enabled", f[14], "Enabled", "Disabled");
        setNumber(gpu, "ecc_uncorrectable", f[15]);
        setBool(gpu, "retired_pages_pending", f[16], "Yes", "No");
        setNumber(gpu, "pcie_gen", f[17]);
        setNumber(gpu, "pcie_gen_max", f[18]);
        setNumber(gpu, "pcie_width", f[19]);
        setNumber(gpu, "pcie_width_max", f[20]);
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

void mergeNvidiaThrottle(Json& gpus, const std::string& csv) {
    const char* names[] = {"hw_slowdown", "hw_thermal_slowdown", "hw_power_brake_slowdown", "sw_thermal_slowdown"};
    for (const auto& line : lines(csv)) {
        const auto f = csvFields(line);
        if (f.size() < 6 || !number(f[0])) continue;
        Json* gpu = gpuByIndex(gpus, static_cast<int>(*number(f[0])));
        if (!gpu) continue;
        setNumber(*gpu, "pcie_gen_gpu_max", f[1]);
        Json active = Json::array();
        for (int i = 0; i < 4; ++i) {
            if (f[2 + i] == "Active") active.push_back(names[i]);
        }
        (*gpu)["throttle_reasons"] = active;
    }
}

void mergeNvidiaRemappedRows(Json& gpus, const std::string& csv) {
    // gpu_uuid, remapped_rows.pending, remapped_rows.failure
    for (const auto& line : lines(csv)) {
        const auto f = csvFields(line);
        if (f.size() < 3) continue;
        for (auto& gpu : gpus) {
            if (gpu.value("uuid", "") != f[0]) continue;
            setBool(gpu, "row_remap_pending", f[1], "Yes", "No");
            setBool(gpu, "row_remap_failure", f[2], "Yes", "No");
            if (f[1] == "1" || f[1] == "0") gpu["row_remap_pending"] = f[1] == "1";
            if (f[2] == "1" || f[2] == "0") gpu["row_remap_failure"] = f[2] == "1";
        }
    }
}

void mergeNvlinkStatus(Json& gpus, const std::string& text) {
    // "GPU 0: NVIDIA H100 (UUID: ...)" followed by "\t Link 0: 26.562 GB/s" or "\t Link 3: <inactive>".
    Json* current = nullptr;
    for (const auto& raw : lines(text)) {
        const auto line = trim(raw);
        if (startsWith(line, "GPU ")) {
            const auto colon = line.find(':');
            const auto index = number(line.substr(4, colon == std::string::npos ? std::string::npos : colon - 4));
            current = index ? gpuByIndex(gpus, static_cast<int>(*index)) : nullptr;
            if (current) {
                (*current)["nvlink_links"] = 0;
                (*current)["nvlink_active"] = 0;
            }
        } else if (current && startsWith(line, "Link ")) {
            (*current)["nvlink_links"] = (*current)["nvlink_links"].get<int>() + 1;
            if (!contains(line, "inactive")) (*current)["nvlink_active"] = (*current)["nvlink_active"].get<int>() + 1;
        }
    }
}

Json queryNvidiaGpus(CommandRunner& runner) {
    CommandOptions options;
    options.timeout = kToolTimeout;
    const auto core = runner.run("nvidia-smi", {std::string("--query-gpu=") + kCoreFields, "--format=csv,noheader,nounits"},
                                 options);
    if (core.exitCode != 0) return Json::array();
    Json gpus = parseNvidiaCore(core.output);
    // Older drivers reject some of these fields: each group is asked for on its own.
    const auto throttle =
        runner.run("nvidia-smi", {std::string("--query-gpu=") + kThrottleFields, "--format=csv,noheader,nounits"}, options);
    if (throttle.exitCode == 0) mergeNvidiaThrottle(gpus, throttle.output);
    const auto remap = runner.run(
        "nvidia-smi", {"--query-remapped-rows=gpu_uuid,remapped_rows.pending,remapped_rows.failure", "--format=csv,noheader"},
        options);
    if (remap.exitCode == 0) mergeNvidiaRemappedRows(gpus, remap.output);
    const auto nvlink = runner.run("nvidia-smi", {"nvlink", "-s"}, options);
    if (nvlink.exitCode == 0) mergeNvlinkStatus(gpus, nvlink.output);
    for (auto& gpu : gpus) {
        const std::string bus = gpu.value("pci_bus_id", "");
        // sysfs names the device in lower case with a 4-digit domain.
        std::string sysName = bus.size() > 12 ? bus.substr(bus.size() - 12) : bus;
        for (auto& c : sysName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto numa = number(readLine("/sys/bus/pci/devices/" + sysName + "/numa_node"))) gpu["numa_node"] = *numa;
    }
    return gpus;
}

Json parseRocmSmi(const std::string& text) {
    Json gpus = Json::array();
    Json doc;
    try {
        doc = json_limits::parse(text.substr(text.find('{')));
    } catch (const std::exception&) {
        return gpus;
    }
    if (!doc.is_object()) return gpus;
    // Key names differ between ROCm releases; match on the words that stay.
    auto find = [](const Json& card, std::initializer_list<const char*> words) -> std::string {
        for (const auto& [key, value] : card.items()) {
            bool all = true;
            for (const char* w : words) all = all && contains(key, w);
            if (all) return value.is_string() ? value.get<std::string>() : value.dump();
        }
        return {};
    };
    for (const auto& [name, card] : doc.items()) {
        if (!startsWith(name, "card") || !card.is_object()) continue;
        Json gpu = {{"index", std::stoi(name.substr(4))}};
        std::string model = find(card, {"Card Series"});
        if (model.empty()) model = find(card, {"Card series"});
        if (model.empty()) model = find(card, {"Device Name"});
        gpu["model"] = model;
        gpu["uuid"] = find(card, {"Unique ID"});
        gpu["serial"] = find(card, {"Serial"});
        gpu["pci_bus_id"] = find(card, {"PCI Bus"});
        if (auto total = number(find(card, {"VRAM Total Memory"}))) gpu["memory_mb"] = *total / 1048576.0;
        if (auto used = number(find(card, {"VRAM Total Used"}))) gpu["vram_used_mb"] = *used / 1048576.0;
        auto power = number(find(card, {"Power (W)", "Socket"}));
        if (!power) power = number(find(card, {"Average Graphics Package Power"}));
        if (power) gpu["power_w"] = *power;
        if (auto cap = number(find(card, {"Max Graphics Package Power"}))) gpu["power_limit_w"] = *cap;
        auto temp = number(find(card, {"Temperature", "junction"}));
        if (!temp) temp = number(find(card, {"Temperature", "edge"}));
        if (temp) gpu["temperature_c"] = *temp;
        if (auto use = number(find(card, {"GPU use"}))) gpu["utilization_pct"] = *use;
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

Json queryAmdGpus(CommandRunner& runner) {
    CommandOptions options;
    options.timeout = kToolTimeout;
    const auto smi = runner.run("rocm-smi",
                                {"--showproductname", "--showuniqueid", "--showserial", "--showmeminfo", "vram",
                                 "--showpower", "--showmaxpower", "--showtemp", "--showuse", "--showbus", "--json"},
                                options);
    if (smi.exitCode != 0 || !contains(smi.output, "{")) return Json::array();
    Json gpus = parseRocmSmi(smi.output);
    const std::string version = readLine("/sys/module/amdgpu/version");
    for (auto& gpu : gpus) {
        if (!version.empty()) gpu["driver_version"] = version;
    }
    return gpus;
}

}  // namespace agent
