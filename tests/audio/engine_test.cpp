// The call audio engine against the scripted audio double.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/audio_engine.h"
#include "audio/sidetone_level.h"
#include "platform/audio_device_double.h"
#include "support/subprocess.h"

namespace {

namespace ad = platform::audio_device;
using namespace std::chrono_literals;
using voice_audio::Audio;
using voice_audio::Frame;

// Microphone first, then output. The ids must match those in add_input and add_output; the names
// appear in the expected error texts.
const voice_audio::Selection kSelection{{"in", "Desk Microphone"}, {"out", "Desk Headset"}};

class EngineOnDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    // SIDETONE is global. A level left over from the mute test would mix the microphone into
    // output that other tests expect to be silent, so it is cleared before and after each test.
    voice_audio::SIDETONE = 0;
    audio->install();
  }
  void TearDown() override {
    ad::DoubleAudio::uninstall();
    voice_audio::SIDETONE = 0;
  }

  void add_input(ad::WaveFormat mix, ad::DoubleAudio::Signal signal = {}) {
    audio->add({"in", "Desk Microphone", ad::Flow::Capture, mix, ad::STATE_ACTIVE, std::nullopt, 0, std::move(signal)});
  }
  void add_output(ad::WaveFormat mix) {
    audio->add({"out", "Desk Headset", ad::Flow::Render, mix, ad::STATE_ACTIVE, std::nullopt, 0, {}});
  }
  // The constant 0.5 lets a test check a captured sample without knowing its position. The
  // output's frame is two 4-byte channels, 8 bytes, which the mute test divides by to turn byte
  // counts into indexes.
  void add_standard() {
    add_input(ad::extensible_format(ad::SUBTYPE_IEEE_FLOAT, 1, 48000, 32, 32),
              [](std::uint64_t, unsigned, std::uint32_t) { return 0.5; });
    add_output(ad::extensible_format(ad::SUBTYPE_IEEE_FLOAT, 2, 48000, 32, 32));
  }

  // Every frame arriving within `span`.
  static std::vector<Frame> collect(platform::Receiver<Frame>& rx, std::chrono::milliseconds span) {
    std::vector<Frame> frames;
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      Frame f;
      // The wait is short so that the loop overruns its span by little. A closed channel is not
      // told apart; the loop then runs on until the span is over.
      if (rx.recv_for(f, 5ms) == platform::RecvResult::Received) frames.push_back(std::move(f));
    }
    return frames;
  }

  // The float samples of channel `c` of a float render stream.
  std::vector<float> rendered_f32(unsigned c) {
    auto r = audio->rendered("out");
    std::vector<float> out;
    std::size_t frame = r->format.block_align;
    // Leaves out an incomplete frame at the end. In stereo float, channel 1 lies at bytes 4 to 7
    // of each 8; memcpy is used since the bytes need not be aligned for a float.
    for (std::size_t at = 0; at + frame <= r->bytes.size(); at += frame) {
      float v;
      std::memcpy(&v, r->bytes.data() + at + 4 * c, 4);
      out.push_back(v);
    }
    return out;
  }

  // Tests with several cases replace this with a new double per case, so that a scripted failure
  // does not carry over.
  std::shared_ptr<ad::DoubleAudio> audio = ad::DoubleAudio::create();
};

