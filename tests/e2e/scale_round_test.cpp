// A round on more nodes than the other end-to-end tests use, with the workloads answered from the agents'
// profiles, so that what is measured is the application's own fan-out: every node deployed, started and
// validated, and the summaries kept in the order of the host list. bench/scale measures the same round
// on many more nodes.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli_process.h"
#include "testbed.h"

namespace {

constexpr int kNodes = 8;
// Preparation and a simulated round on eight nodes take about a minute on a loaded 2-core machine.
constexpr std::chrono::seconds kRoundLimit{600};

// The node of every "  {verb} NODE: {word}" summary line, in the order the log has them.
std::vector<std::string> summaryNodes(const std::string& output, const std::string& verb,
                                      const std::string& word) {
    std::vector<std::string> nodes;
    const std::regex line("^  " + verb + " (\\S+): " + word + "(\\s|$)");
    std::istringstream lines(output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) nodes.push_back(m[1]);
    }
    return nodes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScaleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = Testbed::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    }
};

TEST_F(ScaleEndToEnd, EightHealthyNodesAreCertifiedWithSummariesInNodeOrder) {
    const auto upStarted = std::chrono::steady_clock::now();
    Testbed bed({.nodes = kNodes, .profiles = {}, .cloud = true, .simulatedWorkloads = true});
    recordWallTime("testbed up (8 nodes)", upStarted);
    const std::string report = bed.state() + "/scale-round.md";
    std::remove(report.c_str());

    const CliRun run = runCli(bed,
                              {"run", "--hosts", QString::fromStdString(bed.hostsFile()), "--report",
                               QString::fromStdString(report)},
                              {}, kRoundLimit);
    recordWallTime("round on 8 nodes, simulated workloads", run.wallTime);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    std::vector<std::string> expected;
    for (int node = 1; node <= kNodes; ++node) expected.push_back(bed.nodeIp(node));
    EXPECT_EQ(summaryNodes(run.output, "Deploy", "verified"), expected) << run.output;
    EXPECT_EQ(summaryNodes(run.output, "Start", "running"), expected) << run.output;
    EXPECT_TRUE(contains(run.output, "Validation node set: active 8/8")) << run.output;
    EXPECT_FALSE(contains(run.output, "Isolated failing IP")) << run.output;

    const std::string markdown = readFile(report);
    ASSERT_FALSE(markdown.empty()) << "no report at " << report;
    EXPECT_TRUE(contains(markdown, "CERTIFIED")) << markdown;
    EXPECT_FALSE(contains(markdown, "NOT CERTIFIED")) << markdown;
    // Simulated answers: no node ran a workload.
    for (int node = 1; node <= kNodes; ++node) {
        const std::string runs = bed.state() + "/nodes/" + bed.nodeName(node) + "/workload-runs.log";
        EXPECT_TRUE(readFile(runs).empty()) << bed.nodeName(node) << " ran workloads:\n" << readFile(runs);
    }
}

}  // namespace
