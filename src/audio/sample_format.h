#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "platform/result.h"

// Device sample formats: classifying a device's wave format, turning captured device frames into mono float
// samples and writing one float sample into a device sample slot.
namespace voice_audio {

enum class SampleKind : std::uint8_t { U8, I16, I24, I32, F32, F64 };

// A classified device format.
struct FormatInfo {
  std::size_t channels = 0;
  std::size_t frame_bytes = 0;
  std::size_t sample_bytes = 0;
  std::uint32_t rate = 0;
  std::uint16_t tag = 0;
  std::uint16_t bits = 0;
  SampleKind kind = SampleKind::U8;
  friend bool operator==(const FormatInfo&, const FormatInfo&) = default;
};

// The format, or an upper-case code naming what cannot be handled.
platform::Result<FormatInfo> classify_format(const platform::audio_device::WaveFormat* format);

// Appends one mono sample per device frame to `out` (nothing on an error); the number of frames done.
platform::Result<std::size_t> append_mono_f32(const std::uint8_t* data, std::size_t length, std::size_t frames,
                                              const FormatInfo& format, std::vector<float>& out);

// Overwrites the first bytes of `slot` with the encoded sample; the slot holds at least the kind's width.
void write_sample(std::uint8_t* slot, SampleKind kind, double value);

}  // namespace voice_audio
