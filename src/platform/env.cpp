#include "platform/env.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> local_app_data() {
  if (auto v = env("LOCALAPPDATA")) return std::filesystem::path(*v);
  if (auto v = env("XDG_DATA_HOME")) return std::filesystem::path(*v);
  if (auto v = env("HOME")) return std::filesystem::path(*v) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_folder() {
  auto base = local_app_data();
  if (!base) return std::nullopt;
  return *base / "SecureTollvane";
}

}  // namespace platform
