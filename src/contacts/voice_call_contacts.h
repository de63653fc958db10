#pragma once

#include <string>
#include <vector>

// The seat ids this device may call and accept calls from: the relationship files and the paired contacts.
// voice_call's, in the contacts library because pending_contacts reads the same list.
namespace voice_call {

inline constexpr std::size_t kMaxContactEntries = 1000;
inline constexpr std::size_t kMaxRelationshipBytes = 65536;

// Computed afresh on every call, sorted in byte order without duplicates; never fails (errors leave entries out).
std::vector<std::string> contacts();
// The same list.
std::vector<std::string> saved_contacts();

}  // namespace voice_call
