/*
 * Implements top-level windows, timers, the event loop, message boxes and file dialogs on Qt
 * widgets, addressed by integer handles. Each handle leads to a Node in one process-wide table,
 * which ties the widget to its Owner. Qt events reach the Frame and Client widgets, which look up
 * the node and call the owner, unless the window is already being destroyed. A window's class must
 * be registered before create_window, and the QApplication is created on first need. The table and
 * the loop state have no lock, so calls belong on the GUI thread.
 */
#include "platform/winsys.h"

#include "platform/winsys_detail.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <map>
#include <set>

namespace platform::winsys {

// ---------------------------------------------------------------- inner records

namespace detail {

// The function-local static is built on first use, so static initialisers elsewhere can reach the
// table in any order. A std::map never moves its elements, so a Node pointer stays good until that
// entry is erased.
std::map<std::uint64_t, Node>& nodes() {
  static std::map<std::uint64_t, Node> all;
  return all;
}

Node* node_of(Handle h) {
  auto it = nodes().find(h.value);
  // The widget pointer turns null when Qt deletes the widget, for example along with its parent.
  // Such a record counts as gone even though its entry is still in the table.
  if (it == nodes().end() || it->second.widget.isNull()) return nullptr;
  return &it->second;
}

QWidget* client_of(Handle h) {
  Node* n = node_of(h);
  if (n == nullptr) return nullptr;
  // A node with a kind is a control and is its own client area. A window has a separate client
  // widget that leaves room for the scroll bar.
  return n->kind ? n->widget.data() : n->client;
}

QString qs(std::u16string_view t) {
  // Text ends at the first NUL, so a view over a fixed buffer holding "ab", a NUL and leftovers
  // gives "ab". The view needs no terminator, since its length is passed on.
  auto end = t.find(u'\0');
  if (end != std::u16string_view::npos) t = t.substr(0, end);
  return QString(reinterpret_cast<const QChar*>(t.data()), static_cast<qsizetype>(t.size()));
}

Image to_image(QImage img) {
  // After this each pixel is one 32-bit word, which lets the loop below read rows as integers. The
  // mask there clears the top byte: 0xFF336699 is stored as 0x336699. Pixel x = 3, y = 2 of an
  // image 10 wide lands at index 23.
  img = img.convertToFormat(QImage::Format_RGB32);
  Image out;
  out.width = img.width();
  out.height = img.height();
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(img.constScanLine(y));
    for (int x = 0; x < out.width; ++x)
      out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) + static_cast<std::size_t>(x)] =
          line[x] & 0xFFFFFF;
  }
  return out;
}

Overrides& overrides() {
  static Overrides o;
  return o;
}

void dpi_changed(Handle window) {
  Node* n = node_of(window);
  if (n == nullptr || n->kind || n->destroying) return;
  int dpi = window_dpi(window);
  // Keeps the division below from dividing by zero while no dpi has been recorded.
  int old = std::max(1, n->last_dpi);
  n->last_dpi = dpi;
  Rect r = window_rect(window);
  // The top left corner stays and the size scales: going from 96 to 144 dpi, a width of 800
  // becomes 1200.
  Rect suggested{r.left, r.top, r.left + r.width() * dpi / old, r.top + r.height() * dpi / old};
  if (n->owner != nullptr) {
    n->owner->dpi_changed(window, dpi, suggested);
    // The owner may have destroyed the window or changed its owner in the callback, so the node is
    // looked up afresh before the minimum size is applied.
    if (Node* again = node_of(window); again != nullptr && again->owner != nullptr)
      if (auto min = again->owner->minimum_size(window)) again->widget->setMinimumSize(min->width, min->height);
  }
}

// ---------------------------------------------------------------- application

namespace {

std::map<std::uint64_t, Node>& g_nodes = nodes();
// Counting starts at 1, so 0 never names a node. Numbers are not reused, so a stale handle cannot
// reach a newer window.
std::uint64_t g_next = 1;
std::set<std::string, std::less<>> g_classes;
// The exit code asked for by post_quit, held until run_loop consumes it.
std::optional<int> g_quit;
bool g_in_loop = false;

}  // namespace

