#pragma once

// In-process port forwards over libssh. One thread owns every forwarded connection: it listens on a
// loopback port per forward and carries each accepted local connection over a direct-tcpip channel
// of that forward's SSH connection, in both directions. A thousand nodes thus cost one thread and a
// thousand sockets instead of a thousand ssh processes.
//
// The public calls are made from the event loop and only queue work for the thread (or read atomic
// state); the SSH connections are touched by the thread alone once handed over.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LibSshConnection;

class TunnelForwarder {
public:
    struct Forward {
        int id = 0;
        int port = 0;
    };

    TunnelForwarder();
    ~TunnelForwarder();
    TunnelForwarder(const TunnelForwarder&) = delete;
    TunnelForwarder& operator=(const TunnelForwarder&) = delete;

    // Takes over a logged-in connection and listens on a fresh loopback port whose connections reach
    // targetHost:targetPort as seen from the far side. Throws when no local port can be had.
    Forward add(std::shared_ptr<LibSshConnection> connection, std::string targetHost, int targetPort);
    // Closes the listener, the forwarded connections and the SSH connection; returns at once.
    void remove(int id);
    // False once the forward's SSH connection failed or the forward was removed.
    bool alive(int id) const;
    // Why the SSH connection failed; empty while it works.
    std::string failure(int id) const;
    // Shuts the forward's SSH socket down under libssh's feet, as a dropped network would (tests).
    void breakConnection(int id);

private:
    struct State;
    struct Command;
    void _post(Command command);
    void _run();

    std::unique_ptr<State> _state;
    std::thread _thread;
};
