/*
 * Checks the rules that turn validation results and report text into advisory findings, and the
 * section that carries those findings into the report. A table of cases runs through
 * _buildAdvisoryFindings, which reads kernel versions, VRAM, training throughput, MFU and
 * collective bandwidth from the entries. _appendAdvisorySection is then tested with results that
 * fire one rule and with none. The last tests take the two value readers alone, _extractVramUsedMb
 * and _asDouble, where mixed input formats are resolved.
 */
#include <gtest/gtest.h>

#include "page/local_report.h"

using namespace local_report;

namespace {

// Builds one result entry. The node is taken as Json and not as a string so that a case can pass
// null, which the findings show as "unknown".
Json result(const std::string& testId, const Json& node, Json metrics = Json::object(),
            const std::string& rawOutput = "", const std::string& status = "PASSED") {
    return Json{{"test_id", testId},
                {"node", node},
                {"status", status},
                {"metrics", std::move(metrics)},
                {"raw_output", rawOutput}};
}

Json vram(double mb) { return Json{{"vram_used_mb", mb}}; }
Json tokens(double perSecond) { return Json{{"tokens_per_second", perSecond}}; }
Json bus(double gbps) { return Json{{"bus_bandwidth_gbps", gbps}}; }

// The tails start with the bracket that closes the list of values in each finding. Kernel versions
// are gathered from the report text and the raw outputs together, then sorted without duplicates,
// so -91 is listed before -94 whatever the input order. A single version gives no finding.
const std::string kernelTail = "). Standardize kernel versions for production consistency.";
// VRAM needs both a large ratio and a large difference: 1000 and 4000 MB fire, while 600 and 2400
// MB have the same ratio of 4 but differ by just 1800. Failed entries are left out. A later entry
// for a node replaces its value but keeps its place, so 100 then 8000.5 on gpu-node-02 is printed
// first, as 8001.
const std::string vramTail = "). Verify identical workload path, allocator state, and background jobs.";
// Scaling pairs the single-node and multi-node results of one model, with 2_node counting as
// multi. From 1000 to 1015 tok/s is a gain of 1.5 % and weak; 1030 is 3 % and passes. The order of
// the entries does not matter, and the figures are printed as whole numbers.
const std::string scalingTail =
    " tok/s). Review inter-node communication overhead and gradient sync settings.";
// The MFU limit is inclusive: 0.95 is noted and 0.949 is not. Numeric text counts as a number,
// failed entries are skipped, and values are printed with three decimals.
const std::string mfuTail = "). Treat as suspicious and verify MFU definition/calculation.";
// The comparison is between distinct collectives, so the same one on two nodes gives no finding.
// 100, 100.5 and 101 lie within 1 % and fire; 100 to 250 do not. A bandwidth key whose value is
// not a number, such as "n/a", gives way to the next key.
const std::string bandwidthTail =
    "). Check whether shared backend/proxy path is masking per-collective behavior.";

// One table row. The findings are the complete expected output in order, and an empty list means
// that no rule may fire; the name appears in the failure message.
struct AdvisoryCase {
    const char* name;
    std::string markdown;
    std::vector<Json> results;
    std::vector<std::string> findings;
};

// Most rows isolate one rule by supplying data for it alone. The last row feeds all five and so
// fixes their order: kernel, VRAM, scaling, MFU, bandwidth, whatever the order of the entries.
std::vector<AdvisoryCase> advisoryCases() {
    return {
        {"kernel versions differ between nodes, listed sorted",
         "",
         {result("health.1.1", "gpu-node-01", {}, "Linux gpu1 5.15.0-94-generic #104 SMP x86_64"),
          result("health.1.1", "gpu-node-02", {}, "kernel: 5.15.0-91-generic")},
         {"Kernel version mismatch detected across nodes (5.15.0-91-generic, 5.15.0-94-generic" +
          kernelTail}},
        {"the same kernel everywhere",
         "Kernel 5.15.0-91-generic on all nodes",
         {result("health.1.1", "gpu-node-01", {}, "5.15.0-91-generic"),
          result("health.1.1", "gpu-node-02", {}, "5.15.0-91-generic")},
         {}},
        {"a kernel in the report text and another in a raw output",
         "Nodes run 6.8.0-1015-nvidia.",
         {result("health.1.1", "gpu-node-01", {}, "6.5.0-35-generic")},
         {"Kernel version mismatch detected across nodes (6.5.0-35-generic, 6.8.0-1015-nvidia" + kernelTail}},
        {"VRAM 1000 and 4000 MB: ratio 4, difference 3000",
         "",
         {result("stress.memory", "gpu-node-01", vram(1000)),
          result("stress.memory", "gpu-node-02", vram(4000))},
         {"Large `stress.memory` VRAM usage asymmetry detected (gpu-node-01: 1000 MB, gpu-node-02: 4000 MB" +
          vramTail}},
        {"VRAM 600 and 2400 MB: ratio 4 but difference 1800",
         "",
         {result("stress.memory", "gpu-node-01", vram(600)),
          result("stress.memory", "gpu-node-02", vram(2400))},
         {}},
        {"VRAM of a failed stress.memory entry is not counted",
         "",
         {result("stress.memory", "gpu-node-01", vram(1000)),
          result("stress.memory", "gpu-node-02", vram(4000), "", "FAILED")},
         {}},
        {"VRAM: a later entry replaces the node's value in its first place, rounded",
         "",
         {result("stress.memory", "gpu-node-02", vram(100)), result("stress.memory", Json(), vram(900.4)),
          result("stress.memory", "gpu-node-02", vram(8000.5))},
         {"Large `stress.memory` VRAM usage asymmetry detected (gpu-node-02: 8001 MB, unknown: 900 MB" +
          vramTail}},
        {"training scales 1000 to 1015 tok/s: weak",
         "",
         {result("training.llama31_8b.single_node", "gpu-node-01", tokens(1000)),
          result("training.llama31_8b.multi_node", "gpu-node-01", tokens(1015))},
         {"Training scaling for `llama31_8b` is weak (single=1000 tok/s, multi=1015" + scalingTail}},
        {"training scales 1000 to 1030 tok/s: fine",
         "",
         {result("training.llama31_8b.single_node", "gpu-node-01", tokens(1000)),
          result("training.llama31_8b.multi_node", "gpu-node-01", tokens(1030))},
         {}},
        {"training 2_node counts as multi, tokens given as text",
         "",
         {result("training.gpt.2_node", "gpu-node-01", Json{{"tokens_per_second", "500.4"}}),
          result("training.gpt.single_node", "gpu-node-01", tokens(600))},
         {"Training scaling for `gpt` is weak (single=600 tok/s, multi=500" + scalingTail}},
        {"MFU 0.95 and \"0.97\" are noted, 0.949 and a failed entry are not",
         "",
         {result("training.a.single_node", "gpu-node-01", Json{{"mfu", 0.95}}),
          result("training.b.multi_node", "gpu-node-01", Json{{"mfu", 0.949}}),
          result("training.c.single_node", "gpu-node-01", Json{{"mfu", "0.97"}}),
          result("training.d.single_node", "gpu-node-01", Json{{"mfu", 0.99}}, "", "FAILED")},
         {"MFU values near 1.0 detected (training.a.single_node (0.950), training.c.single_node (0.970)" +
          mfuTail}},
        {"only stress.nccl_intra among the collectives",
         "",
         {result("stress.nccl_intra", "gpu-node-01", bus(100)),
          result("stress.nccl_intra", "gpu-node-02", bus(100))},
         {}},
        {"three collectives within 1 % of each other, fallback keys",
         "",
         {result("stress.nccl_intra", "gpu-node-01", Json{{"bus_bandwidth_gbps_avg", 100.0}}),
          result("burn_in.allreduce", "gpu-node-01", Json{{"bus_bandwidth_gbps", "100.5"}}),
          result("burn_in.alltoall", "gpu-node-01",
                 Json{{"bus_bandwidth_gbps_avg", "n/a"}, {"bandwidth_gbps", 101}})},
         {"Bandwidth values are nearly identical across distinct collectives (stress.nccl_intra=100.00, "
          "burn_in.allreduce=100.50, burn_in.alltoall=101.00" +
          bandwidthTail}},
        {"four collectives far apart",
         "",
         {result("stress.nccl_intra", "gpu-node-01", bus(100)),
          result("burn_in.allreduce", "gpu-node-01", bus(150)),
          result("burn_in.alltoall", "gpu-node-01", bus(200)),
          result("burn_in.gpudirect_rdma", "gpu-node-01", bus(250))},
         {}},
        {"every rule at once, in rule order",
         "5.15.0-91-generic",
         {result("health.1.1", "gpu-node-02", {}, "5.15.0-94-generic"),
          result("stress.memory", "gpu-node-01", vram(1000)),
          result("stress.memory", "gpu-node-02", vram(4000)),
          result("training.m.single_node", "gpu-node-01", Json{{"tokens_per_second", 10}, {"mfu", 1.0}}),
          result("training.m.multi_node", "gpu-node-01", tokens(10)),
          result("stress.nccl_intra", "gpu-node-01", bus(50)),
          result("burn_in.allreduce", "gpu-node-01", bus(50)),
          result("burn_in.gpudirect_rdma", "gpu-node-01", bus(50))},
         {"Kernel version mismatch detected across nodes (5.15.0-91-generic, 5.15.0-94-generic" + kernelTail,
          "Large `stress.memory` VRAM usage asymmetry detected (gpu-node-01: 1000 MB, gpu-node-02: 4000 MB" +
              vramTail,
          "Training scaling for `m` is weak (single=10 tok/s, multi=10" + scalingTail,
          "MFU values near 1.0 detected (training.m.single_node (1.000)" + mfuTail,
          "Bandwidth values are nearly identical across distinct collectives (stress.nccl_intra=50.00, "
          "burn_in.allreduce=50.00, burn_in.gpudirect_rdma=50.00" +
              bandwidthTail}},
    };
}

}  // namespace

