#pragma once

// What the fuzz targets share: the input as text or as fields taken off its front, a check that stops the run
// when an invariant breaks, and the issuer key the seed introductions are signed with.
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz_support {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant is a finding: libFuzzer keeps the input that caused the abort.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 500)),
               detail.data());
  std::abort();
}

// Fields taken off the front of the input; past its end every field is zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::string_view take(std::size_t n) {
    n = std::min(n, size_ - pos_);
    std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  std::string_view rest() { return take(size_ - pos_); }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A fresh folder for this run, memory-backed where the machine has one (targets that write files write one for
// every input), removed when the process ends.
inline std::filesystem::path temporary_folder() {
  static std::filesystem::path folder;
  std::string pattern = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
                        "/tollvane-fuzz-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

// The issuer whose key the introduction targets trust; the seeds are signed with it.
struct Issuer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  Issuer() {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x42);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  }
};

inline const Issuer& issuer() {
  static const Issuer once;
  return once;
}

// The clock of every verification, and the seat the seeds introduce.
inline constexpr std::uint64_t kNow = 1767225600;
inline constexpr std::string_view kOwnSeat = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";

}  // namespace fuzz_support