void ensure_app() {
  if (QApplication::instance() != nullptr) return;
  // One scaling authority: the callers scale by the screen's dpi; Qt must not scale again.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qunsetenv("QT_SCALE_FACTOR");
  // QApplication keeps references to argc and argv for its whole life, so they must be static.
  static int argc = 1;
  static char name[] = "secure-tollvane";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives for the process
  // Only post_quit ends the loop, never the last window going away.
  QApplication::setQuitOnLastWindowClosed(false);
  // The face closest in shape and width to the Windows UI face, where installed; the layouts were measured for
  // that width.
  QFont::insertSubstitutions(QStringLiteral("Segoe UI"), {QStringLiteral("Open Sans"), QStringLiteral("DejaVu Sans")});
}

std::u16string us(const QString& s) {
  // The length is passed explicitly, so NULs inside the text survive here, unlike in qs.
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

QColor qc(Color c) { return QColor(c.r, c.g, c.b); }
QRect qr(Rect r) { return QRect(r.left, r.top, r.width(), r.height()); }
// QRect::right() is left + width - 1, while Rect's right edge is exclusive. Left 10 and width 100
// must give 110, so the edges are computed from the size.
Rect rr(QRect r) { return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

Handle add_node(Node node) {
  Handle h{g_next++};
  // The property lets handle_of get from a widget back to its handle. It is set before the node is
  // moved into the table, as the local must not be read afterwards.
  node.widget->setProperty("tollvane_handle", QVariant::fromValue<qulonglong>(h.value));
  g_nodes.emplace(h.value, std::move(node));
  return h;
}

Handle handle_of(const QWidget* w) {
  if (w == nullptr) return {};
  QVariant v = w->property("tollvane_handle");
  return v.isValid() ? Handle{v.toULongLong()} : Handle{};
}

// Finds the owner of the window a control sits in. When the control or its window is gone or being
// destroyed, the result is null and *window is left untouched.
Owner* owner_of_control(Handle control, Handle* window) {
  Node* n = node_of(control);
  if (n == nullptr) return nullptr;
  Node* w = node_of(n->parent);
  if (w == nullptr || w->destroying) return nullptr;
  *window = n->parent;
  return w->owner;
}

// Controls have no say over who listens: the notification goes to the parent window's current
// owner, with the control's id, and is dropped when there is none.
void send_command(Handle control, int notification) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  Handle window;
  if (Owner* o = owner_of_control(control, &window)) o->command(window, n->id, notification);
}

void run_hook(QWidget* w, ControlEvent e) {
  Handle h = handle_of(w);
  Node* n = node_of(h);
  if (n != nullptr && n->hook) n->hook(h, e);
}

}  // namespace detail

using namespace detail;

namespace {

// ---------------------------------------------------------------- widgets

class Client : public QWidget {
 public:
  using QWidget::QWidget;
  // Filled in by create_window after add_node has issued the number and before the frame is shown.
  Handle handle_;

 protected:
  void paintEvent(QPaintEvent*) override {
    Node* n = node_of(handle_);
    if (n == nullptr || n->owner == nullptr || n->destroying) return;
    // The painter and its wrappers live only for this event, so the owner may draw during the call
    // but must not keep the reference.
    QPainter p(this);
    Painter::Impl impl{p};
    Painter painter(impl);
    n->owner->paint(handle_, painter);
#if SECURE_TOLLVANE_WINDOW_REPORT
    report::painted(handle_);
#endif
  }
  void resizeEvent(QResizeEvent*) override {
    Node* n = node_of(handle_);
    // This is the client area alone; the scroll bar's width is already taken off.
    if (n != nullptr && n->owner != nullptr && !n->destroying) n->owner->size(handle_, Size{width(), height()});
  }
  void wheelEvent(QWheelEvent* e) override {
    Node* n = node_of(handle_);
    // Qt counts in eighths of a degree, so a usual wheel notch gives 120, positive when turned
    // away from the user.
    if (n != nullptr && n->owner != nullptr && !n->destroying) n->owner->wheel(handle_, e->angleDelta().y());
    // An accepted event does not travel on to the parent frame.
    e->accept();
  }
};

// The top-level widget. It places the client area and the optional scroll bar, and turns closing,
// activation, dialog keys and file drops into owner calls.
class Frame : public QWidget {
 public:
  Frame() = default;
  Handle handle_;
  Client* client = nullptr;
  QScrollBar* bar = nullptr;

