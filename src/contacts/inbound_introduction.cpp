#include "contacts/inbound_introduction.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "contacts/introduction_client_public_key.h"
#include "core/local_settings.h"
#include "core/signed_request.h"
#include "platform/fs.h"
#include "platform/plain_id.h"

namespace inbound_introduction {

namespace {

constexpr std::string_view kContactDomain = "secure-tollvane-contact-v2";

// The high half of each byte comes first: 0xAF becomes "af".
std::string lower_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

// Byte order: the first differing byte decides as an unsigned value; a proper prefix sorts first.
bool byte_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The length keeps the boundary between two texts in the hash input: without it, "ab" with "c" and
// "a" with "bc" would hash alike. A text of 36 bytes is preceded by seven zero bytes and 0x24.
void append_length_prefixed(std::string& out, std::string_view text) {
  const auto length = static_cast<std::uint64_t>(text.size());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out.append(text);
}

}  // namespace

// Sorting the seats first makes the arguments interchangeable: ("b", "a") and ("a", "b") both hash
// "a" before "b". Changing the domain, the order or the 16 bytes kept of the digest would give
// existing pairs a new file name, and their old files would no longer block a second acceptance.
std::string contact_id(std::string_view x, std::string_view y) {
  const std::string_view a = byte_less(y, x) ? y : x;
  const std::string_view b = byte_less(y, x) ? x : y;
  std::string input(kContactDomain);
  input.push_back('\0');
  append_length_prefixed(input, a);
  append_length_prefixed(input, b);
  const auto digest = sha256(input);
  return "contact-" + lower_hex(digest.data(), 16);
}

platform::Result<PresentedIntroduction> present_introduction(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_file(path);
  if (!bytes) return bytes.error();
  auto introduction = zel_introduction::read(*bytes);
  if (!introduction) return introduction.error();
  auto now = signed_request::unix_now();
  if (!now) return now.error();
  auto key = introduction_client::introduction_public_key();
  if (!key) return key.error();
  if (auto failure = zel_introduction::verify_zel_introduction(*introduction, *now, *key))
    return platform::Error::other("REMOTE_INTRODUCTION_VERIFY_FAILED:" + zel_introduction::text(*failure));
  // Taken over the raw bytes, not the parsed document, so two files that differ only in spacing
  // have different digests.
  const auto digest = sha256(*bytes);
  return PresentedIntroduction{std::move(*introduction), path, lower_hex(digest.data(), digest.size())};
}

platform::Result<PresentedIntroduction> decline_introduction(const std::filesystem::path& path) {
  return present_introduction(path);
}

platform::Result<AcceptedIntroduction> accept_introduction(const std::filesystem::path& path) {
  auto presented = present_introduction(path);
  if (!presented) return presented.error();
  auto own_id = local_settings::load_installation_id();
  if (!own_id) return own_id.error();
  const auto& doc = presented->introduction;
  const std::string& peer = doc.introduction.from_seat_id;
  if (peer == *own_id) return platform::Error::other("SELF_CONTACT_NOT_PERMITTED");

  const bool own_first = byte_less(*own_id, peer);
  // Read the clock again: acceptance is stamped when it happens, not when the file was verified.
  auto now = signed_request::unix_now();
  if (!now) return now.error();

  ContactRelationship record;
  record.schema = std::string(kRelationshipSchema);
  record.contact_id = contact_id(*own_id, peer);
  record.seat_a_id = own_first ? *own_id : peer;
  record.seat_b_id = own_first ? peer : *own_id;
  record.introducing_seat_id = peer;
  record.accepted_by_seat_id = *own_id;
  record.introducing_seat_entitlement_id = doc.seat_entitlement_id;
  record.source_introduction_id = doc.introduction.introduction_id;
  record.source_introduction_sha256 = presented->sha256;
  record.accepted_at_unix = *now;
  if (!platform::is_plain_id(record.contact_id)) return platform::Error::other("CONTACT_ID_NOT_FILENAME_SAFE");

  auto dir = contacts_directory();
  if (!dir) return dir.error();
  if (auto s = platform::fs::create_directories(*dir); !s) return s.error();
  // Create-new separates concurrent acceptances of the same pair: exactly one creates the file, and an
  // existing relationship is never replaced.
  std::filesystem::path file = *dir / (record.contact_id + ".json");
  if (auto s = platform::fs::write_new_file(file, relationship_file_text(record)); !s) return s.error();
  return AcceptedIntroduction{std::move(record), std::move(file)};
}

}  // namespace inbound_introduction
