#pragma once

// An installation's files as the application lays them out, for tests that prepare or look at a data folder.

#include <filesystem>

namespace test_support {

// Where an installation keeps its id, inside its "SecureTollvane" folder `app`.
std::filesystem::path installation_id_file(const std::filesystem::path& app);

}  // namespace test_support
