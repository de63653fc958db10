// Start-up of the contacts window: the single-instance lock, the window, its controls and the loop.
#include "ui/pairing_desktop.h"

#include <array>

#include "contacts/pairing.h"
#include "core/build_settings.h"
#include "core/unicode.h"
#include "platform/named_mutex.h"
#include "ui/control_table.h"
#include "ui/message_box.h"

namespace pairing_desktop {

namespace ws = platform::winsys;
namespace st = platform::winsys::style;
using control_table::Row;

namespace {

// The label is joined to the title by the compiler, so the macro must be a string literal.
constexpr std::string_view kTitle = "Secure Tollvane - Contacts & invitations - " SECURE_TOLLVANE_BUILD_LABEL;
constexpr std::string_view kAlreadyOpen = "The Contacts window is already open. Switch to it to add a person.";
// The table below has to fit in here: its right edge is at 24 + 640 = 664 and its lowest one at
// 616 + 40 = 656. The window cannot be resized, so a larger layout needs a larger size.
constexpr ws::Size kClient{700, 700};

constexpr std::uint32_t kEdit = st::border | st::tabstop | st::es_autohscroll;
// Owner-drawn, so a button's look comes from draw by way of Window::draw_item.
constexpr std::uint32_t kButton = st::tabstop | st::bs_ownerdraw;

// Takes a width and a height and stores edges: 24, 180, 300, 36 becomes left 24, top 180, right
// 324, bottom 216. Labels that are not looked up later share the id 0.
constexpr Row row(int id, std::string_view cls, std::string_view text, std::uint32_t style, int x, int y, int w,
                  int h) {
  return Row{id, cls, text, style, ws::Rect{x, y, x + w, y + h}};
}

// In creation order, which is also the tab order.
constexpr std::array kControls = {
    row(0, "STATIC", "ADD A NEW CONTACT", 0, 24, 16, 640, 26),
    row(0, "STATIC", "Your name — shown to the person you invite", 0, 24, 50, 640, 22),
    row(id::own_name, "EDIT", "", kEdit, 24, 74, 640, 28),
    row(0, "STATIC", "New contact's name — how YOU will see them", 0, 24, 112, 640, 22),
    row(id::new_name, "EDIT", "", kEdit, 24, 136, 640, 30),
    row(id::add, "BUTTON", "Add contact & create invitation", kButton, 24, 180, 300, 36),
    row(id::code_field, "EDIT", "", st::border | st::es_readonly | st::es_autohscroll, 24, 228, 410, 32),
    row(id::copy, "BUTTON", "Copy invitation code", kButton, 448, 228, 216, 32),
    row(0, "STATIC", "Saved invitations — select an entry", 0, 24, 276, 420, 22),
    row(id::delete_invitation, "BUTTON", "Delete invitation", kButton, 448, 270, 216, 28),
    row(id::list, "LISTBOX", "", st::border | st::vscroll | st::tabstop | st::lbs_notify, 24, 302, 640, 112),
    row(0, "STATIC", "RECEIVED AN INVITATION? Paste their CODE below, not a name.", 0, 24, 432, 640, 22),
    row(id::code_input, "EDIT", "", kEdit, 24, 460, 410, 32),
    row(id::review, "BUTTON", "Review invitation", kButton, 448, 460, 216, 32),
    row(id::status, "STATIC",
        "Enter the new contact's name, then Add contact. Their pending entry is saved until acceptance or expiry. "
        "Existing contacts are preserved.",
        0, 24, 510, 640, 90),
    row(id::return_to_calling, "BUTTON", "Return to calling", kButton, 24, 618, 195, 36),
    row(0, "STATIC", SECURE_TOLLVANE_BUILD_LABEL, 0, 230, 616, 434, 40),
};

}  // namespace

std::string field_text(Handle c) {
  std::u16string t = ws::text(c);
  // The cut counts UTF-16 units and can split a surrogate pair; the half left over becomes U+FFFD
  // in the lenient conversion. Trimming comes last, so white space that ends up at the cut goes
  // too.
  if (t.size() > kMaxFieldUnits) t.resize(kMaxFieldUnits);
  return std::string(unicode::trim(unicode::utf16_to_utf8_lenient(t)));
}

platform::Result<std::unique_ptr<Window>> Window::open() {
  // On the heap from the start, because the window keeps this address as its owner; moving the
  // unique_ptr out to the caller does not change it.
  std::unique_ptr<Window> self(new Window);
  State& state = self->state_;
  ws::WindowSpec spec;
  spec.class_name = std::string(kClassName);
  spec.title = unicode::to_utf16(kTitle);
  spec.client = kClient;
  spec.resizable = false;
  // Messages reach the window from the start; it handles nothing until the State is attached.
  auto window = ws::create_window(spec, self.get());
  if (!window) return window.error();
  const Handle w = *window;
  auto made = control_table::create(w, kControls, [](Handle parent, const Row& r) {
    auto h = control_table::plain_control(parent, r);
    // Right after the own-name field exists it gets the saved name, unchanged.
    if (h && r.id == id::own_name) ws::set_text(*h, std::string_view(pairing::saved_own_name()));
    return h;
  });
  if (!made) {
    // The unique_ptr frees the owner on return, so the window that refers to it has to be
    // destroyed first.
    ws::destroy(w);
    return made.error();
  }
  // Both ends stay in the State: start copies the sender for each worker, and tick reads the
  // receiver on the window's thread.
  auto [in, out] = platform::channel<Reply>();
  state.replies_in = std::move(in);
  state.replies = std::move(out);
  state.window = w;
  state.controls = std::move(*made);
  state.code.clear();
  // Due at once, so the first tick already checks a pending invitation and does not wait ten
  // seconds.
  state.next_check = Clock::now();
  state.check_index = 0;
  state.default_button = id::add;
  state.busy = state.checking = state.success = false;
  self->attached_ = true;
  // Needs the controls stored above, since refresh and enable_buttons find the list and the
  // buttons through them.
  state.refresh();
  state.enable_buttons();
  // Without the timer no reply would be read and an action would stay busy, so a failure here ends
  // the window. It is detached before it is destroyed, in the same order as in close.
  if (auto timer = ws::set_timer(w, kTimer, kTickMs); !timer) {
    self->attached_ = false;
    ws::destroy(w);
    return timer.error();
  }
  return self;
}

platform::Status run() {
  auto mutex = platform::NamedMutex::try_acquire(kMutexName);
  // An error means the lock could not be tried at all; an empty value means another instance holds
  // it.
  if (!mutex) return mutex.error();
  if (!*mutex) {
    (void)message_box::show({}, "Contacts", kAlreadyOpen, ws::BoxIcon::None);
    // Finding the window already open counts as success: the user has been told, and the caller
    // has no failure to report.
    return {};
  }
  // Has to come before Window::open, which creates a window of this class.
  if (auto s = ws::register_class(kClassName); !s) return s.error();
  auto window = Window::open();
  if (!window) return window.error();
  (void)ws::run_loop();
  // The loop ends once the window is destroyed: another start may open one while the actions' threads end.
  mutex->reset();
  (*window)->state().stop_workers();
  return {};
}

}  // namespace pairing_desktop
