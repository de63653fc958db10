#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"

// The body of a signed introduction: which seat is introduced, for how long, and the issuer's nonce.
namespace secure_introduction {

inline constexpr std::string_view kSchema = "secure-tollvane-introduction-v1";
inline constexpr std::string_view kPurpose = "establish-contact";

struct SecureIntroduction {
  std::string schema;
  std::string introduction_id;
  std::string from_seat_id;
  std::string purpose;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  std::string nonce;

  static constexpr std::string_view json_name = "SecureIntroduction";
  static auto json_fields() {
    return std::tuple{json::field("schema", &SecureIntroduction::schema),
                      json::field("introduction_id", &SecureIntroduction::introduction_id),
                      json::field("from_seat_id", &SecureIntroduction::from_seat_id),
                      json::field("purpose", &SecureIntroduction::purpose),
                      json::field("issued_at_unix", &SecureIntroduction::issued_at_unix),
                      json::field("expires_at_unix", &SecureIntroduction::expires_at_unix),
                      json::field("nonce", &SecureIntroduction::nonce)};
  }

  friend bool operator==(const SecureIntroduction&, const SecureIntroduction&) = default;
};

enum class SecureIntroductionError {
  WrongSchema,
  WrongPurpose,
  EmptyIntroductionId,
  EmptySeatId,
  // The seat id holds a control character: it is printed as a line of KEY=VALUE output and stored, so a line
  // break in it would add lines of the introducer's choosing.
  ControlCharacterInSeatId,
  EmptyNonce,
  InvalidTimeWindow,
  Expired,
};

// The variant's name, e.g. "Expired"; other modules' messages carry it.
std::string_view name(SecureIntroductionError error);

// The body checks, first failure wins. `now` is Unix seconds; the introduction is valid strictly before its
// expiry and has no lower bound, so a receiver whose clock is behind the issuer's still accepts it.
std::optional<SecureIntroductionError> check(const SecureIntroduction& introduction, std::uint64_t now);

// Compact JSON of the seven members in declaration order, appended to `out`; false when a text is not UTF-8.
bool write_compact(const SecureIntroduction& introduction, std::string& out);

// Appends `text` as a JSON string; false when it is not UTF-8.
bool write_json_string(std::string_view text, std::string& out);

}  // namespace secure_introduction
