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

// What the QR window shows; tests drive it without a display.
struct QrWindowState {
  std::optional<platform::winsys::Image> bitmap;  // dropped when the window is asked to close
};

// The paint pass for a client size: the field in the colour of the bitmap's top-left pixel and the bitmap
// unscaled in the middle; none once the bitmap is gone.
struct QrPicture {
  platform::winsys::Color field;
  platform::winsys::Rect image;
};
std::optional<QrPicture> qr_picture(const QrWindowState& state, platform::winsys::Size client);

// The QR window's handler: each message is a named handler of a few lines on the state. A close request drops
// the bitmap and destroys the window; the window's destruction ends the message loop.
class QrWindowProc final : public platform::winsys::Owner {
 public:
  explicit QrWindowProc(platform::winsys::Image bitmap) : state_{std::move(bitmap)} {}

  void paint(platform::winsys::Handle window, platform::winsys::Painter& painter) override;
  void close(platform::winsys::Handle window) override;
  void destroy(platform::winsys::Handle window) override;

  const QrWindowState& state() const { return state_; }

 private:
  QrWindowState state_;
};

}  // namespace operator_introduction
