#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "platform/owned_thread.h"
#include "platform/result.h"

// Protection of small secrets for the current user: the stand-in for the Windows data-protection calls.
// The Secret Service of the user's session holds one random wrapping key; a blob is our own versioned
// XChaCha20-Poly1305 envelope under that key. There is no fallback: without a reachable, unlocked Secret
// Service both calls fail within a few seconds. A stop of `stop` (the thread's current one unless given) ends
// every wait of either call at once (a Secret Service call, the lock around the key's creation): it fails as
// Interrupted.
namespace platform {

// Inputs of 4 GiB or more are refused before anything else happens.
Result<std::string> protect(std::string_view plain, std::stop_token stop = current_stop());

// The caller owns the plain bytes and wipes them (`wipe`) once they are no longer needed.
// A blob made under another wrapping key (another user) or damaged fails with a system error.
Result<std::string> unprotect(std::string_view blob, std::stop_token stop = current_stop());

// Overwrites the bytes with zeros (the compiler may not skip it) and empties the string.
void wipe(std::string& secret);
void wipe(void* data, std::size_t size);

}  // namespace platform
