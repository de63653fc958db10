#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.h"

// The computer's cameras: open one by index in the format with the highest frame rate, take frames, and turn
// every frame into an 8-bit greyscale image for the QR reader.
namespace platform::camera {

enum class PixelFormat { Mjpeg, Yuyv, Nv12, Grey, Rgb24, Bgr24 };

std::string_view pixel_format_name(PixelFormat format);

// One mode a camera offers. The frame rate is numerator / denominator frames per second.
struct Format {
  PixelFormat pixel_format = PixelFormat::Grey;
  int width = 0;
  int height = 0;
  std::uint32_t rate_numerator = 0;
  std::uint32_t rate_denominator = 1;

  friend bool operator==(const Format&, const Format&) = default;
};

// One captured frame, owned. `stride` is the bytes per row (of the luma plane for NV12); unused for MJPEG,
// whose bytes are one JPEG image.
struct Frame {
  PixelFormat pixel_format = PixelFormat::Grey;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;
};

// Row by row from the top, one byte per pixel, no padding.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Luma for the YUV formats and grey as it is; colour pixels (RGB, BGR, decoded MJPEG) become the integer
// average of red, green and blue. The image has the frame's width and height.
Result<GreyImage> to_grey(const Frame& frame);

// The mode with the highest frame rate, whatever its pixel format; among equal rates the larger picture up
// to 1280 by 720 (larger ones cost decoding time without helping a QR code), then the first listed.
std::optional<Format> highest_frame_rate(const std::vector<Format>& formats);

// An opened camera in its chosen format. Dropping it stops the stream and closes the device.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual const Format& format() const = 0;
  virtual Status start_stream() = 0;
  // The next frame of the running stream; waits for it.
  virtual Result<Frame> next_frame() = 0;
};

// Opens the camera with this index (0 is the first) in its highest-frame-rate format.
using Opener = std::function<Result<std::unique_ptr<Camera>>(int index)>;

// The video capture devices named "video<N>" in `device_folder`, in the order of N. No device with this
// index fails with "CAMERA_NOT_FOUND" (kind "not found").
Result<std::unique_ptr<Camera>> open_v4l2(int index, const std::filesystem::path& device_folder = "/dev");

// The system's cameras.
Result<std::unique_ptr<Camera>> open(int index);

}  // namespace platform::camera
