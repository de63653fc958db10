#pragma once

#include <optional>
#include <string_view>

#include "platform/winsys.h"

namespace header_bitmap {

// The calling window's header image: a complete Windows bitmap file built into the executable.
std::string_view bytes();

// The part of it the header shows, in the bitmap's own coordinates (rows counted from the bottom).
inline constexpr int source_x = 100, source_y = 352, source_width = 1540, source_height = 264;

// That part of a 24-bit, uncompressed, bottom-up bitmap file, read straight from the file's rows (the rest is
// never decoded); none when the file is not such a bitmap or is too small for the part.
std::optional<platform::winsys::Image> shown_part(std::string_view file);

}  // namespace header_bitmap
