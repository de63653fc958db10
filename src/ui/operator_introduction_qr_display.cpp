#include "ui/operator_introduction_qr_display.h"

#include <iostream>
#include <string_view>

#include "contacts/operator_introduction_qr_bitmap.h"
#include "contacts/qr_code.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "ui/operator_introduction_qr_window.h"

namespace operator_introduction {

namespace {

namespace ws = platform::winsys;
using platform::Error;

// Each line goes out as it happens: the parent process may be watching.
void line(std::string_view key, std::string_view value) {
  std::cout << key << '=' << value << '\n' << std::flush;
}

platform::Result<ws::Handle> open_window(QrWindowProc& proc, int side) {
  if (!ws::class_registered(kQrWindowClass)) TRY_STATUS(ws::register_class(kQrWindowClass));
  TRY_ASSIGN(const ws::Handle h,
             ws::create_window(ws::WindowSpec{std::string(kQrWindowClass), std::u16string(kQrWindowTitle),
                                              ws::Size{side + kQrWindowExtraWidth, side + kQrWindowExtraHeight},
                                              true, false},
                               nullptr));
  // The given size is the outer one, frame included.
  const ws::Rect r = ws::window_rect(h);
  ws::set_window_rect(h, ws::Rect{r.left, r.top, r.left + side + kQrWindowExtraWidth,
                                  r.top + side + kQrWindowExtraHeight});

  if (!ws::exists(h)) return Error::other("QR_WINDOW_PROCEDURE_UNAVAILABLE");
  ws::set_owner(h, &proc);
  if (ws::owner(h) != &proc) {
    ws::destroy(h);
    return Error::other("QR_CLOSE_HANDLER_INSTALL_FAILED");
  }
  ws::show(h, true);
  ws::invalidate(h);
  return h;
}

}  // namespace

platform::Status display_qr_native(const std::filesystem::path& json_path) {
  TRY_ASSIGN(const std::string text, platform::fs::read_file(json_path));
  if (!unicode::is_valid_utf8(text))
    return Error(platform::ErrorKind::InvalidData, "stream did not contain valid UTF-8");

  auto matrix = qr_code::encode(text);
  if (!matrix) return Error::other("NATIVE_QR_PAYLOAD_TOO_LARGE");
  TRY_ASSIGN(const auto layout, qr_bitmap_layout(matrix->size));
  TRY_ASSIGN(const std::string bitmap, qr_bitmap(*matrix));

  // Written once: showing the same file again fails here, before any window.
  const std::filesystem::path bitmap_path = qr_bitmap_path(json_path);
  TRY_STATUS(platform::fs::write_new_file(bitmap_path, bitmap));

  // What is shown is what was written.
  TRY_ASSIGN(const std::string stored, platform::fs::read_file(bitmap_path));
  TRY_ASSIGN(ws::Image image, ws::decode_image(stored));

  QrWindowProc proc(std::move(image));
  TRY_ASSIGN(const ws::Handle window, open_window(proc, layout.side));
  line("NATIVE_QR_WINDOW", "OPEN");
  line("BROWSER_REQUIRED", "FALSE");

  // The window's destruction ends the loop; a quit from elsewhere ends it too, and then the window goes
  // without asking the loop to end once more.
  ws::run_loop();
  if (ws::exists(window)) {
    ws::set_owner(window, nullptr);
    ws::destroy(window);
  }
  line("NATIVE_QR_WINDOW", "CLOSED");
  return {};
}

}  // namespace operator_introduction
