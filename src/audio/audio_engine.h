#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/audio_thread.h"
#include "audio/endpoints.h"
#include "audio/sample_format.h"
#include "platform/owned_thread.h"
#include "platform/audio_device.h"
#include "platform/channel.h"
#include "platform/result.h"

// The call audio engine: one thread that captures the microphone as 48 kHz mono frames of 20 ms and plays the
// mono frames it is given, with the sidetone mixed in.
namespace voice_audio {

// Mono 32-bit float samples at 48000 Hz in [-1, 1]; capture frames hold exactly 960.
using Frame = std::vector<float>;

inline constexpr std::size_t kCaptureFrame = 960;
inline constexpr std::size_t kCaptureQueue = 8;
inline constexpr std::size_t kPlaybackQueue = 12;
inline constexpr std::size_t kPlaybackTrimAbove = 9600;
inline constexpr std::size_t kPlaybackTrimTo = 4800;
inline constexpr std::size_t kPlaybackPrime = 2880;
inline constexpr std::uint32_t kMaxFramesPerPass = 960;
inline constexpr std::int64_t kCallBufferDuration = 1000000;  // 100 ms in units of 100 ns
inline constexpr std::uint32_t kCallRate = 48000;

// A running capture and playback session on the selected endpoints; dropping it stops and joins its thread.
class Audio {
 public:
  // Returns once both endpoints run, or with the reason they do not (within 8 s plus the join).
  static platform::Result<Audio> start(Selection selection);

  Audio(Audio&&) noexcept = default;
  Audio& operator=(Audio&& other) noexcept;
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;
  ~Audio();

  // Frames to be played; may be cloned. A frame that finds the queue full is dropped by its sender.
  platform::Sender<Frame> playback;
  // Captured frames; taken out once by their user.
  std::optional<platform::Receiver<Frame>> capture;
  // While set, the thread captures silence and the sidetone is off.
  std::shared_ptr<std::atomic<bool>> mute;
  // The thread's terminal error, once it has ended with one.
  std::shared_ptr<ErrorSlot> error;

  // Takes `capture` out; a second taker finds nothing.
  std::optional<platform::Receiver<Frame>> take_capture();

 private:
  Audio() = default;
  void finish();

  // Joining it stops the session and its waits on the sound server.
  platform::OwnedThread thread_;
};

struct OpenedEndpoint {
  std::unique_ptr<platform::audio_device::Client> client;
  FormatInfo format;  // the stream's format, always at 48000 Hz
};

// Opens one endpoint of the selection for the call stream: in its own mix format at 48000 Hz, else as float
// mono at 48000 Hz converted by the system.
platform::Result<OpenedEndpoint> open_endpoint(platform::audio_device::Enumerator& enumerator,
                                               const Endpoint& endpoint);

}  // namespace voice_audio
