/*
 * Maps the role chosen on the command line to the window or console routine that carries it out.
 * main() passes run_role to entry::run as the callback, and the outcome, success or an error, is
 * returned through it.
 */
#include <filesystem>
#include <string>

#include "core/entry.h"
#include "roles/inbound_roles.h"
#include "roles/introduction_roles.h"
#include "roles/invitation_roles.h"
#include "ui/desktop.h"
#include "ui/pairing_desktop.h"
#include "ui/voice_desktop.h"

namespace {

using entry::Role;

// Only a failure of run() is carried on; any success becomes 0.
entry::Outcome calling_window() {
  if (auto ran = voice_desktop::run(); !ran) return ran.error();
  return 0;
}

entry::Outcome run_role(const entry::Invocation& invocation) {
  // The entry has checked the arguments: the roles that take a path have one.
  const std::filesystem::path path = invocation.path.value_or(std::string());
  // There is no default label, so a compiler that warns about unhandled enumerators can point to a
  // role added without a case. For roles that take no path, `path` may be empty and is not read.
  switch (invocation.role) {
    case Role::VoiceUi:
      return calling_window();
    case Role::ContactsUi:
      if (auto s = pairing_desktop::run(); !s) return s.error();
      return 0;
    case Role::LegacyContactsUi:
      if (auto shown = desktop::run(); !shown) return shown.error();
      return 0;
    case Role::Introduction:
      // The console routines already return an Outcome, so their results pass through unchanged,
      // unlike those of the windows above.
      return console_roles::introduction();
    case Role::AddTollvane:
      return console_roles::add_tollvane();
    case Role::ScanTollvane:
      return console_roles::scan_tollvane();
    case Role::Present:
      return console_roles::present(path);
    case Role::Accept:
      return console_roles::accept(path);
    case Role::Decline:
      return console_roles::decline(path);
    case Role::CopyInvitation:
      return console_roles::copy_invitation();
    case Role::PasteInvitation:
      return console_roles::paste_invitation();
    case Role::CreateInvitationFile:
      return console_roles::create_invitation_file(path);
    case Role::ReviewInvitationFile:
      return console_roles::review_invitation_file(path);
  }
  // Only a value outside the enumeration gets here; the entry never makes one.
  return platform::Error::other("unknown role");
}

}  // namespace

int main(int argc, char** argv) { return entry::run(argc, argv, run_role); }
