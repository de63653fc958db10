// The worker's two device tests on a private sound server: the real audio engine and ring output.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "calling/worker.h"
#include "fake_service.h"
#include "platform/owned_thread.h"
#include "support/pulse_server.h"
#include "support/silent_sound_server.h"
#include "support/sound_io.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The prefix names the direction and the rest the device. The tests record the matching monitors
// under spelled-out names, such as source:ringer.monitor for kRinger, so these ids and those
// strings have to change together.
const voice_audio::Endpoint kMicrophone{"source:microphone", "Test Microphone"};
const voice_audio::Endpoint kHeadset{"sink:headset", "Test Headset"};
const voice_audio::Endpoint kRinger{"sink:ringer", "Test Ringer"};

// data_ must stay declared before local_, whose initializer reads its path. Members are destroyed
// in reverse order, so the folder also outlives the guard that points at it.
class DeviceTests : public test_support::PulseTest {
 protected:
  test_support::TempDir data_;
  test_support::EnvGuard local_{"LOCALAPPDATA", data_.path().string()};
  voice_call::WorkerServices services_ = voice_call::real_worker_services();
  voice_call::View view_;
};

TEST_F(DeviceTests, MicrophoneTestReportsTheToneLevel) {
  auto tone = platform::OwnedThread::start(
      [](std::stop_token stop) { test_support::play_tone("sink:microphone_feed", 700.0, 0.25, stop); });
  ASSERT_TRUE(tone) << tone.error().text();
  voice_call::test_microphone({kMicrophone, kHeadset}, view_, services_);
  tone->join();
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
  // No tone thread runs here, so the source delivers silence. That has to end in advice to the
  // user, not in the "failed" status of a device that cannot be opened.
  voice_call::test_microphone({kMicrophone, kHeadset}, view_, services_);
  EXPECT_EQ(view_.copy().status,
            "Microphone test received silence or a very low level. Check hardware mute, speak, and test again.");
}

TEST_F(DeviceTests, MicrophoneTestOnAMissingDeviceFails) {
  voice_call::test_microphone({{"source:unplugged", "Gone"}, kHeadset}, view_, services_);
  const std::string status = view_.copy().status;
  EXPECT_EQ(status.rfind("Microphone test failed: ", 0), 0u) << status;
  // The reason behind the prefix is not pinned to a wording, but it must not be empty.
  EXPECT_GT(status.size(), std::string("Microphone test failed: ").size());
}

TEST_F(DeviceTests, PlaybackToneReachesTheSelectedOutputOnly) {
  std::vector<float> selected, other;
  std::uint32_t selected_rate = 0, other_rate = 0;
  std::atomic<bool> recording_selected{false}, recording_other{false};
  auto r1 = platform::OwnedThread::start([&](std::stop_token) {
    selected = test_support::record("source:ringer.monitor", 3500ms, &selected_rate, &recording_selected);
  });
  ASSERT_TRUE(r1) << r1.error().text();
  auto r2 = platform::OwnedThread::start([&](std::stop_token) {
    other = test_support::record("source:headset.monitor", 3500ms, &other_rate, &recording_other);
  });
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_TRUE(test_support::wait_until([&] { return recording_selected && recording_other; }, 10s, 1ms))
      << "the recorders did not start";
  voice_call::test_playback({kMicrophone, kRinger}, view_, services_);
  // The recordings run their time to the end.
  ASSERT_TRUE(r1->wait_for(60s) && r2->wait_for(60s)) << "the recordings did not end";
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
  // The microphone in the selection exists, so the failure has to come from the output.
  voice_call::test_playback({kMicrophone, {"sink:unplugged", "Gone"}}, view_, services_);
  const std::string status = view_.copy().status;
  EXPECT_EQ(status.rfind("Playback test failed: ", 0), 0u) << status;
  EXPECT_GT(status.size(), std::string("Playback test failed: ").size());
}

// A sound server that takes the connection and then says nothing: each test fails with the audio failure,
// and a worker asked to quit meanwhile still ends.
class DeviceTestsOnASilentServer : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a server that never came up.
  void SetUp() override { ASSERT_TRUE(server_.ready()); }
  // Declared first, so the server is there before the services are created and goes away after
  // them.
  test_support::SilentSoundServer server_;
  test_support::TempDir data_;
  test_support::EnvGuard local_{"LOCALAPPDATA", data_.path().string()};
  voice_call::WorkerServices services_ = voice_call::real_worker_services();
  voice_call::View view_;
};

TEST_F(DeviceTestsOnASilentServer, BothTestsFailWithTheAudioFailure) {
  voice_call::test_microphone({kMicrophone, kHeadset}, view_, services_);
  EXPECT_EQ(view_.copy().status, "Microphone test failed: Audio initialization failed");
  // Both tests share one view, so this status must have replaced the microphone's.
  voice_call::test_playback({kMicrophone, kRinger}, view_, services_);
  EXPECT_EQ(view_.copy().status, "Playback test failed: Timeout (0x00000008)");
  EXPECT_FALSE(view_.copy().busy);
}

TEST_F(DeviceTestsOnASilentServer, QuitEndsAWorkerThatWasTestingTheMicrophone) {
  // A copy with the identity and sync steps replaced; the audio services in it stay the real ones.
  voice_call::WorkerServices services = services_;
  auto service = std::make_shared<calls_test::ScriptedService>(
      [](const std::string&, const json::Value&) -> platform::Result<json::Value> { return json::Value::object(); });
  services.prepare_identity = [service]() -> platform::Result<voice_call::PreparedIdentity> {
    return voice_call::PreparedIdentity{"install-me", service};
  };
  services.sync = [](std::string_view, const json::Value&) { return platform::Status(); };
  auto [tx, rx] = platform::channel<voice_call::Command>();
  // Both commands are queued before the worker starts, so Quit is already waiting while the
  // microphone test hangs on the mute server.
  ASSERT_EQ(tx.try_send(voice_call::Command{voice_call::Command::TestMicrophone{{kMicrophone, kHeadset}}}),
            platform::SendResult::Sent);
  ASSERT_EQ(tx.try_send(voice_call::Command{voice_call::Command::Quit{}}), platform::SendResult::Sent);
  // std::launch::async forces a separate thread. With a deferred launch wait_for would never
  // report ready. The receiver is moved in because the worker's thread owns it from here on.
  auto ended = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return voice_call::worker(rx, view_, services);
  });
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the worker never ended";
  EXPECT_TRUE(ended.get().ok());
  // The microphone test ran to its own failure before Quit took effect, and quitting left its
  // status in place.
  EXPECT_EQ(view_.copy().status, "Microphone test failed: Audio initialization failed");
}

}  // namespace
