/*
 * Synthesizes a ring from two sine tones and streams it to a render endpoint on a thread of its
 * own. The start function spawns the thread, which prepares audio, opens the endpoint and then
 * keeps topping up the device buffer until its stop is requested. Setup and streaming return the
 * first failure as text, which the thread stores in the slot it shares with the ring object; an
 * ordinary stop leaves that slot empty.
 */
#include "audio/ring_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numbers>

#include "audio/sample_format.h"

namespace voice_audio {

namespace ad = platform::audio_device;
using platform::Error;
using namespace std::chrono_literals;

// Volume 70 gives 0.7 * 0.16 = 0.112. Two sines are summed under this gain, so a sample can reach
// twice the value, 0.32 at full volume.
double ring_gain(std::uint8_t volume) { return std::min<double>(volume, 100) / 100.0 * kRingPeak; }

double ring_envelope(double phase) {
  double x;
  if (phase < 0.5)
    x = phase;
  else if (phase >= 0.7 && phase < 1.2)
    x = phase - 0.7;
  else
    return 0.0;
  // Takes the nearer burst end as the limit: x = 0.004 gives 0.4, x = 0.25 is clamped to 1, x =
  // 0.495 gives 0.5. Without the ramps each burst would begin and end with a click.
  return std::clamp(std::min(x / kRingRamp, (0.5 - x) / kRingRamp), 0.0, 1.0);
}

// The sines run on the total time while only the envelope uses the position in the period: at
// 48000 Hz, frame 158400 is t = 3.3 and phase 0.3, inside the first burst. `rate` must not be
// zero.
double ring_value(std::uint64_t n, std::uint32_t rate, double gain) {
  double t = static_cast<double>(n) / rate;
  double phase = std::fmod(t, kRingPeriod);
  double envelope = ring_envelope(phase);
  constexpr double two_pi = 2 * std::numbers::pi;
  return (std::sin(two_pi * kRingLow * t) + std::sin(two_pi * kRingHigh * t)) * envelope * gain;
}

std::uint32_t ring_chunk(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

namespace {

// Plays until `stop`; nullopt when it ends without an error.
std::optional<std::string> play(const std::optional<Endpoint>& endpoint, double gain, const std::stop_token& stop) {
  auto e = enumerator();
  if (!e) return e.error().text();
  std::unique_ptr<ad::Device> device;
  if (!endpoint) {
    auto d = (*e)->default_output();
    if (!d) return d.error().text();
    device = std::move(*d);
  } else {
    auto d = (*e)->device(endpoint->id);
    // A chosen endpoint that cannot be opened ends the ring with this message; there is no fall
    // back to the default output.
    if (!d || !*d) return "Ringing output unavailable: " + endpoint->name + ". Choose another ringing output.";
    device = std::move(*d);
  }
  auto client = device->activate();
  if (!client) return client.error().text();
  auto mix = (*client)->mix_format();
  if (!mix) return mix.error().text();
  auto info = classify_format(&*mix);
  if (!info) return info.error().text();
  // The rate is the divisor in `ring_value`, so zero has to be refused before streaming.
  if (mix->rate == 0) return "Ringing output has invalid sample rate";
  if (auto r = (*client)->initialize(0, kRingBufferDuration, *mix); !r) return r.error().text();
  auto render = (*client)->render_service();
  if (!render) return render.error().text();
  auto buffer_frames = (*client)->buffer_size();
  if (!buffer_frames) return buffer_frames.error().text();
  if (stop.stop_requested()) return std::nullopt;
  if (auto r = (*client)->start(); !r) return r.error().text();
  // Declared after `client`, so on an early return the stream is stopped before the client is
  // destroyed.
  Started started(client->get());

  const std::uint32_t rate = mix->rate;
  const std::uint32_t chunk = ring_chunk(rate);
  std::uint64_t n = 0;
  bool first = true;
  while (!stop.stop_requested()) {
    if (!first) std::this_thread::sleep_for(3ms);
    first = false;
    if (stop.stop_requested()) break;
    auto padding = (*client)->current_padding();
    if (!padding) return padding.error().text();
    // With a buffer of 1440 frames and chunks of 480, a padding of 1200 leaves room for 240. The
    // comparison comes first because the unsigned subtraction would wrap.
    std::uint32_t room = *buffer_frames > *padding ? std::min(*buffer_frames - *padding, chunk) : 0;
    if (*padding >= *buffer_frames) continue;
    auto buffer = (*render)->get_buffer(room);
    if (!buffer) return buffer.error().text();
    if (*buffer == nullptr) {
      (void)(*render)->release_buffer(room, ad::BUFFERFLAGS_SILENT);
      return "Ringing buffer unavailable";
    }
    for (std::uint32_t f = 0; f < room; ++f) {
      double value = ring_value(n, rate, gain);
      for (std::size_t c = 0; c < info->channels; ++c) {
        write_sample(*buffer + f * info->frame_bytes + c * info->sample_bytes, info->kind, value);
      }
      // Counts frames handed to the device, not time or samples, so a pass that finds the buffer
      // full skips nothing and the pitch does not depend on the channel count.
      ++n;
    }
    if (auto r = (*render)->release_buffer(room, 0); !r) return r.error().text();
  }
  // Stopped explicitly to report a failure, which the destructor of `started` would discard.
  if (auto r = (*client)->stop(); !r) return r.error().text();
  if (auto r = (*client)->reset(); !r) return r.error().text();
  return std::nullopt;
}

void run_ring(std::optional<Endpoint> endpoint, std::uint8_t volume, const std::stop_token& stop,
              const std::shared_ptr<ErrorSlot>& error) {
  try {
    double gain = ring_gain(volume);
    std::optional<std::string> failure;
    if (auto init = initialize(); !init) {
      failure = init.error().text();
    } else {
      failure = play(endpoint, gain, stop);
      // By now `play` has returned and destroyed its client, device and enumerator, which must not
      // outlive the thread's audio setup.
      uninitialize();
    }
    if (failure) error->set(std::move(*failure));
  } catch (...) {
    // A failure inside the thread ends it silently.
  }
}

}  // namespace

RingOutput RingOutput::start(std::optional<Endpoint> endpoint, std::uint8_t volume) {
  RingOutput out;
  out.error = std::make_shared<ErrorSlot>();
  // Its own stop ends the playing; its waits on the sound server follow the stop of the thread that starts it
  // (the call worker, the ring thread), not its own end: a ring dropped after its pause still reports what the
  // server did.
  auto thread = platform::OwnedThread::start([endpoint = std::move(endpoint), volume, error = out.error,
                                              starter = platform::current_stop()](std::stop_token own) mutable {
    platform::StopScope follow(std::move(starter));
    run_ring(std::move(endpoint), volume, own, error);
  });
  // Failing to create the thread is not reported through `error`; it ends the process.
  if (!thread) {
    std::fputs("the ring output thread could not be started\n", stderr);
    std::abort();
  }
  out.thread_ = std::move(*thread);
  return out;
}

}  // namespace voice_audio
