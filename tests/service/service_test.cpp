// The calling service for tests, driven through real signed requests of real identities.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <tuple>

#include "core/build_settings.h"
#include "core/signed_request.h"
#include "core/voice_identity.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

using test_support::EnvGuard;
using test_support::TempDir;
using voice_identity::Identity;
using V = json::Value;

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(const std::filesystem::path& state_dir = {}) {
    service = std::make_unique<test_support::TestService>(
        std::vector<std::filesystem::path>{ann_home.path(), bo_home.path(), cy_home.path()}, state_dir);
    ASSERT_TRUE(service->ready());
    for (const auto& [name, value] : service->environment())
      guards.push_back(std::make_unique<EnvGuard>(name.c_str(), value));
    ann = prepare(ann_home);
    bo = prepare(bo_home);
    cy = prepare(cy_home);
    // Every test talks as these three: without them (no Secret Service, say) there is nothing to test.
    ASSERT_TRUE(ann && bo && cy) << "the identities could not be prepared";
  }
  static std::unique_ptr<Identity> prepare(const TempDir& home) {
    EnvGuard local("LOCALAPPDATA", home.path().string());
    auto id = Identity::prepare();
    EXPECT_TRUE(id) << id.error().text();
    return id ? std::make_unique<Identity>(std::move(*id)) : nullptr;
  }
  static V ok(Identity& who, const std::string& route, const V& body) {
    auto r = who.send(route, body);
    EXPECT_TRUE(r) << route << ": " << r.error().text();
    return r ? *r : V();
  }
  static std::string fails(Identity& who, const std::string& route, const V& body) {
    auto r = who.send(route, body);
    EXPECT_FALSE(r) << route << " succeeded: " << (r ? json::compact(*r) : "");
    if (r) return {};
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::Service);
    return r.error().message();
  }
  static V pair_body(const std::string& code, const std::string& name, const std::string& peer = "") {
    return V{{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}};
  }
  static V only_call(Identity& who) {
    V calls = ok(who, "/v2/poll", V::object())["calls"];
    EXPECT_EQ(calls.size(), 1u) << calls;
    return calls.empty() ? V() : calls[0];
  }
  void advance(int seconds) { ASSERT_TRUE(service->control("/control/advance", V{{"seconds", seconds}})); }

  // Declared first and so destroyed last: the folders outlive the service that reads them and the
  // identities made in them.
  TempDir ann_home, bo_home, cy_home;
  std::unique_ptr<test_support::TestService> service;
  std::vector<std::unique_ptr<EnvGuard>> guards;
  std::unique_ptr<Identity> ann, bo, cy;
};

