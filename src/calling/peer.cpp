/*
 * Supplies the parts a peer connection is built from and the handler that passes its progress on.
 * Gathering completion and the remote track go into queues, while each connection state overwrites
 * the one before, so a reader sees the latest and may miss those in between. The media engine and
 * the local track both take their codec from opus_codec, which keeps the registered payload type
 * equal to the one outgoing_packet writes.
 */
#include "calling/peer.h"

#include "core/service_settings.h"

#include "calling/media_tasks.h"
#include "core/build_settings.h"
#include "platform/env.h"

namespace voice_call {

std::string_view connection_state_name(ConnectionState state) {
  // Without a default label, a compiler can warn when a new state has no name here. The return
  // below covers a value outside the enumeration.
  switch (state) {
    case ConnectionState::Unspecified: return "Unspecified";
    case ConnectionState::New: return "New";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

void CallHandler::on_ice_gathering_state_change(platform::webrtc::GatheringState state) {
  if (state == platform::webrtc::GatheringState::Complete) gathering_done_.try_send(GatheringDone{});
}

void CallHandler::on_peer_connection_state_change(ConnectionState state) {
  std::lock_guard lock(connection_state_->mutex);
  connection_state_->state = state;
}

void CallHandler::on_track(std::shared_ptr<platform::webrtc::RemoteTrack> track) {
  remote_tracks_.try_send(std::move(track));  // a second track finds the queue full and is dropped
}

platform::webrtc::CodecParameters opus_codec() {
  // Two channels announced; the stream itself is mono.
  return {"audio/opus", 48000, 2, "", {}, kPayloadType};
}

platform::Result<platform::webrtc::MediaEngine> build_media_engine() {
  platform::webrtc::MediaEngine engine = platform::webrtc::default_media_engine();
  if (auto s = engine.register_codec(opus_codec(), platform::webrtc::MediaKind::Audio); !s) return s.error();
  return engine;
}

// The track is declared with the same kSsrc that outgoing_packet puts in each packet, and the two
// must stay equal for the packets to belong to this track.
std::shared_ptr<platform::webrtc::LocalTrack> make_track() {
  return platform::webrtc::make_local_track({"secure-tollvane-t5w-stream", "secure-tollvane-t5w-track",
                                             "secure-tollvane-t5w-audio", platform::webrtc::MediaKind::Audio, kSsrc,
                                             opus_codec()});
}

platform::webrtc::Configuration peer_configuration() {
  return {{{{"stun:" + service_settings::stun_host() + ":19302"}, "", ""}}};
}

std::vector<std::string> bind_addresses() {
  // Port 0 lets the system choose a free port, so sockets do not compete for a fixed one.
  std::vector<std::string> binds = {"0.0.0.0:0"};
#if SECURE_TOLLVANE_DEV_OVERRIDES
  // The ICE agent leaves loopback out; a loopback-only test namespace has nothing else.
  if (platform::env("SECURE_TOLLVANE_ICE_LOOPBACK") == std::optional<std::string>("1")) binds.push_back("127.0.0.1:0");
#endif
  return binds;
}

}  // namespace voice_call
