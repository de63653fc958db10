// Against a real sound server: the device list, capture from the microphone, playback to the headset and the
// ring cadence, each measured on the server's own devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/endpoints.h"
#include "audio/ring_output.h"
#include "audio/sample_format.h"
#include "audio/sidetone_level.h"
#include "platform/audio_device.h"
#include "platform/owned_thread.h"
#include "support/pulse_relay.h"
#include "support/pulse_server.h"
#include "support/sound_io.h"
#include "support/subprocess.h"

namespace {

namespace ad = platform::audio_device;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::frequency;
using test_support::play_tone;
using test_support::record;
using test_support::rms;

class OnSoundServer : public test_support::PulseTest {
 protected:
  // Waits until the sink `name` plays at least `count` streams.
  static bool streams_reach(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
    // pactl lists a stream with its sink's index, not its name, so each try first looks up the
    // index and then counts the streams that carry it.
    return test_support::wait_until([&] {
      std::string sink;
      for (const auto& line : lines(server().tool({"/usr/bin/pactl", "list", "short", "sinks"}).out))
        if (field(line, 1) == name) sink = field(line, 0);
      // A sink not found leaves the index empty and counts nothing. Without the check for that, a
      // line too short to have the field would match, since field() returns an empty string for
      // it.
      std::size_t streams = 0;
      for (const auto& line : lines(server().tool({"/usr/bin/pactl", "list", "short", "sink-inputs"}).out))
        if (!sink.empty() && field(line, 1) == sink) ++streams;
      return streams >= count;
    }, limit, 20ms);
  }

 private:
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The tab-separated field `n` of a short listing's line.
  static std::string field(const std::string& line, std::size_t n) {
    std::istringstream in(line);
    std::string f;
    // Each pass overwrites f, so after n + 1 reads it holds field n. With n = 1, a line of 3,
    // spare and more fields gives spare.
    for (std::size_t i = 0; i <= n; ++i)
      if (!std::getline(in, f, '\t')) return {};
    return f;
  }
};

TEST_F(OnSoundServer, TheDeviceListShowsTheServersDevicesWithTheirDescriptions) {
  auto listed = voice_audio::devices();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // These are references into listed, which is assigned again further down, so the later checks go
  // through listed itself.
  auto& [microphones, outputs] = *listed;
  EXPECT_EQ(microphones, (std::vector<voice_audio::Endpoint>{{"source:microphone", "Test Microphone"}}))
      << "monitors are not microphones";
  // The sink that feeds the microphone is an ordinary output to the server and is listed like the
  // others.
  EXPECT_EQ(outputs, (std::vector<voice_audio::Endpoint>{{"sink:headset", "Test Headset"},
                                                         {"sink:ringer", "Test Ringer"},
                                                         {"sink:microphone_feed", "Test Microphone Feed"}}));

  ASSERT_TRUE(server().add_microphone("alice_mic", "Test Microphone"));
  ASSERT_TRUE(server().add_sink("alice_headset", "Alice Headset", 48000, 2, "float32le"));
  listed = voice_audio::devices();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->first.size(), 2u) << "two microphones of the same name are both listed";
  EXPECT_EQ(listed->first[1], (voice_audio::Endpoint{"source:alice_mic", "Test Microphone"}));
  EXPECT_EQ(listed->second.back(), (voice_audio::Endpoint{"sink:alice_headset", "Alice Headset"}));
}

TEST_F(OnSoundServer, DevicesReportTheirNativeFormatAndRefuseOthersWithoutConversion) {
  auto e = ad::create_enumerator();
  ASSERT_TRUE(e.ok()) << e.error().text();
  auto headset = (*e)->device("sink:headset");
  ASSERT_TRUE(headset.ok());
  EXPECT_EQ(*(*headset)->state(), ad::STATE_ACTIVE);
  auto client = (*headset)->activate();
  auto mix = (*client)->mix_format();
  ASSERT_TRUE(mix.ok());
  EXPECT_EQ(*mix, ad::extensible_format(ad::SUBTYPE_IEEE_FLOAT, 2, 48000, 32, 32));
  auto mono = ad::simple_format(ad::FORMAT_IEEE_FLOAT, 1, 48000, 32);
  // Without flags the device takes only its own format, and mono does not match its two channels.
  auto refused = (*client)->initialize(0, 1000000, mono);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "The requested stream format is not supported (0x88890008)");
  // The same client accepts the same format once conversion is asked for, so a refused initialize
  // leaves it usable.
  ASSERT_TRUE((*client)->initialize(ad::STREAMFLAGS_AUTOCONVERTPCM, 1000000, mono).ok());
  EXPECT_GT(*(*client)->buffer_size(), 0u);

  auto ringer = (*e)->device("sink:ringer");
  // The ringer differs from the headset in rate and sample type, so the format must be read from
  // each device.
  EXPECT_EQ(*(*(*ringer)->activate())->mix_format(), ad::extensible_format(ad::SUBTYPE_PCM, 2, 44100, 16, 16));
  auto unknown = (*e)->device("sink:nowhere");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "Element not found. (0x80070490)");
  EXPECT_EQ(*(*(*e)->default_output())->id(), "sink:headset");
}