  void lay_out() {
    // A frame 400 wide with a bar of 16 leaves 384 for the client. The lower bound of 0 covers a
    // frame narrower than its bar.
    int bw = bar != nullptr ? bar->sizeHint().width() : 0;
    client->setGeometry(0, 0, std::max(0, width() - bw), height());
    if (bar != nullptr) bar->setGeometry(width() - bw, 0, bw, height());
  }

 protected:
  void resizeEvent(QResizeEvent*) override { lay_out(); }
  void closeEvent(QCloseEvent* e) override {
    e->ignore();  // the owner decides; the default destroys the handle_
    Node* n = node_of(handle_);
    if (n == nullptr || n->destroying) return;
    // With an owner, the window stays open unless the owner destroys it, which the default
    // Owner::close does. Without one, nobody could decide, so it is destroyed here.
    if (n->owner != nullptr) {
      n->owner->close(handle_);
    } else {
      winsys::destroy(handle_);
    }
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange) {
      Node* n = node_of(handle_);
      if (n != nullptr && n->owner != nullptr && !n->destroying) n->owner->activate(handle_, isActiveWindow());
    }
    QWidget::changeEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // Keys the controls leave alone, as the dialog navigation of the original system reports them.
    int id = 0;
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) id = 1;
    if (e->key() == Qt::Key_Escape) id = 2;
    Node* n = node_of(handle_);
    // An id of 0 means some other key, which goes on to Qt's default handling.
    if (id == 0 || n == nullptr || n->owner == nullptr || n->destroying) {
      QWidget::keyPressEvent(e);
      return;
    }
    n->owner->command(handle_, id, notify::clicked);
  }
  // Only drags that carry a local file are taken, as only file drops reach a window on the original system;
  // a link alone shows the no-drop cursor.
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (!e->mimeData()->hasUrls()) return;
    for (const QUrl& u : e->mimeData()->urls()) {
      if (u.isLocalFile()) {
        e->acceptProposedAction();
        return;
      }
    }
  }
  void dropEvent(QDropEvent* e) override {
    // A mixed drag can also hold web links. They are left out here, so one file and one link give
    // one path.
    std::vector<std::string> paths;
    for (const QUrl& u : e->mimeData()->urls())
      if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
    Node* n = node_of(handle_);
    if (n != nullptr && n->owner != nullptr && !n->destroying) n->owner->drop(handle_, paths);
    e->acceptProposedAction();
  }
};

}  // namespace

// ---------------------------------------------------------------- windows

void Owner::close(Handle window) { winsys::destroy(window); }

Status register_class(std::string_view class_name) {
  if (class_name.empty()) return Error(ErrorKind::InvalidInput, "A window class needs a name.");
  if (g_classes.contains(class_name))
    return Error(ErrorKind::AlreadyExists, "Class already exists: " + std::string(class_name));
  g_classes.emplace(class_name);
  return {};
}

bool class_registered(std::string_view class_name) { return g_classes.contains(class_name); }

