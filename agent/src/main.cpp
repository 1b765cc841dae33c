// zarvo-agent: the node agent. Started without arguments by the application's start script; all
// settings come from the environment (agent/README.md). Stops cleanly on SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agent_config.h"
#include "agent_server.h"
#include "command_runner.h"
#include "ostrane_version.h"
#include "faults.h"
#include "profile.h"
#include "real_hardware.h"
#include "simulated_hardware.h"
#include "skills/skill.h"
#include "skills/skill_support.h"

// The agent card and the inventory carry this, so a report names the agent that ran.
#define ZARVO_AGENT_VERSION OSTRANE_VERSION_TEXT

int main(int argc, char** argv) {
    using namespace agent;
    // Settings come from the environment; the only argument is the question of the version.
    if (argc > 1) {
        if (std::string(argv[1]) == "--version" && argc == 2) {
            std::cout << "zarvo-agent " << ZARVO_AGENT_VERSION << std::endl;
            return 0;
        }
        std::cerr << "zarvo-agent: unexpected argument " << argv[1]
                  << "; the agent takes its settings from the environment (only --version is an option)"
                  << std::endl;
        return 2;
    }
    // Signals are taken by one thread with sigwait, so every other thread (connections, commands)
    // runs with them blocked and a stop is one orderly path.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    AgentConfig config;
    try {
        config = AgentConfig::fromEnvironment(processEnv);
    } catch (const std::exception& e) {
        std::cout << isoNow() << " zarvo-agent: " << e.what() << std::endl;
        return 2;
    }

    StopSignal stop;
    CommandRunner runner(stop);
    FaultPlan faults;
    std::unique_ptr<Hardware> hardware;
    try {
        if (config.profilePath || config.mockRun) {
            Profile profile = config.profilePath ? loadProfile(*config.profilePath) : builtInProfile();
            faults.load(profile.doc["faults"]);
            if (config.vendor.empty()) config.vendor = profile.doc.value("vendor", "");
            // Only the built-in profile has no image to run: a node with a profile file runs its
            // workloads through docker unless told to answer them from the profile.
            const bool cannedWorkloads = config.simulatedWorkloads || !config.profilePath;
            hardware = std::make_unique<SimulatedHardware>(profile, config.nodeId, hostName(), stop,
                                                           cannedWorkloads ? nullptr : &runner);
        } else {
            hardware = std::make_unique<RealHardware>(runner, config.vendor);
        }
    } catch (const std::exception& e) {
        std::cout << isoNow() << " zarvo-agent: " << e.what() << std::endl;
        return 2;
    }

    SkillContext context{config, *hardware, runner, stop, faults, ZARVO_AGENT_VERSION};
    AgentServer server(config, makeSkills(context), ZARVO_AGENT_VERSION, std::cout);
    std::uint16_t port = 0;
    try {
        port = server.start();
    } catch (const std::exception& e) {
        std::cout << isoNow() << " zarvo-agent: cannot listen on " << config.bindAddress << ":" << config.port << ": "
                  << e.what() << std::endl;
        return 1;
    }
    std::cout << isoNow() << " zarvo-agent " << ZARVO_AGENT_VERSION << " node " << config.nodeId << " listening on "
              << config.bindAddress << ":" << port << " hardware "
              << (hardware->simulated() ? "simulated (profile " + hardware->profileName() + ")" : std::string("real"));
    if (const auto* simulated = dynamic_cast<const SimulatedHardware*>(hardware.get())) {
        std::cout << ", workloads " << (simulated->runsWorkloads() ? "run in docker" : "answered from the profile");
    }
    std::cout << std::endl;
    if (config.credential.empty()) {
        std::cout << isoNow() << " zarvo-agent: no credential file (ZARVO_AGENT_CREDENTIAL_FILE), so requests are "
                  << "not authenticated and only this host can reach the agent"
                  << (config.requestedBindAddress != config.bindAddress
                          ? " (asked to listen on " + config.requestedBindAddress + ", listening on " +
                                config.bindAddress + " instead)"
                          : std::string())
                  << std::endl;
    } else {
        std::cout << isoNow() << " zarvo-agent: requests other than GET /health need the deployed credential"
                  << std::endl;
    }

    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cout << isoNow() << " zarvo-agent: signal " << signal << ", stopping" << std::endl;
        stop.request();
    });
    stop.wait();
    server.drain(std::chrono::seconds(5));
    server.stop();
    std::cout << isoNow() << " zarvo-agent: stopped" << std::endl;
    signalWaiter.join();
    return 0;
}