TEST_F(OnSoundServer, AToneIntoTheMicrophoneArrivesAsFramesOfItsFrequency) {
  // Plays until the thread is joined, so the tone covers the whole measurement.
  auto tone = platform::OwnedThread::start(
      [](std::stop_token stop) { play_tone("sink:microphone_feed", 1000.0, 0.5, stop); });
  ASSERT_TRUE(tone) << tone.error().text();
  auto audio = voice_audio::Audio::start({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}});
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  auto rx = audio->take_capture();
  std::vector<float> samples;
  std::size_t frames = 0;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < 1500ms) {
    voice_audio::Frame f;
    // The clock ends the loop, so a capture that delivers nothing fails on the frame count below
    // instead of hanging here.
    if (rx->recv_for(f, 10ms) != platform::RecvResult::Received) continue;
    ASSERT_EQ(f.size(), 960u);
    // Frames of the first 500 ms are received but not counted, which leaves one second, or 48000 /
    // 960 = 50 frames, without the start of the streams.
    if (Clock::now() - t0 < 500ms) continue;
    ++frames;
    samples.insert(samples.end(), f.begin(), f.end());
  }
  tone->join();
  EXPECT_NEAR(static_cast<double>(frames), 50.0, 4.0) << "frames per second";
  EXPECT_NEAR(frequency(samples, 48000), 1000.0, 3.0);
  // A sine's RMS is its peak divided by the square root of 2, here 0.5 / 1.414 = 0.354.
  EXPECT_NEAR(rms(samples), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_FALSE(audio->error->get().has_value());
}

TEST_F(OnSoundServer, QueuedFramesComeOutOnTheHeadsetMonitor) {
  auto audio = voice_audio::Audio::start({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}});
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  // Read while the recorder still runs, hence atomic; rate and heard are plain because they are
  // read only after the thread has ended.
  std::atomic<bool> recording{false};
  std::uint32_t rate = 0;
  std::vector<float> heard;
  auto recorder = platform::OwnedThread::start(
      [&](std::stop_token) { heard = record("source:headset.monitor", 1800ms, &rate, &recording); });
  ASSERT_TRUE(recorder) << recorder.error().text();
  EXPECT_TRUE(test_support::wait_until([&] { return recording.load(); }, 10s, 1ms)) << "the recorder did not start";
  std::uint64_t n = 0;
  auto next = Clock::now();
  for (int i = 0; i < 75; ++i) {
    voice_audio::Frame f(960);
    for (auto& v : f)
      v = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 600.0 * static_cast<double>(n++) / 48000));
    (void)audio->playback.try_send(std::move(f));
    // Sleeping until fixed times keeps late wake-ups from adding up. 75 frames of 20 ms make 1.5
    // s, which fits into the 1.8 s recorded.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(recorder->wait_for(60s)) << "the recording did not end";
  ASSERT_EQ(rate, 48000u);
  // Silence before and after the tone would lower the RMS, so zero samples are left out.
  std::vector<float> loud;
  for (float v : heard)
    if (std::fabs(v) > 0.0f) loud.push_back(v);
  ASSERT_GT(loud.size(), 48000u) << "at least a second of the tone";
  EXPECT_NEAR(frequency(loud, 48000), 600.0, 2.0);
  EXPECT_NEAR(rms(loud), 0.4 / std::sqrt(2.0), 0.03);
}

TEST_F(OnSoundServer, TheRingCadenceOnTheRingerMonitor) {
  std::atomic<bool> recording{false};
  std::uint32_t rate = 0;
  std::vector<float> heard;
  auto recorder = platform::OwnedThread::start(
      [&](std::stop_token) { heard = record("source:ringer.monitor", 4200ms, &rate, &recording); });
  ASSERT_TRUE(recorder) << recorder.error().text();
  EXPECT_TRUE(test_support::wait_until([&] { return recording.load(); }, 10s, 1ms)) << "the recorder did not start";
  // Silence ahead of the ring puts the first burst's start inside the recording.
  std::this_thread::sleep_for(100ms);
  {
    auto ring = voice_audio::RingOutput::start(voice_audio::Endpoint{"sink:ringer", "Test Ringer"}, 100);
    std::this_thread::sleep_for(3800ms);
    EXPECT_FALSE(ring.error->get().has_value()) << *ring.error->get();
  }
  ASSERT_TRUE(recorder->wait_for(60s)) << "the recording did not end";
  ASSERT_EQ(rate, 44100u);
  // Loud 5 ms blocks mark the bursts.
  const std::size_t block = rate / 200;
  std::vector<bool> on;
  // 44100 / 200 is cut to 220 samples, slightly under 5 ms, yet each block counts as 0.005 s
  // below. So 3.0 s reads as about 3.007 s, within the 0.03 allowed.
  for (std::size_t at = 0; at + block <= heard.size(); at += block) {
    std::vector<float> b(heard.begin() + static_cast<std::ptrdiff_t>(at),
                         heard.begin() + static_cast<std::ptrdiff_t>(at + block));
    on.push_back(rms(b) > 0.02);
  }
  std::vector<std::pair<double, double>> bursts;  // start and end in seconds
  for (std::size_t i = 0; i < on.size(); ++i) {
    // A burst opens at a loud block after a quiet one, or at the start, and closes at the next
    // quiet block; back() is valid there because the loud block before it opened an entry. A burst
    // still sounding at the end of the recording keeps 0 as its end.
    if (on[i] && (i == 0 || !on[i - 1])) bursts.push_back({i * 0.005, 0});
    if (!on[i] && i > 0 && on[i - 1]) bursts.back().second = i * 0.005;
  }
  ASSERT_GE(bursts.size(), 3u) << "two bursts, then the next period";
  // Times count from the first burst, as the delay until the output opens varies. The cadence is
  // 0.5 s on, 0.2 s off, 0.5 s on, then silence until 3.0 s.
  double t0 = bursts[0].first;
  EXPECT_NEAR(bursts[0].second - t0, 0.5, 0.03);
  EXPECT_NEAR(bursts[1].first - t0, 0.7, 0.03);
  EXPECT_NEAR(bursts[1].second - t0, 1.2, 0.03);
  EXPECT_NEAR(bursts[2].first - t0, 3.0, 0.03);
  double peak = 0;
  for (float v : heard) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  EXPECT_NEAR(peak, 0.32, 0.01);
}

