/*
 * The constructors settle the folder and the variables that name it, then start() brings up a
 * TestService on it and, for ThisProcess, a ServiceEnvironment. start() comes last because
 * environment() merges what both steps left. Members die in reverse order: the pointing, the
 * service, then the folder.
 */
#include "support/served_data_folder.h"

#include <vector>

namespace test_support {

ServedDataFolder::ServedDataFolder(Pointing pointing)
    : own_(std::make_unique<TempDir>()),
      own_local_(std::make_unique<EnvGuard>("LOCALAPPDATA", own_->path().string())),
      folder_env_{{"LOCALAPPDATA", own_->path().string()}},
      app_(own_->path() / "SecureTollvane") {
  start(own_->path(), pointing);
}

ServedDataFolder::ServedDataFolder(const std::filesystem::path& local_app_data, Pointing pointing)
    : folder_env_{{"LOCALAPPDATA", local_app_data.string()}}, app_(local_app_data / "SecureTollvane") {
  start(local_app_data, pointing);
}

// Here the application's own folder is what gets served, not its parent as in the other two
// constructors.
ServedDataFolder::ServedDataFolder(DataFolderFrom from, Pointing pointing)
    : user_(std::make_unique<UserDataFolder>(from)), folder_env_(user_->environment()), app_(user_->app()) {
  start(app_, pointing);
}

ServedDataFolder::~ServedDataFolder() = default;

void ServedDataFolder::start(const std::filesystem::path& served, Pointing pointing) {
  service_ = std::make_unique<TestService>(std::vector<std::filesystem::path>{served});
  if (pointing == Pointing::ThisProcess) pointed_ = std::make_unique<ServiceEnvironment>(*service_);
}

EnvChanges ServedDataFolder::environment() const {
  EnvChanges env = service_->environment();
  // Written last, so the folder's value wins over the service's for the same name.
  for (const auto& [name, value] : folder_env_) env[name] = value;
  return env;
}

}  // namespace test_support
