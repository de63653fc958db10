#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"
#include "platform/result.h"

// Invitation text and pairing codes on the desktop clipboard, with the application's own limits, and the error
// box of the clipboard roles; in the ui library because it reaches the desktop. Every failure of its own is an
// "other" error whose message is one upper-case code word.
namespace invitation_clipboard {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBusy = "CLIPBOARD_BUSY";
inline constexpr std::string_view kTooLarge = "INVITATION_TOO_LARGE";
inline constexpr std::string_view kOwnerFailed = "CLIPBOARD_OWNER_FAILED";
inline constexpr std::string_view kAllocationFailed = "CLIPBOARD_ALLOCATION_FAILED";
inline constexpr std::string_view kLockFailed = "CLIPBOARD_LOCK_FAILED";
inline constexpr std::string_view kClearFailed = "CLIPBOARD_CLEAR_FAILED";
inline constexpr std::string_view kWriteFailed = "CLIPBOARD_WRITE_FAILED";
inline constexpr std::string_view kHasNoText = "CLIPBOARD_HAS_NO_TEXT";
inline constexpr std::string_view kTextSizeInvalid = "CLIPBOARD_TEXT_SIZE_INVALID";
inline constexpr std::string_view kTextUnterminated = "CLIPBOARD_TEXT_UNTERMINATED";
inline constexpr std::string_view kTextInvalid = "CLIPBOARD_TEXT_INVALID";

inline constexpr std::size_t kMaxTextBytes = 90000;
// The clipboard's text as UTF-16 with its terminating NUL unit: 2 to 180,002 bytes.
inline constexpr std::size_t kMinBlockBytes = 2;
inline constexpr std::size_t kMaxBlockBytes = 180002;
inline constexpr int kOpenTries = 10;
inline constexpr std::chrono::milliseconds kOpenRetryDelay{30};

// The error value of a code word.
platform::Error fail(std::string_view code_word);

// Takes the clipboard for the caller, in 10 tries 30 ms apart; held until the returned lock is destroyed.
Result<platform::NamedMutex> open();

// Puts the text (UTF-8, at most 90,000 bytes) on the clipboard. It stays there after this process exits, until
// another program takes the clipboard.
Status write_text(std::string_view text);

// The clipboard's text.
Result<std::string> read_text();

inline constexpr char kErrorCaption[] = "Secure Tollvane invitation";
inline constexpr char kCopyErrorText[] =
    "Could not copy an invitation. Check your connection, then retry. If another app is using the clipboard, "
    "close it first.";
inline constexpr char kPasteErrorText[] =
    "Could not use this invitation. Copy the complete invitation text and try again. It may be invalid or "
    "expired; ask the sender for a new one.";

// The error box of the copy role (copy true) or the paste role (copy false); waits for the user. It has no
// owner window: the roles run without one.
void show_error(bool copy);

}  // namespace invitation_clipboard