Result<Handle> create_window(const WindowSpec& spec, Owner* owner) {
  if (!class_registered(spec.class_name))
    return Error(ErrorKind::NotFound, "Cannot find window class: " + spec.class_name);
  // Checked before ensure_app because QApplication ends the process when it cannot reach a
  // display, which would leave no error to return.
  if (auto shown = display_available(); !shown) return shown.error();
  ensure_app();
  // Done before any widget exists, so a failure returns with nothing to undo.
  TRY_STATUS(watch_session_end());
  auto* frame = new Frame();
  frame->setWindowTitle(qs(spec.title));
  // Closing must not delete the widget; destroy does that, after the owner has been told.
  frame->setAttribute(Qt::WA_DeleteOnClose, false);
  frame->client = new Client(frame);
  frame->client->setAutoFillBackground(false);
  if (spec.vscroll) {
    frame->bar = new QScrollBar(Qt::Vertical, frame);
    // An empty range until set_scroll_info provides a real one.
    frame->bar->setRange(0, 0);
  }
  Node node;
  node.widget = frame;
  node.client = frame->client;
  node.bar = frame->bar;
  node.owner = owner;
  Handle h = add_node(std::move(node));
  // Frame and client carry the same handle, so events from either widget reach the same node.
  frame->handle_ = h;
  frame->client->handle_ = h;
  frame->client->setProperty("tollvane_handle", QVariant::fromValue<qulonglong>(h.value));
  int bw = frame->bar != nullptr ? frame->bar->sizeHint().width() : 0;
  // The requested size is that of the client area, so the bar is added: 300 plus a bar of 16 makes
  // a frame 316 wide.
  frame->resize(spec.client.width + bw, spec.client.height);
  if (!spec.resizable) {
    frame->setFixedSize(spec.client.width + bw, spec.client.height);
    // The flags leave out the maximize button. Changing flags hides a widget, so this has to come
    // before show().
    frame->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  }
  if (frame->bar != nullptr) {
    // The lambdas capture the handle and not a node pointer, so a signal that arrives after the
    // window is gone finds nothing and returns.
    QObject::connect(frame->bar, &QScrollBar::actionTriggered, frame, [h](int action) {
      Node* n = node_of(h);
      if (n == nullptr || n->owner == nullptr || n->destroying) return;
      ScrollRequest r = ScrollRequest::Other;
      switch (action) {
        case QAbstractSlider::SliderSingleStepSub: r = ScrollRequest::LineUp; break;
        case QAbstractSlider::SliderSingleStepAdd: r = ScrollRequest::LineDown; break;
        case QAbstractSlider::SliderPageStepSub: r = ScrollRequest::PageUp; break;
        case QAbstractSlider::SliderPageStepAdd: r = ScrollRequest::PageDown; break;
        case QAbstractSlider::SliderMove: r = ScrollRequest::ThumbTrack; break;
        default: break;
      }
      // While actionTriggered runs, sliderPosition() already holds the requested position, but
      // value() still has the old one.
      n->owner->scroll(h, r, n->bar->sliderPosition());
    });
    // Letting go of the slider reports the final position once, after the ThumbTrack requests sent
    // during the drag.
    QObject::connect(frame->bar, &QScrollBar::sliderReleased, frame, [h] {
      Node* n = node_of(h);
      if (n != nullptr && n->owner != nullptr && !n->destroying)
        n->owner->scroll(h, ScrollRequest::ThumbPosition, n->bar->sliderPosition());
    });
  }
  frame->show();
  // Sets the base from which dpi_changed scales, before the screen signal is connected below.
  node_of(h)->last_dpi = window_dpi(h);
  if (owner != nullptr) {
    if (auto min = owner->minimum_size(h)) frame->setMinimumSize(min->width, min->height);
  }
  // The native window exists only once the frame has been shown, so this connection cannot be made
  // earlier.
  if (QWindow* qw = frame->windowHandle()) {
    QObject::connect(qw, &QWindow::screenChanged, frame, [h](QScreen*) { dpi_changed(h); });
  }
#if SECURE_TOLLVANE_WINDOW_REPORT
  report::watch();
#endif
  return h;
}

void set_owner(Handle window, Owner* owner) {
  Node* n = node_of(window);
  if (n == nullptr || n->kind) return;
  n->owner = owner;
  // A null owner detaches the window: its events are then dropped, and closing it destroys it
  // directly.
  if (owner == nullptr) return;
  if (auto min = owner->minimum_size(window)) n->widget->setMinimumSize(min->width, min->height);
  // The handles are collected first, so that nothing done to the table while colours are applied
  // can upset the iteration.
  std::vector<std::uint64_t> children;
  for (auto& [v, c] : g_nodes)
    if (c.parent == window) children.push_back(v);
  for (std::uint64_t v : children) apply_colors(window, Handle{v});
}

Owner* owner(Handle window) {
  Node* n = node_of(window);
  return n == nullptr ? nullptr : n->owner;
}

