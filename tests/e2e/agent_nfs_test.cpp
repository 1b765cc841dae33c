// The agents' own shared-folder set-up on the simulated cluster, before anything else has mounted a
// share: the GPU-free node becomes the server, the others mount it through the fstab line the set-up
// writes, a file written on the server is read on every client, and a second set-up finds the share
// already in place.

#include <gtest/gtest.h>

#include "api/a2a/a2a_client.h"
#include "cli_process.h"
#include "coordinator/nfs_setup.h"
#include "support/run_task.h"
#include "testbed.h"

using namespace std::chrono_literals;
using testing_support::runTask;

namespace {

class AgentNfsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = Testbed::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    }
};

Testbed::Outcome onNode(const Testbed& bed, int node, const std::string& command) {
    return runProgram(QStringLiteral("ssh"),
                      {QStringLiteral("-F"), QString::fromStdString(bed.sshConfig()),
                       QString::fromStdString(bed.nodeName(node)), QString::fromStdString(command)},
                      bed.environment(), 30s);
}

TEST_F(AgentNfsEndToEnd, GpuFreeNodeServesTheShareAndEveryClientSeesItsFiles) {
    const auto started = std::chrono::steady_clock::now();
    Testbed bed({.nodes = 3, .profiles = {"healthy-8gpu", "healthy-8gpu", "no-gpu"}, .cloud = true});
    const CliRun agents = runCli(bed, {"start", "--hosts", QString::fromStdString(bed.hostsFile())});
    ASSERT_EQ(agents.exitCode, 0) << agents.output;

    A2aClient a2a;
    const std::string credential = bed.agentCredential();
    ASSERT_FALSE(credential.empty()) << "the application stored no agent credential for the testbed";
    a2a.setCredential(credential);
    std::vector<std::string> ids, urls;
    for (int node = 1; node <= 3; ++node) {
        ids.push_back(bed.nodeName(node));
        urls.push_back("http://" + bed.nodeIp(node) + ":9200/");
    }

    const NfsSetupResult first = runTask(autoSetupNfs(a2a, ids, urls), 120s);
    EXPECT_EQ(first.nfsServer, "gpu-node-03");
    EXPECT_FALSE(first.skipped);
    EXPECT_FALSE(first.nfsDevice.has_value());  // nodes see no block devices: a plain folder is exported
    EXPECT_EQ(first.nfsClients, (std::vector<std::string>{"gpu-node-01", "gpu-node-02"}));
    EXPECT_TRUE(first.nfsFailed.empty());

    const auto written = onNode(bed, 3, "echo from-the-server > /mnt/shared/probe.txt");
    ASSERT_EQ(written.exitCode, 0) << written.output;
    for (int client : {1, 2}) {
        const auto read = onNode(bed, client, "cat /mnt/shared/probe.txt && grep ' /mnt/shared nfs ' /etc/fstab");
        EXPECT_EQ(read.exitCode, 0) << read.output;
        EXPECT_NE(read.output.find("from-the-server\n" + bed.nodeIp(3) + ":/mnt/shared /mnt/shared nfs "),
                  std::string::npos)
            << read.output;
    }

    // Repeated, the set-up recognises the share and only mounts it on the server node itself.
    const NfsSetupResult second = runTask(autoSetupNfs(a2a, ids, urls), 120s);
    EXPECT_TRUE(second.skipped);
    EXPECT_EQ(second.nfsServer, "gpu-node-03");
    EXPECT_EQ(second.nfsClients, (std::vector<std::string>{"gpu-node-03"}));
    EXPECT_TRUE(second.nfsFailed.empty());

    recordWallTime("agents' shared-folder set-up on 3 nodes", started);
}

}  // namespace
