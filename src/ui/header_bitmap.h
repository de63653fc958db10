#pragma once

#include <string_view>

namespace header_bitmap {

// The calling window's header image: a complete Windows bitmap file built into the executable.
std::string_view bytes();

// The part of it the header shows, in the bitmap's own coordinates (rows counted from the bottom).
inline constexpr int source_x = 100, source_y = 352, source_width = 1540, source_height = 264;

}  // namespace header_bitmap
