/*
 * Decodes the issuer key from Base64 into the fixed-size array that signature checks take, passing
 * decoding errors on.
 */
#include "contacts/introduction_client_public_key.h"

#include <algorithm>

#include "core/service_settings.h"
#include "platform/base64.h"

namespace introduction_client {

platform::Result<zel_introduction::PublicKey> decode_public_key(std::string_view base64_text) {
  auto bytes = platform::base64::decode(base64_text);
  if (!bytes) return bytes.error();
  zel_introduction::PublicKey key{};
  // Must come before the copy, which would write past the array for a longer key and leave zero
  // bytes after a shorter one.
  if (bytes->size() != key.size()) return platform::Error::other("INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

platform::Result<zel_introduction::PublicKey> introduction_public_key() {
  return decode_public_key(service_settings::issuer_public_key());
}

}  // namespace introduction_client
