#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Cryptographically secure random bytes (the system's generator, through libsodium).
void random_bytes(void* out, std::size_t size);

// A random UUID version 4, hyphenated lower case (36 characters).
std::string uuid_v4();

}  // namespace platform
