/*
 * Negotiates one call through the calling service, then drives it on the calling thread until it
 * ends. Both directions send a session description once candidate gathering is over; an outgoing
 * call receives its answer later, through polling. After that a loop takes short turns over
 * commands, task failures, the audio's status, the connection state and the service's poll reply.
 * Audio starts when the peer connection is up, and the media tasks run on the worker's runtime,
 * reporting back through a failure channel. An empty optional from a step means carry on, while a
 * status, success included, ends the call.
 */
#include "calling/signal.h"

#include <chrono>
#include <thread>

#include "calling/description.h"
#include "calling/diagnostics.h"
#include "calling/media_tasks.h"
#include "calling/tasks.h"
#include "platform/owned_thread.h"

namespace voice_call {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Status;

constexpr auto kGatheringLimit = 15s;
constexpr auto kGatheringSlice = 20ms;
constexpr auto kTurnPause = 10ms;
constexpr auto kPollInterval = 600ms;
constexpr auto kSignalingLimit = 12s;
// Counted from the end of negotiation and again from the moment the answer is applied. A callee
// who answers after 60 s thus leaves another 65 s to connect, not 5 s.
constexpr auto kConnectLimit = 65s;
constexpr auto kRemoteTrackWait = 1ms;

// Waits in short slices, so that the thread's stop ends the wait at once.
Status wait_for_gathering(platform::Receiver<GatheringDone>& gathering) {
  const std::stop_token stop = platform::current_stop();
  const auto deadline = Clock::now() + kGatheringLimit;
  GatheringDone done;
  while (Clock::now() < deadline) {
    if (stop.stop_requested()) return platform::stopped("Candidate gathering");
    switch (gathering.recv_for(done, kGatheringSlice)) {
      case platform::RecvResult::Received: return {};
      case platform::RecvResult::Closed: return fail("Candidate gathering stopped");
      case platform::RecvResult::Empty: break;
    }
  }
  return fail("Network candidate gathering timed out");
}

// The description is read after gathering ends because the candidates travel inside it; none are
// sent separately.
platform::Result<json::Value> gathered_description(SignalContext& call) {
  if (auto s = wait_for_gathering(call.gathering); !s) return s.error();
  auto local = call.pc.local_description();
  if (!local) return fail("Local description missing");
  return description_json(*local);
}

// The track goes in before the offer so that the offer covers it, and setting the local
// description is what starts gathering, so the wait must follow it.
Status negotiate_outgoing(SignalContext& call) {
  if (auto s = call.pc.add_track(call.track); !s) return s;
  auto offer = call.pc.create_offer();
  if (!offer) return offer.error();
  if (auto s = call.pc.set_local_description(*offer); !s) return s;
  auto local = gathered_description(call);
  if (!local) return local.error();
  auto reply = call.service.send("/v2/call", json::Value{{"offer", *local}, {"recipient", call.peer}});
  if (!reply) return reply.error();
  if (!reply->is_object() || !reply->contains("call_id") || !(*reply)["call_id"].is_string())
    return fail("Call identifier missing");
  // The session shares this string by reference, so it learns the id as soon as the service has
  // assigned it.
  call.call_id = (*reply)["call_id"].get<std::string>();
  show(call.view, "Ringing", true, false, call.peer);
  return {};
}

// Needs a pending entry, which signal checks before choosing this path. The remote offer must be
// set before an answer can be created.
Status negotiate_incoming(SignalContext& call) {
  if (auto s = call.pc.add_track(call.track); !s) return s;
  const json::Value& entry = *call.pending;
  if (!entry.is_object() || !entry.contains("offer") || !entry["offer"].is_string()) return fail("Missing offer");
  auto offer = parse_description(entry["offer"].get_ref<const std::string&>());
  if (!offer) return offer.error();
  if (auto s = call.pc.set_remote_description(*offer); !s) return s;
  auto answer = call.pc.create_answer();
  if (!answer) return answer.error();
  if (auto s = call.pc.set_local_description(*answer); !s) return s;
  auto local = gathered_description(call);
  if (!local) return local.error();
  // Without an id the request carries a JSON null, and signal ends the call after the reply.
  json::Value id = call.call_id ? json::Value(*call.call_id) : json::Value(nullptr);
  auto reply = call.service.send("/v2/answer", json::Value{{"answer", *local}, {"call_id", id}});
  if (!reply) return reply.error();
  return {};
}

// The in-call phase: one object so that every way out releases its parts in the same order.
class InCall {
 public:
  // The call id must be set, since it is dereferenced here. An incoming call starts with its
  // remote description applied, because the offer was set during negotiation.
  InCall(SignalContext& call, bool incoming)
      : call_(call),
        call_id_(*call.call_id),
        remote_applied_(incoming),
        counts_(std::make_shared<SharedCounts>()),
        diagnostic_(std::in_place, call_id_, counts_) {
    auto [tx, rx] = platform::channel<std::string>();
    failure_sender_ = std::move(tx);
    failures_ = std::move(rx);
    const auto now = Clock::now();
    // One second back is more than the 600 ms interval, so the first turn already polls.
    last_poll_ = now - 1s;
    last_ok_ = now;
    connect_start_ = now;
  }

