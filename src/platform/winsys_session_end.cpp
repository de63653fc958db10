// The session's end closes the windows: a logout's SIGTERM or SIGHUP, or Ctrl+C's SIGINT in the terminal that
// started the process, reaches every top-level window as the window manager's close does. Each owner's own close
// path runs, the loop ends as it always does, and nothing of the process ends from inside a signal handler.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <vector>

#include "platform/winsys_detail.h"

namespace platform::winsys::detail {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
// How long a close waits between looks while a dialog's loop or the start-up still runs.
constexpr int kRetryMs = 50;

// Set once before any handler is installed; the handler only writes to it.
volatile std::sig_atomic_t g_wake = -1;
bool g_close_pending = false;
// Whether our handlers are in place, and what each replaced.
bool g_handling = false;
bool g_installed[std::size(kSignals)] = {};
struct sigaction g_previous[std::size(kSignals)] = {};

// Async-signal-safe: one byte into the pipe. A full pipe already holds a wake-up, so a lost byte loses nothing.
void on_signal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  (void)!::write(g_wake, &byte, 1);
  errno = saved;
}

// Ends the dialogs that are open as if the person cancelled them (a box answers No), so none holds its
// window open; true when there was one.
bool dismiss_dialogs() {
  bool any = false;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog == nullptr || !dialog->isVisible()) continue;
    dialog->reject();
    any = true;
  }
  return any;
}

void close_windows() {
  if (!g_close_pending) return;
  // Only from the window's own loop: inside a box's loop the handler that opened it is still running, and before
  // the loop the window is still being built.
  if (dismiss_dialogs() || !in_main_loop()) {
    QTimer::singleShot(kRetryMs, QCoreApplication::instance(), close_windows);
    return;
  }
  g_close_pending = false;
  std::vector<QPointer<QWidget>> windows;
  for (const auto& [value, node] : nodes())
    if (!node.kind && !node.widget.isNull()) windows.push_back(node.widget);
  // The owner decides, as for the close button; a window that refuses stays open.
  for (const QPointer<QWidget>& w : windows)
    if (!w.isNull()) w->close();
}

}  // namespace

Status watch_session_end() {
  static bool piped = false;
  if (!piped) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Error::from_errno(errno);
    g_wake = ends[1];
    auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [read_end = ends[0]] {
      char bytes[64];
      while (::read(read_end, bytes, sizeof bytes) > 0) {
      }
      g_close_pending = true;
      close_windows();
    });
    piped = true;
  }
  if (g_handling) return {};
  g_handling = true;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    const int signo = kSignals[i];
    g_installed[i] = false;
    struct sigaction previous {};
    if (::sigaction(signo, nullptr, &previous) != 0) return Error::from_errno(errno);
    // A signal that the starter chose to ignore (nohup, a background job of a script) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signo, &action, &g_previous[i]) != 0) return Error::from_errno(errno);
    g_installed[i] = true;
  }
  return {};
}

// Once the loop has returned no window is left to close: a signal from then on ends the process at once, as it
// would without us (a second Ctrl+C while the process finishes its threads). A window made later watches again.
void loop_ended() {
  if (!g_handling) return;
  g_handling = false;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (!g_installed[i]) continue;
    (void)::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
  g_close_pending = false;
}

}  // namespace platform::winsys::detail
