#pragma once

#include <optional>
#include <string_view>

#include "platform/winsys.h"

// operator_introduction's window that shows an introduction's QR bitmap; in the ui library because it opens a
// window.
namespace operator_introduction {

inline constexpr std::string_view kQrWindowClass = "STATIC";
inline constexpr std::u16string_view kQrWindowTitle = u"Secure Tollvane - Scan this QR";
// The outer size is the bitmap's side plus these.
inline constexpr int kQrWindowExtraWidth = 32;
inline constexpr int kQrWindowExtraHeight = 72;

// The QR window's handler: paints the bitmap unscaled in the middle of the client area on the colour of the
// bitmap's top-left pixel; a close request detaches the bitmap and destroys the window, and the window's
// destruction ends the message loop.
class QrWindowProc final : public platform::winsys::Owner {
 public:
  explicit QrWindowProc(platform::winsys::Image bitmap) : bitmap_(std::move(bitmap)) {}

  void paint(platform::winsys::Handle window, platform::winsys::Painter& painter) override;
  void close(platform::winsys::Handle window) override;
  void destroy(platform::winsys::Handle window) override;

  bool showing_bitmap() const { return bitmap_.has_value(); }

 private:
  std::optional<platform::winsys::Image> bitmap_;
};

}  // namespace operator_introduction
