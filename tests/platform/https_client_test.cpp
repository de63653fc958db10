/*
 * Runs the HTTPS client against a test service of its own and checks what it does with redirects,
 * certificates, body limits, time-outs and stops. A test first tells the service by a fault how to
 * answer a route, then sends a request and looks at the reply or the kind of error. The stop test
 * uses a silent server instead, so that a transfer is surely still under way when it is stopped.
 */
#include "platform/https_client.h"
#include "platform/owned_thread.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>

#include "support/drip_server.h"
#include "support/subprocess.h"
#include "support/test_service.h"

namespace {

using platform::HttpsClient;
using platform::HttpsSettings;

// Each test gets a new fixture and so a new service, and faults left over from one test do not
// reach the next.
class HttpsClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.ready()); }
  // Takes the settings by value: the CA file is added to the copy and the caller's settings stay
  // as they were.
  HttpsClient client(HttpsSettings s) {
    s.extra_ca_file = service.ca_file();
    return std::move(HttpsClient::create(s).value());
  }
  platform::HttpsRequest get(const std::string& path) {
    platform::HttpsRequest r;
    r.url = service.origin() + path;
    return r;
  }
  // The service answers /loop with a 302 to /loop itself, `count` times.
  void redirect_loop(int count) {
    ASSERT_TRUE(service.fault(json::Value{{"route", "/loop"}, {"action", "respond"}, {"status", 302},
                                          {"count", count}, {"body", "{}"},
                                          {"headers", {{"Location", service.origin() + "/loop"}}}}));
  }
  test_support::TestService service;
};

TEST_F(HttpsClientTest, FollowsRedirectsOnlyWhenAskedAndAtMostTheLimit) {
  HttpsSettings follow;
  follow.follow_redirects = true;
  follow.max_redirects = 10;
  auto c = client(follow);
  redirect_loop(10);
  // After ten redirects the eleventh request is answered normally (an unknown path: 404).
  auto ten = c.send(get("/loop"));
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->status, 404);
  // Now the eleventh request is redirected too, which would take an eleventh redirect, one over
  // the limit.
  redirect_loop(11);
  auto eleven = c.send(get("/loop"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().text().find("redirect"), std::string::npos) << eleven.error().text();

  // Removes what may be left of the loop, however many requests the client made before it gave up.
  ASSERT_TRUE(service.control("/control/faults/clear"));
  redirect_loop(1);
  // With the default settings the 302 itself is the reply.
  auto stay = client(HttpsSettings{}).send(get("/loop"));
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 302);
}

TEST_F(HttpsClientTest, HttpsOnlyRefusesPlainHttp) {
  HttpsSettings s;
  s.https_only = true;
  platform::HttpsRequest r;
  r.url = "http://" + service.host() + "/control/health";
  auto plain = client(s).send(r);
  ASSERT_FALSE(plain);
  // The kind tells a refused address from a connection that failed.
  EXPECT_EQ(plain.error().kind(), platform::ErrorKind::InvalidInput) << plain.error().text();
}

// Makes its client directly, since client() would add the CA file.
TEST_F(HttpsClientTest, UntrustedCertificatesAreRefused) {
  // Without the test service's CA file only the system's roots are trusted.
  auto c = HttpsClient::create(HttpsSettings{});
  ASSERT_TRUE(c);
  auto r = c->send(get("/control/health"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
}

TEST_F(HttpsClientTest, GetBodiesHonourTheLimitAndReportTheDeclaredLength) {
  auto c = client(HttpsSettings{});
  // The two errors tell how the limit was met: "declared" when the announced length is already too
  // large, "received" when the bytes that came are. A chunked body announces no length, so 65537
  // bytes give "received" there and "declared" otherwise.
  platform::BodyLimit limit{65536, platform::Error::other("declared"), platform::Error::other("received")};
  auto feed = c.send(get("/secure-tollvane-releases-v1.json"), limit);
  ASSERT_TRUE(feed) << feed.error().text();
  EXPECT_EQ(feed->status, 200);
  ASSERT_TRUE(feed->declared_length);
  EXPECT_EQ(*feed->declared_length, feed->body.size());
  for (bool chunked : {false, true}) {
    ASSERT_TRUE(service.fault(json::Value{{"action", "respond"}, {"body_size", 65537}, {"chunked", chunked}}));
    auto big = c.send(get("/secure-tollvane-releases-v1.json"), limit);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), chunked ? "received" : "declared");
  }
}

