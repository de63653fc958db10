// The contacts window's procedure: commands, the list of saved invitations, enabling and the timer's turn.
#include <vector>

#include "ui/invitation_clipboard.h"
#include "core/local_settings.h"
#include "core/unicode.h"
#include "ui/pairing_desktop.h"

namespace pairing_desktop {

namespace ws = platform::winsys;

namespace {

bool is_pending(const json::Value& row) {
  const std::string* s = json::string_member(row, "state");
  return s != nullptr && *s == "pending";
}

void on_select(State& s) {
  auto index = ws::list_selection(s.list);
  // The list index is also the row index, because refresh adds one entry per row in the same
  // order. No selection, or an index past the rows, changes nothing.
  if (!index || static_cast<std::size_t>(*index) >= s.rows.size()) return;
  const json::Value& row = s.rows[static_cast<std::size_t>(*index)];
  const std::string* code = json::string_member(row, "code");
  // Only a pending row offers its code. Selecting an expired or accepted one empties the field,
  // and enable then greys out Copy.
  s.code = is_pending(row) && code != nullptr ? *code : std::string();
  set(s.code_field, s.code);
  s.enable();
}

void on_code_input_change(State& s) {
  if (s.busy) return;
  // A received code in the input makes Review the default; otherwise a code on display makes it
  // Copy, and with neither it is Add.
  s.default_button = !get(s.code_input).empty() ? kReview : !s.code.empty() ? kCopy : kAdd;
  s.success = false;
  s.enable();
}

void on_delete(State& s) {
  // A running status check may still update the same saved entries from its worker, so the click
  // is ignored until its reply has been handled.
  if (s.busy || s.checking) return;
  auto code = s.selected_code();
  if (!code) {
    s.show("Select a saved invitation first.");
    return;
  }
  confirm_delete(s, *code);
}

// The steps Add and Review share: the own name is checked and saved, then the action starts.
void add_or_review(State& s, int button) {
  const std::string own = get(s.own_name);
  if (!valid_name(own)) {
    s.show("Enter your name above first (1–80 characters).");
    return;
  }
  auto dir = local_settings::data_directory();
  // The name is stored before the request starts, and a failure to store it stops the action. A
  // missing data directory is reported the same way as a failed write.
  platform::Status saved = dir ? local_settings::write(*dir / "Voice" / "pairing-name.txt", own)
                               : platform::Status(dir.error());
  if (!saved) {
    s.show("Could not save your name: " + saved.error().text());
    return;
  }
  const std::string received = get(s.code_input);
  if (button == kReview && received.empty()) {
    s.show("Paste the code you received, then choose Review and accept.");
    return;
  }
  s.start(button == kAdd ? "create" : "preview", received, "", own);
}

void on_add(State& s) {
  const std::string name = get(s.new_name);
  if (!valid_name(name)) {
    s.show("Enter the NEW CONTACT'S name above (1–80 characters).");
    return;
  }
  // Loaded afresh, since s.rows is only as recent as the last refresh. If the list cannot be read,
  // duplicates cannot be ruled out and nothing is created.
  auto rows = pending_contacts::load();
  if (!rows) {
    s.show("Could not read pending contacts: " + rows.error().text());
    return;
  }
  for (const json::Value& row : *rows) {
    const std::string* label = json::string_member(row, "label");
    // Only a pending entry blocks the name; an expired or accepted one with the same label does
    // not.
    if (is_pending(row) && label != nullptr && same_label(*label, name)) {
      s.show("That name already has a pending invitation. Select it below to copy its code.");
      return;
    }
  }
  add_or_review(s, kAdd);
}

void on_copy(State& s) {
  if (s.code.empty()) {
    s.show("Create a pairing code first.");
    return;
  }
  if (auto copied = invitation_clipboard::write_text(s.code); !copied) {
    s.show("Could not copy code: " + copied.error().text());
    return;
  }
  s.progress(kCopy, false,
             "Code copied. Paste it into your email and send it privately. The other person pastes it in their "
             "invitation window. Waiting for acceptance...");
}

// The cases in the order they are tested.
void on_command(State& s, int id, int notification) {
  // Selection and text changes carry notifications other than a click, so they are handled before
  // the test below discards everything that is not one.
  if (id == kList && notification == ws::notify::selchange) return on_select(s);  // also while busy
  if (id == kCodeInput && notification == ws::notify::change) return on_code_input_change(s);
  if (id == kDelete) return on_delete(s);
  if (notification != ws::notify::clicked) return;
  if (id == kReturn) {  // also while busy: running workers are abandoned
    // Detached before the window is destroyed, so messages sent during destruction find no State.
    detach(s.window);
    ws::destroy(s.window);
    return;
  }
  if (s.busy) return;
  if (id == kAdd) return on_add(s);
  if (id == kReview) return add_or_review(s, kReview);
  if (id == kCopy) return on_copy(s);
}

// Holds no data of its own: each handler finds the State through the window, which lets one static
// object serve. Without a State, timer and command do nothing.
class Procedure final : public ws::Owner {
 public:
  // Uses the handle alone, because both ways of closing have already detached the State by now.
  void destroy(Handle window) override {
    ws::kill_timer(window, kTimerId);
    ws::post_quit(0);
  }
  void close(Handle window) override {
    detach(window);
    ws::destroy(window);
  }
  // The class background: the system's window colour.
  void paint(Handle window, ws::Painter& painter) override {
    const ws::Size client = ws::client_size(window);
    painter.fill(ws::Rect{0, 0, client.width, client.height}, ws::window_color());
  }
  void timer(Handle window, int) override {
    if (State* s = state_of(window)) tick(*s);
  }
  bool draw_item(Handle window, ws::DrawItem& item) override {
    const State* s = state_of(window);
    if (s == nullptr) return false;
    draw(*s, item);
    return true;
  }
  void command(Handle window, int id, int notification) override {
    if (State* s = state_of(window)) on_command(*s, id, notification);
  }
};

}  // namespace

ws::Owner& proc() {
  static Procedure procedure;
  return procedure;
}

bool valid_name(std::string_view name) {
  // Counts characters, not bytes: "é" is one although it takes two bytes in UTF-8. A field of
  // spaces arrives empty after get has trimmed it and fails; 80 characters pass, 81 do not.
  const std::size_t n = unicode::count_scalars(name);
  return n >= 1 && n <= kMaxNameScalars && !unicode::contains_control(name);
}

bool same_label(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded: "ANNA" equals "anna", but "É" and "é" differ. Folding keeps the byte
    // count, so labels of different sizes can be rejected at once.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string row_text(const json::Value& row) {
  const std::string* label = json::string_member(row, "label");
  const std::string* state = json::string_member(row, "state");
  std::string text = label != nullptr ? *label : "Contact";
  text += " — ";
  if (state != nullptr && *state == "expired") return text + "Invitation expired";
  if (state != nullptr && *state == "accepted") return text + "Paired";
  // A missing or unknown state is shown as pending too, whereas is_pending accepts only the exact
  // word.
  return text + "Invitation pending";
}

std::optional<std::string> State::selected_code() const {
  auto index = ws::list_selection(list);
  if (!index || static_cast<std::size_t>(*index) >= rows.size()) return std::nullopt;
  const std::string* c = json::string_member(rows[static_cast<std::size_t>(*index)], "code");
  return c != nullptr ? std::optional<std::string>(*c) : std::nullopt;
}

void State::refresh() {
  // Read before the rows are replaced, because the list's selection is an index into the old ones.
  // A failed load leaves both the rows and the list as they were.
  const std::optional<std::string> remembered = selected_code();
  auto loaded = pending_contacts::load();
  if (!loaded) {
    show("Could not load invitation history: " + loaded.error().text());
    return;
  }
  rows = std::move(*loaded);
  ws::list_clear(list);
  for (const json::Value& row : rows) ws::list_add(list, unicode::to_utf16(row_text(row)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string* c = json::string_member(rows[i], "code");
    // Codes identify rows even when their positions shift. With no code remembered, rows that
    // carry none match instead.
    const bool same = remembered ? c != nullptr && *c == *remembered : c == nullptr;
    if (same) ws::list_select(list, static_cast<int>(i));
  }
}

void State::enable() {
  const bool idle = !busy;
  const bool has_code = !code.empty();
  // In the order Add, Copy, Review, Return, Delete. With a code on display and a status check
  // running, the flags are true, true, true, true, false.
  const std::array<bool, 5> on = {idle, idle && has_code, idle, idle, idle && !checking && selected_code().has_value()};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    ws::enable(buttons[i], on[i]);
    ws::invalidate(buttons[i]);
  }
}

void State::progress(int button, bool success_colour, std::string_view text) {
  // Both values are set before enable runs, because it repaints the buttons and draw takes its
  // colours from them.
  default_button = button;
  success = success_colour;
  show(text);
  enable();
}

void State::show(std::string_view text) const { set(status, text); }

void background_check(State& s) {
  if (s.busy || s.checking || Clock::now() < s.next_check) return;
  s.refresh();
  std::vector<std::string> codes;
  for (const json::Value& row : s.rows) {
    const std::string* c = json::string_member(row, "code");
    if (is_pending(row) && c != nullptr) codes.push_back(*c);
  }
  // Moved on before the empty test, so with nothing pending the list is still reloaded only every
  // ten seconds and not on each tick.
  s.next_check = Clock::now() + kCheckInterval;
  if (codes.empty()) return;
  // Takes the codes in turn, one per check: with three codes, indexes 0, 1, 2, 3 pick the first,
  // second, third and first again. The remainder stays in range when the list shrinks.
  std::string code = codes[s.check_index % codes.size()];
  ++s.check_index;
  s.start("status", std::move(code), "", "");
}

void tick(State& s) {
  if (auto reply = s.replies.try_recv()) {
    const bool ends_tick = reply->action == "status" || reply->action == "preview";
    handle_reply(s, std::move(*reply));
    // A preview's question may have outlasted the window, so nothing more is started for it here.
    if (ends_tick) return;
  }
  // Also reached after a create, accept or revoke, but on_finished has just pushed next_check ten
  // seconds ahead, so normally no check follows in the same tick.
  background_check(s);
}

}  // namespace pairing_desktop