TEST_F(OnSoundServer, AHeadsetUnpluggedDuringTheCallEndsTheAudioWithAnError) {
  ASSERT_TRUE(server().add_sink("spare", "Spare Headset", 48000, 2, "s16le"));
  auto audio = voice_audio::Audio::start({{"source:microphone", "Test Microphone"}, {"sink:spare", "Spare Headset"}});
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  // Call audio and ring output each open a stream on this sink, hence the count of 2 below, and
  // each has to notice the loss itself.
  auto ring = voice_audio::RingOutput::start(voice_audio::Endpoint{"sink:spare", "Spare Headset"}, 70);
  // Unplugged once both streams play (the ring output opens its stream on its own thread, slowly in a slow run).
  ASSERT_TRUE(streams_reach("spare", 2, 5s));
  ASSERT_TRUE(server().remove_sink("spare"));
  (void)test_support::wait_until([&] { return audio->error->get() && ring.error->get(); }, 3s, 5ms);
  EXPECT_EQ(audio->error->get(), "The audio endpoint device has been unplugged (0x88890004)");
  EXPECT_EQ(ring.error->get(), "The audio endpoint device has been unplugged (0x88890004)");
}

// The headset goes away after the client has looked at it and before the server has opened its stream: the
// server then knows no such device, and the caller still hears that the headset was unplugged.
TEST_F(OnSoundServer, AHeadsetUnpluggedWhileItsStreamOpensIsReportedAsUnplugged) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const voice_audio::Endpoint&)> open;  // the error seen
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ring output",
       [](const voice_audio::Endpoint& out) {
         // The ring output reports from its own thread, so its slot has to be polled; the call
         // audio below gets the loss as the error of start(), with the device named in front.
         auto ring = voice_audio::RingOutput::start(out, 70);
         (void)test_support::wait_until([&] { return ring.error->get().has_value(); }, 3s, 2ms);
         return ring.error->get();
       },
       "The audio endpoint device has been unplugged (0x88890004)"},
      {"call audio",
       [](const voice_audio::Endpoint& out) -> std::optional<std::string> {
         auto audio = voice_audio::Audio::start({{"source:microphone", "Test Microphone"}, out});
         if (audio) return std::nullopt;
         return audio.error().text();
       },
       "Audio initialization failed for Spare Headset: The audio endpoint device has been unplugged (0x88890004)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added in each case, because the relay's callback removed it in the one before.
    ASSERT_TRUE(server().add_sink("spare", "Spare Headset", 48000, 2, "s16le"));
    // The relay takes the bare socket path, so unix:/a becomes /a. The callback takes the sink
    // away while the relay holds a request back, which fixes the order that the test needs.
    test_support::PulseRelay relay(server().address().substr(std::string_view("unix:").size()),
                                   [] { ASSERT_TRUE(server().remove_sink("spare")); });
    ASSERT_TRUE(relay.ready());
    EXPECT_EQ(c.open({"sink:spare", "Spare Headset"}), c.error);
    EXPECT_TRUE(relay.held_one()) << "the stream was opened through the relay";
  }
}

TEST_F(OnSoundServer, AnUnknownSavedDeviceIsReportedByName) {
  auto audio = voice_audio::Audio::start({{"source:unplugged", "Old Mic"}, {"sink:headset", "Test Headset"}});
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text(), "Selected device unavailable: Old Mic. Choose it again in Audio settings.");
  // start() returns a ring output even for a missing device; the failure appears in its error
  // slot.
  auto ring = voice_audio::RingOutput::start(voice_audio::Endpoint{"sink:gone", "Old Bell"}, 70);
  (void)test_support::wait_until([&] { return ring.error->get().has_value(); }, 2s, 2ms);
  EXPECT_EQ(ring.error->get(), "Ringing output unavailable: Old Bell. Choose another ringing output.");
}

}  // namespace