TEST_F(HttpsClientTest, ABodyWantedForOneStatusOnlyLeavesOtherRepliesAtTheirHead) {
  auto c = client(HttpsSettings{});
  platform::BodyLimit limit{100, platform::Error::other("declared"), platform::Error::other("received")};
  platform::HttpsRequest r = get("/feed");
  r.body_only_for_status = 200;
  for (bool chunked : {false, true}) {
    // Larger than the limit, but not the wanted status: neither read nor refused.
    ASSERT_TRUE(service.fault(json::Value{
        {"route", "/feed"}, {"action", "respond"}, {"status", 503}, {"body_size", 5000}, {"chunked", chunked}}));
    auto other = c.send(r, limit);
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->status, 503);
    EXPECT_EQ(other->body, "");
    // The length comes from the reply's head, so it is known though the body was not read; a
    // chunked reply has none.
    EXPECT_EQ(other->declared_length.has_value(), !chunked);
  }
  ASSERT_TRUE(service.fault(json::Value{{"route", "/feed"}, {"action", "respond"}, {"status", 200}, {"body", "{}"}}));
  auto wanted = c.send(r, limit);
  ASSERT_TRUE(wanted) << wanted.error().text();
  EXPECT_EQ(wanted->body, "{}");
  // For the wanted status the limit holds again: 101 is one over 100.
  ASSERT_TRUE(service.fault(json::Value{{"route", "/feed"}, {"action", "respond"}, {"status", 200}, {"body_size", 101}}));
  auto big = c.send(r, limit);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "declared");
}

TEST_F(HttpsClientTest, TotalTimeOutBoundsASlowReply) {
  HttpsSettings s;
  s.connect_timeout = std::chrono::milliseconds(300);
  s.total_timeout = std::chrono::milliseconds(600);
  ASSERT_TRUE(service.fault(json::Value{{"delay_ms", 2000}}));
  auto start = std::chrono::steady_clock::now();
  auto r = client(s).send(get("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::TimedOut);
  // The bound lies between the 600 ms time-out and the 2000 ms delay, so waiting for the reply
  // would fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// The owner of a sending thread ends it without waiting for the server: the stop wakes the transfer wherever it
// waits (here in the TLS handshake with a server that says nothing), and a stopped client starts nothing more.
TEST(HttpsClientStop, AStopEndsATransferUnderWayAndRefusesLaterOnes) {
  test_support::DripServer silent(std::chrono::milliseconds(100));
  ASSERT_TRUE(silent.ready());
  std::stop_source stop;
  HttpsSettings s;
  s.stop = stop.get_token();
  s.total_timeout = std::chrono::seconds(120);  // only the stop can end it in time
  auto c = HttpsClient::create(s);
  ASSERT_TRUE(c);
  platform::HttpsRequest r;
  r.url = "https://" + silent.host() + "/feed";
  std::optional<platform::Result<platform::HttpsResponse>> got;
  // Only the request's own stop may end it: the thread is never asked to stop, only waited for.
  auto sender = platform::OwnedThread::start([&](std::stop_token) { got.emplace(c->send(r)); });
  ASSERT_TRUE(sender) << sender.error().text();
  (void)test_support::wait_until([&] { return silent.accepted() != 0; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(10));
  // The stop must meet a transfer under way, so it is asked for only once the server has the
  // connection.
  ASSERT_EQ(silent.accepted(), 1);
  stop.request_stop();
  // The 60 s are well under the total time-out of 120 s, so a request that ends in time was ended
  // by the stop. `got` is written by the sending thread and read only after that thread has ended.
  ASSERT_TRUE(sender->wait_for(std::chrono::seconds(60))) << "the stopped request did not end";
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), platform::ErrorKind::Interrupted) << got->error().text();
  (void)test_support::wait_until([&] { return silent.open() == 0; }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(10));
  // The server may notice the closing a little later than the client returns, hence the wait
  // before it.
  EXPECT_EQ(silent.open(), 0) << "the connection stays open";

  // A stop once requested cannot be taken back, so the same client now fails before it connects
  // and the server's count stays at 1.
  auto later = c->send(r);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), platform::ErrorKind::Interrupted);
  EXPECT_EQ(silent.accepted(), 1) << "a stopped client connected again";
}

}  // namespace
