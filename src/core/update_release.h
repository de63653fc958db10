#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/build_settings.h"
#include "platform/result.h"

// The release feed: strict validation of the published Windows release and the version comparison that
// decides whether it is newer than the running build. The feed's checksum is checked for its form only; the
// installer is never downloaded here.
namespace update_release {

inline constexpr std::string_view kRunningVersion = SECURE_TOLLVANE_VERSION;
inline constexpr std::string_view kFeedPath = "/secure-tollvane-releases-v1.json";
inline constexpr std::size_t kMaxFeedBytes = 65'536;

// The failure texts, in the order the checks run.
inline constexpr std::string_view kTooLarge = "Release information is too large";
inline constexpr std::string_view kInvalidInformation = "Invalid release information";
inline constexpr std::string_view kUnsupported = "Unsupported release information";
inline constexpr std::string_view kMissingVersion = "Missing release version";
inline constexpr std::string_view kInvalidVersion = "Invalid release version";
inline constexpr std::string_view kMissingUrl = "Missing download address";
inline constexpr std::string_view kUnexpectedUrl = "Unexpected download address";
inline constexpr std::string_view kMissingChecksum = "Missing release checksum";
inline constexpr std::string_view kInvalidChecksum = "Invalid release checksum";

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// A published release newer than the running one.
struct Release {
  std::string version;  // as published
  std::string url;      // the installer address, as published
  friend bool operator==(const Release&, const Release&) = default;
};

// Success holds a newer release, or none when the running version is current; a failure's message is the
// text the window shows.
using CheckResult = platform::Result<std::optional<Release>>;

// Three dot-separated parts of 1 to 5 ASCII digits without a leading zero (unless exactly "0");
// otherwise "Invalid release version".
platform::Result<Version> version(std::string_view text);

// "https://" + host + "/SecureTollvaneSetup-" + version + ".exe".
std::string installer_url(std::string_view release_host, std::string_view version_text);

// Validates the feed against the installer address on `release_host` and compares it with `running`.
CheckResult parse(std::string_view feed, std::string_view running, std::string_view release_host);
// The same on the configured release host.
CheckResult parse(std::string_view feed, std::string_view running);

}  // namespace update_release
