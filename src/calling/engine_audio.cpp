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
  auto ring = voice_audio::RingOutput::start(output, volume);
  std::this_thread::sleep_for(length);
  return ring.error->status();  // the ring output stops when `ring` goes
}

}  // namespace voice_call
