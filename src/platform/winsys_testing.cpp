/*
 * Plays the user's part for tests: the input functions find the node behind a handle and either
 * send its widget a hand-made Qt event or call the widget's own methods. sendEvent delivers at
 * once, so the widget has handled the event when the function returns. An input function given a
 * handle with no node does nothing. The set_ functions only store a value or handler in the shared
 * overrides(), where it stays until it is set again.
 */
#include "platform/winsys_testing.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

#include "platform/winsys_detail.h"

namespace platform::winsys::testing {

using namespace detail;

void set_file_dialog_handler(std::function<Result<std::optional<std::string>>(const FileDialogRequest&)> handler) {
  overrides().file_dialog_handler = std::move(handler);
}

void set_box_handler(std::function<Answer(const BoxRequest&)> handler) { overrides().box_handler = std::move(handler); }

// Storing the value tells no window about it; notify_dpi_change does that and so has to come
// after.
void set_dpi(std::optional<int> dpi) { overrides().dpi = dpi; }

void notify_dpi_change(Handle window) { dpi_changed(window); }

Image render(Handle handle) {
  QWidget* w = client_of(handle);
  if (w == nullptr) return {};
  // grab() paints the widget and its children into a pixmap, so the window need not be visible on
  // a screen.
  return to_image(w->grab().toImage());
}

namespace {
// pos is in the widget's own coordinates. button is the one that caused the event and buttons are
// those still held after it, so a release passes the left button and then none.
void send_mouse(Handle control, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  QWidget* w = n->widget;
  QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
QPoint centre(Handle control) {
  Node* n = node_of(control);
  // The empty point is never used: send_mouse looks up the same handle and returns before sending.
  return n == nullptr ? QPoint() : n->widget->rect().center();
}
}  // namespace

void mouse_move(Handle control, int x, int y) {
  // Qt hands a move with no button held only to a widget that has mouse tracking on.
  send_mouse(control, QEvent::MouseMove, QPoint(x, y), Qt::NoButton, Qt::NoButton);
}

void mouse_leave(Handle control) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(n->widget, &e);
}

void press(Handle control) {
  send_mouse(control, QEvent::MouseButtonPress, centre(control), Qt::LeftButton, Qt::LeftButton);
}

void release(Handle control) {
  send_mouse(control, QEvent::MouseButtonRelease, centre(control), Qt::LeftButton, Qt::NoButton);
}

void click(Handle control) {
  press(control);
  // The control is looked up again here, so no widget pointer is kept across the handlers that the
  // press runs.
  release(control);
}

void choose_row(Handle control, int index) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    // A click on the row: the list makes it current before it selects it.
    if (index < 0 || index >= l->count()) return;
    // Scrolling comes before the position is taken, because visualItemRect is relative to the
    // viewport and a row out of view would give a point outside it.
    l->scrollToItem(l->item(index));
    const QPoint at = l->visualItemRect(l->item(index)).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, QPointF(at), QPointF(l->viewport()->mapToGlobal(at)), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(l->viewport(), &e);
    }
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) {
    c->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so it
    // is emitted by hand.
    emit c->activated(index);
  }
}

// The whole text goes in at the caret in one step and replaces any selection; no key events are
// sent, so key handlers do not run.
void type_text(Handle control, std::u16string_view t) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  if (auto* e = qobject_cast<QLineEdit*>(n->widget)) e->insert(qs(t));
  if (auto* pe = qobject_cast<QPlainTextEdit*>(n->widget)) pe->insertPlainText(qs(t));
}

void scroll_action(Handle window, ScrollRequest request) {
  Node* n = node_of(window);
  if (n == nullptr || n->bar == nullptr) return;
  switch (request) {
    case ScrollRequest::LineUp: n->bar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case ScrollRequest::LineDown: n->bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case ScrollRequest::PageUp: n->bar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case ScrollRequest::PageDown: n->bar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    default: break;
  }
}

void wheel(Handle window, int delta) {
  Node* n = node_of(window);
  if (n == nullptr || n->client == nullptr) return;
  QPointF pos(1, 1);
  // delta is in eighths of a degree, as Qt counts it: a usual wheel notch is 120, and a positive
  // value turns the wheel away from the user.
  QWheelEvent e(pos, n->client->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(n->client, &e);
}

void request_close(Handle window) {
  Node* n = node_of(window);
  if (n == nullptr) return;
  QCloseEvent e;
  // Unlike QWidget::close(), sending the event alone does not make Qt hide the window once it is
  // accepted; what happens is up to the window's own handler.
  QApplication::sendEvent(n->widget, &e);
}

void key(Handle handle, int qt_key) {
  QWidget* w = nullptr;
  if (Node* n = node_of(handle)) w = n->widget;
  if (w == nullptr) return;
  // The event carries no text, so a letter key types nothing into a field; type_text is for that.
  QKeyEvent press(QEvent::KeyPress, qt_key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);  // an ignored key goes on to the parents
}

void destroy_all() {
  std::vector<std::uint64_t> windows;
  for (auto& [v, n] : nodes()) {
    if (!n.kind) {
      // Every window loses its owner in this pass, before the first one is destroyed below.
      // Collecting the handles first also lets destroy() change nodes() without upsetting the
      // walk.
      n.owner = nullptr;
      windows.push_back(v);
    }
  }
  for (std::uint64_t v : windows) destroy(Handle{v});
  process_events();
}


void set_loop_observer(std::function<void()> observer) { overrides().before_loop = std::move(observer); }

std::vector<Handle> windows() {
  std::vector<Handle> out;
  // A node without a kind is a top-level window; controls have one.
  for (auto& [v, n] : nodes())
    if (!n.kind && !n.widget.isNull()) out.push_back(Handle{v});
  return out;
}

}  // namespace platform::winsys::testing
