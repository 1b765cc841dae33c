// Which asset folders a program uses: the installed layout beside its bin/ folder, else the source tree.

#include "api/asset_folders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/version.h"

namespace fs = std::filesystem;

TEST(AssetFolders, InstalledLayoutBesideBinElseTheSourceTree) {
    struct Case {
        std::string name;
        std::vector<std::string> folders;  // made below the root
        std::string programDir;            // below the root
        bool installed;
        std::string data;    // below the root
        std::string agents;  // below the root
    };
    const std::vector<Case> cases = {
        {"package",
         {"usr/bin", "usr/share/ostrane"},
         "usr/bin",
         true,
         "usr/share/ostrane",
         "usr/lib/ostrane/agent"},
        {"prefix with a trailing slash",
         {"opt/o/bin", "opt/o/share/ostrane"},
         "opt/o/bin/",
         true,
         "opt/o/share/ostrane",
         "opt/o/lib/ostrane/agent"},
        {"build tree", {"build/src/cli"}, "build/src/cli", false, "src/assets", "src/assets/agent"},
        {"bin without share/ostrane",
         {"usr/bin", "usr/share"},
         "usr/bin",
         false,
         "src/assets",
         "src/assets/agent"},
        // share/ostrane beside a folder that is not bin/ belongs to something else.
        {"not a bin folder",
         {"x/tools", "x/share/ostrane"},
         "x/tools",
         false,
         "src/assets",
         "src/assets/agent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        for (const auto& folder : c.folders)
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root / folder)));
        const AssetFolders found = assetFoldersFor(root / c.programDir, root / "src");
        EXPECT_EQ(found.installed, c.installed);
        EXPECT_EQ(found.data, root / c.data);
        EXPECT_EQ(found.agents, root / c.agents);
        EXPECT_EQ(found.describe(), std::string(c.installed ? "installed" : "source tree") + " (" +
                                        (root / c.data).string() + ", agents in " +
                                        (root / c.agents).string() + ")");
    }
}

TEST(Version, LineNamesTheProgramAndTheProjectVersion) {
    EXPECT_EQ(versionLine("zarvo-cloud"), "zarvo-cloud " + ostraneVersionText());
    // The project version leads; a checkout adds its git description in brackets.
    EXPECT_EQ(ostraneVersionText().rfind(OSTRANE_VERSION, 0), 0u) << ostraneVersionText();
}
