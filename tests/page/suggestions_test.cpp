#include "page_fixture.h"

namespace page_testing {
namespace {

Json suggestion(Json testId, Json nodeId, const std::string& text = "Reseat the GPU") {
    Json s{{"suggestion", text}};
    if (!testId.is_null()) s["test_id"] = testId;
    if (!nodeId.is_null()) s["node_id"] = nodeId;
    return s;
}

ResolutionIssue issue(const std::string& testId, const std::string& node) {
    return ResolutionIssue{
        "ISS-" + testId + "-" + node, "validation", testId + " failed", {node}, std::nullopt};
}

TEST(SuggestionMatching, Table) {
    struct Case {
        const char* name;
        ResolutionIssue issue;
        Json suggestion;
        bool matches;
    };
    const ResolutionIssue gemm = issue("stress.gemm", "gpu-node-02");
    const std::vector<Case> cases{
        {"same test and node", gemm, suggestion("stress.gemm", "gpu-node-02"), true},
        {"other node", gemm, suggestion("stress.gemm", "gpu-node-03"), false},
        {"no node: any issue of the test", gemm, suggestion("stress.gemm", nullptr), true},
        {"no node, other test", gemm, suggestion("stress.hbm", nullptr), false},
        {"test id prefix of another", issue("stress.gemm2", "gpu-node-02"),
         suggestion("stress.gemm", nullptr), false},
        {"case and blanks ignored", gemm, suggestion("  STRESS.Gemm ", " GPU-NODE-02\n"), true},
        {"issue id case ignored",
         ResolutionIssue{" iss-STRESS.GEMM-gpu-node-02 ", "validation", "", {" GPU-node-02"}, std::nullopt},
         suggestion("stress.gemm", "gpu-node-02"), true},
        {"issue without nodes",
         ResolutionIssue{"ISS-stress.gemm-gpu-node-02", "validation", "", {}, std::nullopt},
         suggestion("stress.gemm", "gpu-node-02"), true},
        {"node differs but id ends with it",
         ResolutionIssue{"ISS-nccl-gpu-node-01", "validation", "", {"10.0.0.1"}, std::nullopt},
         suggestion("nccl", "gpu-node-01"), true},
        {"id equals iss-test", ResolutionIssue{"ISS-nccl", "validation", "", {}, std::nullopt},
         suggestion("nccl", nullptr), true},
        {"numeric ids as text", issue("7", "3"), suggestion(7, 3), true},
        {"no test id", gemm, suggestion(nullptr, "gpu-node-02"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrototypePageState::_suggestionMatches(c.issue, c.suggestion), c.matches) << c.name;
}

class Suggestions : public PageFixture {
protected:
    Suggestions() { page->_sessionId = "sess-1"; }
    bool consoleHas(const std::string& line) const {
        return std::find(host.console.begin(), host.console.end(), line) != host.console.end();
    }
};

TEST_F(Suggestions, PollsEveryTwoSecondsUntilEveryIssueHasOne) {
    page->_issues = {issue("a", "n1"), issue("b", "n2")};
    api->suggestionsAnswer = [](int attempt) {
        std::vector<Json> answer{suggestion("a", "n1", "fix a")};
        if (attempt >= 3) answer.push_back(suggestion("b", "n2", "fix b"));
        return answer;
    };
    auto running = start(page->_fetchSuggestions());
    EXPECT_TRUE(page->_fetchingSuggestions);
    EXPECT_EQ(api->suggestionCalls, 1);  // no wait before the first attempt
    EXPECT_EQ(page->_issues[0].suggestion, std::optional<std::string>("fix a"));
    EXPECT_FALSE(page->_issues[1].suggestion);
    clock.advance(Ms(1999));
    EXPECT_EQ(api->suggestionCalls, 1);
    clock.advance(Ms(2001));
    ASSERT_TRUE(running->done);
    EXPECT_EQ(api->suggestionCalls, 3);
    EXPECT_EQ(page->_issues[1].suggestion, std::optional<std::string>("fix b"));
    EXPECT_FALSE(page->_fetchingSuggestions);
    EXPECT_TRUE(consoleHas("[suggestions] matchedAny=true unresolved=0"));
    EXPECT_TRUE(consoleHas("[suggestions] no match for issue ISS-b-n2"));
}

TEST_F(Suggestions, GivesUpAfterSixtyAttemptsAndKeepsWhatMatched) {
    page->_issues = {issue("a", "n1"), issue("b", "n2")};
    api->suggestionsAnswer = [](int attempt) {
        if (attempt == 5) throw std::runtime_error("503");
        return std::vector<Json>{suggestion("a", "n1", "fix a")};
    };
    auto running = start(page->_fetchSuggestions());
    clock.advance(Ms(2000 * 59 - 1));
    EXPECT_EQ(api->suggestionCalls, 59);
    EXPECT_TRUE(page->_fetchingSuggestions);
    clock.advance(Ms(1));
    ASSERT_TRUE(running->done);
    EXPECT_EQ(api->suggestionCalls, 60);
    EXPECT_TRUE(consoleHas("[suggestions] Failed to fetch (attempt 5): 503"));
    EXPECT_EQ(host.console.back(), "[suggestions] exhausted all 60 attempts without match");
    EXPECT_FALSE(page->_fetchingSuggestions);
    EXPECT_EQ(page->_issues[0].suggestion, std::optional<std::string>("fix a"));
    clock.advance(Ms(60000));
    EXPECT_EQ(api->suggestionCalls, 60);
}

TEST_F(Suggestions, WithoutIssuesTheLoopRunsAllAttempts) {
    api->suggestionsAnswer = [](int) { return std::vector<Json>{suggestion("a", "n1")}; };
    auto running = start(page->_fetchSuggestions());
    clock.advance(Ms(2000 * 59));
    EXPECT_TRUE(running->done);
    EXPECT_EQ(api->suggestionCalls, 60);
}

TEST_F(Suggestions, IssuesAddedDuringTheLoopAreMatchedAtTheNextAttempt) {
    api->suggestionsAnswer = [](int) { return std::vector<Json>{suggestion("a", "n1", "fix a")}; };
    auto running = start(page->_fetchSuggestions());
    page->_issues = {issue("a", "n1")};
    clock.advance(Ms(2000));
    EXPECT_TRUE(running->done);
    EXPECT_EQ(page->_issues[0].suggestion, std::optional<std::string>("fix a"));
}

TEST_F(Suggestions, ASecondCallWhileOneRunsDoesNothing) {
    page->_issues = {issue("a", "n1")};
    auto first = start(page->_fetchSuggestions());
    auto second = start(page->_fetchSuggestions());
    EXPECT_TRUE(second->done);
    EXPECT_EQ(api->suggestionCalls, 1);
    clock.advance(Ms(2000));
    EXPECT_EQ(api->suggestionCalls, 2);
}

TEST_F(Suggestions, ThePageGoingAwayEndsTheLoopWithoutTouchingIt) {
    page->_issues = {issue("a", "n1")};
    auto running = start(page->_fetchSuggestions());
    clock.advance(Ms(2000));
    EXPECT_EQ(api->suggestionCalls, 2);
    page->dispose();
    api->suggestionsAnswer = [](int) { return std::vector<Json>{suggestion("a", "n1")}; };
    clock.advance(Ms(10000));
    EXPECT_TRUE(running->done);
    EXPECT_EQ(api->suggestionCalls, 2);
    EXPECT_TRUE(page->_fetchingSuggestions);  // left as it was
    EXPECT_FALSE(page->_issues[0].suggestion);
}

TEST_F(Suggestions, GaugesTakeOnlyPositiveCloudFigures) {
    page->_fp16Tflops = 11;
    page->_hbmBandwidthGbps = 22;
    api->summaryAnswer = [] {
        return Json{{"fp16_tflops", 0}, {"hbm_bw_gbps", nullptr}, {"interconnect_bw_gbps", 450.5}};
    };
    run(page->_updateGaugesFromCloud());
    EXPECT_EQ(page->_fp16Tflops, 11);
    EXPECT_EQ(page->_hbmBandwidthGbps, 22);
    EXPECT_EQ(page->_interconnectBwGbps, 450.5);
    EXPECT_EQ(page->_ncclBwGbps, 0);

    api->summaryAnswer = []() -> Json { throw std::runtime_error("cloud down"); };
    run(page->_updateGaugesFromCloud());
    EXPECT_EQ(host.console.back(), "[gauges] fetchSummaryMetrics failed: cloud down");
    EXPECT_EQ(page->_interconnectBwGbps, 450.5);
}

}  // namespace
}  // namespace page_testing
