#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "audio/audio_thread.h"
#include "audio/endpoints.h"
#include "platform/owned_thread.h"

// The two-tone ring played on one endpoint in its own mix format until the ring output is dropped.
namespace voice_audio {

inline constexpr double kRingLow = 440.0;
inline constexpr double kRingHigh = 480.0;
inline constexpr double kRingPeriod = 3.0;
inline constexpr double kRingRamp = 0.01;
inline constexpr double kRingPeak = 0.16;
inline constexpr std::int64_t kRingBufferDuration = 300000;  // 30 ms in units of 100 ns

// The gain of a volume in percent (above 100 plays as 100).
double ring_gain(std::uint8_t volume);
// The burst envelope at a position within the 3 s period: 0 outside the two bursts, ramps of 10 ms at their ends.
double ring_envelope(double phase);
// The tone at frame n of a stream at `rate`.
double ring_value(std::uint64_t n, std::uint32_t rate, double gain);
// Frames written per pass: 10 ms, at least one.
std::uint32_t ring_chunk(std::uint32_t rate);

class RingOutput {
 public:
  // No endpoint means the default output. Never fails: failures end up in `error`.
  static RingOutput start(std::optional<Endpoint> endpoint, std::uint8_t volume);

  RingOutput(RingOutput&&) noexcept = default;
  // Replacing or dropping it stops and joins its thread.
  RingOutput& operator=(RingOutput&&) noexcept = default;
  RingOutput(const RingOutput&) = delete;
  RingOutput& operator=(const RingOutput&) = delete;
  ~RingOutput() = default;

  // The thread's terminal error, once it has ended with one.
  std::shared_ptr<ErrorSlot> error;

 private:
  RingOutput() = default;

  platform::OwnedThread thread_;
};

}  // namespace voice_audio
