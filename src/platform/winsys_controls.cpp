/*
 * Builds Qt widgets for the classic control classes and carries out the handle-based operations on
 * them. create_control picks a widget by class name and style bits, records it in a Node, colours
 * and places it, and only then connects its signals, which reach the window's owner through
 * send_command. Later calls look the Handle up in the shared Node table, and a missing record ends
 * them with an empty or neutral result. The widget's Qt type then decides how text, rows and
 * selection are read or written. Changes that code makes to lists are kept silent with signal
 * blockers, so that a selection notification means a user's choice.
 */
#include "platform/winsys.h"

#include "platform/winsys_detail.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QWidget>
#include <map>

namespace platform::winsys {

using namespace detail;

namespace {

std::map<std::uint64_t, Node>& g_nodes = nodes();

// A push button that can hand its drawing to the window's owner, reports the mouse to the
// control's hook and accepts Return. It finds its own Node through its handle at each paint, so it
// keeps no state of its own.
class Button : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  // Without a Node or the owner-draw flag the standard look is painted. Otherwise the owner gets a
  // DrawItem and its result is ignored: when draw_item returns false nothing is drawn in its
  // place.
  void paintEvent(QPaintEvent* e) override {
    Handle h = handle_of(this);
    Node* n = node_of(h);
    if (n == nullptr || !n->owner_draw) {
      QPushButton::paintEvent(e);
      return;
    }
    Handle window;
    Owner* o = owner_of_control(h, &window);
    if (o == nullptr) return;
    QPainter p(this);
    // The Painter refers to this Impl, which works on p. All three live on the stack, so
    // item.painter is valid only while draw_item runs and must not be kept by the owner.
    Painter::Impl impl{p};
    Painter painter(impl);
    DrawItem item;
    item.kind = ControlKind::Button;
    item.id = n->id;
    item.control = h;
    item.rect = Rect{0, 0, width(), height()};
    item.disabled = !isEnabled();
    item.selected = isDown();
    item.focus = window_focus() == this;
    item.painter = &painter;
    o->draw_item(window, item);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // The hook runs before Qt's own handling, as subclass promises.
    run_hook(this, ControlEvent::MouseMove);
    QPushButton::mouseMoveEvent(e);
  }
  void enterEvent(QEnterEvent* e) override {
    // Entering counts as a move, so the hook learns of the pointer even if it comes to rest right
    // after crossing the edge.
    run_hook(this, ControlEvent::MouseMove);
    QPushButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    run_hook(this, ControlEvent::MouseLeave);
    QPushButton::leaveEvent(e);
  }
  // Return presses the focused button, as Space does: so the dialog navigation of the original system works.
  void keyPressEvent(QKeyEvent* e) override {
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    // Qt marks the Enter key of the number pad with KeypadModifier, so that bit is masked out
    // before the test. Enter with Ctrl, Shift or Alt is no press and goes to the base class.
    if (!enter || (e->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
      QPushButton::keyPressEvent(e);
      return;
    }
    // click() emits the clicked signal, so the key takes the same path to the owner as the mouse
    // does.
    if (isEnabled()) click();
    e->accept();
  }

 private:
  // The control that holds its window's keyboard focus (the window need not be the active one, so an
  // off-screen rendering shows the same look).
  const QWidget* window_focus() const { return window()->focusWidget(); }
};

// The owner's colours for an enabled control. A disabled one keeps the owner's background and draws its text in
// the system's grey, whatever the owner chose, so that it looks disabled.
QPalette owner_palette(QPalette pal, const ControlColors& colors) {
  constexpr Color gray_text = Color::hex(0x6D6D6D);
  // Three roles, because labels, text fields and lists, and buttons each take their text colour
  // from a different one.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    // Active and Inactive get the same colour, so the text does not change when the window loses
    // activation.
    pal.setColor(QPalette::Active, role, qc(colors.text));
    pal.setColor(QPalette::Inactive, role, qc(colors.text));
    pal.setColor(QPalette::Disabled, role, qc(gray_text));
  }
  // setColor without a colour group sets all groups, which is how a disabled control keeps the
  // owner's background.
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) pal.setColor(role, qc(colors.background));
  return pal;
}

}  // namespace

