// The contacts window's owner-drawn buttons: flat fills, the default button in blue (green after a success).
#include "core/unicode.h"
#include "ui/pairing_desktop.h"

namespace pairing_desktop {

namespace ws = platform::winsys;
using ws::Color;

void draw(const State& state, ws::DrawItem& item) {
  const bool is_default = item.id == state.default_button;
  Color fill = Color::hex(0xE8E8E8);
  Color ink = Color::hex(0x202020);
  // Disabled comes before default: a default button that is disabled is grey, even after a
  // success.
  if (item.disabled) {
    fill = Color::hex(0xEEEEEE);
    ink = Color::hex(0x777777);
  } else if (is_default) {
    // Green wins over the pressed shade, so after a success the default button looks the same
    // while held down.
    fill = state.success ? Color::hex(0x207535) : item.selected ? Color::hex(0x004489) : Color::hex(0x005AB6);
    ink = Color::hex(0xFFFFFF);
  }
  ws::Painter& p = *item.painter;
  p.fill(item.rect, fill);
  static const ws::Font gui_font(ws::FontSpec{});
  // The inset keeps text and focus frame off the edge: a 300 by 36 button leaves 292 by 32.
  const ws::Rect text{item.rect.left + 4, item.rect.top + 2, item.rect.right - 4, item.rect.bottom - 2};
  p.text(text, unicode::to_utf16(field_text(item.control)), gui_font, ink,
         ws::text_format::singleline | ws::text_format::vcenter | ws::text_format::center);
  if (item.focus) p.focus_rect(text);
}

}  // namespace pairing_desktop
