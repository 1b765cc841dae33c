// The whole workflow through ostrane-cli on the simulated cluster: upload, deploy, start, a validation
// round with bisection, cloud submissions, suggestions and the report PDF; a second round after the
// faulty node is fixed; and a node that goes away between start and validation. The first runs with
// the cloud on PostgreSQL, as a team's shared service runs. The nodes run the real workloads on this
// machine's CPUs: gpu-node-03 fails because its workloads really run out of memory.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "cli_process.h"
#include "support/certificate_check.h"
#include "testbed.h"

namespace {

// The value of a row of the report's metric table ("FP16 Compute 0.11 TFLOPS PASSED" in the PDF's text);
// negative when the row is missing or not measured.
double metricRow(const std::string& pdf, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(pdf, m, std::regex(name + R"(\s+([0-9]+(\.[0-9]+)?(e-?[0-9]+)?)\s)"))) return -1;
    return std::stod(m[1]);
}

// A round of the real workloads on four nodes: 2.5 minutes, 5 with the bisection of a failing node, on a
// 2-core machine that other builds load (bench/testbed_round/profile says where the time goes).
constexpr std::chrono::seconds kRoundLimit{900};

// The PDF's text with every run of blanks and line breaks as one blank: a table cell's text wraps.
std::string flowing(const std::string& text) { return std::regex_replace(text, std::regex(R"(\s+)"), " "); }

class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = Testbed::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    }
};

TEST_F(CliEndToEnd, FailingInferenceNodeIsIsolatedThenTheFixedClusterIsCertified) {
    Testbed bed({.nodes = 4,
                 .profiles = {"healthy-8gpu", "healthy-8gpu", "failing-inference", "healthy-8gpu"},
                 .cloud = true,
                 .cloudDatabase = "postgresql"});
    const std::string report1 = bed.state() + "/round1.pdf";
    const std::string report2 = bed.state() + "/round2.pdf";
    // Each round's certificate beside its report, checked against the schema.
    auto certificateOf = [&](const std::string& report) {
        return report.substr(0, report.size() - 4) + ".json";
    };

    const CliRun round1 = runCli(bed,
                                 {"run", "--hosts", QString::fromStdString(bed.hostsFile()), "--report",
                                  QString::fromStdString(report1), "--report",
                                  QString::fromStdString(certificateOf(report1))},
                                 {}, kRoundLimit);
    recordWallTime("round 1 (4 nodes, gpu-node-03 failing)", round1.wallTime);
    EXPECT_EQ(round1.exitCode, 1) << round1.output;
    EXPECT_TRUE(contains(round1.output, "Isolated failing IP: gpu-node-03")) << round1.output;
    EXPECT_FALSE(contains(round1.output, "Isolated failing IP: gpu-node-01"));

    // The cloud holds the round: step submissions, the failing node's logs and a suggestion for it.
    EXPECT_NE(cloudQuery(bed, "SELECT count(*) FROM step_submissions"), "0");
    EXPECT_NE(cloudQuery(bed,
                         "SELECT count(*) FROM logs WHERE node_id = 'gpu-node-03' AND status = 'FAILED' "
                         "AND test_id LIKE 'inference.llama2_70b%'"),
              "0");
    // The failure is the kernel's: the OOM killer ended the test's process at the node's memory limit.
    EXPECT_NE(cloudQuery(bed,
                         "SELECT count(*) FROM logs WHERE node_id = 'gpu-node-03' AND test_id = "
                         "'inference.llama2_70b.single_node' AND error_message LIKE "
                         "'%Memory cgroup out of memory: Killed process%'"),
              "0")
        << cloudQuery(bed,
                      "SELECT test_id, error_message FROM logs WHERE node_id = 'gpu-node-03' AND status != "
                      "'PASSED'");
    // The healthy nodes measured their figures (the checkpoint the round distributed was loaded).
    EXPECT_NE(cloudQuery(bed,
                         "SELECT count(*) FROM logs WHERE node_id = 'gpu-node-01' AND test_id = "
                         "'inference.llama31_8b.single_node' AND status = 'PASSED' AND "
                         "(metrics::json ->> 'tokens_per_second')::float8 > 0 AND raw_output LIKE "
                         "'%from checkpoint /mnt/shared/models/llama31_8b%'"),
              "0")
        << cloudQuery(bed,
                      "SELECT raw_output FROM logs WHERE node_id = 'gpu-node-01' AND test_id = "
                      "'inference.llama31_8b.single_node'");
    EXPECT_NE(
        cloudQuery(bed, "SELECT count(*) FROM suggestions WHERE node_id = 'gpu-node-03' AND rule_id = 'oom'"),
        "0");
    // A healthy node fails only the multi-node tests whose rank on gpu-node-03 the kernel killed, and says
    // so; none of its suggestions is about its own memory or a test of its own.
    EXPECT_EQ(cloudQuery(bed,
                         "SELECT count(*) FROM logs WHERE node_id = 'gpu-node-01' AND status IN ('FAILED', "
                         "'ERROR') AND (test_id NOT LIKE '%.multi_node' OR error_message NOT LIKE "
                         "'%gpu-node-03%')"),
              "0")
        << cloudQuery(bed,
                      "SELECT test_id, error_message FROM logs WHERE node_id = 'gpu-node-01' AND status IN "
                      "('FAILED', 'ERROR')");
    EXPECT_EQ(cloudQuery(bed,
                         "SELECT count(*) FROM suggestions WHERE node_id = 'gpu-node-01' AND "
                         "(rule_id = 'oom' OR test_id NOT LIKE '%.multi_node')"),
              "0");

    const std::string pdf1 = pdfText(report1);
    ASSERT_FALSE(pdf1.empty()) << "no readable report at " << report1;
    EXPECT_TRUE(contains(pdf1, "gpu-node-03")) << pdf1;
    EXPECT_TRUE(contains(pdf1, "inference.llama2_70b")) << pdf1;
    EXPECT_TRUE(contains(pdf1, "NOT CERTIFIED")) << pdf1;
    // The report quotes the failure as measured: the kill, the node's limit and the kernel's words (the
    // cell ends in an ellipsis where the kernel's report goes on).
    EXPECT_TRUE(contains(flowing(pdf1),
                         "was killed by SIGKILL without a result - out of memory: the workloads of "
                         "this node are limited to"))
        << pdf1;
    EXPECT_TRUE(contains(flowing(pdf1), "MiB; Memory cgroup out of")) << pdf1;
    const CertificateCheck certificate1 = checkCertificate(certificateOf(report1));
    EXPECT_TRUE(certificate1.valid()) << certificate1.problems;

    // The node is repaired between rounds.
    const auto fixed = bed.command({"profile", "gpu-node-03", "healthy-8gpu"});
    ASSERT_EQ(fixed.exitCode, 0) << fixed.output;

    const CliRun round2 = runCli(bed,
                                 {"run", "--hosts", QString::fromStdString(bed.hostsFile()), "--report",
                                  QString::fromStdString(report2), "--report",
                                  QString::fromStdString(certificateOf(report2))},
                                 {}, kRoundLimit);
    recordWallTime("round 2 (4 healthy nodes)", round2.wallTime);
    EXPECT_EQ(round2.exitCode, 0) << round2.output;
    EXPECT_FALSE(contains(round2.output, "Isolated failing IP")) << round2.output;
    const std::string pdf2 = pdfText(report2);
    ASSERT_FALSE(pdf2.empty()) << "no readable report at " << report2;
    EXPECT_TRUE(contains(pdf2, "CERTIFIED")) << pdf2;
    EXPECT_FALSE(contains(pdf2, "NOT CERTIFIED")) << pdf2;
    // The metric table holds what the workloads measured on the nodes' CPUs.
    EXPECT_GT(metricRow(pdf2, "FP16 Compute"), 0.0) << pdf2;
    EXPECT_GT(metricRow(pdf2, "HBM Bandwidth"), 0.0) << pdf2;
    const CertificateCheck certificate2 = checkCertificate(certificateOf(report2));
    EXPECT_TRUE(certificate2.valid()) << certificate2.problems;
}