// Asks the window's owner for the colours of this kind of control. With no owner, or no answer
// from it, the widget's palette stays as it is. Both handles must already have a Node, so this can
// run only after add_node.
void detail::apply_colors(Handle window, Handle control) {
  Node* wn = node_of(window);
  Node* cn = node_of(control);
  if (wn == nullptr || cn == nullptr || wn->owner == nullptr || !cn->kind) return;
  auto colors = wn->owner->control_colors(window, *cn->kind);
  if (!colors) return;
  QWidget* w = cn->widget;
  w->setPalette(owner_palette(w->palette(), *colors));
  // The opened list of a drop-down is a window of its own that inherits nothing from the control.
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    QAbstractItemView* list = combo->view();
    list->setPalette(owner_palette(list->palette(), *colors));
    if (QWidget* frame = list->parentWidget()) frame->setPalette(owner_palette(frame->palette(), *colors));
  }
}

// ---------------------------------------------------------------- controls

namespace {

// A new control's widget as its class and style make it, with its kind; none for a class there is none of.
struct ControlWidget {
  // Created with the host as its Qt parent, which therefore deletes it; this pointer does not own
  // it.
  QWidget* widget = nullptr;
  ControlKind kind = ControlKind::Static;
  bool owner_draw = false;
};

// The host becomes the widget's Qt parent. Class names are compared exactly, capitals included,
// and style bits are turned into widget settings here, once.
std::optional<ControlWidget> control_widget(QWidget* host, const ControlSpec& spec) {
  const std::uint32_t st = spec.style;
  QString text = qs(spec.text);
  ControlWidget made;
  if (spec.class_name == "BUTTON") {
    made.kind = ControlKind::Button;
    auto* b = new Button(text, host);
    // Without tracking, Qt sends move events only while a mouse button is held, and the hook would
    // miss plain hovering.
    b->setMouseTracking(true);
    b->setAutoDefault(false);
    // The low four bits are a number, not separate flags, so the whole value is compared. Style
    // 0x5001000B masks to 0xB and is owner-drawn; 0x50010003 masks to 3 and is not, though it
    // shares bits with 0xB.
    made.owner_draw = (st & style::bs_typemask) == style::bs_ownerdraw;
    made.widget = b;
  } else if (spec.class_name == "EDIT") {
    made.kind = ControlKind::Edit;
    if (st & style::es_multiline) {
      auto* e = new QPlainTextEdit(host);
      e->setPlainText(text);
      e->setReadOnly((st & style::es_readonly) != 0);
      e->setVerticalScrollBarPolicy((st & style::vscroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
      e->setFrameShape((st & style::border) || spec.client_edge ? QFrame::StyledPanel : QFrame::NoFrame);
      // Tab leaves the field instead of inserting a tab character, which keeps keyboard navigation
      // working.
      e->setTabChangesFocus(true);
      made.widget = e;
    } else {
      auto* e = new_line_edit(text, host);
      e->setReadOnly((st & style::es_readonly) != 0);
      e->setFrame((st & style::border) || spec.client_edge);
      made.widget = e;
    }
  } else if (spec.class_name == "LISTBOX") {
    made.kind = ControlKind::ListBox;
    auto* l = new QListWidget(host);
    l->setFrameShape((st & style::border) ? QFrame::StyledPanel : QFrame::NoFrame);
    l->setVerticalScrollBarPolicy((st & style::vscroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Without a horizontal scroll bar a row wider than the list is cut at its edge, not shortened with an ellipsis.
    l->setHorizontalScrollBarPolicy((st & style::hscroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    l->setTextElideMode(Qt::ElideNone);
    made.widget = l;
  } else if (spec.class_name == "COMBOBOX") {
    made.kind = ControlKind::ComboBox;
    made.widget = new_combo_box(host);
  } else if (spec.class_name == "STATIC") {
    made.kind = ControlKind::Static;
    auto* l = new QLabel(text, host);
    // By default a QLabel guesses whether its text is markup; plain format shows characters such
    // as < as they are.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    made.widget = l;
  } else {
    return std::nullopt;
  }
  return made;
}

// The control's changes as commands to its window's owner.
void connect_notifications(Handle h, QWidget* w, std::uint32_t st) {
  // The lambdas capture the handle and not a Node pointer, so the record is looked up when the
  // signal arrives. The widget is the context object of each connection, which therefore ends with
  // it.
  if (auto* b = qobject_cast<QPushButton*>(w)) {
    QObject::connect(b, &QPushButton::clicked, b, [h] { send_command(h, notify::clicked); });
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    QObject::connect(e, &QLineEdit::textChanged, e, [h] { send_command(h, notify::change); });
  } else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
    QObject::connect(pe, &QPlainTextEdit::textChanged, pe, [h, pe] {
      Node* n = node_of(h);
      if (n == nullptr) return;
      auto limit = n->props.find("tollvane.limit");
      // characterCount includes the document's closing paragraph mark, hence the minus one. With a
      // limit of 5, "abcdefg" counts 8, so 7 > 5 and the text is cut to "abcde".
      if (limit != n->props.end() && pe->document()->characterCount() - 1 > limit->second) {
        // setPlainText would emit textChanged and enter this lambda again. With the signal
        // blocked, the owner gets one change command, after the cut, and reads the shortened text.
        QSignalBlocker block(pe);
        QString t = pe->toPlainText().left(static_cast<qsizetype>(limit->second));
        pe->setPlainText(t);
        // Replacing the text puts the cursor at the start; moving it to the end lets the user go
        // on typing there.
        pe->moveCursor(QTextCursor::End);
      }
      send_command(h, notify::change);
    });
  } else if (auto* l = qobject_cast<QListWidget*>(w)) {
    // The selection, not the current row: a click makes the row current before it selects it, the keyboard
    // selects first, and the owner reads the selected row in either case.
    if (st & style::lbs_notify)
      QObject::connect(l->selectionModel(), &QItemSelectionModel::selectionChanged, l,
                       [h] { send_command(h, notify::selchange); });
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    // activated is emitted for a user's choice only, not for setCurrentIndex, and also when the
    // row already selected is chosen again.
    QObject::connect(c, &QComboBox::activated, c, [h] { send_command(h, notify::selchange); });
  }
}

}  // namespace

Result<Handle> create_control(Handle parent, const ControlSpec& spec) {
  Node* pn = node_of(parent);
  // Only a top-level window can be a parent. A Node with a kind is itself a control and is refused
  // like an unknown handle.
  if (pn == nullptr || pn->kind) return Error(ErrorKind::InvalidInput, "Invalid window handle.");
  auto made = control_widget(pn->client, spec);
  if (!made) return Error(ErrorKind::NotFound, "Cannot find window class: " + spec.class_name);
  QWidget* w = made->widget;
  const ControlKind k = made->kind;
  const std::uint32_t st = spec.style;
  // A read-only field without a tab stop is skipped by Tab, as on the original system; other fields take it.
  const bool tab_stop = (st & style::tabstop) || (k == ControlKind::Edit && !(st & style::es_readonly));
  // Without a tab stop the control is passed over by Tab but can still be focused with a click.
  w->setFocusPolicy(tab_stop ? Qt::StrongFocus : Qt::ClickFocus);
  if (k == ControlKind::Static) w->setFocusPolicy(Qt::NoFocus);
  Node node;
  node.widget = w;
  node.kind = k;
  node.id = spec.id;
  node.parent = parent;
  node.owner_draw = made->owner_draw;
  // The record must exist before the next steps, since apply_colors and move find the widget
  // through its handle.
  Handle h = add_node(std::move(node));

  apply_colors(parent, h);
  move(h, spec.rect);
  // Notifications start after creation, as on the original system.
  connect_notifications(h, w, st);
  // Qt does not show a child added to a window that is already visible, so visibility is set
  // explicitly either way.
  w->setVisible((st & style::visible) != 0);
  return h;
}

// None has two meanings: the handle is unknown, or it is a top-level window.
std::optional<ControlKind> kind(Handle control) {
  Node* n = node_of(control);
  return n == nullptr ? std::nullopt : n->kind;
}

int control_id(Handle control) {
  Node* n = node_of(control);
  return n == nullptr ? 0 : n->id;
}

// Walks the whole table in ascending handle order, so if two controls share an id the one with the
// lower handle value is found. Records whose widget Qt has already deleted are passed over.
Handle control_by_id(Handle window, int id) {
  for (auto& [v, n] : g_nodes)
    if (n.parent == window && n.id == id && !n.widget.isNull()) return Handle{v};
  return {};
}

Handle parent(Handle control) {
  Node* n = node_of(control);
  return n == nullptr ? Handle{} : n->parent;
}

// Moves controls only; a top-level window is left alone, and set_window_rect is the call for it.
void move(Handle control, Rect r) {
  Node* n = node_of(control);
  if (n == nullptr || !n->kind) return;
  QRect q = qr(r);
  if (*n->kind == ControlKind::ComboBox) {
    // The given height includes the opened list; the closed box keeps its natural height.
    q.setHeight(std::min(r.height(), n->widget->sizeHint().height()));
  }
  n->widget->setGeometry(q);
  n->widget->update();
}

Rect control_rect(Handle control) {
  Node* n = node_of(control);
  return n == nullptr ? Rect{} : rr(n->widget->geometry());
}

void show(Handle handle, bool is_visible) {
  if (Node* n = node_of(handle)) n->widget->setVisible(is_visible);
}

bool visible(Handle handle) {
  Node* n = node_of(handle);
  // isHidden looks at the control's own flag, so a shown control counts as visible even while its
  // window is not on the screen.
  return n != nullptr && !n->widget->isHidden();
}

void enable(Handle handle, bool is_enabled) {
  if (Node* n = node_of(handle)) n->widget->setEnabled(is_enabled);
}

bool enabled(Handle handle) {
  Node* n = node_of(handle);
  // Qt counts a widget as disabled when its parent is, so a control in a disabled window reports
  // false.
  return n != nullptr && n->widget->isEnabled();
}

// The requested spec is stored beside the font as dynamic widget properties, because a QFont does
// not hold it in that form. font() rebuilds the FontSpec from these three, so they must be written
// together.
void set_font(Handle control, const Font& f) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  n->widget->setFont(f.impl().q);
  n->widget->setProperty("tollvane_font_family", QString::fromStdString(f.spec().family));
  n->widget->setProperty("tollvane_font_height", f.spec().height);
  n->widget->setProperty("tollvane_font_weight", f.spec().weight);
  n->widget->update();
}

FontSpec font(Handle control) {
  Node* n = node_of(control);
  if (n == nullptr) return {};
  QWidget* w = n->widget;
  // No family property means set_font was never called here; the empty spec stands for the default
  // GUI font.
  if (!w->property("tollvane_font_family").isValid()) return {};
  return FontSpec{w->property("tollvane_font_family").toString().toStdString(),
                  w->property("tollvane_font_height").toInt(), w->property("tollvane_font_weight").toInt()};
}

void set_focus(Handle control) {
  if (Node* n = node_of(control)) {
    n->widget->activateWindow();
    n->widget->setFocus(Qt::OtherFocusReason);
  }
}

bool has_focus(Handle control) {
  Node* n = node_of(control);
  // Compares with the focus widget of the control's own window, so the answer can be true while
  // another window is active.
  return n != nullptr && n->widget->window()->focusWidget() == n->widget.data();
}

void invalidate(Handle handle) {
  if (QWidget* w = client_of(handle)) w->update();
}

// Unlike the list functions, this does not block signals: a new text in an edit field reaches the
// owner as a change command, and a handler that sets text itself must allow for that. A multi-line
// field also applies its limit on this path.
void set_text(Handle handle, std::u16string_view t) {
  Node* n = node_of(handle);
  if (n == nullptr) return;
#if SECURE_TOLLVANE_WINDOW_REPORT
  // Has to come before the widget is changed, since text(handle) supplies what was shown until
  // now.
  report::text_set(handle, text(handle), t);
#endif
  QString s = qs(t);
  QWidget* w = n->widget;
  if (!n->kind) {
    w->setWindowTitle(s);
  } else if (auto* b = qobject_cast<QPushButton*>(w)) {
    b->setText(s);
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(s);
  } else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
    pe->setPlainText(s);
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(s);
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    (void)c;  // a drop-down list has no text of its own
  }
}

// The counterpart of set_text, except that a drop-down list gives its selected row here. A list
// box has no text and gives an empty string.
std::u16string text(Handle handle) {
  Node* n = node_of(handle);
  if (n == nullptr) return {};
  QWidget* w = n->widget;
  if (!n->kind) return us(w->windowTitle());
  if (auto* b = qobject_cast<QPushButton*>(w)) return us(b->text());
  if (auto* e = qobject_cast<QLineEdit*>(w)) return us(e->text());
  if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) return us(pe->toPlainText());
  if (auto* l = qobject_cast<QLabel*>(w)) return us(l->text());
  if (auto* c = qobject_cast<QComboBox*>(w)) return us(c->currentText());
  return {};
}

void list_clear(Handle control) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  // Blocking the widget silences its own signals. A list box reports its selection through a
  // separate model object, which needs the second blocker below.
  QSignalBlocker block(n->widget);
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    QSignalBlocker block_model(l->selectionModel());  // the selection going with the rows is no user choice
    l->clear();
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) c->clear();
}

