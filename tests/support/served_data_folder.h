#pragma once

// A data folder served by a fresh test service, for tests that run the application's code in this process or as
// a child of it.

#include <filesystem>
#include <memory>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/user_data_folder.h"

namespace test_support {

// Who is pointed at the service (`TestService::environment`): this process too while the folder lives, or only
// the child processes given `ServedDataFolder::environment()`, so that this process keeps the build's own
// settings (its issuer key, for one).
enum class Pointing { ThisProcess, ChildrenOnly };

class ServedDataFolder {
 public:
  // An empty folder of its own as LOCALAPPDATA, set for this process while it lives.
  explicit ServedDataFolder(Pointing pointing);
  // A LOCALAPPDATA folder the test made and set itself.
  ServedDataFolder(const std::filesystem::path& local_app_data, Pointing pointing);
  // A folder named the way a user's environment names it (`UserDataFolder`).
  ServedDataFolder(DataFolderFrom from, Pointing pointing);
  ~ServedDataFolder();
  ServedDataFolder(const ServedDataFolder&) = delete;
  ServedDataFolder& operator=(const ServedDataFolder&) = delete;

  bool ready() const { return service_->ready(); }
  TestService& service() { return *service_; }
  // The "SecureTollvane" folder the application uses.
  const std::filesystem::path& app() const { return app_; }
  // What a child process needs to use this folder and this service, whatever the pointing.
  EnvChanges environment() const;

 private:
  void start(const std::filesystem::path& served, Pointing pointing);

  std::unique_ptr<TempDir> own_;
  std::unique_ptr<EnvGuard> own_local_;
  std::unique_ptr<UserDataFolder> user_;
  EnvChanges folder_env_;
  std::filesystem::path app_;
  std::unique_ptr<TestService> service_;
  std::unique_ptr<ServiceEnvironment> pointed_;
};

}  // namespace test_support
