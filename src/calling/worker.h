#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "calling/call_audio.h"
#include "calling/command.h"
#include "calling/service_client.h"
#include "calling/view.h"
#include "core/json.h"
#include "platform/channel.h"
#include "platform/owned_thread.h"
#include "platform/result.h"

namespace voice_call {

// The prepared device identity: this device's seat id and the signed requests made with its key.
struct PreparedIdentity {
  std::string installation_id;
  std::shared_ptr<ServiceClient> service;
};

// Plays the ring on an output at a volume for a while; the ring output's error, if it reported one.
using PlayRing =
    std::function<platform::Status(const voice_audio::Endpoint&, std::uint8_t, std::chrono::milliseconds)>;

// What the worker uses beyond the command queue and the View; `real_worker_services` gives the real ones.
struct WorkerServices {
  std::function<platform::Result<PreparedIdentity>()> prepare_identity;
  SaveSelection save_selection;
  StartAudio start_audio;
  PlayRing play_ring;
  std::function<std::vector<std::string>()> contacts;
  std::function<platform::Status(std::string_view own_id, const json::Value& reply)> sync;
};

WorkerServices real_worker_services();

inline constexpr std::string_view kReadyStatus =
    "Calling enabled. Select your headset and test it, then call a saved contact.";

// Starts the call worker thread with the real identity, audio and contacts. On its way out the thread shows
// "Failed: " and the error when the worker could not start. `Quit` ends it in its own time (a call is hung up
// first); a stop of the thread ends every wait it is in at once (the identity's keyring and lock, requests to the
// service, the STUN lookup, candidate gathering, the sound server).
platform::Result<platform::OwnedThread> start(platform::Receiver<Command> commands, SharedView view);
// The same with other services (tests).
platform::Result<platform::OwnedThread> start(platform::Receiver<Command> commands, SharedView view,
                                              WorkerServices services);

// Runs until `Quit` or until the command queue is disconnected; an error only when the device identity
// cannot be prepared.
platform::Status worker(platform::Receiver<Command>& commands, View& view, WorkerServices& services);

// The two device tests, run inline by the worker.
void test_microphone(const voice_audio::Selection& selection, View& view, WorkerServices& services);
void test_playback(const voice_audio::Selection& selection, View& view, WorkerServices& services);

// "Microphone activity detected (peak P%). ..." for a linear peak above the silence threshold.
std::string microphone_activity_text(float peak);

}  // namespace voice_call
