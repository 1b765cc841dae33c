#pragma once

// Pulls a coordinator's events one at a time, as a consumer would, on a manual clock: whenever no
// event comes while the loop spins, time moves on by a second (the run is then waiting on the clock).

#include <QCoroAsyncGenerator>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "core/clock.h"
#include "support/run_task.h"

class RunDriver {
public:
    RunDriver(ValidationCoordinator& coordinator, ManualClock& clock)
        : _clock(clock), _gen(std::make_unique<QCoro::AsyncGenerator<ValidationEvent>>(coordinator.execute())) {}

    // The next event; nullopt once the stream has ended.
    std::optional<ValidationEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto pull = std::make_shared<Pull>();
        _task.emplace(_pull(pull));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pull->done) {
            if (testing_support::spinUntil([&] { return pull->done; }, std::chrono::milliseconds(40))) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no event within the limit");
            _clock.advance(Ms(1000));
        }
        if (pull->error) std::rethrow_exception(pull->error);
        if (pull->ended) return std::nullopt;
        return pull->event;
    }

    // Every remaining event up to the end of the stream.
    std::vector<ValidationEvent> rest() {
        std::vector<ValidationEvent> events;
        while (auto e = next()) events.push_back(std::move(*e));
        return events;
    }

    // Drops the stream, as a consumer that cancels its subscription.
    void cancel() {
        _it.reset();
        _gen.reset();
    }

private:
    struct Pull {
        bool done = false;
        bool ended = false;
        std::optional<ValidationEvent> event;
        std::exception_ptr error;
    };

    QCoro::Task<void> _pull(std::shared_ptr<Pull> pull) {
        try {
            if (!_it) {
                _it.emplace(co_await _gen->begin());
            } else {
                co_await ++*_it;
            }
            if (*_it == _gen->end()) {
                pull->ended = true;
            } else {
                pull->event = **_it;
            }
        } catch (...) {
            pull->error = std::current_exception();
        }
        pull->done = true;
    }

    ManualClock& _clock;
    std::unique_ptr<QCoro::AsyncGenerator<ValidationEvent>> _gen;
    std::optional<QCoro::AsyncGenerator<ValidationEvent>::iterator> _it;
    std::optional<QCoro::Task<void>> _task;
};

// "type|step|status|message" for comparing sequences.
inline std::string signature(const ValidationEvent& e) {
    return e.type + "|" + e.step.value_or("") + "|" + e.status.value_or("") + "|" + e.message;
}