// Returns -1 when the handle is unknown or the control holds no rows.
int list_add(Handle control, std::u16string_view row) {
  Node* n = node_of(control);
  if (n == nullptr) return -1;
  QSignalBlocker block(n->widget);
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    l->addItem(qs(row));
    return l->count() - 1;
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) {
    // Qt selects the first row added to an empty combo box. There the saved index is -1, the
    // insertion makes it 0, and setting -1 again leaves nothing selected.
    int selected = c->currentIndex();
    c->addItem(qs(row));
    c->setCurrentIndex(selected);  // adding a row never changes the selection
    return c->count() - 1;
  }
  return -1;
}

int list_count(Handle control) {
  Node* n = node_of(control);
  if (n == nullptr) return 0;
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) return l->count();
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) return c->count();
  return 0;
}

std::u16string list_row(Handle control, int index) {
  Node* n = node_of(control);
  // The range check also protects the item lookup below, because QListWidget::item returns null
  // for an index outside the list.
  if (n == nullptr || index < 0 || index >= list_count(control)) return {};
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) return us(l->item(index)->text());
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) return us(c->itemText(index));
  return {};
}

std::optional<int> list_selection(Handle control) {
  Node* n = node_of(control);
  if (n == nullptr) return std::nullopt;
  int row = -1;
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    // Reads the selection and not the current row, to match the signal that connect_notifications
    // listens to.
    const QModelIndexList selected = l->selectionModel()->selectedIndexes();
    if (!selected.isEmpty()) row = selected.front().row();
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) row = c->currentIndex();
  return row >= 0 ? std::optional<int>(row) : std::nullopt;
}

