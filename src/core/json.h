#pragma once

#include <nlohmann/json.hpp>

// Ordered, because the protocols we speak fix the order of keys.
using Json = nlohmann::ordered_json;
