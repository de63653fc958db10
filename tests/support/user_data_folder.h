#pragma once

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

// How a user's environment names the data folder: on Linux "LOCALAPPDATA" is normally not set at all.
enum class DataFolderFrom { XdgDataHome, Home };

const char* name_of(DataFolderFrom from);
std::ostream& operator<<(std::ostream& out, DataFolderFrom from);

// Both ways, as test parameters named after them.
inline auto every_data_folder_source() {
  return ::testing::Values(DataFolderFrom::Home, DataFolderFrom::XdgDataHome);
}
std::string data_folder_test_name(const ::testing::TestParamInfo<DataFolderFrom>& param);

// A fresh folder named the way a user's environment names it, with the other variables unset, for this
// process (while the object lives) and for the child processes it starts (`environment()`).
class UserDataFolder {
 public:
  explicit UserDataFolder(DataFolderFrom from);

  // The "SecureTollvane" folder the application should use.
  std::filesystem::path app() const;

  // The changes a child process needs to see the same folder; nullopt unsets.
  std::map<std::string, std::optional<std::string>> environment() const;

 private:
  static std::optional<std::string> current(const char* name);

  DataFolderFrom from_;
  TempDir root_;
  EnvGuard local_;
  EnvGuard xdg_;
  EnvGuard home_;
};

}  // namespace test_support
