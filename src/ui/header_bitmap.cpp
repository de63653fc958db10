#include "ui/header_bitmap.h"

// The file made at build time by header_bitmap_maker, placed in the read-only data of the executable.
asm(".section .rodata\n"
    ".balign 16\n"
    "tollvane_header_bitmap_begin:\n"
    ".incbin \"" TOLLVANE_HEADER_BMP "\"\n"
    "tollvane_header_bitmap_end:\n"
    ".previous\n");

extern "C" const char tollvane_header_bitmap_begin[];
extern "C" const char tollvane_header_bitmap_end[];

namespace header_bitmap {

std::string_view bytes() {
  return std::string_view(tollvane_header_bitmap_begin,
                          static_cast<std::size_t>(tollvane_header_bitmap_end - tollvane_header_bitmap_begin));
}

}  // namespace header_bitmap
