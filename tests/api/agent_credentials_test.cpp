// The agents' credentials on the operator's side: 256 random bits per deployment, mode 0600 from the
// start in a folder of the operator's alone, found again by the cluster's node list in any order.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>
#include <set>

#include "api/agent_credentials.h"

namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777;
}

// The process's umask decides nothing: 0 here would leave a file made with default modes open to all.
struct OpenUmask {
    OpenUmask() : previous(::umask(0)) {}
    ~OpenUmask() { ::umask(previous); }
    mode_t previous;
};

}  // namespace

TEST(AgentCredentials, EachDeploymentGetsFreshPrivateBitsStoredUnderTheClusterKey) {
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString() + "/config/ostrane/agent-credentials";
    const AgentCredentials store(folder);
    const std::string key = AgentCredentials::clusterKey({"10.0.0.2", "10.0.0.1", "10.0.0.2"});
    EXPECT_EQ(key, AgentCredentials::clusterKey({"10.0.0.1", "10.0.0.2"}));
    EXPECT_NE(key, AgentCredentials::clusterKey({"10.0.0.1", "10.0.0.3"}));
    EXPECT_FALSE(store.load(key).has_value());

    OpenUmask open;
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const std::string credential = store.create(key);
        ASSERT_EQ(credential.size(), 64u);
        EXPECT_EQ(credential.find_first_not_of("0123456789abcdef"), std::string::npos) << credential;
        EXPECT_TRUE(seen.insert(credential).second) << "a deployment reused a credential";
        EXPECT_EQ(store.load(key), credential);
        EXPECT_EQ(modeOf(store.pathFor(key)), 0600u);
        EXPECT_EQ(modeOf(folder), 0700u);
    }
    // Only the one file per cluster: nothing left under a temporary name.
    EXPECT_EQ(QDir(QString::fromStdString(folder.string())).entryList(QDir::Files | QDir::Hidden),
              QStringList{QString::fromStdString(store.pathFor(key).filename().string())});
}

TEST(AgentCredentials, AFolderOpenToOthersIsClosedBeforeAnythingIsStored) {
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString() + "/creds";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    AgentCredentials(folder).create("k");
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(AgentCredentials, TheDefaultFolderFollowsXdgConfigHome) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(AgentCredentials::defaultFolder(), std::filesystem::path("/somewhere/config/ostrane/agent-credentials"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(AgentCredentials::defaultFolder(),
              std::filesystem::path(QDir::homePath().toStdString()) / ".config/ostrane/agent-credentials");
    if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}
