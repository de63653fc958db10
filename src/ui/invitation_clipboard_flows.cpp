/*
 * Takes an invitation from a file or from the clipboard to the receiving sink, and turns a failure
 * into a process exit code. Both flows decode the text before the sink sees it and return the
 * first error unchanged, so error_code can still find the code word in its text.
 */
#include "ui/invitation_clipboard_flows.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "contacts/invitation_text.h"
#include "ui/invitation_clipboard.h"

namespace invitation_clipboard {

namespace {

// Case-sensitive substring search, so a code word is also found inside a longer message.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

platform::Status review_file(const std::filesystem::path& path, const operator_introduction::AskYesNo& ask,
                             std::ostream& out) {
  auto text = invitation_text::read_file(path);
  if (!text) return text.error();
  auto payload = invitation_text::decode(*text);
  if (!payload) return payload.error();
  return operator_introduction::receive_invitation_payload(*payload, ask, out);
}

platform::Status paste_invitation(const operator_introduction::AskYesNo& ask, std::ostream& out) {
  auto text = read_text();
  if (!text) return text.error();
  auto payload = invitation_text::decode(*text);
  if (!payload) return payload.error();
  return operator_introduction::receive_invitation_payload(*payload, ask, out);
}

// Maps by the first test that matches, so moving a test can change the result. A text holding both
// REMOTE_INTRODUCTION_VERIFY_FAILED and Expired gives 24, not 26. A CLIPBOARD_TEXT_INVALID error
// matches none of the words and ends as 32.
int error_code(const platform::Error& error) {
  const std::string text = error.text();
  // Tried in this order: an expired introduction fails verification too, and must read as expired.
  if (contains_any(text, {"INVITATION_EMPTY"})) return kExitEmpty;
  if (contains_any(text, {"NOT_AN_TOLLVANE_INVITATION"})) return kExitNotAnInvitation;
  // The JSON kind is tested here, ahead of the later words, so a JSON parse error gives 22 even if
  // its text mentions Expired.
  if (contains_any(text, {"INVITATION_ENCODING_INVALID", "INVITATION_FILE_ENCODING", "QR_PAYLOAD_NOT_JSON"}) ||
      error.kind() == platform::ErrorKind::JsonParse)
    return kExitEncoding;
  if (contains_any(text, {"INVITATION_TOO_LARGE", "INVITATION_SIZE_INVALID", "CLIPBOARD_TEXT_SIZE_INVALID"}))
    return kExitSize;
  if (contains_any(text, {"Expired", "EXPIRED"})) return kExitExpired;
  if (contains_any(text, {"SELF_CONTACT_NOT_PERMITTED"})) return kExitSelfContact;
  if (contains_any(text, {"REMOTE_INTRODUCTION_VERIFY_FAILED"})) return kExitVerifyFailed;
  if (contains_any(text, {"CLIPBOARD_HAS_NO_TEXT"})) return kExitNoText;
  if (contains_any(text, {"CLIPBOARD_BUSY"})) return kExitBusy;
  if (contains_any(text, {"DROP_ONE_INVITATION"})) return kExitDropOne;
  // The I/O kinds come last, so a known code word wins over the kind of the error that carries it.
  if (error.kind() == platform::ErrorKind::AlreadyExists) return kExitAlreadyExists;
  if (error.kind() == platform::ErrorKind::PermissionDenied) return kExitPermissionDenied;
  return kExitOther;
}

}  // namespace invitation_clipboard