// Qt gives the row in viewport coordinates. It is clipped to the visible part and then mapped to
// the parent. For a frameless, unscrolled list at (10, 30) with a 50-pixel viewport and 20-pixel
// rows, row 2 spans 40 to 60, is cut to 10 pixels and starts at (10, 70).
Rect list_row_rect(Handle control, int index) {
  Node* n = node_of(control);
  auto* l = n == nullptr ? nullptr : qobject_cast<QListWidget*>(n->widget);
  if (l == nullptr || index < 0 || index >= l->count()) return {};
  const QRect shown = l->visualItemRect(l->item(index)).intersected(l->viewport()->rect());
  if (shown.isEmpty()) return {};
  return rr(QRect(l->viewport()->mapTo(l->parentWidget(), shown.topLeft()), shown.size()));
}

void list_select(Handle control, std::optional<int> index) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  QSignalBlocker block(n->widget);
  int row = index.value_or(-1);
  // An index past the end clears the selection: with 3 rows, index 3 becomes -1.
  if (row >= list_count(control)) row = -1;
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    QSignalBlocker block_model(l->selectionModel());
    l->setCurrentRow(row);
    // Having no current row and having no selected row are separate states in Qt, so the selection
    // is cleared explicitly.
    if (row < 0) l->clearSelection();
    // The view normally repaints on the selection model's signal, which is blocked here, so the
    // repaint is requested by hand.
    l->viewport()->update();
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) c->setCurrentIndex(row);
}