TEST_F(EngineOnDouble, A44kHeadsetRunsThroughConversionAt50FramesPerSecond) {
  add_input(ad::simple_format(ad::FORMAT_PCM, 2, 44100, 16),
            [](std::uint64_t, unsigned, std::uint32_t) { return 0.25; });
  add_output(ad::simple_format(ad::FORMAT_PCM, 2, 44100, 16));
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto rx = a->take_capture();
  ASSERT_TRUE(rx.has_value());
  EXPECT_FALSE(a->take_capture().has_value()) << "capture is taken out once";

  // Start-up is left out of the count. After it, 48000 / 960 gives 50 frames a second, with three
  // either way allowed.
  collect(*rx, 200ms);
  auto frames = collect(*rx, 1000ms);
  EXPECT_GE(frames.size(), 47u);
  EXPECT_LE(frames.size(), 53u);
  for (const auto& f : frames) {
    // 960 samples are 20 ms at the call's 48 kHz, whatever the device's rate. Both device channels
    // carry 0.25, so the fold to mono must not add them up to 0.5.
    ASSERT_EQ(f.size(), 960u);
    EXPECT_FLOAT_EQ(f[0], 0.25f);
  }
  auto r = audio->rendered("out");
  EXPECT_EQ(r->stream_flags, 0x88000000u);
  EXPECT_EQ(r->buffer_duration, 1000000);
  // The stream runs in the call's mono float format, not the device's stereo 16 bit: 48000 samples
  // of 4 bytes give the 192000 bytes per second below.
  EXPECT_EQ(r->format, ad::simple_format(ad::FORMAT_IEEE_FLOAT, 1, 48000, 32));
  EXPECT_EQ(r->format.bytes_per_second, 192000u);
  EXPECT_FALSE(a->error->get().has_value());
}