TEST(AdvisoryFindings, EachRuleFiresOnlyOnItsCases) {
    for (const AdvisoryCase& c : advisoryCases()) {
        // Comparing whole vectors also catches an extra finding. EXPECT_EQ lets the remaining rows
        // run after a mismatch.
        EXPECT_EQ(_buildAdvisoryFindings(c.markdown, c.results), c.findings) << c.name;
    }
}

TEST(AdvisoryFindings, SectionIsAppendedAfterTheTrimmedReport) {
    const std::vector<Json> results{result("stress.memory", "gpu-node-01", vram(1000)),
                                    result("stress.memory", "gpu-node-02", vram(4000))};
    // Trailing spaces and newlines of the report are cut first, so exactly one blank line stands
    // between the body and the new heading. The section itself ends with a blank line.
    EXPECT_EQ(
        _appendAdvisorySection("# Report\n\nBody text.  \n\n\n", results),
        "# Report\n\nBody text.\n\n"
        "## Advisory Findings (Auto)\n"
        "\n"
        "These are **non-blocking** findings detected from validation telemetry and report content. They "
        "should be reviewed before production rollout.\n"
        "\n"
        "- Large `stress.memory` VRAM usage asymmetry detected (gpu-node-01: 1000 MB, gpu-node-02: 4000 MB" +
            vramTail +
            "\n"
            "\n");
}

