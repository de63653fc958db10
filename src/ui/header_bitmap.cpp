/*
 * Embeds a bitmap file in the executable and cuts a fixed rectangle out of such a file as an
 * image. The assembler block places the file between two symbols, and bytes returns the span
 * between them. shown_part takes any file contents, checks the headers and the size first, and
 * only then copies the rectangle's pixels, turning the bottom-up rows into top-down ones.
 */
#include "ui/header_bitmap.h"

#include <cstdint>

// The file made at build time by header_bitmap_maker, placed in the read-only data of the executable.
asm(".section .rodata\n"
    ".balign 16\n"
    "tollvane_header_bitmap_begin:\n"
    ".incbin \"" TOLLVANE_HEADER_BMP "\"\n"
    "tollvane_header_bitmap_end:\n"
    ".previous\n");

// C linkage keeps these names identical to the assembler labels; declared as arrays, they stand
// for the addresses themselves.
extern "C" const char tollvane_header_bitmap_begin[];
extern "C" const char tollvane_header_bitmap_end[];

namespace header_bitmap {

std::string_view bytes() {
  return std::string_view(tollvane_header_bitmap_begin,
                          static_cast<std::size_t>(tollvane_header_bitmap_end - tollvane_header_bitmap_begin));
}

namespace {

// Reads n bytes, at most 4, lowest byte first, by starting from the highest: B5 06 00 00 becomes
// 0x06B5, which is 1717. The caller must have checked that the bytes exist.
std::uint32_t little(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::optional<platform::winsys::Image> shown_part(std::string_view file) {
  // 54 bytes are the 14-byte file header plus the 40-byte info header, so the fixed-position reads
  // below stay inside the file.
  if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  const std::uint32_t offset = little(file, 10, 4), header = little(file, 14, 4);
  // Width and height are signed in the format; a negative height marks top-down rows and is turned
  // away by the size test below.
  const auto width = static_cast<std::int32_t>(little(file, 18, 4));
  const auto height = static_cast<std::int32_t>(little(file, 22, 4));
  if (header < 40 || little(file, 26, 2) != 1 || little(file, 28, 2) != 24 || little(file, 30, 4) != 0)
    return std::nullopt;
  // Positive height: rows stored bottom-up, which is how the part's corner is counted.
  if (width < source_x + source_width || height < source_y + source_height) return std::nullopt;
  // Rows are padded to a multiple of 4 bytes: 1717 pixels take 5151 bytes, stored as 5152.
  const std::size_t row_bytes = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  if (file.size() < offset + row_bytes * static_cast<std::size_t>(height)) return std::nullopt;
  platform::winsys::Image out{source_width, source_height, {}};
  out.pixels.resize(static_cast<std::size_t>(source_width) * source_height);
  for (int y = 0; y < source_height; ++y) {
    // Output row y (top-down) is stored row source_y + source_height - 1 - y (bottom-up).
    const std::size_t stored = static_cast<std::size_t>(source_y + source_height - 1 - y);
    // With 5152-byte rows and pixels starting at 54, output row 0 is stored row 615 and begins at
    // 54 + 615 * 5152 + 300.
    const char* row = file.data() + offset + stored * row_bytes + static_cast<std::size_t>(source_x) * 3;
    for (int x = 0; x < source_width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(row + static_cast<std::size_t>(x) * 3);
      // The file stores blue, green, red; the image wants 0xRRGGBB, so the bytes 80 7F 08 become
      // 0x087F80.
      out.pixels[static_cast<std::size_t>(y) * source_width + x] =
          (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
  }
  return out;
}

}  // namespace header_bitmap
