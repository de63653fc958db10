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

inline const char* name_of(DataFolderFrom from) { return from == DataFolderFrom::Home ? "Home" : "XdgDataHome"; }
inline std::ostream& operator<<(std::ostream& out, DataFolderFrom from) { return out << name_of(from); }

// Both ways, as test parameters named after them.
inline auto every_data_folder_source() {
  return ::testing::Values(DataFolderFrom::Home, DataFolderFrom::XdgDataHome);
}
inline std::string data_folder_test_name(const ::testing::TestParamInfo<DataFolderFrom>& param) {
  return name_of(param.param);
}

// A fresh folder named the way a user's environment names it, with the other variables unset, for this
// process (while the object lives) and for the child processes it starts (`environment()`).
class UserDataFolder {
 public:
  explicit UserDataFolder(DataFolderFrom from)
      : from_(from),
        local_("LOCALAPPDATA", std::nullopt),
        xdg_("XDG_DATA_HOME", from == DataFolderFrom::XdgDataHome ? std::optional(root_.path().string()) : std::nullopt),
        home_("HOME", from == DataFolderFrom::Home ? std::optional(root_.path().string()) : current("HOME")) {}

  // The "SecureTollvane" folder the application should use.
  std::filesystem::path app() const {
    return from_ == DataFolderFrom::Home ? root_.path() / ".local" / "share" / "SecureTollvane"
                                         : root_.path() / "SecureTollvane";
  }

  // The changes a child process needs to see the same folder; nullopt unsets.
  std::map<std::string, std::optional<std::string>> environment() const {
    std::map<std::string, std::optional<std::string>> env{{"LOCALAPPDATA", std::nullopt},
                                                         {"XDG_DATA_HOME", std::nullopt}};
    if (from_ == DataFolderFrom::Home) env["HOME"] = root_.path().string();
    else env["XDG_DATA_HOME"] = root_.path().string();
    return env;
  }

 private:
  static std::optional<std::string> current(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  DataFolderFrom from_;
  TempDir root_;
  EnvGuard local_;
  EnvGuard xdg_;
  EnvGuard home_;
};

}  // namespace test_support
