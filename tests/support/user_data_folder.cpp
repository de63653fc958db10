/*
 * Points this process's data folder variables at a temporary folder and describes the same setting
 * for child processes.
 */
#include "support/user_data_folder.h"

namespace test_support {

const char* name_of(DataFolderFrom from) { return from == DataFolderFrom::Home ? "Home" : "XdgDataHome"; }
std::ostream& operator<<(std::ostream& out, DataFolderFrom from) { return out << name_of(from); }

std::string data_folder_test_name(const ::testing::TestParamInfo<DataFolderFrom>& param) {
  return name_of(param.param);
}

// root_ is declared before the guards, so its path exists when they use it, and the variables are
// restored before the folder goes. For XdgDataHome the HOME guard sets the value HOME already has,
// leaving it as it was.
UserDataFolder::UserDataFolder(DataFolderFrom from)
    : from_(from),
      local_("LOCALAPPDATA", std::nullopt),
      xdg_("XDG_DATA_HOME", from == DataFolderFrom::XdgDataHome ? std::optional(root_.path().string()) : std::nullopt),
      home_("HOME", from == DataFolderFrom::Home ? std::optional(root_.path().string()) : current("HOME")) {}

std::filesystem::path UserDataFolder::app() const {
  return from_ == DataFolderFrom::Home ? root_.path() / ".local" / "share" / "SecureTollvane"
                                       : root_.path() / "SecureTollvane";
}

std::map<std::string, std::optional<std::string>> UserDataFolder::environment() const {
  // HOME is absent from the map for XdgDataHome, so a child keeps the inherited one.
  std::map<std::string, std::optional<std::string>> env{{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  if (from_ == DataFolderFrom::Home) env["HOME"] = root_.path().string();
  else env["XDG_DATA_HOME"] = root_.path().string();
  return env;
}

std::optional<std::string> UserDataFolder::current(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace test_support
