/*
 * Renders a matrix of QR modules as the bytes of an uncompressed BMP file. qr_bitmap_layout
 * settles and checks every size first; qr_bitmap then allocates once and fills header and pixels
 * by offset from that layout.
 */
#include "contacts/operator_introduction_qr_bitmap.h"

#include <limits>

namespace operator_introduction {

namespace {

using platform::Error;

// Low byte first, as BMP requires. The caller must keep at + 1 inside the buffer; nothing is
// checked here.
void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// For 21 modules: field 29, scale 768 / 29 = 26, side 754, stride 2262 rounded up to 2264, image
// 1,707,056 bytes, file 1,707,110 bytes.
platform::Result<QrBitmapLayout> qr_bitmap_layout(int modules) {
  QrBitmapLayout l;
  l.field = modules + 2 * kQrQuietModules;
  if (l.field <= 0) return Error::other("NATIVE_QR_DIMENSION_INVALID");
  // A wider field would make the scale 0, and qr_bitmap divides by it.
  if (l.field > kQrMaxSide) return Error::other("NATIVE_QR_SCALE_INVALID");
  l.scale = kQrMaxSide / l.field;
  l.side = l.field * l.scale;
  // Computed in 64 bits so that the size check below sees the true product, not a wrapped one.
  const std::uint64_t stride = (3 * static_cast<std::uint64_t>(l.side) + 3) / 4 * 4;
  const std::uint64_t image = stride * static_cast<std::uint64_t>(l.side);
  if (image + kBitmapHeaderBytes > std::numeric_limits<std::uint32_t>::max())
    return Error::other("NATIVE_QR_BITMAP_TOO_LARGE");
  l.stride = static_cast<std::uint32_t>(stride);
  l.image_size = static_cast<std::uint32_t>(image);
  l.file_size = kBitmapHeaderBytes + l.image_size;
  return l;
}

platform::Result<std::string> qr_bitmap(const qr_code::Matrix& matrix) {
  auto layout = qr_bitmap_layout(matrix.size);
  if (!layout) return layout.error();
  const QrBitmapLayout& l = *layout;

  // One buffer of the exact file size; row padding stays zero.
  std::string out(l.file_size, '\0');
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, l.file_size);
  put32(out, 10, kBitmapHeaderBytes);
  put32(out, 14, 40);
  put32(out, 18, static_cast<std::uint32_t>(l.side));
  put32(out, 22, static_cast<std::uint32_t>(l.side));  // positive: bottom-up rows
  put16(out, 26, 1);
  put16(out, 28, 24);
  put32(out, 34, l.image_size);
  put32(out, 38, 2835);
  put32(out, 42, 2835);

  for (int y = 0; y < l.side; ++y) {
    // Undoes scale and quiet zone. At scale 26, y = 103 gives row -1 (quiet) and y = 104 gives row
    // 0; the range test below keeps matrix.dark from being asked outside the code.
    const int row = y / l.scale - kQrQuietModules;
    // The file's first row is the image's bottom row.
    std::size_t at = kBitmapHeaderBytes + static_cast<std::size_t>(l.side - 1 - y) * l.stride;
    for (int x = 0; x < l.side; ++x, at += 3) {
      const int column = x / l.scale - kQrQuietModules;
      const bool dark = row >= 0 && row < matrix.size && column >= 0 && column < matrix.size &&
                        matrix.dark(column, row);
      const char v = dark ? '\0' : static_cast<char>(0xFF);
      out[at] = out[at + 1] = out[at + 2] = v;
    }
  }
  if (out.size() != l.file_size) return Error::other("NATIVE_QR_BITMAP_LENGTH_INVALID");
  return out;
}

std::filesystem::path qr_bitmap_path(const std::filesystem::path& payload_path) {
  std::filesystem::path p = payload_path;
  // The dot is added by replace_extension: "a.json" becomes "a.native-qr.bmp".
  p.replace_extension("native-qr.bmp");
  return p;
}

}  // namespace operator_introduction
