// The contacts window's procedure: commands, the list of saved invitations, enabling and the timer's turn.
#include <vector>

#include "ui/invitation_clipboard.h"
#include "contacts/name_rules.h"
#include "contacts/pairing.h"
#include "core/unicode.h"
#include "ui/pairing_desktop.h"

namespace pairing_desktop {

namespace ws = platform::winsys;

namespace {

void on_select(State& s) {
  auto index = ws::list_selection(s.at(id::list));
  if (!index || static_cast<std::size_t>(*index) >= s.rows.size()) return;
  const json::Value& row = s.rows[static_cast<std::size_t>(*index)];
  const std::string* code = pending_contacts::code_of(row);
  s.code = pending_contacts::is_pending(row) && code != nullptr ? *code : std::string();
  ws::set_text(s.at(id::code_field), std::string_view(s.code));
  s.enable_buttons();
}

void on_code_input_change(State& s) {
  if (s.busy) return;
  s.default_button = default_button(!field_text(s.at(id::code_input)).empty(), !s.code.empty());
  s.success = false;
  s.enable_buttons();
}

void on_delete(State& s) {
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
  const std::string own = field_text(s.at(id::own_name));
  if (!name_rules::is_valid_name(own)) {
    s.show("Enter your name above first (1–80 characters).");
    return;
  }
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

void on_add(State& s) {
  const std::string name = field_text(s.at(id::new_name));
  if (!name_rules::is_valid_name(name)) {
    s.show("Enter the NEW CONTACT'S name above (1–80 characters).");
    return;
  }
  auto rows = pending_contacts::load();
  if (!rows) {
    s.show("Could not read pending contacts: " + rows.error().text());
    return;
  }
  if (pending_contacts::has_pending_label(*rows, name)) {
    s.show("That name already has a pending invitation. Select it below to copy its code.");
    return;
  }
  add_or_review(s, id::add);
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
  s.progress(id::copy, false,
             "Code copied. Paste it into your email and send it privately. The other person pastes it in their "
             "invitation window. Waiting for acceptance...");
}

// The cases in the order they are tested; Return to calling is the procedure's.
void on_command(State& s, int control_id, int notification) {
  if (control_id == id::list && notification == ws::notify::selchange) return on_select(s);  // also while busy
  if (control_id == id::code_input && notification == ws::notify::change) return on_code_input_change(s);
  if (control_id == id::delete_invitation) return on_delete(s);
  if (notification != ws::notify::clicked || s.busy) return;
  if (control_id == id::add) return on_add(s);
  if (control_id == id::review) return add_or_review(s, id::review);
  if (control_id == id::copy) return on_copy(s);
}

}  // namespace

// ---------------------------------------------------------------- the procedure

void Procedure::command(Handle window, int control_id, int notification) {
  if (state == nullptr) return;
  // Also while busy: running workers are abandoned.
  if (control_id == id::return_to_calling && notification == ws::notify::clicked) return close(window);
  on_command(*state, control_id, notification);
}

void Procedure::timer(Handle, int) {
  if (state != nullptr) tick(*state);
}

// The class background: the system's window colour.
void Procedure::paint(Handle window, ws::Painter& painter) {
  const ws::Size client = ws::client_size(window);
  painter.fill(ws::Rect{0, 0, client.width, client.height}, ws::window_color());
}

bool Procedure::draw_item(Handle, ws::DrawItem& item) {
  if (state == nullptr) return false;
  draw(*state, item);
  return true;
}

void Procedure::close(Handle window) {
  state = nullptr;
  ws::destroy(window);
}

void Procedure::destroy(Handle window) {
  ws::kill_timer(window, kTimerId);
  ws::post_quit(0);
}

// ---------------------------------------------------------------- the rules

std::optional<std::string> State::selected_code() const {
  auto index = ws::list_selection(at(id::list));
  if (!index || static_cast<std::size_t>(*index) >= rows.size()) return std::nullopt;
  const std::string* c = pending_contacts::code_of(rows[static_cast<std::size_t>(*index)]);
  return c != nullptr ? std::optional<std::string>(*c) : std::nullopt;
}

void State::refresh() {
  const std::optional<std::string> remembered = selected_code();
  auto loaded = pending_contacts::load();
  if (!loaded) {
    show("Could not load invitation history: " + loaded.error().text());
    return;
  }
  rows = std::move(*loaded);
  const Handle list = at(id::list);
  ws::list_clear(list);
  for (const json::Value& row : rows) ws::list_add(list, unicode::to_utf16(pending_contacts::row_text(row)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string* c = pending_contacts::code_of(rows[i]);
    const bool same = remembered ? c != nullptr && *c == *remembered : c == nullptr;
    if (same) ws::list_select(list, static_cast<int>(i));
  }
}

bool enabled(int control_id, const EnablingInputs& in) {
  switch (control_id) {
    case id::copy: return !in.busy && in.code_shown;
    case id::delete_invitation: return !in.busy && !in.checking && in.code_selected;
    case id::add: case id::review: case id::return_to_calling: return !in.busy;
    default: return true;
  }
}

int default_button(bool code_received, bool code_shown) {
  return code_received ? id::review : code_shown ? id::copy : id::add;
}

void State::enable_buttons() {
  const EnablingInputs in{busy, checking, !code.empty(), selected_code().has_value()};
  for (int button : {id::add, id::copy, id::review, id::return_to_calling, id::delete_invitation}) {
    ws::enable(at(button), enabled(button, in));
    ws::invalidate(at(button));
  }
}

void State::progress(int button, bool success_colour, std::string_view text) {
  default_button = button;
  success = success_colour;
  show(text);
  enable_buttons();
}

void State::show(std::string_view text) const { ws::set_text(at(id::status), text); }

void background_check(State& s) {
  if (s.busy || s.checking || Clock::now() < s.next_check) return;
  s.refresh();
  std::vector<std::string> codes;
  for (const json::Value& row : s.rows) {
    const std::string* c = pending_contacts::code_of(row);
    if (pending_contacts::is_pending(row) && c != nullptr) codes.push_back(*c);
  }
  s.next_check = Clock::now() + kCheckInterval;
  if (codes.empty()) return;
  std::string code = codes[s.check_index % codes.size()];
  ++s.check_index;
  s.start(Action::Status, std::move(code), "", "");
}

void tick(State& s) {
  if (auto reply = s.replies.try_recv()) {
    const bool ends_tick = reply->action == Action::Status || reply->action == Action::Preview;
    handle_reply(s, std::move(*reply));
    if (ends_tick) return;
  }
  background_check(s);
}

}  // namespace pairing_desktop
