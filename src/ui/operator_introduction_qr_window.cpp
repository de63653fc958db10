#include "ui/operator_introduction_qr_window.h"

namespace operator_introduction {

namespace ws = platform::winsys;

void QrWindowProc::paint(ws::Handle window, ws::Painter& painter) {
  if (!bitmap_ || bitmap_->width <= 0 || bitmap_->height <= 0) return;
  const ws::Size client = ws::client_size(window);
  painter.fill(ws::Rect{0, 0, client.width, client.height}, bitmap_->at(0, 0));
  const int left = (client.width - bitmap_->width) / 2;
  const int top = (client.height - bitmap_->height) / 2;
  painter.stretch_image(ws::Rect{left, top, left + bitmap_->width, top + bitmap_->height}, *bitmap_,
                        ws::Rect{0, 0, bitmap_->width, bitmap_->height});
}

void QrWindowProc::close(ws::Handle window) {
  bitmap_.reset();
  ws::destroy(window);
}

void QrWindowProc::destroy(ws::Handle) { ws::post_quit(0); }

}  // namespace operator_introduction
