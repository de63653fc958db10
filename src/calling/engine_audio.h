#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_engine.h"
#include "calling/call_audio.h"

// The audio library behind the small interfaces the calls are written against.
namespace voice_call {

// A running `voice_audio::Audio`; dropping it stops the engine.
class EngineAudio : public CallAudio {
 public:
  explicit EngineAudio(voice_audio::Audio audio) : audio_(std::move(audio)) {}
  std::optional<platform::Receiver<std::vector<float>>> take_capture() override { return audio_.take_capture(); }
  platform::Sender<std::vector<float>> playback() override { return audio_.playback; }
  std::shared_ptr<std::atomic<bool>> mute() override { return audio_.mute; }
  platform::Status status() override { return audio_.error->status(); }

 private:
  voice_audio::Audio audio_;
};

platform::Result<std::unique_ptr<CallAudio>> start_engine_audio(const voice_audio::Selection& selection);
platform::Status save_selection(const voice_audio::Selection& selection);

// Plays the ring on `output` for `length`, then stops it; the ring output's error, if it reported one.
platform::Status play_ring(const voice_audio::Endpoint& output, std::uint8_t volume, std::chrono::milliseconds length);

}  // namespace voice_call
