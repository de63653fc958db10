#pragma once

#include <atomic>
#include <cstdint>

#include "platform/result.h"

// The sidetone level: the share of the user's own microphone mixed into the speech output, 0 to 30 percent.
namespace voice_audio {

inline constexpr std::uint8_t kMaxSidetone = 30;

// The level in force for the whole process; the audio thread reads it for every packet and frame.
inline std::atomic<std::uint8_t> SIDETONE{0};

// Reads "sidetone.json" (a missing file is level 0) and makes the level the one in force.
platform::Result<std::uint8_t> load_sidetone();
// Saves the level (at most 30) and makes it the one in force.
platform::Status save_sidetone(std::uint8_t level);

}  // namespace voice_audio