// Tears down a window or control: the owner or hook is told first, then a window's controls go,
// and last the record and the widget. The handle still resolves during those callbacks.
void destroy(Handle handle) {
  Node* n = node_of(handle);
  if (n == nullptr || n->destroying) return;
  // A repeated call for the same handle, such as one from the owner's destroy callback, stops at
  // the check above.
  n->destroying = true;
  if (!n->kind) {
    for (auto& [id, t] : n->timers) t->stop();
    if (n->owner != nullptr) n->owner->destroy(handle);
    // Controls go after their window was told, as on the original system.
    std::vector<std::uint64_t> children;
    // Each nested destroy erases from this table, which would break an iteration still under way,
    // so the handles are copied out first.
    for (auto& [v, c] : g_nodes)
      if (c.parent == handle) children.push_back(v);
    for (std::uint64_t v : children) destroy(Handle{v});
  } else if (n->hook) {
    n->hook(handle, ControlEvent::Destroy);
  }
  n = node_of(handle);
  // Erasing the record frees the node, so the widget pointer is copied out before it.
  QPointer<QWidget> w = n->widget;
  // The record goes before the widget is hidden, so events caused by hiding find no node and do
  // not reach the owner.
  g_nodes.erase(handle.value);
  if (!w.isNull()) {
    w->hide();
    w->deleteLater();  // we may be inside one of its own handlers
  }
}

bool exists(Handle handle) { return node_of(handle) != nullptr; }

Size client_size(Handle window) {
  QWidget* c = client_of(window);
  return c == nullptr ? Size{} : Size{c->width(), c->height()};
}

Rect window_rect(Handle window) {
  Node* n = node_of(window);
  // The frame geometry includes title bar and borders, where client_size gives only the inner
  // area.
  return n == nullptr ? Rect{} : rr(n->widget->frameGeometry());
}

void set_window_rect(Handle window, Rect r) {
  Node* n = node_of(window);
  if (n == nullptr) return;
  QWidget* w = n->widget;
  QRect frame = w->frameGeometry(), inner = w->geometry();
  w->move(r.left, r.top);
  // The rectangle is the outer one, but resize() takes the size without decorations. With borders
  // adding 16 by 39, an outer 816 by 639 becomes 800 by 600. The minimum of 1 keeps a tiny
  // rectangle from giving an empty or negative size.
  w->resize(std::max(1, r.width() - (frame.width() - inner.width())),
            std::max(1, r.height() - (frame.height() - inner.height())));
}

// The way back from a wanted client size to the outer size, adding the scroll bar and the current
// decorations. An unknown handle returns the size unchanged.
Size outer_size(Handle window, Size client) {
  Node* n = node_of(window);
  if (n == nullptr) return client;
  QWidget* w = n->widget;
  int bw = n->bar != nullptr ? n->bar->sizeHint().width() : 0;
  return Size{client.width + bw + (w->frameGeometry().width() - w->geometry().width()),
              client.height + (w->frameGeometry().height() - w->geometry().height())};
}

int window_dpi(Handle window) {
  // A set override wins before any application is created, so this path needs no display.
  if (overrides().dpi) return *overrides().dpi;
  ensure_app();
  Node* n = node_of(window);
  // Without a live window the primary screen decides, which is how system_dpi gets its answer from
  // an empty handle.
  QScreen* s = n != nullptr ? n->widget->screen() : QGuiApplication::primaryScreen();
  if (s == nullptr) return 96;
  return static_cast<int>(std::lround(s->logicalDotsPerInch()));
}

int system_dpi() { return window_dpi(Handle{}); }

Size screen_size(Handle window) {
  ensure_app();
  Node* n = node_of(window);
  QScreen* s = n != nullptr ? n->widget->screen() : QGuiApplication::primaryScreen();
  if (s == nullptr) return Size{};
  return Size{s->geometry().width(), s->geometry().height()};
}

void accept_files(Handle window, bool accept) {
  if (Node* n = node_of(window)) n->widget->setAcceptDrops(accept);
}

