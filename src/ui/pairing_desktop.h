#pragma once

// The contacts window: creates a pairing code for someone new, copies it, reviews and accepts a code received
// from someone else and deletes saved invitations. Every service action runs on a worker thread of its own and
// answers through the window's reply queue, which the 500 ms timer reads.

#include <array>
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

namespace pairing_desktop {

using platform::winsys::Handle;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kClassName = "BrevantisPairingCandidate6";
inline constexpr std::string_view kMutexName = "Local\\SecureTollvanePendingInvitations";

// Control ids.
inline constexpr int kOwnName = 10;
inline constexpr int kCodeField = 11;
inline constexpr int kCodeInput = 12;
inline constexpr int kNewName = 13;
inline constexpr int kList = 14;
inline constexpr int kAdd = 301;
inline constexpr int kReview = 302;
inline constexpr int kCopy = 303;
inline constexpr int kReturn = 304;
inline constexpr int kDelete = 305;

inline constexpr int kTimerId = 1;
inline constexpr int kTickMs = 500;
inline constexpr auto kCheckInterval = std::chrono::seconds(10);
// Field reads stop after this many UTF-16 units.
inline constexpr std::size_t kMaxFieldUnits = 255;
inline constexpr std::size_t kMaxNameScalars = 80;

// One finished action, from its worker to the window.
struct Reply {
  std::string action;
  std::string name;
  std::string code;
  std::string label;
  // The service's reply after its post-processing, or the user text of the failure.
  std::variant<json::Value, std::string> result;
};

// The window's record, kept as its user data while the window lives.
struct State {
  platform::Sender<Reply> replies_in;
  platform::Receiver<Reply> replies;
  pending_contacts::Rows rows;
  // In the order of the enabling rule: 301, 303, 302, 304, 305.
  std::array<Handle, 5> buttons{};
  std::string code;
  Clock::time_point next_check;
  Handle window, new_name, list, own_name, code_input, code_field, status;
  std::uint64_t check_index = 0;
  int default_button = kAdd;
  bool busy = false;
  bool checking = false;
  bool success = false;
  // The action threads not yet seen to end; the window never waits for one while it runs.
  std::vector<platform::OwnedThread> workers;

  // The "code" of the selected row, when it has one.
  std::optional<std::string> selected_code() const;
  // Reloads the rows into the list, keeping the selection by code.
  void refresh();
  void enable();
  void progress(int button, bool success_colour, std::string_view text);
  void show(std::string_view text) const;
  // Starts a service action on a worker thread (dropped while busy).
  void start(std::string_view action, std::string code, std::string peer, std::string name);
  // Stops every action's request and waits for the threads: the window's end, so that none is left when the
  // process exits. A reply's local files are still written.
  void stop_workers();
};

// The whole window: single instance, set-up, message loop. Returns when the window is gone.
platform::Status run();

// The window with its controls and State, without the single-instance lock, the timer and the loop; the class
// must be registered. The State is stored as the window's user data and must outlive the window.
platform::Result<Handle> open(State& state);

// The window procedure: every message of the window goes through it.
platform::winsys::Owner& proc();

// The State attached to a window, or nothing once closing has cleared it.
State* state_of(Handle window);
// Clears the window's user data: from then on every message gets the standard handling.
void detach(Handle window);

// A plain control with the stock GUI font.
Handle control(Handle parent, std::string_view class_name, std::string_view text, int id, int x, int y, int width,
               int height, std::uint32_t extra_style);
// A field's text: at most 255 UTF-16 units, unpaired surrogates as U+FFFD, trimmed of white space.
std::string get(Handle control);
void set(Handle control, std::string_view text);

// The rules of the name fields and the pending list, shared by the procedure and its tests.
bool valid_name(std::string_view name);
bool same_label(std::string_view a, std::string_view b);
// The list text of a pending row.
std::string row_text(const json::Value& row);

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
