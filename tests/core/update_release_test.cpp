/*
 * Tests how a release feed is turned into an offer, "none" or a named failure, without any
 * network. Most tests take the valid document built by feed, change one thing, pass it to parse
 * with a running version and a host, and compare the outcome as text. Because feed derives the
 * address from the same version and host, an unchanged document is consistent and each failure can
 * be put down to the one change. Version reading and ordering are tested on their own first, since
 * parse depends on both.
 */
#include "core/update_release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/service_settings.h"

namespace {

using update_release::Release;
using update_release::Version;

constexpr const char* kHost = "releases.tollvane.test:8443";
// Replacing 16 characters by 16 keeps the length at 64, the number of hex digits in a SHA-256. The
// mixed start also puts both digits and letters into the accepted checksum.
const std::string kSha = std::string(64, 'a').replace(0, 16, "0123456789abcdef");

// Passing a host other than the one parse expects gives a feed that is well formed yet refused for
// its address.
json::Value feed(const std::string& version, const std::string& host = kHost) {
  return json::Value{{"schema", 1},
                     {"channel", "beta"},
                     {"releases",
                      {{"windows-x86_64",
                        {{"version", version},
                         {"url", update_release::installer_url(host, version)},
                         {"sha256", kSha}}}}}};
}

// The outcome as one comparable text: the failure, "none", or the release's version and url.
std::string outcome(const update_release::CheckResult& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  return "release " + (*r)->version + " " + (*r)->url;
}

std::string release_of(const std::string& version) {
  return "release " + version + " " + update_release::installer_url(kHost, version);
}

TEST(UpdateVersion, ReadsThreeCanonicalNumbers) {
  struct Case {
    const char* text;
    Version expected;
  };
  // The last row is the upper edge: five digits a part are accepted, while the six of "100000.0.0"
  // are refused in the next test. A lone zero is fine; only a zero in front of other digits is
  // not.
  for (const Case& c : std::vector<Case>{{"0.6.8", {0, 6, 8}},
                                         {"0.0.0", {0, 0, 0}},
                                         {"10.20.30", {10, 20, 30}},
                                         {"99999.99999.99999", {99999, 99999, 99999}}}) {
    auto v = update_release::version(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

TEST(UpdateVersion, RefusesEverythingElse) {
  // The rows cover too few and too many parts, leading zeros, empty parts, signs, blanks, a prefix
  // or suffix, wrong separators and a sixth digit. The last one ends in U+0661, a decimal digit
  // outside ASCII, which must not count as a digit here.
  for (const char* text : {"0.6", "0.6.8.1", "0.06.8", "0.6.08", "00.6.8", "0.6.8a", "0..8", "0.6.", ".6.8", "",
                           "...", "100000.0.0", "0.6.-1", "0.6.+1", " 0.6.8", "0.6.8 ", "v0.6.8", "0,6,8",
                           "0.6.\xd9\xa1"}) {
    auto v = update_release::version(text);
    ASSERT_FALSE(v) << '"' << text << '"';
    EXPECT_EQ(v.error().message(), "Invalid release version") << text;
  }
}

TEST(UpdateVersion, ComparesNumericallyPartByPart) {
  auto v = [](const char* t) { return update_release::version(t).value(); };
  // 10 is greater than 9 as a number, though "10" sorts before "9" as text. The next two lines
  // show that an earlier part decides whatever follows it: 7 beats 6 even against 99999.
  EXPECT_GT(v("0.6.10"), v("0.6.9"));
  EXPECT_GT(v("0.7.0"), v("0.6.99999"));
  EXPECT_GT(v("1.0.0"), v("0.99999.99999"));
  EXPECT_EQ(v("0.6.8"), v("0.6.8"));
  EXPECT_LT(v("0.5.99"), v("0.6.8"));
}

TEST(UpdateParse, OffersOnlyANewerVersion) {
  struct Case {
    const char* published;
    const char* running;
    bool newer;
  };
  // An equal version gives "none" just as an older one does. The pair 0.6.10 and 0.6.9 appears in
  // both directions, so a text comparison would fail two rows.
  for (const Case& c : std::vector<Case>{{"0.6.9", "0.6.8", true},
                                         {"0.7.0", "0.6.8", true},
                                         {"1.0.0", "0.6.8", true},
                                         {"0.6.10", "0.6.9", true},
                                         {"0.6.8", "0.6.8", false},
                                         {"0.6.7", "0.6.8", false},
                                         {"0.5.99", "0.6.8", false},
                                         {"0.6.9", "0.6.10", false}}) {
    auto r = update_release::parse(json::compact(feed(c.published)), c.running, kHost);
    // A parse failure can't pass as "not newer", because its text begins with "error" and matches
    // neither expected value.
    EXPECT_EQ(outcome(r), c.newer ? release_of(c.published) : "none") << c.published << " vs " << c.running;
  }
  // Pins the constant, since the expectations of the network test are written for this running
  // version; raising it means revisiting them.
  EXPECT_EQ(update_release::kRunningVersion, "0.6.8");
}

TEST(UpdateParse, ExpectsTheInstallerOnTheConfiguredHost) {
  std::string host = service_settings::release_host();
  // With no host argument, parse uses the configured one, so the feed has to be built from the
  // same setting.
  auto r = update_release::parse(json::compact(feed("0.6.9", host)), "0.6.8");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  // The address is spelled out here rather than built with installer_url. Elsewhere both sides
  // come from that function, so a change in its format would go unnoticed without this line.
  EXPECT_EQ((*r)->url, "https://" + host + "/SecureTollvaneSetup-0.6.9.exe");
  EXPECT_EQ(outcome(update_release::parse(json::compact(feed("0.6.9", "elsewhere.test")), "0.6.8")),
            "error: Unexpected download address");
}

// Starting from an empty object and repairing one thing at a time shows every failure text in the order
// the checks run.
TEST(UpdateParse, ReportsTheFirstFailureInOrder) {
  using V = json::Value;
  const std::string url = update_release::installer_url(kHost, "0.6.9");
  // Each step supplies what the step before lacked and stops at the next check, so the list fixes
  // the order: schema and channel, version, address, checksum. Swapping two checks in parse
  // changes the text of some step.
  std::vector<std::pair<V, std::string>> steps = {
      {V::object(), "Unsupported release information"},
      {V{{"schema", 1}}, "Unsupported release information"},
      {V{{"schema", 1}, {"channel", "beta"}}, "Missing release version"},
      {V{{"schema", 1}, {"channel", "beta"}, {"releases", {{"windows-x86_64", {{"version", "0.6"}}}}}},
       "Invalid release version"},
      {V{{"schema", 1}, {"channel", "beta"}, {"releases", {{"windows-x86_64", {{"version", "0.6.9"}}}}}},
       "Missing download address"},
      {V{{"schema", 1},
         {"channel", "beta"},
         {"releases", {{"windows-x86_64", {{"version", "0.6.9"}, {"url", url + "?x=1"}}}}}},
       "Unexpected download address"},
      {V{{"schema", 1}, {"channel", "beta"}, {"releases", {{"windows-x86_64", {{"version", "0.6.9"}, {"url", url}}}}}},
       "Missing release checksum"},
      {V{{"schema", 1},
         {"channel", "beta"},
         {"releases", {{"windows-x86_64", {{"version", "0.6.9"}, {"url", url}, {"sha256", "00"}}}}}},
       "Invalid release checksum"},
  };
  for (const auto& [doc, expected] : steps) {
    EXPECT_EQ(outcome(update_release::parse(json::compact(doc), "0.6.8", kHost)), "error: " + expected)
        << json::compact(doc);
  }
  // The closing brace is missing, so this fails as JSON before the schema is looked at.
  EXPECT_EQ(outcome(update_release::parse("{\"schema\":1", "0.6.8", kHost)), "error: Invalid release information");
  // The running version is checked last.
  EXPECT_EQ(outcome(update_release::parse(json::compact(feed("0.6.9")), "0.6", kHost)),
            "error: Invalid release version");
}

TEST(UpdateParse, RefusesMalformedFeeds) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* expected;
  };
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // edits below would never reach the feed.
  auto entry = [](json::Value& f) -> json::Value& { return f["releases"]["windows-x86_64"]; };
  const std::string upper_sha = std::string(64, 'A');
  // A version, address or checksum of the wrong JSON type is reported as missing, while a string
  // with wrong content is invalid or unexpected. The schema must be the integer 1, so 1.0 and "1"
  // are refused. For "sha256 not hex", 63 digits plus "g" keep the length at 64, leaving the
  // character as the only fault.
  std::vector<Case> cases = {
      {"schema 1.0", [](json::Value& f) { f["schema"] = 1.0; }, "Unsupported release information"},
      {"schema \"1\"", [](json::Value& f) { f["schema"] = "1"; }, "Unsupported release information"},
      {"schema 2", [](json::Value& f) { f["schema"] = 2; }, "Unsupported release information"},
      {"schema -1", [](json::Value& f) { f["schema"] = -1; }, "Unsupported release information"},
      {"channel stable", [](json::Value& f) { f["channel"] = "stable"; }, "Unsupported release information"},
      {"channel Beta", [](json::Value& f) { f["channel"] = "Beta"; }, "Unsupported release information"},
      {"no releases", [](json::Value& f) { f.erase("releases"); }, "Missing release version"},
      {"releases an array", [](json::Value& f) { f["releases"] = json::Value::array(); }, "Missing release version"},
      {"other platform only",
       [](json::Value& f) { f["releases"] = {{"windows-arm64", f["releases"]["windows-x86_64"]}}; },
       "Missing release version"},
      {"version a number", [&](json::Value& f) { entry(f)["version"] = 69; }, "Missing release version"},
      {"version null", [&](json::Value& f) { entry(f)["version"] = nullptr; }, "Missing release version"},
      {"version with a fourth part", [&](json::Value& f) { entry(f)["version"] = "0.6.9.1"; },
       "Invalid release version"},
      {"url missing", [&](json::Value& f) { entry(f).erase("url"); }, "Missing download address"},
      {"url a number", [&](json::Value& f) { entry(f)["url"] = 1; }, "Missing download address"},
      {"url upper-case path",
       [&](json::Value& f) { entry(f)["url"] = std::string("https://") + kHost + "/securetollvanesetup-0.6.9.exe"; },
       "Unexpected download address"},
      {"url upper-case scheme",
       [&](json::Value& f) { entry(f)["url"] = std::string("HTTPS://") + kHost + "/SecureTollvaneSetup-0.6.9.exe"; },
       "Unexpected download address"},
      {"url with a query", [&](json::Value& f) { entry(f)["url"] = entry(f)["url"].get<std::string>() + "?a=1"; },
       "Unexpected download address"},
      {"url over http",
       [&](json::Value& f) { entry(f)["url"] = std::string("http://") + kHost + "/SecureTollvaneSetup-0.6.9.exe"; },
       "Unexpected download address"},
      {"url of another version",
       [&](json::Value& f) { entry(f)["url"] = update_release::installer_url(kHost, "0.6.8"); },
       "Unexpected download address"},
      {"sha256 missing", [&](json::Value& f) { entry(f).erase("sha256"); }, "Missing release checksum"},
      {"sha256 an array", [&](json::Value& f) { entry(f)["sha256"] = json::Value::array(); },
       "Missing release checksum"},
      {"sha256 upper-case", [&](json::Value& f) { entry(f)["sha256"] = upper_sha; }, "Invalid release checksum"},
      {"sha256 of 63", [&](json::Value& f) { entry(f)["sha256"] = kSha.substr(1); }, "Invalid release checksum"},
      {"sha256 of 65", [&](json::Value& f) { entry(f)["sha256"] = kSha + "0"; }, "Invalid release checksum"},
      {"sha256 not hex", [&](json::Value& f) { entry(f)["sha256"] = kSha.substr(1) + "g"; },
       "Invalid release checksum"},
  };
  for (const Case& c : cases) {
    // A fresh feed for each case keeps one change from carrying over into the next.
    json::Value f = feed("0.6.9");
    c.change(f);
    EXPECT_EQ(outcome(update_release::parse(json::compact(f), "0.6.8", kHost)), std::string("error: ") + c.expected)
        << c.name;
  }
  // In order: nothing at all, plain text, a trailing comma, a second document after the first, and
  // a member without a value. The parser has to be strict about each.
  for (const char* body : {"", "not json", "{\"schema\":1,}", "{} {}", "{\"schema\":1,\"schema\"}"}) {
    EXPECT_EQ(outcome(update_release::parse(body, "0.6.8", kHost)), "error: Invalid release information") << body;
  }
  // Unknown members are ignored at every level.
  json::Value extra = feed("0.6.9");
  // The extras sit at the top, inside the release entry and beside it. The "linux" value is a
  // number, which shows that entries for other platforms are not even checked for their type.
  extra["notes"] = "hello";
  extra["releases"]["windows-x86_64"]["size"] = 123;
  extra["releases"]["linux"] = 1;
  EXPECT_EQ(outcome(update_release::parse(json::compact(extra), "0.6.8", kHost)), release_of("0.6.9"));
}

TEST(UpdateParse, ReadsAFeedOfExactlyTheLimitAndRefusesOneByteMore) {
  std::string body = json::compact(feed("0.6.9"));
  body.resize(update_release::kMaxFeedBytes, ' ');
  // Ties the constant to the literal size that the network test uses for its own limit.
  ASSERT_EQ(body.size(), 65'536u);
  EXPECT_EQ(outcome(update_release::parse(body, "0.6.8", kHost)), release_of("0.6.9"));
  // The added blank is valid JSON, so the size alone causes the refusal: 65,537 bytes against a
  // limit of 65,536.
  body.push_back(' ');
  EXPECT_EQ(outcome(update_release::parse(body, "0.6.8", kHost)), "error: Release information is too large");
}

}  // namespace
