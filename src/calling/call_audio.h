#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/endpoints.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace voice_call {

// What a call needs of the running audio engine of its selection.
class CallAudio {
 public:
  virtual ~CallAudio() = default;  // stops the audio
  // The capture frames (960 samples each); there is one receiving end, handed out once.
  virtual std::optional<platform::Receiver<std::vector<float>>> take_capture() = 0;
  virtual platform::Sender<std::vector<float>> playback() = 0;
  virtual std::shared_ptr<std::atomic<bool>> mute() = 0;
  // Success while the audio runs; the audio thread's terminal error once it has reported one.
  virtual platform::Status status() = 0;
};

// Starts the audio engine on a selection; its error's text is the engine's own.
using StartAudio = std::function<platform::Result<std::unique_ptr<CallAudio>>(const voice_audio::Selection&)>;
// Saves the selection as the one used last.
using SaveSelection = std::function<platform::Status(const voice_audio::Selection&)>;

}  // namespace voice_call
