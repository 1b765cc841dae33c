#pragma once

// One validation event stream, pulled one event at a time as a consumer pulls it: ask for the next
// event, let the event loop run until it is ready, then take it. Dropping the stream cancels the round.

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <exception>
#include <memory>
#include <optional>

#include "coordinator/validation_event.h"

namespace testing_support {

class EventPull {
public:
    explicit EventPull(QCoro::AsyncGenerator<ValidationEvent> stream)
        : _stream(std::make_unique<QCoro::AsyncGenerator<ValidationEvent>>(std::move(stream))) {}

    // Starts pulling the next event; ready() holds once it has come, the stream has ended or failed.
    void request() {
        _current = std::make_shared<Pull>();
        _task.emplace(_pull(_current));
    }
    bool ready() const { return _current && _current->done; }
    // The requested event; nullopt once the stream has ended. Rethrows the stream's error.
    std::optional<ValidationEvent> take() const {
        if (_current->error) std::rethrow_exception(_current->error);
        if (_current->ended) return std::nullopt;
        return _current->event;
    }

    void cancel() {
        _it.reset();
        _stream.reset();
    }

private:
    // Shared with the pulling task, so a pull that outlives a failed test writes into live memory.
    struct Pull {
        bool done = false;
        bool ended = false;
        std::optional<ValidationEvent> event;
        std::exception_ptr error;
    };

    QCoro::Task<void> _pull(std::shared_ptr<Pull> pull) {
        try {
            if (!_it) {
                _it.emplace(co_await _stream->begin());
            } else {
                co_await ++*_it;
            }
            if (*_it == _stream->end()) {
                pull->ended = true;
            } else {
                pull->event = **_it;
            }
        } catch (...) {
            pull->error = std::current_exception();
        }
        pull->done = true;
    }

    std::unique_ptr<QCoro::AsyncGenerator<ValidationEvent>> _stream;
    std::optional<QCoro::AsyncGenerator<ValidationEvent>::iterator> _it;
    std::optional<QCoro::Task<void>> _task;
    std::shared_ptr<Pull> _current;
};

}  // namespace testing_support
