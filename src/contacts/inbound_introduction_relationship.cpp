#include "contacts/inbound_introduction_relationship.h"

#include "core/local_settings.h"

namespace inbound_introduction {

platform::Result<std::filesystem::path> contacts_directory() {
  auto dir = local_settings::data_directory();
  if (!dir) return platform::Error::other("LOCALAPPDATA_NOT_AVAILABLE");
  return *dir / "Contacts";
}

std::string relationship_file_text(const ContactRelationship& record) {
  return json::pretty(json::encode(record)) + "\n";
}

platform::Result<ContactRelationship> read_relationship(std::string_view bytes) {
  return json::read<ContactRelationship>(bytes);
}

bool relationship_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

std::optional<std::string> other_seat(const ContactRelationship& record, std::string_view own_id) {
  if (record.schema != kRelationshipSchema) return std::nullopt;
  const std::string* other = nullptr;
  if (record.seat_a_id == own_id) other = &record.seat_b_id;
  else if (record.seat_b_id == own_id) other = &record.seat_a_id;
  // When both seats are this installation, the first branch matches and the last test rejects the
  // record.
  if (other == nullptr || other->empty() || *other == own_id) return std::nullopt;
  return *other;
}

}  // namespace inbound_introduction
