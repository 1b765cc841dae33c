#include "api/ssh/tunnel_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>

#include "api/ssh/libssh_connection.h"

namespace {

// What one local connection may hold in each direction before we stop reading its source: the
// peer is slowed down rather than our memory filled.
constexpr std::size_t pendingLimit = 256 * 1024;
constexpr std::size_t readChunk = 32 * 1024;
// Idle connections send a message this often, as the native tunnels' ServerAliveInterval does, so that
// middle boxes keep them and a vanished node is noticed.
constexpr auto keepaliveEvery = std::chrono::seconds(15);

// One accepted local connection and its channel.
struct Link {
    int fd = -1;
    ssh_channel channel = nullptr;
    bool open = false;        // the far side accepted the channel
    bool localEof = false;    // the local peer will send no more
    bool eofSent = false;     // ... and the channel was told so
    std::string toChannel;    // read locally, not yet taken by the channel
    std::string toLocal;      // read from the channel, not yet taken by the local peer
    bool channelEof = false;  // the far side will send no more
};

struct ForwardEntry {
    int id = 0;
    int listenFd = -1;
    int localPort = 0;
    std::shared_ptr<LibSshConnection> connection;
    ssh_session session = nullptr;
    // The session alone: lets an idle connection answer the server and notice that it closed.
    ssh_event idle = nullptr;
    std::chrono::steady_clock::time_point lastSent;
    std::string targetHost;
    int targetPort = 0;
    std::list<Link> links;
    bool dead = false;
    bool wantsWrite = false;
};

}  // namespace

struct TunnelForwarder::Command {
    enum class Kind { add, remove, breakConnection } kind = Kind::add;
    int id = 0;
    int listenFd = -1;
    std::shared_ptr<LibSshConnection> connection;
    std::string targetHost;
    int targetPort = 0;
};

struct TunnelForwarder::State {
    mutable std::mutex mutex;
    std::deque<Command> commands;
    std::map<int, std::string> failures;  // id -> why it died; absent while it works
    std::map<int, bool> live;             // id -> still forwarding
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    int nextId = 1;
    // Owned by the thread.
    std::map<int, ForwardEntry> forwards;
};

namespace {

void closeLink(Link& link) {
    if (link.channel) {
        if (ssh_channel_is_open(link.channel)) ssh_channel_close(link.channel);
        ssh_channel_free(link.channel);
        link.channel = nullptr;
    }
    if (link.fd >= 0) ::close(link.fd);
    link.fd = -1;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Moves bytes of one open link as far as both sides take them; false when the link is finished.
bool pump(Link& link) {
    char buffer[readChunk];
    if (!link.localEof && link.toChannel.size() < pendingLimit) {
        const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            link.toChannel.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            link.localEof = true;
        } else if (!wouldBlock()) {
            return false;
        }
    }
    while (!link.toChannel.empty()) {
        const uint32_t window = ssh_channel_window_size(link.channel);
        if (window == 0) break;
        const auto size = static_cast<uint32_t>(std::min<std::size_t>(link.toChannel.size(), window));
        const int n = ssh_channel_write(link.channel, link.toChannel.data(), size);
        if (n < 0) return false;
        if (n == 0) break;
        link.toChannel.erase(0, static_cast<std::size_t>(n));
    }
    if (link.localEof && link.toChannel.empty() && !link.eofSent) {
        ssh_channel_send_eof(link.channel);
        link.eofSent = true;
    }
    while (!link.channelEof && link.toLocal.size() < pendingLimit) {
        const int n = ssh_channel_read_nonblocking(link.channel, buffer, sizeof buffer, 0);
        if (n == SSH_EOF) {
            link.channelEof = true;
        } else if (n == SSH_ERROR) {
            return false;
        } else if (n > 0) {
            link.toLocal.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        break;
    }
    if (!link.channelEof && (ssh_channel_is_eof(link.channel) || ssh_channel_is_closed(link.channel)) &&
        ssh_channel_poll(link.channel, 0) <= 0) {
        link.channelEof = true;
    }
    while (!link.toLocal.empty()) {
        const ssize_t n = ::send(link.fd, link.toLocal.data(), link.toLocal.size(), MSG_NOSIGNAL);
        if (n > 0) {
            link.toLocal.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && wouldBlock()) {
            break;
        } else {
            return false;
        }
    }
    // The far side ended and everything it sent was delivered: the local connection ends too.
    if (link.channelEof && link.toLocal.empty()) return false;
    return true;
}

}  // namespace

TunnelForwarder::TunnelForwarder() : _state(std::make_unique<State>()) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("tunnel forwarder: no pipe");
    _state->wakeRead = fds[0];
    _state->wakeWrite = fds[1];
    _thread = std::thread([this] { _run(); });
}

