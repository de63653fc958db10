#include "contacts/pairing.h"

#include <array>
#include <utility>

#include "contacts/pending_contacts.h"
#include "contacts/name_rules.h"
#include "core/local_settings.h"
#include "platform/fs.h"

namespace pairing {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr std::size_t kMaxPeerBytes = 160;

bool valid_peer(std::string_view peer, std::string_view own_id) {
  if (peer.empty() || peer.size() > kMaxPeerBytes || peer == own_id) return false;
  for (unsigned char c : peer) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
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

Status reconcile_pending(const json::Value& contacts) {
  auto rows = pending_contacts::load();
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto state = row.find("state");
    if (state == row.end() || *state != "pending") continue;
    auto id_it = row.find("invitation_id");
    const json::Value id = id_it == row.end() ? json::Value(nullptr) : *id_it;
    const json::Value* contact = contact_for_invitation(contacts, id);
    if (contact == nullptr) continue;
    json::Value status = {{"accepted", true}, {"peer", string_member(*contact, "peer")}};
    if (auto s = pending_contacts::apply(string_member(row, "code"), status); !s) return s;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> path() {
  auto dir = local_settings::data_directory();
  if (!dir) return dir.error();
  return *dir / "Voice" / "paired-contacts.json";
}

Result<Names> checked(const json::Value& contacts, std::string_view own_id) {
  if (!contacts.is_array()) return Error::other("Invalid contact response");
  if (contacts.size() > kMaxContacts) return Error::other("Too many paired contacts");
  Names names;
  for (const auto& contact : contacts) {
    std::string peer = string_member(contact, "peer");
    std::string name = string_member(contact, "name");
    if (!valid_peer(peer, own_id) || !name_rules::is_valid_name(name)) return Error::other("Invalid paired contact");
    if (!names.emplace(std::move(peer), std::move(name)).second) return Error::other("Duplicate paired contact");
  }
  return names;
}

Status sync(std::string_view own_id, const json::Value& reply) {
  if (!reply.is_object()) return {};
  auto contacts = reply.find("contacts");
  if (contacts == reply.end()) return {};
  if (auto valid = checked(*contacts, own_id); !valid) return valid.error();

  json::Value document = {{"contacts", *contacts}, {"owner", std::string(own_id)}, {"schema", kCacheSchema}};
  std::string bytes = json::compact(document);
  auto file = path();
  if (!file) return file.error();
  auto current = platform::fs::read_file(*file);
  if (!current || *current != bytes) {
    if (auto s = local_settings::write(*file, bytes); !s) return s;
  }
  return reconcile_pending(*contacts);
}

Result<Names> names() {
  auto file = path();
  if (!file) return file.error();
  auto bytes = platform::fs::read_file_if_exists(*file);
  if (!bytes) return bytes.error();
  if (!*bytes) return Names{};
  auto document = json::parse(**bytes);
  if (!document) return document.error();
  auto own_id = local_settings::load_installation_id();
  if (!own_id) return own_id.error();
  // An installation id is never empty, so a missing or non-string owner never matches.
  if (string_member(*document, "schema") != kCacheSchema || string_member(*document, "owner") != *own_id)
    return Error::other("Contact cache identity mismatch");
  auto contacts = document->find("contacts");
  if (contacts == document->end()) return Error::other("Invalid contact response");
  return checked(*contacts, *own_id);
}

std::string message(const Error& error) {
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
  if (error.kind() == platform::ErrorKind::Service) {
    for (const auto& [code, text] : kTexts) {
      if (error.message() == code) return std::string(text);
    }
  }
  return "Could not complete pairing. Check your connection and retry. Details: " + error.text();
}

}  // namespace pairing
