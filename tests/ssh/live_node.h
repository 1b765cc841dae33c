#pragma once

// One simulated node that runs the REAL zarvo-agent, built by the testbed's own lib/node-init: fresh
// process, mount and UTS namespaces (process 1 is node-init), a copy-on-write /etc, private /root (its
// HOME), /opt, /mnt, /tmp and /run, no block devices, the testbed shims first on PATH, and its own sshd.
// Unlike a testbed node it shares this machine's network, so the agent it starts is reached on
// 127.0.0.1:9200 (A2A_BIND=127.0.0.1) and its sshd listens on 127.0.0.1:{port}. The real pkill of
// the start and install scripts sees only this node's processes; nothing the node's scripts write
// (exports, fstab, /mnt/shared, packages, services) reaches this machine. Needs root.

#include <sys/types.h>

#include <QProcess>
#include <memory>
#include <string>
#include <vector>

class LiveNode {
public:
    struct Setup {
        std::string state;          // an empty folder of the caller's (the node's TESTBED_STATE)
        int port = 0;               // its sshd on 127.0.0.1
        std::string hostKey;        // private host key file
        std::string authorizedKey;  // public key file allowed to log in as root
        std::string agentProfile;   // the agent's simulated profile (a JSON file)
    };

    // Empty when a live node can run on this machine; otherwise why not.
    static std::string unavailableReason();

    // Starts the node and waits until its sshd answers; throws with the node's log when it does not.
    explicit LiveNode(Setup setup);
    // Ends the node's process 1, and with it every process of the node.
    ~LiveNode();
    LiveNode(const LiveNode&) = delete;
    LiveNode& operator=(const LiveNode&) = delete;

    // Host-side views of the node's folders.
    std::string dir() const { return _setup.state + "/nodes/gpu-node-01"; }
    std::string home() const { return dir() + "/fs/root"; }
    std::string opt() const { return dir() + "/fs/opt"; }
    std::string tmp() const { return dir() + "/fs/tmp"; }
    std::string mnt() const { return dir() + "/fs/mnt"; }
    std::string etcChanges() const { return dir() + "/etc"; }  // what the node wrote to its /etc
    std::string agentProfile() const { return _setup.state + "/agent-profile.json"; }  // what its agent reads
    std::string rootPassword() const { return _password; }

    // The node's zarvo-agent processes, as pids of this machine.
    std::vector<pid_t> agentPids() const;
    // SIGKILLs them and waits until they are gone (port 9200 is free again); answers how many.
    int stopAgents() const;

private:
    void _writeNodeFiles();

    Setup _setup;
    std::string _password;
    std::unique_ptr<QProcess> _launcher;
    pid_t _init = 0;
};
