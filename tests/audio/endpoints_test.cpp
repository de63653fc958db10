// Listing the endpoints, against the audio double; the sound server's users against servers that fail.
#include "audio/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "audio/audio_engine.h"
#include "audio/ring_output.h"
#include "platform/audio_device_double.h"
#include "platform/owned_thread.h"
#include "support/silent_sound_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace ad = platform::audio_device;
using voice_audio::Endpoint;

// gtest builds a new fixture for each test, so each begins with a double without endpoints, and
// TearDown removes it even when an assertion ends the test early.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override { audio->install(); }
  void TearDown() override { ad::DoubleAudio::uninstall(); }
  void add(const std::string& id, const std::string& name, ad::Flow flow, std::uint32_t state = ad::STATE_ACTIVE) {
    audio->add({id, name, flow, ad::simple_format(ad::FORMAT_PCM, 2, 48000, 16), state, std::nullopt, 0, {}});
  }
  std::shared_ptr<ad::DoubleAudio> audio = ad::DoubleAudio::create();
};

TEST_F(Listing, ActiveEndpointsInTheSystemsOrderMicrophonesFirst) {
  add("out-b", "Speakers", ad::Flow::Render);
  add("in-old", "Old Mic", ad::Flow::Capture, ad::STATE_UNPLUGGED);
  add("out-a", "Headset", ad::Flow::Render);
  add("out-c", "Headset", ad::Flow::Render);
  add("out-off", "Disabled", ad::Flow::Render, ad::STATE_DISABLED);
  auto listed = voice_audio::devices();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_TRUE(listed->first.empty()) << "no active microphone is an empty list";
  // The order is that of the add() calls, neither by id (out-a would lead) nor by name (Headset
  // would lead). Outputs that share a name both stay, told apart by id.
  EXPECT_EQ(listed->second, (std::vector<Endpoint>{{"out-b", "Speakers"}, {"out-a", "Headset"}, {"out-c", "Headset"}}));

  // Added after the first listing, so devices() has to ask the system anew: a kept result would
  // still show no microphone.
  add("in-new", "New Mic", ad::Flow::Capture);
  EXPECT_EQ(voice_audio::devices()->first, (std::vector<Endpoint>{{"in-new", "New Mic"}}));
}

TEST_F(Listing, AnyFailureEndsTheListingWithItsText) {
  add("in", "Mic", ad::Flow::Capture);
  add("out", "Speakers", ad::Flow::Render);
  // Only the output fails, yet the caller gets no partial list. A failed id query carries its own
  // prefix, which a failed name query below does not.
  audio->fail("out", "id", platform::Error::system(platform::ErrorKind::System, "Element not found.", 0x80070490));
  auto listed = voice_audio::devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "GET_ENDPOINT_ID_ERROR=Element not found. (0x80070490)");

  audio->fail("in", "name", platform::Error::system(platform::ErrorKind::System, "Access is denied.", 0x80070005));
  EXPECT_EQ(voice_audio::devices().error().text(), "Access is denied. (0x80070005)");

  audio->fail("", "endpoints", platform::Error::system(platform::ErrorKind::System, "Not found", 0x80070002));
  EXPECT_EQ(voice_audio::devices().error().text(), "Not found (0x80070002)");
}

TEST_F(Listing, WithoutASoundSystemTheListingFails) {
  ad::DoubleAudio::uninstall();
  // TearDown's uninstall() is static, so it still works with the audio member emptied here.
  audio.reset();
  auto gone = ad::DoubleAudio::create();
  gone->install();
  // The test's only handle on the installed double goes before the listing, and the expected
  // outcome is the error of an absent service, not an empty list.
  gone.reset();
  auto listed = voice_audio::devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "The audio service is not running (0x88890010)");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST(ListingOnTheSoundServer, AServerThatIsNotThereFailsWithTheClientsError) {
  test_support::TempDir dir;
  // Nothing listens in the new temporary directory. The guard is a named local so that the
  // variable stays set during the devices() call.
  test_support::EnvGuard server("PULSE_SERVER", "unix:" + (dir.path() / "none.sock").string());
  auto listed = voice_audio::devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "Connection refused (0x00000006)");
}

// A server that takes the connection and never answers: every user of the sound server gives up on its own and
// says so, instead of waiting for good.
class OnASilentServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()); }
  test_support::SilentSoundServer server_;
};

