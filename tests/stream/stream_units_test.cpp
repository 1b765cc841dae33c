#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "stream_access.h"
#include "support/run_task.h"

using Access = ValidationStreamTestAccess;

TEST(PeerAddressPriority, RanksByTheFirstMatchingRow) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"192.168.1.20", 10}, {"10.42.0.7", 70},   {"10.0.0.5", 20},     {"10.4.2.1", 20},
        {"172.17.0.1", 80},   {"172.18.3.4", 80},  {"172.16.0.1", 30},   {"172.20.1.1", 30},
        {"172.31.9.9", 30},   {"172.15.0.1", 60},  {"172.32.0.1", 60},   {"172.40.1.1", 60},
        {"172.x.1.1", 60},    {"172.", 60},        {"169.254.10.1", 90}, {"8.8.8.8", 50},
        {"100.64.0.1", 50},   {"192.169.0.1", 50},
    };
    for (const auto& [address, priority] : cases) EXPECT_EQ(Access::priority(address), priority) << address;
}

TEST(PeerAddressPriority, RecognisesIpv4LiteralsOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.0.0.5", true},   {"0.0.0.0", true},    {"255.255.255.255", true}, {"010.1.1.1", true},
        {"256.1.1.1", false}, {"1.2.3", false},     {"1.2.3.4.5", false},      {"1.2..4", false},
        {"a.b.c.d", false},   {"1.2.3.-4", false},  {"+1.2.3.4", false},       {" 1.2.3.4", false},
        {"1.2.3.4'", false},  {"0x1.2.3.4", false}, {"1.2.3.0004", false},     {"", false},
        {"node-a", false},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(Access::isIpv4Literal(text), literal) << text;
}

TEST(PeerAddressCandidates, FromTheAddressListing) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"127.0.1.1 172.17.0.1 10.0.0.5 192.168.1.20\n", {"192.168.1.20", "10.0.0.5", "172.17.0.1"}},
        // Repeats keep their first place; loopback and impossible numbers never become candidates.
        {"10.0.0.5 127.0.0.1 10.0.0.5 999.1.1.1 fe80::1", {"10.0.0.5"}},
        // Equal priorities in ascending string order; at most four.
        {"10.0.0.9 10.0.0.10 8.8.8.8 192.168.0.2 169.254.1.1 10.1.0.1",
         {"192.168.0.2", "10.0.0.10", "10.0.0.9", "10.1.0.1"}},
        {"", {}},
        {"no addresses here", {}},
    };
    for (const auto& [output, expected] : cases)
        EXPECT_EQ(Access::candidatesFromOutput(output), expected) << output;
}

TEST(WorkerHealth, HealthUrlOfAWorkerUrl) {
    EXPECT_EQ(Access::healthUrl("http://localhost:41234/"), "http://localhost:41234/health");
    EXPECT_EQ(Access::healthUrl("http://10.0.0.5:9200"), "http://10.0.0.5:9200/health");
}

TEST(PeerProbe, CommandCarriesOnlyAnAddressAndAPort) {
    const std::string expected =
        "TARGET_IP='10.0.0.5' TARGET_PORT='22' python3 - <<'PY'\n"
        "import os\nimport socket\n"
        "ip = os.environ.get('TARGET_IP', '').strip()\n"
        "port = int(os.environ.get('TARGET_PORT', '22'))\n"
        "sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
        "sock.settimeout(1.5)\n"
        "try:\n    sock.connect((ip, port))\n    print('OK')\n"
        "except Exception:\n    print('FAIL')\n"
        "finally:\n    sock.close()\nPY";
    EXPECT_EQ(Access::probeCommand("10.0.0.5", 22), expected);
    EXPECT_FALSE(Access::probeCommand("10.0.0.5' ; touch /tmp/x ; '", 22));
    EXPECT_FALSE(Access::probeCommand("node-a", 22));
    EXPECT_FALSE(Access::probeCommand("10.0.0.5", 0));
    EXPECT_FALSE(Access::probeCommand("10.0.0.5", 70000));
}

