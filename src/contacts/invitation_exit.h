#pragma once

#include "platform/error.h"

// The exit codes every invitation flow ends with: a contract between processes. The console roles end with them
// and the legacy window turns them back into messages, so they live below both.
namespace invitation_exit {

inline constexpr int kEmpty = 20;
inline constexpr int kNotAnInvitation = 21;
inline constexpr int kEncoding = 22;
inline constexpr int kSize = 23;
inline constexpr int kExpired = 24;
inline constexpr int kSelfContact = 25;
inline constexpr int kVerifyFailed = 26;
inline constexpr int kNoText = 27;
inline constexpr int kBusy = 28;
inline constexpr int kDropOne = 29;
inline constexpr int kAlreadyExists = 30;
inline constexpr int kPermissionDenied = 31;
inline constexpr int kOther = 32;

// The exit code, 20 to 32, of a failure of an invitation flow: the first match of the error's text against
// the code words decides; then JSON and I/O failures by their kind.
int code_of(const platform::Error& error);

}  // namespace invitation_exit
