// Invitation texts as pasted or scanned, and invitation files as chosen by the user (any bytes: UTF-8 with or
// without a byte-order mark, UTF-16 of either order).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "contacts/invitation_text.h"
#include "core/unicode.h"
#include "fuzz_support.h"

namespace {

std::filesystem::path file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  file = fuzz_support::temporary_folder() / "invitation.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz_support::text(data, size);

  auto payload = invitation_text::decode(bytes);
  if (payload) {
    // What decodes encodes again, and that text decodes to the same payload.
    auto text = invitation_text::encode(*payload);
    fuzz_support::check(text.ok(), "a decoded payload does not encode", *payload);
    auto again = invitation_text::decode(*text);
    fuzz_support::check(again && *again == *payload, "an encoded payload decodes differently", *text);
  }

  auto text = invitation_text::from_bytes(bytes);
  if (text) fuzz_support::check(unicode::is_valid_utf8(*text), "file text is not UTF-8", *text);

  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto read = invitation_text::read_file(file);
  // A file reads as its text would decode.
  if (read) fuzz_support::check(text && invitation_text::decode(*read).ok(), "a file read that its text refuses");
  return 0;
}
