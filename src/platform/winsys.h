#pragma once

// Windows, controls, painting, timers and message boxes for the desktop windows.
// Everything here runs on the thread that first used it (the GUI thread). Sizes and positions are physical
// pixels: this layer never scales; callers scale with their own dpi rule, so nothing is scaled twice.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::winsys {

// A window or a control. Handles of destroyed windows stay harmless: every operation on them does nothing.
struct Handle {
  std::uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(Handle, Handle) = default;
  friend auto operator<=>(Handle, Handle) = default;
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  int width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// #RRGGBB.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  static constexpr Color hex(std::uint32_t rrggbb) {
    return Color{static_cast<std::uint8_t>(rrggbb >> 16), static_cast<std::uint8_t>(rrggbb >> 8),
                 static_cast<std::uint8_t>(rrggbb)};
  }
  constexpr std::uint32_t rgb() const { return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b; }
  friend bool operator==(const Color&, const Color&) = default;
};

// Style bits of controls (the values are the classic ones, so "the lowest four bits" of a button style mean
// what callers expect).
namespace style {
inline constexpr std::uint32_t child = 0x40000000;
inline constexpr std::uint32_t visible = 0x10000000;
inline constexpr std::uint32_t border = 0x00800000;
inline constexpr std::uint32_t vscroll = 0x00200000;
inline constexpr std::uint32_t hscroll = 0x00100000;
inline constexpr std::uint32_t tabstop = 0x00010000;
inline constexpr std::uint32_t es_multiline = 0x0004;
inline constexpr std::uint32_t es_autovscroll = 0x0040;
inline constexpr std::uint32_t es_autohscroll = 0x0080;
inline constexpr std::uint32_t es_readonly = 0x0800;
inline constexpr std::uint32_t es_wantreturn = 0x1000;
inline constexpr std::uint32_t lbs_notify = 0x0001;
inline constexpr std::uint32_t cbs_dropdownlist = 0x0003;
inline constexpr std::uint32_t bs_ownerdraw = 0x000B;
inline constexpr std::uint32_t bs_typemask = 0x000F;
}  // namespace style

// Notification codes carried by a command.
namespace notify {
inline constexpr int clicked = 0;     // button
inline constexpr int selchange = 1;   // list box or drop-down list, by the user, once the new row is selected
inline constexpr int change = 0x300;  // edit text changed
}  // namespace notify

enum class ControlKind { Button, Edit, ListBox, ComboBox, Static };

// ---- fonts and images ----

// height < 0: the em height in pixels (-height); height > 0 is treated the same. weight: 100..900.
// An empty family (height 0) is the desktop's default GUI font.
struct FontSpec {
  std::string family;
  int height = 0;
  int weight = 400;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

class Font {
 public:
  explicit Font(FontSpec spec);
  ~Font();
  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;
  const FontSpec& spec() const;
  // The installed family that serves the requested one.
  std::string resolved_family() const;
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// 0xRRGGBB pixels, rows top-down.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  Color at(int x, int y) const { return Color::hex(pixels[static_cast<std::size_t>(y) * width + x] & 0xFFFFFF); }
};

// Decodes a complete image file held in memory (a Windows bitmap file, PNG, ...).
Result<Image> decode_image(std::string_view bytes);

// The desktop's colour for the contents of windows (the background of text fields and lists).
Color window_color();

// ---- painting ----

namespace text_format {
inline constexpr unsigned left = 0x0;
inline constexpr unsigned center = 0x1;
inline constexpr unsigned vcenter = 0x4;
inline constexpr unsigned wordbreak = 0x10;
inline constexpr unsigned singleline = 0x20;
inline constexpr unsigned noprefix = 0x800;
}  // namespace text_format

class Painter {
 public:
  struct Impl;
  explicit Painter(Impl& impl) : impl_(impl) {}
  void fill(Rect r, Color c);
  // Border drawn inside the rectangle; ellipse_w/h are the corner ellipse's width and height.
  void round_rect(Rect r, Color fill, Color border, int pen_width, int ellipse_w, int ellipse_h);
  void line(int x0, int y0, int x1, int y1, Color c, int width);
  // Text clipped to the rectangle; flags from text_format. An ampersand is always drawn literally.
  void text(Rect r, std::u16string_view text, const Font& font, Color c, unsigned flags);
  // A dotted rectangle that inverts what is below it, like a keyboard focus mark.
  void focus_rect(Rect r);
  // Draws the part src of image into dest, scaled smoothly.
  void stretch_image(Rect dest, const Image& image, Rect src);
  // Moves the origin: later coordinates are offset by (x, y).
  void set_origin(int x, int y);

