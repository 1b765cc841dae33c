#pragma once

// Awaiting remote work from inside a stream that its consumer may drop at any event. A QCoro task
// remembers who awaits it and resumes that frame when it ends, even if the frame is gone by then.
// So the stream never awaits a request directly: the request runs in a task of its own that reports
// into shared state, and the awaiter withdraws itself from that state when its frame is destroyed.

#include <QCoroTask>
#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

#include "core/async.h"

namespace engine {

template <typename T>
class Detached {
public:
    explicit Detached(QCoro::Task<T> task) : _state(std::make_shared<detail::RaceState<T>>()) {
        detail::runInto<T>(_state, std::move(task));
    }
    Detached(const Detached& other) : _state(other._state) {}
    Detached& operator=(const Detached&) = delete;
    ~Detached() {
        if (_registered) _state->waiter = {};
    }

    bool done() const { return _state->done; }

    bool await_ready() const { return _state->done; }
    void await_suspend(std::coroutine_handle<> handle) {
        _state->waiter = handle;
        _registered = true;
    }
    T await_resume() {
        _registered = false;
        if (_state->error) std::rethrow_exception(_state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*_state->value);
    }

private:
    std::shared_ptr<detail::RaceState<T>> _state;
    bool _registered = false;
};

// Items that arrive one by one from tasks running on their own (answers of several workers), taken
// in arrival order. The producers hold the queue by shared pointer, so a dropped consumer is harmless.
template <typename T>
class ArrivalQueue {
public:
    void push(T item) {
        _items.push_back(std::move(item));
        if (auto waiter = std::exchange(_waiter, {})) waiter.resume();
    }
    bool empty() const { return _items.empty(); }
    T pop() {
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    // Suspends until at least one item is queued.
    class NextAwaiter {
    public:
        explicit NextAwaiter(std::shared_ptr<ArrivalQueue> queue) : _queue(std::move(queue)) {}
        NextAwaiter(const NextAwaiter& other) : _queue(other._queue) {}
        NextAwaiter& operator=(const NextAwaiter&) = delete;
        ~NextAwaiter() {
            if (_registered) _queue->_waiter = {};
        }
        bool await_ready() const { return !_queue->_items.empty(); }
        void await_suspend(std::coroutine_handle<> handle) {
            _queue->_waiter = handle;
            _registered = true;
        }
        void await_resume() { _registered = false; }

    private:
        std::shared_ptr<ArrivalQueue> _queue;
        bool _registered = false;
    };

private:
    std::deque<T> _items;
    std::coroutine_handle<> _waiter;
};

template <typename T>
typename ArrivalQueue<T>::NextAwaiter nextArrival(std::shared_ptr<ArrivalQueue<T>> queue) {
    return typename ArrivalQueue<T>::NextAwaiter(std::move(queue));
}

}  // namespace engine
