#pragma once

#include <filesystem>

#include "core/entry.h"

// The roles that pass an introduction on as invitation text: through the clipboard or an invitation file.
namespace console_roles {

entry::Outcome copy_invitation();
entry::Outcome paste_invitation();
// Both end a failure of their own with an invitation exit code, not with an error.
entry::Outcome create_invitation_file(const std::filesystem::path& path);
entry::Outcome review_invitation_file(const std::filesystem::path& path);

}  // namespace console_roles
