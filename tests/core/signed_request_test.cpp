#include "core/signed_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <sodium.h>

#include <chrono>

#include "core/voice_identity.h"
#include "identity_files.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "support/closed_port.h"
#include "support/served_data_folder.h"

namespace {

using voice_identity::Identity;

// An empty data folder served by a fresh test service, with this process pointed at both.
class SignedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served_.ready()) << "the test service did not start"; }

  test_support::TestService& service() { return served_.service(); }
  // None when the identity cannot be prepared (no Secret Service, say); callers stop there.
  std::optional<Identity> identity() {
    auto id = Identity::prepare();
    EXPECT_TRUE(id) << id.error().text();
    if (!id) return std::nullopt;
    return std::move(*id);
  }
  json::Value last_request() {
    auto log = service().requests();
    return log.empty() ? json::Value() : log.back();
  }

  test_support::ServedDataFolder served_{test_support::Pointing::ThisProcess};
};

// A failed decode gives an empty string, which the callers' size and prefix checks then catch.
std::string decoded(const json::Value& v) {
  auto r = platform::base64::decode(v.get<std::string>());
  return r ? *r : std::string();
}

TEST_F(SignedRequestTest, APollCarriesTheExactSignedEnvelope) {
  auto prepared = identity();
  ASSERT_TRUE(prepared);
  auto& id = *prepared;
  // Taken before the send, so it is a lower bound for the timestamp in the envelope; the upper
  // bound leaves 5 seconds for a slow run.
  auto before = signed_request::unix_now();
  auto reply = id.send("/v2/poll", json::Value::object());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, (json::Value{{"calls", json::Value::array()}, {"contacts", json::Value::array()}}));

  json::Value req = last_request();
  EXPECT_EQ(req["path"], "/v2/poll");
  EXPECT_EQ(req["authorized"], true);
  // Only the content type is set; libcurl's own headers are gone.
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(req["headers"].contains("User-Agent"));
  EXPECT_FALSE(req["headers"].contains("Accept"));
  EXPECT_FALSE(req["headers"].contains("Authorization"));

  // The wire body, decoded and checked independently of the service.
  std::string wire = req["body"];
  auto w = json::parse(wire);
  ASSERT_TRUE(w);
  EXPECT_TRUE(wire.starts_with("{\"payload_b64\":\""));
  EXPECT_EQ(w->size(), 2u);
  std::string payload = decoded((*w)["payload_b64"]);
  std::string signature = decoded((*w)["signature_b64"]);
  ASSERT_EQ(signature.size(), 64u);
  // Compared as text because the signature covers bytes: the order of the keys matters, which a
  // comparison of parsed values would not notice.
  EXPECT_TRUE(payload.starts_with("{\"body\":{},\"installation_id\":\"" + id.installation_id() + "\",\"nonce\":\""));
  EXPECT_TRUE(payload.ends_with(",\"version\":2}"));
  auto envelope = json::parse(payload);
  ASSERT_TRUE(envelope);
  // Parsing and writing the payload again must reproduce it byte for byte, which rules out extra
  // white space or another key order.
  EXPECT_EQ(payload, json::compact(*envelope));
  EXPECT_EQ((*envelope)["route"], "/v2/poll");
  std::string nonce = (*envelope)["nonce"];
  EXPECT_EQ(nonce.size(), 36u);
  // Index 14 is the version digit of a UUID: 8 digits, a dash, 4 digits and a dash come before it.
  EXPECT_EQ(nonce[14], '4');
  ASSERT_TRUE((*envelope)["timestamp"].is_number_unsigned());
  EXPECT_GE((*envelope)["timestamp"].get<std::uint64_t>(), *before);
  EXPECT_LE((*envelope)["timestamp"].get<std::uint64_t>(), *before + 5);

  // The zero byte is added as a char because a C string literal would end at it. The signature
  // covers the domain text, this separator and the payload, and not the payload alone.
  std::string message = std::string("SecureTollvane/request/v2") + '\0' + payload;
  std::string pk = *platform::base64::decode(id.public_key());
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                        reinterpret_cast<const unsigned char*>(pk.data())),
            0);

  // Every request has its own nonce.
  ASSERT_TRUE(id.request("/v2/poll", json::Value::object()));
  EXPECT_NE(last_request()["payload"]["nonce"], nonce);
}

