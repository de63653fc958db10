#pragma once

// Writes a complete identity with a known seed into a profile, so tests can sign what they like with it.

#include <array>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/signed_request.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/protect.h"

namespace test_support {

inline std::string public_key_of(std::array<unsigned char, 32> seed) {
  auto key = signed_request::SigningKey::from_seed(seed);
  auto pk = key.public_key();
  return platform::base64::encode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
}

// Fails the test through the returned text (empty on success).
inline std::string write_identity(const std::filesystem::path& local_app_data, const std::string& installation_id,
                                  const std::array<unsigned char, 32>& seed) {
  auto data = local_app_data / "SecureTollvane";
  if (!platform::fs::create_directories(data / "Voice") || !platform::fs::create_directories(data / "Beta"))
    return "folders";
  if (!platform::fs::write_new_file(data / "Beta" / "installation-id.txt", installation_id + "\n")) return "id";
  auto blob = platform::protect(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  if (!blob) return blob.error().text();
  if (!platform::fs::write_new_file(data / "Voice" / "device-key.dpapi", *blob)) return "key";
  json::Value binding{{"installation_id", installation_id}, {"public_key_b64", public_key_of(seed)}};
  if (!platform::fs::write_new_file(data / "Voice" / "device-binding.json", json::compact(binding))) return "binding";
  return {};
}

}  // namespace test_support
