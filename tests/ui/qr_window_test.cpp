/*
 * Checks the QR display of an introduction file, from the bitmap's arithmetic up to the window a
 * user would scan. Plain tests pin the layout, the file's bytes and the paint geometry without
 * opening a window. The fixture's tests call display_qr_native, which blocks while its window is
 * open, so they act from inside that call: an observer gets the open window's handle, inspects it
 * and arranges the close or quit that lets the call return. The observer and the windows are
 * global state, which the fixture clears after each test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "contacts/operator_introduction_qr_bitmap.h"
#include "contacts/qr_code.h"
#include "contacts/qr_frames.h"
#include "platform/camera.h"
#include "platform/fs.h"
#include "platform/qr_reader.h"
#include "platform/winsys.h"
#include "platform/winsys_testing.h"
#include "support/temp_dir.h"
#include "ui/operator_introduction_qr_display.h"
#include "ui/operator_introduction_qr_window.h"
#include "ui/operator_introduction_qr_window_testing.h"

namespace {

namespace ws = platform::winsys;
using operator_introduction::display_qr_native;

// A signed introduction's shape, with text outside ASCII so the code carries raw UTF-8 bytes.
const std::string kPayload =
    R"({"introduction":{"schema":"secure-tollvane-introduction-v1","introduction_id":"intro-4c1d2e3f",)"
    R"("from_seat_id":"install-7b2e9d40-1c3a-4f5e-8d6b-0a1b2c3d4e5f","purpose":"establish-contact",)"
    R"("issued_at_unix":1798000000,"expires_at_unix":1798003600,"nonce":"n-93a7f0","note":"Zoë"},)"
    R"("zel_issuer_id":"tollvane-issuer","signature":"c2lnbmF0dXJlLW9mLXRoZS1pbnRyb2R1Y3Rpb24tdGV4dA=="})";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test reads it.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Redirects std::cout while the object lives. The destructor also runs when a failed ASSERT leaves
// the test early; without it, cout would go on writing into a destroyed buffer.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  // Stays before old_: members are initialised in declaration order, and old_'s initialiser
  // already uses this buffer.
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// Bits 16 to 23 of a pixel serve as its grey value, which is enough for black and white pictures,
// where the channels are equal. A decoding failure is recorded and gives an empty list, so the
// caller's comparison fails too instead of reading an absent result.
std::vector<std::string> decoded(const ws::Image& image) {
  platform::camera::GreyImage grey{image.width, image.height, {}};
  grey.pixels.reserve(image.pixels.size());
  for (std::uint32_t p : image.pixels) grey.pixels.push_back(static_cast<std::uint8_t>(p >> 16));
  auto found = qr_frames::payloads(grey);
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : std::vector<std::string>();
}

// Qt widgets cannot exist without the application object, so having none counts as no windows.
int visible_windows() {
  if (QApplication::instance() == nullptr) return 0;
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) ++n;
  return n;
}

// Reads a little-endian number from its highest byte down: 66 0C 1A 00 becomes 0x1A, 0x1A0C, then
// 0x1A0C66 = 1707110. Without the cast to uint8_t, a byte of 0x80 or more would be negative where
// char is signed and would set the upper bits.
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

class QrWindowTest : public ::testing::Test {
 protected:
  // Qt picks its platform when the application object is built, so this must come before the first
  // window. The final 0 keeps a platform already set in the environment.
  void SetUp() override { setenv("QT_QPA_PLATFORM", "offscreen", 0); }
  void TearDown() override {
    // Observers capture their test's locals by reference; one left in place would write into dead
    // variables when a later test opens a window.
    operator_introduction::testing::set_qr_window_observer({});
    ws::testing::destroy_all();
  }
  test_support::TempDir dir_;
};

// ---- The bitmap's geometry and file layout -------------------------------------------------------------------

TEST(QrBitmap, LayoutScalesTheQuietZonedFieldIntoAtMost768Pixels) {
  struct Case {
    int modules, field, scale, side;
    std::uint32_t stride, file_size;
  };
  // The field is the modules plus four quiet ones on each side, the scale is how often it fits
  // into 768, and the stride is three bytes a pixel rounded up to a multiple of four. For 21
  // modules: 29, 768 / 29 = 26, side 29 * 26 = 754, 2262 rounded up to 2264, and 54 + 2264 * 754 =
  // 1707110 bytes.
  for (const Case& c : {Case{21, 29, 26, 754, 2264, 1707110}, Case{177, 185, 4, 740, 2220, 54 + 2220 * 740},
                        Case{760, 768, 1, 768, 2304, 54 + 2304 * 768}}) {
    auto l = operator_introduction::qr_bitmap_layout(c.modules);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->field, c.field);
    EXPECT_EQ(l->scale, c.scale);
    EXPECT_EQ(l->side, c.side);
    EXPECT_EQ(l->stride, c.stride);
    EXPECT_EQ(l->image_size, c.stride * static_cast<std::uint32_t>(c.side));
    EXPECT_EQ(l->file_size, c.file_size);
  }
  // Both limits of the field: -8 + 8 leaves 0, and 761 + 8 = 769 below fits into 768 zero times,
  // so no scale is left.
  auto none = operator_introduction::qr_bitmap_layout(-8);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "NATIVE_QR_DIMENSION_INVALID");
  EXPECT_EQ(none.error().kind(), platform::ErrorKind::Other);
  auto huge = operator_introduction::qr_bitmap_layout(761);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "NATIVE_QR_SCALE_INVALID");
}

TEST(QrBitmap, FileIsA24BitBottomUpBitmapOfTheModules) {
  auto matrix = qr_code::encode("abc");
  ASSERT_TRUE(matrix);
  ASSERT_EQ(matrix->size, 21);
  auto bmp = operator_introduction::qr_bitmap(*matrix);
  ASSERT_TRUE(bmp) << bmp.error().message();
  const std::string& b = *bmp;
  ASSERT_EQ(b.size(), 1707110u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  EXPECT_EQ(u32(b, 2), 1707110u);
  EXPECT_EQ(u32(b, 6), 0u);
  EXPECT_EQ(u32(b, 10), 54u);
  EXPECT_EQ(u32(b, 14), 40u);
  EXPECT_EQ(u32(b, 18), 754u);
  // A positive height means that the rows are stored from the bottom up, which the pixel lambda
  // below relies on.
  EXPECT_EQ(u32(b, 22), 754u);
  EXPECT_EQ(u16(b, 26), 1);
  EXPECT_EQ(u16(b, 28), 24);
  EXPECT_EQ(u32(b, 30), 0u);
  EXPECT_EQ(u32(b, 34), 2264u * 754u);
  EXPECT_EQ(u32(b, 38), 2835u);
  EXPECT_EQ(u32(b, 42), 2835u);
  EXPECT_EQ(u32(b, 46), 0u);
  EXPECT_EQ(u32(b, 50), 0u);

  const int scale = 26, side = 754;
  const std::size_t stride = 2264;
  // Image row y (from the top) is file row side - 1 - y.
  auto pixel = [&](int x, int y) { return b.substr(54 + (side - 1 - y) * stride + 3 * x, 3); };
  const std::string black(3, '\0'), white(3, '\xFF');
  // Walks all 29 by 29 cells with the quiet zone; the range checks keep dark() from being asked
  // outside the matrix. Probing each cell's first and last pixel shows a wrong scale or offset:
  // module 0,0 covers pixels 104 to 129 both ways.
  for (int row = -4; row < 25; ++row)
    for (int col = -4; col < 25; ++col) {
      const bool dark = row >= 0 && row < 21 && col >= 0 && col < 21 && matrix->dark(col, row);
      const int x = (col + 4) * scale, y = (row + 4) * scale;
      for (auto [px, py] : {std::pair{x, y}, std::pair{x + scale - 1, y + scale - 1}})
        ASSERT_EQ(pixel(px, py), dark ? black : white) << "module " << col << "," << row;
    }
  // The colours take 754 * 3 = 2262 bytes of each row, which leaves 2 up to the stride.
  for (int r = 0; r < side; ++r)
    ASSERT_EQ(b.substr(54 + r * stride + 3 * side, 2), std::string(2, '\0')) << "row padding is zero";

  EXPECT_EQ(operator_introduction::qr_bitmap_path("/x/Outbound/intro-1.json"),
            std::filesystem::path("/x/Outbound/intro-1.native-qr.bmp"));
}

// ---- The window ------------------------------------------------------------------------------------------------

// The window's state, without a display: the paint pass centres the bitmap unscaled on its corner colour (an odd
// margin leaves the extra pixel right and below), and after a close request nothing is painted.
TEST(QrWindowState, PaintsTheBitmapInTheMiddleUntilClosed) {
  using operator_introduction::qr_picture;
  const ws::Image bitmap{4, 2, {0xFFFFFF, 0x000000, 0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF, 0xFFFFFF, 0x000000}};
  operator_introduction::QrWindowState state{bitmap};
  struct Case {
    ws::Size client;
    ws::Rect image;
  };
  // The offset is half the spare room, (10 - 4) / 2 = 3. A client smaller than the bitmap gives (2
  // - 4) / 2 = -1 across, so the picture is cut at both sides, while (1 - 2) / 2 truncates to 0
  // down.
  for (const Case& c : {Case{{4, 2}, {0, 0, 4, 2}}, Case{{10, 8}, {3, 3, 7, 5}}, Case{{11, 9}, {3, 3, 7, 5}},
                        Case{{2, 1}, {-1, 0, 3, 2}}}) {
    auto picture = qr_picture(state, c.client);
    ASSERT_TRUE(picture) << c.client.width;
    EXPECT_EQ(picture->field, ws::Color::hex(0xFFFFFF));
    EXPECT_EQ(picture->image, c.image) << c.client.width << "x" << c.client.height;
  }
  state.bitmap.reset();
  EXPECT_FALSE(qr_picture(state, ws::Size{10, 8}));
}

TEST_F(QrWindowTest, ShowsTheIntroductionAsAReadableCodeUntilClosed) {
  const auto json = dir_ / "intro-4c1d2e3f.json";
  write(json, kPayload);
  auto layout = operator_introduction::qr_bitmap_layout(qr_code::encode(kPayload)->size);
  ASSERT_TRUE(layout);
  const int side = layout->side;

  // Filled by the observer, because the handle names no window any more once display_qr_native has
  // returned.
  ws::Handle seen;
  std::string output_at_open;
  std::u16string title;
  ws::Rect outer;
  ws::Size client;
  ws::Image shown;
  CoutCapture out;
  operator_introduction::testing::set_qr_window_observer([&](ws::Handle h) {
    seen = h;
    output_at_open = out.text();
    title = ws::text(h);
    outer = ws::window_rect(h);
    client = ws::client_size(h);
    shown = ws::testing::render(h);
    // The close arrives through the running loop.
    QTimer::singleShot(20, [h] { ws::testing::request_close(h); });
  });

  auto s = display_qr_native(json);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(output_at_open, "NATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\n");
  EXPECT_EQ(out.text(), "NATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\nNATIVE_QR_WINDOW=CLOSED\n");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(ws::exists(seen));
  EXPECT_EQ(visible_windows(), 0);

  EXPECT_EQ(title, u"Secure Tollvane - Scan this QR");
  // The margins are added to the outer size, so the client area depends on the frame; the checks
  // below therefore use the measured client size.
  EXPECT_EQ(outer.width(), side + 32);
  EXPECT_EQ(outer.height(), side + 72);
  ASSERT_EQ(shown.width, client.width);
  ASSERT_EQ(shown.height, client.height);
  EXPECT_EQ(decoded(shown), std::vector<std::string>{kPayload});

  // The bitmap stays beside the file, and the window shows it unscaled in the middle of a white field.
  auto file = platform::fs::read_file(dir_ / "intro-4c1d2e3f.native-qr.bmp");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->size(), layout->file_size);
  auto bitmap = ws::decode_image(*file);
  ASSERT_TRUE(bitmap) << bitmap.error().message();
  ASSERT_EQ(bitmap->width, side);
  ASSERT_EQ(bitmap->height, side);
  EXPECT_EQ(decoded(*bitmap), std::vector<std::string>{kPayload});
  const int left = (client.width - side) / 2, top = (client.height - side) / 2;
  // Counted rather than checked one by one, since a shifted picture would otherwise print a
  // failure for each differing pixel.
  int differing = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      if (shown.at(left + x, top + y) != bitmap->at(x, y)) ++differing;
  EXPECT_EQ(differing, 0);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{client.width - 1, client.height - 1}, std::pair{left - 1, top}})
    EXPECT_EQ(shown.at(x, y), ws::Color::hex(0xFFFFFF)) << x << "," << y;
}

TEST_F(QrWindowTest, FailuresComeBeforeAnyWindowInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    platform::ErrorKind kind;
    std::string message;  // empty: the system's own text
  };
  // The bytes FF and FE occur nowhere in UTF-8. The last text is 3002 bytes with its quotes, and
  // lower-case letters need byte mode, in which the largest QR code holds 2953.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, platform::ErrorKind::NotFound, ""},
      {"not-utf8", std::string("{\"a\":\"\xff\xfe\"}"), platform::ErrorKind::InvalidData,
       "stream did not contain valid UTF-8"},
      {"too-large", "\"" + std::string(3000, 'q') + "\"", platform::ErrorKind::Other, "NATIVE_QR_PAYLOAD_TOO_LARGE"},
  };
  bool opened = false;
  operator_introduction::testing::set_qr_window_observer([&](ws::Handle) { opened = true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto json = dir_ / (std::string(c.name) + ".json");
    if (c.content) write(json, *c.content);
    CoutCapture out;
    auto s = display_qr_native(json);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message(), c.message);
    }
    EXPECT_EQ(out.text(), "");
    // A bitmap left behind by a failed call would make the next try for the same file fail as
    // already existing.
    EXPECT_FALSE(std::filesystem::exists(operator_introduction::qr_bitmap_path(json)));
  }
  EXPECT_FALSE(opened);
  EXPECT_EQ(visible_windows(), 0);
}

TEST_F(QrWindowTest, TheSameFileShownTwiceFailsTheSecondTimeOnTheExistingBitmap) {
  const auto json = dir_ / "intro-1.json";
  write(json, kPayload);
  int opened = 0;
  operator_introduction::testing::set_qr_window_observer([&](ws::Handle h) {
    ++opened;
    ws::testing::request_close(h);  // closed before the loop even starts
  });
  {
    CoutCapture out;
    ASSERT_TRUE(display_qr_native(json));
    EXPECT_EQ(out.text(), "NATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\nNATIVE_QR_WINDOW=CLOSED\n");
  }
  // Read before the second call, so that the comparison at the end shows that the refusal left the
  // file's bytes alone.
  const auto bitmap = platform::fs::read_file(dir_ / "intro-1.native-qr.bmp");
  ASSERT_TRUE(bitmap);

  CoutCapture out;
  auto again = display_qr_native(json);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), platform::ErrorKind::AlreadyExists);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(visible_windows(), 0);
  EXPECT_EQ(platform::fs::read_file(dir_ / "intro-1.native-qr.bmp").value(), *bitmap);
}

TEST_F(QrWindowTest, AQuitFromElsewhereEndsTheCallAndTakesTheWindowAlong) {
  const auto json = dir_ / "intro-2.json";
  write(json, kPayload);
  ws::Handle seen;
  // Ends the loop while the window is still open, so the call itself has to take the window down.
  // It still reports success, whatever the quit code.
  operator_introduction::testing::set_qr_window_observer([&](ws::Handle h) {
    seen = h;
    QTimer::singleShot(20, [] { ws::post_quit(3); });
  });
  {
    CoutCapture out;
    ASSERT_TRUE(display_qr_native(json));
    EXPECT_EQ(out.text(), "NATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\nNATIVE_QR_WINDOW=CLOSED\n");
  }
  EXPECT_FALSE(ws::exists(seen));
  EXPECT_EQ(visible_windows(), 0);
  // Taking the window down asked for no second quit: the next loop runs until its own.
  QTimer::singleShot(20, [] { ws::post_quit(5); });
  // A leftover quit would end this loop at once with its own code instead of 5.
  EXPECT_EQ(ws::run_loop(), 5);
}

}  // namespace
