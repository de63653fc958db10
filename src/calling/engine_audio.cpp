#include "calling/engine_audio.h"

#include <thread>

#include "audio/ring_output.h"

namespace voice_call {

platform::Result<std::unique_ptr<CallAudio>> start_engine_audio(const voice_audio::Selection& selection) {
  auto audio = voice_audio::Audio::start(selection);
  if (!audio) return audio.error();
  return std::unique_ptr<CallAudio>(std::make_unique<EngineAudio>(std::move(*audio)));
}

platform::Status save_selection(const voice_audio::Selection& selection) {
  // Its text is what the calling window shows.
  if (auto s = voice_audio::save(selection); !s) return platform::Error::other(s.error().text());
  return {};
}

platform::Status play_ring(const voice_audio::Endpoint& output, std::uint8_t volume, std::chrono::milliseconds length) {
  std::shared_ptr<voice_audio::ErrorSlot> error;
  {
    auto ring = voice_audio::RingOutput::start(output, volume);
    error = ring.error;
    std::this_thread::sleep_for(length);
  }
  // Read once the ring output has stopped: a failure that surfaced only after the pause still counts.
  return error->status();
}

}  // namespace voice_call
