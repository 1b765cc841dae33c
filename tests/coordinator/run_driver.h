#pragma once

// Pulls a coordinator's events one at a time, as a consumer would, on a manual clock: whenever no
// event comes while the loop spins, time moves on by a second (the run is then waiting on the clock).

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "core/clock.h"
#include "support/event_pull.h"
#include "support/run_task.h"

class RunDriver {
public:
    RunDriver(ValidationCoordinator& coordinator, ManualClock& clock)
        : _clock(clock), _pull(coordinator.execute()) {}

    // The next event; nullopt once the stream has ended.
    std::optional<ValidationEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        _pull.request();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!_pull.ready()) {
            if (testing_support::spinUntil([&] { return _pull.ready(); }, std::chrono::milliseconds(40)))
                break;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no event within the limit");
            _clock.advance(Ms(1000));
        }
        return _pull.take();
    }

    // Every remaining event up to the end of the stream.
    std::vector<ValidationEvent> rest() {
        std::vector<ValidationEvent> events;
        while (auto e = next()) events.push_back(std::move(*e));
        return events;
    }

    // Drops the stream, as a consumer that cancels its subscription.
    void cancel() { _pull.cancel(); }

private:
    ManualClock& _clock;
    testing_support::EventPull _pull;
};

// "type|step|status|message" for comparing sequences.
inline std::string signature(const ValidationEvent& e) {
    return e.type + "|" + e.step.value_or("") + "|" + e.status.value_or("") + "|" + e.message;
}
