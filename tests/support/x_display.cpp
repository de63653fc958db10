/*
 * Drives an X display through one Xlib connection, d_, which the methods use unchecked, so a
 * caller tests the object as a bool first. Windows are found among the root's children, and the
 * ids and screen positions found feed the input methods. The pointer and window requests end in
 * XSync, which returns once the server has handled them, though the program shown may not have
 * reacted yet. keys and type set the focus here and leave the typing to xdotool. The error handler
 * set by the constructor holds for the whole process.
 */
#include "support/x_display.h"

#include <cstdlib>
#include <regex>
#include <thread>

#include <X11/extensions/XTest.h>

namespace test_support {

XDisplay::XDisplay() {
  // A window listed a moment ago may be gone when it is asked about (a closed drop-down list, an ended
  // program): the call then fails and the window is skipped, instead of Xlib's default handler ending the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (display_.ok()) d_ = XOpenDisplay(nullptr);
}

XDisplay::~XDisplay() {
  if (d_ != nullptr) XCloseDisplay(d_);
}

std::optional<XDisplay::Found> XDisplay::wait_window(const std::string& title_regex, pid_t pid,
                                                     std::chrono::milliseconds limit) {
  std::optional<Found> found;
  wait_until([&] {
    auto all = windows(title_regex, pid);
    // XQueryTree lists windows from bottom to top, so of several matches this is the lowest in the
    // stack.
    if (!all.empty()) found = all.front();
    return found.has_value();
  }, limit);
  return found;
}

std::vector<XDisplay::Found> XDisplay::windows(const std::string& title_regex, pid_t pid) {
  std::vector<Found> out;
  const std::regex title_re(title_regex);
  ::Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d_, root, &root, &parent, &children, &n) == 0) return out;
  Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    if (pid > 0) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) != Success || data == nullptr) {
        continue;
      }
      // Xlib hands out 32-bit property items as longs, which are 64 bits wide on 64-bit Linux, so
      // the pid is read as a long. Without exactly one item the owner is -1, which matches no pid
      // asked for.
      long owner = count == 1 ? *reinterpret_cast<long*>(data) : -1;
      XFree(data);
      if (owner != pid) continue;
    }
    Found f;
    f.id = children[i];
    f.title = title(children[i]);
    if (!std::regex_search(f.title, title_re)) continue;
    int x = 0, y = 0;
    ::Window child = 0;
    // a.x and a.y give the outer corner of the border; this gives the corner of the contents,
    // where the window's own coordinates start.
    XTranslateCoordinates(d_, children[i], root, 0, 0, &x, &y, &child);
    f.x = x, f.y = y, f.width = a.width, f.height = a.height;
    out.push_back(f);
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::uint32_t XDisplay::pixel(int x, int y) {
  XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
  // Cannot be mistaken for a colour, since real results are masked to 24 bits.
  if (img == nullptr) return 0xFFFFFFFFu;
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return static_cast<std::uint32_t>(p & 0xFFFFFF);
}

void XDisplay::raise(::Window w) {
  XRaiseWindow(d_, w);
  XSync(d_, False);
}

void XDisplay::move(int x, int y) {
  XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
  XSync(d_, False);
}

void XDisplay::click(int x, int y, unsigned button) {
  move(x, y);
  // The pauses give the program time to handle the motion before the press, and the press before
  // the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  XTestFakeButtonEvent(d_, button, True, CurrentTime);
  XSync(d_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  XTestFakeButtonEvent(d_, button, False, CurrentTime);
  XSync(d_, False);
}

void XDisplay::resize(::Window w, int width, int height) {
  XResizeWindow(d_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d_, False);
}

void XDisplay::focus(::Window w) {
  XRaiseWindow(d_, w);
  XSetInputFocus(d_, w, RevertToParent, CurrentTime);
  XSync(d_, False);
}

void XDisplay::key(KeySym sym) {
  // The key is pressed with no modifier: on usual layouts XK_A and XK_a share a key, and both type
  // "a".
  KeyCode code = XKeysymToKeycode(d_, sym);
  XTestFakeKeyEvent(d_, code, True, CurrentTime);
  XTestFakeKeyEvent(d_, code, False, CurrentTime);
  XSync(d_, False);
}

void XDisplay::keys(::Window w, const std::string& names) {
  focus(w);
  std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--clearmodifiers"};
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find(' ', at);
    if (end == std::string::npos) end = names.size();
    // "ctrl+a BackSpace" has its space at index 6, giving "ctrl+a" and then "BackSpace"; the
    // condition drops the empty pieces that double spaces leave.
    if (end > at) argv.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  (void)run_process(argv);
}

void XDisplay::type(::Window w, const std::string& text) {
  focus(w);
  (void)run_process({"/usr/bin/xdotool", "type", "--delay", "15", text});
}

void XDisplay::request_close(::Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With no event mask the event goes to the client that created the window, which decides itself
  // whether to close.
  XSendEvent(d_, w, False, NoEventMask, &e);
  XSync(d_, False);
}

std::string XDisplay::title(::Window w) {
  Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
  Atom name = XInternAtom(d_, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so up to 4096 bytes come back. A missing name, or one of
  // another type, gives an empty title.
  if (XGetWindowProperty(d_, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

void photograph(const XDisplay::Found& win, const std::string& name) {
  const char* dir = std::getenv("TOLLVANE_SCREENSHOT_DIR");
  if (dir == nullptr) return;
  // A window of 640 by 480 at (10, 20) becomes "640x480+10+20".
  const std::string crop = std::to_string(win.width) + "x" + std::to_string(win.height) + "+" +
                           std::to_string(win.x) + "+" + std::to_string(win.y);
  (void)run_process({"/usr/bin/import", "-window", "root", "-crop", crop, std::string(dir) + "/" + name});
}

}  // namespace test_support
