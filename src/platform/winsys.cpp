#include "platform/winsys.h"

#include "platform/winsys_detail.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace platform::winsys {

struct Painter::Impl {
  QPainter& p;
};

// ---------------------------------------------------------------- inner records

namespace detail {

std::map<std::uint64_t, Node>& nodes() {
  static std::map<std::uint64_t, Node> all;
  return all;
}

Node* node_of(Handle h) {
  auto it = nodes().find(h.value);
  if (it == nodes().end() || it->second.widget.isNull()) return nullptr;
  return &it->second;
}

QWidget* client_of(Handle h) {
  Node* n = node_of(h);
  if (n == nullptr) return nullptr;
  return n->kind ? n->widget.data() : n->client;
}

QString qs(std::u16string_view t) {
  auto end = t.find(u'\0');
  if (end != std::u16string_view::npos) t = t.substr(0, end);
  return QString(reinterpret_cast<const QChar*>(t.data()), static_cast<qsizetype>(t.size()));
}

Image to_image(QImage img) {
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
  int old = std::max(1, n->last_dpi);
  n->last_dpi = dpi;
  Rect r = window_rect(window);
  Rect suggested{r.left, r.top, r.left + r.width() * dpi / old, r.top + r.height() * dpi / old};
  if (n->owner != nullptr) {
    n->owner->dpi_changed(window, dpi, suggested);
    if (Node* again = node_of(window); again != nullptr && again->owner != nullptr)
      if (auto min = again->owner->minimum_size(window)) again->widget->setMinimumSize(min->width, min->height);
  }
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- application

namespace {

void ensure_app() {
  if (QApplication::instance() != nullptr) return;
  // One scaling authority: the callers scale by the screen's dpi; Qt must not scale again.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qunsetenv("QT_SCALE_FACTOR");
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
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

QColor qc(Color c) { return QColor(c.r, c.g, c.b); }
QRect qr(Rect r) { return QRect(r.left, r.top, r.width(), r.height()); }
Rect rr(QRect r) { return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }


std::map<std::uint64_t, Node>& g_nodes = nodes();
std::uint64_t g_next = 1;
std::set<std::string, std::less<>> g_classes;
std::optional<int> g_quit;
bool g_in_loop = false;

Handle add_node(Node node) {
  Handle h{g_next++};
  node.widget->setProperty("tollvane_handle", QVariant::fromValue<qulonglong>(h.value));
  g_nodes.emplace(h.value, std::move(node));
  return h;
}

Handle handle_of(const QWidget* w) {
  if (w == nullptr) return {};
  QVariant v = w->property("tollvane_handle");
  return v.isValid() ? Handle{v.toULongLong()} : Handle{};
}

Owner* owner_of_control(Handle control, Handle* window) {
  Node* n = node_of(control);
  if (n == nullptr) return nullptr;
  Node* w = node_of(n->parent);
  if (w == nullptr || w->destroying) return nullptr;
  *window = n->parent;
  return w->owner;
}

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

// ---------------------------------------------------------------- widgets

class Client : public QWidget {
 public:
  using QWidget::QWidget;
  Handle handle_;

 protected:
  void paintEvent(QPaintEvent*) override {
    Node* n = node_of(handle_);
    if (n == nullptr || n->owner == nullptr || n->destroying) return;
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
    if (n != nullptr && n->owner != nullptr && !n->destroying) n->owner->size(handle_, Size{width(), height()});
  }
  void wheelEvent(QWheelEvent* e) override {
    Node* n = node_of(handle_);
    if (n != nullptr && n->owner != nullptr && !n->destroying) n->owner->wheel(handle_, e->angleDelta().y());
    e->accept();
  }
};

class Frame : public QWidget {
 public:
  Frame() = default;
  Handle handle_;
  Client* client = nullptr;
  QScrollBar* bar = nullptr;

  void lay_out() {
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
    std::vector<std::string> paths;
    for (const QUrl& u : e->mimeData()->urls())
      if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
    Node* n = node_of(handle_);
    if (n != nullptr && n->owner != nullptr && !n->destroying) n->owner->drop(handle_, paths);
    e->acceptProposedAction();
  }
};

class Button : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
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
    run_hook(this, ControlEvent::MouseMove);
    QPushButton::mouseMoveEvent(e);
  }
  void enterEvent(QEnterEvent* e) override {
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
    if (!enter || (e->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
      QPushButton::keyPressEvent(e);
      return;
    }
    if (isEnabled()) click();
    e->accept();
  }

 private:
  // The control that holds its window's keyboard focus (the window need not be the active one, so an
  // off-screen rendering shows the same look).
  const QWidget* window_focus() const { return window()->focusWidget(); }
};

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

// The owner's colours for an enabled control. A disabled one keeps the owner's background and draws its text in
// the system's grey, whatever the owner chose, so that it looks disabled.
QPalette owner_palette(QPalette pal, const ControlColors& colors) {
  constexpr Color gray_text = Color::hex(0x6D6D6D);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    pal.setColor(QPalette::Active, role, qc(colors.text));
    pal.setColor(QPalette::Inactive, role, qc(colors.text));
    pal.setColor(QPalette::Disabled, role, qc(gray_text));
  }
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) pal.setColor(role, qc(colors.background));
  return pal;
}

// Asked whenever the window gets an owner, so an owner attached after its controls still colours them.
void apply_colors(Handle window, Handle control) {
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

}  // namespace

// ---------------------------------------------------------------- fonts

struct Font::Impl {
  FontSpec spec;
  QFont q;
};

Font::Font(FontSpec spec) : impl_(std::make_unique<Impl>()) {
  ensure_app();
  impl_->spec = spec;
  if (spec.family.empty() && spec.height == 0) {
    impl_->q = QApplication::font();
    return;
  }
  QFont f(QString::fromStdString(spec.family));
  f.setFamilies({QString::fromStdString(spec.family), QStringLiteral("Open Sans"), QStringLiteral("DejaVu Sans")});
  int px = std::abs(spec.height);
  if (px > 0) f.setPixelSize(px);
  f.setWeight(static_cast<QFont::Weight>(std::clamp(spec.weight, 100, 900)));
  f.setItalic(false);
  f.setUnderline(false);
  f.setStrikeOut(false);
  f.setStyleStrategy(QFont::PreferAntialias);
  impl_->q = f;
}
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
const FontSpec& Font::spec() const { return impl_->spec; }
std::string Font::resolved_family() const { return QFontInfo(impl_->q).family().toStdString(); }

// ---------------------------------------------------------------- images


Result<Image> decode_image(std::string_view bytes) {
  QImage img;
  if (!img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())))
    return Error(ErrorKind::InvalidData, "The image could not be decoded.");
  return to_image(std::move(img));
}