// The offer and the answer differ in their sdp, so handing one back in place of the other would be
// noticed.
const V kOffer{{"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}, {"type", "offer"}};
const V kAnswer{{"sdp", "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\n"}, {"type", "answer"}};

// Follows one call from both ends: Ann places it, Bo answers, both report the connection and Ann
// hangs up. Each step is checked through a poll by the other side, while Cy must see nothing.
TEST_F(ServiceTest, ACallGoesFromRingingThroughConnectedToEnded) {
  V placed = ok(*ann, "/v2/call", V{{"offer", kOffer}, {"recipient", bo->installation_id()}});
  ASSERT_TRUE(placed["call_id"].is_string());
  std::string id = placed["call_id"];

  V incoming = only_call(*bo);
  EXPECT_EQ(incoming["id"], id);
  EXPECT_EQ(incoming["state"], "ringing");
  EXPECT_EQ(incoming["caller"], ann->installation_id());
  EXPECT_EQ(incoming["recipient"], bo->installation_id());
  ASSERT_TRUE(incoming["offer"].is_string());
  // The offer comes back as JSON text inside a string, so it is parsed before the comparison.
  EXPECT_EQ(*json::parse(incoming["offer"].get<std::string>()), kOffer);
  EXPECT_TRUE(incoming["answer"].is_null());
  EXPECT_TRUE(ok(*cy, "/v2/poll", V::object())["calls"].empty());

  // The caller is a party to the call but cannot answer it; that is left to the recipient.
  EXPECT_EQ(fails(*ann, "/v2/answer", V{{"answer", kAnswer}, {"call_id", id}}), "call_not_party");
  ok(*bo, "/v2/answer", V{{"answer", kAnswer}, {"call_id", id}});
  V seen = only_call(*ann);
  EXPECT_EQ(seen["state"], "connecting");
  EXPECT_EQ(*json::parse(seen["answer"].get<std::string>()), kAnswer);

  // Connected once both ends have said so.
  ok(*bo, "/v2/connected", V{{"call_id", id}});
  // Bo's report alone leaves the call at "connecting".
  EXPECT_EQ(only_call(*ann)["state"], "connecting");
  ok(*ann, "/v2/connected", V{{"call_id", id}});
  EXPECT_EQ(only_call(*bo)["state"], "connected");

  ok(*ann, "/v2/hangup", V{{"call_id", id}});
  V ended = only_call(*bo);
  EXPECT_EQ(ended["state"], "ended");
  EXPECT_EQ(ended["reason"], "hung up by caller");
  // The other side's hang-up after the end changes nothing.
  ok(*bo, "/v2/hangup", V{{"call_id", id}});
  EXPECT_EQ(only_call(*ann)["reason"], "hung up by caller");

  // Ended calls stay listed for a while, then go.
  advance(121);
  EXPECT_TRUE(ok(*ann, "/v2/poll", V::object())["calls"].empty());
}

// Places four calls between the same two people and lets each end in a different way. The 61
// seconds outlast both the ringing and the connecting limit, yet the calls that ended earlier are
// still listed.
TEST_F(ServiceTest, CallsEndDeclinedCancelledExpiredOrFailed) {
  auto place = [&] {
    return ok(*ann, "/v2/call", V{{"offer", kOffer}, {"recipient", bo->installation_id()}})["call_id"].get<std::string>();
  };
  std::string declined = place();
  EXPECT_EQ(fails(*ann, "/v2/decline", V{{"call_id", declined}}), "call_not_party");
  ok(*bo, "/v2/decline", V{{"call_id", declined}});
  std::string cancelled = place();
  ok(*ann, "/v2/hangup", V{{"call_id", cancelled}});
  std::string unanswered = place();
  std::string unconnected = place();
  ok(*bo, "/v2/answer", V{{"answer", kAnswer}, {"call_id", unconnected}});
  advance(61);

  std::map<std::string, std::pair<std::string, std::string>> states;
  V calls = ok(*bo, "/v2/poll", V::object())["calls"];
  ASSERT_EQ(calls.size(), 4u) << calls;
  // Keyed by call id, so the test does not depend on the order of the list.
  for (const auto& c : calls) states[c["id"].get<std::string>()] = {c["state"], c["reason"]};
  EXPECT_EQ(states[declined], std::make_pair(std::string("declined"), std::string("declined by recipient")));
  EXPECT_EQ(states[cancelled], std::make_pair(std::string("cancelled"), std::string("hung up by caller")));
  EXPECT_EQ(states[unanswered], std::make_pair(std::string("expired"), std::string("not answered")));
  EXPECT_EQ(states[unconnected], std::make_pair(std::string("failed"), std::string("connection not established")));
  // An answer that comes after the call expired is refused for its state, although Bo is the right
  // one to answer.
  EXPECT_EQ(fails(*bo, "/v2/answer", V{{"answer", kAnswer}, {"call_id", unanswered}}), "call_state");
}

TEST_F(ServiceTest, CallRequestsAreChecked) {
  EXPECT_EQ(fails(*ann, "/v2/call", V{{"offer", kOffer}, {"recipient", ann->installation_id()}}), "call_self");
  EXPECT_EQ(fails(*ann, "/v2/call", V{{"offer", kOffer}, {"recipient", "install-nobody"}}), "recipient_unknown");
  EXPECT_EQ(fails(*ann, "/v2/call", V{{"recipient", bo->installation_id()}}), "bad_request");
  EXPECT_EQ(fails(*ann, "/v2/hangup", V{{"call_id", "call-none"}}), "call_not_found");
  // An id of the wrong type has its own code, distinct from the one for a well-formed id that
  // matches no call.
  EXPECT_EQ(fails(*ann, "/v2/hangup", V{{"call_id", 5}}), "call_id");
  EXPECT_EQ(fails(*ann, "/v2/nothing", V::object()), "not_found");
  std::string id = ok(*ann, "/v2/call", V{{"offer", kOffer}, {"recipient", bo->installation_id()}})["call_id"];
  EXPECT_EQ(fails(*cy, "/v2/hangup", V{{"call_id", id}}), "call_not_party");
  // Bo has not answered yet, so the call is still ringing and cannot be reported as connected.
  EXPECT_EQ(fails(*bo, "/v2/connected", V{{"call_id", id}}), "call_state");
  // Tests may force a state.
  ASSERT_TRUE(service->control("/control/call", V{{"call_id", id}, {"state", "failed"}, {"reason", "forced"}}));
  EXPECT_EQ(only_call(*bo)["reason"], "forced");
}

// Ann creates a code, Bo previews and accepts it, and each then has the other as a contact. Along
// the way the test checks who may use the code and what its owner sees.
TEST_F(ServiceTest, PairingByCodeMakesContactsOnBothSides) {
  V created = ok(*ann, "/v2/pair/create", pair_body("", "Ann"));
  ASSERT_TRUE(created["code"].is_string());
  ASSERT_TRUE(created["invitation_id"].is_string());
  std::int64_t now = static_cast<std::int64_t>(*signed_request::unix_now());
  // The margin of 5 seconds covers the time between the service's clock reading and the test's.
  EXPECT_NEAR(created["expires"].get<std::int64_t>(), now + 24 * 3600, 5);
  std::string code = created["code"];

  EXPECT_EQ(fails(*ann, "/v2/pair/preview", pair_body(code, "Ann")), "pair_self");
  V preview = ok(*bo, "/v2/pair/preview", pair_body(code, "Bo"));
  EXPECT_EQ(preview["name"], "Ann");
  EXPECT_EQ(preview["peer"], ann->installation_id());
  V status = ok(*ann, "/v2/pair/status", pair_body(code, ""));
  EXPECT_EQ(status["accepted"], false);
  EXPECT_EQ(status["expired"], false);

  V accepted = ok(*bo, "/v2/pair/accept", pair_body(code, "Bo", preview["peer"]));
  EXPECT_EQ(accepted["name"], "Ann");
  EXPECT_EQ(accepted["contacts"], (V::parse(R"([{"name":"Ann","peer":")" + ann->installation_id() + "\"}]")));
  V ann_poll = ok(*ann, "/v2/poll", V::object());
  // Ann's entry also lists the invitation it came from, which lets the creator match a new contact
  // to a code; Bo's entry has just name and peer.
  EXPECT_EQ(ann_poll["contacts"], (V::array({V{{"invitation_ids", V::array({created["invitation_id"]})},
                                               {"name", "Bo"},
                                               {"peer", bo->installation_id()}}})));
  status = ok(*ann, "/v2/pair/status", pair_body(code, ""));
  EXPECT_EQ(status["accepted"], true);
  EXPECT_EQ(status["peer"], bo->installation_id());
  EXPECT_EQ(fails(*bo, "/v2/pair/status", pair_body(code, "")), "pair_not_owner");
  // A third person is told that the code was used, not that it is unknown.
  EXPECT_EQ(fails(*cy, "/v2/pair/preview", pair_body(code, "Cy")), "pair_code_used");

  // Revoking an accepted code keeps the contact.
  V revoked = ok(*ann, "/v2/pair/revoke", pair_body(code, ""));
  EXPECT_EQ(revoked["inactive"], true);
  EXPECT_EQ(revoked["accepted"], true);
  EXPECT_EQ(revoked["contacts"].size(), 1u);
}

TEST_F(ServiceTest, PairingCodesFailWithTheirCodes) {
  // A name of spaces alone is refused like one that is too long.
  EXPECT_EQ(fails(*ann, "/v2/pair/create", pair_body("", "  ")), "pair_name");
  EXPECT_EQ(fails(*ann, "/v2/pair/create", pair_body("", std::string(81, 'a'))), "pair_name");
  EXPECT_EQ(fails(*bo, "/v2/pair/preview", pair_body("NONE-NONE-NONE", "Bo")), "pair_code_invalid");

  std::string unused = ok(*ann, "/v2/pair/create", pair_body("", "Ann"))["code"];
  V revoked = ok(*ann, "/v2/pair/revoke", pair_body(unused, ""));
  EXPECT_EQ(revoked["inactive"], true);
  EXPECT_EQ(revoked["accepted"], false);
  // A revoked code reads as invalid to others, while one that ran out or was replaced reads as
  // expired, as checked below.
  EXPECT_EQ(fails(*bo, "/v2/pair/accept", pair_body(unused, "Bo")), "pair_code_invalid");
  EXPECT_EQ(fails(*bo, "/v2/pair/revoke", pair_body(unused, "")), "pair_not_owner");

  std::string old = ok(*ann, "/v2/pair/create", pair_body("", "Ann"))["code"];
  advance(24 * 3600);
  EXPECT_EQ(fails(*bo, "/v2/pair/preview", pair_body(old, "Bo")), "pair_code_expired");
  // The owner can still ask about an expired code and gets a flag instead of an error.
  EXPECT_EQ(ok(*ann, "/v2/pair/status", pair_body(old, ""))["expired"], true);

  // A create without "preserve_pending" replaces the open codes.
  std::string first = ok(*ann, "/v2/pair/create", pair_body("", "Ann"))["code"];
  ok(*ann, "/v2/pair/create", V{{"code", ""}, {"name", "Ann"}, {"peer", ""}});
  EXPECT_EQ(fails(*bo, "/v2/pair/preview", pair_body(first, "Bo")), "pair_code_expired");
}

TEST_F(ServiceTest, TenNewCodesAnHour) {
  for (int i = 0; i < 10; ++i) ok(*ann, "/v2/pair/create", pair_body("", "Ann"));
  // The eleventh code within the hour is refused; once the hour has passed, there is room again.
  EXPECT_EQ(fails(*ann, "/v2/pair/create", pair_body("", "Ann")), "pair_rate_limit");
  advance(3600);
  ok(*ann, "/v2/pair/create", pair_body("", "Ann"));
}

TEST_F(ServiceTest, TwoHundredContactsAtMost) {
  // Pairs directly through the control interface, because ten codes an hour would make 200
  // contacts slow to reach. The peers need no data folder, since they never send a request.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(service->control("/control/pair", V{{"a", ann->installation_id()}, {"a_name", "Ann"},
                                                    {"b", "install-peer-" + std::to_string(i)}, {"b_name", "P"}}));
  EXPECT_EQ(ok(*ann, "/v2/poll", V::object())["contacts"].size(), 200u);
  EXPECT_EQ(fails(*ann, "/v2/pair/create", pair_body("", "Ann")), "pair_contact_limit");
  std::string code = ok(*bo, "/v2/pair/create", pair_body("", "Bo"))["code"];
  // The limit holds for the accepting side too: Bo has room, but Ann does not.
  EXPECT_EQ(fails(*ann, "/v2/pair/accept", pair_body(code, "Ann")), "pair_contact_limit");
}

