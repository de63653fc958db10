#include "core/update_release.h"

#include <vector>

#include "core/build_settings.h"
#include "core/json.h"
#include "core/service_settings.h"

namespace update_release {

using platform::Error;
using platform::Result;

namespace {

Error failure(std::string_view text) { return Error::other(std::string(text)); }

// A missing member, or a member of something that is not an object, counts as null.
const json::Value& member(const json::Value& v, const char* key) {
  // Static, so the returned reference stays valid and lookups can be nested without a check at
  // each level.
  static const json::Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

bool is_lower_hex_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<Version> version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Testing count here keeps a fourth part from being written past the array. An empty part
    // covers "", "1..2" and "1.2.". Five digits reach at most 99999, so the sum below cannot
    // overflow.
    if (count == 3 || part.empty() || part.size() > 5 || (part.size() > 1 && part[0] == '0')) {
      return failure(kInvalidVersion);
    }
    std::uint32_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return failure(kInvalidVersion);
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts[count++] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few parts end up here: "1.2" leaves count at 2.
  if (count != 3) return failure(kInvalidVersion);
  return Version{parts[0], parts[1], parts[2]};
}

std::string installer_url(std::string_view release_host, std::string_view version_text) {
  std::string url = "https://";
  url += release_host;
  url += "/SecureTollvaneSetup-";
  url += version_text;
  url += ".exe";
  return url;
}

CheckResult parse(std::string_view feed, std::string_view running, std::string_view release_host) {
  if (feed.size() > kMaxFeedBytes) return failure(kTooLarge);
  auto doc = json::parse(feed);
  if (!doc) return failure(kInvalidInformation);

  const json::Value& schema = member(*doc, "schema");
  const json::Value& channel = member(*doc, "channel");
  // Only an unsigned integer counts: 1.0 and "1" are refused.
  if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() != 1 || !channel.is_string() ||
      channel.get<std::string>() != "beta") {
    return failure(kUnsupported);
  }

  // A feed without "releases" or without this platform's entry yields null here and is reported as
  // a missing version.
  const json::Value& entry = member(member(*doc, "releases"), "windows-x86_64");
  const json::Value& published = member(entry, "version");
  if (!published.is_string()) return failure(kMissingVersion);
  // Refers into doc, so it is usable only while doc lives; the Release returned below takes its
  // own copy.
  const std::string& published_text = published.get_ref<const std::string&>();
  auto published_version = version(published_text);
  if (!published_version) return published_version.error();

  const json::Value& url = member(entry, "url");
  if (!url.is_string()) return failure(kMissingUrl);
  // A plain text comparison: another host, an added port or query, or a different version in the
  // file name is refused.
  if (url.get_ref<const std::string&>() != installer_url(release_host, published_text)) {
    return failure(kUnexpectedUrl);
  }

  const json::Value& sha256 = member(entry, "sha256");
  if (!sha256.is_string()) return failure(kMissingChecksum);
  if (!is_lower_hex_sha256(sha256.get_ref<const std::string&>())) return failure(kInvalidChecksum);

  // Parsed last, so faults in the feed are reported first; a malformed running version gives the
  // same text as a malformed published one.
  auto running_version = version(running);
  if (!running_version) return running_version.error();

  // Compares major, then minor, then patch as numbers, so 1.10.0 is newer than 1.9.9, which a text
  // comparison would get wrong.
  if (*published_version > *running_version) {
    return std::optional<Release>(Release{published_text, url.get<std::string>()});
  }
  // An equal or older published version is a success without a release, not a failure.
  return std::optional<Release>();
}

CheckResult parse(std::string_view feed, std::string_view running) {
  return parse(feed, running, service_settings::release_host());
}

}  // namespace update_release
