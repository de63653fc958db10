// One installation calls, and is called by, a peer built on an independent WebRTC stack (standard_peer.py) that
// is an installation of its own to the calling service for tests: its device key is made here and its binding
// served like any other. Both run with the services inside one loopback-only namespace, through the loopback
// STUN server, the installation with a microphone and a headset on a private sound server.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/signed_request.h"
#include "host_process.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/owned_thread.h"
#include "platform/random.h"
#include "support/pulse_server.h"
#include "support/sound_io.h"
#include "support/stun_server.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
using e2e::HostProcess;
using e2e::status_starts;

// The two directions carry different tones, so a side that only heard its own sound come back
// would not pass for hearing the other.
constexpr double kApplicationTone = 440;
constexpr double kPeerTone = 660;

// Two lower-case digits for each byte, high half first: 0x3f gives digits[3] and digits[15], "3f".
// The 32-byte seed becomes 64 characters.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += {digits[data[i] >> 4], digits[data[i] & 15]};
  return out;
}

// Sets up the servers, then the two processes, then pairs them, so that a test starts with two
// installations that can call each other.
class StandardPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::only_loopback_interfaces()) << "run inside scripts/netns-run.sh";
    ASSERT_TRUE(stun_.ready()) << "the STUN server did not start";
    std::string why;
    pulse_ = test_support::PulseServer::start(&why);
    ASSERT_TRUE(pulse_) << why;

    // The peer's device key: the service knows its public half from a binding file, as it knows the app's.
    std::array<unsigned char, 32> seed{};
    // One fresh seed gives both halves: the public key goes into the binding file, the seed itself
    // to the peer's process in its environment. They must come from the same seed, or the peer's
    // signatures would not match its binding.
    platform::random_bytes(seed.data(), seed.size());
    const std::string seed_hex = hex(seed.data(), seed.size());
    const auto key = signed_request::SigningKey::from_seed(seed);
    const auto public_key = key.public_key();
    peer_seat_ = "install-" + platform::uuid_v4();
    const auto voice = peer_data_.path() / "SecureTollvane" / "Voice";
    std::filesystem::create_directories(voice);
    const json::Value binding{
        {"installation_id", peer_seat_},
        {"public_key_b64", platform::base64::encode(std::string_view(
                               reinterpret_cast<const char*>(public_key.data()), public_key.size()))}};
    // Written before the service is made on the two data folders, so the binding is there whenever
    // the service looks for it.
    ASSERT_TRUE(platform::fs::write_new_file(voice / "device-binding.json", json::compact(binding)));

    service_ = std::make_unique<test_support::TestService>(
        std::vector<std::filesystem::path>{app_data_.path(), peer_data_.path()});
    ASSERT_TRUE(service_->ready()) << "the test service did not start";

    app_ = std::make_unique<HostProcess>(
        std::vector<std::string>{CALL_HOST_EXE, "--microphone", "source:microphone", "--output", "sink:headset"},
        e2e::call_host_environment(app_data_.path(), pulse_->address(), service_->environment()));
    peer_ = std::make_unique<HostProcess>(
        std::vector<std::string>{PYTHON3_EXE, TOLLVANE_SOURCE_DIR "/tests/e2e/standard_peer.py"},
        std::map<std::string, std::optional<std::string>>{{"TOLLVANE_PEER_ORIGIN", service_->origin()},
                                                          {"TOLLVANE_PEER_CA_FILE", service_->ca_file().string()},
                                                          {"TOLLVANE_PEER_SEAT", peer_seat_},
                                                          {"TOLLVANE_PEER_SEED", seed_hex},
                                                          {"TOLLVANE_PEER_STUN", "127.0.0.1:19302"},
                                                          {"TOLLVANE_PEER_TONE", std::to_string(kPeerTone)},
                                                          {"TOLLVANE_PEER_LISTEN", std::to_string(kApplicationTone)}});
    // The application's id is known only from its own output, while the peer's was chosen above,
    // so pairing has to wait for this line.
    auto id = app_->wait_word("id", 20s);
    ASSERT_TRUE(id) << app_->transcript();
    app_seat_ = *id;
    ASSERT_TRUE(peer_->wait_word("ready", 20s)) << peer_->transcript();
    ASSERT_TRUE(service_->control("/control/pair",
                                  {{"a", app_seat_}, {"a_name", "Alice"}, {"b", peer_seat_}, {"b_name", "Pat"}}));
    // wait_word looks through the output from its start, so an earlier list without the peer is
    // passed over; only a list of exactly this one contact will do.
    ASSERT_TRUE(app_->wait_word("contacts", 20s, [&](const std::string& list) { return list == peer_seat_; }))
        << app_->transcript();
  }

  // Runs also when SetUp stopped half-way, hence the null checks. Both are told to quit before
  // either is waited for: reset() runs the HostProcess destructor, which gives a process 20 s to
  // end and then kills it.
  void TearDown() override {
    if (app_) app_->send("quit");
    if (peer_) peer_->send("quit");
    app_.reset();
    peer_.reset();
  }

  // Both sides connected; each plays its tone and must hear the other's.
  void both_connected_and_hear_each_other() {
    // Both waits also accept a line that has already come, so it does not matter which side
    // connects first. For the same reason a second call in the same processes would be satisfied
    // by the first call's lines.
    ASSERT_TRUE(peer_->wait_word("connected", 20s)) << peer_->transcript() << app_->transcript();
    ASSERT_TRUE(app_->wait_status("Connected", 20s)) << app_->transcript() << peer_->transcript();
    // Played on a thread of its own, because this thread has to record and wait while the tone
    // sounds.
    auto tone = platform::OwnedThread::start(
        [](std::stop_token stop) { test_support::play_tone("sink:microphone_feed", kApplicationTone, 0.3, stop); });
    ASSERT_TRUE(tone) << tone.error().text();
    // Lets the tones get through the call before either end is measured.
    std::this_thread::sleep_for(800ms);
    std::uint32_t rate = 0;
    const auto at_app = test_support::record("source:headset.monitor", 1500ms, &rate);
    // The application's tone must sound until the peer has reported, so the thread is joined only
    // after the "heard" line.
    peer_->send("measure");
    auto heard = peer_->wait_word("heard", 20s);
    tone->join();
    // The share tells that it is the right tone, the level that it is loud enough; a share alone
    // could be high for a very faint sound.
    EXPECT_GT(test_support::tone_share(at_app, rate, kPeerTone), 0.6)
        << "frequency " << test_support::frequency(at_app, rate);
    EXPECT_GT(test_support::rms(at_app), 0.05);
    ASSERT_TRUE(heard) << peer_->transcript();
    double share = 0, level = 0;
    // For a line "heard 0.9 0.2" wait_word gives "0.9 0.2", read as share 0.9 and level 0.2.
    // Anything but two numbers fails here, before the values are compared.
    ASSERT_EQ(std::sscanf(heard->c_str(), "%lf %lf", &share, &level), 2) << *heard;
    EXPECT_GT(share, 0.6) << "the peer heard: " << *heard;
    EXPECT_GT(level, 0.05) << "the peer heard: " << *heard;
  }

  // On a loss-free link nothing is asked to be sent again.
  void expect_no_resend_requests() {
    auto nacks = peer_->wait_word("nacks", 10s);
    ASSERT_TRUE(nacks) << peer_->transcript();
    EXPECT_EQ(*nacks, "0");
  }

  // Members are destroyed in reverse order, so the servers and folders declared before the
  // processes outlive them.
  test_support::StunServer stun_;
  std::unique_ptr<test_support::PulseServer> pulse_;
  test_support::TempDir app_data_, peer_data_;
  std::unique_ptr<test_support::TestService> service_;
  std::unique_ptr<HostProcess> app_, peer_;
  std::string app_seat_, peer_seat_;
};

