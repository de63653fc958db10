// Listing the endpoints, against the audio double.
#include "audio/endpoints.h"

#include <gtest/gtest.h>

#include "platform/audio_device_double.h"
#include "support/temp_dir.h"

namespace {

namespace ad = platform::audio_device;
using voice_audio::Endpoint;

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
  EXPECT_EQ(listed->second, (std::vector<Endpoint>{{"out-b", "Speakers"}, {"out-a", "Headset"}, {"out-c", "Headset"}}));

  add("in-new", "New Mic", ad::Flow::Capture);
  EXPECT_EQ(voice_audio::devices()->first, (std::vector<Endpoint>{{"in-new", "New Mic"}}));
}

TEST_F(Listing, AnyFailureEndsTheListingWithItsText) {
  add("in", "Mic", ad::Flow::Capture);
  add("out", "Speakers", ad::Flow::Render);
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
  audio.reset();
  auto gone = ad::DoubleAudio::create();
  gone->install();
  gone.reset();
  auto listed = voice_audio::devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "The audio service is not running (0x88890010)");
}

}  // namespace

namespace {

TEST(ListingOnTheSoundServer, AServerThatIsNotThereFailsWithTheClientsError) {
  test_support::TempDir dir;
  test_support::EnvGuard server("PULSE_SERVER", "unix:" + (dir.path() / "none.sock").string());
  auto listed = voice_audio::devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "Connection refused (0x00000006)");
}

}  // namespace
