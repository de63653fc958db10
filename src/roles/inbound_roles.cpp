/*
 * Hands an introduction file to inbound_introduction and reports the result as KEY=VALUE lines,
 * returning 0 or the error of that call. Result lines are printed only after the call has
 * succeeded, so a failed accept or decline leaves just its ROLE line and a failed present leaves
 * nothing.
 */
#include "roles/inbound_roles.h"

#include <string>

#include "contacts/inbound_introduction.h"
#include "roles/console_lines.h"

namespace console_roles {

entry::Outcome present(const std::filesystem::path& path) {
  // Verified first: an introduction that fails prints no role line at all.
  auto presented = inbound_introduction::present_introduction(path);
  if (!presented) return presented.error();
  // These references point into presented, which has to stay alive while they are used. The signed
  // wrapper holds the entitlement id, its inner body the other ids and the expiry.
  const auto& signed_introduction = presented->introduction;
  const auto& body = signed_introduction.introduction;
  print_line("ROLE", "present");
  print_line("REMOTE_INTRODUCTION_VERIFIED", "TRUE");
  print_line("INTRODUCTION_ID", body.introduction_id);
  print_line("INTRODUCING_SEAT_ID", body.from_seat_id);
  print_line("REMOTE_SEAT_ENTITLEMENT_ID", signed_introduction.seat_entitlement_id);
  print_line("INTRODUCTION_EXPIRES_AT_UNIX", std::to_string(body.expires_at_unix));
  print_line("INTRODUCTION_SHA256", presented->sha256);
  // A reader tells the roles apart by this value: it is TRUE only at the end of accept.
  print_line("CONTACT_RELATIONSHIP_ESTABLISHED", "FALSE");
  return 0;
}

entry::Outcome accept(const std::filesystem::path& path) {
  print_line("ROLE", "accept");
  auto accepted = inbound_introduction::accept_introduction(path);
  if (!accepted) return accepted.error();
  const auto& relationship = accepted->relationship;
  print_line("CONTACT_ID", relationship.contact_id);
  print_line("ACCEPTED_BY_SEAT_ID", relationship.accepted_by_seat_id);
  print_line("INTRODUCING_SEAT_ID", relationship.introducing_seat_id);
  print_line("SOURCE_INTRODUCTION_ID", relationship.source_introduction_id);
  print_line("RELATIONSHIP_PATH", accepted->path.string());
  print_line("CONTACT_RELATIONSHIP_ESTABLISHED", "TRUE");
  return 0;
}

// The ROLE line goes out before the file is looked at, so on its own it says nothing about whether
// the introduction was valid.
entry::Outcome decline(const std::filesystem::path& path) {
  print_line("ROLE", "decline");
  auto declined = inbound_introduction::decline_introduction(path);
  if (!declined) return declined.error();
  const auto& body = declined->introduction.introduction;
  print_line("INTRODUCTION_ID", body.introduction_id);
  print_line("INTRODUCING_SEAT_ID", body.from_seat_id);
  print_line("REMOTE_INTRODUCTION_VERIFIED", "TRUE");
  print_line("CONTACT_RELATIONSHIP_ESTABLISHED", "FALSE");
  print_line("INTRODUCTION_DECLINED", "TRUE");
  return 0;
}

}  // namespace console_roles
