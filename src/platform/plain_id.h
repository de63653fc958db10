#pragma once

#include <algorithm>
#include <string_view>

namespace platform {

// Letters, digits, "_" and "-": the bytes that an id may hold to be used as a file name as it is.
constexpr bool is_plain_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A non-empty id of plain characters only (installation, seat and invitation ids).
constexpr bool is_plain_id(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return is_plain_id_char(static_cast<unsigned char>(c)); });
}

}  // namespace platform
