#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"
#include "platform/result.h"

namespace inbound_introduction {

inline constexpr std::string_view kRelationshipSchema = "secure-tollvane-contact-relationship-v2";

// One accepted introduction: the file that makes the introducing seat a contact of this installation.
struct ContactRelationship {
  std::string schema;
  std::string contact_id;
  std::string seat_a_id;
  std::string seat_b_id;
  std::string introducing_seat_id;
  std::string accepted_by_seat_id;
  std::string introducing_seat_entitlement_id;
  std::string source_introduction_id;
  std::string source_introduction_sha256;
  std::uint64_t accepted_at_unix = 0;

  static constexpr std::string_view json_name = "ContactRelationship";
  static auto json_fields() {
    return std::tuple{json::field("schema", &ContactRelationship::schema),
                      json::field("contact_id", &ContactRelationship::contact_id),
                      json::field("seat_a_id", &ContactRelationship::seat_a_id),
                      json::field("seat_b_id", &ContactRelationship::seat_b_id),
                      json::field("introducing_seat_id", &ContactRelationship::introducing_seat_id),
                      json::field("accepted_by_seat_id", &ContactRelationship::accepted_by_seat_id),
                      json::field("introducing_seat_entitlement_id",
                                  &ContactRelationship::introducing_seat_entitlement_id),
                      json::field("source_introduction_id", &ContactRelationship::source_introduction_id),
                      json::field("source_introduction_sha256", &ContactRelationship::source_introduction_sha256),
                      json::field("accepted_at_unix", &ContactRelationship::accepted_at_unix)};
  }

  friend bool operator==(const ContactRelationship&, const ContactRelationship&) = default;
};

// "Contacts" in the application-data folder; "LOCALAPPDATA_NOT_AVAILABLE" when there is none. Creates nothing.
platform::Result<std::filesystem::path> contacts_directory();

// Whether an entry of the contacts folder is named like a relationship file: its extension, the text after the
// last dot, is exactly "json". A leading dot starts a name rather than an extension, so ".json" has none.
bool relationship_file_name(std::string_view name);

// The file's bytes: pretty JSON in field order and one line feed.
std::string relationship_file_text(const ContactRelationship& record);

// Reads a relationship file as a complete record (strict reader); the schema is the caller's to check.
platform::Result<ContactRelationship> read_relationship(std::string_view bytes);

// The seat on the other side of `own_id` in a record of the current schema; nullopt when the file is of
// another schema, names neither seat as `own_id`, or names `own_id` on both sides.
std::optional<std::string> other_seat(const ContactRelationship& record, std::string_view own_id);

}  // namespace inbound_introduction
