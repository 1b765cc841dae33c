#pragma once

// Runs a coroutine to completion on a nested event loop, with a real-time safety limit so that a
// hung test fails instead of blocking the suite. Exceptions of the task are rethrown to the test.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace testing_support {

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    struct State {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        bool done = false;
        QEventLoop* loop = nullptr;
    };
    // Shared, so that a task that outlives a failed test writes into live memory.
    auto state = std::make_shared<State>();
    auto runner = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                s->value.emplace(true);
            } else {
                s->value.emplace(co_await t);
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
        if (s->loop) s->loop->quit();
    };
    auto running = runner(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(limit, &loop, [&loop] { loop.quit(); });
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) throw std::runtime_error("task did not finish within the test's time limit");
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// Spins the event loop until pred holds or the real-time limit passes; returns pred().
template <typename Pred>
bool spinUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return pred();
}

}  // namespace testing_support