// Sorting reaches every level, including objects inside arrays, while the array itself keeps its
// order. The accented letter travels as raw UTF-8 and not as an escape.
TEST_F(SignedRequestTest, BodyKeysAreSentSorted) {
  auto prepared = identity();
  ASSERT_TRUE(prepared);
  auto& id = *prepared;
  json::Value body = json::Value::parse(R"({"zeta":1,"alpha":{"y":[{"b":1,"a":2}],"b":"é"},"mid":null})");
  ASSERT_TRUE(id.send("/v2/poll", body));
  std::string payload = last_request()["payload_text"];
  EXPECT_TRUE(payload.starts_with("{\"body\":{\"alpha\":{\"b\":\"é\",\"y\":[{\"a\":2,\"b\":1}]},\"mid\":null,\"zeta\":1},"))
      << payload;
}

TEST_F(SignedRequestTest, OneConnectionServesTheRequestsOfOneIdentity) {
  auto prepared = identity();
  ASSERT_TRUE(prepared);
  auto& id = *prepared;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(id.send("/v2/poll", json::Value::object()));
  auto log = service().requests();
  ASSERT_EQ(log.size(), 5u);
  // A new connection would normally come from another local port, so equal ports show that the
  // first connection was reused.
  for (const auto& r : log) EXPECT_EQ(r["remote_port"], log[0]["remote_port"]);
}

// One injected fault and its expected outcome. When value is set, the test ignores kind and
// message.
struct ReplyCase {
  const char* name;
  json::Value fault;
  // Either the value returned or the error expected.
  std::optional<json::Value> value;
  platform::ErrorKind kind = platform::ErrorKind::Other;
  std::string message;
};

std::vector<ReplyCase> reply_cases() {
  using V = json::Value;
  auto respond = [](int status, std::string body) {
    return V{{"route", "/v2/poll"}, {"action", "respond"}, {"status", status}, {"body", body}};
  };
  // The service pads the body to n bytes. Chunked replies carry no Content-Length, so the limit
  // has to be enforced while reading. The body is a JSON string, so 2,000,000 bytes hold two
  // quotes and 1,999,998 letters; that size is still accepted, and one byte more is refused.
  auto sized = [](std::size_t n, bool chunked) {
    return V{{"route", "/v2/poll"}, {"action", "respond"}, {"body_size", n}, {"chunked", chunked}};
  };
  std::vector<ReplyCase> cases = {
      {"LimitDeclared", sized(2'000'000, false), V(std::string(1'999'998, 'a')), platform::ErrorKind::Other, ""},
      {"LimitUndeclared", sized(2'000'000, true), V(std::string(1'999'998, 'a')), platform::ErrorKind::Other, ""},
      {"OverLimitDeclared", sized(2'000'001, false), std::nullopt, platform::ErrorKind::Other,
       "Signaling response too large"},
      {"OverLimitUndeclared", sized(2'000'001, true), std::nullopt, platform::ErrorKind::Other,
       "Server response too large"},
      {"ErrorCode", respond(404, R"({"error":"pair_code_invalid"})"), std::nullopt, platform::ErrorKind::Service,
       "pair_code_invalid"},
      {"ErrorNotAString", respond(404, R"({"error":5})"), std::nullopt, platform::ErrorKind::Service, "request_failed"},
      {"ErrorMissing", respond(404, "{}"), std::nullopt, platform::ErrorKind::Service, "request_failed"},
      {"ErrorArray", respond(500, "[\"error\"]"), std::nullopt, platform::ErrorKind::Service, "request_failed"},
      {"HtmlBody", respond(404, "<html>Not Found</html>"), std::nullopt, platform::ErrorKind::JsonParse,
       "expected value at line 1 column 1"},
      {"EmptySuccess", respond(200, ""), std::nullopt, platform::ErrorKind::JsonParse,
       "EOF while parsing a value at line 1 column 0"},
      {"ArraySuccess", respond(200, "[1,\"two\"]"), V::parse("[1,\"two\"]"), platform::ErrorKind::Other, ""},
      {"NumberSuccess", respond(201, "42"), V(42), platform::ErrorKind::Other, ""},
      {"NoContent", respond(299, "null"), V(nullptr), platform::ErrorKind::Other, ""},
  };
  // The Location points back at the same route, so a followed redirect would show up as a second
  // request in the log.
  V redirect = respond(302, R"({"error":"moved"})");
  redirect["headers"] = V{{"Location", "/v2/poll"}};
  cases.push_back({"RedirectNotFollowed", redirect, std::nullopt, platform::ErrorKind::Service, "moved"});
  return cases;
}

