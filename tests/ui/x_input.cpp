// Input a person gives a window that xdotool cannot: dropping files on it as a drag source speaking XDND, and
// asking it to close as a window manager would.
//
//   x_input drop WINDOW X Y ITEM...   drags the items to (X, Y) of WINDOW and drops them; exit 0 once the
//                                     window has finished the drop, 2 when it refused it. An item is a
//                                     file's path, or an address ("scheme://...") sent as it is; no item
//                                     drags an empty list
//   x_input close WINDOW              sends WM_DELETE_WINDOW
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/x_selection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set once in main before any helper runs; every function below shares this one connection.
Display* dpy = nullptr;

Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

// Sends five 32-bit-format values to the client that created the window, since the event mask is
// empty. The flush hands the message to the server at once instead of leaving it in Xlib's buffer.
void send_client_message(Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(dpy, to, False, NoEventMask, &e);
  XFlush(dpy);
}

// The next event within the deadline, or false.
bool next_event(XEvent& e, Clock::time_point deadline) {
  // XPending comes before poll because Xlib may already hold events it has read from the socket,
  // which poll would not report. An event already queued is returned even when the deadline has
  // passed.
  while (XPending(dpy) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  XNextEvent(dpy, &e);
  return true;
}

std::string uri_of(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The XDND version the window speaks, 0 when it takes no drops.
long xdnd_version(Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long version = 0;
  if (XGetWindowProperty(dpy, w, atom("XdndAware"), 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1)
    version = static_cast<long>(*reinterpret_cast<Atom*>(data));
  if (data != nullptr) XFree(data);
  return version;
}

int drop(Window target, int x, int y, const std::vector<std::string>& paths) {
  // Speaks the lower of the two versions, at most 5; a window without XdndAware yields 0 and ends
  // here with 1, not the 2 of a refusal.
  const long version = std::min(5L, xdnd_version(target));
  if (version < 3) {
    std::fprintf(stderr, "x_input: the window takes no drops\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);
  // Never mapped: it only identifies the drag source, owns the selection and receives the target's
  // answers.
  const Window source = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list"), copy = atom("XdndActionCopy");
  // Ownership is taken before XdndEnter, so the target can ask for the data at any point of the
  // drag.
  XSetSelectionOwner(dpy, selection, source, CurrentTime);
  std::string list;
  // Each entry ends in CRLF, the last one too; with no items the list is an empty string that is
  // still offered.
  for (const auto& p : paths) list += (p.find("://") != std::string::npos ? p : uri_of(p)) + "\r\n";

  int rx = 0, ry = 0;
  Window child;
  // XdndPosition carries root coordinates, while the caller gives them relative to the window.
  XTranslateCoordinates(dpy, target, root, x, y, &rx, &ry, &child);
  const auto src = static_cast<long>(source);
  // The version sits in the top byte, so 5 becomes 0x05000000. The low bit stays clear, meaning
  // the types offered are all in this message.
  send_client_message(target, atom("XdndEnter"), src, version << 24, static_cast<long>(uri_list), 0, 0);
  // Packs x above the low 16 bits and y in them: (300, 200) becomes 300 * 65536 + 200 = 19661000.
  send_client_message(target, atom("XdndPosition"), src, 0, (static_cast<long>(rx) << 16) | ry, CurrentTime,
                      static_cast<long>(copy));

  // One limit of 20 seconds covers the whole exchange, not each answer.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool dropped = false;
  XEvent e;
  while (next_event(e, deadline)) {
    // Once the drop is sent, further status messages are ignored, so XdndDrop goes out only once.
    if (e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus") && !dropped) {
      // Bit 0 of the status tells whether the target would accept a drop at this position.
      if ((e.xclient.data.l[1] & 1) == 0) {
        send_client_message(target, atom("XdndLeave"), src, 0, 0, 0, 0);
        std::fprintf(stderr, "x_input: the window refused the drop\n");
        return 2;
      }
      send_client_message(target, atom("XdndDrop"), src, 0, CurrentTime, 0, 0);
      dropped = true;
    } else if (e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished")) {
      // Returning only now keeps the source window and its selection alive while the target
      // fetches the data.
      return 0;
    } else if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply = test_support::selection_notify(r);
      if (r.target == uri_list && r.property != None) {
        XChangeProperty(dpy, r.requestor, r.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = r.property;
      } else if (r.target == atom("TARGETS") && r.property != None) {
        Atom targets[] = {uri_list, atom("TARGETS")};
        XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 2);
        reply.xselection.property = r.property;
      }
      // Sent after the property is written, because the requestor reads it on this notice.
      // Requests for other types are answered too, without data, so the requestor need not wait
      // for a timeout.
      XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
      XFlush(dpy);
    }
  }
  std::fprintf(stderr, "x_input: no answer from the window\n");
  return 1;
}

// Only asks: 0 means the request was sent, not that the window has closed.
int close_window(Window target) {
  send_client_message(target, atom("WM_PROTOCOLS"), static_cast<long>(atom("WM_DELETE_WINDOW")), CurrentTime, 0,
                      0, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_input drop WINDOW X Y ITEM... | x_input close WINDOW\n");
    return 64;
  }
  dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x_input: no display\n");
    return 1;
  }
  // Base 0 accepts both decimal and 0x-prefixed window ids.
  const Window target = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
  const std::string verb = argv[1];
  // Stays 64, the usage status, for an unknown verb or a drop without coordinates.
  int rc = 64;
  if (verb == "drop" && argc >= 5) {
    rc = drop(target, std::atoi(argv[3]), std::atoi(argv[4]), std::vector<std::string>(argv + 5, argv + argc));
  } else if (verb == "close") {
    rc = close_window(target);
  }
  XCloseDisplay(dpy);
  return rc;
}