TEST(AdvisoryFindings, ReportStaysUnchangedWhenItHasTheSectionOrNoRuleFires) {
    const std::vector<Json> firing{result("stress.memory", "gpu-node-01", vram(1000)),
                                   result("stress.memory", "gpu-node-02", vram(4000))};
    const std::string cloudReport =
        "# Cloud report\n\n## Advisory Findings (Auto)\n\n- earlier finding\n  \n";
    // These results would fire the VRAM rule, so it is the existing heading that prevents a second
    // section. The text comes back with its trailing blanks, because trimming belongs to the
    // appending alone.
    EXPECT_EQ(_appendAdvisorySection(cloudReport, firing), cloudReport);
    const std::string quiet = "# Report\n\nAll good.\n   \n";
    EXPECT_EQ(_appendAdvisorySection(quiet, {}), quiet);
}

TEST(AdvisoryFindings, VramIsReadFromMetricsThenFromRawOutput) {
    struct Case {
        const char* name;
        Json metrics;
        std::string raw;
        std::optional<double> mb;
    };
    // The average metric wins over the plain one, and the raw output is read when neither gives a
    // usable value. Units are binary: 79.5 GiB is 79.5 * 1024 = 81408 MB, and 1073741824 bytes are
    // 1024 MB. Among several lines the largest counts after conversion, so 3000 mb beats 2 GB =
    // 2048. The "VRAM total" figure is ignored, letter case does not matter, and metrics that are
    // not an object give nullopt.
    const std::vector<Case> cases{
        {"average metric first", Json{{"vram_used_mb_avg", 1234.5}, {"vram_used_mb", 99}}, "", 1234.5},
        {"plain metric, as text", Json{{"vram_used_mb", "2048"}}, "", 2048.0},
        {"a zero metric falls through to the output", Json{{"vram_used_mb_avg", 0}}, "VRAM used: 512 MiB",
         512.0},
        {"GiB line", Json::object(), "stress ok\nVRAM used: 79.5 GiB\n", 81408.0},
        {"largest of several lines", Json::object(), "vram used 2 GB\nVRAM Used: 3000 mb\n", 3000.0},
        {"bytes line", Json::object(), "vram used (b): 1073741824", 1024.0},
        {"bytes with '='", Json::object(), "VRAM total 80 GiB, VRAM used (B)= 2147483648", 2048.0},
        {"no figure", Json::object(), "VRAM check passed", std::nullopt},
        {"metrics not an object", Json("x"), "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(_extractVramUsedMb(c.metrics, c.raw), c.mb) << c.name;
}

TEST(AdvisoryFindings, AsDoubleTakesNumbersAndNumericText) {
    // Text is accepted when all of it is a number once outer spaces are removed, exponents
    // included. A boolean is not read as 1, and null, arrays and empty text give nullopt instead
    // of 0, so a missing value cannot pass for a measured zero.
    const std::vector<std::pair<Json, std::optional<double>>> cases{
        {Json(3), 3.0},           {Json(2.5), 2.5},
        {Json("0.97"), 0.97},     {Json(" 12 "), 12.0},
        {Json("1e3"), 1000.0},    {Json("abc"), std::nullopt},
        {Json(""), std::nullopt}, {Json(true), std::nullopt},
        {Json(), std::nullopt},   {Json::array({1}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(_asDouble(value), expected) << value.dump();
}
