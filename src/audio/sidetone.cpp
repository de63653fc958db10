/*
 * push and mix form a bounded first-in, first-out queue: push appends a block and trims the front,
 * mix consumes one sample per output sample.
 */
#include "audio/sidetone.h"

#include <algorithm>

namespace sidetone {

void Monitor::push(std::span<const float> samples, bool enabled) {
  if (!enabled) {
    recent_.clear();
    return;
  }
  recent_.insert(recent_.end(), samples.begin(), samples.end());
  while (recent_.size() > kMaxSamples) recent_.pop_front();
}

float Monitor::mix(float sample, std::uint8_t level, bool muted) {
  if (level == 0 || muted) {
    recent_.clear();
    return sample;
  }
  float mic = 0;
  if (!recent_.empty()) {
    mic = recent_.front();
    recent_.pop_front();
  }
  // At level 30, 0.9 with a microphone sample of 0.5 gives 1.05, clamped to 1.0.
  return std::clamp(sample + static_cast<float>(level) / 100.0f * mic, -1.0f, 1.0f);
}

}  // namespace sidetone