TEST_F(OnASilentServer, TheListingFailsWithTheServersTimeOut) {
  auto listed = voice_audio::devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "Timeout (0x00000008)");
  EXPECT_GE(server_.connections(), 1u);
}

// The device probe of a window that closes: the thread's stop ends the wait for the server's answer at once,
// long before the server's time-out (5 s).
TEST_F(OnASilentServer, AStopEndsTheListingsWaitAtOnce) {
  // Declared before the probe so that it outlives the thread object, as the thread writes into it
  // by reference. Empty means that devices() never returned, which the last checks tell apart from
  // a returned error.
  std::optional<decltype(voice_audio::devices())> listed;
  auto probe = platform::OwnedThread::start([&](std::stop_token) { listed.emplace(voice_audio::devices()); });
  ASSERT_TRUE(probe);
  // A stop before the connection would not test the wait for the answer; the pause after it gives
  // the client time to reach that wait.
  ASSERT_TRUE(test_support::wait_until([&] { return server_.connections() >= 1; }, 30s, 5ms));
  std::this_thread::sleep_for(100ms);
  const auto stop = std::chrono::steady_clock::now();
  probe->join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
  std::cout << "device listing: ended " << took.count() << " ms after the stop\n";
  // Well below the server's 5 s, so a listing that merely timed out fails here.
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(listed && !*listed);
  EXPECT_EQ(listed->error().kind(), platform::ErrorKind::Interrupted) << listed->error().text();
}

TEST_F(OnASilentServer, TheCallAudioFailsToStart) {
  auto audio = std::async(std::launch::async, [] {
    return voice_audio::Audio::start({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}});
  });
  ASSERT_EQ(audio.wait_for(60s), std::future_status::ready) << "the start never returned";
  auto started = audio.get();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "Audio initialization failed");
}

TEST_F(OnASilentServer, TheRingOutputEndsWithTheTimeOutAndStops) {
  auto ring = std::async(std::launch::async, [] {
    // The RingOutput is a temporary that dies at the end of this statement, while the shared error
    // slot lives on. Although the drop follows the start directly, the text expected is the
    // time-out, not that of a stopped wait.
    auto error = voice_audio::RingOutput::start(voice_audio::Endpoint{"sink:ringer", "Test Ringer"}, 50).error;
    return error->get();  // read once the ring output, dropped above, has stopped
  });
  ASSERT_EQ(ring.wait_for(60s), std::future_status::ready) << "the ring output never stopped";
  EXPECT_EQ(ring.get(), std::optional<std::string>("Timeout (0x00000008)"));
}

// The other users of the sound server in a window's threads, each started on a thread that a closing window
// stops: the call audio starting on the call worker, and a ring output (the ring thread's, or the worker's
// playback test). Each ends its wait for the server at once, long before the server's time-out.
TEST_F(OnASilentServer, AStopEndsTheCallAudiosAndTheRingOutputsWaitAtOnce) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    std::string failure;
  };
  const Case cases[] = {
      {"call audio start",
       [] {
         auto audio =
             voice_audio::Audio::start({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}});
         return audio ? std::string("started") : audio.error().text();
       },
       "Starting the call audio was stopped"},
      {"ring output",
       [] {
         // Held outside the inner block so that it can be read after the ring output is gone. The
         // loop keeps the ring output alive until the thread's stop is requested; leaving the
         // block then ends it before the read.
         std::shared_ptr<voice_audio::ErrorSlot> error;
         {
           auto ring = voice_audio::RingOutput::start(voice_audio::Endpoint{"sink:ringer", "Test Ringer"}, 50);
           error = ring.error;
           while (!platform::current_stop().stop_requested()) std::this_thread::sleep_for(1ms);
         }
         return error->get().value_or("no failure");
       },
       "Waiting for the sound server was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves both cases, so its count carries over: a check for at least one connection
    // would hold at once in the second case, before it had connected.
    const std::size_t before = server_.connections();
    // Stays empty, and so unequal to any text, if the body never ran.
    std::optional<std::string> failure;
    auto thread = platform::OwnedThread::start([&](std::stop_token) { failure = c.body(); });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(test_support::wait_until([&] { return server_.connections() > before; }, 30s, 5ms));
    std::this_thread::sleep_for(100ms);
    const auto stop = std::chrono::steady_clock::now();
    thread->join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
    std::cout << c.name << ": ended " << took.count() << " ms after the stop\n";
    EXPECT_LT(took, 2s);
    EXPECT_EQ(failure, std::optional<std::string>(c.failure));
  }
}

}  // namespace