void set_scroll_info(Handle window, ScrollInfo info) {
  Node* n = node_of(window);
  if (n == nullptr || n->bar == nullptr) return;
  QSignalBlocker block(n->bar);
  int page = std::max(0, info.page);
  n->bar->setPageStep(std::max(1, page));
  // The caller's max is the last unit of the content, while Qt's maximum is the last position the
  // bar can take. Min 0, max 99 and page 10 give a range of 0 to 90. Content shorter than a page
  // collapses to min, and a page of 0 counts as 1.
  n->bar->setRange(info.min, std::max(info.min, info.max - std::max(page, 1) + 1));
  // Set after the range, because Qt clamps the value to the range in force.
  n->bar->setValue(info.position);
}

ScrollInfo scroll_info(Handle window) {
  Node* n = node_of(window);
  if (n == nullptr || n->bar == nullptr) return {};
  int page = n->bar->pageStep();
  // Reverses the conversion in set_scroll_info: a maximum of 90 with page 10 reads back as 99.
  // Content shorter than its page reads back as exactly one page.
  return ScrollInfo{n->bar->minimum(), n->bar->maximum() + page - 1, page, n->bar->value()};
}

// ---------------------------------------------------------------- timers and loop

Status set_timer(Handle window, int timer_id, int period_ms) {
  Node* n = node_of(window);
  if (n == nullptr || n->kind || n->destroying) return Error(ErrorKind::InvalidInput, "Invalid window handle.");
  // A new id inserts a null entry that is filled through this reference. A known id keeps its
  // timer, so setting it again only restarts it and adds no second connection.
  QTimer*& t = n->timers[timer_id];
  if (t == nullptr) {
    // The window's widget is the parent, so Qt deletes the timer along with it.
    t = new QTimer(n->widget);
    QObject::connect(t, &QTimer::timeout, t, [window, timer_id] {
      Node* w = node_of(window);
      if (w != nullptr && w->owner != nullptr && !w->destroying) w->owner->timer(window, timer_id);
    });
  }
  // A period of 0, which negative values also become, fires on every pass of the event loop.
  t->start(std::max(0, period_ms));
  return {};
}

void kill_timer(Handle window, int timer_id) {
  Node* n = node_of(window);
  if (n == nullptr) return;
  auto it = n->timers.find(timer_id);
  // The timer is stopped but stays in the map, ready for set_timer to start it again.
  if (it != n->timers.end()) it->second->stop();
}

int run_loop() {
  ensure_app();
  if (overrides().before_loop) overrides().before_loop();
  // A quit posted before the loop, or by the before_loop callback, skips exec entirely.
  if (!g_quit) {
    g_in_loop = true;
    int code = QApplication::exec();
    g_in_loop = false;
    // The loop can also end without post_quit; then the code returned by exec is used.
    if (!g_quit) g_quit = code;
  }
  detail::loop_ended();
  int code = *g_quit;
  // Cleared so that a later run_loop does not end at once on an old request.
  g_quit.reset();
  return code;
}

// Level 1 is the outermost loop. While a modal box or dialog runs its own loop the level is 2, and
// the answer is false.
bool detail::in_main_loop() { return g_in_loop && QThread::currentThread()->loopLevel() == 1; }

void post_quit(int code) {
  ensure_app();
  g_quit = code;  // also ends a loop that has not started yet
  // Outside the loop Qt would keep the request and end the next modal box at once instead.
  if (g_in_loop) QCoreApplication::exit(code);
}

void process_events() {
  ensure_app();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // processEvents leaves deferred deletions alone, so widgets given to deleteLater by destroy
  // would linger when no loop is running.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---------------------------------------------------------------- message boxes

Status display_available() {
  // A running application proves that a platform was reached. Otherwise one non-empty variable is
  // enough; it is not tested whether the display answers.
  if (QApplication::instance() != nullptr) return {};
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return {};
  }
  return Error::other("DISPLAY_NOT_AVAILABLE");
}

