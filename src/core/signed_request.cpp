/*
 * Turns a JSON body into one signed POST and the answer into a JSON value or an error. A call to
 * send reads the clock, builds the envelope text, signs it behind the domain prefix, wraps text
 * and signature in Base64 and hands the reply to reply_value. The envelope is serialised once and
 * the same string is both signed and sent, so the two can't drift apart. SigningKey holds the
 * secret bytes and can be moved but not copied, wiping the source on each move.
 */
#include "core/signed_request.h"

#include <sodium.h>

#include <chrono>

#include "platform/base64.h"
#include "platform/protect.h"
#include "platform/random.h"

namespace signed_request {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

SigningKey SigningKey::from_seed(std::array<unsigned char, 32>& seed) {
  SigningKey key;
  // Filled because libsodium asks for it, then dropped: the secret key already carries the public
  // key in its last 32 bytes.
  std::array<unsigned char, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), key.secret_.data(), seed.data());
  platform::wipe(seed.data(), seed.size());
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) {
  // Moving an array only copies its bytes, so the source is wiped to leave one live copy; a
  // moved-from key must not sign any more.
  platform::wipe(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test, self-assignment would wipe the key it is meant to keep.
  if (this != &other) {
    secret_ = other.secret_;
    platform::wipe(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { platform::wipe(secret_.data(), secret_.size()); }

std::array<unsigned char, 32> SigningKey::public_key() const {
  std::array<unsigned char, 32> pk{};
  crypto_sign_ed25519_sk_to_pk(pk.data(), secret_.data());
  return pk;
}

std::array<unsigned char, 64> SigningKey::sign(std::string_view message) const {
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

std::string payload(const json::Value& body, std::string_view installation_id, std::string_view nonce,
                    std::string_view route, std::uint64_t timestamp) {
  // json::Value keeps object keys in byte order, so the envelope and every object in the body come out sorted.
  json::Value envelope = json::Value::object();
  envelope["body"] = body;
  envelope["installation_id"] = std::string(installation_id);
  envelope["nonce"] = std::string(nonce);
  envelope["route"] = std::string(route);
  envelope["timestamp"] = timestamp;
  envelope["version"] = 2;
  return json::compact(envelope);
}

std::string signed_bytes(std::string_view payload) {
  std::string out;
  out.reserve(kDomain.size() + 1 + payload.size());
  out.append(kDomain);
  // Added on its own, as appending a C string literal would stop at the zero byte and lose the
  // separator.
  out.push_back('\0');
  out.append(payload);
  return out;
}

std::string wire_body(std::string_view payload, const std::array<unsigned char, 64>& signature) {
  json::OrderedValue wire = json::OrderedValue::object();
  wire["payload_b64"] = platform::base64::encode(payload);
  wire["signature_b64"] =
      platform::base64::encode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return json::compact(wire);
}

Result<std::uint64_t> unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge timestamp.
  if (since.count() < 0) return Error::other("System clock is set before 1970");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<json::Value> reply_value(long status, std::string_view body) {
  auto value = json::parse(body);
  // Parsing comes before the status, so a 502 with an HTML page gives the parse error, not a
  // service error.
  if (!value) return value.error();
  if (status >= 200 && status <= 299) return std::move(value).value();
  const json::Value& v = *value;
  if (v.is_object()) {
    auto it = v.find("error");
    // With status 409, {"error":"busy"} gives the code "busy"; {"error":5}, a missing member or an
    // array gives "request_failed".
    if (it != v.end() && it->is_string()) return Error(ErrorKind::Service, it->get<std::string>());
  }
  return Error(ErrorKind::Service, "request_failed");
}

Result<json::Value> send(platform::HttpsClient& client, std::string_view origin, const SigningKey& key,
                         std::string_view installation_id, std::string_view route, const json::Value& body) {
  auto now = unix_now();
  if (!now) return now.error();
  // Nonce and time are taken anew on each call, so sending the same body twice gives two different
  // envelopes.
  std::string envelope = payload(body, installation_id, platform::uuid_v4(), route, *now);
  auto signature = key.sign(signed_bytes(envelope));

  platform::HttpsRequest request;
  request.method = "POST";
  request.url = std::string(origin) + std::string(route);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = wire_body(envelope, signature);
  platform::BodyLimit limit{kMaxReplyBytes, Error::other("Signaling response too large"),
                            Error::other("Server response too large")};
  auto response = client.send(request, limit);
  if (!response) return response.error();
  return reply_value(response->status, response->body);
}

}  // namespace signed_request