TEST_F(ServiceTest, IntroductionsAreSignedByTheTestIssuerForTheNamedSeat) {
  // The product's built-in issuer key is the test service's.
  EXPECT_EQ(std::string(SECURE_TOLLVANE_ISSUER_PUBLIC_KEY), service->issuer_public_key());
  auto r = service->raw("POST", "/v1/introduction/create", json::compact(V{{"installation_id", ann->installation_id()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto doc = json::OrderedValue::parse(r->body);
  const auto& intro = doc["introduction"];
  EXPECT_EQ(intro["schema"], "secure-tollvane-introduction-v1");
  EXPECT_EQ(intro["purpose"], "establish-contact");
  EXPECT_EQ(intro["from_seat_id"], ann->installation_id());
  EXPECT_GT(intro["expires_at_unix"].get<std::uint64_t>(), intro["issued_at_unix"].get<std::uint64_t>());
  // Rebuilds the signed text from the reply: the same three members in the same order, without the
  // signature. The ordered type is needed because a sorted object would give other bytes and the
  // check would fail.
  json::OrderedValue signed_part = json::OrderedValue::object();
  signed_part["introduction"] = intro;
  signed_part["zel_issuer_id"] = doc["zel_issuer_id"];
  signed_part["seat_entitlement_id"] = doc["seat_entitlement_id"];
  std::string payload = json::compact(signed_part);
  std::string sig = *platform::base64::decode(doc["signature_b64"].get<std::string>());
  std::string key = *platform::base64::decode(service->issuer_public_key());
  // Stops the test on a wrong length, because the verify call reads 64 bytes whatever the size.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                        reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                        reinterpret_cast<const unsigned char*>(key.data())),
            0);
  auto missing = service->raw("POST", "/v1/introduction/create", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
}

TEST_F(ServiceTest, TheReleaseFeedNamesItsInstaller) {
  // Sets a version of its own, so the feed, the file name and the digest are seen to follow the
  // setting.
  ASSERT_TRUE(service->control("/control/settings", V{{"feed_version", "0.7.0"}}));
  auto feed = service->raw("GET", "/secure-tollvane-releases-v1.json", "");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  V f = V::parse(feed->body);
  EXPECT_EQ(f["schema"], 1);
  EXPECT_EQ(f["channel"], "beta");
  const V& entry = f["releases"]["windows-x86_64"];
  EXPECT_EQ(entry["version"], "0.7.0");
  EXPECT_EQ(entry["url"], "https://" + service->host() + "/SecureTollvaneSetup-0.7.0.exe");
  auto installer = service->raw("GET", "/SecureTollvaneSetup-0.7.0.exe", "");
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->status, 200);
  unsigned char digest[32];
  // Hashes the bytes as downloaded, so the digest in the feed is compared with what a client would
  // really receive.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(installer->body.data()), installer->body.size());
  // 32 bytes make 64 hex digits, and one more place holds the terminating zero.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_EQ(entry["sha256"], std::string(hex));
}

// Any local user reaches the port: a control request without the token of the service's state folder is
// refused before it reads or changes anything, whatever the route; health says only that a service listens.
TEST_F(ServiceTest, ControlRequestsWithoutTheTokenAreRefusedAndChangeNothing) {
  ok(*ann, "/v2/pair/accept", pair_body(ok(*bo, "/v2/pair/create", pair_body("", "Bo"))["code"], "Ann"));
  std::string code = ok(*cy, "/v2/pair/create", pair_body("", "Cy"))["code"];
  auto before = service->control("/control/state", V::object(), "GET");
  ASSERT_TRUE(before);
  ASSERT_NE(json::compact(*before).find(code), std::string::npos);
  const std::string settings_before = json::compact(*service->control("/control/settings", V::object(), "GET"));

  auto token = platform::fs::read_file(service->control_token_file());
  ASSERT_TRUE(token);
  ASSERT_EQ(token->size(), 64u) << *token;
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
  std::string wrong = *token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  platform::HttpsSettings settings;
  settings.extra_ca_file = service->ca_file();
  auto client = platform::HttpsClient::create(settings);
  ASSERT_TRUE(client);
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::optional<std::string>& authorization) {
    platform::HttpsRequest r;
    r.method = method;
    r.url = service->origin() + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    if (authorization) r.headers.emplace_back("Authorization", *authorization);
    return client->send(r);
  };
  TempDir stranger;
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"GET", "/control/state", ""},
      {"GET", "/control/log", ""},
      {"GET", "/control/settings", ""},
      {"POST", "/control/reset", "{}"},
      {"POST", "/control/settings", json::compact(V{{"code_ttl_s", 1}, {"feed_version", "9.9.9"}})},
      {"POST", "/control/serve", json::compact(V{{"folder", stranger.path().string()}})},
      {"POST", "/control/pair", json::compact(V{{"a", cy->installation_id()}, {"a_name", "Cy"},
                                                {"b", "install-stranger"}, {"b_name", "Mallory"}})},
      {"POST", "/control/fault", json::compact(V{{"route", "*"}, {"action", "respond"}, {"status", 500}})},
      {"POST", "/control/advance", json::compact(V{{"seconds", 100000}})},
      {"POST", "/control/nothing-here", "{}"},
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> credentials = {
      {"no token", std::nullopt},
      {"an empty one", "Bearer "},
      {"a wrong token", "Bearer " + wrong},
      {"the token without the scheme", *token},
      {"the token with more after it", "Bearer " + *token + "0"},
      {"its first half", "Bearer " + token->substr(0, 32)},
  };
  for (const auto& [what, authorization] : credentials) {
    for (const auto& [method, path, body] : routes) {
      auto r = send(method, path, body, authorization);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 401) << what << ": " << method << " " << path << ": " << r->body;
      EXPECT_EQ(r->body, R"({"error":"unauthorized"})") << what << ": " << path;
    }
  }
  auto health = send("GET", "/control/health", "", std::nullopt);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"ok":true})");

  // Nothing was done: the world, the settings and the product's routes are as they were.
  auto after = service->control("/control/state", V::object(), "GET");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(json::compact(*service->control("/control/settings", V::object(), "GET")), settings_before);
  EXPECT_EQ(ok(*bo, "/v2/pair/preview", pair_body(code, "Bo"))["name"], "Cy");
  EXPECT_EQ(ok(*ann, "/v2/poll", V::object())["contacts"].size(), 1u);

  // With the token the same requests work.
  auto state = send("GET", "/control/state", "", "Bearer " + *token);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(json::compact(*json::parse(state->body)), json::compact(*before));
  auto reset = send("POST", "/control/reset", "{}", "Bearer " + *token);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200) << reset->body;
  EXPECT_TRUE(ok(*ann, "/v2/poll", V::object())["contacts"].empty());
}

