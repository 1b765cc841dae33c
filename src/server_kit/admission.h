#pragma once

// What the server lets in: connections in all and per peer address, and the memory that request
// bodies hold at once. Every connection costs a thread and a descriptor and every body its size, so
// without these bounds one careless or hostile client decides how much of the machine the server takes.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace server_kit {

class Admission {
public:
    enum class Verdict { admitted, serverFull, peerFull };

    Admission(std::size_t maxConnections, std::size_t maxPerPeer, std::size_t bodyBudget)
        : _maxConnections(maxConnections), _maxPerPeer(maxPerPeer), _bodyBudget(bodyBudget) {}

    Verdict enter(const std::string& peer) {
        std::lock_guard lock(_mutex);
        if (_connections >= _maxConnections) return Verdict::serverFull;
        auto& mine = _perPeer[peer];
        if (mine >= _maxPerPeer) {
            if (mine == 0) _perPeer.erase(peer);
            return Verdict::peerFull;
        }
        ++mine;
        ++_connections;
        return Verdict::admitted;
    }

    void leave(const std::string& peer) {
        std::lock_guard lock(_mutex);
        --_connections;
        auto it = _perPeer.find(peer);
        if (it != _perPeer.end() && --it->second == 0) _perPeer.erase(it);
    }

    // Takes `bytes` of the shared body budget; false (and nothing taken) when they do not fit.
    bool reserveBody(std::size_t bytes) {
        std::lock_guard lock(_mutex);
        if (bytes > _bodyBudget - _bodyHeld) return false;
        _bodyHeld += bytes;
        return true;
    }

    void releaseBody(std::size_t bytes) {
        std::lock_guard lock(_mutex);
        _bodyHeld -= bytes;
    }

    std::size_t connections() const {
        std::lock_guard lock(_mutex);
        return _connections;
    }

    std::size_t bodyBytesHeld() const {
        std::lock_guard lock(_mutex);
        return _bodyHeld;
    }

private:
    mutable std::mutex _mutex;
    std::size_t _maxConnections;
    std::size_t _maxPerPeer;
    std::size_t _bodyBudget;
    std::size_t _connections = 0;
    std::size_t _bodyHeld = 0;
    std::map<std::string, std::size_t> _perPeer;
};

// A share of the body budget, given back when the request is done with.
class BodyReservation {
public:
    BodyReservation() = default;
    BodyReservation(Admission& admission, std::size_t bytes) : _admission(&admission), _bytes(bytes) {}
    BodyReservation(BodyReservation&& other) noexcept : _admission(other._admission), _bytes(other._bytes) {
        other._admission = nullptr;
    }
    BodyReservation& operator=(BodyReservation&& other) noexcept {
        if (this != &other) {
            release();
            _admission = other._admission;
            _bytes = other._bytes;
            other._admission = nullptr;
        }
        return *this;
    }
    ~BodyReservation() { release(); }

    void release() {
        if (_admission) _admission->releaseBody(_bytes);
        _admission = nullptr;
    }

private:
    Admission* _admission = nullptr;
    std::size_t _bytes = 0;
};

}  // namespace server_kit