// A single-line field enforces the limit itself and cuts a longer text at once. A multi-line field
// has no such setting: the stored property is read on its next text change, so text already there
// stays until then.
void edit_limit(Handle control, int units) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  if (auto* e = qobject_cast<QLineEdit*>(n->widget)) e->setMaxLength(std::max(1, units));
  n->props["tollvane.limit"] = units;
}

void set_property(Handle handle, std::string_view name, std::intptr_t value) {
  // Overwrites an earlier value of the same name. The edit limit is kept in the same map, so its
  // name is taken.
  if (Node* n = node_of(handle)) n->props[std::string(name)] = value;
}

std::optional<std::intptr_t> property(Handle handle, std::string_view name) {
  Node* n = node_of(handle);
  if (n == nullptr) return std::nullopt;
  // The map's transparent comparison finds a string_view without building a std::string.
  auto it = n->props.find(name);
  return it == n->props.end() ? std::nullopt : std::optional<std::intptr_t>(it->second);
}

void remove_property(Handle handle, std::string_view name) {
  Node* n = node_of(handle);
  if (n == nullptr) return;
  // Found first and erased by iterator, since erasing by key would need a std::string.
  auto it = n->props.find(name);
  if (it != n->props.end()) n->props.erase(it);
}

void subclass(Handle control, std::function<void(Handle, ControlEvent)> hook) {
  // A control has one hook; a later call replaces the earlier one.
  if (Node* n = node_of(control)) n->hook = std::move(hook);
}

}  // namespace platform::winsys
