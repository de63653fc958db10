#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/signed_request.h"
#include "platform/https_client.h"
#include "platform/result.h"

// The device identity: the installation id, the Ed25519 device key (kept only in protected form on disk) and
// the HTTPS client through which the signed requests travel.
namespace voice_identity {

using platform::Result;

// Protects (true) or unprotects (false) bytes for the current user. Inputs of 4 GiB or more are refused.
Result<std::string> crypt(std::string_view bytes, bool protect);

class Identity {
 public:
  // Loads the identity from the data folder, or creates it on the very first run. Never replaces an existing
  // file: a missing or mismatching part fails with a message that asks for the profile to be restored. Once
  // `stop` is asked, its requests end at once, failed.
  static Result<Identity> prepare(std::stop_token stop = {});

  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();

  const std::string& installation_id() const;
  // Standard padded Base64 of the 32-byte public key (44 characters).
  std::string public_key() const;

  // One signed request to the calling service: the route is appended to the origin.
  Result<json::Value> send(std::string_view route, const json::Value& body);
  // The same, for callers that block on the result.
  Result<json::Value> request(std::string_view route, const json::Value& body);

 private:
  struct Parts;
  explicit Identity(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace voice_identity
