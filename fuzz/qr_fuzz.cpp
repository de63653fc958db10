// The QR reader over greyscale camera images: two bytes give the width (at most 256), the rest are the
// pixels, row by row.
#include <cstdint>

#include "fuzz_support.h"
#include "platform/qr_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::qr::Detector detector;
  fuzz_support::Input in(data, size);
  const int width = 1 + in.u16() % 256;
  const auto pixels = in.rest();
  platform::camera::GreyImage image;
  image.width = width;
  image.height = static_cast<int>(pixels.size() / static_cast<std::size_t>(width));
  image.pixels.assign(pixels.begin(), pixels.begin() + static_cast<long>(image.width) * image.height);
  (void)detector.detect(image);
  return 0;
}
