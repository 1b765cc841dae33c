#include "cloud/migrations.h"

#include "cloud/store.h"

namespace zarvo_cloud {

int latestVersion(const std::vector<Migration>& migrations) {
    return migrations.empty() ? 0 : migrations.back().version;
}

void refuseNewerSchema(int found, int latest, const std::string& database) {
    if (found <= latest) return;
    throw DatabaseError("the database " + database + " has schema version " + std::to_string(found) +
                        ", written by a newer zarvo-cloud; this one knows versions up to " +
                        std::to_string(latest) + ". Run the newer zarvo-cloud (or restore a backup).");
}

std::string upgradeFailure(int found, const Migration& migration, const std::string& error,
                           const std::string& database) {
    return "cannot upgrade the database " + database + " from schema version " + std::to_string(found) +
           " (migration " + std::to_string(migration.version) + ", " + migration.name + "): " + error +
           ". The database was left as it was.";
}

}  // namespace zarvo_cloud