Color window_color() {
  ensure_app();
  const QColor c = QApplication::palette().color(QPalette::Base);
  return Color{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
               static_cast<std::uint8_t>(c.blue())};
}

// ---------------------------------------------------------------- painter

void Painter::fill(Rect r, Color c) { impl_.p.fillRect(qr(r), qc(c)); }

void Painter::round_rect(Rect r, Color fill, Color border, int pen_width, int ellipse_w, int ellipse_h) {
  QPainter& p = impl_.p;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  double pw = std::max(0, pen_width);
  if (pw > 0) {
    QPen pen(qc(border), pw);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
  } else {
    p.setPen(Qt::NoPen);
  }
  p.setBrush(qc(fill));
  QRectF rf(r.left + pw / 2, r.top + pw / 2, r.width() - pw, r.height() - pw);
  p.drawRoundedRect(rf, ellipse_w / 2.0, ellipse_h / 2.0);
  p.restore();
}

void Painter::line(int x0, int y0, int x1, int y1, Color c, int width) {
  QPen pen(qc(c), std::max(1, width));
  pen.setCapStyle(Qt::FlatCap);
  impl_.p.save();
  impl_.p.setPen(pen);
  impl_.p.drawLine(x0, y0, x1, y1);
  impl_.p.restore();
}

