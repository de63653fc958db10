#pragma once

#include <cstdint>
#include <deque>
#include <span>

// The sidetone: the newest microphone samples, mixed at the sidetone level into the speech output.
namespace sidetone {

class Monitor {
 public:
  static constexpr std::size_t kMaxSamples = 960;  // 20 ms at 48000 Hz

  // Keeps the newest samples when enabled; forgets everything when not.
  void push(std::span<const float> samples, bool enabled);
  // The output sample with the oldest kept microphone sample mixed in at `level` percent.
  float mix(float sample, std::uint8_t level, bool muted);

  const std::deque<float>& recent() const { return recent_; }

 private:
  std::deque<float> recent_;
};

}  // namespace sidetone
