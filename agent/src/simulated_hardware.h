#pragma once

#include <chrono>
#include <mutex>

#include "command_runner.h"
#include "hardware.h"
#include "profile.h"
#include "stop_signal.h"

namespace agent {

// A node as its profile describes it. Readings are fixed by the profile (a skew fault changes them).
// Workload tests either run for real through docker (given a runner: on a test bed docker is a
// stand-in that runs the workloads on the node's CPUs, so every figure is measured) or answer with
// the profile's outcome or the nominal figures of a healthy node, after the profile's optional
// "duration_seconds" of simulated work.
class SimulatedHardware : public Hardware {
public:
    SimulatedHardware(Profile profile, std::string nodeId, std::string hostName, StopSignal& stop,
                      CommandRunner* workloadRunner = nullptr);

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
    bool runsWorkloads() const { return _workloadRunner != nullptr; }

private:
    // Read-only access: requests read the profile from many threads at once.
    const Json& doc() const { return _profile.doc; }
    // A node that runs its workloads shows what its GPU tools read while they run (utilisation,
    // memory, power, temperature) over the profile's idle readings; read at most once a second.
    void _overlayLiveReadings(Json& gpus);

    Profile _profile;
    std::string _nodeId;
    std::string _hostName;
    StopSignal& _stop;
    CommandRunner* _workloadRunner;
    std::mutex _liveMutex;
    std::chrono::steady_clock::time_point _liveReadAt;
    Json _live = Json::array();
};

// Nominal results of a healthy 8-GPU node for a workload test; nullopt for an unknown test.
std::optional<WorkloadResult> nominalWorkload(const WorkloadRequest& request);

}  // namespace agent
