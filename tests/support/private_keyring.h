#pragma once

// A Secret Service of the test's own: a D-Bus session bus and an unlocked gnome-keyring on it whose keyrings live
// in a temporary folder, empty at the start (no wrapping key yet, as on a new installation). Processes given
// its environment() use it; the keyring ends with the bus when this is dropped.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

class PrivateKeyring {
 public:
  PrivateKeyring() {
    const auto runtime = dir_ / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
        std::map<std::string, std::optional<std::string>>{}, dir_ / "bus.log");
    if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10),
                    std::chrono::milliseconds(10)))
      return;
    auto started = run_process(
        {"/bin/sh", "-c",
         "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
         "gdbus wait --session --timeout 10 org.freedesktop.secrets"},
        {{"DBUS_SESSION_BUS_ADDRESS", address_},
         {"XDG_DATA_HOME", (dir_ / "data").string()},
         {"XDG_RUNTIME_DIR", runtime.string()}},
        {}, std::chrono::seconds(30));
    ready_ = started.status == 0;
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool ready() const { return ready_; }
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
  }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Process> bus_;  // the keyring daemon leaves with its bus
  bool ready_ = false;
};

}  // namespace test_support