// The parameter is an index into reply_cases(), which builds the same list in the same order on
// each call.
class SignedReplies : public SignedRequestTest, public testing::WithParamInterface<int> {};

// The body is parsed first: HTML with status 404 is a JsonParse error, not a Service error. If it
// parses, a status outside 2xx gives a Service error with the text of "error", or request_failed
// when that is missing or not a string. With 200, 201 or 299 any JSON value is returned, even
// null.
TEST_P(SignedReplies, AreJudgedByBodyThenStatus) {
  const ReplyCase c = reply_cases()[static_cast<std::size_t>(GetParam())];
  auto prepared = identity();
  ASSERT_TRUE(prepared);
  auto& id = *prepared;
  // Set after the identity is ready, so the fault meets the send below. The count of one at the
  // end also relies on preparation logging no request.
  ASSERT_TRUE(service().fault(c.fault));
  auto r = id.send("/v2/poll", json::Value::object());
  if (c.value) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *c.value);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // One exchange: nothing retried, no redirect followed.
  EXPECT_EQ(service().requests().size(), 1u);
}

// Range and names come from the list itself, so a new entry needs no change here. gtest wants the
// names unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SignedReplies, testing::Range(0, static_cast<int>(reply_cases().size())),
                         [](const auto& p) { return std::string(reply_cases()[static_cast<std::size_t>(p.param)].name); });

TEST_F(SignedRequestTest, TransportFailuresAreTheClientsError) {
  auto prepared = identity();
  ASSERT_TRUE(prepared);
  auto& id = *prepared;
  ASSERT_TRUE(service().fault(json::Value{{"route", "/v2/poll"}, {"action", "drop"}}));
  // A dropped connection brings no reply to judge, so the error must be neither Service nor
  // JsonParse; its text names the full URL.
  auto dropped = id.send("/v2/poll", json::Value::object());
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().kind(), platform::ErrorKind::Service);
  EXPECT_NE(dropped.error().kind(), platform::ErrorKind::JsonParse);
  EXPECT_NE(dropped.error().text().find("HTTPS request to " + service().origin() + "/v2/poll failed: "), std::string::npos) << dropped.error().text();

  // The identity's client gives up after 8 s in all.
  ASSERT_TRUE(service().fault(json::Value{{"route", "/v2/poll"}, {"delay_ms", 9500}}));
  auto start = std::chrono::steady_clock::now();
  auto slow = id.send("/v2/poll", json::Value::object());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), platform::ErrorKind::TimedOut) << slow.error().text();
  // The window sits around the 8 s limit, with 100 ms allowed for timer differences. Its upper end
  // is below the 9.5 s delay, so a client that simply waited for the reply would fail.
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::milliseconds(9400));

  // The client still works afterwards.
  EXPECT_TRUE(id.send("/v2/poll", json::Value::object()));
}

TEST(SignedRequestOffline, NoServiceIsAConnectionError) {
  test_support::TempDir profile;
  test_support::EnvGuard local("LOCALAPPDATA", profile.path().string());
  test_support::ClosedPort no_service;
  test_support::EnvGuard origin("SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE", no_service.origin());
  auto id = Identity::prepare();
  ASSERT_TRUE(id) << id.error().text();
  auto r = id->send("/v2/poll", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::ConnectionRefused) << r.error().text();
}

// ---- The service's own checks ---------------------------------------------------------------------------

class ServiceVerification : public SignedRequestTest {
 protected:
  void SetUp() override {
    SignedRequestTest::SetUp();
    seed.fill(9);
    ASSERT_EQ(test_support::write_identity(served_.app().parent_path(), id, seed), "");
  }
  std::string wire(const std::string& route, std::int64_t timestamp, const std::string& nonce,
                   std::array<unsigned char, 32> with_seed, int version = 2, bool domain = true) {
    json::Value e{{"body", json::Value::object()}, {"installation_id", id},   {"nonce", nonce},
                  {"route", route},                {"timestamp", timestamp}, {"version", version}};
    std::string payload = json::compact(e);
    auto key = signed_request::SigningKey::from_seed(with_seed);
    auto sig = key.sign(domain ? signed_request::signed_bytes(payload) : payload);
    return signed_request::wire_body(payload, sig);
  }
  long post(const std::string& route, const std::string& body, std::string* reply = nullptr) {
    auto r = service().raw("POST", route, body);
    EXPECT_TRUE(r) << r.error().text();
    if (reply && r) *reply = r->body;
    return r ? r->status : 0;
  }
  std::int64_t now() { return static_cast<std::int64_t>(*signed_request::unix_now()); }

