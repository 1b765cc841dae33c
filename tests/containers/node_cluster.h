#pragma once

// A small simulated cluster for the container and NFS tests: one real sshd that listens on one
// loopback address per node (127.0.0.11, 127.0.0.12, ...). Every session of a node runs inside that
// node's own mount namespace, where /mnt, /tmp and /etc are private (bound folders and a
// copy-on-write /etc), with testbed/shims first on PATH and the node's shim state, so docker loads,
// /etc/exports and NFS mounts of one node never reach another node or this machine. Needs root.

#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "api/ssh/ssh_client.h"

struct SimulatedNode {
    std::string vendor;     // "nvidia", "amd" or "" (no GPU tools at all)
    int freeGigabytes = 0;  // what "df -BG /" reports for "/" (0: the machine's real df)
};

class NodeCluster {
public:
    explicit NodeCluster(std::vector<SimulatedNode> nodes);
    ~NodeCluster();
    NodeCluster(const NodeCluster&) = delete;
    NodeCluster& operator=(const NodeCluster&) = delete;

    // Empty when the cluster could be built; otherwise why not (the tests skip with it).
    static std::string unavailableReason();

    const std::vector<std::string>& addresses() const { return _addresses; }
    // Host-side folders of a node.
    std::string nodeDir(const std::string& address) const;
    std::string mntDir(const std::string& address) const { return nodeDir(address) + "/mnt"; }
    std::string stateDir(const std::string& address) const { return nodeDir(address) + "/state"; }
    // A scratch folder outside the nodes' private folders, visible on every node at the same path.
    std::string scratch() const { return _root + "/scratch"; }

    // Runs a shell command on a node exactly as its SSH sessions do, but without SSH; returns the
    // standard output and error together.
    std::string runOn(const std::string& address, const std::string& command) const;
    // The docker shim's image table of a node ("TAG ID" lines).
    std::string imagesOn(const std::string& address) const;

private:
    void _startNode(std::size_t index, const SimulatedNode& node);
    std::string _sessionEnv(const std::string& address) const;

    QTemporaryDir _dir;
    std::string _root;
    std::vector<std::string> _addresses;
    std::vector<std::unique_ptr<QProcess>> _holders;
    std::unique_ptr<QProcess> _sshd;
    int _port = 0;
};

std::string shellOutput(const std::string& command);
