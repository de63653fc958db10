#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/winsys.h"

// The window side of invitation files: the Open and Save dialogs and files dropped on a window. Failures are
// "other" errors carrying one code word ("FILE_DIALOG_FAILED", "FILE_PATH_INVALID", "DROP_ONE_INVITATION").
namespace invitation_files {

inline constexpr std::u16string_view kDefaultName = u"SecureTollvane-invitation.tollvane";
inline constexpr std::u16string_view kOpenTitle = u"Open invitation";
inline constexpr std::u16string_view kSaveTitle = u"Save invitation to send";
// The longest path a dialog or a drop may hand over, in UTF-16 units.
inline constexpr std::size_t kMaxPathUnits = 32767;

// Shows the Open (save false) or Save dialog, owned by `owner`: the invitation filters first, "tollvane" added
// to a name without an extension; Save takes a name only in an existing folder and asks before replacing a
// file, Open only takes an existing file. None when the user cancelled.
platform::Result<std::optional<std::filesystem::path>> choose(platform::winsys::Handle owner, bool save);

// Lets the window receive dropped files (its owner's drop message).
void accept_drops(platform::winsys::Handle window);

// The one file of a drop.
platform::Result<std::filesystem::path> dropped_file(const std::vector<std::string>& paths);

}  // namespace invitation_files
