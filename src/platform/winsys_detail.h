#pragma once

// The window layer's inner records, shared by the winsys*.cpp files that implement it (the test-only
// winsys_testing.cpp among them); nothing else includes this header.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/winsys.h"

class QScrollBar;
class QTimer;

namespace platform::winsys::detail {

struct Node {
  QPointer<QWidget> widget;  // the frame for a window, the control itself otherwise
  QWidget* client = nullptr; // windows: where controls live and painting happens
  QScrollBar* bar = nullptr;
  std::optional<ControlKind> kind;  // none: a top-level window
  int id = 0;
  Handle parent;
  Owner* owner = nullptr;
  std::map<std::string, std::intptr_t, std::less<>> props;
  std::function<void(Handle, ControlEvent)> hook;
  std::map<int, QTimer*> timers;
  bool owner_draw = false;
  int last_dpi = 96;
  bool destroying = false;
};

std::map<std::uint64_t, Node>& nodes();
Node* node_of(Handle h);
// Where a window's controls live and painting happens; a control is its own client.
QWidget* client_of(Handle h);
// Text up to its first NUL unit.
QString qs(std::u16string_view t);
Image to_image(QImage img);

// What a test puts in place of the screen and the user; empty in the product.
struct Overrides {
  std::optional<int> dpi;
  std::function<Answer(const BoxRequest&)> box_handler;
  std::function<Result<std::optional<std::string>>(const FileDialogRequest&)> file_dialog_handler;
  // Called as a message loop starts, before it looks for a quit already asked for.
  std::function<void()> before_loop;
};
Overrides& overrides();

// Tells the window its dpi changed, as a move to another screen does.
void dpi_changed(Handle window);

// From now on SIGTERM, SIGHUP and SIGINT close every window as its close button does, until the loop ends.
Status watch_session_end();
// The message loop has returned: the three signals get back what they did before the first window.
void loop_ended();
// Whether events are dispatched by run_loop itself, not by a box or dialog inside it.
bool in_main_loop();

#if SECURE_TOLLVANE_WINDOW_REPORT
// Development builds: what the windows show, for tests that drive the real executable (winsys_report.cpp).
namespace report {
// Starts writing the report once the process has a window.
void watch();
void painted(Handle window);
// A control or window was given a text; `before` is what it showed.
void text_set(Handle handle, std::u16string_view before, std::u16string_view after);
}  // namespace report
#endif

}  // namespace platform::winsys::detail
