/*
 * Checks the parts a call is assembled from: the handler that turns connection callbacks into
 * queue entries and a stored state, the codec, track and STUN settings, and the JSON form of a
 * session description. The handler test keeps the receiving ends of two one-slot queues, so it can
 * see what a callback enqueues and what it drops. The other tests compare results with literal
 * values, which pins strings and numbers that a far side also has to understand.
 */
#include "calling/peer.h"

#include <gtest/gtest.h>

#include "calling/description.h"
#include "fakes.h"
#include "support/temp_dir.h"

namespace {

namespace webrtc = platform::webrtc;

TEST(CallHandler, StoresTheStateAndSignalsWithoutWaiting) {
  // Capacity one makes the overflow path reachable with just two callbacks.
  auto [g_tx, g_rx] = platform::channel<voice_call::GatheringDone>(1);
  auto [t_tx, t_rx] = platform::channel<std::shared_ptr<webrtc::RemoteTrack>>(1);
  auto state = std::make_shared<voice_call::SharedConnectionState>();
  voice_call::CallHandler handler(std::move(g_tx), std::move(t_tx), state);

  handler.on_ice_gathering_state_change(webrtc::GatheringState::Gathering);
  EXPECT_EQ(g_rx.size(), 0u);
  handler.on_ice_gathering_state_change(webrtc::GatheringState::Complete);
  handler.on_ice_gathering_state_change(webrtc::GatheringState::Complete);  // queue full: dropped
  EXPECT_EQ(g_rx.size(), 1u);

  auto first = std::make_shared<calls_test::ScriptedRemoteTrack>();
  handler.on_track(first);
  handler.on_track(std::make_shared<calls_test::ScriptedRemoteTrack>());  // the second is dropped
  std::shared_ptr<webrtc::RemoteTrack> got;
  // The first track is the one kept: overflow discards the newcomer and does not replace the
  // waiting entry.
  ASSERT_EQ(t_rx.try_recv(got), platform::RecvResult::Received);
  EXPECT_EQ(got, first);
  EXPECT_EQ(t_rx.try_recv(got), platform::RecvResult::Empty);

  handler.on_peer_connection_state_change(webrtc::ConnectionState::Connected);
  EXPECT_EQ(state->state, webrtc::ConnectionState::Connected);
  g_rx.reset();  // a closed queue is no failure either
  handler.on_ice_gathering_state_change(webrtc::GatheringState::Complete);
}

TEST(CallHandler, ConnectionStateNames) {
  const std::pair<webrtc::ConnectionState, const char*> names[] = {
      {webrtc::ConnectionState::Unspecified, "Unspecified"}, {webrtc::ConnectionState::New, "New"},
      {webrtc::ConnectionState::Connecting, "Connecting"},   {webrtc::ConnectionState::Connected, "Connected"},
      {webrtc::ConnectionState::Disconnected, "Disconnected"}, {webrtc::ConnectionState::Failed, "Failed"},
      {webrtc::ConnectionState::Closed, "Closed"}};
  // These spellings matter outside this test: the session tests expect "Connected" in the exit
  // file's connection_state.
  for (const auto& [state, name] : names) EXPECT_EQ(voice_call::connection_state_name(state), name);
}

TEST(PeerSetup, OneOpusCodecOneTrackOneStunServer) {
  auto engine = voice_call::build_media_engine();
  ASSERT_TRUE(engine.ok());
  ASSERT_EQ(engine->audio_codecs().size(), 1u);
  const auto& opus = engine->audio_codecs()[0];
  EXPECT_EQ(opus.mime_type, "audio/opus");
  EXPECT_EQ(opus.clock_rate, 48000u);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.payload_type, 111);
  EXPECT_TRUE(opus.sdp_fmtp_line.empty());
  EXPECT_TRUE(opus.rtcp_feedback.empty());

  const auto made = voice_call::make_track();
  const auto& track = made->settings();
  EXPECT_EQ(track.stream_id, "secure-tollvane-t5w-stream");
  EXPECT_EQ(track.track_id, "secure-tollvane-t5w-track");
  EXPECT_EQ(track.label, "secure-tollvane-t5w-audio");
  // The webrtc tests send with this same number as kSsrc.
  EXPECT_EQ(track.ssrc, 0x13572468u);

  {
    // Both guards end with this block. The host is wrapped in a fixed scheme and port, so
    // "stun.test.invalid" becomes "stun:stun.test.invalid:19302".
    test_support::EnvGuard host("SECURE_TOLLVANE_STUN_HOST_OVERRIDE", "stun.test.invalid");
    test_support::EnvGuard loop("SECURE_TOLLVANE_ICE_LOOPBACK", std::nullopt);
    const auto config = voice_call::peer_configuration();
    ASSERT_EQ(config.ice_servers.size(), 1u);
    EXPECT_EQ(config.ice_servers[0].urls, std::vector<std::string>{"stun:stun.test.invalid:19302"});
    EXPECT_EQ(config.ice_servers[0].username, "");
    EXPECT_EQ(voice_call::bind_addresses(), std::vector<std::string>{"0.0.0.0:0"});
  }
  // The loopback address is appended after the wildcard one and does not replace it; the vector
  // comparison fixes that order too.
  test_support::EnvGuard loop("SECURE_TOLLVANE_ICE_LOOPBACK", "1");
  EXPECT_EQ(voice_call::bind_addresses(), (std::vector<std::string>{"0.0.0.0:0", "127.0.0.1:0"}));
}

TEST(Description, TravelsAsSortedJsonAndComesBack) {
  const webrtc::SessionDescription offer{webrtc::SdpType::Offer, "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n"};
  const json::Value j = voice_call::description_json(offer);
  EXPECT_EQ(json::compact(j), R"({"sdp":"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n","type":"offer"})");
  auto back = voice_call::parse_description(json::compact(j));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->type, webrtc::SdpType::Offer);
  EXPECT_EQ(back->sdp, offer.sdp);

  // Each pair is an input and the start of its error text. The first input is 17 characters long,
  // so the missing field is reported at its closing brace, column 17. Of the 1000 x's, 64 are
  // quoted and the other 936 are counted.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"type":"answer"})", "missing field `sdp` at line 1 column 17"},
      {R"({"type":"Answer","sdp":""})", "unknown variant `Answer`, expected one of"},
      {"not json", "expected ident at line 1 column 2"},
      // A long word from the service is cut in the message.
      {R"({"type":")" + std::string(1000, 'x') + R"(","sdp":""})",
       "unknown variant `" + std::string(64, 'x') + "` and 936 more bytes, expected one of"},
  };
  for (const auto& [text, message] : bad) {
    auto r = voice_call::parse_description(text);
    ASSERT_FALSE(r.ok()) << text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the list after "expected one of" stays free to change.
    EXPECT_EQ(r.error().text().rfind(message, 0), 0u) << r.error().text();
  }
}

}  // namespace
