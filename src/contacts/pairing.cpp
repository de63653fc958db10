/*
 * Keeps a validated copy of the service's contact list on disk and turns pairing errors into user
 * texts. A reply goes through sync, which checks the list, rewrites the cache file if its bytes
 * differ, and then settles pending invitations against the same list. Reading goes through names,
 * which applies the same check again, so a cache that was altered on disk is held to the rules of
 * a fresh reply. The cache records its owner and schema, and both must match before its contacts
 * are used.
 */
#include "contacts/pairing.h"

#include <array>
#include <utility>

#include "contacts/name_rules.h"
#include "contacts/pending_contacts.h"
#include "core/local_settings.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "platform/plain_id.h"

namespace pairing {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr std::size_t kMaxPeerBytes = 160;

// The device's own id is refused, so a seat is never listed as its own contact.
bool valid_peer(std::string_view peer, std::string_view own_id) {
  return peer.size() <= kMaxPeerBytes && peer != own_id && platform::is_plain_id(peer);
}

// The first contact whose "invitation_ids" holds `id`.
const json::Value* contact_for_invitation(const json::Value& contacts, const json::Value& id) {
  for (const auto& contact : contacts) {
    if (!contact.is_object()) continue;
    auto ids = contact.find("invitation_ids");
    if (ids == contact.end() || !ids->is_array()) continue;
    for (const auto& candidate : *ids) {
      if (candidate == id) return &contact;
    }
  }
  return nullptr;
}

// Only rows still pending are applied, so a settled invitation is not applied again. The first
// failure ends the loop; rows handled before it are not rolled back, and the rest get another
// chance at the next sync that brings contacts.
Status reconcile_pending(const json::Value& contacts) {
  auto rows = pending_contacts::load();
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    if (!pending_contacts::is_pending(row)) continue;
    auto id_it = row.find("invitation_id");
    // A row without an id is looked up as null, which equals no string id.
    const json::Value id = id_it == row.end() ? json::Value(nullptr) : *id_it;
    const json::Value* contact = contact_for_invitation(contacts, id);
    if (contact == nullptr) continue;
    json::Value status = {{"accepted", true}, {"peer", json::text_member(*contact, "peer")}};
    TRY_STATUS(pending_contacts::apply(json::text_member(row, "code"), status));
  }
  return {};
}

Result<std::filesystem::path> own_name_path() {
  auto dir = local_settings::data_directory();
  if (!dir) return dir.error();
  return *dir / "Voice" / "pairing-name.txt";
}

}  // namespace

// The name is not checked against name_rules here.
Status save_own_name(std::string_view name) {
  TRY_ASSIGN(const auto file, own_name_path());
  return local_settings::write(file, name);
}

std::string saved_own_name() {
  auto file = own_name_path();
  if (!file) return {};
  auto bytes = platform::fs::read_file(*file);
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return {};
  return *bytes;
}

Result<std::filesystem::path> path() {
  auto dir = local_settings::data_directory();
  if (!dir) return dir.error();
  return *dir / "Voice" / "paired-contacts.json";
}

// All or nothing: one bad entry rejects the whole list. An empty array is valid and gives no
// names; 200 entries pass and 201 fail.
Result<Names> checked(const json::Value& contacts, std::string_view own_id) {
  if (!contacts.is_array()) return Error::other("Invalid contact response");
  if (contacts.size() > kMaxContacts) return Error::other("Too many paired contacts");
  Names names;
  for (const auto& contact : contacts) {
    std::string peer = json::text_member(contact, "peer");
    std::string name = json::text_member(contact, "name");
    if (!valid_peer(peer, own_id) || !name_rules::is_valid_name(name)) return Error::other("Invalid paired contact");
    // emplace reports false when the peer is already a key, so two entries for one seat are an
    // error even if their names agree.
    if (!names.emplace(std::move(peer), std::move(name)).second) return Error::other("Duplicate paired contact");
  }
  return names;
}

// A reply without "contacts" succeeds and leaves the cache alone, whereas an empty array is a real
// answer and replaces the cached list with an empty one.
Status sync(std::string_view own_id, const json::Value& reply) {
  if (!reply.is_object()) return {};
  auto contacts = reply.find("contacts");
  if (contacts == reply.end()) return {};
  // Checked before anything is written, so an invalid list leaves the old cache in place. The
  // names themselves are not needed here.
  TRY_STATUS(checked(*contacts, own_id));

  json::Value document = {{"contacts", *contacts}, {"owner", std::string(own_id)}, {"schema", kCacheSchema}};
  std::string bytes = json::compact(document);
  TRY_ASSIGN(const auto file, path());
  auto current = platform::fs::read_file(file);
  // A cache that is missing or cannot be read counts as different and is written. Pending rows are
  // reconciled even when the bytes are equal, so an earlier run that saved the cache but failed
  // afterwards is completed by the next one.
  if (!current || *current != bytes) TRY_STATUS(local_settings::write(file, bytes));
  return reconcile_pending(*contacts);
}

// Only an absent file means no contacts. A read failure, malformed JSON or a cache of another
// installation is returned as an error, so callers can tell it from an empty list.
Result<Names> names() {
  TRY_ASSIGN(const auto file, path());
  TRY_ASSIGN(const auto bytes, platform::fs::read_file_if_exists(file));
  if (!bytes) return Names{};
  TRY_ASSIGN(const auto document, json::parse(*bytes));
  TRY_ASSIGN(const auto own_id, local_settings::load_installation_id());
  // An installation id is never empty, so a missing or non-string owner never matches.
  if (json::text_member(document, "schema") != kCacheSchema || json::text_member(document, "owner") != own_id)
    return Error::other("Contact cache identity mismatch");
  auto contacts = document.find("contacts");
  if (contacts == document.end()) return Error::other("Invalid contact response");
  return checked(*contacts, own_id);
}

std::string message(const Error& error) {
  // The array size is written out, so a new row needs a higher count.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTexts{{
      {"pair_not_owner", "Only the person who created this invitation can cancel it."},
      {"pair_code_invalid",
       "That pairing code was not found. Copy the code from the other person's Add a person window."},
      {"pair_code_expired", "This pairing code expired or was replaced. Ask the other person for a new one."},
      {"pair_code_used", "Someone else already used this pairing code. Ask for a new one."},
      {"pair_self", "This is your own code. Enter the code created on the other person's computer."},
      {"pair_rate_limit", "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour."},
      {"pair_name", "Enter your name (1–80 characters)."},
      {"pair_contact_limit", "This account has reached its 200 paired-contact limit. Contact your administrator."},
      {"not_found", "The pairing server needs the Candidate 6 update. Contact your administrator."},
      {"call_id", "The pairing server needs the Candidate 6 update. Contact your administrator."},
  }};
  // The table applies to service errors only, and the message must equal a code exactly. A service
  // error "pair_self" gets its own text; the same message under another kind falls through to the
  // general text with the details appended.
  if (error.kind() == platform::ErrorKind::Service) {
    for (const auto& [code, text] : kTexts) {
      if (error.message() == code) return std::string(text);
    }
  }
  return "Could not complete pairing. Check your connection and retry. Details: " + error.text();
}

}  // namespace pairing
