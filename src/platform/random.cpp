/*
 * Fills buffers from libsodium's generator, initialising the library on first use, and formats
 * sixteen such bytes as a UUID.
 */
#include "platform/random.h"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace platform {

namespace {
void ensure_sodium() {
  // sodium_init is thread-safe and idempotent; it fails only without a random source.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}
}  // namespace

void random_bytes(void* out, std::size_t size) {
  ensure_sodium();
  randombytes_buf(out, size);
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b.data(), b.size());
  // The high four bits become 4, the version: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the variant: 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace platform