TEST(ValidationNodeSet, IdentifiersFollowTheUploadedPositions) {
    ManualClock clock;
    CloudOstraneApi api("http://127.0.0.1:9", clock);
    api.uploadedHosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    api.workerHosts = {"10.0.0.1", "10.0.0.3"};
    api.workerUrls = {"http://localhost:1/", "http://localhost:3/"};
    EXPECT_EQ(Access::workerNodeIds(api), (std::vector<std::string>{"gpu-node-01", "gpu-node-03"}));

    // A host that is not among the uploaded ones takes its worker position.
    api.workerHosts = {"10.9.9.9", "10.0.0.3"};
    EXPECT_EQ(Access::workerNodeIds(api), (std::vector<std::string>{"gpu-node-01", "gpu-node-03"}));
    api.workerHosts = {"10.0.0.3", "10.9.9.9"};
    EXPECT_EQ(Access::workerNodeIds(api), (std::vector<std::string>{"gpu-node-03", "gpu-node-02"}));

    std::vector<std::string> many;
    for (int i = 1; i <= 11; ++i) many.push_back("10.0.1." + std::to_string(i));
    api.uploadedHosts = many;
    api.workerHosts = {many[10]};
    api.workerUrls = {"http://localhost:11/"};
    EXPECT_EQ(Access::workerNodeIds(api), (std::vector<std::string>{"gpu-node-11"}));
}

TEST(ValidationNodeSet, PreflightEventNamesActiveAndDroppedHosts) {
    ManualClock clock;
    CloudOstraneApi api("http://127.0.0.1:9", clock);
    api.uploadedHosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    api.workerHosts = {"10.0.0.1", "10.0.0.3"};
    api.workerUrls = {"http://localhost:1/", "http://localhost:3/"};
    const ValidationEvent event = Access::preflightEvent(api);
    EXPECT_EQ(event.type, "step_start");
    EXPECT_EQ(event.step, "preflight.nodes");
    EXPECT_FALSE(event.status);
    EXPECT_EQ(event.message,
              "Validation node set: active 2/4 [gpu-node-01, gpu-node-03] (dropped: 10.0.0.2, 10.0.0.4)");
    EXPECT_EQ(
        event.data.dump(),
        R"({"uploaded_hosts":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4"],"active_hosts":["10.0.0.1",)"
        R"("10.0.0.3"],"active_node_ids":["gpu-node-01","gpu-node-03"],)"
        R"("dropped_hosts":["10.0.0.2","10.0.0.4"]})");

    api.workerHosts = {};
    api.workerUrls = {};
    EXPECT_EQ(Access::preflightEvent(api).message,
              "Validation node set: active 0/4 [] (dropped: 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4)");
}

// A worker that accepts the connection and never answers is unhealthy after five seconds of the
// facade's clock, not after the HTTP client's own, much longer, limit.
TEST(WorkerHealth, HungWorkerCountsAsUnhealthyAfterFiveSeconds) {
    QTcpServer hung;
    ASSERT_TRUE(hung.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held;
    QObject::connect(&hung, &QTcpServer::newConnection, [&] {
        while (auto* socket = hung.nextPendingConnection()) held.push_back(socket);
    });
    ManualClock clock;
    CloudOstraneApi api("http://127.0.0.1:9", clock);
    auto result = std::make_shared<std::optional<bool>>();
    auto check = [](QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
        *out = co_await task;
    };
    auto running =
        check(Access::isWorkerHealthy(api, "http://127.0.0.1:" + std::to_string(hung.serverPort())), result);
    ASSERT_TRUE(testing_support::spinUntil([&] { return !held.empty(); }, std::chrono::seconds(10)));
    clock.advance(Ms(4900));
    testing_support::spinUntil([&] { return result->has_value(); }, std::chrono::milliseconds(100));
    EXPECT_FALSE(result->has_value());
    clock.advance(Ms(200));
    ASSERT_TRUE(testing_support::spinUntil([&] { return result->has_value(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(**result);
}
