/*
 * Builds wave format descriptions and decides which audio backend a new enumerator comes from. The
 * backend choice is one process-wide factory behind a mutex: while it is empty, the sound server
 * is used.
 */
#include "platform/audio_device.h"

#include <mutex>

namespace platform::audio_device {

namespace {

std::mutex factory_mutex;
EnumeratorFactory installed_factory;

// Counts without a customary layout get their lowest bits set, so 3 channels give 0x7. From 32 up
// the full mask is returned directly, because shifting a 32-bit value by 32 or more is undefined.
std::uint32_t usual_channel_mask(std::uint16_t channels) {
  switch (channels) {
    case 1:
      return 0x4;  // front centre
    case 2:
      return 0x3;  // front left, front right
    case 4:
      return 0x33;  // quad
    case 6:
      return 0x3F;  // 5.1
    case 8:
      return 0x63F;  // 7.1
    default:
      return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
  }
}

}  // namespace

WaveFormat simple_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  WaveFormat f;
  f.tag = tag;
  f.channels = channels;
  f.rate = rate;
  f.bits = bits;
  // Bits round up to whole bytes per sample: 24-bit stereo gives 3 * 2 = 6 bytes a frame, and
  // 288000 bytes a second at 48000 Hz.
  f.block_align = static_cast<std::uint16_t>((bits + 7) / 8 * channels);
  f.bytes_per_second = rate * f.block_align;
  return f;
}

WaveFormat extensible_format(const Guid& sub_format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             std::uint16_t valid_bits) {
  WaveFormat f = simple_format(FORMAT_EXTENSIBLE, channels, rate, bits);
  f.extra_size = 22;
  f.valid_bits = valid_bits;
  f.channel_mask = usual_channel_mask(channels);
  f.sub_format = sub_format;
  return f;
}

// Nothing to prepare per thread here: each enumerator owns its own connection.
Status initialize_thread() { return {}; }
void uninitialize_thread() {}

Result<std::unique_ptr<Enumerator>> create_enumerator() {
  EnumeratorFactory factory;
  {
    std::lock_guard lock(factory_mutex);
    factory = installed_factory;
  }
  // The copy is called after the lock is released, so a factory may itself install another one
  // without deadlocking.
  if (factory) return factory();
  return create_pulse_enumerator();
}

void set_enumerator_factory(EnumeratorFactory factory) {
  std::lock_guard lock(factory_mutex);
  installed_factory = std::move(factory);
}

}  // namespace platform::audio_device
