/*
 * Converts between raw bytes and Base64 text through libsodium, sizing each output string before
 * the call and trimming it afterwards.
 */
#include "platform/base64.h"

#include <sodium.h>

namespace platform::base64 {

std::string encode(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.pop_back();  // the terminating zero
  return out;
}

Result<std::string> decode(std::string_view text) {
  // Three bytes per four characters plus one spare group: 8 characters get room for 9 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, libsodium stops at unparsable text without failing, so leftovers are
  // caught here.
  if (rc != 0 || end != text.data() + text.size() || text.size() % 4 != 0)
    return Error(ErrorKind::InvalidData, "Invalid Base64 text");
  out.resize(len);
  return out;
}

}  // namespace platform::base64
