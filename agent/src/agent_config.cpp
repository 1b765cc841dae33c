#include "agent_config.h"

#include "credential.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace agent {

namespace {

bool flag(const std::optional<std::string>& value) {
    if (!value) return false;
    return *value == "1" || *value == "true" || *value == "yes" || *value == "on";
}

std::uint16_t portValue(const std::optional<std::string>& value, const char* name, std::uint16_t fallback) {
    if (!value || value->empty()) return fallback;
    try {
        std::size_t used = 0;
        const long port = std::stol(*value, &used);
        if (used == value->size() && port >= 0 && port <= 65535) return static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(std::string(name) + " is not a port number: " + *value);
}

std::chrono::milliseconds intervalValue(const std::optional<std::string>& value, const char* name,
                                        std::chrono::milliseconds fallback) {
    if (!value || value->empty()) return fallback;
    try {
        std::size_t used = 0;
        const double seconds = std::stod(*value, &used);
        if (used == value->size() && seconds >= 0.001 && seconds <= 3600) {
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
        }
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(std::string(name) + " must be a number of seconds from 0.001 to 3600, not " +
                                *value);
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string hostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
    return buffer;
}

AgentConfig AgentConfig::fromEnvironment(const std::function<std::optional<std::string>(const char*)>& env,
                                         const std::string& systemProfilePath) {
    AgentConfig config;
    const auto nodeId = env("NODE_ID");
    config.nodeId = nodeId && !nodeId->empty() ? *nodeId : hostName();
    const auto bind = env("A2A_BIND");
    config.bindAddress = bind && !bind->empty() ? *bind : "0.0.0.0";
    config.port = portValue(env("A2A_PORT"), "A2A_PORT", 9200);
    config.externalPort = portValue(env("EXTERNAL_A2A_PORT"), "EXTERNAL_A2A_PORT", config.port);
    if (const auto vendor = env("ZARVO_VENDOR"); vendor && !vendor->empty()) {
        if (*vendor != "nvidia" && *vendor != "amd") {
            throw std::invalid_argument("ZARVO_VENDOR must be nvidia or amd, not " + *vendor);
        }
        config.vendor = *vendor;
    }
    config.mockRun = flag(env("ZARVO_MOCK_RUN"));
    config.strictHealthChecks = flag(env("ZARVO_STRICT_HEALTH_CHECKS"));
    config.realLlmWorkloads = flag(env("ZARVO_REAL_LLM_WORKLOADS"));
    config.simulatedWorkloads = flag(env("ZARVO_SIMULATED_WORKLOADS"));
    if (const auto commands = env("ZARVO_AGENT_COMMANDS"); commands && *commands == "0") config.allowCommands = false;
    if (const auto profile = env("ZARVO_AGENT_PROFILE"); profile && !profile->empty()) {
        config.profilePath = *profile;
    } else if (std::error_code ec; std::filesystem::exists(systemProfilePath, ec)) {
        config.profilePath = systemProfilePath;
    }
    if (const auto count = env("ZARVO_EXPECTED_GPU_COUNT"); count && !count->empty()) {
        try {
            config.expectedGpuCount = std::stoi(*count);
        } catch (const std::exception&) {
            throw std::invalid_argument("ZARVO_EXPECTED_GPU_COUNT is not a number: " + *count);
        }
    }
    config.idleTimeout = intervalValue(env("ZARVO_IDLE_TIMEOUT_SECONDS"), "ZARVO_IDLE_TIMEOUT_SECONDS", config.idleTimeout);
    config.readTimeout = intervalValue(env("ZARVO_READ_TIMEOUT_SECONDS"), "ZARVO_READ_TIMEOUT_SECONDS", config.readTimeout);
    if (const auto peers = env("ZARVO_MAX_CONNECTIONS_PER_PEER"); peers && !peers->empty()) {
        std::size_t used = 0;
        long value = 0;
        try {
            value = std::stol(*peers, &used);
        } catch (const std::exception&) {
        }
        if (used != peers->size() || value < 1 || value > 65536) {
            throw std::invalid_argument("ZARVO_MAX_CONNECTIONS_PER_PEER must be a number from 1 to 65536, not " +
                                        *peers);
        }
        config.maxConnectionsPerPeer = static_cast<std::size_t>(value);
    }
    config.keepAliveInterval =
        intervalValue(env("ZARVO_KEEPALIVE_SECONDS"), "ZARVO_KEEPALIVE_SECONDS", config.keepAliveInterval);
    config.requestedBindAddress = config.bindAddress;
    if (const auto file = env("ZARVO_AGENT_CREDENTIAL_FILE"); file && !file->empty()) {
        config.credential = loadCredential(*file);
    } else if (!isLoopbackAddress(config.bindAddress)) {
        // The command skill runs programs as root for whoever reaches the port: with nobody to tell
        // callers apart, only this host may reach it.
        config.bindAddress = "127.0.0.1";
    }
    return config;
}

}  // namespace agent
