/*
 * Turns camera frames of several pixel formats into 8-bit grey images and picks a capture format
 * by frame rate. Conversion first settles that the pixel data covers the stated width and height:
 * raw frames by a check of stride and buffer length, MJPEG frames by comparing the decoded size.
 * Only then do the pixel loops run, as they do no bounds checks of their own. Formats with a
 * brightness plane or byte are copied from it, colour formats are averaged.
 */
#include "platform/camera.h"

#include <algorithm>

#include "platform/jpeg_decoder.h"

namespace platform::camera {

std::string_view pixel_format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::Mjpeg: return "MJPEG";
    case PixelFormat::Yuyv: return "YUYV";
    case PixelFormat::Nv12: return "NV12";
    case PixelFormat::Grey: return "GREY";
    case PixelFormat::Rgb24: return "RGB24";
    case PixelFormat::Bgr24: return "BGR24";
  }
  return "UNKNOWN";
}

namespace {

Error size_invalid(const Frame& frame) {
  return Error::other("CAMERA_FRAME_SIZE_INVALID=" + std::string(pixel_format_name(frame.pixel_format)) + " " +
                      std::to_string(frame.width) + "x" + std::to_string(frame.height) + " stride " +
                      std::to_string(frame.stride) + " bytes " + std::to_string(frame.bytes.size()));
}

// Bytes per pixel of the packed formats, and the rows the buffer must hold.
bool holds(const Frame& frame, std::size_t bytes_per_pixel, std::size_t rows) {
  const auto width = static_cast<std::size_t>(frame.width);
  const auto stride = static_cast<std::size_t>(frame.stride);
  // The stride test comes first because it guards the division. Dividing instead of multiplying
  // stride by rows cannot overflow: 614400 bytes at stride 1280 hold 480 rows.
  return frame.stride > 0 && stride >= width * bytes_per_pixel && frame.bytes.size() / stride >= rows;
}

GreyImage blank(const Frame& frame) {
  GreyImage image;
  image.width = frame.width;
  image.height = frame.height;
  image.pixels.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height));
  return image;
}

// Colour pixels of `pixel_size` bytes with red at `red` and blue at `blue`.
GreyImage average(const std::uint8_t* data, std::size_t stride, const Frame& frame, std::size_t red,
                  std::size_t blue) {
  GreyImage image = blank(frame);
  std::uint8_t* out = image.pixels.data();
  for (int y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = data + stride * static_cast<std::size_t>(y);
    // Green sits in the middle of both colour orders, so its offset is fixed. The mean is
    // unweighted and rounds down: 10, 20 and 31 give 20.
    for (int x = 0; x < frame.width; ++x, row += 3)
      *out++ = static_cast<std::uint8_t>((unsigned{row[red]} + unsigned{row[1]} + unsigned{row[blue]}) / 3);
  }
  return image;
}

// Every `step`-th byte of each row, starting at the first: the luma of YUYV and the grey planes.
GreyImage luma(const Frame& frame, std::size_t step) {
  GreyImage image = blank(frame);
  std::uint8_t* out = image.pixels.data();
  for (int y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.bytes.data() + static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(y);
    // With step 2, pixel 1 reads byte 2, passing over the chroma byte between two luma bytes.
    for (int x = 0; x < frame.width; ++x) *out++ = row[static_cast<std::size_t>(x) * step];
  }
  return image;
}

}  // namespace

Result<GreyImage> to_grey(const Frame& frame) {
  // Must precede the casts to size_t, where a negative size would become a huge one.
  if (frame.width <= 0 || frame.height <= 0) return size_invalid(frame);
  const auto height = static_cast<std::size_t>(frame.height);
  switch (frame.pixel_format) {
    case PixelFormat::Mjpeg: {
      auto rgb = jpeg::decode_rgb(frame.bytes);
      if (!rgb) return rgb.error();
      // The averaging loop runs over the frame's stated size, so a smaller decoded picture would
      // be read past its end.
      if (rgb->width != frame.width || rgb->height != frame.height)
        return Error::other("MJPEG_FRAME_SIZE_MISMATCH=" + std::to_string(rgb->width) + "x" +
                            std::to_string(rgb->height));
      return average(rgb->pixels.data(), static_cast<std::size_t>(rgb->width) * 3, frame, 0, 2);
    }
    case PixelFormat::Yuyv:
      if (!holds(frame, 2, height)) return size_invalid(frame);
      return luma(frame, 2);
    case PixelFormat::Nv12:
      // The luma plane, then the interleaved chroma plane of half the rows.
      if (!holds(frame, 1, height + (height + 1) / 2)) return size_invalid(frame);
      return luma(frame, 1);
    case PixelFormat::Grey:
      if (!holds(frame, 1, height)) return size_invalid(frame);
      return luma(frame, 1);
    case PixelFormat::Rgb24:
      if (!holds(frame, 3, height)) return size_invalid(frame);
      return average(frame.bytes.data(), static_cast<std::size_t>(frame.stride), frame, 0, 2);
    case PixelFormat::Bgr24:
      if (!holds(frame, 3, height)) return size_invalid(frame);
      return average(frame.bytes.data(), static_cast<std::size_t>(frame.stride), frame, 2, 0);
  }
  return Error::other("CAMERA_PIXEL_FORMAT_UNSUPPORTED");
}

// The highest rate wins whatever the size; area only breaks ties. Sizes above 1280x720 count as
// area 0, so at equal rates 640x480 beats 1920x1080. On a full tie the earlier entry stays.
std::optional<Format> highest_frame_rate(const std::vector<Format>& formats) {
  const Format* best = nullptr;
  auto area = [](const Format& f) {
    const auto a = static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(f.height);
    return a <= 1280u * 720u ? a : 0;
  };
  for (const auto& f : formats) {
    // A zero denominator would make the other side's product 0 and so beat every real rate.
    if (f.rate_denominator == 0 || f.rate_numerator == 0) continue;
    if (best == nullptr) {
      best = &f;
      continue;
    }
    // Compare n1/d1 with n2/d2 exactly.
    const auto lhs = std::uint64_t{f.rate_numerator} * best->rate_denominator;
    // For 30000/1001 against a best of 30/1, 30000 is less than 30030, so the best stays.
    const auto rhs = std::uint64_t{best->rate_numerator} * f.rate_denominator;
    if (lhs > rhs || (lhs == rhs && area(f) > area(*best))) best = &f;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<std::unique_ptr<Camera>> open(int index) { return open_v4l2(index); }

}  // namespace platform::camera
