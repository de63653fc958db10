#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

// Xlib names its status type with a macro that would hide ours.
#undef Status

#include "platform/clipboard.h"

namespace platform::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLockName = "Local\\SecureTollvaneClipboard";
// The holder's process name, so it can be told apart in a process list.
constexpr char kHolderName[] = "tollvane-clip";

// Holder to parent, one byte each.
constexpr char kConnected = 'R';
constexpr char kNotConnected = 'F';
constexpr char kNoDisplay = 'D';
constexpr char kOwned = 'O';
constexpr char kNotOwned = 'W';
// Parent to holder.
constexpr char kTake = 'T';

struct Atoms {
  Atom clipboard, targets, timestamp, utf8, text_plain_utf8, incr, incoming, stamp;
};

Atoms intern_atoms(Display* d) {
  return Atoms{XInternAtom(d, "CLIPBOARD", False),   XInternAtom(d, "TARGETS", False),
               XInternAtom(d, "TIMESTAMP", False),   XInternAtom(d, "UTF8_STRING", False),
               XInternAtom(d, "text/plain;charset=utf-8", False), XInternAtom(d, "INCR", False),
               XInternAtom(d, "TOLLVANE_CLIPBOARD", False), XInternAtom(d, "TOLLVANE_TIMESTAMP", False)};
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Deadline-bounded wait for an event on `window` that `match` accepts. False on time-out or a lost connection.
template <class Match>
bool wait_event(Display* d, Window window, int type, Clock::time_point deadline, XEvent& ev, Match match) {
  for (;;) {
    while (XCheckTypedWindowEvent(d, window, type, &ev)) {
      if (match(ev)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{XConnectionNumber(d), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (r > 0) XEventsQueued(d, QueuedAfterReading);
  }
}

// A server time for taking the selection: the time of a change to our own window's property.
Time server_time(Display* d, Window w, Atom property) {
  XChangeProperty(d, w, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  for (;;) {
    XWindowEvent(d, w, PropertyChangeMask, &ev);
    if (ev.xproperty.atom == property) return ev.xproperty.time;
  }
}

// Only Xlib and libc from here to holder_main's end: these run in a forked copy of the caller.

// Its own session, so a terminal's signals to the caller's group leave the text alone; stdio on /dev/null and
// every other inherited descriptor closed, so nobody waiting for the caller's output waits for the holder.
// Returns the channel's new descriptor.
int detach_from_caller(int channel) {
  ::setsid();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  ::prctl(PR_SET_NAME, kHolderName, 0, 0, 0);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  if (channel != 3) {
    ::dup2(channel, 3);
    channel = 3;
  }
  ::close_range(4, ~0U, 0);
  return channel;
}

// Answers one request for the selection: its targets, the time we took it, or the text.
void answer_request(Display* d, const Atoms& a, Window w, Time owned_since, std::string_view text,
                    const XSelectionRequestEvent& r) {
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = d;
  answer.requestor = r.requestor;
  answer.selection = r.selection;
  answer.target = r.target;
  answer.time = r.time;
  answer.property = None;
  // Obsolete requestors name no property: the target is the property then.
  Atom property = r.property == None ? r.target : r.property;
  bool ours = r.selection == a.clipboard && r.owner == w && (r.time == CurrentTime || r.time >= owned_since);
  if (ours && r.target == a.targets) {
    long list[] = {static_cast<long>(a.targets), static_cast<long>(a.timestamp), static_cast<long>(a.utf8),
                   static_cast<long>(a.text_plain_utf8)};
    XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                    4);
    answer.property = property;
  } else if (ours && r.target == a.timestamp) {
    long stamp = static_cast<long>(owned_since);
    XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&stamp), 1);
    answer.property = property;
  } else if (ours && (r.target == a.utf8 || r.target == a.text_plain_utf8)) {
    XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    answer.property = property;
  }
  XEvent out{};
  out.xselection = answer;
  XSendEvent(d, r.requestor, False, NoEventMask, &out);
  XFlush(d);
}

// Connects, reports, takes the selection when told to and serves it until another program takes it. Never returns.
[[noreturn]] void holder_main(int channel, std::string_view text) {
  // Its process id first, from the holder itself: the only writer on the channel, so nothing it reports can come
  // before it (the parent that forked it may run later than the holder on a busy machine).
  const std::int32_t self = ::getpid();
  if (::send(channel, &self, sizeof self, MSG_NOSIGNAL) != sizeof self) ::_exit(1);
  channel = detach_from_caller(channel);

  auto report = [&](char c) { return ::send(channel, &c, 1, MSG_NOSIGNAL) == 1; };
  // A lost display ends the holder at once, without running the caller's exit handlers.
  XSetIOErrorHandler([](Display*) -> int { ::_exit(0); });
  XSetErrorHandler(ignore_x_error);

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    report(kNoDisplay);
    ::_exit(1);
  }
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  if (text.size() + 1024 > static_cast<std::size_t>(max_request) * 4) {
    report(kNotConnected);
    ::_exit(1);
  }
  Atoms a = intern_atoms(d);
  Window w = XCreateSimpleWindow(d, XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  Time owned_since = server_time(d, w, a.stamp);
  if (!report(kConnected)) ::_exit(0);

  char command = 0;
  ssize_t n;
  do n = ::read(channel, &command, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1 || command != kTake) ::_exit(0);
  XSetSelectionOwner(d, a.clipboard, w, owned_since);
  if (XGetSelectionOwner(d, a.clipboard) != w) {
    report(kNotOwned);
    ::_exit(1);
  }
  report(kOwned);
  ::close(channel);

  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionClear && ev.xselectionclear.selection == a.clipboard) ::_exit(0);
    if (ev.type == SelectionRequest) answer_request(d, a, w, owned_since, text, ev.xselectionrequest);
  }
}

