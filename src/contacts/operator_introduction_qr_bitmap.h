#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "contacts/qr_code.h"
#include "platform/result.h"

// The QR code of a displayed introduction as a 24-bit bottom-up Windows bitmap file: a quiet zone of four
// modules on every side, scaled by a whole number to at most 768 pixels a side.
namespace operator_introduction {

inline constexpr int kQrQuietModules = 4;
inline constexpr int kQrMaxSide = 768;
inline constexpr std::uint32_t kBitmapHeaderBytes = 54;

struct QrBitmapLayout {
  int field = 0;  // modules per side, quiet zone included
  int scale = 0;  // pixels per module
  int side = 0;   // pixels
  std::uint32_t stride = 0;  // bytes per pixel row, padded to four
  std::uint32_t image_size = 0;
  std::uint32_t file_size = 0;
};

// The layout for a code of `modules` modules per side.
platform::Result<QrBitmapLayout> qr_bitmap_layout(int modules);

// The complete bitmap file for the code.
platform::Result<std::string> qr_bitmap(const qr_code::Matrix& matrix);

// Where the bitmap of a displayed file goes: beside it, its extension replaced by "native-qr.bmp".
std::filesystem::path qr_bitmap_path(const std::filesystem::path& payload_path);

}  // namespace operator_introduction
