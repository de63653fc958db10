#include "contacts/invitation_text.h"

#include "core/unicode.h"
#include "platform/base64.h"
#include "platform/file_reader.h"

namespace invitation_text {

using platform::Error;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Trimmed, then every leading U+FEFF dropped, then trimmed again: the form both decoding and files use.
std::string_view normalise(std::string_view text) {
  text = unicode::trim(text);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return unicode::trim(text);
}

bool is_body_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool payload_size_ok(std::size_t size) { return size >= 1 && size <= kMaxPayloadBytes; }

}  // namespace

Result<std::string> encode(std::string_view payload) {
  if (!payload_size_ok(payload.size())) return Error::other("INVITATION_SIZE_INVALID");
  return std::string(kPrefix) + platform::base64::encode(payload);
}

Result<std::string> decode(std::string_view text) {
  // Measured before any trimming, so a mostly blank text cannot make the trimming expensive.
  if (text.size() > kMaxTextBytes) return Error::other("INVITATION_TOO_LARGE");
  text = normalise(text);
  if (text.empty()) return Error::other("INVITATION_EMPTY");
  if (!text.starts_with(kPrefix)) return Error::other("NOT_AN_TOLLVANE_INVITATION");
  std::string body;
  body.reserve(text.size() - kPrefix.size());
  for (char c : text.substr(kPrefix.size())) {
    if (!is_body_blank(c)) body.push_back(c);
  }
  auto payload = platform::base64::decode(body);
  if (!payload) return Error::other("INVITATION_ENCODING_INVALID");
  if (!payload_size_ok(payload->size())) return Error::other("INVITATION_SIZE_INVALID");
  return std::move(*payload);
}

Result<std::string> from_bytes(std::string_view bytes) {
  const bool little = bytes.starts_with("\xFF\xFE");
  if (little || bytes.starts_with("\xFE\xFF")) {
    if (bytes.size() % 2 != 0) return Error::other("INVITATION_FILE_ENCODING");
    std::u16string units;
    units.reserve(bytes.size() / 2 - 1);
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
      auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
      units.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    auto text = unicode::utf16_to_utf8(units);
    if (!text) return Error::other("INVITATION_FILE_ENCODING");
    return std::move(*text);
  }
  if (!unicode::is_valid_utf8(bytes)) return Error::other("INVITATION_FILE_ENCODING");
  return std::string(bytes);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto file = platform::fs::Reader::open(path);
  if (!file) return file.error();
  auto meta = file->metadata();
  if (!meta) return meta.error();
  // Only a regular file is read: a folder or a link is refused, and so is a FIFO or device, which could
  // block or never end.
  if (meta->type != platform::fs::FileType::Regular) return Error::other("INVITATION_NOT_A_FILE");
  constexpr std::size_t kTooLarge = kMaxFileBytes + 1;
  if (meta->size >= kTooLarge) return Error::other("INVITATION_TOO_LARGE");
  // One byte past the limit is asked for, so a file that grew since its size was read is caught too.
  auto bytes = file->read_up_to(kTooLarge);
  if (!bytes) return bytes.error();
  if (bytes->size() >= kTooLarge) return Error::other("INVITATION_TOO_LARGE");
  auto text = from_bytes(*bytes);
  if (!text) return text.error();
  if (auto payload = decode(*text); !payload) return payload.error();
  return std::string(normalise(*text));
}

}  // namespace invitation_text