TunnelForwarder::~TunnelForwarder() {
    _state->stopping = true;
    [[maybe_unused]] const auto written = ::write(_state->wakeWrite, "x", 1);
    _thread.join();
    ::close(_state->wakeRead);
    ::close(_state->wakeWrite);
    for (auto& command : _state->commands) {
        if (command.listenFd >= 0) ::close(command.listenFd);
    }
}

TunnelForwarder::Forward TunnelForwarder::add(std::shared_ptr<LibSshConnection> connection,
                                              std::string targetHost, int targetPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("cannot open a local port: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot open a local port: " + why);
    }
    Forward forward;
    forward.port = ntohs(address.sin_port);
    {
        std::lock_guard lock(_state->mutex);
        forward.id = _state->nextId++;
        _state->live[forward.id] = true;
    }
    Command command;
    command.kind = Command::Kind::add;
    command.id = forward.id;
    command.listenFd = fd;
    command.connection = std::move(connection);
    command.targetHost = std::move(targetHost);
    command.targetPort = targetPort;
    _post(std::move(command));
    return forward;
}

void TunnelForwarder::remove(int id) {
    {
        std::lock_guard lock(_state->mutex);
        _state->live.erase(id);
        _state->failures.erase(id);
    }
    Command command;
    command.kind = Command::Kind::remove;
    command.id = id;
    _post(std::move(command));
}

bool TunnelForwarder::alive(int id) const {
    std::lock_guard lock(_state->mutex);
    auto it = _state->live.find(id);
    return it != _state->live.end() && it->second;
}

std::string TunnelForwarder::failure(int id) const {
    std::lock_guard lock(_state->mutex);
    auto it = _state->failures.find(id);
    return it == _state->failures.end() ? std::string() : it->second;
}

void TunnelForwarder::breakConnection(int id) {
    Command command;
    command.kind = Command::Kind::breakConnection;
    command.id = id;
    _post(std::move(command));
}

void TunnelForwarder::_post(Command command) {
    {
        std::lock_guard lock(_state->mutex);
        _state->commands.push_back(std::move(command));
    }
    [[maybe_unused]] const auto written = ::write(_state->wakeWrite, "x", 1);
}

namespace {

void endForward(ForwardEntry& forward) {
    for (auto& link : forward.links) closeLink(link);
    forward.links.clear();
    if (forward.listenFd >= 0) ::close(forward.listenFd);
    forward.listenFd = -1;
    if (forward.idle) {
        ssh_event_remove_session(forward.idle, forward.session);
        ssh_event_free(forward.idle);
        forward.idle = nullptr;
    }
    // The connection's destructor disconnects and frees the session, here on the owning thread.
    forward.connection.reset();
    forward.session = nullptr;
}

}  // namespace