Answer message_box(const BoxRequest& request) {
  if (overrides().box_handler) return overrides().box_handler(request);
  if (!display_available()) return Answer::NotShown;
  ensure_app();
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (request.icon) {
    case BoxIcon::None: break;
    case BoxIcon::Information: icon = QMessageBox::Information; break;
    case BoxIcon::Warning: icon = QMessageBox::Warning; break;
    case BoxIcon::Question: icon = QMessageBox::Question; break;
    case BoxIcon::Error: icon = QMessageBox::Critical; break;
  }
  // An unknown or empty owner gives a box without a parent.
  Node* n = node_of(request.owner);
  // On the heap: the owner window may be destroyed while the box runs its loop, taking the box with it.
  QPointer<QMessageBox> box = new QMessageBox(
      icon, qs(request.caption), qs(request.text),
      request.buttons == BoxButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
      n != nullptr ? n->widget.data() : nullptr);
  // Keeps Qt from reading text that looks like HTML as markup.
  box->setTextFormat(Qt::PlainText);
  if (request.buttons == BoxButtons::YesNo)
    box->setDefaultButton(request.no_is_default ? QMessageBox::No : QMessageBox::Yes);
  int r = box->exec();
  // If the owner took the box with it, the pointer is null by now and the delete does nothing.
  delete box.data();
  if (request.buttons == BoxButtons::Ok) return Answer::Ok;
  // Anything but Yes counts as No, also when the box was closed or vanished with its owner.
  return r == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

// ---------------------------------------------------------------- file dialogs

namespace {

// Qt's dialog takes a file name in a folder that does not exist; this one refuses it and stays open, as it
// refuses a missing file to open.
class FileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

 protected:
  void accept() override {
    const QStringList chosen = selectedFiles();
    if (acceptMode() == AcceptSave && !chosen.isEmpty()) {
      const QString folder = QFileInfo(chosen.front()).absolutePath();
      if (!QFileInfo(folder).isDir()) {
        QMessageBox::warning(
            this, windowTitle(),
            QFileDialog::tr("%1\nDirectory not found.\nPlease verify the correct directory name was given.")
                .arg(QDir::toNativeSeparators(folder)));
        // Returning without calling the base class keeps the dialog open for another try.
        return;
      }
    }
    QFileDialog::accept();
  }
};

}  // namespace

Result<std::optional<std::string>> file_dialog(const FileDialogRequest& request) {
  if (overrides().file_dialog_handler) return overrides().file_dialog_handler(request);
  ensure_app();
  Node* n = node_of(request.owner);
  // Held through a QPointer for the same reason as the message box: its parent may be destroyed
  // while exec runs.
  QPointer<QFileDialog> owned = new FileDialog(n != nullptr ? n->widget.data() : nullptr, qs(request.title));
  QFileDialog& dialog = *owned;
  // Qt's own dialog on every desktop: the same behaviour everywhere, and a typed path is taken as typed.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // A filter's name already lists its patterns, as on the original system.
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  QStringList filters;
  for (const FileFilter& f : request.filters) {
    // The name Text with patterns "*.txt;*.md" becomes "Text (*.txt *.md)", the form Qt parses. A
    // stray semicolon adds no empty pattern.
    QStringList patterns = qs(f.patterns).split(u';', Qt::SkipEmptyParts);
    // "*.*" means every file, also one without a dot.
    for (QString& pattern : patterns)
      if (pattern == QStringLiteral("*.*")) pattern = QStringLiteral("*");
    filters << qs(f.name) + QStringLiteral(" (") + patterns.join(u' ') + QStringLiteral(")");
  }
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  // Qt appends this when the typed name has no suffix of its own.
  if (!request.default_extension.empty()) dialog.setDefaultSuffix(qs(request.default_extension));
  if (!request.default_name.empty()) dialog.selectFile(qs(request.default_name));
  int r = dialog.exec();
  if (owned.isNull()) return std::optional<std::string>();  // its owner went away meanwhile
  // Read out before the dialog is deleted.
  QStringList chosen = dialog.selectedFiles();
  delete owned.data();
  // Cancelling is a success without a path, so callers can tell it from an error.
  if (r != QDialog::Accepted) return std::optional<std::string>();
  if (chosen.isEmpty()) return std::optional<std::string>();
  // encodeName gives the bytes in the encoding Qt uses for file names, so the result can go to
  // file calls as it is.
  return std::optional<std::string>(QFile::encodeName(chosen.front()).toStdString());
}

}  // namespace platform::winsys