// One byte from the holder within the deadline; 0 when none came.
char receive(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? c : 0;
  }
}

bool receive_pid(int fd, Clock::time_point deadline, pid_t& pid) {
  std::int32_t value = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  for (std::size_t got = 0; got < sizeof value; ++got) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) return false;
    if (::read(fd, bytes + got, 1) != 1) return false;
  }
  pid = value;
  return value > 0;
}

// Owner text in ISO 8859-1, as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

struct DisplayCloser {
  Display* d;
  ~DisplayCloser() { XCloseDisplay(d); }
};

// Reads and deletes our property. False when it is of another type or longer than `room`.
bool take_property(Display* d, Window w, Atom property, std::size_t room, Atom& type, std::string& out) {
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long words = static_cast<long>(room / 4 + 1);
  if (XGetWindowProperty(d, w, property, 0, words, True, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success)
    return false;
  bool ok = after == 0;
  if (ok && type != None && format == 8) {
    if (count > room) ok = false;
    else out.append(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return ok;
}

}  // namespace

// One clipboard per display, so one lock per display: processes on other displays neither wait for each other
// nor serialise through a lock that guards nothing they share.
Result<std::optional<NamedMutex>> try_lock() {
  const char* display = XDisplayName(nullptr);
  return NamedMutex::try_acquire(std::string(kLockName) + "@" + (display != nullptr ? display : ""));
}

Result<Holder> Holder::start(std::string_view text, std::chrono::milliseconds timeout) {
  if (text.size() > kMaxHeldBytes) return Error(ErrorKind::InvalidInput, "Clipboard text is too long");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Error::from_errno(errno);
  UniqueFd ours(sv[0]);
  UniqueFd theirs(sv[1]);
  // Forked twice, so the holder belongs to init and the caller never has to reap it.
  pid_t middle = ::fork();
  if (middle < 0) return Error::from_errno(errno);
  if (middle == 0) {
    ours.reset();
    // No holder: the channel closes with this process, and the caller learns that nothing started.
    if (::fork() == 0) holder_main(theirs.get(), text);
    ::_exit(0);
  }
  theirs.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  Holder h(ours.release(), -1);
  auto deadline = Clock::now() + timeout;
  if (!receive_pid(h.fd_.get(), deadline, h.pid_)) return Error::other("The clipboard holder could not be started");
  char c = receive(h.fd_.get(), deadline);
  if (c != kConnected) {
    if (c == 0) h.abandon();
    if (c == kNoDisplay) return Error(ErrorKind::NotConnected, std::string(kNoDisplayWord));
    return Error::other("The clipboard holder could not reach the display");
  }
  return h;
}

Status Holder::take(std::chrono::milliseconds timeout) {
  if (!fd_.valid()) return Error::other("The clipboard holder is gone");
  char c = kTake;
  if (::send(fd_.get(), &c, 1, MSG_NOSIGNAL) != 1) return Error::other("The clipboard holder is gone");
  char answer = receive(fd_.get(), Clock::now() + timeout);
  if (answer != kOwned) {
    if (answer == 0) abandon();
    return Error::other("The display did not give the clipboard to its holder");
  }
  fd_.reset();
  return {};
}

void Holder::abandon() {
  // A holder that did not answer in time is stopped; one that answered ends when its channel closes.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  pid_ = -1;
}

Holder::Holder(Holder&& other) noexcept : fd_(std::move(other.fd_)), pid_(std::exchange(other.pid_, -1)) {}

Holder& Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Holder::~Holder() = default;

Result<Read> read_text(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  auto previous_handler = XSetErrorHandler(ignore_x_error);
  struct RestoreHandler {
    decltype(previous_handler) h;
    ~RestoreHandler() { XSetErrorHandler(h); }
  } restore{previous_handler};

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return Error(ErrorKind::NotConnected, std::string(kNoDisplayWord));
  DisplayCloser closer{d};
  Atoms a = intern_atoms(d);
  Read read;
  if (XGetSelectionOwner(d, a.clipboard) == None) return read;
  Window w = XCreateSimpleWindow(d, XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);

  for (Atom target : {a.utf8, static_cast<Atom>(XA_STRING)}) {
    XDeleteProperty(d, w, a.incoming);
    XConvertSelection(d, a.clipboard, target, a.incoming, w, CurrentTime);
    XFlush(d);
    XEvent ev;
    auto answered = wait_event(d, w, SelectionNotify, Clock::now() + timeout, ev,
                               [&](const XEvent& e) { return e.xselection.selection == a.clipboard; });
    if (!answered) {
      read.outcome = Read::Outcome::NoAnswer;
      return read;
    }
    if (ev.xselection.property == None) continue;
    // Property events that came before the answer are the owner's own writing of it: a piece may only be
    // taken from a change that follows.
    while (XCheckTypedWindowEvent(d, w, PropertyNotify, &ev)) {
    }
    Atom type = None;
    std::string bytes;
    if (!take_property(d, w, a.incoming, max_bytes, type, bytes)) {
      read.outcome = Read::Outcome::TooLarge;
      return read;
    }
    if (type == a.incr) {
      // Sent in pieces: each new value of the property is the next piece, an empty one ends the text.
      bytes.clear();
      for (;;) {
        auto piece = wait_event(d, w, PropertyNotify, Clock::now() + timeout, ev, [&](const XEvent& e) {
          return e.xproperty.atom == a.incoming && e.xproperty.state == PropertyNewValue;
        });
        if (!piece) {
          read.outcome = Read::Outcome::NoAnswer;
          return read;
        }
        std::size_t before = bytes.size();
        if (!take_property(d, w, a.incoming, max_bytes - before, type, bytes)) {
          read.outcome = Read::Outcome::TooLarge;
          return read;
        }
        if (bytes.size() == before) break;
      }
    }
    if (type != target && type != a.incr) continue;
    read.outcome = Read::Outcome::Text;
    read.bytes = target == XA_STRING ? latin1_to_utf8(bytes) : std::move(bytes);
    return read;
  }
  return read;
}

}  // namespace platform::clipboard
