#include "ui/operator_introduction_qr_window_testing.h"

#include <utility>
#include <vector>

#include "platform/winsys_testing.h"
#include "ui/operator_introduction_qr_window.h"

namespace operator_introduction::testing {

namespace ws = platform::winsys;

void set_qr_window_observer(std::function<void(ws::Handle)> observer) {
  if (!observer) {
    ws::testing::set_loop_observer({});
    return;
  }
  // The QR window's loop is the only one that starts while the window shows; the newest such window is it.
  ws::testing::set_loop_observer([observer = std::move(observer)] {
    const std::vector<ws::Handle> windows = ws::testing::windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
      if (ws::visible(*it) && ws::text(*it) == kQrWindowTitle) {
        observer(*it);
        return;
      }
  });
}

}  // namespace operator_introduction::testing
