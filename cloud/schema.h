#pragma once

#include "cloud/database.h"

namespace zarvo_cloud {

// Creates or upgrades the tables; safe to run on every start.
void applySchema(Database& db);

}  // namespace zarvo_cloud