  std::string id = "install-99999999-9999-4999-8999-999999999999";
  std::array<unsigned char, 32> seed{};
};

TEST_F(ServiceVerification, AcceptsOnlyFreshCorrectlySignedRequests) {
  std::string reply;
  // Kept in a variable because the replay check needs the identical bytes, nonce included; another
  // call to wire would get a new nonce.
  std::string good = wire("/v2/poll", now(), platform::uuid_v4(), seed);
  EXPECT_EQ(post("/v2/poll", good), 200);
  // The same request again is a replay.
  EXPECT_EQ(post("/v2/poll", good, &reply), 401);
  EXPECT_EQ(reply, R"({"error":"unauthorized"})");
  // An age of 270 s is accepted and 330 s is refused below, in both directions. The limit lies
  // between them, and the distance keeps a slow run from changing the result.
  EXPECT_EQ(post("/v2/poll", wire("/v2/poll", now() - 270, platform::uuid_v4(), seed)), 200);

  std::array<unsigned char, 32> other{};
  other.fill(10);
  // Most entries spoil one property of an otherwise good request and take a fresh nonce, so that
  // they are not refused as replays instead. The route entry, for example, is signed for /v2/call
  // but posted to /v2/poll.
  struct Bad {
    const char* name;
    std::string route;
    std::string body;
  } bad[] = {
      {"wrong key", "/v2/poll", wire("/v2/poll", now(), platform::uuid_v4(), other)},
      {"no domain text", "/v2/poll", wire("/v2/poll", now(), platform::uuid_v4(), seed, 2, false)},
      {"stale", "/v2/poll", wire("/v2/poll", now() - 330, platform::uuid_v4(), seed)},
      {"from the future", "/v2/poll", wire("/v2/poll", now() + 330, platform::uuid_v4(), seed)},
      {"other route", "/v2/poll", wire("/v2/call", now(), platform::uuid_v4(), seed)},
      {"version 1", "/v2/poll", wire("/v2/poll", now(), platform::uuid_v4(), seed, 1)},
      {"nonce not a UUID", "/v2/poll", wire("/v2/poll", now(), "nonce", seed)},
      {"not JSON", "/v2/poll", "payload"},
      {"no signature", "/v2/poll", R"({"payload_b64":"e30="})"},
  };
  for (const auto& b : bad) {
    // Status and body are the same for every entry, so the reply does not tell a caller which
    // check failed.
    EXPECT_EQ(post(b.route, b.body, &reply), 401) << b.name;
    EXPECT_EQ(reply, R"({"error":"unauthorized"})") << b.name;
  }

  // A signed request of an installation the service does not serve.
  test_support::TempDir stranger;
  ASSERT_EQ(test_support::write_identity(stranger.path(), "install-88888888-8888-4888-8888-888888888888", other), "");
  EXPECT_EQ(post("/v2/poll", wire("/v2/poll", now(), platform::uuid_v4(), other)), 401);
}

}  // namespace

namespace {

// Nonce and timestamp are passed in, so the whole text can be compared. The keys of body are given
// out of order and must come out sorted; quote, backslash, newline and control character are
// escaped, while the slash and the accented letter stay as they are.
TEST(SignedRequestPayload, IsCompactSortedAndEscapesOnlyWhatJsonRequires) {
  json::Value body{{"name", "Zoë \"q\"\\/\n\x01"}, {"code", ""}, {"preserve_pending", true}};
  std::string p = signed_request::payload(body, "install-a", "n", "/v2/pair/create", 1700000000);
  EXPECT_EQ(p,
            "{\"body\":{\"code\":\"\",\"name\":\"Zoë \\\"q\\\"\\\\/\\n\\u0001\",\"preserve_pending\":true},"
            "\"installation_id\":\"install-a\",\"nonce\":\"n\",\"route\":\"/v2/pair/create\","
            "\"timestamp\":1700000000,\"version\":2}");
  // The explicit length keeps the embedded zero byte, where the plain constructor would stop: 25
  // bytes of domain text, 1 zero byte and 2 of payload make 28.
  EXPECT_EQ(signed_request::signed_bytes("{}"), std::string("SecureTollvane/request/v2\0{}", 28));
}

}  // namespace
