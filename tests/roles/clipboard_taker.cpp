// Kept apart: Xlib's macros (None, Status, ...) collide with the application's and the test framework's names.
#include <X11/Xlib.h>

namespace roles_test {

void take_and_drop_clipboard() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  Window w = XCreateSimpleWindow(d, XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace roles_test