void TunnelForwarder::_run() {
    State& state = *_state;
    auto markDead = [&state](ForwardEntry& forward, const std::string& why) {
        forward.dead = true;
        for (auto& link : forward.links) closeLink(link);
        forward.links.clear();
        std::lock_guard lock(state.mutex);
        if (state.live.count(forward.id)) {
            state.live[forward.id] = false;
            state.failures[forward.id] = why;
        }
    };

    std::vector<pollfd> fds;
    while (!state.stopping) {
        // Commands first: they may add descriptors to watch.
        std::deque<Command> commands;
        {
            std::lock_guard lock(state.mutex);
            commands.swap(state.commands);
        }
        for (auto& command : commands) {
            if (command.kind == Command::Kind::add) {
                ForwardEntry entry;
                entry.id = command.id;
                entry.listenFd = command.listenFd;
                entry.connection = std::move(command.connection);
                entry.session = entry.connection->session();
                entry.targetHost = std::move(command.targetHost);
                entry.targetPort = command.targetPort;
                sockaddr_in address{};
                socklen_t length = sizeof address;
                ::getsockname(entry.listenFd, reinterpret_cast<sockaddr*>(&address), &length);
                entry.localPort = ntohs(address.sin_port);
                ssh_set_blocking(entry.session, 0);
                entry.idle = ssh_event_new();
                if (entry.idle) ssh_event_add_session(entry.idle, entry.session);
                entry.lastSent = std::chrono::steady_clock::now();
                state.forwards.emplace(entry.id, std::move(entry));
            } else if (auto it = state.forwards.find(command.id); it != state.forwards.end()) {
                if (command.kind == Command::Kind::remove) {
                    endForward(it->second);
                    state.forwards.erase(it);
                } else if (it->second.session) {
                    ::shutdown(ssh_get_fd(it->second.session), SHUT_RDWR);
                }
            }
        }

        // Wait for anything to do. A connection whose every local peer is behind on reading is not
        // read from either, so that its bytes wait in the SSH window instead of spinning this loop.
        fds.clear();
        fds.push_back({state.wakeRead, POLLIN, 0});
        std::map<int, std::size_t> sessionSlot;
        bool busy = false;
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, forward] : state.forwards) {
            if (forward.listenFd >= 0) fds.push_back({forward.listenFd, POLLIN, 0});
            if (forward.dead) continue;
            if (forward.links.empty() && now - forward.lastSent >= keepaliveEvery) {
                ssh_send_ignore(forward.session, "");
                forward.wantsWrite = ssh_blocking_flush(forward.session, 0) == SSH_AGAIN;
                forward.lastSent = now;
            }
            bool canTake = forward.links.empty();
            for (const auto& link : forward.links) {
                canTake = canTake || !link.open || (!link.channelEof && link.toLocal.size() < pendingLimit);
            }
            const short events =
                static_cast<short>((canTake ? POLLIN : 0) | (forward.wantsWrite ? POLLOUT : 0));
            sessionSlot[id] = fds.size();
            fds.push_back({ssh_get_fd(forward.session), events, 0});
            for (auto& link : forward.links) {
                short events = 0;
                if (link.open && !link.localEof && link.toChannel.size() < pendingLimit) events |= POLLIN;
                if (!link.toLocal.empty()) events |= POLLOUT;
                // A channel still opening or with bytes waiting for window space is retried soon.
                if (!link.open || !link.toChannel.empty()) busy = true;
                fds.push_back({link.fd, events, 0});
            }
        }
        ::poll(fds.data(), fds.size(), busy ? 10 : 1000);
        if (fds[0].revents & POLLIN) {
            char drain[256];
            while (::read(state.wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (state.stopping) break;

        for (auto& [id, forward] : state.forwards) {
            if (forward.listenFd < 0) continue;
            for (;;) {
                const int client =
                    ::accept4(forward.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0) break;
                if (forward.dead) {
                    // Nothing behind it any more: the local peer learns it at once.
                    ::close(client);
                    continue;
                }
                Link link;
                link.fd = client;
                link.channel = ssh_channel_new(forward.session);
                if (!link.channel) {
                    ::close(client);
                    continue;
                }
                forward.links.push_back(std::move(link));
            }
        }

        for (auto& [id, forward] : state.forwards) {
            if (forward.dead) continue;
            if (forward.links.empty()) {
                // Nothing else reads an idle connection: answer the server, notice a close.
                auto slot = sessionSlot.find(id);
                if (slot == sessionSlot.end() || !fds[slot->second].revents || !forward.idle) continue;
                ssh_event_dopoll(forward.idle, 0);
                const int status = ssh_get_status(forward.session);
                if (!ssh_is_connected(forward.session) || (status & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
                    const char* error = ssh_get_error(forward.session);
                    markDead(forward, (error && *error) ? error : "the SSH connection closed");
                }
                continue;
            }
            for (auto it = forward.links.begin(); it != forward.links.end();) {
                Link& link = *it;
                bool keep = true;
                if (!link.open) {
                    const int rc =
                        ssh_channel_open_forward(link.channel, forward.targetHost.c_str(), forward.targetPort,
                                                 "127.0.0.1", forward.localPort);
                    if (rc == SSH_OK) {
                        link.open = true;
                    } else if (rc != SSH_AGAIN) {
                        keep = false;
                    }
                }
                if (keep && link.open) keep = pump(link);
                if (!keep) {
                    closeLink(link);
                    it = forward.links.erase(it);
                } else {
                    ++it;
                }
            }
            const int status = ssh_get_status(forward.session);
            if (!ssh_is_connected(forward.session) || (status & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
                const char* error = ssh_get_error(forward.session);
                markDead(forward, (error && *error) ? error : "the SSH connection closed");
                continue;
            }
            forward.wantsWrite = ssh_blocking_flush(forward.session, 0) == SSH_AGAIN;
            forward.lastSent = std::chrono::steady_clock::now();
        }
    }
    for (auto& [id, forward] : state.forwards) endForward(forward);
    state.forwards.clear();
}
