// Waits on a name the resolver never answers, inside a loopback-only network namespace whose name servers are
// held by sockets that never reply (support/silent_resolver.h): each ends at once when its thread is stopped,
// where the resolver alone would take its whole time-out (about 10 s: 5 s, twice).
#include "platform/host_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "platform/https_client.h"
#include "platform/owned_thread.h"
#include "platform/webrtc.h"
#include "support/silent_resolver.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::ErrorKind;
using test_support::kUnansweredName;

// Far under the resolver's time-out, which only a wait that ignores the stop reaches.
constexpr auto kWellUnder = 2s;

class StopWhileTheResolverIsSilent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(resolver_.ready()) << "needs a network namespace of its own (NETNS)"; }

  // Runs `body` on an owned thread until the resolver has its query, then stops the thread; the time from the
  // stop until the thread has ended.
  template <class Body>
  std::chrono::milliseconds stopped_in_lookup(const char* what, Body body) {
    resolver_.forget();
    auto thread = platform::OwnedThread::start([&](std::stop_token) { body(); });
    EXPECT_TRUE(thread);
    if (!thread) return {};
    EXPECT_TRUE(test_support::wait_until([&] { return resolver_.asked(); }, 30s, 5ms)) << "no query reached it";
    std::this_thread::sleep_for(100ms);
    const auto stop = Clock::now();
    thread->join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop);
    std::cout << what << ": ended " << took.count() << " ms after the stop\n";
    return took;
  }

  test_support::SilentResolver resolver_;
};

TEST_F(StopWhileTheResolverIsSilent, AHostLookupEndsAtItsStopOrItsLimit) {
  std::optional<platform::Result<std::vector<std::string>>> got;
  EXPECT_LT(stopped_in_lookup("host lookup", [&] { got.emplace(platform::lookup_ipv4(kUnansweredName, 60s)); }),
            kWellUnder);
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::Interrupted) << got->error().text();

  const auto start = Clock::now();
  auto limited = platform::lookup_ipv4(kUnansweredName, 300ms);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ErrorKind::TimedOut) << limited.error().text();
  EXPECT_LT(Clock::now() - start, kWellUnder);

  auto literal = platform::lookup_ipv4("127.0.0.1", 300ms);
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});
}

// The client's own token (the update check) and none, when the sending thread's stop is used (the call worker's
// requests): either way the transfer ends without waiting for the resolver's thread.
TEST_F(StopWhileTheResolverIsSilent, AnHttpsRequestEndsWithoutWaitingForTheResolver) {
  for (bool own_token : {true, false}) {
    SCOPED_TRACE(own_token ? "the settings' token" : "the thread's stop");
    std::stop_source own;
    std::optional<platform::Result<platform::HttpsResponse>> got;
    auto took = stopped_in_lookup(own_token ? "HTTPS, settings' token" : "HTTPS, thread's stop", [&] {
      platform::HttpsSettings s;
      if (own_token) s.stop = own.get_token();
      s.total_timeout = 120s;  // only the stop can end it in time
      auto client = platform::HttpsClient::create(s);
      if (!client) return;
      platform::HttpsRequest r;
      r.url = std::string("https://") + kUnansweredName + "/feed";
      // The owner asks the settings' token to stop when the thread is asked.
      std::stop_callback forward(platform::current_stop(), [&own] { own.request_stop(); });
      got.emplace(client->send(r));
    });
    EXPECT_LT(took, kWellUnder);
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().kind(), ErrorKind::Interrupted) << got->error().text();
  }
}

// A call's connection whose STUN host never resolves: making it ends with the stop, and nothing of the lookup is
// left for its owner to wait for.
TEST_F(StopWhileTheResolverIsSilent, MakingAPeerConnectionEndsItsStunLookup) {
  std::optional<platform::Status> got;
  auto took = stopped_in_lookup("STUN lookup", [&] {
    platform::webrtc::Configuration configuration;
    configuration.ice_servers.push_back({{std::string("stun:") + kUnansweredName + ":19302"}, "", ""});
    const auto engine = platform::webrtc::default_media_engine();
    platform::webrtc::InterceptorRegistry registry;
    auto pc = platform::webrtc::PeerConnection::build(configuration, engine, registry, nullptr, {"127.0.0.1:0"});
    got.emplace(pc ? platform::Status() : platform::Status(pc.error()));
    if (pc) (*pc)->close();
  });
  EXPECT_LT(took, kWellUnder);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::Interrupted) << got->error().text();
}

}  // namespace