void Painter::text(Rect r, std::u16string_view text, const Font& font, Color c, unsigned flags) {
  QPainter& p = impl_.p;
  p.save();
  p.setFont(font.impl().q);
  p.setPen(qc(c));
  p.setClipRect(qr(r));
  int qt = (flags & text_format::center) ? Qt::AlignHCenter : Qt::AlignLeft;
  qt |= (flags & text_format::vcenter) && (flags & text_format::singleline) ? Qt::AlignVCenter : Qt::AlignTop;
  if (flags & text_format::singleline) {
    qt |= Qt::TextSingleLine;
  } else if (flags & text_format::wordbreak) {
    qt |= Qt::TextWordWrap;
  }
  p.drawText(qr(r), qt, qs(text));
  p.restore();
}

void Painter::focus_rect(Rect r) {
  if (r.width() <= 0 || r.height() <= 0) return;
  QPainter& p = impl_.p;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  QPen pen(Qt::white, 0);
  pen.setDashPattern({1, 1});
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.left, r.top, r.width() - 1, r.height() - 1);
  p.restore();
}

void Painter::stretch_image(Rect dest, const Image& image, Rect src) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return;
  QImage img(image.width, image.height, QImage::Format_RGB32);
  for (int y = 0; y < image.height; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
    for (int x = 0; x < image.width; ++x)  // the format wants an opaque alpha byte
      line[x] = 0xFF000000u | image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                           static_cast<std::size_t>(x)];
  }
  impl_.p.save();
  impl_.p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  impl_.p.drawImage(qr(dest), img, qr(src));
  impl_.p.restore();
}

void Painter::set_origin(int x, int y) {
  impl_.p.resetTransform();
  impl_.p.translate(x, y);
}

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
  if (auto shown = display_available(); !shown) return shown.error();
  ensure_app();
  TRY_STATUS(watch_session_end());
  auto* frame = new Frame();
  frame->setWindowTitle(qs(spec.title));
  frame->setAttribute(Qt::WA_DeleteOnClose, false);
  frame->client = new Client(frame);
  frame->client->setAutoFillBackground(false);
  if (spec.vscroll) {
    frame->bar = new QScrollBar(Qt::Vertical, frame);
    frame->bar->setRange(0, 0);
  }
  Node node;
  node.widget = frame;
  node.client = frame->client;
  node.bar = frame->bar;
  node.owner = owner;
  Handle h = add_node(std::move(node));
  frame->handle_ = h;
  frame->client->handle_ = h;
  frame->client->setProperty("tollvane_handle", QVariant::fromValue<qulonglong>(h.value));
  int bw = frame->bar != nullptr ? frame->bar->sizeHint().width() : 0;
  frame->resize(spec.client.width + bw, spec.client.height);
  if (!spec.resizable) {
    frame->setFixedSize(spec.client.width + bw, spec.client.height);
    frame->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  }
  if (frame->bar != nullptr) {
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
      n->owner->scroll(h, r, n->bar->sliderPosition());
    });
    QObject::connect(frame->bar, &QScrollBar::sliderReleased, frame, [h] {
      Node* n = node_of(h);
      if (n != nullptr && n->owner != nullptr && !n->destroying)
        n->owner->scroll(h, ScrollRequest::ThumbPosition, n->bar->sliderPosition());
    });
  }
  frame->show();
  node_of(h)->last_dpi = window_dpi(h);
  if (owner != nullptr) {
    if (auto min = owner->minimum_size(h)) frame->setMinimumSize(min->width, min->height);
  }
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
  if (owner == nullptr) return;
  if (auto min = owner->minimum_size(window)) n->widget->setMinimumSize(min->width, min->height);
  std::vector<std::uint64_t> children;
  for (auto& [v, c] : g_nodes)
    if (c.parent == window) children.push_back(v);
  for (std::uint64_t v : children) apply_colors(window, Handle{v});
}

