#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/webrtc.h"

// The pieces of a call's peer connection: the one Opus codec, the local track, the STUN server and the
// event handler that reports to the session.
namespace voice_call {

using platform::webrtc::ConnectionState;

// The last connection state the stack reported.
struct SharedConnectionState {
  std::mutex mutex;
  ConnectionState state = ConnectionState::New;
};

// "Unspecified", "New", "Connecting", "Connected", "Disconnected", "Failed", "Closed".
std::string_view connection_state_name(ConnectionState state);

struct GatheringDone {};

// Called by the stack on its own threads: stores the state or tries to send, never waits.
class CallHandler : public platform::webrtc::Handler {
 public:
  CallHandler(platform::Sender<GatheringDone> gathering_done,
              platform::Sender<std::shared_ptr<platform::webrtc::RemoteTrack>> remote_tracks,
              std::shared_ptr<SharedConnectionState> connection_state)
      : gathering_done_(std::move(gathering_done)),
        remote_tracks_(std::move(remote_tracks)),
        connection_state_(std::move(connection_state)) {}

  void on_ice_gathering_state_change(platform::webrtc::GatheringState state) override;
  void on_peer_connection_state_change(ConnectionState state) override;
  void on_track(std::shared_ptr<platform::webrtc::RemoteTrack> track) override;

 private:
  platform::Sender<GatheringDone> gathering_done_;
  platform::Sender<std::shared_ptr<platform::webrtc::RemoteTrack>> remote_tracks_;
  std::shared_ptr<SharedConnectionState> connection_state_;
};

platform::webrtc::CodecParameters opus_codec();
platform::Result<platform::webrtc::MediaEngine> build_media_engine();
std::shared_ptr<platform::webrtc::LocalTrack> make_track();

// One STUN server: the built-in host (tests may point it elsewhere) on port 19302.
platform::webrtc::Configuration peer_configuration();
// Any IPv4 address; tests in a loopback-only namespace also offer 127.0.0.1.
std::vector<std::string> bind_addresses();

}  // namespace voice_call
