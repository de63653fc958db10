/*
 * Stores the user's own contact names as one JSON map from seat id to name and lays them over the
 * paired names when loading. Both setters take the store lock, read the local file alone, change
 * one entry and write the whole map back, so paired names are not copied into it.
 */
#include "contacts/contact_names.h"

#include "contacts/name_rules.h"
#include "contacts/pending_contacts_store_lock.h"
#include "core/json.h"
#include "core/local_settings.h"
#include "core/unicode.h"
#include "platform/fs.h"

namespace contact_names {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

Status write_names(const Names& names) {
  auto file = path();
  if (!file) return file.error();
  return local_settings::write(*file, json::pretty(json::Value(names)));
}

}  // namespace

Result<std::filesystem::path> path() {
  auto dir = local_settings::data_directory();
  if (!dir) return Error::other("Settings directory unavailable");
  return *dir / "Voice" / "contact-names.json";
}

Result<Names> local_names() {
  auto file = path();
  if (!file) return file.error();
  auto bytes = platform::fs::read_file_if_exists(*file);
  if (!bytes) return bytes.error();
  // An absent file is an empty map, but a failed read or malformed JSON is an error, which stops a
  // setter before it could overwrite the file.
  if (!*bytes) return Names{};
  return json::read<Names>(**bytes);
}

Result<Names> load() {
  auto names = pairing::names();
  if (!names) return names.error();
  auto local = local_names();
  if (!local) return local.error();
  for (auto& [seat, name] : *local) names->insert_or_assign(seat, std::move(name));
  return names;
}

std::string display(const Names& names, std::string_view seat_id) {
  auto it = names.find(std::string(seat_id));
  if (it != names.end() && !unicode::trim(it->second).empty()) return it->second;
  return "Unnamed contact";
}

Status set(std::string_view seat_id, std::string_view name) {
  // Held until return, so the read and the write below form one step and no other lock holder's
  // change is lost between them.
  auto lock = pending_contacts::StoreLock::acquire();
  if (!lock) return lock.error();
  std::string_view trimmed = unicode::trim(name);
  if (!name_rules::is_valid_name(trimmed)) return Error::other("Enter a contact name of 1–80 characters.");
  auto names = local_names();
  if (!names) return names.error();
  names->insert_or_assign(std::string(seat_id), std::string(trimmed));
  return write_names(*names);
}

Status set_if_absent(std::string_view seat_id, std::string_view name) {
  auto lock = pending_contacts::StoreLock::acquire();
  if (!lock) return lock.error();
  auto names = local_names();
  if (!names) return names.error();
  // An entry already there makes emplace report false; that counts as success and the file is not
  // rewritten.
  if (!names->emplace(std::string(seat_id), std::string(name)).second) return {};
  return write_names(*names);
}

}  // namespace contact_names
