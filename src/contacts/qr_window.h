#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/winsys.h"

// The window that shows an introduction's QR bitmap.
namespace operator_introduction {

inline constexpr std::string_view kQrWindowClass = "STATIC";
inline constexpr std::u16string_view kQrWindowTitle = u"Secure Tollvane - Scan this QR";
// The outer size is the bitmap's side plus these.
inline constexpr int kQrWindowExtraWidth = 32;
inline constexpr int kQrWindowExtraHeight = 72;

// The QR window's handler: paints the bitmap unscaled in the middle of the client area on the colour of the
// bitmap's top-left pixel; a close request detaches the bitmap and destroys the window, and the window's
// destruction ends the message loop.
class qr_window_proc final : public platform::winsys::Owner {
 public:
  explicit qr_window_proc(platform::winsys::Image bitmap) : bitmap_(std::move(bitmap)) {}

  void paint(platform::winsys::Handle window, platform::winsys::Painter& painter) override;
  void close(platform::winsys::Handle window) override;
  void destroy(platform::winsys::Handle window) override;

  bool showing_bitmap() const { return bitmap_.has_value(); }

 private:
  std::optional<platform::winsys::Image> bitmap_;
};

namespace testing {
// Called with the QR window once it shows, before its message loop runs (an empty function: nobody).
void set_qr_window_observer(std::function<void(platform::winsys::Handle)> observer);
void notify_qr_window_open(platform::winsys::Handle window);
}  // namespace testing

}  // namespace operator_introduction
