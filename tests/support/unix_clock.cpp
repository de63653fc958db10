/*
 * Counts whole seconds since the system clock's epoch, cutting off the fraction: 12.9 gives 12.
 */
#include "support/unix_clock.h"

#include <chrono>

namespace test_support {

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace test_support
