/*
 * Streams are opened through enumerator_on() and open_stream(), which record() and play_signal()
 * share; the other players only fix some of play_signal()'s arguments. Recording turns device
 * packets into mono floats, and playing writes a computed sine into all channels. The measuring
 * functions work on such mono samples and need no device. Failures end in an empty result or a
 * silent return, so a caller has to check what it got.
 */
#include "support/sound_io.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

namespace test_support {

platform::Result<std::unique_ptr<platform::audio_device::Enumerator>> enumerator_on(const std::string& server) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Declared after the lock, so it is destroyed before the lock is released and no other caller
  // here meets the changed variable.
  std::optional<EnvGuard> named;
  if (!server.empty()) named.emplace("PULSE_SERVER", server);
  return platform::audio_device::create_enumerator();
}

// The duration counts units of 100 ns: record() passes 1000000 for 100 ms, play_signal()
// 20'000'000 for 2 s.
std::optional<OpenStream> open_stream(const std::string& id, std::int64_t buffer_duration,
                                     const std::string& server) {
  auto e = enumerator_on(server);
  if (!e) return std::nullopt;
  auto device = (*e)->device(id);
  if (!device) return std::nullopt;
  auto client = (*device)->activate();
  if (!client) return std::nullopt;
  auto mix = (*client)->mix_format();
  if (!mix) return std::nullopt;
  auto info = voice_audio::classify_format(&*mix);
  if (!info || !(*client)->initialize(0, buffer_duration, *mix)) return std::nullopt;
  return OpenStream{std::move(*client), *mix, *info};
}

std::vector<float> record(const std::string& id, std::chrono::milliseconds span, std::uint32_t* rate,
                          std::atomic<bool>* recording, const std::string& server) {
  std::vector<float> out;
  auto stream = open_stream(id, 1000000, server);
  if (!stream) return out;
  auto& client = stream->client;
  auto* info = &stream->info;
  if (rate != nullptr) *rate = stream->mix.rate;
  auto capture = client->capture_service();
  if (!capture || !client->start()) return out;
  if (recording != nullptr) *recording = true;
  // The span is counted from after the start, so the time spent opening the device does not
  // shorten the recording.
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    // The drain stops at the deadline too: on a slow machine packets can arrive as fast as they are read.
    while (std::chrono::steady_clock::now() < end) {
      auto n = (*capture)->next_packet_size();
      // Leaves only the inner loop: an empty queue or a failed query leads to the 5 ms sleep and
      // another try until the deadline.
      if (!n || *n == 0) break;
      auto p = (*capture)->get_buffer();
      if (!p) break;
      (void)voice_audio::append_mono_f32(p->data, p->frames * info->frame_bytes, p->frames, *info, out);
      (void)(*capture)->release_buffer(p->frames);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

void play_signal(const std::string& id, double frequency, double amplitude, const std::stop_token& stop,
                        bool bursts, const std::string& server) {
  auto stream = open_stream(id, 20'000'000, server);
  if (!stream) return;
  auto& client = stream->client;
  const auto& mix = stream->mix;
  const auto& info = stream->info;
  auto render = client->render_service();
  auto size = client->buffer_size();
  if (!render || !size || !client->start()) return;
  // 100 ms of frames, 4800 at a rate of 48000, but never more than the whole buffer, or the free
  // space below could never reach one piece.
  const std::uint32_t piece = std::min(mix.rate / 10, *size);
  // Runs on across pieces, so the sine's phase has no jump where one piece meets the next.
  std::uint64_t n = 0;
  while (!stop.stop_requested()) {
    auto padding = client->current_padding();
    if (!padding) return;
    // Free space is the buffer less what is queued; the min keeps the unsigned subtraction from
    // wrapping if the padding exceeds the size.
    if (*size - std::min(*padding, *size) >= piece) {
      auto buf = (*render)->get_buffer(piece);
      if (!buf) return;
      for (std::uint32_t f = 0; f < piece; ++f, ++n) {
        // With bursts at 48000, frames 0 to 479 of each 48000 sound and the rest are zeros.
        const bool on = !bursts || n % mix.rate < mix.rate / 100;
        const double v =
            on ? amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / mix.rate) : 0;
        for (std::size_t c = 0; c < info.channels; ++c)
          voice_audio::write_sample(*buf + f * info.frame_bytes + c * info.sample_bytes, info.kind, v);
      }
      (void)(*render)->release_buffer(piece, 0);
      // Tries for another piece at once, so the buffer is filled up before the loop starts to
      // sleep.
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void play_tone(const std::string& id, double frequency, double amplitude, const std::stop_token& stop) {
  play_signal(id, frequency, amplitude, stop, false);
}

void play_tone_on(const std::string& server, const std::string& id, double frequency, double amplitude,
                         const std::stop_token& stop) {
  play_signal(id, frequency, amplitude, stop, false, server);
}

void play_bursts(const std::string& id, double frequency, double amplitude, const std::stop_token& stop) {
  play_signal(id, frequency, amplitude, stop, true);
}

// Whole periods between the first and last crossing are divided by the time they took. Crossings
// at 10, 58 and 106 with rate 48000 give 2 * 48000 / 96 = 1000 Hz. Fewer than three crossings give
// 0.
double crossing_frequency(const float* x, std::size_t n, double rate) {
  std::vector<double> t;
  // A straight line between the two samples places the crossing: -0.25 at index 4 and 0.75 at
  // index 5 give 4 + 0.25 = 4.25.
  for (std::size_t i = 1; i < n; ++i)
    if (x[i - 1] < 0 && x[i] >= 0) t.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  if (t.size() < 3) return 0;
  return static_cast<double>(t.size() - 1) * rate / (t.back() - t.front());
}

double frequency(const std::vector<float>& x, double rate) {
  const auto block = static_cast<std::size_t>(rate / 10);
  std::vector<double> per_block;
  for (std::size_t at = 0; at + block <= x.size(); at += block) per_block.push_back(crossing_frequency(&x[at], block, rate));
  // A recording shorter than one block is measured as a whole; otherwise samples after the last
  // full block are left out.
  if (per_block.empty()) return crossing_frequency(x.data(), x.size(), rate);
  std::sort(per_block.begin(), per_block.end());
  return per_block[per_block.size() / 2];
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Correlates a block with a cosine and a sine at the frequency, which yields the amplitude there
// whatever the phase. That tone's power, amplitude squared over two, is then divided by the
// block's mean square. A sine of amplitude 0.5 over whole periods gives 0.125 / 0.125 = 1.
double tone_share(const std::vector<float>& x, double rate, double frequency) {
  const std::size_t block = static_cast<std::size_t>(rate / 10);
  std::vector<double> shares;
  for (std::size_t at = 0; at + block <= x.size(); at += block) {
    double re = 0, im = 0, energy = 0;
    for (std::size_t n = 0; n < block; ++n) {
      const double v = x[at + n];
      const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
      re += v * std::cos(phase);
      im -= v * std::sin(phase);
      energy += v * v;
    }
    const double amplitude = 2 * std::sqrt(re * re + im * im) / static_cast<double>(block);
    // A block of pure zeros has no energy to divide by and counts as 0.
    shares.push_back(energy > 0 ? amplitude * amplitude / 2 / (energy / static_cast<double>(block)) : 0);
  }
  if (shares.empty()) return 0;
  std::sort(shares.begin(), shares.end());
  return shares[shares.size() / 2];
}

}  // namespace test_support
