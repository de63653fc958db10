#include "calling/worker.h"

#include <algorithm>
#include <thread>

#include "calling/engine_audio.h"
#include "calling/identity_service.h"
#include "calling/session.h"
#include "contacts/pairing.h"
#include "contacts/voice_call_contacts.h"
#include "platform/owned_thread.h"
#include "platform/webrtc.h"

namespace voice_call {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTurnPause = 40ms;
constexpr auto kPollInterval = 600ms;

constexpr std::string_view kSignalingUnavailable = "Signaling unavailable";

// The "id" value exactly as the service sent it; null when absent.
json::Value id_member(const json::Value& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("id");
  return it != entry.end() ? *it : json::Value(nullptr);
}

// Asks for the contact list on each check instead of keeping a copy.
bool callable(WorkerServices& services, const std::string& seat) {
  const auto list = services.contacts();
  return std::find(list.begin(), list.end(), seat) != list.end();
}

class Worker {
 public:
  Worker(platform::Receiver<Command>& commands, View& view, WorkerServices& services, PreparedIdentity identity,
         Runtime& runtime)
      : commands_(commands), view_(view), services_(services), identity_(std::move(identity)), runtime_(runtime) {}

  void run() {
    last_poll_ = Clock::now() - 1s;
    const std::stop_token stop = platform::current_stop();
    for (;;) {
      if (stop.stop_requested()) return;
      Command command;
      switch (commands_.try_recv(command)) {
        case platform::RecvResult::Closed: return;  // a pending incoming call is dropped without a request
        case platform::RecvResult::Received:
          if (std::holds_alternative<Command::Quit>(command.value)) return;
          carry_out(std::move(command));
          break;
        case platform::RecvResult::Empty: break;
      }
      if (Clock::now() - last_poll_ > kPollInterval) poll();
      std::this_thread::sleep_for(kTurnPause);
    }
  }

 private:
  void carry_out(Command command) {
    std::visit(
        [this](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Command::TestMicrophone>) {
            test_microphone(c.selection, view_, services_);
          } else if constexpr (std::is_same_v<T, Command::TestPlayback>) {
            test_playback(c.selection, view_, services_);
          } else if constexpr (std::is_same_v<T, Command::Call>) {
            // Checked before anything changes, so a refused contact leaves a pending incoming call
            // in place.
            if (!callable(services_, c.contact)) {
              show(view_, "Choose a saved contact.", false, false, "");
              return;
            }
            // Placing a call forgets an incoming one without declining it; if it is still listed
            // afterwards, the next poll deals with it.
            pending_.reset();
            run_session(c.selection, std::nullopt, c.contact);
          } else if constexpr (std::is_same_v<T, Command::Answer>) {
            // The call may have gone between the last poll and the user's answer; the command then
            // does nothing.
            if (!pending_) return;
            json::Value entry = std::move(*pending_);
            // Moving from the value leaves the optional engaged, so it has to be reset to count as
            // empty.
            pending_.reset();
            const std::string caller = json::text_member(entry, "caller");
            // An unknown caller is dropped here; the next poll declines the call.
            if (callable(services_, caller)) run_session(c.selection, std::move(entry), caller);
          } else if constexpr (std::is_same_v<T, Command::Decline>) {
            if (!pending_) return;
            json::Value entry = std::move(*pending_);
            pending_.reset();
            (void)identity_.service->send("/v2/decline", json::Value{{"call_id", id_member(entry)}});
            // Shown whether or not the request got through. If the service still lists the call as
            // ringing, the next poll offers it again.
            show(view_, "Declined", false, false, "");
          }
          // Hangup and SetMuted only act inside a call.
        },
        command.value);
  }

  // A failed call is shown and the worker carries on. After a success the status set during the
  // call stays.
  void run_session(const voice_audio::Selection& selection, std::optional<json::Value> entry, const std::string& peer) {
    CallServices call{*identity_.service, services_.save_selection, services_.start_audio, runtime_};
    if (auto s = session(selection, entry, call, commands_, view_, peer); !s)
      show(view_, "Failed: " + s.error().text(), false, false, "");
  }

