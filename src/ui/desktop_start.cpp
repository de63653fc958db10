#include <array>

#include "core/build_settings.h"
#include "core/unicode.h"
#include "ui/desktop.h"
#include "ui/invitation_files_window.h"
#include "ui/message_box.h"

namespace desktop {

namespace ws = platform::winsys;
namespace st = platform::winsys::style;
using control_table::Row;
using platform::Error;

namespace {

constexpr std::uint32_t kTab = st::tabstop;
constexpr ws::Rect at(int x, int y, int w, int h) { return ws::Rect{x, y, x + w, y + h}; }
constexpr ws::Rect kHidden = at(0, 0, 1, 1);
constexpr std::string_view kTitle = "Secure Tollvane - Legacy invitations - " SECURE_TOLLVANE_BUILD_LABEL;

// Creation order is tab order.
constexpr std::array kControls = {
    Row{0, "STATIC", "SECURE TOLLVANE", 0, at(24, 14, 700, 22)},
    Row{0, "STATIC", "Saved contacts", 0, at(24, 80, 700, 20)},
    Row{id::contacts, "LISTBOX", "", st::border | st::vscroll | kTab | st::lbs_notify, at(24, 104, 700, 102)},
    Row{0, "STATIC", "Contact invitations add people you can call.", 0, at(24, 214, 700, 24)},
    Row{0, "STATIC", "Invite someone: create an invitation, save it, and send the file in your message.", 0,
        at(24, 248, 700, 24)},
    Row{id::create, "BUTTON", "Create &invitation", kTab, at(24, 280, 210, 34)},
    Row{id::save, "BUTTON", "Save invitation...", kTab, at(246, 280, 210, 34)},
    Row{0, "STATIC", "Received an invitation? Save the attachment, open it here, then review it.", 0,
        at(24, 326, 700, 24)},
    Row{id::open, "BUTTON", "&Open invitation...", kTab, at(24, 358, 210, 34)},
    Row{id::review, "BUTTON", "Review and accept", kTab, at(246, 358, 210, 34)},
    Row{id::editor, "EDIT", "",
        st::border | st::vscroll | kTab | st::es_multiline | st::es_autovscroll | st::es_wantreturn, kHidden},
    Row{id::copy, "BUTTON", "Copy text", kTab, kHidden},
    Row{id::paste, "BUTTON", "Paste text", kTab, kHidden},
    Row{id::clear, "BUTTON", "Clear", kTab, kHidden},
    Row{id::show_qr, "BUTTON", "Show &QR", kTab, at(24, 410, 150, 32)},
    Row{id::scan_qr, "BUTTON", "&Scan QR", kTab, at(184, 410, 130, 32)},
    Row{id::cancel, "BUTTON", "&Cancel action", kTab, at(324, 410, 150, 32)},
    Row{id::status, "STATIC", "Choose whether to invite someone or accept their invitation.", 0,
        at(24, 454, 700, 64)},
    Row{id::refresh, "BUTTON", "&Refresh contacts", kTab, at(24, 546, 180, 34)},
    Row{id::voice, "BUTTON", "Voice calling", kTab, at(220, 546, 220, 34)},
    Row{id::help, "BUTTON", "&Help", kTab, at(594, 546, 130, 34)},
};

constexpr std::string_view kHelp =
    "Adding a contact\n\n"
    "A contact invitation connects you with another person.\n\n"
    "To invite someone: Create invitation, Save invitation, then send the file in your own email or message.\n\n"
    "To accept: save their invitation attachment, choose Open invitation, then Review and accept. Check the "
    "invitation before accepting it.\n\n"
    "You can also show or scan a QR code when together.";

}  // namespace

std::span<const Row> controls() { return kControls; }

platform::Result<Handle> control(Handle parent, const Row& row) { return control_table::plain_control(parent, row); }

void show_help(Handle window) {
  (void)message_box::show(window, "Secure Tollvane", kHelp, ws::BoxIcon::Information);
}

platform::Result<std::unique_ptr<Window>> Window::open() {
  std::unique_ptr<Window> self(new Window);
  ws::WindowSpec spec;
  spec.class_name = std::string(kClassName);
  spec.title = unicode::to_utf16(kTitle);
  spec.client = kClient;
  spec.resizable = false;
  // Messages reach the window from the start; it handles nothing until the State is attached.
  auto window = ws::create_window(spec, self.get());
  if (!window) return window.error();
  auto made = control_table::create(*window, kControls, control);
  if (!made) {
    ws::destroy(*window);
    return made.error();
  }
  ws::edit_limit(made->at(id::editor), kEditorLimit);
  for (int hidden : {id::editor, id::copy, id::paste, id::clear}) ws::show(made->at(hidden), false);

  State& state = self->state_;
  state.window = *window;
  state.handles = std::move(*made);
  if (auto program = platform::executable_path()) state.program = *program;
  self->attached_ = true;
  invitation_files::accept_drops(*window);
  state.refresh();
  if (auto timer = ws::set_timer(*window, kTimer, kTickMs); !timer) {
    self->attached_ = false;
    ws::destroy(*window);
    return Error::other("DESKTOP_TIMER_FAILED");
  }
  return self;
}

platform::Status run() {
  TRY_STATUS(ws::register_class(kClassName));
  auto window = Window::open();
  if (!window) return window.error();
  // The loop ends once the window is destroyed (a close that the State allowed).
  (void)ws::run_loop();
  return {};
}

}  // namespace desktop