// Each answer leaves as soon as it is ready. A service whose accepted sockets hold back small writes (Nagle)
// makes every request on a kept-alive connection wait for the client's delayed acknowledgement, about 40 ms:
// 50 requests would take 2 s, where a few milliseconds each is all they need.
TEST_F(ServiceTest, AnswersOnAKeptAliveConnectionDoNotWaitForTheAcknowledgement) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRequests = 50;
  // The first request of each client opens its connection; the timed ones reuse it.
  ok(*ann, "/v2/poll", V::object());
  ASSERT_TRUE(service->control("/control/health", V::object(), "GET"));
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) ok(*ann, "/v2/poll", V::object());
  const auto signed_polls = Clock::now() - start;
  start = Clock::now();
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(service->control("/control/health", V::object(), "GET"));
  const auto plain_requests = Clock::now() - start;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(signed_polls, std::chrono::seconds(1)) << kRequests << " signed polls took " << ms(signed_polls) << " ms";
  EXPECT_LT(plain_requests, std::chrono::seconds(1))
      << kRequests << " plain requests took " << ms(plain_requests) << " ms";
}

// A service started on the state folder of an earlier one finds its world there: a person who closes the
// application and starts it again keeps contacts, codes and the installations it serves.
class KeptWorldTest : public ServiceTest {
 protected:
  void SetUp() override { start(state.path()); }
  TempDir state;
};

