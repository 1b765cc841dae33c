#pragma once

// The application's small vocabulary for asynchronous work on top of QCoro: a cancellable sleep,
// a time limit around a task, and "all at once" over eager tasks.

#include <QCoroTask>
#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"

namespace detail {

// Suspends until the clock's call fires or the stop token is triggered. If the awaiting coroutine
// is destroyed first (a generator dropped by its consumer), the pending call is withdrawn.
class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Ms delay, std::stop_token stop)
        : _clock(clock), _delay(delay), _stop(std::move(stop)), _alive(std::make_shared<bool>(true)) {}
    // QCoro copies awaiters before suspending them; a copy starts with fresh state of its own.
    SleepAwaiter(const SleepAwaiter& other) : SleepAwaiter(other._clock, other._delay, other._stop) {}
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;
    ~SleepAwaiter() {
        *_alive = false;
        if (_callId) _clock.cancelCall(_callId);
    }

    bool await_ready() {
        _cancelled = _stop.stop_requested();
        return _cancelled;
    }
    void await_suspend(std::coroutine_handle<> handle) {
        _handle = handle;
        _callId = _clock.callAfter(_delay, [this] {
            _callId = 0;
            _stopCallback.reset();
            _handle.resume();
        });
        if (_stop.stop_possible()) _stopCallback.emplace(_stop, StopResume{this});
    }
    // True when the full delay passed, false when stopped early.
    bool await_resume() const { return !_cancelled; }

private:
    struct StopResume {
        SleepAwaiter* self;
        void operator()() const noexcept { self->_onStop(); }
    };
    void _onStop() {
        if (!_callId) return;
        _clock.cancelCall(_callId);
        _callId = 0;
        _cancelled = true;
        // Resume from the event loop, not from inside request_stop().
        auto alive = _alive;
        auto handle = _handle;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, handle] {
                if (*alive) handle.resume();
            },
            Qt::QueuedConnection);
    }

    Clock& _clock;
    Ms _delay;
    std::stop_token _stop;
    std::shared_ptr<bool> _alive;
    std::coroutine_handle<> _handle;
    Clock::CallId _callId = 0;
    bool _cancelled = false;
    std::optional<std::stop_callback<StopResume>> _stopCallback;
};

template <typename T>
struct RaceState {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    bool timedOut = false;
    std::coroutine_handle<> waiter;
    Clock::CallId timer = 0;

    void wake() {
        if (auto w = std::exchange(waiter, {})) w.resume();
    }
};

template <typename T>
QCoro::Task<void> runInto(std::shared_ptr<RaceState<T>> state, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->value = true;
        } else {
            state->value.emplace(co_await task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->wake();
}

template <typename T>
class RaceAwaiter {
public:
    RaceAwaiter(Clock& clock, std::shared_ptr<RaceState<T>> state, Ms limit)
        : _clock(clock), _state(std::move(state)), _limit(limit) {}
    ~RaceAwaiter() {
        _state->waiter = {};
        if (_state->timer) _clock.cancelCall(_state->timer);
        _state->timer = 0;
    }
    bool await_ready() const { return _state->done; }
    void await_suspend(std::coroutine_handle<> handle) {
        _state->waiter = handle;
        std::weak_ptr<RaceState<T>> weak = _state;
        _state->timer = _clock.callAfter(_limit, [weak] {
            if (auto s = weak.lock()) {
                s->timer = 0;
                s->timedOut = true;
                s->wake();
            }
        });
    }
    void await_resume() {}

private:
    Clock& _clock;
    std::shared_ptr<RaceState<T>> _state;
    Ms _limit;
};

}  // namespace detail

// Waits for delay on the clock. Returns false when the stop token ended the wait early.
inline detail::SleepAwaiter sleep(Clock& clock, Ms delay, std::stop_token stop = {}) {
    return detail::SleepAwaiter(clock, delay, std::move(stop));
}

// Runs task with a time limit. When the limit passes first, throws TimeoutException naming what
// timed out; the task itself cannot be cancelled and finishes on its own, its outcome dropped.
template <typename T>
QCoro::Task<T> withTimeout(Clock& clock, QCoro::Task<T> task, Ms limit, std::string what) {
    auto state = std::make_shared<detail::RaceState<T>>();
    detail::runInto<T>(state, std::move(task));
    if (!state->done) co_await detail::RaceAwaiter<T>(clock, state, limit);
    if (!state->done) {
        const auto seconds = std::to_string(limit.count() / 1000);
        const auto millis = std::to_string(limit.count() % 1000 + 1000).substr(1);
        throw TimeoutException(what + " did not complete within " + seconds + "." + millis + " s");
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

// "All at once": the tasks were started eagerly by the caller; their results come back in input
// order. The first failure in input order is rethrown after every task has finished, so no task is
// left running behind the caller's back.
template <typename T>
QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks) {
    std::vector<T> results;
    results.reserve(tasks.size());
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            results.push_back(co_await task);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    co_return results;
}

inline QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks) {
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            co_await task;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}
