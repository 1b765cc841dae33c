// Model sync before a step: local models (also under an alias folder) skip the cloud, the others are
// synced by the real zarvo-cloud and waited for on a driven clock, up to the 1200 s deadline.

#include <gmock/gmock.h>

#include "cloud_process.h"
#include "model_fixture.h"

using cloud_testing::writeFile;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

namespace {

using ModelSync = ModelFacadeTest;

TEST_F(ModelSync, LocalAliasFolderIsLocalAndTheCloudSyncsTheRest) {
    cloud_testing::TempTree tree;
    writeFile(tree.folders().source / "models" / "mixtral_8x7b" / "model.safetensors",
              cloud_testing::randomBytes(1536 * 1024, 3));
    cloud_testing::CloudProcess cloud(tree.folders(), {"--sync-limit-mbps", "1"});
    const fs::path local = work() / "local-models";
    writeFile(local / "llama2-70b" / "consolidated.pth", "weights");
    // Only configuration files: not a usable local copy, so the cloud is asked.
    writeFile(local / "mixtral_8x7b" / "config.json", "{}");
    auto api = makeApi(cloud.baseUrl(), {0});

    const Json result =
        run(api->syncModelsToCloud(local.string(), {"mixtral_8x7b", "llama2_70b", "bert_large"}, progress()));

    ASSERT_EQ(result["models"].size(), 3u) << result.dump();
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["models"][0], (Json{{"model_id", "llama2_70b"}, {"ready", true}, {"source", "local"}}));
    EXPECT_EQ(result["models"][1]["model_id"], "bert_large");
    EXPECT_EQ(result["models"][1]["ready"], false);
    EXPECT_EQ(result["models"][1]["error"],
              "CloudException: GET /api/v1/model/bert_large/status failed: 404");
    EXPECT_EQ(result["models"][2],
              (Json{{"model_id", "mixtral_8x7b"}, {"ready", true}, {"source", "cloud"}}));
    EXPECT_GE(clock.now(), std::chrono::seconds(5));
    EXPECT_TRUE(saw("llama2_70b found locally, skipping cloud sync"));
    EXPECT_TRUE(saw("Requesting sync for mixtral_8x7b..."));
    EXPECT_TRUE(saw("mixtral_8x7b ready on cloud"));
    EXPECT_TRUE(fs::exists(tree.folders().store / "models" / "mixtral_8x7b" / "model.safetensors"));
}

TEST_F(ModelSync, ModelStillSyncingAfter1200SecondsTimesOut) {
    cloud_testing::TempTree tree;
    const fs::path big = tree.folders().source / "models" / "llama31_8b" / "model.safetensors";
    fs::create_directories(big.parent_path());
    // Sparse: costs no disk here, and at one MiB per second the copy outlasts the test by far.
    writeFile(big, "");
    fs::resize_file(big, 512ull * 1024 * 1024);
    cloud_testing::CloudProcess cloud(tree.folders(), {"--sync-limit-mbps", "1"});
    auto api = makeApi(cloud.baseUrl(), {0});

    const Json result = run(api->syncModelsToCloud(std::nullopt, {"llama31_8b"}, progress()));

    ASSERT_EQ(result["models"].size(), 1u) << result.dump();
    EXPECT_EQ(result["success"], false);
    EXPECT_THAT(
        result["models"][0]["error"].get<std::string>(),
        MatchesRegex("Timed out waiting for llama31_8b to finish syncing on zarvo-cloud \\([0-9]+%\\)"));
    EXPECT_GE(clock.now(), std::chrono::seconds(1200));
    EXPECT_LT(clock.now(), std::chrono::seconds(1300));
}

}  // namespace
