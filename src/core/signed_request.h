#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/https_client.h"

// The signed service request: an envelope naming the route, the installation, a fresh nonce and the time,
// signed with the device key and posted to the calling service; the reply comes back as a JSON value or as
// the service's error code.
namespace signed_request {

inline constexpr std::string_view kDomain = "SecureTollvane/request/v2";
inline constexpr std::size_t kMaxReplyBytes = 2'000'000;

// An Ed25519 signing key (32-byte seed followed by the 32-byte public key); wiped when dropped.
class SigningKey {
 public:
  // Wipes `seed` after use.
  static SigningKey from_seed(std::array<unsigned char, 32>& seed);
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  std::array<unsigned char, 32> public_key() const;
  std::array<unsigned char, 64> sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<unsigned char, 64> secret_{};
};

// The compact, key-sorted envelope: {"body","installation_id","nonce","route","timestamp","version":2}.
std::string payload(const json::Value& body, std::string_view installation_id, std::string_view nonce,
                    std::string_view route, std::uint64_t timestamp);

// The domain text, one zero byte, then the payload: what the signature covers.
std::string signed_bytes(std::string_view payload);

// {"payload_b64":…,"signature_b64":…}, compact, in this order.
std::string wire_body(std::string_view payload, const std::array<unsigned char, 64>& signature);

// Seconds since 1970 from the system clock; a clock before 1970 is an error.
platform::Result<std::uint64_t> unix_now();

// The reply as a value: parsed first, then judged by its status.
platform::Result<json::Value> reply_value(long status, std::string_view body);

// One signed exchange on `client` (no retry).
platform::Result<json::Value> send(platform::HttpsClient& client, std::string_view origin, const SigningKey& key,
                                   std::string_view installation_id, std::string_view route,
                                   const json::Value& body);

}  // namespace signed_request
