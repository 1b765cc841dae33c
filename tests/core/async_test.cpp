#include <gtest/gtest.h>

#include <QCoroTask>
#include <stop_token>
#include <string>
#include <vector>

#include "core/async.h"
#include "support/run_task.h"

using testing_support::runTask;

namespace {

QCoro::Task<int> valueAfter(Clock& clock, Ms delay, int value, std::vector<int>* finished = nullptr) {
    co_await sleep(clock, delay);
    if (finished) finished->push_back(value);
    co_return value;
}

QCoro::Task<int> failAfter(Clock& clock, Ms delay, std::string message) {
    co_await sleep(clock, delay);
    throw std::runtime_error(message);
}

}  // namespace

TEST(Sleep, WaitsOnTheDrivenClockAndStopsEarlyOnRequest) {
    ManualClock clock;
    std::stop_source stop;
    std::optional<bool> full, early;
    auto aBody = [&]() -> QCoro::Task<void> { full = co_await sleep(clock, Ms(1000)); };
    auto a = aBody();
    auto bBody = [&]() -> QCoro::Task<void> { early = co_await sleep(clock, Ms(1000), stop.get_token()); };
    auto b = bBody();
    clock.advance(Ms(999));
    EXPECT_FALSE(full.has_value());
    stop.request_stop();
    ASSERT_TRUE(testing_support::spinUntil([&] { return early.has_value(); }));
    EXPECT_FALSE(*early);
    clock.advance(Ms(1));
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(*full);
    EXPECT_EQ(clock.pendingCalls(), 0u);
}

TEST(WithTimeout, ResultErrorAndTimeout) {
    ManualClock clock;
    std::optional<int> value;
    std::string error;
    auto okBody = [&]() -> QCoro::Task<void> {
        value = co_await withTimeout(clock, valueAfter(clock, Ms(100), 7), Ms(500), "fast");
    };
    auto ok = okBody();
    auto lateBody = [&]() -> QCoro::Task<void> {
        try {
            co_await withTimeout(clock, valueAfter(clock, Ms(5000), 1), Ms(1500), "health probe");
        } catch (const TimeoutException& e) {
            error = e.what();
        }
    };
    auto late = lateBody();
    clock.advance(Ms(100));
    EXPECT_EQ(value, 7);
    clock.advance(Ms(1400));
    EXPECT_EQ(error, "TimeoutException: health probe did not complete within 1.500 s");
    clock.runUntilIdle();  // the abandoned task still finishes without touching freed state

    auto failing = withTimeout(clock, failAfter(clock, Ms(10), "boom"), Ms(100), "x");
    clock.advance(Ms(10));
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
}

TEST(WhenAll, KeepsInputOrderWhateverTheFinishingOrder) {
    ManualClock clock;
    std::vector<int> finished;
    std::vector<QCoro::Task<int>> tasks;
    tasks.push_back(valueAfter(clock, Ms(300), 1, &finished));
    tasks.push_back(valueAfter(clock, Ms(100), 2, &finished));
    tasks.push_back(valueAfter(clock, Ms(200), 3, &finished));
    std::optional<std::vector<int>> results;
    auto allBody = [&]() -> QCoro::Task<void> { results = co_await whenAll(std::move(tasks)); };
    auto all = allBody();
    clock.advance(Ms(300));
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*results, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(finished, (std::vector<int>{2, 3, 1}));  // they really ran at once
}

TEST(WhenAll, RethrowsTheFirstFailureAfterAllFinished) {
    ManualClock clock;
    std::vector<int> finished;
    std::vector<QCoro::Task<int>> tasks;
    tasks.push_back(valueAfter(clock, Ms(10), 1, &finished));
    tasks.push_back(failAfter(clock, Ms(20), "second"));
    tasks.push_back(failAfter(clock, Ms(5), "third"));
    tasks.push_back(valueAfter(clock, Ms(50), 4, &finished));
    std::string error;
    auto allBody = [&]() -> QCoro::Task<void> {
        try {
            co_await whenAll(std::move(tasks));
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    auto all = allBody();
    clock.advance(Ms(20));
    EXPECT_TRUE(error.empty());
    clock.advance(Ms(30));
    EXPECT_EQ(error, "second");
    EXPECT_EQ(finished, (std::vector<int>{1, 4}));
}
