#pragma once

#include "cloud/sql.h"

namespace zarvo_cloud {

// The SQLite text of a catalogue statement.
const char* sqliteSql(Sql statement);

}  // namespace zarvo_cloud
