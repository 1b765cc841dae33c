#include <gtest/gtest.h>

#include <vector>

#include "core/clock.h"
#include "support/run_task.h"

TEST(ManualClock, RunsDueCallsInDeadlineOrderAndLeavesLaterOnes) {
    ManualClock clock;
    std::vector<int> fired;
    clock.callAfter(Ms(300), [&] { fired.push_back(3); });
    clock.callAfter(Ms(100), [&] { fired.push_back(1); });
    const auto cancelled = clock.callAfter(Ms(150), [&] { fired.push_back(99); });
    clock.callAfter(Ms(200), [&] {
        fired.push_back(2);
        // A call scheduled from inside a call still fires within the same advance when due.
        clock.callAfter(Ms(50), [&] { fired.push_back(25); });
    });
    clock.cancelCall(cancelled);
    clock.advance(Ms(260));
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 25}));
    EXPECT_EQ(clock.now(), Ms(260));
    EXPECT_EQ(clock.pendingCalls(), 1u);
    clock.runUntilIdle();
    EXPECT_EQ(fired.back(), 3);
    EXPECT_EQ(clock.now(), Ms(300));
}

TEST(SystemClock, SpeedCompressesDelays) {
    SystemClock fast(1000.0);
    bool fired = false;
    const auto start = std::chrono::steady_clock::now();
    fast.callAfter(Ms(20000), [&] { fired = true; });  // 20 s of schedule, 20 ms of real time
    ASSERT_TRUE(testing_support::spinUntil([&] { return fired; }, Ms(5000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(2000));
    EXPECT_GE(fast.now(), Ms(20000));
}

TEST(SystemClock, CancelledCallNeverRuns) {
    SystemClock fast(1000.0);
    bool fired = false, marker = false;
    const auto id = fast.callAfter(Ms(5000), [&] { fired = true; });
    fast.callAfter(Ms(10000), [&] { marker = true; });
    fast.cancelCall(id);
    ASSERT_TRUE(testing_support::spinUntil([&] { return marker; }, Ms(5000)));
    EXPECT_FALSE(fired);
}
