#pragma once

// The agent's one shutdown flag. SIGTERM sets it; everything that waits (command runs, simulated hangs
// and delays) waits on it, so that a stop never has to wait for a test that would run for hours.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace agent {

class StopSignal {
public:
    void request() {
        {
            std::lock_guard lock(_mutex);
            _stopped = true;
        }
        _changed.notify_all();
    }
    bool requested() const { return _stopped.load(); }

    // Waits up to `duration`; returns true when the stop was requested meanwhile.
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> duration) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, duration, [this] { return _stopped.load(); });
    }
    void wait() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _stopped.load(); });
    }

private:
    std::atomic<bool> _stopped{false};
    std::mutex _mutex;
    std::condition_variable _changed;
};

}  // namespace agent