  Status run() {
    const std::stop_token stop = platform::current_stop();
    for (;;) {
      // The owner no longer waits for a Quit to be read (its window has gone): the call ends as on Quit.
      if (stop.stop_requested()) {
        call_.end_reason = "stopped";
        return finish(Status());
      }
      if (auto end = turn()) return finish(std::move(*end));
      std::this_thread::sleep_for(kTurnPause);
    }
  }

 private:
  // A value ends the call: success for a normal end, or its error.
  std::optional<Status> turn() {
    // Commands come first, so a hangup read in the same turn as a failure still ends the call
    // normally.
    if (auto end = read_command()) return end;

    std::string failure;
    if (failures_.try_recv(failure) == platform::RecvResult::Received) return Status(fail(failure));

    if (audio_) {
      if (auto s = audio_->status(); !s) return s;
    }

    ConnectionState state;
    {
      // The stack writes the state from its own threads; copying it keeps the lock from being held
      // while audio starts.
      std::lock_guard lock(call_.connection_state.mutex);
      state = call_.connection_state.state;
    }
    if (state == ConnectionState::Disconnected || state == ConnectionState::Failed ||
        state == ConnectionState::Closed)
      return Status(fail("Peer disconnected"));
    // Waiting for the connection keeps the audio engine off while the call rings. Once set, the
    // audio stays until finish, so this runs once.
    if (state == ConnectionState::Connected && !audio_) {
      if (auto s = start_audio(); !s) return s;
    }

    if (audio_ && !receive_started_) {
      std::shared_ptr<platform::webrtc::RemoteTrack> remote;
      if (call_.remote_tracks.recv_for(remote, kRemoteTrackWait) == platform::RecvResult::Received) {
        if (auto s = start_receiving(std::move(remote)); !s) return s;
      }
    }

    if (Clock::now() - last_poll_ > kPollInterval) {
      // Stamped before the request, so a failed poll also waits out the interval. The request
      // blocks this thread, and commands wait until it returns.
      last_poll_ = Clock::now();
      if (auto end = poll()) return end;
    }

    if (!audio_ && Clock::now() - connect_start_ > kConnectLimit) return Status(fail("Call connection timed out"));
    return std::nullopt;
  }

  // Takes at most one command per turn. Commands with no meaning during a call, such as Answer or
  // Decline, are read and dropped.
  std::optional<Status> read_command() {
    Command command;
    switch (call_.commands.try_recv(command)) {
      case platform::RecvResult::Empty: return std::nullopt;
      case platform::RecvResult::Closed:
        call_.end_reason = "command_channel_closed";
        return Status();
      case platform::RecvResult::Received: break;
    }
    if (std::holds_alternative<Command::Hangup>(command.value)) {
      call_.end_reason = "hangup_command";
      return Status();
    }
    if (std::holds_alternative<Command::Quit>(command.value)) {
      call_.end_reason = "quit_command";
      return Status();
    }
    if (const auto* muted = std::get_if<Command::SetMuted>(&command.value)) {
      // Before the audio runs there is nothing to mute, and nothing is remembered.
      if (audio_) {
        audio_->mute()->store(muted->muted);
        std::lock_guard lock(call_.view.mutex);
        call_.view.muted = muted->muted;
      }
    }
    return std::nullopt;
  }

  Status start_audio() {
    auto started = call_.start_audio(call_.selection);
    if (!started) return started.error();
    // Stored before the task is spawned, so that finish releases the audio if spawning fails.
    audio_ = std::move(*started);
    {
      std::lock_guard lock(call_.view.mutex);
      call_.view.muted = false;
    }
    if (auto capture = audio_->take_capture()) {
      // The task owns or shares everything it uses and holds no reference to this object, because
      // finish does not wait for it to end.
      auto task = call_.runtime.spawn([capture = std::move(*capture), failures = failure_sender_, mute = audio_->mute(),
                                     track = call_.track, counts = counts_](const TaskControl& control) mutable {
        send_task(std::move(capture), std::move(failures), std::move(mute), std::move(track), std::move(counts),
                  control);
      });
      if (!task) return task.error();
      tasks_->push(std::move(*task));
    }
    return {};
  }

