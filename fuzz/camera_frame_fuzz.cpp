// Camera frames of every pixel format turned to grey for the QR reader: a format byte, width, height and
// stride (two bytes each, small), then the frame's bytes, which need not match what the header claims.
#include <cstdint>

#include "fuzz_support.h"
#include "platform/camera.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::camera::PixelFormat;
  constexpr PixelFormat kFormats[] = {PixelFormat::Mjpeg, PixelFormat::Yuyv,  PixelFormat::Nv12,
                                      PixelFormat::Grey,  PixelFormat::Rgb24, PixelFormat::Bgr24};
  fuzz_support::Input in(data, size);
  platform::camera::Frame frame;
  frame.pixel_format = kFormats[in.byte() % std::size(kFormats)];
  // Signed, so that negative sizes are tried too.
  frame.width = static_cast<std::int16_t>(in.u16()) % 512;
  frame.height = static_cast<std::int16_t>(in.u16()) % 512;
  frame.stride = static_cast<std::int16_t>(in.u16()) % 2048;
  const auto bytes = in.rest();
  frame.bytes.assign(bytes.begin(), bytes.end());
  auto grey = platform::camera::to_grey(frame);
  if (grey) {
    fuzz_support::check(grey->width == frame.width && grey->height == frame.height &&
                            grey->pixels.size() == static_cast<std::size_t>(grey->width) *
                                                       static_cast<std::size_t>(grey->height),
                        "a grey image of the wrong size");
  }
  return 0;
}
