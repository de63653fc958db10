#pragma once

// The calling window's drawing kit: fonts and brush per window, the dpi rule, kit controls, rounded
// owner-drawn buttons and text in 96-dpi logical units.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/winsys.h"
#include "ui/control_table.h"

namespace brand {

using platform::winsys::Color;
using platform::winsys::Handle;
using platform::winsys::Size;

inline constexpr std::string_view caption = "Secure Tollvane";
inline constexpr std::string_view hot_property = "ku.hot";
// The look of a kit button made from a table row; absent means plain.
inline constexpr std::string_view look_property = "ku.look";
// The largest window text read back, in UTF-16 units.
inline constexpr int max_text_units = 4096;

namespace colors {
inline constexpr Color text = Color::hex(0x142B43);
inline constexpr Color disabled_text = Color::hex(0x526376);
inline constexpr Color white = Color::hex(0xFFFFFF);
inline constexpr Color border = Color::hex(0xCCD6DF);
inline constexpr Color primary = Color::hex(0x087F80);
inline constexpr Color primary_hot = Color::hex(0x066768);
inline constexpr Color primary_pressed = Color::hex(0x054D4E);
inline constexpr Color hot = Color::hex(0xE9F1F5);
inline constexpr Color red_text = Color::hex(0xB42336);
inline constexpr Color disabled_fill = Color::hex(0xEDF0F3);
inline constexpr Color background = Color::hex(0xF3F6F9);
}  // namespace colors

// A dpi below 96 counts as 96.
inline int effective_dpi(int dpi) { return dpi < 96 ? 96 : dpi; }
// Logical to physical: v × d / 96, multiplication first, truncating toward zero.
inline int scale(int v, int dpi) {
  return static_cast<int>(static_cast<std::int64_t>(v) * effective_dpi(dpi) / 96);
}
// Physical to logical: p × 96 / d.
inline int unscale(int p, int dpi) {
  return static_cast<int>(static_cast<std::int64_t>(p) * 96 / effective_dpi(dpi));
}

using control_table::Look;

struct ButtonLook {
  Color fill, border, text;
  friend bool operator==(const ButtonLook&, const ButtonLook&) = default;
};
ButtonLook button_look(Look look, bool disabled, bool pressed, bool hot);

// The client size of a new window: requested logical size at the system dpi s (not clamped), kept 50 and 100
// pixels inside the screen.
Size initial_client_size(int width, int height, int system_dpi, Size screen);

// Registers the class and creates the visible, resizable top-level window with a vertical scroll bar.
// proc receives its messages (it may be null until the window's state exists).
platform::Result<Handle> window(std::string_view title, std::string_view class_name,
                                platform::winsys::Owner* proc, int width, int height);

// The paint pass of one window and the dpi to scale with. Positions and sizes are logical units.
class Canvas {
 public:
  Canvas(platform::winsys::Painter& painter, int dpi) : painter_(painter), dpi_(effective_dpi(dpi)) {}
  // Wrapped text in the scaled rectangle; format 0 is left-aligned, text_format::center centred.
  void text(std::string_view text, int x, int y, int width, int height, const platform::winsys::Font& font,
            Color colour, unsigned format) const;
  // A solid fill of the scaled rectangle (each term scaled on its own, as for text).
  void fill(int x, int y, int width, int height, Color colour) const;
  platform::winsys::Painter& painter() const { return painter_; }
  int dpi() const { return dpi_; }

 private:
  platform::winsys::Painter& painter_;
  int dpi_;
};

// Per-window drawing resources; replaced whole when the window's dpi changes.
class Ui {
 public:
  explicit Ui(int dpi);

  platform::winsys::Font body_font;
  platform::winsys::Font large_font;
  platform::winsys::Font small_font;
  platform::winsys::Font heading_font;
  Color brush = colors::white;
  std::int32_t dpi;

  // A child control with the kit's font and colours; "BUTTON" becomes owner-drawn and hover-tracking.
  platform::Result<Handle> control(Handle parent, std::string_view class_name, std::string_view text,
                                   std::uint32_t style, int id) const;
  // The control of a table row, placed at its rectangle in logical units; a button keeps the row's look for
  // draw_button. A control_table::Maker: `[&ui](Handle p, const control_table::Row& r) { return ui.make(p, r); }`.
  platform::Result<Handle> make(Handle parent, const control_table::Row& row) const;
  // Font numbers 0 to 3: body, large, small, heading; any other number changes nothing.
  void font(Handle control, int number) const;
  // Client size in logical units.
  Size size(Handle window) const;
  void place(Handle control, int x, int y, int width, int height) const;
  // Text #142B43 on white for edit, list and static controls (and the list of a drop-down); none for buttons.
  std::optional<platform::winsys::ControlColors> colors(platform::winsys::ControlKind kind) const;
  // Paints a kit button in the look its row gave it; false when the record is not for a button.
  bool draw_button(const platform::winsys::DrawItem& item) const;
  // Fills the client area with the background, then runs the caller's drawing step.
  void paint(platform::winsys::Painter& painter, Handle window,
             const std::function<void(const Canvas&)>& step) const;
};

// The subclass hook of every kit button: the hover mark.
void button_proc(Handle control, platform::winsys::ControlEvent event);

// The smallest outer size of the calling window: 720 × 340 logical units, capped by the screen.
Size minimum_size(Handle window);

void show(Handle control, bool visible);
void enable(Handle control, bool enabled);
// Sets the text only when it differs from the current one.
void text(Handle control, std::string_view text);
// The window text (at most 4096 UTF-16 units), an unpaired surrogate read as U+FFFD.
std::string value(Handle control);
// UTF-16 units followed by one zero unit.
std::u16string wide(std::string_view text);
// Lenient UTF-16 to UTF-8.
std::string narrow(std::u16string_view text);
// An information box with the caption "Secure Tollvane" and OK; returns when it is closed.
void alert(std::optional<Handle> owner, std::string_view text);

}  // namespace brand