TEST_F(StandardPeer, TheApplicationCallsThePeerAndHangsUp) {
  app_->send("call " + peer_seat_);
  ASSERT_TRUE(peer_->wait_word("incoming", 20s)) << peer_->transcript();
  peer_->send("answer");
  // A failed ASSERT in the helper only returns from the helper; this wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(both_connected_and_hear_each_other());

  app_->send("hangup");
  ASSERT_TRUE(app_->wait_status("Ended", 10s)) << app_->transcript();
  auto ended = peer_->wait_word("ended", 10s);
  ASSERT_TRUE(ended) << peer_->transcript();
  // wait_word takes off the first word and the space, so the whole line is "ended ended".
  EXPECT_EQ(*ended, "ended");
  expect_no_resend_requests();
}

TEST_F(StandardPeer, ThePeerCallsTheApplicationAndHangsUp) {
  peer_->send("call " + app_seat_);
  auto incoming = app_->wait_status("Incoming call — Answer or Decline", 20s);
  ASSERT_TRUE(incoming) << app_->transcript() << peer_->transcript();
  // The View names the caller by installation id, not by the name "Pat" given at pairing.
  EXPECT_EQ((*incoming)["peer"], peer_seat_);
  app_->send("answer");
  ASSERT_NO_FATAL_FAILURE(both_connected_and_hear_each_other());

  peer_->send("hangup");
  ASSERT_TRUE(peer_->wait_word("ended", 10s)) << peer_->transcript();
  // Both conditions must hold in the same View. The side that is hung up on shows "ended: " and
  // more, where the side that hangs up shows plain "Ended".
  ASSERT_TRUE(app_->wait_view([](const json::Value& v) { return v["busy"] == false && status_starts(v, "ended: "); },
                              10s))
      << app_->transcript();
  expect_no_resend_requests();
}

}  // namespace