TEST_F(EngineOnDouble, A48kStereo16BitOutputGetsEverySampleOnBothChannels) {
  add_input(ad::extensible_format(ad::SUBTYPE_IEEE_FLOAT, 1, 48000, 32, 32));
  add_output(ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(audio->rendered("out")->stream_flags, 0u) << "a 48 kHz device runs in its own format";
  // Playback begins at 2880 samples, so one frame of that size is enough. Its values run from
  // 1/400 to 200/400 and are never 0, so the first nonzero sample marks the start.
  Frame sent(2880);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<float>((i % 200) + 1) / 400.0f;
  ASSERT_EQ(a->playback.try_send(sent), platform::SendResult::Sent);
  std::this_thread::sleep_for(300ms);

  auto r = audio->rendered("out");
  ASSERT_EQ(r->format.block_align, 4);
  std::vector<std::int16_t> left, right;
  for (std::size_t at = 0; at + 4 <= r->bytes.size(); at += 4) {
    std::int16_t l, rr;
    std::memcpy(&l, r->bytes.data() + at, 2);
    std::memcpy(&rr, r->bytes.data() + at + 2, 2);
    left.push_back(l);
    right.push_back(rr);
  }
  EXPECT_EQ(left, right);
  auto first = std::find_if(left.begin(), left.end(), [](std::int16_t v) { return v != 0; });
  ASSERT_NE(first, left.end());
  ASSERT_GE(static_cast<std::size_t>(left.end() - first), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Rounded to the nearest value, halves away from zero: the largest sample, 0.5, gives 16383.5
    // and so 16384, where cutting off the fraction would give 16383.
    ASSERT_EQ(first[static_cast<std::ptrdiff_t>(i)], static_cast<std::int16_t>(std::lround(sent[i] * 32767.0))) << i;
  }
}

TEST_F(EngineOnDouble, MuteCapturesZerosAtTheNormalRateAndSilencesTheSidetone) {
  add_standard();
  voice_audio::SIDETONE = 30;
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto rx = a->take_capture();
  a->mute->store(true);
  // Drains the frames captured before the mute took effect, so that all later ones must be zero.
  collect(*rx, 100ms);
  std::size_t before = audio->rendered("out")->bytes.size();
  auto muted = collect(*rx, 500ms);
  EXPECT_GE(muted.size(), 23u);
  for (const auto& f : muted)
    for (float v : f) ASSERT_EQ(v, 0.0f);
  auto out = rendered_f32(0);
  for (std::size_t i = before / 8; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "sidetone while muted at " << i;

  // Read before the flag is cleared, so that no sample rendered after the unmute lies before this
  // index.
  const std::size_t unmuted_at = audio->rendered("out")->bytes.size() / 8;
  a->mute->store(false);
  collect(*rx, 100ms);
  auto live = collect(*rx, 300ms);
  ASSERT_FALSE(live.empty());
  EXPECT_FLOAT_EQ(live.back()[0], 0.5f);
  // The output runs up to a pass ahead of the microphone's packets: a sample rendered before the packet that
  // would mix into it arrived finds the sidetone empty and plays 0. So every sample since the unmute is either
  // that 0 or the sidetone, and the sidetone is there.
  out = rendered_f32(0);
  std::size_t with_sidetone = 0;
  for (std::size_t i = unmuted_at; i < out.size(); ++i) {
    if (out[i] == 0.0f) continue;
    ASSERT_FLOAT_EQ(out[i], 0.15f) << "30 % of the microphone's 0.5, at " << i;
    ++with_sidetone;
  }
  // The loop skips zeros, so an output that stayed silent would pass it without this count.
  EXPECT_GT(with_sidetone, 0u);
}

TEST_F(EngineOnDouble, UnreadCaptureStopsAtEightFramesAndADroppedReceiverEndsTheThread) {
  add_standard();
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto rx = a->take_capture();
  std::this_thread::sleep_for(400ms);
  // 400 ms make about 20 frames, of which the unread queue keeps 8; being full does not end the
  // thread.
  EXPECT_EQ(rx->size(), 8u);
  EXPECT_FALSE(audio->rendered("out")->stopped) << "the thread runs on";
  rx.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(audio->rendered("out")->stopped) << "a gone receiver ends the thread";
  EXPECT_FALSE(a->error->get().has_value());
  // The playback queue closes along with the thread, so a sender learns of the end from Closed,
  // while the error slot stays empty.
  EXPECT_EQ(a->playback.try_send(Frame(10)), platform::SendResult::Closed);
}

TEST_F(EngineOnDouble, PlaybackWaitsFor2880SamplesThenPlaysInOrder) {
  add_standard();
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto rx = a->take_capture();
  Frame frame(960);
  for (int k = 0; k < 2; ++k) {
    // One ramp runs through all three frames: 1/3000 first, 0.64 at sample 1920 and 0.96 at sample
    // 2880. No value is 0 or repeats, so a lost or swapped sample shows.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.001f * static_cast<float>(k * 960 + i + 1) / 3.0f;
    ASSERT_EQ(a->playback.try_send(frame), platform::SendResult::Sent);
  }
  std::this_thread::sleep_for(200ms);
  for (float v : rendered_f32(0)) ASSERT_EQ(v, 0.0f) << "1920 samples do not start playback";
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.001f * static_cast<float>(2 * 960 + i + 1) / 3.0f;
  ASSERT_EQ(a->playback.try_send(frame), platform::SendResult::Sent);
  std::this_thread::sleep_for(200ms);
  auto out = rendered_f32(1);
  auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  ASSERT_GE(out.end() - first, 2880);
  for (std::size_t i = 0; i < 2880; ++i)
    ASSERT_FLOAT_EQ(first[static_cast<std::ptrdiff_t>(i)], 0.001f * static_cast<float>(i + 1) / 3.0f) << i;
  for (auto it = first + 2880; it != out.end(); ++it) ASSERT_EQ(*it, 0.0f) << "silence once the queue runs dry";
}

TEST_F(EngineOnDouble, ABacklogBeyond9600IsCutToTheNewest4800) {
  add_standard();
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  Frame burst(12000);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<float>(i + 1) / 20000.0f;
  ASSERT_EQ(a->playback.try_send(burst), platform::SendResult::Sent);
  std::this_thread::sleep_for(300ms);
  auto out = rendered_f32(0);
  auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(first, out.end());
  // The oldest 7200 of the 12000 samples go, so the first one heard has index 7200 and value
  // 7201/20000, about 0.36.
  EXPECT_FLOAT_EQ(*first, static_cast<float>(12000 - 4800 + 1) / 20000.0f);
  auto played = std::count_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  EXPECT_EQ(played, 4800);
}

TEST_F(EngineOnDouble, PlaybackFramesBeyondTheQueueAreRefused) {
  add_standard();
  audio->delay("out", "padding", 300ms);  // the thread takes nothing in for a while
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  // Lets the thread enter the delayed call first, so that it does not empty the queue while the
  // loop fills it.
  std::this_thread::sleep_for(20ms);
  int sent = 0;
  // The queue counts frames, not samples: 12 are taken though each holds only 10 samples, and the
  // other 8 are refused.
  for (int i = 0; i < 20; ++i)
    if (a->playback.try_send(Frame(10)) == platform::SendResult::Sent) ++sent;
  EXPECT_EQ(sent, 12);
}

struct StartFailure {
  const char* name;
  std::function<void(ad::DoubleAudio&)> script;
  std::string text;
};

TEST_F(EngineOnDouble, StartFailuresReturnTheirTexts) {
  auto sys = [](const char* m, std::uint32_t code) {
    return platform::Error::system(platform::ErrorKind::System, m, code);
  };
  // An id not found asks the user to choose again; a known but inactive device is only named. Id,
  // state and activation failures show the system's text, initialize adds the device's name, and
  // start or service failures give a general text without a code.
  const StartFailure cases[] = {
      {"microphone unknown", [](ad::DoubleAudio& d) { d.remove("in"); },
       "Selected device unavailable: Desk Microphone. Choose it again in Audio settings."},
      {"microphone unplugged", [](ad::DoubleAudio& d) { d.set_state("in", ad::STATE_UNPLUGGED); },
       "Selected device unavailable: Desk Microphone"},
      {"output unplugged", [](ad::DoubleAudio& d) { d.set_state("out", ad::STATE_UNPLUGGED); },
       "Selected device unavailable: Desk Headset"},
      {"both unplugged: the microphone's text",
       [](ad::DoubleAudio& d) {
         // Both devices are bad, so the text shows which is checked first.
         d.set_state("out", ad::STATE_UNPLUGGED);
         d.remove("in");
       },
       "Selected device unavailable: Desk Microphone. Choose it again in Audio settings."},
      {"id error", [&](ad::DoubleAudio& d) { d.fail("in", "id", sys("Element not found.", 0x80070490)); },
       "GET_ENDPOINT_ID_ERROR=Element not found. (0x80070490)"},
      {"state error", [&](ad::DoubleAudio& d) { d.fail("out", "state", sys("Access is denied.", 0x80070005)); },
       "Access is denied. (0x80070005)"},
      {"activate error", [&](ad::DoubleAudio& d) { d.fail("out", "activate", sys("Out of memory", 0x8007000E)); },
       "Out of memory (0x8007000E)"},
      {"initialize error at 48 kHz",
       [&](ad::DoubleAudio& d) { d.fail("out", "initialize", sys("Device in use", 0x8889000A)); },
       "Audio initialization failed for Desk Headset: Device in use (0x8889000A)"},
      {"start error", [&](ad::DoubleAudio& d) { d.fail("out", "start", sys("Not ready", 0x88890003)); },
       "Audio initialization failed"},
      {"service error", [&](ad::DoubleAudio& d) { d.fail("in", "service", sys("No service", 0x88890010)); },
       "Audio initialization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio = ad::DoubleAudio::create();
    audio->install();
    add_standard();
    c.script(*audio);
    auto a = Audio::start(kSelection);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), c.text);
  }
}

TEST_F(EngineOnDouble, FormatProblemsOfTheDeviceAreNamed) {
  auto bad_align = ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16);
  // Two 16-bit channels take 4 bytes, so 6 contradicts the other fields. The output's rate of 0 is
  // bad too, but the microphone's format is judged first.
  bad_align.block_align = 6;
  add_input(bad_align);
  add_output(ad::simple_format(ad::FORMAT_PCM, 2, 0, 16));
  auto a = Audio::start(kSelection);
  EXPECT_EQ(a.error().text(), "MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=6 EXPECTED=4");

  audio = ad::DoubleAudio::create();
  audio->install();
  add_input(ad::simple_format(ad::FORMAT_PCM, 1, 48000, 16));
  add_output(ad::simple_format(ad::FORMAT_PCM, 2, 0, 16));
  EXPECT_EQ(Audio::start(kSelection).error().text(), "Desk Headset reports an invalid sample rate");

  audio = ad::DoubleAudio::create();
  audio->install();
  // A rate other than the call's needs conversion, and that failure text names both rates, unlike
  // the one for a device at 48 kHz.
  add_input(ad::simple_format(ad::FORMAT_PCM, 1, 16000, 16));
  add_output(ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  audio->fail("in", "initialize", platform::Error::system(platform::ErrorKind::System, "Unsupported", 0x88890008));
  EXPECT_EQ(Audio::start(kSelection).error().text(),
            "Audio conversion initialization failed for Desk Microphone (device 16000 Hz, call 48000 Hz): "
            "Unsupported (0x88890008)");
}

TEST_F(EngineOnDouble, AnIdThatNoLongerMatchesIsUnavailable) {
  // The endpoint is found under in but reports in-renamed as its id. The mismatch is treated like
  // an inactive device, so the text lacks the request to choose again.
  audio->add({"in",
              "Desk Microphone",
              ad::Flow::Capture,
              ad::simple_format(ad::FORMAT_PCM, 1, 48000, 16),
              ad::STATE_ACTIVE,
              std::string("in-renamed"),
              0,
              {}});
  add_output(ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  EXPECT_EQ(Audio::start(kSelection).error().text(), "Selected device unavailable: Desk Microphone");
}

TEST_F(EngineOnDouble, RunningFailuresEndTheThreadWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(ad::DoubleAudio&)> script;
    std::string text;
  };
  const Case cases[] = {
      {"microphone unplugged during the call", [](ad::DoubleAudio& d) { d.remove("in"); },
       "The audio endpoint device has been unplugged (0x88890004)"},
      {"headset unplugged during the call", [](ad::DoubleAudio& d) { d.remove("out"); },
       "The audio endpoint device has been unplugged (0x88890004)"},
      {"microphone buffer missing", [](ad::DoubleAudio& d) { d.null_buffers("in"); }, "Microphone buffer missing"},
      {"speaker buffer missing", [](ad::DoubleAudio& d) { d.null_buffers("out"); }, "Speaker buffer missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio = ad::DoubleAudio::create();
    audio->install();
    add_standard();
    auto a = Audio::start(kSelection);
    ASSERT_TRUE(a.ok()) << a.error().text();
    // Kept though unread, as a dropped receiver would end the thread without an error.
    auto rx = a->take_capture();
    std::this_thread::sleep_for(50ms);
    c.script(*audio);
    (void)test_support::wait_until([&] { return a->error->get().has_value(); }, 2s, 5ms);
    EXPECT_EQ(a->error->get(), c.text);
  }
}

TEST_F(EngineOnDouble, SilentPacketsCaptureZeros) {
  // The signal is 0.9, so zeros can only come from the silent mark, the last field. Three packets
  // of 441 make 1323 samples: one frame of 960 and 363 left over for the next.
  audio->add({"in", "Desk Microphone", ad::Flow::Capture, ad::simple_format(ad::FORMAT_PCM, 1, 48000, 16),
              ad::STATE_ACTIVE, std::nullopt, 441, [](std::uint64_t, unsigned, std::uint32_t) { return 0.9; }, true});
  add_output(ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16));
  auto a = Audio::start(kSelection);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto rx = a->take_capture();
  auto frames = collect(*rx, 300ms);
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    ASSERT_EQ(f.size(), 960u) << "odd packet sizes still give whole frames";
    for (float v : f) ASSERT_EQ(v, 0.0f);
  }
}

TEST_F(EngineOnDouble, AnOutputThatDoesNotOpenWithinEightSecondsTimesOut) {
  add_standard();
  // The activation would succeed half a second after the limit. The lower bound on the time below
  // shows that start() waited the 8 seconds out and did not fail early.
  audio->delay("out", "activate", 8500ms);
  auto t0 = std::chrono::steady_clock::now();
  auto a = Audio::start(kSelection);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "Audio initialization failed");
  EXPECT_GE(took, 8s);
}

}  // namespace