TEST_F(KeptWorldTest, PairingsCodesAndServedFoldersOutliveARestart) {
  V created = ok(*ann, "/v2/pair/create", pair_body("", "Ann"));
  std::string accepted = created["code"];
  ok(*bo, "/v2/pair/accept", pair_body(accepted, "Bo"));
  std::string revoked = ok(*ann, "/v2/pair/create", pair_body("", "Ann"))["code"];
  ok(*ann, "/v2/pair/revoke", pair_body(revoked, ""));
  // Cy uses up the hour's codes; the last one stays open.
  std::string open;
  for (int i = 0; i < 10; ++i) open = ok(*cy, "/v2/pair/create", pair_body("", "Cy"))["code"];
  V ann_contacts = ok(*ann, "/v2/poll", V::object())["contacts"];
  V bo_contacts = ok(*bo, "/v2/poll", V::object())["contacts"];
  ASSERT_EQ(ann_contacts.size(), 1u);
  const int port = service->port();
  const std::string ca = *platform::fs::read_file(service->ca_file());

  // Stopped and started on the same folder and port, with no data folder named: like a window that stays open
  // (same origin, same CA file) while the service behind it is started again.
  service.reset();
  service = std::make_unique<test_support::TestService>(std::vector<std::filesystem::path>{}, state.path(), port);
  ASSERT_TRUE(service->ready());
  EXPECT_EQ(*platform::fs::read_file(service->ca_file()), ca) << "a client holding the old CA file must trust it";

  EXPECT_EQ(ok(*ann, "/v2/poll", V::object())["contacts"], ann_contacts);
  EXPECT_EQ(ok(*bo, "/v2/poll", V::object())["contacts"], bo_contacts);
  EXPECT_EQ(ok(*ann, "/v2/pair/status", pair_body(accepted, ""))["peer"], bo->installation_id());
  EXPECT_EQ(fails(*bo, "/v2/pair/accept", pair_body(revoked, "Bo")), "pair_code_invalid");
  EXPECT_EQ(ok(*bo, "/v2/pair/preview", pair_body(open, "Bo"))["name"], "Cy");
  EXPECT_EQ(fails(*cy, "/v2/pair/create", pair_body("", "Cy")), "pair_rate_limit");
  // A pairing made after the restart is kept beside the old one.
  ok(*ann, "/v2/pair/accept", pair_body(open, "Ann"));
  EXPECT_EQ(ok(*ann, "/v2/poll", V::object())["contacts"].size(), 2u);
  EXPECT_TRUE(ok(*ann, "/v2/call", V{{"offer", kOffer}, {"recipient", bo->installation_id()}})["call_id"].is_string());
}

