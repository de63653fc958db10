// The contacts window (module `pairing_desktop`).
#pragma once

// Creates a pairing code for someone new, copies it, reviews and accepts a code received
// from someone else and deletes saved invitations. Every service action runs on a worker thread of its own and
// answers through the window's reply queue, which the 500 ms timer reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contacts/pending_contacts.h"
#include "core/json.h"
#include "platform/channel.h"
#include "platform/owned_thread.h"
#include "platform/result.h"
#include "platform/winsys.h"
#include "ui/control_table.h"

namespace pairing_desktop {

using platform::winsys::Handle;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kClassName = "BrevantisPairingCandidate6";
inline constexpr std::string_view kMutexName = "Local\\SecureTollvanePendingInvitations";

// Control ids.
namespace id {
inline constexpr int own_name = 10, code_field = 11, code_input = 12, new_name = 13, list = 14, status = 15,
                     add = 301, review = 302, copy = 303, return_to_calling = 304, delete_invitation = 305;
}  // namespace id

// The window's one timer: the tick.
inline constexpr int kTimer = 1;
inline constexpr int kTickMs = 500;
inline constexpr auto kCheckInterval = std::chrono::seconds(10);
// Field reads stop after this many UTF-16 units.
inline constexpr std::size_t kMaxFieldUnits = 255;

// The service actions: each one a signed request to "/v2/pair/" + its route.
enum class Action : std::uint8_t { Create, Preview, Accept, Status, Revoke };
std::string_view route(Action action);

// One finished action, from its worker to the window.
struct Reply {
  Action action = Action::Status;
  std::string own_name;  // the request's "name": how the other person sees this one
  std::string code;
  std::string contact_label;  // the new contact's name, as the saved invitation keeps it
  // The service's reply after its post-processing, or the user text of the failure.
  std::variant<json::Value, std::string> result;
};

// The window's record while the window lives.
struct State {
  Handle window;
  control_table::Controls controls;
  platform::Sender<Reply> replies_in;
  platform::Receiver<Reply> replies;
  pending_contacts::Rows rows;
  std::string code;  // the code on display
  Clock::time_point next_check;
  std::uint64_t check_index = 0;
  int default_button = id::add;
  bool busy = false;
  bool checking = false;
  bool success = false;
  // The action threads not yet seen to end; the window never waits for one while it runs.
  std::vector<platform::OwnedThread> workers;

  Handle at(int control_id) const { return controls.at(control_id); }
  // The "code" of the selected row, when it has one.
  std::optional<std::string> selected_code() const;
  // Reloads the rows into the list, keeping the selection by code.
  void refresh();
  // What the enabling rule reads.
  struct EnablingInputs shown_inputs() const;
  // apply(shown(shown_inputs())).
  void enable_buttons();
  // The one step that sets what the rule decides on the controls.
  void apply(const struct Shown& shown) const;
  void progress(int button, bool success_colour, std::string_view text);
  void show(std::string_view text) const;
  // Starts a service action on a worker thread (dropped while busy).
  void start(Action action, std::string code, std::string peer, std::string own_name);
  // Stops every action's request and waits for the threads: the window's end, so that none is left when the
  // process exits. A reply's local files are still written.
  void stop_workers();
};

// The window: its owner, holding the State. Closing lets go of the State first: from then on every message gets
// the standard handling.
class Window final : public platform::winsys::Owner {
 public:
  // The window with its controls, its State and the timer, without the single-instance lock and the loop; the
  // class must be registered. The Window must outlive its window.
  static platform::Result<std::unique_ptr<Window>> open();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  State& state() { return state_; }
  const State& state() const { return state_; }
  Handle handle() const { return state_.window; }
  bool attached() const { return attached_; }
  // One timer tick: at most one reply, then the background check unless the reply ends the tick.
  void tick();

  void command(Handle window, int control_id, int notification) override;
  void timer(Handle window, int timer_id) override;
  void paint(Handle window, platform::winsys::Painter& painter) override;
  bool draw_item(Handle window, platform::winsys::DrawItem& item) override;
  void close(Handle window) override;
  void destroy(Handle window) override;

 private:
  Window() = default;
  void on_select();
  void on_code_input_change();
  void on_delete();
  void on_add();
  void on_review();
  void on_copy();
  void on_return_to_calling();
  // The steps Add and Review share.
  void add_or_review(int button);

  State state_;
  bool attached_ = false;
};

// The whole window: single instance, set-up, message loop. Returns when the window is gone.
platform::Status run();

// A field's text: at most 255 UTF-16 units, unpaired surrogates as U+FFFD, trimmed of white space.
std::string field_text(Handle control);

// The rules of the window, shared by the procedure and its tests (names and rows follow contacts' rules).
// Which buttons are enabled.
struct EnablingInputs {
  bool busy = false;
  bool checking = false;
  bool code_shown = false;     // a code is on display
  bool code_selected = false;  // the selected row has a code
};
bool enabled(int control_id, const EnablingInputs& in);
// What the controls show: the enabling of the buttons. Texts are written by the actions and replies.
struct Shown {
  control_table::Enabling enabling;
};
Shown shown(const EnablingInputs& in);
// The default button once the received-code box changed: Review while it holds text, else Copy while a code is
// on display, else Add.
int default_button(bool code_received, bool code_shown);
// The status line while an action runs.
std::string_view busy_text(Action action);

// Turns one reply into texts, button states and follow-up actions (the timer's part).
void handle_reply(State& state, Reply reply);
// The end of a timer tick without a reply that ends it: the background status check.
void background_check(State& state);
// Asks before deleting the saved invitation of `code`; Yes starts the revoke.
void confirm_delete(State& state, const std::string& code);
// Paints one owner-drawn button.
void draw(const State& state, platform::winsys::DrawItem& item);

}  // namespace pairing_desktop
