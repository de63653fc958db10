#pragma once

// Another program on the test display owning the clipboard, for tests of what reading it gives. Include after
// GoogleTest: Xlib's macros would hide some of its names.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#undef Status

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/ready_child.h"
#include "support/subprocess.h"
#include "support/x_selection.h"

namespace clipboard_test {

// Another program owning the clipboard (or another selection: "PRIMARY", what the middle button pastes) and serving
// exactly the given targets (name -> bytes, as type name).
class FakeOwner {
 public:
  // With `in_pieces`, text targets go in 4,096-byte pieces (the INCR protocol), as owners send large texts.
  explicit FakeOwner(std::map<std::string, std::string> targets, bool in_pieces = false,
                     std::string selection = "CLIPBOARD")
      : child_([&](const test_support::ReadyChild::Ready& ready) { serve(ready, targets, in_pieces, selection); },
               std::chrono::seconds(10)) {}
  bool ok() const { return child_.ready(); }

 private:
  [[noreturn]] static void serve(const test_support::ReadyChild::Ready& ready,
                                 const std::map<std::string, std::string>& targets, bool in_pieces,
                                 const std::string& selection) {
    // A busy shared display may turn a connection away for a moment; another program would try again.
    Display* d = nullptr;
    if (!test_support::wait_until([&] { return (d = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(100)))
      ::_exit(1);
    Atom clipboard = XInternAtom(d, selection.c_str(), False);
    Atom targets_atom = XInternAtom(d, "TARGETS", False);
    Window w = XCreateSimpleWindow(d, XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    if (XGetSelectionOwner(d, clipboard) != w) ::_exit(1);
    if (!ready()) ::_exit(1);
    for (;;) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionClear) ::_exit(0);
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      XEvent out = test_support::selection_notify(r);
      if (r.target == targets_atom) {
        std::vector<long> list{static_cast<long>(targets_atom)};
        for (const auto& [name, bytes] : targets)
          list.push_back(static_cast<long>(XInternAtom(d, name.c_str(), False)));
        XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        out.xselection.property = r.property;
      } else {
        for (const auto& [name, bytes] : targets) {
          if (XInternAtom(d, name.c_str(), False) != r.target) continue;
          if (in_pieces) {
            send_in_pieces(d, r, out, bytes);
            out.xselection.property = None;
            break;
          }
          XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
          out.xselection.property = r.property;
        }
      }
      if (out.xselection.property != None || !in_pieces) {
        XSendEvent(d, r.requestor, False, NoEventMask, &out);
        XFlush(d);
      }
    }
  }

  // Announces the size with an INCR property, then writes each piece once the requestor deleted the last one.
  static void send_in_pieces(Display* d, const XSelectionRequestEvent& r, XEvent& answer, const std::string& bytes) {
    XSelectInput(d, r.requestor, PropertyChangeMask);
    long size = static_cast<long>(bytes.size());
    XChangeProperty(d, r.requestor, r.property, XInternAtom(d, "INCR", False), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    answer.xselection.property = r.property;
    XSendEvent(d, r.requestor, False, NoEventMask, &answer);
    XFlush(d);
    for (std::size_t at = 0;;) {
      XEvent ev;
      do XWindowEvent(d, r.requestor, PropertyChangeMask, &ev);
      while (ev.xproperty.atom != r.property || ev.xproperty.state != PropertyDelete);
      std::size_t n = std::min<std::size_t>(4096, bytes.size() - at);
      XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
      XFlush(d);
      if (n == 0) break;
      at += n;
    }
    XSelectInput(d, r.requestor, NoEventMask);
  }

  test_support::ReadyChild child_;
};

}  // namespace clipboard_test
