#pragma once

#include <cstddef>
#include <string_view>

// The rule every person's name and contact label follows.
namespace name_rules {

inline constexpr std::size_t kMaxNameChars = 80;

// Not blank after trimming white space, at most 80 characters counted on the whole text, no control character.
bool is_valid_name(std::string_view name);

}  // namespace name_rules
