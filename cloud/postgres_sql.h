#pragma once

#include "cloud/sql.h"

namespace zarvo_cloud {

// The PostgreSQL text of a catalogue statement.
const char* postgresSql(Sql statement);

}  // namespace zarvo_cloud
