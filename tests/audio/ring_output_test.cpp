// The ring tone and the ring output against the audio double.
#include "audio/ring_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "audio/sample_format.h"
#include "platform/audio_device_double.h"
#include "support/subprocess.h"

namespace {

namespace ad = platform::audio_device;
using namespace std::chrono_literals;
using voice_audio::RingOutput;

// The points follow one 3 s cadence: two bursts, 0 to 0.5 s and 0.7 to 1.2 s, each with a 10 ms
// linear ramp at both ends. So 0.005 is halfway up the first ramp and gives 0.5, and 0.495 is
// halfway down. The last points lie in the long pause.
TEST(RingTone, EnvelopeAtItsSamplePoints) {
  const std::pair<double, double> points[] = {
      {0.0, 0.0}, {0.005, 0.5}, {0.01, 1.0}, {0.25, 1.0},  {0.495, 0.5}, {0.5, 0.0}, {0.6, 0.0},
      {0.7, 0.0}, {0.705, 0.5}, {0.95, 1.0}, {1.195, 0.5}, {1.2, 0.0},   {2.0, 0.0}, {2.999, 0.0},
  };
  // A tolerance is needed because differences such as 0.705 - 0.7 are not exact in binary.
  for (auto [phase, envelope] : points) EXPECT_NEAR(voice_audio::ring_envelope(phase), envelope, 1e-9) << phase;
}

TEST(RingTone, ValuesFollowTheCadenceAndTheGain) {
  // The gain grows linearly up to 0.16 at volume 100 (50 gives 0.08) and stays there above it, so
  // 255 must not ring louder.
  const double gain = voice_audio::ring_gain(100);
  EXPECT_DOUBLE_EQ(gain, 0.16);
  EXPECT_DOUBLE_EQ(voice_audio::ring_gain(255), 0.16);
  EXPECT_DOUBLE_EQ(voice_audio::ring_gain(50), 0.08);
  EXPECT_DOUBLE_EQ(voice_audio::ring_gain(0), 0.0);
  const std::uint32_t rate = 48000;
  double peak = 0;
  // 3 * 48000 * 2 is 288000 frames, two whole cadences, so the second pass shows that the pattern
  // repeats.
  for (std::uint64_t n = 0; n < 3 * rate * 2; ++n) {
    double t = static_cast<double>(n) / rate;
    double phase = std::fmod(t, 3.0);
    double v = voice_audio::ring_value(n, rate, gain);
    bool silent = (phase >= 0.5 && phase < 0.7) || phase >= 1.2;
    // Pauses are compared exactly: a tiny residue would still be a signal. ASSERT ends the test at
    // the first wrong frame instead of reporting thousands.
    if (silent) {
      ASSERT_EQ(v, 0.0) << "t=" << t;
    }
    peak = std::max(peak, std::fabs(v));
  }
  // Two sines of at most 1 each, times 0.16, cannot exceed 0.32. A peak above 0.3 needs both tones
  // near their tops together at almost full envelope.
  EXPECT_LE(peak, 0.32);
  EXPECT_GT(peak, 0.3);
  // 0.25 s into the first burst: full envelope.
  std::uint64_t n = rate / 4;
  double t = 0.25;
  double expected = (std::sin(2 * std::numbers::pi * 440 * t) + std::sin(2 * std::numbers::pi * 480 * t)) * gain;
  EXPECT_NEAR(voice_audio::ring_value(n, rate, gain), expected, 1e-12);
  EXPECT_EQ(voice_audio::ring_value(n, rate, 0.0), 0.0);
}

// A chunk is the rate divided by 100 with the fraction dropped: 22050 gives 220, not 220.5. Rate 1
// would give 0 and is raised to 1, as a chunk of no frames would make no progress.
TEST(RingTone, ChunkIsTenMillisecondsAndAtLeastOneFrame) {
  const std::pair<std::uint32_t, std::uint32_t> chunks[] = {{48000, 480}, {44100, 441}, {22050, 220}, {8000, 80},
                                                            {199, 1},     {100, 1},     {1, 1}};
  for (auto [rate, chunk] : chunks) EXPECT_EQ(voice_audio::ring_chunk(rate), chunk) << rate;
}

class RingOnDouble : public ::testing::Test {
 protected:
  void SetUp() override { audio->install(); }
  void TearDown() override { ad::DoubleAudio::uninstall(); }
  void add_output(const std::string& id, ad::WaveFormat mix) {
    audio->add({id, "Bell " + id, ad::Flow::Render, mix, ad::STATE_ACTIVE, std::nullopt, 0, {}});
  }
  std::vector<std::int16_t> channel16(const std::string& id, unsigned c) {
    auto r = audio->rendered(id);
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at + r->format.block_align <= r->bytes.size(); at += r->format.block_align) {
      std::int16_t v;
      std::memcpy(&v, r->bytes.data() + at + 2 * c, 2);
      out.push_back(v);
    }
    return out;
  }
  static std::optional<std::string> wait_error(RingOutput& r) {
    (void)test_support::wait_until([&] { return r.error->get().has_value(); }, 2s, 2ms);
    return r.error->get();
  }
  std::shared_ptr<ad::DoubleAudio> audio = ad::DoubleAudio::create();
};

