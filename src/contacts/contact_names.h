#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "contacts/pairing.h"
#include "platform/result.h"

// The local names the user gave contacts, merged over the paired names for display.
namespace contact_names {

using Names = pairing::Names;

// "Voice/contact-names.json" in the application-data folder; "Settings directory unavailable" when there is none.
platform::Result<std::filesystem::path> path();

// The local names file alone; no file means no names.
platform::Result<Names> local_names();
// Paired names with the local names over them.
platform::Result<Names> load();
// The stored name unless it is blank, else "Unnamed contact".
std::string display(const Names& names, std::string_view seat_id);

// The user's rename: the trimmed name, 1-80 characters without control characters.
platform::Status set(std::string_view seat_id, std::string_view name);
// Gives `seat_id` the name as given unless the local file already names it.
platform::Status set_if_absent(std::string_view seat_id, std::string_view name);

}  // namespace contact_names
