/*
 * Turns an error into one exit code by searching its text for code words in a fixed order, with
 * the error's kind deciding where no word does. It keeps no state, and the order of the tests is
 * part of the result.
 */
#include "contacts/invitation_exit.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace invitation_exit {

namespace {

// A case-sensitive substring search, so a word is also found with a prefix before it or details
// after it.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

int code_of(const platform::Error& error) {
  const std::string text = error.text();
  // Tried in this order: an expired introduction fails verification too, and must read as expired.
  if (contains_any(text, {"INVITATION_EMPTY"})) return kEmpty;
  if (contains_any(text, {"NOT_AN_TOLLVANE_INVITATION"})) return kNotAnInvitation;
  // A JSON parse error ends here whatever later words its text holds.
  if (contains_any(text, {"INVITATION_ENCODING_INVALID", "INVITATION_FILE_ENCODING", "QR_PAYLOAD_NOT_JSON"}) ||
      error.kind() == platform::ErrorKind::JsonParse)
    return kEncoding;
  if (contains_any(text, {"INVITATION_TOO_LARGE", "INVITATION_SIZE_INVALID", "CLIPBOARD_TEXT_SIZE_INVALID"}))
    return kSize;
  // "REMOTE_INTRODUCTION_VERIFY_FAILED:Expired" gives 24 here, not 26.
  if (contains_any(text, {"Expired", "EXPIRED"})) return kExpired;
  if (contains_any(text, {"SELF_CONTACT_NOT_PERMITTED"})) return kSelfContact;
  if (contains_any(text, {"REMOTE_INTRODUCTION_VERIFY_FAILED"})) return kVerifyFailed;
  if (contains_any(text, {"CLIPBOARD_HAS_NO_TEXT"})) return kNoText;
  if (contains_any(text, {"CLIPBOARD_BUSY"})) return kBusy;
  if (contains_any(text, {"DROP_ONE_INVITATION"})) return kDropOne;
  // Kinds come after the words, so a code word in the text wins.
  if (error.kind() == platform::ErrorKind::AlreadyExists) return kAlreadyExists;
  if (error.kind() == platform::ErrorKind::PermissionDenied) return kPermissionDenied;
  return kOther;
}

}  // namespace invitation_exit
