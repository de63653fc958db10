#pragma once

// Playing and recording test signals on the sound server's devices, and measuring them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/sample_format.h"
#include "platform/audio_device.h"
#include "support/temp_dir.h"

namespace test_support {

// An enumerator on `server` ("unix:PATH"), or on the one PULSE_SERVER names when empty. The variable is read
// when the connection is made, so another server is named in it for that moment only, under one lock.
platform::Result<std::unique_ptr<platform::audio_device::Enumerator>> enumerator_on(const std::string& server);

// A shared-mode stream on a sound-server device, in the device's own format.
struct OpenStream {
  std::unique_ptr<platform::audio_device::Client> client;
  platform::audio_device::WaveFormat mix;
  voice_audio::FormatInfo info;
};

// Opens and initialises a stream on a device ("sink:NAME" or "source:NAME") of a server (see `enumerator_on`);
// none when any step fails.
std::optional<OpenStream> open_stream(const std::string& id, std::int64_t buffer_duration,
                                      const std::string& server = {});

// Records a source ("source:NAME", monitors too) in its own format, as mono, for a while; `rate` gets its
// rate and `recording` is set once it runs. Empty when it cannot be opened.
std::vector<float> record(const std::string& id, std::chrono::milliseconds span, std::uint32_t* rate = nullptr,
                          std::atomic<bool>* recording = nullptr, const std::string& server = {});

// Plays a sine into a sink ("sink:NAME") in its own format until `stop` is asked (the token of the thread it plays on); a microphone's feed sink makes the
// microphone hear it. With `bursts`, the tone sounds for 10 ms once a second.
// A null sink fed a few milliseconds at a time consumes a few hundred ppm fast, so over a long call the
// microphone runs ahead of the headset and the measured delay climbs: the signal goes in 100 ms pieces into a
// 2 s buffer (what is still queued is dropped at `stop`).
void play_signal(const std::string& id, double frequency, double amplitude, const std::stop_token& stop,
                 bool bursts, const std::string& server = {});
void play_tone(const std::string& id, double frequency, double amplitude, const std::stop_token& stop);
void play_tone_on(const std::string& server, const std::string& id, double frequency, double amplitude,
                  const std::stop_token& stop);
void play_bursts(const std::string& id, double frequency, double amplitude, const std::stop_token& stop);

// Frequency from interpolated upward zero crossings over one stretch of samples.
double crossing_frequency(const float* x, std::size_t n, double rate);

// The median of the frequencies of 100 ms blocks: a gap left by a test player that fell behind on a loaded
// machine spoils one block, not the figure.
double frequency(const std::vector<float>& x, double rate);

double rms(const std::vector<float>& x);

// The share of a recording's energy at one frequency, the median over blocks of 100 ms: a pure tone gives about
// 1, another frequency or silence about 0. A block spoilt by a concealed frame leaves the median alone; on a
// loaded machine the playback queue's trimming spoils more of them, so a clear majority is what counts.
double tone_share(const std::vector<float>& x, double rate, double frequency);

}  // namespace test_support
