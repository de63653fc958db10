#pragma once

// The calling window's page as its window report shows it: by the controls only that page shows.

#include <string>

#include "core/json.h"

namespace test_support {

// "Incoming", "Audio", "Main", or empty when the report shows none of them.
std::string calling_window_page(const json::Value& report);

}  // namespace test_support
