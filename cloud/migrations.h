#pragma once

// Versioned schema migrations, one list per backend (migrations/sqlite.cpp, migrations/postgres.cpp).
// Version N of both backends holds the same tables and columns, so a version number means the same
// schema whichever database an operator runs.

#include <string>
#include <vector>

namespace zarvo_cloud {

struct Migration {
    int version;
    const char* name;
    const char* sql;
};

const std::vector<Migration>& sqliteMigrations();
const std::vector<Migration>& postgresMigrations();

int latestVersion(const std::vector<Migration>& migrations);
// Throws DatabaseError when the database was written by a newer service than this one.
void refuseNewerSchema(int found, int latest, const std::string& database);
// The message when a migration fails; the failed migration changed nothing.
std::string upgradeFailure(int found, const Migration& migration, const std::string& error,
                           const std::string& database);

}  // namespace zarvo_cloud
