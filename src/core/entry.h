#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

// The process entry: the start-up block, the role words and their argument rules, and the exit status.
namespace entry {

enum class Role {
  VoiceUi,
  ContactsUi,
  LegacyContactsUi,
  Introduction,
  AddTollvane,
  ScanTollvane,
  Present,
  Accept,
  Decline,
  CopyInvitation,
  PasteInvitation,
  CreateInvitationFile,
  ReviewInvitationFile,
};

std::string_view role_word(Role role);

// What the command line asks for once its rules have passed.
struct Invocation {
  Role role = Role::VoiceUi;
  // The introduction or invitation file of the roles that take one, exactly as given.
  std::optional<std::string> path;
};

// The dispatch rules: the review switch, the start-up block on `out`, the role lookup (usage text on `err`)
// and the argument checks. `args` holds the program name first.
platform::Result<Invocation> dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A role's outcome: the exit status it ends with (0, or an invitation exit code), or an error for the entry.
using Outcome = platform::Result<int>;
using RoleRunner = std::function<Outcome(const Invocation&)>;

// The whole entry: reads argv, dispatches, runs the role and turns its outcome into the exit status
// (an error becomes "Error: " and its text on standard error, and status 1).
int run(int argc, char** argv, const RoleRunner& run_role);

}  // namespace entry
