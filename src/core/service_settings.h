#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/https_client.h"

// The settings compiled into the binary: the calling service's origin, the release host, the STUN host and
// the introduction issuer's public key. Builds with the development overrides also read replacements (and a
// CA file that trusts the test service's certificate) from the environment; release builds have no such code.
namespace service_settings {

std::string service_origin();
std::string release_host();
std::string stun_host();
std::string issuer_public_key();

// The CA file to trust in addition to the system's roots; always empty in release builds.
std::optional<std::filesystem::path> extra_ca_file();

// `settings` with the extra CA file filled in.
platform::HttpsSettings with_trust(platform::HttpsSettings settings);

}  // namespace service_settings
