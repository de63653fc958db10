// The contacts window's Window: commands, the list of saved invitations, enabling and the timer's turn.
#include <vector>

#include "ui/invitation_clipboard.h"
#include "contacts/name_rules.h"
#include "contacts/pairing.h"
#include "core/unicode.h"
#include "ui/pairing_desktop.h"

namespace pairing_desktop {

namespace ws = platform::winsys;

// ---------------------------------------------------------------- the window

// While busy only the list, the code box (its own rule), Delete (its own rule) and Return answer.
void Window::command(Handle window, int control_id, int notification) {
  (void)window;
  // Messages arrive while the controls are still being created and again during destruction;
  // without the State attached they are ignored.
  if (!attached_) return;
  const bool clicked = notification == ws::notify::clicked;
  switch (control_id) {
    // Also while busy: the list answers, and Return abandons running workers.
    case id::list: if (notification == ws::notify::selchange) on_select(); break;
    case id::return_to_calling: if (clicked) on_return_to_calling(); break;
    case id::code_input: if (notification == ws::notify::change) on_code_input_change(); break;
    case id::delete_invitation: on_delete(); break;
    case id::add: if (clicked && !state_.busy) on_add(); break;
    case id::review: if (clicked && !state_.busy) on_review(); break;
    case id::copy: if (clicked && !state_.busy) on_copy(); break;
    default: break;
  }
}

void Window::on_select() {
  State& s = state_;
  auto index = ws::list_selection(s.at(id::list));
  // List entries stand in the order of rows, so the index serves for both. No selection, or an
  // index past the rows, leaves the display as it is.
  if (!index || static_cast<std::size_t>(*index) >= s.rows.size()) return;
  const json::Value& row = s.rows[static_cast<std::size_t>(*index)];
  const std::string* code = pending_contacts::code_of(row);
  // A row that is no longer pending empties the display even if it still has a code, which also
  // disables Copy.
  s.code = pending_contacts::is_pending(row) && code != nullptr ? *code : std::string();
  ws::set_text(s.at(id::code_field), std::string_view(s.code));
  s.enable_buttons();
}

void Window::on_code_input_change() {
  State& s = state_;
  // While an action runs, typing leaves the default button alone; the action's reply chooses the
  // next one.
  if (s.busy) return;
  // The box counts as filled only if text remains after trimming: spaces alone with a code on
  // display give Copy, "abc" gives Review.
  s.default_button = default_button(!field_text(s.at(id::code_input)).empty(), !s.code.empty());
  s.success = false;
  s.enable_buttons();
}

void Window::on_delete() {
  State& s = state_;
  // A running check applies its reply to the saved invitations, so a delete waits until that check
  // has been answered.
  if (s.busy || s.checking) return;
  // The code comes from the selected row and not from the display, so an entry that is no longer
  // pending can be deleted too, as long as it has a code.
  auto code = s.selected_code();
  if (!code) {
    s.show("Select a saved invitation first.");
    return;
  }
  confirm_delete(s, *code);
}

// The own name is checked and saved, then the action starts.
void Window::add_or_review(int button) {
  State& s = state_;
  const std::string own = field_text(s.at(id::own_name));
  if (!name_rules::is_valid_name(own)) {
    s.show("Enter your name above first (1–80 characters).");
    return;
  }
  // The name is saved before the received code is looked at, so it is kept even when Review then
  // stops for want of a code.
  const platform::Status saved = pairing::save_own_name(own);
  if (!saved) {
    s.show("Could not save your name: " + saved.error().text());
    return;
  }
  const std::string received = field_text(s.at(id::code_input));
  if (button == id::review && received.empty()) {
    s.show("Paste the code you received, then choose Review and accept.");
    return;
  }
  s.start(button == id::add ? Action::Create : Action::Preview, received, "", own);
}

void Window::on_add() {
  State& s = state_;
  const std::string name = field_text(s.at(id::new_name));
  if (!name_rules::is_valid_name(name)) {
    s.show("Enter the NEW CONTACT'S name above (1–80 characters).");
    return;
  }
  // Read afresh from storage, because the rows in memory are only as new as the last refresh. The
  // duplicate test runs before any request is sent.
  auto rows = pending_contacts::load();
  if (!rows) {
    s.show("Could not read pending contacts: " + rows.error().text());
    return;
  }
  if (pending_contacts::has_pending_label(*rows, name)) {
    s.show("That name already has a pending invitation. Select it below to copy its code.");
    return;
  }
  add_or_review(id::add);
}

void Window::on_review() { add_or_review(id::review); }

void Window::on_copy() {
  State& s = state_;
  // The state's code is copied and not the field's text; it is empty until an invitation is
  // created or a pending entry selected.
  if (s.code.empty()) {
    s.show("Create a pairing code first.");
    return;
  }
  if (auto copied = invitation_clipboard::write_text(s.code); !copied) {
    s.show("Could not copy code: " + copied.error().text());
    return;
  }
  s.progress(id::copy, false,
             "Code copied. Paste it into your email and send it privately. The other person pastes it in their "
             "invitation window. Waiting for acceptance...");
}

// Same path as closing the window itself, so the State is detached before the window is destroyed.
void Window::on_return_to_calling() { close(state_.window); }

void Window::timer(Handle, int timer_id) {
  if (attached_ && timer_id == kTimer) tick();
}

// The class background: the system's window colour.
void Window::paint(Handle window, ws::Painter& painter) {
  const ws::Size client = ws::client_size(window);
  painter.fill(ws::Rect{0, 0, client.width, client.height}, ws::window_color());
}

bool Window::draw_item(Handle, ws::DrawItem& item) {
  // False leaves the button to the standard handling; without the State there is no default button
  // or colour to go by.
  if (!attached_) return false;
  draw(state_, item);
  return true;
}

void Window::close(Handle window) {
  // Cleared first, because destroying a window sends it further messages, and those must no longer
  // reach the State.
  attached_ = false;
  ws::destroy(window);
}

void Window::destroy(Handle window) {
  ws::kill_timer(window, kTimer);
  // Ends the loop in run, which then stops the workers.
  ws::post_quit(0);
}

// ---------------------------------------------------------------- the rules

std::optional<std::string> State::selected_code() const {
  auto index = ws::list_selection(at(id::list));
  if (!index || static_cast<std::size_t>(*index) >= rows.size()) return std::nullopt;
  const std::string* c = pending_contacts::code_of(rows[static_cast<std::size_t>(*index)]);
  // A copy and not a pointer into rows, since refresh replaces the rows while it still needs the
  // remembered code.
  return c != nullptr ? std::optional<std::string>(*c) : std::nullopt;
}

void State::refresh() {
  const std::optional<std::string> remembered = selected_code();
  // A failed load returns before anything is replaced, so the old rows and the old list stay and
  // still match each other.
  auto loaded = pending_contacts::load();
  if (!loaded) {
    show("Could not load invitation history: " + loaded.error().text());
    return;
  }
  rows = std::move(*loaded);
  const Handle list = at(id::list);
  // Cleared and refilled in the order of rows, which on_select and selected_code rely on. The
  // State's code and the buttons are not updated here; that is left to the callers.
  ws::list_clear(list);
  for (const json::Value& row : rows) ws::list_add(list, unicode::to_utf16(pending_contacts::row_text(row)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string* c = pending_contacts::code_of(rows[i]);
    // With a remembered code, the row that has it is selected again, wherever it now stands, and
    // if it is gone none is. Without one, a row that has no code matches.
    const bool same = remembered ? c != nullptr && *c == *remembered : c == nullptr;
    if (same) ws::list_select(list, static_cast<int>(i));
  }
}

bool enabled(int control_id, const EnablingInputs& in) {
  switch (control_id) {
    case id::copy: return !in.busy && in.code_shown;
    // Delete is the one button a background check disables. With checking set, busy clear and a
    // row selected, it is off while Add, Review and Return stay on.
    case id::delete_invitation: return !in.busy && !in.checking && in.code_selected;
    case id::add: case id::review: case id::return_to_calling: return !in.busy;
    default: return true;
  }
}

int default_button(bool code_received, bool code_shown) {
  return code_received ? id::review : code_shown ? id::copy : id::add;
}

Shown shown(const EnablingInputs& in) {
  Shown out;
  for (int button : {id::add, id::copy, id::review, id::return_to_calling, id::delete_invitation})
    out.enabling.push_back({button, enabled(button, in)});
  return out;
}

EnablingInputs State::shown_inputs() const { return {busy, checking, !code.empty(), selected_code().has_value()}; }

void State::enable_buttons() { apply(shown(shown_inputs())); }

void State::apply(const Shown& s) const {
  for (const auto& [button, on] : s.enabling) {
    ws::enable(at(button), on);
    // Redrawn even when the enabling is unchanged, because the colours also depend on
    // default_button and success.
    ws::invalidate(at(button));
  }
}

void State::progress(int button, bool success_colour, std::string_view text) {
  // Both fields are set before enable_buttons, whose redraw reads them.
  default_button = button;
  success = success_colour;
  show(text);
  enable_buttons();
}

void State::show(std::string_view text) const { ws::set_text(at(id::status), text); }

void background_check(State& s) {
  // Called on ticks every 500 ms, but it gets past this line at most once per ten-second interval
  // and never while another action or check is open.
  if (s.busy || s.checking || Clock::now() < s.next_check) return;
  s.refresh();
  std::vector<std::string> codes;
  for (const json::Value& row : s.rows) {
    const std::string* c = pending_contacts::code_of(row);
    if (pending_contacts::is_pending(row) && c != nullptr) codes.push_back(*c);
  }
  // Set before the empty test, so that without pending codes the saved invitations are still read
  // just once per interval.
  s.next_check = Clock::now() + kCheckInterval;
  if (codes.empty()) return;
  // One code per round, in turn: with three pending codes and check_index 4, 4 % 3 picks the
  // second. The index keeps counting when the list changes, and the remainder keeps it in range.
  std::string code = codes[s.check_index % codes.size()];
  ++s.check_index;
  s.start(Action::Status, std::move(code), "", "");
}

void Window::tick() {
  State& s = state_;
  if (auto reply = s.replies.try_recv()) {
    // Noted before the reply is moved away. A preview's question may have outlived the window, so
    // the tick ends there without touching a control again.
    const bool ends_tick = reply->action == Action::Status || reply->action == Action::Preview;
    handle_reply(s, std::move(*reply));
    if (ends_tick) return;
  }
  background_check(s);
}

}  // namespace pairing_desktop