TEST_F(CliEndToEnd, NodeStoppedBeforeValidationIsDroppedFromThePreflight) {
    Testbed bed({.nodes = 4, .profiles = {}, .cloud = true});
    bool stopped = false;
    std::string stopOutput;
    // Once the agents are up, the fourth node goes away before the round starts: the program is held
    // while the node stops, so the round cannot begin first.
    const auto hook = [&](const std::string& line, qint64 pid) {
        if (stopped) return;
        if (!contains(line, "Start Agents completed.") &&
            !contains(line, "All agents started. Ready for validation."))
            return;
        stopped = true;
        ::kill(static_cast<pid_t>(pid), SIGSTOP);
        const auto outcome = bed.command({"node", "stop", "gpu-node-04"});
        stopOutput = outcome.output + " exit " + std::to_string(outcome.exitCode);
        ::kill(static_cast<pid_t>(pid), SIGCONT);
    };
    const CliRun run =
        runCli(bed, {"run", "--hosts", QString::fromStdString(bed.hostsFile())}, hook, kRoundLimit);
    recordWallTime("round with a node stopped before validation", run.wallTime);
    ASSERT_TRUE(stopped) << "the agents never all started:\n" << run.output;
    EXPECT_TRUE(contains(stopOutput, "exit 0")) << stopOutput;
    EXPECT_TRUE(contains(run.output, "Validation node set: active 3/4")) << run.output;
    EXPECT_TRUE(contains(run.output, "(dropped: " + bed.nodeIp(4) + ")")) << run.output;
    // The three remaining healthy nodes pass.
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
