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
  PrivateKeyring();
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
