#pragma once

#include <mutex>
#include <optional>

#include "command_runner.h"
#include "hardware.h"

namespace agent {

// The node itself: sysfs, /proc and the vendor tools. Tool calls are bounded; what a node does not
// have (no RDMA, no cpufreq in a VM) comes back empty, and the checks say so instead of guessing.
class RealHardware : public Hardware {
public:
    RealHardware(CommandRunner& runner, std::string configuredVendor);

    bool simulated() const override { return false; }
    std::string vendor() override;
    Json gpus() override;
    Json driver() override;
    Json host() override;
    Json storage() override;
    Json networkInterfaces() override;
    Json rdmaPorts() override;
    std::string kernelLog() override;
    Json iommu() override;
    Json timeSync() override;
    Json tmpProbe() override;
    Json containerRuntime() override;
    WorkloadResult runWorkload(const WorkloadRequest& request) override;

private:
    CommandRunner& _runner;
    std::string _configuredVendor;
};

// Runs a validation test in the vendor's image through docker (docker_workload.cpp).
WorkloadResult runDockerWorkload(CommandRunner& runner, const WorkloadRequest& request, int gpuCount);

}  // namespace agent
