#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/result.h"

// The local copy of the paired contacts the calling service reports, and the user texts of pairing failures.
namespace pairing {

inline constexpr std::string_view kCacheSchema = "secure-tollvane-paired-contacts-v1";
inline constexpr std::size_t kMaxContacts = 200;

// Seat id -> name, in byte order of the seat id.
using Names = std::map<std::string, std::string>;

// "Voice/paired-contacts.json" in the application-data folder.
platform::Result<std::filesystem::path> path();

// Validates a service "contacts" value for this device (`own_id`) and returns its names.
platform::Result<Names> checked(const json::Value& contacts, std::string_view own_id);

// Stores the reply's "contacts" (when it has them) and marks the pending invitations they fulfilled as accepted.
platform::Status sync(std::string_view own_id, const json::Value& reply);

// The paired contacts from the cache; no cache means none.
platform::Result<Names> names();

// The own name last used to pair, in "Voice/pairing-name.txt" of the application-data folder: saved as given,
// read back as it is when it is UTF-8; anything unreadable reads as none (empty).
platform::Status save_own_name(std::string_view name);
std::string saved_own_name();

// The user text for a failed pairing action.
std::string message(const platform::Error& error);

}  // namespace pairing
