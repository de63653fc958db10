#pragma once

// A display of the test's own as a person uses it: find windows, look at pixels on the screen, and move, click and
// type through the XTest extension (real input events that the X server delivers like a device's; xdotool for
// keys by name and for typing text). Targets that use it link tollvane_test_support_desktop.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/private_display.h"
#include "support/subprocess.h"
// Xlib's macros (None, Status, ...) come after every header that uses those words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace test_support {

class XDisplay {
 public:
  // Starts the display (DISPLAY names it while this lives) and connects.
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  explicit operator bool() const { return d_ != nullptr; }
  Display* raw() const { return d_; }

  struct Found {
    ::Window id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
  };

  // The viewable top-level windows whose title matches the regular expression, of one process (by _NET_WM_PID)
  // when pid > 0.
  std::vector<Found> windows(const std::string& title_regex = "", pid_t pid = 0);

  // Waits for a viewable window whose title matches (of the process when pid > 0).
  std::optional<Found> wait_window(const std::string& title_regex, pid_t pid = 0,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));

  // 0xRRGGBB of a screen pixel.
  std::uint32_t pixel(int x, int y);

  // Brings a window above the others (there is no window manager to do it when it is clicked).
  void raise(::Window w);
  void move(int x, int y);
  // Button 1 is the left one, 2 the middle one; 4 and 5 are a notch of the wheel away from and towards the user.
  void click(int x, int y, unsigned button = 1);
  // Gives the window this outer size, as a person does by dragging its frame.
  void resize(::Window w, int width, int height);
  // Keyboard focus to a window (there is no window manager to give it) and one key press.
  void focus(::Window w);
  void key(KeySym sym);
  // Keys by their xdotool names, one after the other ("ctrl+a BackSpace", "alt+y"), to the window, and text typed into it.
  void keys(::Window w, const std::string& names);
  void type(::Window w, const std::string& text);
  // What a window manager sends when the user clicks a window's close button.
  void request_close(::Window w);

 private:
  std::string title(::Window w);

  PrivateDisplay display_;  // first: the connection below is to this display
  Display* d_ = nullptr;
};

// The screen where the window is, with whatever is open over it, as `name` in the folder that
// TOLLVANE_SCREENSHOT_DIR names (nothing without it).
void photograph(const XDisplay::Found& win, const std::string& name);

}  // namespace test_support

