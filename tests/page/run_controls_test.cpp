#include "page_fixture.h"

namespace page_testing {
namespace {

TEST(RunControls, FormatElapsed) {
    const std::vector<std::pair<Ms, std::string>> cases{{Ms(0), "0s"},
                                                        {Ms(999), "0s"},
                                                        {Ms(59999), "59s"},
                                                        {Ms(65000), "1m 5s"},
                                                        {Ms(3600000), "1h 0m 0s"},
                                                        {Ms(3725000), "1h 2m 5s"},
                                                        {Ms(90061000), "25h 1m 1s"},
                                                        {Ms(-5000), "0s"}};
    for (const auto& [elapsed, text] : cases)
        EXPECT_EQ(PrototypePageState::_formatElapsed(elapsed), text) << elapsed.count();
}

TEST(RunControls, ProgressRounding) {
    const std::vector<std::tuple<double, int, bool>> cases{
        {0.996, 100, true}, {0.994, 99, false}, {1.3, 100, true}, {-0.2, 0, false}, {0.5, 50, false}};
    for (const auto& [progress, percent, complete] : cases) {
        const auto shown = PrototypePageState::_progressDisplay(progress);
        EXPECT_EQ(shown.percent, percent) << progress;
        EXPECT_EQ(shown.complete, complete) << progress;
    }
}

class Controls : public PageFixture {};

TEST_F(Controls, ResolveNodeIp) {
    page->_clusterIps = {"10.0.0.1", "10.0.0.2"};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"gpu-node-02", "10.0.0.2"},
        {"host gpu-node-1 x", "10.0.0.1"},
        {"gpu-node-3", "gpu-node-3"},
        {"gpu-node-0", "gpu-node-0"},
        {"GPU-NODE-01", "GPU-NODE-01"},
        {"10.0.0.9", "10.0.0.9"},
        {"gpu-node-99999999999999999999", "gpu-node-99999999999999999999"}};
    for (const auto& [name, address] : cases) EXPECT_EQ(page->_resolveNodeIp(name), address) << name;
}

TEST_F(Controls, PausingTwiceForTenSecondsAddsTwentySeconds) {
    for (int i = 0; i < 2; ++i) {
        page->_togglePause();
        EXPECT_TRUE(page->_paused);
        EXPECT_EQ(page->_pauseStartedAt, clock.now());
        clock.advance(Ms(10000));
        page->_togglePause();
        EXPECT_FALSE(page->_pauseStartedAt);
        clock.advance(Ms(3000));
    }
    EXPECT_EQ(page->_pausedTotal, Ms(20000));
}

TEST_F(Controls, StopResetsTheRunState) {
    page->_sessionId = "sess-1";
    page->_actionStates[FlowAction::runValidation] = ActionState::inProgress;
    page->_runPhaseLabel = "[2/2] Running validation...";
    page->_runStartedAt = Ms(5);
    page->_runElapsed = Ms(4000);
    page->_timelineSteps[0].status = "running";
    page->_timelineSteps[0].startTime = Ms(5);
    page->_togglePause();
    page->_stopValidation();
    EXPECT_EQ(page->actionState(FlowAction::runValidation), ActionState::available);
    EXPECT_FALSE(page->_paused);
    EXPECT_EQ(page->_pausedTotal, Ms(0));
    EXPECT_FALSE(page->_runPhaseLabel);
    EXPECT_FALSE(page->_runStartedAt);
    EXPECT_EQ(page->_runElapsed, Ms(0));
    EXPECT_EQ(page->_timelineSteps[0].status, "pending");
    EXPECT_FALSE(page->_timelineSteps[0].startTime);
    EXPECT_EQ(api->stopContainersCalls, 1);
    EXPECT_EQ(api->count("cancelSession"), 1);
}

}  // namespace
}  // namespace page_testing