  Status start_receiving(std::shared_ptr<platform::webrtc::RemoteTrack> remote) {
    auto task = call_.runtime.spawn([playback = audio_->playback(), failures = failure_sender_,
                                   track = std::move(remote), counts = counts_](const TaskControl& control) mutable {
      receive_task(std::move(playback), std::move(failures), std::move(track), std::move(counts), control);
    });
    if (!task) return task.error();
    tasks_->push(std::move(*task));
    receive_started_ = true;
    return {};
  }

  std::optional<Status> poll() {
    auto reply = call_.service.send("/v2/poll", json::Value::object());
    if (!reply) {
      // Failed polls are tolerated for 12 s after the last good reply: a failure at 11 s is
      // ignored, one at 13 s ends the call.
      if (Clock::now() - last_ok_ < kSignalingLimit) return std::nullopt;
      return Status(fail("Signaling disconnected: " + reply.error().text()));
    }
    last_ok_ = Clock::now();
    const json::Value* entry = nullptr;
    if (reply->is_object() && reply->contains("calls") && (*reply)["calls"].is_array()) {
      for (const json::Value& e : (*reply)["calls"]) {
        if (e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get_ref<const std::string&>() == call_id_) {
          entry = &e;
          break;
        }
      }
    }
    // Unlike a failed request, a good reply that lacks this call ends it at once.
    if (entry == nullptr) return Status(fail("Call no longer available"));

    const json::Value& e = *entry;
    // A missing or non-string state counts as "failed", which is terminal below.
    const std::string state = e.contains("state") && e["state"].is_string() ? e["state"].get<std::string>() : "failed";
    if (state != "ringing" && state != "connecting" && state != "connected") {
      call_.end_reason = "server_terminal";
      const std::string reason = e.contains("reason") && e["reason"].is_string() ? e["reason"].get<std::string>() : "";
      write_call_result(call_id_, state, reason);
      show(call_.view, state == "declined" ? "The person you called is unavailable." : state + ": " + reason, false,
           false, call_.peer);
      return Status();
    }

    // Polls may repeat the answer, so the flag lets it be applied once. A null answer means to
    // keep waiting.
    if (!remote_applied_ && e.contains("answer") && !e["answer"].is_null()) {
      if (!e["answer"].is_string()) return Status(fail("Answer missing"));
      auto answer = parse_description(e["answer"].get_ref<const std::string&>());
      if (!answer) return Status(answer.error());
      if (auto s = call_.pc.set_remote_description(*answer); !s) return s;
      remote_applied_ = true;
      connect_start_ = Clock::now();
      show(call_.view, "Connecting", true, false, call_.peer);
    }
    // Reported once, after the audio has started. A failure here ends the call without the
    // tolerance polling has.
    if (audio_ && !connected_sent_) {
      auto sent = call_.service.send("/v2/connected", json::Value{{"call_id", call_id_}});
      if (!sent) return Status(sent.error());
      connected_sent_ = true;
    }
    if (state == "connected") show(call_.view, "Connected", true, false, call_.peer);
    return std::nullopt;
  }

  // Tasks first (without waiting), then the audio, then the counters file.
  Status finish(Status result) {
    // Explicit resets are needed because members are destroyed in reverse order of declaration,
    // which would write the counters file before the tasks are cancelled. A task still winding
    // down keeps the shared counts alive.
    tasks_.reset();
    audio_.reset();
    diagnostic_.reset();
    failure_sender_.reset();
    failures_.reset();
    return result;
  }

  SignalContext& call_;
  const std::string call_id_;
  bool remote_applied_;
  bool receive_started_ = false;
  bool connected_sent_ = false;
  Clock::time_point last_poll_, last_ok_, connect_start_;
  std::unique_ptr<CallAudio> audio_;
  std::optional<Tasks> tasks_{std::in_place};
  // Declared before the diagnostic, whose construction uses both the counts and the call id.
  std::shared_ptr<SharedCounts> counts_;
  std::optional<Diagnostic> diagnostic_;
  platform::Sender<std::string> failure_sender_;
  platform::Receiver<std::string> failures_;
};

}  // namespace

// Commands are not read during negotiation, so a Hangup sent while candidates are gathered waits
// for the first turn.
Status signal(SignalContext& call) {
  const bool incoming = call.pending.has_value();
  if (auto s = incoming ? negotiate_incoming(call) : negotiate_outgoing(call); !s) return s;
  // An answered entry without a string id leaves nothing to follow: end cleanly instead of guessing.
  if (!call.call_id) return fail("Call identifier missing");
  InCall in_call(call, incoming);
  return in_call.run();
}

}  // namespace voice_call
