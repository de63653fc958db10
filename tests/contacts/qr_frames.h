#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>

#include "contacts/qr_code.h"
#include "platform/camera.h"
#include "platform/qr_reader.h"

// Camera frames carrying a QR code, in each pixel format a camera may deliver.
namespace qr_frames {

using platform::camera::Frame;
using platform::camera::GreyImage;
using platform::camera::PixelFormat;

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;

// Dark and light module colours with different channels, so channel order and averaging show.
inline constexpr std::uint8_t kDark[3] = {20, 40, 90};      // grey 50
// The grey values are plain channel averages: (20+40+90)/3 = 50 and (250+230+180)/3 = 220. grey_of
// repeats both numbers, so they must change together.
inline constexpr std::uint8_t kLight[3] = {250, 230, 180};  // grey 220

// The code drawn centred on a light background, as a camera would see it head-on; `dark` per pixel.
inline std::vector<bool> code_mask(std::string_view payload, int width = kWidth, int height = kHeight) {
  std::vector<bool> dark(static_cast<std::size_t>(width * height), false);
  auto matrix = qr_code::encode(payload);
  // A payload that cannot be encoded gives an all-light mask, with no error for the caller to see.
  if (!matrix) return dark;
  // The 8 extra modules leave a light margin of four on each side. A code of 21 modules gives a
  // field of 29, so in 320x240 the scale is 240/29 = 8, with x0 = 76 and y0 = 36. The lower bound
  // of 1 on the scale prevents a division by zero in small images.
  const int field = matrix->size + 8;
  const int scale = std::max(1, std::min(width, height) / field);
  const int x0 = (width - matrix->size * scale) / 2;
  const int y0 = (height - matrix->size * scale) / 2;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int mx = (x - x0) / scale, my = (y - y0) / scale;
      // The tests against x0 and y0 are needed because integer division rounds toward zero: with
      // x0 = 76 and scale 8, x = 75 gives -1/8 = 0 and would smear the first module into the
      // margin.
      if (x >= x0 && y >= y0 && mx < matrix->size && my < matrix->size && matrix->dark(mx, my))
        dark[static_cast<std::size_t>(y * width + x)] = true;
    }
  return dark;
}

inline std::vector<std::uint8_t> rgb_pixels(const std::vector<bool>& mask) {
  std::vector<std::uint8_t> out;
  out.reserve(mask.size() * 3);
  for (bool d : mask) {
    const std::uint8_t* c = d ? kDark : kLight;
    out.insert(out.end(), c, c + 3);
  }
  return out;
}

inline std::uint8_t grey_of(bool dark) { return dark ? 50 : 220; }

// A frame of the format with `padding` spare bytes at the end of every row.
inline Frame frame_of(PixelFormat format, const std::vector<bool>& mask, int padding = 0, int width = kWidth,
                      int height = kHeight) {
  Frame f;
  f.pixel_format = format;
  f.width = width;
  f.height = height;
  auto at = [&](int x, int y) { return mask[static_cast<std::size_t>(y * width + x)]; };
  // Reads the stride and the buffer at the time of the call, so each case must set f.stride and
  // size f.bytes before using it.
  auto row_start = [&](int y) { return f.bytes.begin() + static_cast<long>(y) * f.stride; };
  switch (format) {
    case PixelFormat::Grey:
    case PixelFormat::Nv12: {
      f.stride = width + padding;
      // NV12 has a chroma plane of half the height below the luma rows, rounded up for odd
      // heights: 240 rows become 360, and 241 become 362.
      const int rows = format == PixelFormat::Nv12 ? height + (height + 1) / 2 : height;
      // 128 is neutral chroma, so the NV12 picture stays grey. The loop below overwrites the luma
      // pixels and leaves the row padding at 128.
      f.bytes.assign(static_cast<std::size_t>(f.stride * rows), 128);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) row_start(y)[x] = grey_of(at(x, y));
      break;
    }
    case PixelFormat::Yuyv:
      f.stride = width * 2 + padding;
      // Luma sits in the even bytes, which the loop fills. The odd bytes keep 128, which is
      // neutral chroma.
      f.bytes.assign(static_cast<std::size_t>(f.stride * height), 128);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) row_start(y)[2 * x] = grey_of(at(x, y));
      break;
    case PixelFormat::Rgb24:
    case PixelFormat::Bgr24:
      f.stride = width * 3 + padding;
      f.bytes.assign(static_cast<std::size_t>(f.stride * height), 0);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const std::uint8_t* c = at(x, y) ? kDark : kLight;
          auto p = row_start(y) + 3 * x;
          if (format == PixelFormat::Rgb24) {
            p[0] = c[0], p[1] = c[1], p[2] = c[2];
          } else {
            p[0] = c[2], p[1] = c[1], p[2] = c[0];
          }
        }
      break;
    // Leaves the bytes empty, because compressed data has no rows to fill; mjpeg_frame builds
    // these frames.
    case PixelFormat::Mjpeg:
      break;
  }
  return f;
}

// A JPEG of RGB pixels (or of grey pixels with `components` 1), made with libjpeg.
inline std::vector<std::uint8_t> jpeg_of(const std::vector<std::uint8_t>& pixels, int width, int height,
                                         int components = 3, int quality = 90) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error handler must be in place before the compressor is created, as creation can already
  // report an error. The standard handler ends the process on a fatal one.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the output itself. Both variables hold the
  // final result only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes a non-const row pointer but just reads from it. jpeg_write_scanlines advances
    // next_scanline, which ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(info.next_scanline) *
                                                          static_cast<std::size_t>(width * components));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  // The buffer came from libjpeg's malloc, so it is released with free once its bytes are copied.
  std::free(out);
  return bytes;
}

inline Frame mjpeg_frame(std::vector<std::uint8_t> jpeg, int width = kWidth, int height = kHeight) {
  Frame f;
  f.pixel_format = PixelFormat::Mjpeg;
  f.width = width;
  f.height = height;
  f.bytes = std::move(jpeg);
  return f;
}

// Every supported format carrying the code; MJPEG as a colour JPEG.
inline std::vector<Frame> frames_carrying(std::string_view payload) {
  const auto mask = code_mask(payload);
  std::vector<Frame> out;
  // The 8 spare bytes make the stride differ from the pixel width, for instance 328 for grey and
  // 968 for RGB. A reader that ignores the stride gets skewed rows.
  for (auto format : {PixelFormat::Yuyv, PixelFormat::Nv12, PixelFormat::Grey, PixelFormat::Rgb24,
                      PixelFormat::Bgr24})
    out.push_back(frame_of(format, mask, 8));
  out.push_back(mjpeg_frame(jpeg_of(rgb_pixels(mask), kWidth, kHeight)));
  return out;
}

// The payloads of the QR codes the detector finds in a grey image.
inline platform::Result<std::vector<std::string>> payloads(const GreyImage& image) {
  auto codes = platform::qr::Detector().detect(image);
  if (!codes) return codes.error();
  std::vector<std::string> out;
  for (const auto& c : *codes)
    if (c.payload) out.push_back(*c.payload);
  return out;
}

}  // namespace qr_frames
