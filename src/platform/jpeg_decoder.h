#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.h"

// JPEG decompression to 8-bit RGB. Library errors come back as failures ("JPEG_DECODE_FAILED:" and the
// library's text); warnings about damaged data are silenced and the image is decoded as far as the library
// recovers it.
namespace platform::jpeg {

struct RgbImage {
  int width = 0;
  int height = 0;
  // Red, green, blue per pixel, rows from the top without padding.
  std::vector<std::uint8_t> pixels;
};

// Pictures with more pixels fail with "JPEG_IMAGE_TOO_LARGE" before anything is allocated.
inline constexpr std::size_t kMaxPixels = 8192u * 8192u;

Result<RgbImage> decode_rgb(std::span<const std::uint8_t> bytes);

}  // namespace platform::jpeg