TEST_F(RingOnDouble, A44kStereo16BitEndpointRingsInItsOwnFormat) {
  add_output("bell", ad::simple_format(ad::FORMAT_PCM, 2, 44100, 16));
  {
    // The inner scope ends the ring before the recording is read, so the stop and reset made on
    // dropping are in it.
    auto ring = RingOutput::start(voice_audio::Endpoint{"bell", "Bell bell"}, 255);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ring.error->get().has_value());
  }
  auto r = audio->rendered("bell");
  EXPECT_EQ(r->stream_flags, 0u);
  EXPECT_EQ(r->buffer_duration, 300000);
  EXPECT_TRUE(r->stopped);
  EXPECT_TRUE(r->reset) << "dropping stops and resets the client";
  ASSERT_FALSE(r->releases.empty());
  // One chunk at 44100 Hz is 441 frames. Later releases may be smaller, but the first has to be a
  // full chunk.
  for (auto n : r->releases) EXPECT_LE(n, 441u);
  EXPECT_EQ(r->releases.front(), 441u);
  auto left = channel16("bell", 0), right = channel16("bell", 1);
  EXPECT_EQ(left, right);
  // 4410 frames are 100 ms, well under the 300 ms slept, which leaves room for a slow start.
  ASSERT_GT(left.size(), 4410u);
  std::uint8_t slot[2];
  for (std::size_t n = 0; n < left.size(); ++n) {
    // The expected bytes go through the same encoder, with the capped gain for volume 255.
    // Counting n from the first frame across chunk borders shows that no frame is skipped,
    // repeated or restarted.
    voice_audio::write_sample(slot, voice_audio::SampleKind::I16, voice_audio::ring_value(n, 44100, 0.16));
    std::int16_t v;
    std::memcpy(&v, slot, 2);
    ASSERT_EQ(left[n], v) << n;
  }
}

TEST_F(RingOnDouble, ChunksFollowTheRate) {
  add_output("low", ad::simple_format(ad::FORMAT_PCM, 1, 22050, 16));
  add_output("tiny", ad::simple_format(ad::FORMAT_PCM, 1, 150, 16));
  {
    auto a = RingOutput::start(voice_audio::Endpoint{"low", "Bell low"}, 70);
    auto b = RingOutput::start(voice_audio::Endpoint{"tiny", "Bell tiny"}, 70);
    std::this_thread::sleep_for(200ms);
  }
  auto low = audio->rendered("low");
  auto tiny = audio->rendered("tiny");
  ASSERT_FALSE(low->releases.empty());
  ASSERT_FALSE(tiny->releases.empty());
  for (auto n : low->releases) EXPECT_LE(n, 220u);
  EXPECT_EQ(low->releases.front(), 220u);
  // 150 / 100 gives a chunk of one frame, so here the largest release is also the smallest
  // possible one and equality holds.
  for (auto n : tiny->releases) EXPECT_EQ(n, 1u);
}

