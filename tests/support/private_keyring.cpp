/*
 * Brings up a bus daemon and then a keyring daemon on it, and sets ready_ only when both steps
 * succeed.
 */
#include "support/private_keyring.h"

namespace test_support {

PrivateKeyring::PrivateKeyring() {
  const auto runtime = dir_ / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  bus_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
      std::map<std::string, std::optional<std::string>>{}, dir_ / "bus.log");
  // The bus starts in the background, so its socket file appearing is the cue to go on; after ten
  // seconds ready_ stays false.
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
  // Zero means that the unlock command succeeded and gdbus then saw the name on the bus.
  ready_ = started.status == 0;
}

}  // namespace test_support
