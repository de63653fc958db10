#pragma once

#include <memory>
#include <optional>
#include <string>

#include "calling/call_audio.h"
#include "calling/command.h"
#include "calling/peer.h"
#include "calling/service_client.h"
#include "calling/tasks.h"
#include "calling/view.h"
#include "core/json.h"

namespace voice_call {

// Everything the signalling of one call works with; the session owns it all.
struct SignalContext {
  platform::webrtc::PeerConnection& pc;
  const std::optional<json::Value>& pending;  // the incoming call's poll entry; none for an outgoing call
  platform::Receiver<GatheringDone>& gathering;
  ServiceClient& service;
  std::optional<std::string>& call_id;
  std::string& end_reason;
  const std::string& peer;
  View& view;
  SharedConnectionState& connection_state;
  const voice_audio::Selection& selection;
  std::shared_ptr<platform::webrtc::LocalTrack> track;
  platform::Receiver<std::shared_ptr<platform::webrtc::RemoteTrack>>& remote_tracks;
  platform::Receiver<Command>& commands;
  const StartAudio& start_audio;
  Runtime& runtime;
};

// Negotiates through the service, then runs the call until a command, a terminal service state or a
// failure ends it. On return the media tasks are cancelled and the audio is stopped.
platform::Status signal(SignalContext& call);

}  // namespace voice_call
