#pragma once

// The contacts window: creates a pairing code for someone new, copies it, reviews and accepts a code received
// from someone else and deletes saved invitations. Every service action runs on a worker thread of its own and
// answers through the window's reply queue, which the 500 ms timer reads.

#include <chrono>
#include <cstdint>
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

inline constexpr int kTimerId = 1;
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
  // Applies the enabling rule to the buttons.
  void enable_buttons();
  void progress(int button, bool success_colour, std::string_view text);
  void show(std::string_view text) const;
  // Starts a service action on a worker thread (dropped while busy).
  void start(Action action, std::string code, std::string peer, std::string own_name);
  // Stops every action's request and waits for the threads: the window's end, so that none is left when the
  // process exits. A reply's local files are still written.
  void stop_workers();
};

// The window's owner: a switch over its messages, each handled on the State it holds. Closing lets go of the
// State first: from then on every message gets the standard handling.
class Procedure final : public platform::winsys::Owner {
 public:
  State* state = nullptr;

  void command(Handle window, int control_id, int notification) override;
  void timer(Handle window, int timer_id) override;
  void paint(Handle window, platform::winsys::Painter& painter) override;
  bool draw_item(Handle window, platform::winsys::DrawItem& item) override;
  void close(Handle window) override;
  void destroy(Handle window) override;
};

// The whole window: single instance, set-up, message loop. Returns when the window is gone.
platform::Status run();

// The window with its controls, its State held by `proc`, without the single-instance lock, the timer and the
// loop; the class must be registered. Both must outlive the window.
platform::Result<Handle> open(Procedure& proc, State& state);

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
// One timer tick: at most one reply, then the background check unless the reply ends the tick.
void tick(State& state);

}  // namespace pairing_desktop
