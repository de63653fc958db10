#include "platform/jpeg_decoder.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <csetjmp>
#include <string>

#include <jpeglib.h>

namespace platform::jpeg {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so the library's pointer is ours
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool too_large;
};

// The library's default ends the process; jump back to the decoder instead.
[[noreturn]] void on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (damaged or truncated data) and trace messages: the default prints them to standard error.
void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

// Everything here is trivially destructible, so jumping back from the library skips no destructor; `out`
// lives in the caller. Returns false with the reason in `errors`.
bool decompress(const std::uint8_t* data, unsigned long size, jpeg_decompress_struct& info, ErrorManager& errors,
                RgbImage& out) {
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = on_error;
  errors.pub.emit_message = on_message;
  errors.pub.output_message = on_output;
  errors.message[0] = '\0';
  errors.too_large = false;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  const auto pixels = static_cast<std::size_t>(info.output_width) * info.output_height;
  if (pixels == 0 || pixels > kMaxPixels) {
    errors.too_large = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  const std::size_t row_bytes = static_cast<std::size_t>(info.output_width) * 3;
  out.pixels.assign(row_bytes * info.output_height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + row_bytes * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

Result<RgbImage> decode_rgb(std::span<const std::uint8_t> bytes) {
  // The memory source rejects an empty buffer through the error handler; say it plainly instead.
  if (bytes.empty()) return Error::other("JPEG_DECODE_FAILED:empty frame");
  if (bytes.size() > 0xffffffffu) return Error::other("JPEG_IMAGE_TOO_LARGE");
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  RgbImage out;
  if (!decompress(bytes.data(), static_cast<unsigned long>(bytes.size()), info, errors, out)) {
    if (errors.too_large) return Error::other("JPEG_IMAGE_TOO_LARGE");
    return Error::other(std::string("JPEG_DECODE_FAILED:") + errors.message);
  }
  return out;
}

}  // namespace platform::jpeg
