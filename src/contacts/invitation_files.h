#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

// Invitation files on disk. The Open and Save dialogs and dropped files belong to the window layer
// (ui/invitation_files_window.h).
namespace invitation_files {

using platform::Status;

// Writes the invitation text exactly as given over `target` by atomic replacement: the target keeps its old
// bytes or receives all of the new ones. Text that does not decode fails with its decode error and touches
// nothing.
Status save(const std::filesystem::path& target, std::string_view text);

}  // namespace invitation_files
