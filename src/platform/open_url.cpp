#include "platform/open_url.h"

#include <fcntl.h>
#include <spawn.h>

#include <string>

#include "platform/process.h"

extern char** environ;

namespace platform {

namespace {

bool acceptable(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || url.size() == scheme.size()) return false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

Status open_url(std::string_view url) {
  if (!acceptable(url)) return Error(ErrorKind::InvalidInput, "Only https addresses are opened");

  std::string launcher = "xdg-open";
  std::string argument(url);
  char* argv[] = {launcher.data(), argument.data(), nullptr};

  // The browser gets no terminal input; its output goes where ours does.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, launcher.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc);

  // The launcher may stay until the browser has taken the address; nobody waits for it.
  release_child(pid);
  return {};
}

}  // namespace platform