TEST_F(KeptWorldTest, AResetIsKeptToo) {
  ok(*ann, "/v2/pair/accept", pair_body(ok(*bo, "/v2/pair/create", pair_body("", "Bo"))["code"], "Ann"));
  ASSERT_TRUE(service->control("/control/reset"));
  const int port = service->port();
  service.reset();
  service = std::make_unique<test_support::TestService>(std::vector<std::filesystem::path>{}, state.path(), port);
  ASSERT_TRUE(service->ready());
  EXPECT_TRUE(ok(*ann, "/v2/poll", V::object())["contacts"].empty());
}

// The world holds pairing codes and names: whatever the umask, every file the service keeps is its owner's
// alone, and a world file that an older service left readable to others is tightened.
TEST(ServiceStateTest, ItsFilesAreReadableByItsOwnerOnly) {
  struct Umask {
    Umask() : kept(::umask(022)) {}
    ~Umask() { ::umask(kept); }
    mode_t kept;
  } loose;
  TempDir state, profile;
  auto modes = [&] {
    std::map<std::string, unsigned> found;
    for (const auto& entry : std::filesystem::directory_iterator(state.path()))
      found[entry.path().filename().string()] = static_cast<unsigned>(entry.symlink_status().permissions()) & 0777;
    return found;
  };
  {
    test_support::TestService service({profile.path()}, state.path());
    ASSERT_TRUE(service.ready());
    const auto running = modes();
    for (const char* name : {"world.sqlite", "service-ca.pem", "service-key.pem", "control-token"})
      EXPECT_EQ(running.count(name), 1u) << name;
    for (const auto& [name, mode] : running) EXPECT_EQ(mode, 0600u) << name << std::oct << " is " << mode;
  }
  ASSERT_EQ(::chmod((state / "world.sqlite").c_str(), 0644), 0);
  test_support::TestService again({}, state.path());
  ASSERT_TRUE(again.ready());
  for (const auto& [name, mode] : modes()) EXPECT_EQ(mode, 0600u) << name << std::oct << " is " << mode;
}

