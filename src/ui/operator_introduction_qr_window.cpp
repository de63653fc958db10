/*
 * Centres the QR bitmap, paints it over a background in its own corner colour and ends the message
 * loop when the window goes.
 */
#include "ui/operator_introduction_qr_window.h"

namespace operator_introduction {

namespace ws = platform::winsys;

std::optional<QrPicture> qr_picture(const QrWindowState& state, ws::Size client) {
  if (!state.bitmap || state.bitmap->width <= 0 || state.bitmap->height <= 0) return std::nullopt;
  const ws::Image& bitmap = *state.bitmap;
  // A client smaller than the bitmap crops it evenly: width 300 in 280 gives left -10, right 290.
  const int left = (client.width - bitmap.width) / 2;
  const int top = (client.height - bitmap.height) / 2;
  return QrPicture{bitmap.at(0, 0), ws::Rect{left, top, left + bitmap.width, top + bitmap.height}};
}

void QrWindowProc::paint(ws::Handle window, ws::Painter& painter) {
  const ws::Size client = ws::client_size(window);
  auto picture = qr_picture(state_, client);
  if (!picture) return;
  painter.fill(ws::Rect{0, 0, client.width, client.height}, picture->field);
  painter.stretch_image(picture->image, *state_.bitmap, ws::Rect{0, 0, state_.bitmap->width, state_.bitmap->height});
}

void QrWindowProc::close(ws::Handle window) {
  // Dropped first, so a paint arriving during destruction finds no picture and returns.
  state_.bitmap.reset();
  ws::destroy(window);
}

void QrWindowProc::destroy(ws::Handle) { ws::post_quit(0); }

}  // namespace operator_introduction
