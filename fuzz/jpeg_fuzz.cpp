// MJPEG frames from a camera: any bytes, decoded to RGB or refused with a failure.
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "platform/jpeg_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = platform::jpeg::decode_rgb(std::span<const std::uint8_t>(data, size));
  if (image) {
    fuzz_support::check(image->width > 0 && image->height > 0 &&
                            image->pixels.size() == static_cast<std::size_t>(image->width) *
                                                        static_cast<std::size_t>(image->height) * 3,
                        "a decoded picture of the wrong size");
  }
  return 0;
}
