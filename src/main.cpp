/*
 * Maps a parsed command-line role to the code that performs it and turns the result into one
 * entry::Outcome. The entry layer parses the arguments and calls back into run_role, which opens a
 * window or runs a console role. An Outcome carries either an exit number or an error, so failures
 * travel back as values and the entry layer does the final handling.
 */
#include <filesystem>
#include <string>

#include "core/entry.h"
#include "roles/inbound_roles.h"
#include "roles/introduction_roles.h"
#include "roles/invitation_roles.h"
#include "ui/pairing_desktop.h"
#include "ui/voice_desktop.h"

namespace {

using entry::Role;

// Builds the error with the role's own word in the text, so one helper serves both the legacy
// window and the fallback after the switch.
entry::Outcome window_not_available(Role role) {
  return platform::Error::other("ROLE_NOT_AVAILABLE: the role " + std::string(entry::role_word(role)) +
                                " is not available in this build");
}

entry::Outcome calling_window() {
  if (auto ran = voice_desktop::run(); !ran) return ran.error();
  return 0;
}

entry::Outcome run_role(const entry::Invocation& invocation) {
  // The entry has checked the arguments: the roles that take a path have one.
  const std::filesystem::path path = invocation.path.value_or(std::string());
  // A role given without a path arrives here with an empty one; only the cases that pass path on
  // depend on it.
  switch (invocation.role) {
    case Role::VoiceUi:
      return calling_window();
    case Role::ContactsUi:
      if (auto s = pairing_desktop::run(); !s) return s.error();
      return 0;
    case Role::LegacyContactsUi:
      return window_not_available(invocation.role);
    case Role::Introduction:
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
  // Reached only when the role value matches none of the cases above, so an unhandled role ends in
  // an error and not in a silent success.
  return window_not_available(invocation.role);
}

}  // namespace

int main(int argc, char** argv) { return entry::run(argc, argv, run_role); }