// A listener that lets others share its port, as a service that binds with SO_REUSEPORT would.
class SharedListener {
 public:
  SharedListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SharedListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ServiceStartTest, AServiceThatCannotStartSaysWhyAndLeavesTheStateFolderAlone) {
  SharedListener listener;
  ASSERT_NE(listener.port(), 0);
  TempDir running_state;
  test_support::TestService running({}, running_state.path());
  ASSERT_TRUE(running.ready());
  TempDir damaged_state;
  ASSERT_TRUE(platform::fs::write_new_file(damaged_state / "world.sqlite", "not a database"));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  TempDir empty_state;
  const std::string port = std::to_string(listener.port());
  const std::vector<Case> cases = {
      {"a taken port", {"--port", port, "--state-dir", empty_state.path().string()}, 1,
       "127.0.0.1:" + port + " is already in use"},
      {"a state folder in use", {"--state-dir", running_state.path().string()}, 1, "is in use by another service"},
      {"a damaged world", {"--state-dir", damaged_state.path().string()}, 1, "is not a SQLite file"},
      {"a missing state folder", {"--state-dir", (empty_state / "missing").string()}, 2,
       "the state folder " + (empty_state / "missing").string() + " does not exist"},
      {"a port that is no number", {"--port", "84x3"}, 2, "the port must be a number from 0 to 65535"},
      {"a port out of range", {"--port", "70000"}, 2, "the port must be a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TOLLVANE_TEST_SERVICE_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test_support::run_process(argv, {}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty_state.path()));
  EXPECT_EQ(*platform::fs::read_file(damaged_state / "world.sqlite"), "not a database");
  // The refused services left the running one's token alone.
  EXPECT_TRUE(running.control("/control/state", V::object(), "GET"));
}

}  // namespace
