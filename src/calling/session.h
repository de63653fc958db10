#pragma once

#include <optional>
#include <string>

#include "calling/call_audio.h"
#include "calling/command.h"
#include "calling/service_client.h"
#include "calling/tasks.h"
#include "calling/view.h"
#include "core/json.h"

namespace voice_call {

// What a session uses besides the peer connection: the service, the audio engine of the selection, and the
// worker's runtime that runs the call's media tasks.
struct CallServices {
  ServiceClient& service;
  SaveSelection save_selection;
  StartAudio start_audio;
  Runtime& runtime;
};

// One call, placed (no pending entry) or answered (the incoming call's poll entry), from set-up to teardown.
// The error's text is what the worker shows after "Failed: ".
platform::Status session(const voice_audio::Selection& selection, const std::optional<json::Value>& pending,
                         CallServices& services, platform::Receiver<Command>& commands, View& view,
                         const std::string& peer);

}  // namespace voice_call
