/*
 * Runs the roles that request a signed introduction or scan one, reporting progress as KEY=VALUE
 * lines and returning 0 or the first error. ROLE is printed before any work and a PASS line only
 * after its step, so after a failure the last line shows how far the role got.
 */
#include "roles/introduction_roles.h"

#include <string>

#include "contacts/introduction_client.h"
#include "contacts/operator_introduction.h"
#include "roles/console_lines.h"
#include "ui/operator_introduction_box.h"
#include "ui/operator_introduction_qr_display.h"

namespace console_roles {

entry::Outcome introduction() {
  print_line("ROLE", "introduction");
  auto persisted = introduction_client::request_secure_introduction();
  if (!persisted) return persisted.error();
  const auto& signed_introduction = persisted->introduction;
  const auto& body = signed_introduction.introduction;
  print_line("INTRODUCTION_ID", body.introduction_id);
  print_line("FROM_SEAT_ID", body.from_seat_id);
  print_line("SEAT_ENTITLEMENT_ID", signed_introduction.seat_entitlement_id);
  print_line("INTRODUCTION_EXPIRES_AT_UNIX", std::to_string(body.expires_at_unix));
  print_line("ZEL_ISSUER_ID", signed_introduction.zel_issuer_id);
  print_line("INTRODUCTION_JSON_PATH", persisted->json_path.string());
  print_line("INTRODUCTION_QR_PATH", persisted->qr_path.string());
  // These three lines rest on one check, the success of the request above; nothing is tested
  // between them.
  print_line("SIGNED_INTRODUCTION_PERSISTED", "PASS");
  print_line("SECURE_TOLLVANE_QR_GENERATED", "PASS");
  print_line("ZEL_NETWORK_INTRODUCTION_CLIENT", "PASS");
  return 0;
}

// START without a later ADD_TOLLVANE=PASS means the role ended early, in the request or in the
// display.
entry::Outcome add_tollvane() {
  print_line("ROLE", "add-tollvane");
  print_line("ADD_TOLLVANE", "START");
  auto persisted = introduction_client::request_secure_introduction();
  if (!persisted) return persisted.error();
  const auto& body = persisted->introduction.introduction;
  // Printed before the display call, which blocks, so a parent process has the ids while the QR
  // window is still open.
  print_line("INTRODUCTION_ID", body.introduction_id);
  print_line("FROM_SEAT_ID", body.from_seat_id);
  print_line("INTRODUCTION_EXPIRES_AT_UNIX", std::to_string(body.expires_at_unix));
  // Returns once the user has closed the QR window.
  if (auto shown = operator_introduction::display_qr_native(persisted->json_path); !shown) return shown.error();
  print_line("SECURE_TOLLVANE_QR_DISPLAYED", "PASS");
  print_line("ADD_TOLLVANE", "PASS");
  return 0;
}

// The scan gets ask_in_box for its questions and std::cout for its output.
entry::Outcome scan_tollvane() {
  print_line("ROLE", "scan-tollvane");
  if (auto scanned = operator_introduction::scan_tollvane({}, operator_introduction::ask_in_box, std::cout);
      !scanned)
    return scanned.error();
  return 0;
}

}  // namespace console_roles
