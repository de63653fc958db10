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

// The application-data folder, "SecureTollvane" inside local_app_data(); empty when that is. Modules above the
// platform reach it through local_settings::data_directory; the lock folders here use it directly.
std::optional<std::filesystem::path> app_data_folder();

}  // namespace platform
