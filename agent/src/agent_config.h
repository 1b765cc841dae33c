#pragma once

// The agent's settings, all from its environment: the start script sets them, nothing else does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent {

struct AgentConfig {
    std::string nodeId;          // NODE_ID, else the host name
    std::string bindAddress;     // A2A_BIND, default all IPv4 addresses
    std::uint16_t port = 9200;   // A2A_PORT
    std::uint16_t externalPort = 9200;  // EXTERNAL_A2A_PORT: the port peers use, named in the card
    std::string vendor;          // ZARVO_VENDOR: "nvidia", "amd" or empty (detect)
    bool mockRun = false;        // ZARVO_MOCK_RUN=1: simulated hardware even without a profile file
    bool strictHealthChecks = false;   // ZARVO_STRICT_HEALTH_CHECKS=1: advisory checks fail too
    bool realLlmWorkloads = false;     // ZARVO_REAL_LLM_WORKLOADS=1: passed on to the workload image
    // ZARVO_SIMULATED_WORKLOADS=1: a simulated node answers workload tests from its profile instead of
    // running the image (the built-in profile of ZARVO_MOCK_RUN always does: it has no image to run).
    bool simulatedWorkloads = false;
    bool allowCommands = true;   // ZARVO_AGENT_COMMANDS=0 refuses "host-check" command runs
    std::optional<std::string> profilePath;  // ZARVO_AGENT_PROFILE, else the system profile when present
    std::optional<int> expectedGpuCount;     // ZARVO_EXPECTED_GPU_COUNT
    // ZARVO_KEEPALIVE_SECONDS: while a request's work runs, one blank this often keeps its caller from
    // taking the silence for a dead node.
    std::chrono::milliseconds keepAliveInterval{15000};
    // ZARVO_IDLE_TIMEOUT_SECONDS: a connection with no request begun for this long is closed.
    std::chrono::milliseconds idleTimeout{30000};
    // ZARVO_READ_TIMEOUT_SECONDS: a request's header, and then its body, must arrive within this.
    std::chrono::milliseconds readTimeout{10000};
    // ZARVO_MAX_CONNECTIONS_PER_PEER: open connections from one address (the application, through a
    // tunnel, is one address with a request per test, poll and diagnostic).
    std::size_t maxConnectionsPerPeer = 64;
    // ZARVO_AGENT_CREDENTIAL_FILE, read at start; empty: no credential, and then the agent listens on
    // the loopback address only (requestedBindAddress keeps what was asked for, for the log).
    std::string credential;
    std::string requestedBindAddress;

    // Reads the settings; `env` looks a variable up (tests pass their own). Throws std::invalid_argument
    // with a clear message for a value that cannot be used.
    static AgentConfig fromEnvironment(const std::function<std::optional<std::string>(const char*)>& env,
                                       const std::string& systemProfilePath = "/etc/zarvo-agent/profile.json");
};

std::optional<std::string> processEnv(const char* name);
std::string hostName();

}  // namespace agent
