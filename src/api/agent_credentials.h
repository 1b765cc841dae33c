#pragma once

// The credentials of the node agents, one per cluster, in the operator's own configuration folder
// (readable by the operator alone). A deployment makes a new one, so re-deploying rotates it; starting
// agents later, in another run of the application, finds it again by the cluster's node list.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class AgentCredentials {
public:
    // Empty folder: defaultFolder().
    explicit AgentCredentials(std::filesystem::path folder = {});

    // $XDG_CONFIG_HOME/ostrane/agent-credentials, else ~/.config/ostrane/agent-credentials.
    static std::filesystem::path defaultFolder();
    // The same for any order or repetition of the same node addresses.
    static std::string clusterKey(const std::vector<std::string>& hosts);

    // A fresh credential of 256 bits from the system's random source, stored under the key (replacing
    // the cluster's previous one); throws std::runtime_error when it cannot be made or stored.
    std::string create(const std::string& clusterKey) const;
    // The stored credential of the cluster, if any.
    std::optional<std::string> load(const std::string& clusterKey) const;

    const std::filesystem::path& folder() const { return _folder; }
    std::filesystem::path pathFor(const std::string& clusterKey) const;

private:
    std::filesystem::path _folder;
};
