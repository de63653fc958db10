#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// An environment variable's value; unset and empty both count as missing.
std::optional<std::string> env(const char* name);

// The per-user local application-data folder: $LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share.
// Empty when none of them is available; each caller reports that in its own words.
std::optional<std::filesystem::path> local_app_data();

}  // namespace platform