Owner* owner(Handle window) {
  Node* n = node_of(window);
  return n == nullptr ? nullptr : n->owner;
}

void destroy(Handle handle) {
  Node* n = node_of(handle);
  if (n == nullptr || n->destroying) return;
  n->destroying = true;
  if (!n->kind) {
    for (auto& [id, t] : n->timers) t->stop();
    if (n->owner != nullptr) n->owner->destroy(handle);
    // Controls go after their window was told, as on the original system.
    std::vector<std::uint64_t> children;
    for (auto& [v, c] : g_nodes)
      if (c.parent == handle) children.push_back(v);
    for (std::uint64_t v : children) destroy(Handle{v});
  } else if (n->hook) {
    n->hook(handle, ControlEvent::Destroy);
  }
  n = node_of(handle);
  QPointer<QWidget> w = n->widget;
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
  return n == nullptr ? Rect{} : rr(n->widget->frameGeometry());
}

void set_window_rect(Handle window, Rect r) {
  Node* n = node_of(window);
  if (n == nullptr) return;
  QWidget* w = n->widget;
  QRect frame = w->frameGeometry(), inner = w->geometry();
  w->move(r.left, r.top);
  w->resize(std::max(1, r.width() - (frame.width() - inner.width())),
            std::max(1, r.height() - (frame.height() - inner.height())));
}

Size outer_size(Handle window, Size client) {
  Node* n = node_of(window);
  if (n == nullptr) return client;
  QWidget* w = n->widget;
  int bw = n->bar != nullptr ? n->bar->sizeHint().width() : 0;
  return Size{client.width + bw + (w->frameGeometry().width() - w->geometry().width()),
              client.height + (w->frameGeometry().height() - w->geometry().height())};
}

int window_dpi(Handle window) {
  if (overrides().dpi) return *overrides().dpi;
  ensure_app();
  Node* n = node_of(window);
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
  n->bar->setRange(info.min, std::max(info.min, info.max - std::max(page, 1) + 1));
  n->bar->setValue(info.position);
}

ScrollInfo scroll_info(Handle window) {
  Node* n = node_of(window);
  if (n == nullptr || n->bar == nullptr) return {};
  int page = n->bar->pageStep();
  return ScrollInfo{n->bar->minimum(), n->bar->maximum() + page - 1, page, n->bar->value()};
}

// ---------------------------------------------------------------- controls

