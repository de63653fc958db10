/*
 * Converts 96-dpi logical units to pixels for fonts, control rectangles and drawing, and paints
 * the buttons itself. A Ui carries the fonts for one dpi; control() creates a child with them and
 * hooks buttons to button_proc(), and make() adds a table row's look and place. Look and hover
 * live as properties on the control: make() and button_proc() write them, draw_button() reads them
 * and button_look() picks the colours. paint() fills the background, then lends the caller a
 * Canvas that scales like place().
 */
#include "ui/brand.h"

#include <algorithm>

#include "core/unicode.h"
#include "ui/message_box.h"

namespace brand {

namespace ws = platform::winsys;

namespace {

// The kit's face; the layer serves it with an installed sans-serif face where it is missing.
constexpr const char* face = "Segoe UI";

// The height is negative by the Windows font convention, where that asks for em height instead of
// cell height: size 14 at 144 dpi gives -21.
ws::Font make_font(int em, int dpi, int weight) { return ws::Font(ws::FontSpec{face, -scale(em, dpi), weight}); }

// Origin and size are scaled apart, so a width does not depend on its position. At 120 dpi, x 3
// and width 3 give left 3 and right 6, while scaling the edge 6 directly would give 7.
ws::Rect scaled(int x, int y, int width, int height, int dpi) {
  int left = scale(x, dpi), top = scale(y, dpi);
  return ws::Rect{left, top, left + scale(width, dpi), top + scale(height, dpi)};
}

}  // namespace

ButtonLook button_look(Look look, bool disabled, bool pressed, bool hot) {
  // Disabled is tested first, so it overrides the look as well as hover and press.
  if (disabled) return {colors::disabled_fill, colors::border, colors::disabled_text};
  if (look == Look::Primary) {
    Color c = pressed ? colors::primary_pressed : hot ? colors::primary_hot : colors::primary;
    return {c, c, colors::white};
  }
  Color fill = hot ? colors::hot : colors::white;
  return {fill, colors::border, look == Look::RedText ? colors::red_text : colors::text};
}

Size initial_client_size(int width, int height, int system_dpi, Size screen) {
  // Not scale(), which raises a dpi below 96: at 72 dpi a width of 800 becomes 600 here and would
  // stay 800 there.
  auto raw = [system_dpi](int v) { return static_cast<int>(static_cast<std::int64_t>(v) * system_dpi / 96); };
  // At least one pixel, so a screen smaller than the margins never gives a negative size.
  return Size{std::max(1, std::min(screen.width - 50, raw(width))),
              std::max(1, std::min(screen.height - 100, raw(height)))};
}

platform::Result<Handle> window(std::string_view title, std::string_view class_name, ws::Owner* proc,
                                int width, int height) {
  // Qt's own scaling is off in the layer, so each window's dpi comes from its screen and is applied here only.
  if (auto registered = ws::register_class(class_name); !registered) return registered.error();
  int s = ws::system_dpi();
  ws::WindowSpec spec;
  spec.class_name = std::string(class_name);
  spec.title = unicode::to_utf16(title);
  // No window exists yet, so the size rests on the system dpi and the screen is asked for with a
  // null handle.
  spec.client = initial_client_size(width, height, s, ws::screen_size(Handle{}));
  spec.resizable = true;
  spec.vscroll = true;
  return ws::create_window(spec, proc);
}

// ---------------------------------------------------------------- Canvas

void Canvas::text(std::string_view t, int x, int y, int width, int height, const ws::Font& font, Color colour,
                  unsigned format) const {
  // Only the low byte of the caller's format passes. The noprefix flag prints an ampersand as
  // itself instead of underlining the next letter.
  painter_.text(scaled(x, y, width, height, dpi_), unicode::to_utf16(t), font, colour,
                (format & 0xFF) | ws::text_format::noprefix | ws::text_format::wordbreak);
}

void Canvas::fill(int x, int y, int width, int height, Color colour) const {
  painter_.fill(scaled(x, y, width, height, dpi_), colour);
}

// ---------------------------------------------------------------- Ui

Ui::Ui(int d)
    : body_font(make_font(14, d, 400)),
      large_font(make_font(28, d, 600)),
      small_font(make_font(12, d, 400)),
      heading_font(make_font(16, d, 600)),
      dpi(effective_dpi(d)) {}

platform::Result<Handle> Ui::control(Handle parent, std::string_view class_name, std::string_view t,
                                     std::uint32_t style, int id) const {
  ws::ControlSpec spec;
  spec.class_name = std::string(class_name);
  spec.text = unicode::to_utf16(t);
  spec.client_edge = class_name == "EDIT";
  bool button = class_name == "BUTTON";
  // The button type is a number held in the masked bits, not a set of flags, so the old type must
  // be cleared before the owner-drawn one is set.
  if (button) style = (style & ~ws::style::bs_typemask) | ws::style::bs_ownerdraw;
  spec.style = style | ws::style::child | ws::style::visible;
  spec.id = id;
  spec.rect = ws::Rect{0, 0, 1, 1};  // the window's layout places it
  auto h = ws::create_control(parent, spec);
  if (!h) return h;
  ws::set_font(*h, body_font);
  if (button) ws::subclass(*h, button_proc);
  return h;
}

platform::Result<Handle> Ui::make(Handle parent, const control_table::Row& row) const {
  TRY_ASSIGN(Handle h, control(parent, row.class_name, row.text, row.style, row.id));
  // Plain is not stored: draw_button() reads a missing property as 0, which is Plain.
  if (row.look != Look::Plain) ws::set_property(h, look_property, static_cast<std::intptr_t>(row.look));
  // A row without an area keeps the 1 by 1 rectangle from control() until the window places it.
  if (row.rect.width() > 0 && row.rect.height() > 0)
    place(h, row.rect.left, row.rect.top, row.rect.width(), row.rect.height());
  return h;
}

void Ui::font(Handle control, int number) const {
  const ws::Font* fonts[] = {&body_font, &large_font, &small_font, &heading_font};
  if (number < 0 || number > 3) return;
  ws::set_font(control, *fonts[number]);
}

Size Ui::size(Handle window) const {
  Size c = ws::client_size(window);
  return Size{unscale(c.width, dpi), unscale(c.height, dpi)};
}

void Ui::place(Handle control, int x, int y, int width, int height) const {
  ws::move(control, scaled(x, y, std::max(1, width), height, dpi));
}

std::optional<ws::ControlColors> Ui::colors(ws::ControlKind kind) const {
  switch (kind) {
    case ws::ControlKind::Edit:
    case ws::ControlKind::ListBox:
    case ws::ControlKind::ComboBox:
    case ws::ControlKind::Static:
      // Before a double colon the name colors still finds the namespace, although this method has
      // the same name.
      return ws::ControlColors{colors::text, brush};
    case ws::ControlKind::Button:
      break;
  }
  return std::nullopt;
}

bool Ui::draw_button(const ws::DrawItem& item) const {
  if (item.kind != ws::ControlKind::Button || item.painter == nullptr) return false;
  bool hot = ws::property(item.control, hot_property).has_value();
  const Look row_look = static_cast<Look>(ws::property(item.control, look_property).value_or(0));
  ButtonLook look = button_look(row_look, item.disabled, item.selected, hot);
  ws::Painter& p = *item.painter;
  // The dpi member is at least 96, so the border never falls to zero width. At 144 dpi the corner
  // is 18 pixels and the border 1; at 192 they are 24 and 2.
  int ellipse = 12 * dpi / 96;
  p.round_rect(item.rect, look.fill, look.border, dpi / 96, ellipse, ellipse);
  p.text(item.rect, unicode::to_utf16(value(item.control)), body_font, look.text,
         ws::text_format::center | ws::text_format::vcenter | ws::text_format::singleline);
  if (item.focus) {
    int inset = dpi / 24;
    ws::Rect r = item.rect;
    p.focus_rect(ws::Rect{r.left + inset, r.top + inset, r.right - inset, r.bottom - inset});
  }
  return true;
}

void Ui::paint(ws::Painter& painter, Handle window, const std::function<void(const Canvas&)>& step) const {
  ws::Size client = ws::client_size(window);
  int w = unscale(client.width, dpi), h = unscale(client.height, dpi);
  painter.fill(ws::Rect{0, 0, scale(w, dpi), scale(h, dpi)}, colors::background);
  Canvas canvas(painter, dpi);
  if (step) step(canvas);
}

// ---------------------------------------------------------------- small operations

void button_proc(Handle control, ws::ControlEvent event) {
  switch (event) {
    case ws::ControlEvent::MouseMove:
      ws::set_property(control, hot_property, 1);
      ws::invalidate(control);
      break;
    case ws::ControlEvent::MouseLeave:
      ws::remove_property(control, hot_property);
      ws::invalidate(control);
      break;
    case ws::ControlEvent::Destroy:
      // Both properties are taken off while the control still exists; nothing is repainted, as it
      // is going away.
      ws::remove_property(control, hot_property);
      ws::remove_property(control, look_property);
      break;
  }
}

Size minimum_size(Handle window) {
  int d = effective_dpi(ws::window_dpi(window));
  Size screen = ws::screen_size(window);
  // At 192 dpi the minimum is 1440 by 680; on a 1366 by 768 screen that becomes 1366 by 680.
  return Size{std::min(screen.width, scale(720, d)), std::min(screen.height, scale(340, d))};
}

void show(Handle control, bool visible) { ws::show(control, visible); }

void enable(Handle control, bool enabled) { ws::enable(control, enabled); }

void text(Handle control, std::string_view t) {
  // Skipping an equal text avoids a needless update. A text longer than value() can return never
  // compares equal, so it is set each time.
  if (value(control) == t) return;
  ws::set_text(control, t);
}

std::string value(Handle control) {
  std::u16string t = ws::text(control);
  // The cut counts units and may split a surrogate pair; the lenient conversion below accepts the
  // half that is left.
  if (t.size() > static_cast<std::size_t>(max_text_units)) t.resize(max_text_units);
  return narrow(t);
}

std::u16string wide(std::string_view t) {
  std::u16string out = unicode::to_utf16(t);
  out.push_back(u'\0');
  return out;
}

std::string narrow(std::u16string_view t) { return unicode::utf16_to_utf8_lenient(t); }

void alert(std::optional<Handle> owner, std::string_view t) {
  (void)message_box::show(owner.value_or(Handle{}), caption, t, ws::BoxIcon::Information);
}

}  // namespace brand
