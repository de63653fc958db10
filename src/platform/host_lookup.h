#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/owned_thread.h"
#include "platform/result.h"

// Host names to addresses with a time limit and a stop: the resolver of the system may take many seconds for a
// name its servers never answer, and no caller waits that long.
namespace platform {

// The IPv4 addresses of `host` in the resolver's order; a literal address is its own. Fails as NotFound when the
// name has none, TimedOut once `limit` has passed and Interrupted as soon as `stop` (the thread's current stop
// unless given) is asked. Neither of the last two waits for the lookup: it finishes on the resolver's own thread.
Result<std::vector<std::string>> lookup_ipv4(const std::string& host, std::chrono::milliseconds limit,
                                             std::stop_token stop = current_stop());

}  // namespace platform