 private:
  Impl& impl_;
};

// ---- messages to a window's owner ----

enum class ScrollRequest { LineUp, LineDown, PageUp, PageDown, ThumbTrack, ThumbPosition, EndScroll, Other };

struct DrawItem {
  ControlKind kind = ControlKind::Button;
  int id = 0;
  Handle control;
  Rect rect;  // the item rectangle, in the control's own pixels
  bool disabled = false;
  bool selected = false;  // pressed
  bool focus = false;
  Painter* painter = nullptr;
};

struct ControlColors {
  Color text;
  Color background;
};

// What a window's owner is told. Each handler's default is the standard handling.
// Keyboard: Tab moves between controls; Return and Space press the focused button; elsewhere Enter and Escape
// arrive as commands 1 and 2 (clicked).
class Owner {
 public:
  virtual ~Owner() = default;
  virtual void command(Handle window, int id, int notification) { (void)window, (void)id, (void)notification; }
  virtual void timer(Handle window, int timer_id) { (void)window, (void)timer_id; }
  virtual void paint(Handle window, Painter& painter) { (void)window, (void)painter; }
  virtual void size(Handle window, Size client) { (void)window, (void)client; }
  virtual void scroll(Handle window, ScrollRequest request, int track_position) {
    (void)window, (void)request, (void)track_position;
  }
  // delta: 120 per wheel notch, positive away from the user.
  virtual void wheel(Handle window, int delta) { (void)window, (void)delta; }
  virtual void activate(Handle window, bool active) { (void)window, (void)active; }
  // The window's screen changed its dpi; suggested is the window's outer rectangle at the new dpi.
  virtual void dpi_changed(Handle window, int dpi, Rect suggested) { (void)window, (void)dpi, (void)suggested; }
  // Default: destroy the window.
  virtual void close(Handle window);
  // The window is being destroyed; its controls still exist.
  virtual void destroy(Handle window) { (void)window; }
  // Owner-drawn controls; false leaves the control undrawn.
  virtual bool draw_item(Handle window, DrawItem& item) { (void)window, (void)item; return false; }
  // Asked when a control is created: its text and background colours (none: the default look). They hold while
  // the control is enabled; a disabled one keeps the background and shows its text in the system's grey.
  virtual std::optional<ControlColors> control_colors(Handle window, ControlKind kind) {
    (void)window, (void)kind;
    return std::nullopt;
  }
  // Asked when the window is created and after each dpi change: the smallest outer size the user may give it.
  virtual std::optional<Size> minimum_size(Handle window) { (void)window; return std::nullopt; }
  // Local files dropped on a window that accepts files.
  virtual void drop(Handle window, const std::vector<std::string>& paths) { (void)window, (void)paths; }
};

// ---- windows ----

// A class name may be registered once per process.
Status register_class(std::string_view class_name);
bool class_registered(std::string_view class_name);

struct WindowSpec {
  std::string class_name;  // must be registered
  std::u16string title;
  Size client;             // pixels
  bool resizable = true;   // false: fixed size, no maximise
  bool vscroll = false;    // a vertical scroll bar at the right edge, outside the client area
};

// Creates and shows a top-level window. owner may be null (then standard handling) and set later.
Result<Handle> create_window(const WindowSpec& spec, Owner* owner);
void set_owner(Handle window, Owner* owner);
Owner* owner(Handle window);
// Destroys a window or control: Destroy goes to the owner first, then the controls and the window go away.
void destroy(Handle handle);
bool exists(Handle handle);

Size client_size(Handle window);
Rect window_rect(Handle window);          // the outer rectangle on the screen
void set_window_rect(Handle window, Rect r);
// Outer size for a client size (frame and, when present, the scroll bar).
Size outer_size(Handle window, Size client);

// The dpi of the window's screen (or of the primary screen), as the screen reports it.
int window_dpi(Handle window);
int system_dpi();
Size screen_size(Handle window);  // null handle: primary screen
void accept_files(Handle window, bool accept);

// Scroll bar of a window created with vscroll. The position runs from min to max - page + 1.
struct ScrollInfo {
  int min = 0, max = 0, page = 0, position = 0;
};
void set_scroll_info(Handle window, ScrollInfo info);
ScrollInfo scroll_info(Handle window);

// ---- controls ----

struct ControlSpec {
  std::string class_name;  // "BUTTON", "EDIT", "LISTBOX", "COMBOBOX", "STATIC"
  std::u16string text;
  std::uint32_t style = 0;  // style bits; visible shows it
  int id = 0;
  bool client_edge = false;
  Rect rect;  // in the parent's client pixels
};

Result<Handle> create_control(Handle parent, const ControlSpec& spec);
std::optional<ControlKind> kind(Handle control);
int control_id(Handle control);
Handle control_by_id(Handle window, int id);
Handle parent(Handle control);

void move(Handle control, Rect r);
Rect control_rect(Handle control);  // in the parent's client pixels
void show(Handle handle, bool visible);
bool visible(Handle handle);
void enable(Handle handle, bool enabled);
bool enabled(Handle handle);
void set_font(Handle control, const Font& font);
FontSpec font(Handle control);
void set_focus(Handle control);
bool has_focus(Handle control);
void invalidate(Handle handle);

// Window text: a window's title or a control's text. Text stops at the first zero unit.
void set_text(Handle handle, std::u16string_view text);
// The same from UTF-8: what every window uses.
void set_text(Handle handle, std::string_view utf8);
std::u16string text(Handle handle);

// List boxes and drop-down lists.
void list_clear(Handle control);
int list_add(Handle control, std::u16string_view row);  // index of the new row
int list_count(Handle control);
std::u16string list_row(Handle control, int index);
std::optional<int> list_selection(Handle control);
// Where a list box shows a row, in its parent's client pixels (empty when the row is not shown).
Rect list_row_rect(Handle control, int index);
void list_select(Handle control, std::optional<int> index);  // no notification

// Edit fields: at most this many UTF-16 units may be typed or set.
void edit_limit(Handle control, int units);

// Named properties of a window or control.
void set_property(Handle handle, std::string_view name, std::intptr_t value);
std::optional<std::intptr_t> property(Handle handle, std::string_view name);
void remove_property(Handle handle, std::string_view name);

// A control's mouse tracking hook: called before the control's own handling.
enum class ControlEvent { MouseMove, MouseLeave, Destroy };
void subclass(Handle control, std::function<void(Handle, ControlEvent)> hook);

// ---- timers, loop ----

Status set_timer(Handle window, int timer_id, int period_ms);
void kill_timer(Handle window, int timer_id);

// Runs until post_quit; returns its code. Once a window exists, SIGTERM, SIGHUP and SIGINT (the session ends, or
// Ctrl+C in the terminal) end any open box or dialog as cancelled and then close every window from this loop, as
// the window manager's close does. After it has returned they end the process at once (their default), until
// another window is made.
int run_loop();
void post_quit(int code);
// Dispatches what is pending without waiting.
void process_events();

// ---- message boxes ----

enum class BoxButtons { Ok, YesNo };
enum class BoxIcon { None, Information, Warning, Question, Error };
enum class Answer { Ok, Yes, No, NotShown };  // NotShown: no box could be shown (no display)

struct BoxRequest {
  Handle owner;
  std::u16string text;
  std::u16string caption;
  BoxButtons buttons = BoxButtons::Ok;
  BoxIcon icon = BoxIcon::None;
  bool no_is_default = false;  // Yes/No: Enter answers No
};

// A modal box; timers and paints of other windows keep running while it is open.
Answer message_box(const BoxRequest& request);

// Whether windows and boxes can be shown: a display to connect to, or a platform chosen for the process
// (tests run off screen). Without one the toolkit would end the process on its first window.
Status display_available();

// ---- file dialogs ----

struct FileFilter {
  std::u16string name;      // shown to the user
  std::u16string patterns;  // "*.a;*.b"
};

struct FileDialogRequest {
  Handle owner;
  bool save = false;  // save: the folder must exist, asks before replacing a file; open: the file must exist
  std::u16string title;
  std::u16string default_name;
  std::u16string default_extension;  // without the dot
  std::vector<FileFilter> filters;   // the first is selected
};

// The chosen path, or none when the user cancelled.
Result<std::optional<std::string>> file_dialog(const FileDialogRequest& request);

}  // namespace platform::winsys
