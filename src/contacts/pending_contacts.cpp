/*
 * Keeps the created pairing codes as rows of one JSON file stamped with this installation's id,
 * and moves a row from pending to expired or accepted. add, apply and forget_after_revoke take
 * StoreLock, load the whole list, change it in memory and save it whole, so that two processes
 * cannot overwrite each other's change. summary only reads and takes no lock. add stores the
 * contacts known at that moment in the row; apply later compares the peer with that snapshot to
 * decide whether the row's label may become the peer's name.
 */
#include "contacts/pending_contacts.h"

#include <algorithm>

#include "contacts/contact_names.h"
#include "contacts/name_rules.h"
#include "contacts/pairing.h"
#include "contacts/voice_call_contacts.h"
#include "core/local_settings.h"
#include "platform/fs.h"

namespace pending_contacts {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Rows are opaque: a key of another type counts as absent.
using json::member;
using json::is_true;
using json::string_member;

// A row without a text code matches nothing, not even an empty code, so lookups pass over such
// rows and a later save writes them back.
bool has_code(const json::Value& row, std::string_view code) {
  const std::string* c = code_of(row);
  return c != nullptr && *c == code;
}

// The size test comes first and keeps b[i] in range. Folding covers A to Z only: "Anna" equals
// "ANNA", while an accented capital differs from its small letter.
bool same_label(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_accepted(const json::Value& row) {
  const std::string* state = string_member(row, "state");
  return state != nullptr && *state == "accepted";
}

}  // namespace

const std::string* code_of(const json::Value& row) { return string_member(row, "code"); }

const std::string* label_of(const json::Value& row) { return string_member(row, "label"); }

bool is_pending(const json::Value& row) {
  const std::string* state = string_member(row, "state");
  return state != nullptr && *state == "pending";
}

bool has_pending_label(const Rows& rows, std::string_view name) {
  return std::any_of(rows.begin(), rows.end(), [&](const json::Value& row) {
    const std::string* label = label_of(row);
    return is_pending(row) && label != nullptr && same_label(*label, name);
  });
}

std::string row_text(const json::Value& row) {
  const std::string* label = label_of(row);
  const std::string* state = string_member(row, "state");
  std::string text = label != nullptr ? *label : "Contact";
  text += " — ";
  if (state != nullptr && *state == "expired") return text + "Invitation expired";
  if (is_accepted(row)) return text + "Paired";
  return text + "Invitation pending";
}

Result<std::filesystem::path> path() {
  auto dir = local_settings::data_directory();
  if (!dir) return dir.error();
  return *dir / "Voice" / "pending-invitations.json";
}

Result<Rows> load() {
  auto file = path();
  if (!file) return file.error();
  auto bytes = platform::fs::read_file_if_exists(*file);
  if (!bytes) return bytes.error();
  // A missing file is an empty history, but a failed read was returned as an error above: taken
  // for empty, it would let the next save replace the existing rows.
  if (!*bytes) return Rows{};
  auto document = json::parse(**bytes);
  if (!document) return document.error();
  auto own_id = local_settings::load_installation_id();
  if (!own_id) return own_id.error();
  const std::string* owner = string_member(*document, "owner");
  const json::Value* schema = member(*document, "schema");
  // A foreign owner or another schema is an error, not an empty list, so the changing functions
  // stop before save and leave that file as it is.
  if (owner == nullptr || *owner != *own_id || schema == nullptr || !schema->is_number_integer() || *schema != 1)
    return Error::other("Invitation history identity mismatch");
  const json::Value* rows = member(*document, "rows");
  if (rows == nullptr || !rows->is_array()) return Error::other("Invalid invitation history");
  return rows->get<Rows>();
}

// Stamps the current installation id into the document, because load refuses a file whose owner
// differs from it.
Status save(const Rows& rows) {
  auto own_id = local_settings::load_installation_id();
  if (!own_id) return own_id.error();
  auto file = path();
  if (!file) return file.error();
  json::Value document = {{"owner", *own_id}, {"rows", rows}, {"schema", 1}};
  return local_settings::write(*file, json::compact(document));
}

Status add(std::string_view label, std::string_view code, std::int64_t expires, std::string_view invitation_id) {
  if (!name_rules::is_valid_name(label) || code.empty() || invitation_id.empty())
    return Error::other("Enter a new contact name (1–80 characters)");
  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  auto rows = load();
  if (!rows) return rows.error();
  // A code already on file counts as success and keeps its old label and expiry. Testing this
  // before the limit lets a repeated code succeed even when the list is full.
  if (std::any_of(rows->begin(), rows->end(), [&](const json::Value& row) { return has_code(row, code); }))
    return {};
  // Accepted and expired rows count too: with 199 rows one more goes in, with 200 it is refused
  // until a row is removed.
  if (rows->size() >= kMaxRows) return Error::other("Invitation history limit reached");
  rows->push_back(json::Value{{"code", std::string(code)},
                              {"expires", expires},
                              {"invitation_id", std::string(invitation_id)},
                              {"known_peers", voice_call::contacts()},
                              {"label", std::string(label)},
                              {"state", "pending"}});
  return save(*rows);
}

Status apply(std::string_view code, const json::Value& status) {
  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  auto rows = load();
  if (!rows) return rows.error();
  auto row = std::find_if(rows->begin(), rows->end(), [&](const json::Value& r) { return has_code(r, code); });
  // An unknown code is no error. The rows are written back unchanged, which creates the file if
  // there was none.
  if (row == rows->end()) return save(*rows);
  // Accepted is final: a later status can neither expire the row nor name the peer again. An
  // expired row, by contrast, can still become accepted below.
  if (is_accepted(*row)) return {};
  if (!is_true(status, "accepted")) {
    if (is_true(status, "expired")) (*row)["state"] = "expired";
    return save(*rows);
  }
  const std::string* peer = string_member(status, "peer");
  // Returns before the row is touched, so its state stays as it was and a later status that
  // carries the peer can still complete it.
  if (peer == nullptr) return Error::other("Server update required to finish this invitation");
  const json::Value* known = member(*row, "known_peers");
  if (known == nullptr || !known->is_array()) return Error::other("Invalid invitation history");
  bool was_known = std::any_of(known->begin(), known->end(),
                               [&](const json::Value& p) { return p.is_string() && p == *peer; });
  if (!was_known) {
    auto paired = pairing::names();
    if (!paired) return paired.error();
    // The label is used only for a peer that is new since the row was created and is among the
    // paired names now. In the other cases the row still becomes accepted, just without naming
    // anyone.
    if (paired->contains(*peer)) {
      const std::string* label = string_member(*row, "label");
      // Naming comes before the state change: if it fails, the row is not yet accepted and the
      // next apply tries again. The store lock held here also covers the contact names.
      if (auto s = contact_names::set_if_absent(*peer, label != nullptr ? *label : "New contact"); !s) return s;
    }
  }
  (*row)["state"] = "accepted";
  (*row)["peer"] = *peer;
  return save(*rows);
}

Status forget_after_revoke(std::string_view code, const json::Value& reply) {
  const json::Value* accepted = member(reply, "accepted");
  // `accepted` may be true or false but must be present as a boolean; with `inactive` true, that
  // is the confirmation required before the file is touched.
  if (!is_true(reply, "inactive") || accepted == nullptr || !accepted->is_boolean())
    return Error::other("Server did not confirm invitation deletion; entry retained");
  if (code.empty()) return Error::other("No invitation selected");
  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  auto rows = load();
  if (!rows) return rows.error();
  // Removes every row with the code, not just the first. If none matched, nothing is written and
  // the call succeeds, so it can be repeated.
  auto removed = std::erase_if(*rows, [&](const json::Value& row) { return has_code(row, code); });
  if (removed == 0) return {};
  return save(*rows);
}

Result<std::string> summary() {
  auto rows = load();
  if (!rows) return rows.error();
  std::string text;
  for (const auto& row : *rows) {
    // Expired rows stay in the text, so an empty result means that there are no rows or that all
    // of them are accepted.
    if (is_accepted(row)) continue;
    if (!text.empty()) text += "\r\n";
    text += row_text(row);
  }
  return text;
}

}  // namespace pending_contacts
