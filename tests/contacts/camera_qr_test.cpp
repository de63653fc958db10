/*
 * Builds camera frames from known bytes or QR masks, converts them to grey and checks the pixels,
 * the decoded payloads or the exact error text. Most cases run in one direction: payload to mask,
 * mask to raw pixels or a JPEG, then through to_grey and on to the QR reader. The damaged-input
 * cases start from a good JPEG and change a copy of it. The last cases need no picture: they check
 * how a format is chosen and how a folder without a camera is reported.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/camera.h"
#include "platform/jpeg_decoder.h"
#include "platform/qr_reader.h"
#include "qr_frames.h"
#include "support/temp_dir.h"

namespace {

using platform::camera::Format;
using platform::camera::Frame;
using platform::camera::PixelFormat;
using namespace qr_frames;

// Non-fatal checks record a failure yet still return a list, so a test that expects no codes
// cannot pass merely because conversion or detection failed.
std::vector<std::string> payloads_in(const Frame& frame) {
  auto image = platform::camera::to_grey(frame);
  EXPECT_TRUE(image) << image.error().message();
  // EXPECT_TRUE does not stop the function, so this return keeps the lines below from
  // dereferencing an empty result.
  if (!image) return {};
  EXPECT_EQ(image->width, frame.width);
  EXPECT_EQ(image->height, frame.height);
  auto found = qr_frames::payloads(*image);
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : std::vector<std::string>();
}

// ---- Frames to greyscale ------------------------------------------------------------------------------------

TEST(CameraFrames, EachPixelFormatBecomesTheExpectedGrey) {
  // Two pixels wide, one row, with spare bytes at the row end that must not be read as pixels.
  struct Row {
    PixelFormat format;
    std::vector<std::uint8_t> bytes;
    // Bytes per row including the padding: two Yuyv pixels take 4 bytes, so a stride of 5 leaves
    // one spare.
    int stride;
    std::vector<std::uint8_t> grey;
  };
  // The value 99 marks the padding and must not show up in the grey output. Yuyv carries luma in
  // bytes 0 and 2, hence 10 and 240 here. The two colour rows list their channels in opposite
  // orders.
  const std::vector<Row> rows = {
      {PixelFormat::Grey, {7, 200, 99}, 3, {7, 200}},
      {PixelFormat::Yuyv, {10, 128, 240, 60, 99}, 5, {10, 240}},
      // Luma row, then the chroma row.
      {PixelFormat::Nv12, {33, 44, 99, 128, 128, 99}, 3, {33, 44}},
      // Integer averages rounded down: (10+20+61)/3 = 30, (255+255+254)/3 = 254.
      {PixelFormat::Rgb24, {10, 20, 61, 255, 255, 254, 99}, 7, {30, 254}},
      {PixelFormat::Bgr24, {61, 20, 10, 0, 0, 3, 99}, 7, {30, 1}},
  };
  for (const auto& row : rows) {
    Frame f{row.format, 2, 1, row.stride, row.bytes};
    auto grey = platform::camera::to_grey(f);
    ASSERT_TRUE(grey) << pixel_format_name(row.format) << ": " << grey.error().message();
    EXPECT_EQ(grey->pixels, row.grey) << pixel_format_name(row.format);
  }
}

TEST(CameraFrames, MjpegPixelsAreTheAverageOfTheDecodedColours) {
  // A flat colour survives JPEG compression closely: (200 + 100 + 30) / 3 = 110.
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), {200, 100, 30});
  auto grey = platform::camera::to_grey(mjpeg_frame(jpeg_of(pixels, 16, 16, 3, 100), 16, 16));
  ASSERT_TRUE(grey) << grey.error().message();
  // Checked before the loop, which would pass without testing anything on an empty picture.
  ASSERT_EQ(grey->pixels.size(), 256u);
  // JPEG is lossy, so 108 to 112 is accepted instead of an exact 110.
  for (auto p : grey->pixels) EXPECT_NEAR(p, 110, 2);
}

TEST(CameraFrames, BuffersTooSmallForTheirFormatFail) {
  // Each row breaks one rule. Grey at 4 by 2 needs 8 bytes and gets 7; Yuyv needs 2 rows of 8 and
  // gets 15; Nv12 needs 8 luma bytes plus 4 of chroma. The last two have enough bytes but a zero
  // width or a negative height.
  const std::vector<Frame> rows = {
      {PixelFormat::Grey, 4, 2, 4, std::vector<std::uint8_t>(7)},
      {PixelFormat::Grey, 4, 2, 3, std::vector<std::uint8_t>(8)},  // stride shorter than a row
      {PixelFormat::Yuyv, 4, 2, 8, std::vector<std::uint8_t>(15)},
      {PixelFormat::Nv12, 4, 2, 4, std::vector<std::uint8_t>(8)},  // the chroma row is missing
      {PixelFormat::Rgb24, 4, 1, 12, std::vector<std::uint8_t>(11)},
      {PixelFormat::Bgr24, 0, 1, 12, std::vector<std::uint8_t>(12)},
      {PixelFormat::Grey, 4, -1, 4, std::vector<std::uint8_t>(8)},
  };
  for (const auto& f : rows) {
    auto grey = platform::camera::to_grey(f);
    ASSERT_FALSE(grey) << pixel_format_name(f.pixel_format);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // text after the equals sign open.
    EXPECT_EQ(grey.error().message().rfind("CAMERA_FRAME_SIZE_INVALID=", 0), 0u) << grey.error().message();
  }
}

// ---- QR codes in camera frames ------------------------------------------------------------------------------

TEST(CameraQr, EveryPixelFormatGivesThePayloadBytesExactly) {
  // Bytes that are not valid UTF-8 and a character-set guess would change: only the raw bytes keep them.
  const std::string payload = "{\"k\":\"caf\xC3\xA9 \xE2\x82\xAC\",\"b\":\"\xE9\xFF\x80\"}";
  for (const auto& frame : frames_carrying(payload)) {
    const auto found = payloads_in(frame);
    // Fatal, because found[0] below is valid only when a code was found.
    ASSERT_EQ(found.size(), 1u) << pixel_format_name(frame.pixel_format);
    EXPECT_EQ(found[0], payload) << pixel_format_name(frame.pixel_format);
  }
}

TEST(CameraQr, AGreyJpegAndALongIntroductionSizedPayloadDecode) {
  // 17 bytes of opening text, 500 of filler and 2 to close make a payload of 519 bytes.
  std::string payload = "{\"introduction\":\"";
  payload.append(500, 'x');
  payload += "\"}";
  const int w = 640, h = 480;
  const auto mask = code_mask(payload, w, h);
  std::vector<std::uint8_t> grey;
  // One byte per mask cell, which is why jpeg_of is told 1 channel below.
  for (bool d : mask) grey.push_back(grey_of(d));
  const auto found = payloads_in(mjpeg_frame(jpeg_of(grey, w, h, 1), w, h));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], payload);
}

TEST(CameraQr, AFrameWithoutACodeFindsNothing) {
  const std::vector<bool> blank(kWidth * kHeight, false);
  // Finding no code must be a success with an empty list; an error from the reader would fail
  // inside payloads_in.
  for (auto format : {PixelFormat::Grey, PixelFormat::Rgb24}) EXPECT_TRUE(payloads_in(frame_of(format, blank)).empty());
}

TEST(CameraQr, ImagesOfTheWrongSizeAreRefused) {
  // A 10 by 10 image needs 100 pixels, so this one is a single byte short.
  platform::camera::GreyImage image{10, 10, std::vector<std::uint8_t>(99)};
  auto codes = platform::qr::Detector().detect(image);
  ASSERT_FALSE(codes);
  EXPECT_EQ(codes.error().message(), "QR_IMAGE_SIZE_INVALID");
}

// ---- Damaged MJPEG frames -----------------------------------------------------------------------------------

TEST(CameraMjpeg, DamagedFramesFailWithTheLibrarysReasonAndPrintNothing) {
  const auto good = jpeg_of(rgb_pixels(code_mask("{}")), kWidth, kHeight);
  // Changes a copy and returns it, so the good bytes stay intact for the other rows.
  auto with = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows = {
      {"empty", {}},
      {"two bytes", {good.begin(), good.begin() + 2}},
      {"cut inside the header", {good.begin(), good.begin() + 100}},
      {"not a JPEG", std::vector<std::uint8_t>(5000, 0x5a)},
      {"zero height", with([](auto& b) {
         // Searches after the two-byte start marker for FF C0, the baseline frame header. From
         // there the height is at offsets 5 and 6 and the width at 7 and 8, high byte first; the
         // loop bound keeps these offsets inside the buffer.
         for (std::size_t i = 2; i + 9 < b.size(); ++i)
           if (b[i] == 0xFF && b[i + 1] == 0xC0) {
             b[i + 5] = 0;
             b[i + 6] = 0;
             break;
           }
       })},
  };
  for (const auto& [name, bytes] : rows) {
    testing::internal::CaptureStderr();
    auto grey = platform::camera::to_grey(mjpeg_frame(bytes));
    // Reading the captured text also ends the capture, so it comes before the fatal check, which
    // could leave the test with stderr still redirected.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    ASSERT_FALSE(grey) << name;
    EXPECT_EQ(grey.error().message().rfind("JPEG_DECODE_FAILED:", 0), 0u) << name << ": " << grey.error().message();
    // The prefix alone is not enough: some reason must follow it.
    EXPECT_GT(grey.error().message().size(), std::string("JPEG_DECODE_FAILED:").size()) << name;
  }
}

TEST(CameraMjpeg, ATruncatedOrCorruptedScanDecodesAsFarAsItGoesWithoutAWarningPrinted) {
  const auto good = jpeg_of(rgb_pixels(code_mask("{}")), kWidth, kHeight);
  std::vector<std::uint8_t> flipped = good;
  // Starts a third of the way in and changes every 97th byte. XOR with a non-zero value alters
  // each byte it touches, and the bound leaves the last two bytes as they were.
  for (std::size_t i = good.size() / 3; i + 2 < good.size(); i += 97) flipped[i] ^= 0x55;
  for (const auto& bytes : {std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
                            flipped}) {
    testing::internal::CaptureStderr();
    auto grey = platform::camera::to_grey(mjpeg_frame(bytes));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The library recovers (the rest of the picture is flat); a damaged picture simply holds no code.
    if (grey) {
      // Even half a file must yield a full-size picture, because later code indexes pixels by the
      // frame's width and height.
      EXPECT_EQ(grey->pixels.size(), static_cast<std::size_t>(kWidth * kHeight));
    } else {
      EXPECT_EQ(grey.error().message().rfind("JPEG_DECODE_FAILED:", 0), 0u);
    }
  }
}

TEST(CameraMjpeg, AJpegOfAnotherSizeThanTheFrameFails) {
  // The JPEG is 16 by 8 while the frame keeps its default size; the error names the size found in
  // the JPEG.
  auto grey = platform::camera::to_grey(mjpeg_frame(jpeg_of(std::vector<std::uint8_t>(16 * 8 * 3, 9), 16, 8)));
  ASSERT_FALSE(grey);
  EXPECT_EQ(grey.error().message(), "MJPEG_FRAME_SIZE_MISMATCH=16x8");
}

TEST(CameraMjpeg, APictureBeyondTheLimitFailsBeforeDecoding) {
  // A valid header claiming 60000 by 60000 pixels.
  auto bytes = jpeg_of(std::vector<std::uint8_t>(16 * 16 * 3, 9), 16, 16);
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      // 0xEA60 is 60000, written high byte first into height and then width. At three bytes a
      // pixel that would be 10.8 billion bytes.
      bytes[i + 5] = 0xEA, bytes[i + 6] = 0x60, bytes[i + 7] = 0xEA, bytes[i + 8] = 0x60;
      break;
    }
  // Calls the decoder directly, so the frame size comparison in to_grey cannot be what rejects the
  // picture.
  auto rgb = platform::jpeg::decode_rgb(bytes);
  ASSERT_FALSE(rgb);
  EXPECT_EQ(rgb.error().message(), "JPEG_IMAGE_TOO_LARGE");
}

// ---- Choosing the camera and its format ---------------------------------------------------------------------

TEST(CameraFormat, TheHighestFrameRateWinsWhateverItsPixelFormat) {
  // The last two arguments are the rate as a fraction, frames over seconds.
  auto f = [](PixelFormat p, int w, int h, std::uint32_t n, std::uint32_t d) { return Format{p, w, h, n, d}; };
  struct Row {
    std::string name;
    std::vector<Format> offered;
    std::optional<Format> chosen;
  };
  // A zero on either side of the fraction makes a rate unusable. 30000/1001 is about 29.97 and
  // must lose to 30/1, which rounding to whole frames would hide. At equal rates 1920x1080 loses
  // to 1280x720 because it lies beyond the size bound. The order of the offered list matters only
  // for a full tie.
  const std::vector<Row> rows = {
      {"none", {}, std::nullopt},
      {"only unusable rates",
       {f(PixelFormat::Yuyv, 640, 480, 0, 1), f(PixelFormat::Yuyv, 640, 480, 30, 0)},
       std::nullopt},
      {"rate beats size and format",
       {f(PixelFormat::Mjpeg, 1280, 720, 30, 1), f(PixelFormat::Grey, 320, 240, 60, 1),
        f(PixelFormat::Yuyv, 640, 480, 30, 1)},
       f(PixelFormat::Grey, 320, 240, 60, 1)},
      {"fractional rates compared exactly",
       {f(PixelFormat::Nv12, 640, 480, 30000, 1001), f(PixelFormat::Bgr24, 640, 480, 30, 1)},
       f(PixelFormat::Bgr24, 640, 480, 30, 1)},
      {"equal rates: the larger picture up to 1280x720",
       {f(PixelFormat::Yuyv, 640, 480, 30, 1), f(PixelFormat::Mjpeg, 1280, 720, 30, 1),
        f(PixelFormat::Mjpeg, 1920, 1080, 30, 1)},
       f(PixelFormat::Mjpeg, 1280, 720, 30, 1)},
      {"equal in everything: the first listed",
       {f(PixelFormat::Rgb24, 640, 480, 15, 1), f(PixelFormat::Yuyv, 640, 480, 15, 1)},
       f(PixelFormat::Rgb24, 640, 480, 15, 1)},
  };
  for (const auto& row : rows) EXPECT_EQ(platform::camera::highest_frame_rate(row.offered), row.chosen) << row.name;
}

TEST(CameraDevices, NoCaptureDeviceIsNotFound) {
  test_support::TempDir empty;
  test_support::TempDir fakes;
  // Names that look like devices but are not capture nodes.
  std::ofstream(fakes / "video0") << "not a device";
  std::ofstream(fakes / "video1x") << "";
  // An empty folder, one with misleading names and one that does not exist must all give the same
  // error, so callers have a single case to handle.
  for (const auto& folder : {empty.path(), fakes.path(), empty / "missing"}) {
    auto camera = platform::camera::open_v4l2(0, folder);
    ASSERT_FALSE(camera) << folder;
    EXPECT_EQ(camera.error().message(), "CAMERA_NOT_FOUND");
    EXPECT_EQ(camera.error().kind(), platform::ErrorKind::NotFound);
  }
  // A negative index must fail as well; its error text is left open.
  EXPECT_FALSE(platform::camera::open_v4l2(-1, empty.path()));
}

}  // namespace
