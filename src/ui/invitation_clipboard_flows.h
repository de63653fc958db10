#pragma once

#include <filesystem>
#include <iostream>

#include "contacts/operator_introduction.h"
#include "platform/result.h"
#include "ui/operator_introduction_box.h"

// invitation_clipboard's console flows that end in the receiving sink, and the exit codes every invitation flow
// ends with; in the ui library with the clipboard and the boxes they use. The codes are a contract between
// processes: the legacy window turns them back into messages.
namespace invitation_clipboard {

inline constexpr int kExitEmpty = 20;
inline constexpr int kExitNotAnInvitation = 21;
inline constexpr int kExitEncoding = 22;
inline constexpr int kExitSize = 23;
inline constexpr int kExitExpired = 24;
inline constexpr int kExitSelfContact = 25;
inline constexpr int kExitVerifyFailed = 26;
inline constexpr int kExitNoText = 27;
inline constexpr int kExitBusy = 28;
inline constexpr int kExitDropOne = 29;
inline constexpr int kExitAlreadyExists = 30;
inline constexpr int kExitPermissionDenied = 31;
inline constexpr int kExitOther = 32;

// Reads the invitation file, decodes it and hands the payload to the receiving sink.
platform::Status review_file(const std::filesystem::path& path,
                             const operator_introduction::AskYesNo& ask = operator_introduction::ask_in_box,
                             std::ostream& out = std::cout);

// Reads the clipboard's invitation text, decodes it and hands the payload to the receiving sink.
platform::Status paste_invitation(const operator_introduction::AskYesNo& ask = operator_introduction::ask_in_box,
                                  std::ostream& out = std::cout);

// The exit code, 20 to 32, of a failure of an invitation flow: the first match of the error's text against
// the code words decides; then JSON and I/O failures by their kind.
int error_code(const platform::Error& error);

}  // namespace invitation_clipboard
