/*
 * Checks the body of an introduction and writes it as the compact JSON that the signature covers.
 * check and the writers are independent: check returns the first broken rule, while write_compact
 * emits the members one after another through write_key and write_json_string. Member order and
 * escaping are both fixed here, so equal values give equal bytes; changing either would change
 * what is signed. Nothing is kept between calls. The writers append to the caller's string, and
 * when write_compact returns false that string holds a partial object that must be discarded.
 */
#include "contacts/secure_introduction.h"

#include "core/unicode.h"

namespace secure_introduction {

namespace {

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// The key is not escaped, which suits the plain ASCII literals passed by write_compact; a
// quotation mark or backslash in a key would break the JSON.
void write_key(std::string_view key, std::string& out) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

std::string_view name(SecureIntroductionError error) {
  switch (error) {
    case SecureIntroductionError::WrongSchema: return "WrongSchema";
    case SecureIntroductionError::WrongPurpose: return "WrongPurpose";
    case SecureIntroductionError::EmptyIntroductionId: return "EmptyIntroductionId";
    case SecureIntroductionError::EmptySeatId: return "EmptySeatId";
    case SecureIntroductionError::ControlCharacterInSeatId: return "ControlCharacterInSeatId";
    case SecureIntroductionError::EmptyNonce: return "EmptyNonce";
    case SecureIntroductionError::InvalidTimeWindow: return "InvalidTimeWindow";
    case SecureIntroductionError::Expired: return "Expired";
  }
  return "Unknown";
}

std::optional<SecureIntroductionError> check(const SecureIntroduction& introduction, std::uint64_t now) {
  // Schema and purpose are code words: compared as bytes, never trimmed or case-folded.
  if (introduction.schema != kSchema) return SecureIntroductionError::WrongSchema;
  if (introduction.purpose != kPurpose) return SecureIntroductionError::WrongPurpose;
  // White space alone counts as empty, but the value is only tested, not trimmed: surrounding
  // spaces remain and are signed as they stand.
  if (blank(introduction.introduction_id)) return SecureIntroductionError::EmptyIntroductionId;
  if (blank(introduction.from_seat_id)) return SecureIntroductionError::EmptySeatId;
  if (unicode::contains_control(introduction.from_seat_id)) return SecureIntroductionError::ControlCharacterInSeatId;
  if (blank(introduction.nonce)) return SecureIntroductionError::EmptyNonce;
  // With issued 200 and expires 200 the window is empty and fails whatever the time. With issued
  // 100 and expires 200, now = 199 passes and now = 200 is Expired.
  if (introduction.expires_at_unix <= introduction.issued_at_unix) return SecureIntroductionError::InvalidTimeWindow;
  if (now >= introduction.expires_at_unix) return SecureIntroductionError::Expired;
  return std::nullopt;
}

bool write_json_string(std::string_view text, std::string& out) {
  // The signature covers these bytes, so the escaping is fixed here rather than left to a library: only the
  // quotation mark, the backslash and control characters below U+0020 are escaped.
  if (!unicode::is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test below 0x20 and
    // index kHex out of range; the cast keeps UTF-8 sequences intact.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

bool write_compact(const SecureIntroduction& introduction, std::string& out) {
  out += '{';
  write_key("schema", out);
  if (!write_json_string(introduction.schema, out)) return false;
  out += ',';
  write_key("introduction_id", out);
  if (!write_json_string(introduction.introduction_id, out)) return false;
  out += ',';
  write_key("from_seat_id", out);
  if (!write_json_string(introduction.from_seat_id, out)) return false;
  out += ',';
  write_key("purpose", out);
  if (!write_json_string(introduction.purpose, out)) return false;
  out += ',';
  write_key("issued_at_unix", out);
  out += std::to_string(introduction.issued_at_unix);
  out += ',';
  write_key("expires_at_unix", out);
  out += std::to_string(introduction.expires_at_unix);
  out += ',';
  write_key("nonce", out);
  if (!write_json_string(introduction.nonce, out)) return false;
  out += '}';
  return true;
}

}  // namespace secure_introduction
