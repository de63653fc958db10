#pragma once

// The time in whole Unix seconds, read from the clock the product reads (std::chrono::system_clock, as
// signed_request::unix_now does). std::time is served from a coarser clock that can still show the previous
// second when this one has moved on, so a bound taken with it after a product step can be behind that step.

#include <cstdint>

namespace test_support {

std::uint64_t unix_seconds();

}  // namespace test_support