  void poll() {
    last_poll_ = Clock::now();
    auto reply = identity_.service->send("/v2/poll", json::Value::object());
    if (!reply) {
      {
        std::lock_guard lock(view_.mutex);
        view_.online = false;
      }
      // The text begins with kSignalingUnavailable, by which a later good poll recognises it and
      // replaces it with "Ready". The pending call is dropped as well, since its state is no
      // longer known.
      show(view_, "Signaling unavailable: " + reply.error().text() + ".", false, false, "");
      pending_.reset();
      return;
    }
    {
      std::lock_guard lock(view_.mutex);
      view_.online = true;
    }
    // A failed contact update changes the status only; the calls in the same reply are still
    // handled.
    if (auto s = services_.sync(identity_.installation_id, *reply); !s) {
      std::lock_guard lock(view_.mutex);
      view_.status = "Contact update failed: " + s.error().text() + ". Retrying automatically.";
    }

    std::optional<json::Value> found;
    if (reply->is_object()) {
      auto calls = reply->find("calls");
      if (calls != reply->end() && calls->is_array()) {
        for (const json::Value& e : *calls) {
          // The first active entry is taken; any others wait for later polls.
          if (active(e)) {
            found = e;
            break;
          }
        }
      }
    }

    if (!found) {
      // The offered call is no longer active, so it was ended elsewhere or ran out.
      if (pending_) {
        pending_.reset();
        show(view_, "Call ended or unanswered", false, false, "");
      } else {
        std::lock_guard lock(view_.mutex);
        // Only an empty status or the signaling error is replaced, so that messages such as
        // "Ended" or "Failed: ..." remain readable after the next poll.
        if (view_.status.empty() || view_.status.starts_with(kSignalingUnavailable)) view_.status = "Ready";
      }
      return;
    }

    const json::Value& entry = *found;
    const bool for_me = entry.contains("recipient") && entry["recipient"].is_string() &&
                        entry["recipient"].get_ref<const std::string&>() == identity_.installation_id;
    // active() has already established that the entry is an object with a string state, so the
    // lookup needs no check.
    if (for_me && entry["state"] == "ringing") {
      const std::string caller = json::text_member(entry, "caller");
      if (callable(services_, caller)) {
        {
          // Set directly because show() cannot set call_id, and under one lock so that a reader
          // never sees the caller without the matching id.
          std::lock_guard lock(view_.mutex);
          view_.status = "Incoming call — Answer or Decline";
          view_.incoming = true;
          view_.busy = false;
          view_.peer = caller;
          view_.call_id = json::text_member(entry, "id");
        }
        // Replaced on each poll while the call rings, so Answer uses the latest entry.
        pending_ = entry;
      } else {
        (void)identity_.service->send("/v2/decline", json::Value{{"call_id", id_member(entry)}});
      }
      return;
    }
    // Another active call, such as one this device placed earlier that the service still lists.
    (void)identity_.service->send("/v2/hangup", json::Value{{"call_id", id_member(entry)}});
  }

  platform::Receiver<Command>& commands_;
  View& view_;
  WorkerServices& services_;
  PreparedIdentity identity_;
  // Holds a value only while an incoming call is on offer.
  std::optional<json::Value> pending_;
  Clock::time_point last_poll_;
  Runtime& runtime_;
};

}  // namespace

WorkerServices real_worker_services() {
  WorkerServices s;
  s.prepare_identity = []() -> platform::Result<PreparedIdentity> {
    // The call stack's certificate is made beside the identity, so that the first call does not wait for it;
    // a failure shows when a call builds its connection.
    // Without a thread the first call makes the certificate itself.
    auto stack = platform::OwnedThread::start([](std::stop_token) { (void)platform::webrtc::prepare(); });
    auto identity = voice_identity::Identity::prepare();
    // Making the certificate takes no stop: this waits until it is made.
    if (stack) stack->join();
    if (!identity) return identity.error();
    auto service = std::make_shared<IdentityService>(std::move(*identity));
    std::string id = service->installation_id();
    return PreparedIdentity{std::move(id), std::move(service)};
  };
  s.save_selection = save_selection;
  s.start_audio = start_engine_audio;
  s.play_ring = play_ring;
  s.contacts = [] { return voice_call::contacts(); };
  s.sync = [](std::string_view own_id, const json::Value& reply) { return pairing::sync(own_id, reply); };
  return s;
}

// Without an identity it returns before touching the view, so ready is not set; start() shows the
// error.
platform::Status worker(platform::Receiver<Command>& commands, View& view, WorkerServices& services) {
  auto identity = services.prepare_identity();
  if (!identity) return identity.error();
  {
    std::lock_guard lock(view.mutex);
    view.ready = true;
    view.status = std::string(kReadyStatus);
  }
  // The calls' media tasks run here; dropping it on the way out ends any that are still winding down.
  Runtime runtime;
  // The Worker is a temporary that is gone before the runtime declared above it, so its reference
  // to the runtime stays valid.
  Worker(commands, view, services, std::move(*identity), runtime).run();
  return {};
}

platform::Result<platform::OwnedThread> start(platform::Receiver<Command> commands, SharedView view) {
  return start(std::move(commands), std::move(view), real_worker_services());
}

platform::Result<platform::OwnedThread> start(platform::Receiver<Command> commands, SharedView view,
                                              WorkerServices services) {
  return platform::OwnedThread::start(
      [commands = std::move(commands), view = std::move(view), services = std::move(services)](std::stop_token) mutable {
        if (auto s = worker(commands, *view, services); !s) show(*view, "Failed: " + s.error().text(), false, false, "");
      });
}

}  // namespace voice_call
