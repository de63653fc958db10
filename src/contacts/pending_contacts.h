#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/pending_contacts_store_lock.h"
#include "core/json.h"
#include "platform/result.h"

// The pairing codes this device created, remembered until the service reports them accepted, expired or revoked.
namespace pending_contacts {

inline constexpr std::size_t kMaxRows = 200;

using Rows = std::vector<json::Value>;

// "Voice/pending-invitations.json" in the application-data folder.
platform::Result<std::filesystem::path> path();

// The rows in file order; no file means none. Takes no lock.
platform::Result<Rows> load();
// Writes the whole file. The caller holds the store lock.
platform::Status save(const Rows& rows);

// Remembers a newly created code (once per code).
platform::Status add(std::string_view label, std::string_view code, std::int64_t expires,
                     std::string_view invitation_id);
// Applies a service status {"accepted", "expired", "peer"} to the row of `code`.
platform::Status apply(std::string_view code, const json::Value& status);
// Drops the rows of `code` once the service confirmed the revoke.
platform::Status forget_after_revoke(std::string_view code, const json::Value& reply);
// What is read of a row: a member that is missing or not text reads as none (nullptr).
const std::string* code_of(const json::Value& row);
const std::string* label_of(const json::Value& row);
// Whether the row's state is "pending": only such a row is checked with the service or offered for copying.
bool is_pending(const json::Value& row);
// The line of a row in the lists: its label (or "Contact"), " — " and its state, an unknown one as pending.
std::string row_text(const json::Value& row);

// Whether a pending row is labelled `name` already, ASCII letters compared without case.
bool has_pending_label(const Rows& rows, std::string_view name);

// One line per row not yet accepted, joined by CR LF.
platform::Result<std::string> summary();

}  // namespace pending_contacts
