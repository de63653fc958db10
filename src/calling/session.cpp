/*
 * Runs one call from set-up to teardown: it saves the chosen devices, builds the peer connection
 * with its handler and local track, and hands everything to signal(), which negotiates and then
 * runs the call. The handler gets the sending ends of two channels and a shared connection state,
 * and signal() works from the other side of them. signal() also fills in call_id and end_reason by
 * reference, and the teardown reads both.
 */
#include "calling/session.h"

#include "calling/diagnostics.h"
#include "calling/peer.h"
#include "calling/signal.h"

namespace voice_call {

platform::Status session(const voice_audio::Selection& selection, const std::optional<json::Value>& pending,
                         CallServices& services, platform::Receiver<Command>& commands, View& view,
                         const std::string& peer) {
  show(view, "Connecting — preparing secure call", true, false, peer);
  TRY_STATUS(services.save_selection(selection));

  auto [gathering_tx, gathering_rx] = platform::channel<GatheringDone>(1);
  auto [tracks_tx, tracks_rx] = platform::channel<std::shared_ptr<platform::webrtc::RemoteTrack>>(1);
  auto connection_state = std::make_shared<SharedConnectionState>();
  auto handler = std::make_shared<CallHandler>(std::move(gathering_tx), std::move(tracks_tx), connection_state);

  auto engine = build_media_engine();
  if (!engine) return engine.error();
  platform::webrtc::InterceptorRegistry registry;
  if (auto s = platform::webrtc::register_default_interceptors(registry, *engine); !s) return s;
  const platform::webrtc::Configuration configuration = peer_configuration();
  auto built = platform::webrtc::PeerConnection::build(configuration, *engine, registry, handler, bind_addresses());
  if (!built) return built.error();
  std::shared_ptr<platform::webrtc::PeerConnection> pc = std::move(*built);
  std::shared_ptr<platform::webrtc::LocalTrack> track = make_track();

  std::optional<std::string> call_id;
  if (pending && pending->is_object() && pending->contains("id") && (*pending)["id"].is_string())
    call_id = (*pending)["id"].get<std::string>();
  // Stays for a failure; signal() overwrites it for a command or a terminal service state.
  std::string end_reason = "local_error";

  SignalContext context{*pc,      pending, gathering_rx, services.service,  call_id, end_reason, peer,
                        view,     *connection_state,       selection,       track,   tracks_rx,  commands,
                        services.start_audio, services.runtime};
  platform::Status result = signal(context);

  // The state is read before pc->close(), so closing cannot alter what is recorded.
  if (call_id) {
    std::string state;
    {
      std::lock_guard lock(connection_state->mutex);
      state = connection_state_name(connection_state->state);
    }
    std::optional<std::string> error;
    if (!result) error = result.error().text();
    write_call_exit(*call_id, end_reason, error, state);
  }
  pc->close();
  // Sent after a failure too, once an id is known; the outcome of the request is ignored.
  if (call_id) (void)services.service.send("/v2/hangup", json::Value{{"call_id", *call_id}});
  if (result) {
    bool busy = false;
    {
      std::lock_guard lock(view.mutex);
      busy = view.busy;
    }
    // A terminal state such as "declined" has already cleared busy, and its message must stay.
    // After a hangup command busy is still true, so "Ended" is shown.
    if (busy) show(view, "Ended", false, false, peer);
  }
  return result;
}

}  // namespace voice_call