TEST_F(RingOnDouble, VolumeZeroPlaysSilenceOnTheDefaultOutput) {
  add_output("first", ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  add_output("second", ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  audio->set_default_output("second");
  {
    // Without an endpoint the ring goes to the default output, which is the second one added, so
    // picking the first in the list would fail.
    auto ring = RingOutput::start(std::nullopt, 0);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(audio->rendered("first").has_value());
  auto samples = channel16("second", 0);
  // 4800 frames are 100 ms: volume 0 still has to stream frames, all of them zero.
  ASSERT_GT(samples.size(), 4800u);
  for (auto v : samples) ASSERT_EQ(v, 0);
}

TEST_F(RingOnDouble, FailuresEndUpInTheErrorSlot) {
  add_output("bell", ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  {
    auto ring = RingOutput::start(voice_audio::Endpoint{"gone", "Old Speaker"}, 70);
    EXPECT_EQ(wait_error(ring), "Ringing output unavailable: Old Speaker. Choose another ringing output.");
  }
  audio->null_buffers("bell");
  {
    auto ring = RingOutput::start(voice_audio::Endpoint{"bell", "Bell"}, 70);
    EXPECT_EQ(wait_error(ring), "Ringing buffer unavailable");
  }
  add_output("zero", ad::simple_format(ad::FORMAT_PCM, 2, 0, 16));
  {
    auto ring = RingOutput::start(voice_audio::Endpoint{"zero", "Zero"}, 70);
    EXPECT_EQ(wait_error(ring), "Ringing output has invalid sample rate");
  }
  auto odd = ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16);
  // Channels, width and alignment stay valid, so the tag is what gets refused.
  odd.tag = 0x0011;
  add_output("odd", odd);
  {
    auto ring = RingOutput::start(voice_audio::Endpoint{"odd", "Odd"}, 70);
    EXPECT_EQ(wait_error(ring), "MIX_FORMAT_TAG_UNSUPPORTED=0x0011");
  }
  add_output("pulled", ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  {
    auto ring = RingOutput::start(voice_audio::Endpoint{"pulled", "Pulled"}, 70);
    // The pause lets the ring get going, so the removal hits a stream in use and not its opening.
    std::this_thread::sleep_for(50ms);
    audio->remove("pulled");
    EXPECT_EQ(wait_error(ring), "The audio endpoint device has been unplugged (0x88890004)");
  }
  // Both calls are set to fail. The get_buffer error comes first and has to be the one in the
  // slot; the refused reset of the cleanup must not replace it.
  audio->fail("bell", "reset", platform::Error::system(platform::ErrorKind::System, "Reset refused", 0x88890007));
  audio->fail("bell", "get_buffer", platform::Error::system(platform::ErrorKind::System, "Busy", 0x8889000B));
  {
    auto ring = RingOutput::start(voice_audio::Endpoint{"bell", "Bell"}, 70);
    EXPECT_EQ(wait_error(ring), "Busy (0x8889000B)");
  }
}

TEST_F(RingOnDouble, AFailingFinalResetIsReported) {
  add_output("bell", ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  audio->fail("bell", "reset", platform::Error::system(platform::ErrorKind::System, "Reset refused", 0x88890007));
  std::shared_ptr<voice_audio::ErrorSlot> slot;
  {
    auto ring = RingOutput::start(voice_audio::Endpoint{"bell", "Bell"}, 70);
    // The reset happens while the ring is being dropped, so the test keeps its own shared pointer
    // to the slot and reads it after the scope.
    slot = ring.error;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(slot->get(), "Reset refused (0x88890007)");
}

}  // namespace
