#include "platform/winsys.h"

#include "platform/winsys_detail.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QWheelEvent>

namespace platform::winsys {

using namespace detail;

namespace {

// A drop-down takes the wheel only while it holds the focus; otherwise the wheel goes to its window, as on the
// original system, whose window scrolls: a person scrolling a page never changes a choice on the way.
class ComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* e) override {
    if (hasFocus()) {
      QComboBox::wheelEvent(e);
      return;
    }
    Handle window;
    Owner* o = owner_of_control(handle_of(this), &window);
    if (o != nullptr) o->wheel(window, e->angleDelta().y());
    e->accept();
  }
};

// What a single-line field takes from a paste: the text up to its first line break, as the original system's
// single-line field does, so a name copied with the line after it is the name alone.
QString first_line(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i)
    if (text[i] == u'\r' || text[i] == u'\n') return text.left(i);
  return text;
}

// A single-line field: every paste (the paste keys, the middle button's selection, the context menu) goes
// through first_line.
class LineEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (!e->matches(QKeySequence::Paste) || isReadOnly()) {
      QLineEdit::keyPressEvent(e);
      return;
    }
    // Ctrl+Shift+Insert pastes the selection on this desktop, as the toolkit's own field does.
    const bool selection = e->key() == Qt::Key_Insert && e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier);
    paste_from(selection ? QClipboard::Selection : QClipboard::Clipboard);
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::MiddleButton || isReadOnly() || !QGuiApplication::clipboard()->supportsSelection()) {
      QLineEdit::mouseReleaseEvent(e);
      return;
    }
    // The press already put the caret where the pointer is.
    deselect();
    paste_from(QClipboard::Selection);
    e->accept();
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    QMenu* menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu's Paste is the action tied to the toolkit's own paste (by name in some versions, by address in
    // others).
    for (QAction* a : menu->actions())
      if (QObject::disconnect(a, &QAction::triggered, this, &QLineEdit::paste) ||
          QObject::disconnect(a, SIGNAL(triggered()), this, SLOT(paste())))
        QObject::connect(a, &QAction::triggered, this, [this] { paste_from(QClipboard::Clipboard); });
    menu->popup(e->globalPos());
  }

 private:
  void paste_from(QClipboard::Mode mode) {
    const QString text = first_line(QGuiApplication::clipboard()->text(mode));
    if (!text.isEmpty() || hasSelectedText()) insert(text);
  }
};

}  // namespace

QComboBox* detail::new_combo_box(QWidget* host) { return new ComboBox(host); }

QLineEdit* detail::new_line_edit(const QString& text, QWidget* host) { return new LineEdit(text, host); }

}  // namespace platform::winsys
