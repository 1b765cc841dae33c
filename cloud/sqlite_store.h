#pragma once

#include <memory>
#include <string>

#include "cloud/store.h"

namespace zarvo_cloud {

// The embedded store: one SQLite file, created when missing.
std::unique_ptr<Store> openSqliteStore(const std::string& path);

}  // namespace zarvo_cloud
