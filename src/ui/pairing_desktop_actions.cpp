// The contacts window's service actions: each one a signed request on a worker thread of its own, answered
// through the reply queue; and what the window makes of every reply.
#include <cstdint>
#include <limits>

#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "core/unicode.h"
#include "core/voice_identity.h"
#include "ui/message_box.h"
#include "ui/pairing_desktop.h"

namespace pairing_desktop {

namespace ws = platform::winsys;
using platform::Error;
using platform::Result;

namespace {

// The create reply's "expires" when it is an integer that fits a signed 64-bit number, else 0.
std::int64_t expires_of(const json::Value& reply) {
  const json::Value* e = json::member(reply, "expires");
  // A missing "expires", a string and a fraction such as 1.5 all end here as 0.
  if (e == nullptr || !e->is_number_integer()) return 0;
  if (e->is_number_unsigned()) {
    // The JSON library stores a parsed non-negative integer as unsigned, so this is the usual
    // path: 9223372036854775807 passes unchanged, while 9223372036854775808 no longer fits and
    // becomes 0.
    const auto u = e->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : 0;
  }
  return e->get<std::int64_t>();
}

// What the reply of a revoke must say before anything local changes.
platform::Status revoke_files(const std::string& own_id, const std::string& code, const json::Value& reply) {
  const json::Value* accepted = json::member(reply, "accepted");
  // A missing or non-boolean "accepted" is an unusable reply and not a false one, because false
  // would lead straight to forgetting the entry.
  if (!json::is_true(reply, "inactive") || accepted == nullptr || !accepted->is_boolean())
    return Error::other("Server update required: invitation was not deleted");
  // An invitation accepted before the revoke has a contact behind it, so the contacts are stored
  // first and the entry is forgotten last. When sync or apply fails, forget_after_revoke is not
  // reached.
  if (accepted->get<bool>()) {
    const json::Value* contacts = json::member(reply, "contacts");
    if (contacts == nullptr || !contacts->is_array())
      return Error::other("Incomplete server response; invitation retained");
    if (auto s = pairing::sync(own_id, reply); !s) return s;
    if (auto s = pending_contacts::apply(code, reply); !s) return s;
  }
  return pending_contacts::forget_after_revoke(code, reply);
}

// The request and its post-processing; the first failing step is the result.
Result<json::Value> perform(const Reply& asked, const std::string& peer, std::stop_token stop) {
  auto identity = voice_identity::Identity::prepare(std::move(stop));
  if (!identity) return identity.error();
  const std::string& code = asked.code;
  // The body has the same four fields for each action, and those without a value go out empty:
  // "peer" is filled for Accept alone, and "name" is empty for Status and Revoke.
  const json::Value body = {{"code", code}, {"name", asked.own_name}, {"peer", peer}, {"preserve_pending", true}};
  auto reply = identity->request("/v2/pair/" + std::string(route(asked.action)), body);
  if (!reply) return reply.error();
  const std::string& own_id = identity->installation_id();
  // Starts out as success, so Preview, which stores nothing, passes the check after the switch.
  platform::Status done;
  switch (asked.action) {
    case Action::Accept:
      done = pairing::sync(own_id, *reply);
      break;
    case Action::Create:
      done = pending_contacts::add(asked.contact_label, json::text_member(*reply, "code"), expires_of(*reply),
                                   json::text_member(*reply, "invitation_id"));
      break;
    case Action::Status:
      // The contacts come from a second request, and they are saved before the entry is updated.
      // If the poll or the sync fails, apply is not reached, so an entry that is still pending
      // gets its turn in a later check.
      if (json::is_true(*reply, "accepted")) {
        auto poll = identity->request("/v2/poll", json::Value::object());
        if (!poll) return poll.error();
        done = pairing::sync(own_id, *poll);
      }
      if (done) done = pending_contacts::apply(code, *reply);
      break;
    case Action::Revoke:
      done = revoke_files(own_id, code, *reply);
      break;
    case Action::Preview:
      break;
  }
  if (!done) return done.error();
  return reply;
}

// Runs on the worker thread and touches neither the State nor a control; the reply is its own
// copy. The request's action, code and names travel back with the result, so the window knows what
// was answered even if its display has changed since.
void work(platform::Sender<Reply> out, Reply reply, const std::string& peer, std::stop_token stop) {
  auto result = perform(reply, peer, std::move(stop));
  if (result) {
    reply.result = std::move(*result);
  } else {
    reply.result = pairing::message(result.error());
  }
  (void)out.try_send(std::move(reply));  // a closed window no longer reads it
}

// Callers follow this with progress, whose enabling step turns Copy off now that no code is on
// display.
void clear_code(State& s) {
  s.code.clear();
  ws::set_text(s.at(id::code_field), std::string_view());
}

void on_status(State& s, const Reply& r) {
  s.checking = false;
  s.enable_buttons();
  // The interval counts from the reply and not from the request: a check sent at 0 s and answered
  // at 4 s allows the next one from 14 s on.
  s.next_check = Clock::now() + kCheckInterval;
  if (const auto* failure = std::get_if<std::string>(&r.result)) {
    s.show("Invitation check failed; will retry. " + *failure);
    return;
  }
  const json::Value& value = std::get<json::Value>(r.result);
  // The worker may have changed the saved invitations, so the list is read again; the selection
  // can change with it, which is why the buttons are worked out a second time.
  s.refresh();
  s.enable_buttons();
  // The user may have selected another entry while the check ran. Then the code on display and the
  // status line stay, and just the list shows the change.
  if (json::is_true(value, "accepted") && r.code == s.code) {
    clear_code(s);
    s.progress(id::return_to_calling, true, "Invitation accepted. Contact saved; existing contacts preserved.");
  } else if (json::is_true(value, "expired") && r.code == s.code) {
    clear_code(s);
    s.progress(id::add, false, "Invitation expired. Its name remains in the list.");
  }
}

// A Yes/No question owned by the window; `busy` stays set while it is open. Nothing when the window went away
// meanwhile; otherwise busy is cleared and the answer is whether it was Yes.
std::optional<bool> ask(State& s, std::string_view caption, std::string_view text, bool no_is_default) {
  // The box runs a message loop of its own, so the window's timer goes on ticking behind it. The
  // busy flag is what keeps background_check from starting a request meanwhile.
  const ws::Answer answer =
      message_box::show(s.window, caption, text, ws::BoxIcon::Question, ws::BoxButtons::YesNo, no_is_default);
  // The window can be destroyed while the box is open. The empty result tells the callers to
  // return without touching a control.
  if (!ws::exists(s.window)) return std::nullopt;
  s.busy = false;
  return answer == ws::Answer::Yes;
}

// Busy is still set from the start of the preview. The failure path clears it here; the success
// path leaves that to ask, so that it covers the time the question is open.
void on_preview(State& s, const Reply& r) {
  if (const auto* failure = std::get_if<std::string>(&r.result)) {
    s.busy = false;
    s.enable_buttons();
    s.show(*failure);
    return;
  }
  const json::Value& value = std::get<json::Value>(r.result);
  const std::string* name = json::string_member(value, "name");
  const std::string person = name != nullptr ? *name : "Unnamed person";
  const std::string peer = json::text_member(value, "peer");
  auto asked = ask(s, "Add this person?",
                   "Connect with " + person +
                       "?\n\nAccept only if this code came from the person you intend to call. Names are supplied "
                       "by users.\n\nAccepting adds each of you to the other's contacts. It does not start a call.",
                   false);
  if (!asked) return;
  if (*asked) {
    // This start is not dropped, because ask has just cleared busy. The name is the one sent with
    // the preview, even if the field has been edited since.
    s.start(Action::Accept, r.code, peer, r.own_name);
  } else {
    s.show("Not accepted. No contacts were added.");
    s.enable_buttons();
  }
}

// Create, Accept and Revoke end here; none of them asks a question, so busy is cleared at once for
// success and failure alike.
void on_finished(State& s, const Reply& r) {
  s.busy = false;
  s.enable_buttons();
  // After these replies tick goes on to background_check. With the next check ten seconds ahead it
  // returns at once, so no check starts in the same tick.
  s.next_check = Clock::now() + kCheckInterval;
  if (const auto* failure = std::get_if<std::string>(&r.result)) {
    s.show(*failure);
    return;
  }
  const json::Value& value = std::get<json::Value>(r.result);
  if (r.action == Action::Revoke) {
    s.refresh();
    // Deleting works on the selected row, whose code need not be the one on display; a different
    // code stays visible.
    if (r.code == s.code) clear_code(s);
    s.progress(id::add, true,
               json::is_true(value, "accepted")
                   ? "Invitation entry deleted. It had already been accepted; the contact is preserved."
                   : "Invitation deleted. The unused code can no longer be accepted. Existing contacts are "
                     "preserved.");
  } else if (r.action == Action::Create) {
    s.refresh();
    // Set before progress, because Copy is enabled by s.code being non-empty.
    s.code = json::text_member(value, "code");
    ws::set_text(s.at(id::code_field), std::string_view(s.code));
    s.progress(id::copy, false,
               r.contact_label + " saved as Invitation pending. Copy this code and send it privately. Valid for 24 hours.");
  } else if (r.action == Action::Accept) {
    const std::string* name = json::string_member(value, "name");
    clear_code(s);
    s.progress(id::return_to_calling, true,
               "Connected with " + (name != nullptr ? *name : std::string("your contact")) +
                   ". Both contacts are saved. Next: Return to calling and choose your contact.");
  }
}

}  // namespace

// Create and Preview share the last text. A background check shows none, since start writes the
// status line for the other actions only.
std::string_view busy_text(Action action) {
  if (action == Action::Accept) return "Connecting both contacts...";
  if (action == Action::Revoke) return "Deleting invitation securely...";
  return "Checking securely...";
}

// The result becomes the last part of the request path, as in "/v2/pair/create", so a changed word
// here addresses another route. The return after the switch covers a value outside the
// enumeration.
std::string_view route(Action action) {
  switch (action) {
    case Action::Create: return "create";
    case Action::Preview: return "preview";
    case Action::Accept: return "accept";
    case Action::Status: return "status";
    case Action::Revoke: return "revoke";
  }
  return "status";
}

// Runs on the window's thread. Either flag set here is cleared by the reply's handler, so each
// start that gets past the busy test has to lead to one reply in the queue, even when no thread
// could be created.
void State::start(Action action, std::string code_sent, std::string peer, std::string own_name) {
  if (busy) return;
  // A check sets checking and leaves busy alone: Delete is disabled, but the user can still begin
  // Add or Review while it runs.
  if (action == Action::Status) {
    checking = true;
    enable_buttons();
  } else {
    busy = true;
    success = false;
    enable_buttons();
    show(busy_text(action));
  }
  // The new contact's name is read now, so later typing cannot change the label a Create saves.
  // The result begins as an empty failure text and is replaced in work on both outcomes.
  Reply reply{action, std::move(own_name), std::move(code_sent), field_text(at(id::new_name)), std::string()};
  // Threads that have ended are dropped here; one still running stays until it ends or the window does.
  std::erase_if(workers, [](const platform::OwnedThread& t) { return t.finished(); });
  // The lambda holds copies of the sender and the reply, so the reply here is still whole for the
  // failure path below.
  auto thread = platform::OwnedThread::start([out = replies_in, reply, peer = std::move(peer)](std::stop_token stop) {
    work(out, reply, peer, std::move(stop));
  });
  if (!thread) {
    // No thread for it: the action fails like one whose worker failed, so busy or checking clears as usual.
    reply.result = pairing::message(thread.error());
    (void)replies_in.try_send(std::move(reply));
    return;
  }
  workers.push_back(std::move(*thread));
}

void State::stop_workers() {
  // All threads are asked to stop before the first wait, so the waits overlap and do not add up.
  for (platform::OwnedThread& t : workers) t.request_stop();
  workers.clear();
}

// A status check never sets busy and a preview has to keep it for its question, so neither may go
// through on_finished, which clears it first.
void handle_reply(State& s, Reply reply) {
  if (reply.action == Action::Status) return on_status(s, reply);
  if (reply.action == Action::Preview) return on_preview(s, reply);
  on_finished(s, reply);
}

void confirm_delete(State& s, const std::string& code) {
  std::string name = "this person";
  for (const json::Value& row : s.rows) {
    const std::string* c = pending_contacts::code_of(row);
    // Rows without a code cannot match and are passed over; the first match decides the name, and
    // a match without a label keeps "this person".
    if (c == nullptr || *c != code) continue;
    if (const std::string* label = pending_contacts::label_of(row)) name = *label;
    break;
  }
  // No action is running yet, so busy is set by hand to disable the buttons behind the question.
  // Yes gets past the busy test in start because ask clears the flag first.
  s.busy = true;
  s.enable_buttons();
  auto asked = ask(s, "Delete invitation?",
                   "Delete the invitation for " + name +
                       "?\n\nAn unused code will stop working. This removes the saved invitation entry and keeps "
                       "any existing contact.",
                   true);
  if (!asked) return;
  if (*asked) {
    s.start(Action::Revoke, code, "", "");
  } else {
    s.enable_buttons();
    s.show("Invitation kept.");
  }
}

}  // namespace pairing_desktop
