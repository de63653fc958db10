#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

// The application-data folder, the installation id and the two safe ways of writing a state file.
namespace local_settings {

using platform::Result;
using platform::Status;

// "SecureTollvane" inside the per-user local application-data folder; not created here.
Result<std::filesystem::path> data_directory();

// "installation-id.txt" in "Beta", trimmed.
Result<std::string> load_installation_id();

// Atomic replacement: readers see the old bytes or the new ones, never a mixture.
Status write(const std::filesystem::path& path, std::string_view bytes);

// Write-once publication: the first publisher wins; the same bytes again succeed, other bytes fail.
Status publish_new(const std::filesystem::path& path, std::string_view bytes);

// The temporary sibling both writers use: the extension replaced by a fresh UUID and ".tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target);

}  // namespace local_settings