namespace {

// A new control's widget as its class and style make it, with its kind; none for a class there is none of.
struct ControlWidget {
  QWidget* widget = nullptr;
  ControlKind kind = ControlKind::Static;
  bool owner_draw = false;
};

std::optional<ControlWidget> control_widget(QWidget* host, const ControlSpec& spec) {
  const std::uint32_t st = spec.style;
  QString text = qs(spec.text);
  ControlWidget made;
  if (spec.class_name == "BUTTON") {
    made.kind = ControlKind::Button;
    auto* b = new Button(text, host);
    b->setMouseTracking(true);
    b->setAutoDefault(false);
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
      e->setTabChangesFocus(true);
      made.widget = e;
    } else {
      auto* e = new LineEdit(text, host);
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
    made.widget = new ComboBox(host);
  } else if (spec.class_name == "STATIC") {
    made.kind = ControlKind::Static;
    auto* l = new QLabel(text, host);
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
  if (auto* b = qobject_cast<QPushButton*>(w)) {
    QObject::connect(b, &QPushButton::clicked, b, [h] { send_command(h, notify::clicked); });
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    QObject::connect(e, &QLineEdit::textChanged, e, [h] { send_command(h, notify::change); });
  } else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
    QObject::connect(pe, &QPlainTextEdit::textChanged, pe, [h, pe] {
      Node* n = node_of(h);
      if (n == nullptr) return;
      auto limit = n->props.find("tollvane.limit");
      if (limit != n->props.end() && pe->document()->characterCount() - 1 > limit->second) {
        QSignalBlocker block(pe);
        QString t = pe->toPlainText().left(static_cast<qsizetype>(limit->second));
        pe->setPlainText(t);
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
    QObject::connect(c, &QComboBox::activated, c, [h] { send_command(h, notify::selchange); });
  }
}

}  // namespace

Result<Handle> create_control(Handle parent, const ControlSpec& spec) {
  Node* pn = node_of(parent);
  if (pn == nullptr || pn->kind) return Error(ErrorKind::InvalidInput, "Invalid window handle.");
  auto made = control_widget(pn->client, spec);
  if (!made) return Error(ErrorKind::NotFound, "Cannot find window class: " + spec.class_name);
  QWidget* w = made->widget;
  const ControlKind k = made->kind;
  const std::uint32_t st = spec.style;
  // A read-only field without a tab stop is skipped by Tab, as on the original system; other fields take it.
  const bool tab_stop = (st & style::tabstop) || (k == ControlKind::Edit && !(st & style::es_readonly));
  w->setFocusPolicy(tab_stop ? Qt::StrongFocus : Qt::ClickFocus);
  if (k == ControlKind::Static) w->setFocusPolicy(Qt::NoFocus);
  Node node;
  node.widget = w;
  node.kind = k;
  node.id = spec.id;
  node.parent = parent;
  node.owner_draw = made->owner_draw;
  Handle h = add_node(std::move(node));

  apply_colors(parent, h);
  move(h, spec.rect);
  // Notifications start after creation, as on the original system.
  connect_notifications(h, w, st);
  w->setVisible((st & style::visible) != 0);
  return h;
}

std::optional<ControlKind> kind(Handle control) {
  Node* n = node_of(control);
  return n == nullptr ? std::nullopt : n->kind;
}

int control_id(Handle control) {
  Node* n = node_of(control);
  return n == nullptr ? 0 : n->id;
}

Handle control_by_id(Handle window, int id) {
  for (auto& [v, n] : g_nodes)
    if (n.parent == window && n.id == id && !n.widget.isNull()) return Handle{v};
  return {};
}

Handle parent(Handle control) {
  Node* n = node_of(control);
  return n == nullptr ? Handle{} : n->parent;
}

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
  return n != nullptr && !n->widget->isHidden();
}

void enable(Handle handle, bool is_enabled) {
  if (Node* n = node_of(handle)) n->widget->setEnabled(is_enabled);
}

bool enabled(Handle handle) {
  Node* n = node_of(handle);
  return n != nullptr && n->widget->isEnabled();
}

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
  return n != nullptr && n->widget->window()->focusWidget() == n->widget.data();
}

void invalidate(Handle handle) {
  if (QWidget* w = client_of(handle)) w->update();
}

void set_text(Handle handle, std::u16string_view t) {
  Node* n = node_of(handle);
  if (n == nullptr) return;
#if SECURE_TOLLVANE_WINDOW_REPORT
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
  QSignalBlocker block(n->widget);
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    QSignalBlocker block_model(l->selectionModel());  // the selection going with the rows is no user choice
    l->clear();
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) c->clear();
}

int list_add(Handle control, std::u16string_view row) {
  Node* n = node_of(control);
  if (n == nullptr) return -1;
  QSignalBlocker block(n->widget);
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    l->addItem(qs(row));
    return l->count() - 1;
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) {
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
    const QModelIndexList selected = l->selectionModel()->selectedIndexes();
    if (!selected.isEmpty()) row = selected.front().row();
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) row = c->currentIndex();
  return row >= 0 ? std::optional<int>(row) : std::nullopt;
}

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
  if (row >= list_count(control)) row = -1;
  if (auto* l = qobject_cast<QListWidget*>(n->widget)) {
    QSignalBlocker block_model(l->selectionModel());
    l->setCurrentRow(row);
    if (row < 0) l->clearSelection();
    l->viewport()->update();
  }
  if (auto* c = qobject_cast<QComboBox*>(n->widget)) c->setCurrentIndex(row);
}

