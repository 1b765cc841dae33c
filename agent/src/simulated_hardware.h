#pragma once

#include <chrono>
#include <mutex>

#include "hardware.h"
#include "profile.h"
#include "stop_signal.h"

namespace agent {

// A node as its profile describes it. Readings are fixed by the profile (a skew fault changes them);
// workload tests answer with the profile's outcome or the nominal figures of a healthy node, after
// the profile's optional "duration_seconds" of simulated work.
class SimulatedHardware : public Hardware {
public:
    SimulatedHardware(Profile profile, std::string nodeId, std::string hostName, StopSignal& stop);

    bool simulated() const override { return true; }
    std::string profileName() const override { return _profile.name; }
    std::string vendor() override;
    Json gpus() override;
    Json driver() override;
    Json host() override;
    Json storage() override { return doc()["storage"]; }
    Json networkInterfaces() override { return doc()["network_interfaces"]; }
    Json rdmaPorts() override { return doc()["rdma_ports"]; }
    std::string kernelLog() override;
    Json iommu() override { return doc()["iommu"]; }
    Json timeSync() override { return doc()["time_sync"]; }
    Json tmpProbe() override { return doc()["tmp"]; }
    Json containerRuntime() override { return doc()["container_runtime"]; }
    WorkloadResult runWorkload(const WorkloadRequest& request) override;

    const Profile& profile() const { return _profile; }

private:
    // Read-only access: requests read the profile from many threads at once.
    const Json& doc() const { return _profile.doc; }

    Profile _profile;
    std::string _nodeId;
    std::string _hostName;
    StopSignal& _stop;
};

// Nominal results of a healthy 8-GPU node for a workload test; nullopt for an unknown test.
std::optional<WorkloadResult> nominalWorkload(const WorkloadRequest& request);

}  // namespace agent
