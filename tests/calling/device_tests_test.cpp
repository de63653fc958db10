// The worker's two device tests on a private sound server: the real audio engine and ring output.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "calling/worker.h"
#include "support/pulse_server.h"
#include "support/sound_io.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const voice_audio::Endpoint kMicrophone{"source:microphone", "Test Microphone"};
const voice_audio::Endpoint kHeadset{"sink:headset", "Test Headset"};
const voice_audio::Endpoint kRinger{"sink:ringer", "Test Ringer"};

class DeviceTests : public test_support::PulseTest {
 protected:
  test_support::TempDir data_;
  test_support::EnvGuard local_{"LOCALAPPDATA", data_.path().string()};
  voice_call::WorkerServices services_ = voice_call::real_worker_services();
  voice_call::View view_;
};

TEST_F(DeviceTests, MicrophoneTestReportsTheToneLevel) {
  std::atomic<bool> stop{false};
  std::thread tone(test_support::play_tone, "sink:microphone_feed", 700.0, 0.25, std::cref(stop));
  voice_call::test_microphone({kMicrophone, kHeadset}, view_, services_);
  stop = true;
  tone.join();
  const std::string status = view_.copy().status;
  const std::string prefix = "Microphone activity detected (peak ";
  ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
  // A 0.25 sine: its peak, not its RMS (18%). The server's resampling of the 44.1 kHz microphone can overshoot
  // where the tone player underruns on a loaded machine.
  const int percent = std::stoi(status.substr(prefix.size()));
  EXPECT_GE(percent, 23) << status;
  EXPECT_LE(percent, 35) << status;
  EXPECT_EQ(status.substr(status.find('%')), "%). No audio was saved or sent. Test playback next.");
  EXPECT_FALSE(view_.copy().busy);
  // The selection was saved.
  EXPECT_EQ(voice_audio::saved(), (voice_audio::Selection{kMicrophone, kHeadset}));
}

TEST_F(DeviceTests, MicrophoneTestOnASilentSource) {
  voice_call::test_microphone({kMicrophone, kHeadset}, view_, services_);
  EXPECT_EQ(view_.copy().status,
            "Microphone test received silence or a very low level. Check hardware mute, speak, and test again.");
}

TEST_F(DeviceTests, MicrophoneTestOnAMissingDeviceFails) {
  voice_call::test_microphone({{"source:unplugged", "Gone"}, kHeadset}, view_, services_);
  const std::string status = view_.copy().status;
  EXPECT_EQ(status.rfind("Microphone test failed: ", 0), 0u) << status;
  EXPECT_GT(status.size(), std::string("Microphone test failed: ").size());
}

TEST_F(DeviceTests, PlaybackToneReachesTheSelectedOutputOnly) {
  std::vector<float> selected, other;
  std::uint32_t selected_rate = 0, other_rate = 0;
  std::atomic<bool> recording_selected{false}, recording_other{false};
  std::thread r1([&] { selected = test_support::record("source:ringer.monitor", 3500ms, &selected_rate, &recording_selected); });
  std::thread r2([&] { other = test_support::record("source:headset.monitor", 3500ms, &other_rate, &recording_other); });
  while (!recording_selected || !recording_other) std::this_thread::sleep_for(1ms);
  voice_call::test_playback({kMicrophone, kRinger}, view_, services_);
  r1.join();
  r2.join();
  EXPECT_EQ(view_.copy().status, "Playback test ended. Confirm you heard the tone through the selected headset.");
  // The first burst (half a second of the two tones) on the selected output, nothing on the default one.
  std::vector<float> loud;
  for (float x : selected)
    if (std::fabs(x) > 0.01f) loud.push_back(x);
  EXPECT_GT(loud.size(), selected_rate / 4);
  EXPECT_GT(test_support::rms(selected), 0.005);
  EXPECT_LT(test_support::rms(other), 0.0005);
}

TEST_F(DeviceTests, PlaybackTestOnAMissingOutputFails) {
  voice_call::test_playback({kMicrophone, {"sink:unplugged", "Gone"}}, view_, services_);
  const std::string status = view_.copy().status;
  EXPECT_EQ(status.rfind("Playback test failed: ", 0), 0u) << status;
  EXPECT_GT(status.size(), std::string("Playback test failed: ").size());
}

}  // namespace