void edit_limit(Handle control, int units) {
  Node* n = node_of(control);
  if (n == nullptr) return;
  if (auto* e = qobject_cast<QLineEdit*>(n->widget)) e->setMaxLength(std::max(1, units));
  n->props["tollvane.limit"] = units;
}

void set_property(Handle handle, std::string_view name, std::intptr_t value) {
  if (Node* n = node_of(handle)) n->props[std::string(name)] = value;
}

std::optional<std::intptr_t> property(Handle handle, std::string_view name) {
  Node* n = node_of(handle);
  if (n == nullptr) return std::nullopt;
  auto it = n->props.find(name);
  return it == n->props.end() ? std::nullopt : std::optional<std::intptr_t>(it->second);
}

void remove_property(Handle handle, std::string_view name) {
  Node* n = node_of(handle);
  if (n == nullptr) return;
  auto it = n->props.find(name);
  if (it != n->props.end()) n->props.erase(it);
}

void subclass(Handle control, std::function<void(Handle, ControlEvent)> hook) {
  if (Node* n = node_of(control)) n->hook = std::move(hook);
}

// ---------------------------------------------------------------- timers and loop

Status set_timer(Handle window, int timer_id, int period_ms) {
  Node* n = node_of(window);
  if (n == nullptr || n->kind || n->destroying) return Error(ErrorKind::InvalidInput, "Invalid window handle.");
  QTimer*& t = n->timers[timer_id];
  if (t == nullptr) {
    t = new QTimer(n->widget);
    QObject::connect(t, &QTimer::timeout, t, [window, timer_id] {
      Node* w = node_of(window);
      if (w != nullptr && w->owner != nullptr && !w->destroying) w->owner->timer(window, timer_id);
    });
  }
  t->start(std::max(0, period_ms));
  return {};
}

void kill_timer(Handle window, int timer_id) {
  Node* n = node_of(window);
  if (n == nullptr) return;
  auto it = n->timers.find(timer_id);
  if (it != n->timers.end()) it->second->stop();
}

int run_loop() {
  ensure_app();
  if (overrides().before_loop) overrides().before_loop();
  if (!g_quit) {
    g_in_loop = true;
    int code = QApplication::exec();
    g_in_loop = false;
    if (!g_quit) g_quit = code;
  }
  detail::loop_ended();
  int code = *g_quit;
  g_quit.reset();
  return code;
}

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
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---------------------------------------------------------------- message boxes

Status display_available() {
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
  Node* n = node_of(request.owner);
  // On the heap: the owner window may be destroyed while the box runs its loop, taking the box with it.
  QPointer<QMessageBox> box = new QMessageBox(
      icon, qs(request.caption), qs(request.text),
      request.buttons == BoxButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
      n != nullptr ? n->widget.data() : nullptr);
  box->setTextFormat(Qt::PlainText);
  if (request.buttons == BoxButtons::YesNo)
    box->setDefaultButton(request.no_is_default ? QMessageBox::No : QMessageBox::Yes);
  int r = box->exec();
  delete box.data();
  if (request.buttons == BoxButtons::Ok) return Answer::Ok;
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
    QStringList patterns = qs(f.patterns).split(u';', Qt::SkipEmptyParts);
    // "*.*" means every file, also one without a dot.
    for (QString& pattern : patterns)
      if (pattern == QStringLiteral("*.*")) pattern = QStringLiteral("*");
    filters << qs(f.name) + QStringLiteral(" (") + patterns.join(u' ') + QStringLiteral(")");
  }
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (!request.default_extension.empty()) dialog.setDefaultSuffix(qs(request.default_extension));
  if (!request.default_name.empty()) dialog.selectFile(qs(request.default_name));
  int r = dialog.exec();
  if (owned.isNull()) return std::optional<std::string>();  // its owner went away meanwhile
  QStringList chosen = dialog.selectedFiles();
  delete owned.data();
  if (r != QDialog::Accepted) return std::optional<std::string>();
  if (chosen.isEmpty()) return std::optional<std::string>();
  return std::optional<std::string>(QFile::encodeName(chosen.front()).toStdString());
}


}  // namespace platform::winsys
