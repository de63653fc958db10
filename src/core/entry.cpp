/*
 * Turns the command line into a role to run and the role's outcome into the exit code. run checks
 * the arguments and hands them to dispatch, which looks up the first word in kRoles and tests the
 * remaining arguments against that row; run_role then does the work. An error from dispatch or
 * run_role ends the same way, as an "Error:" line on standard error and exit code 1. The startup
 * block is printed for any given word, even an unknown one, but not for a bare start or the review
 * switch.
 */
#include "core/entry.h"

#include <array>
#include <filesystem>
#include <iostream>

#include "core/service_settings.h"
#include "core/unicode.h"

namespace entry {

using platform::Error;

namespace {

enum class Argument { None, IntroductionFile, InvitationFile };

// `window` makes dispatch accept the role without looking at further arguments; `argument` tells
// whether a file path must follow and which error word reports its absence.
struct RoleEntry {
  std::string_view word;
  Role role;
  bool window;
  Argument argument;
};

// Words must be lower case, because dispatch lower-cases the argument before comparing. The array
// size must match the rows: a larger one would add zeroed rows whose empty word matches an empty
// argument.
constexpr std::array<RoleEntry, 13> kRoles{{
    {"voice-ui", Role::VoiceUi, true, Argument::None},
    {"contacts-ui", Role::ContactsUi, true, Argument::None},
    {"legacy-contacts-ui", Role::LegacyContactsUi, true, Argument::None},
    {"introduction", Role::Introduction, false, Argument::None},
    {"add-tollvane", Role::AddTollvane, false, Argument::None},
    {"scan-tollvane", Role::ScanTollvane, false, Argument::None},
    {"present", Role::Present, false, Argument::IntroductionFile},
    {"accept", Role::Accept, false, Argument::IntroductionFile},
    {"decline", Role::Decline, false, Argument::IntroductionFile},
    {"copy-invitation", Role::CopyInvitation, false, Argument::None},
    {"paste-invitation", Role::PasteInvitation, false, Argument::None},
    {"create-invitation-file", Role::CreateInvitationFile, false, Argument::InvitationFile},
    {"review-invitation-file", Role::ReviewInvitationFile, false, Argument::InvitationFile},
}};

const RoleEntry& entry_of(Role role) {
  for (const auto& e : kRoles)
    if (e.role == role) return e;
  // A Role without a row falls back to the first one, so role_word would report it as "voice-ui";
  // a new Role needs its own row.
  return kRoles[0];
}

void print_startup_block(std::ostream& out) {
  out << "SECURE_TOLLVANE_K47_Q8_T5W_F_SEAT_CONTACT=RUNNING\n"
      << "IMPLEMENTATION_STATE=EXPERIMENTAL\n"
      << "REAL_AUDIO_ENDPOINT_USED=FALSE\n"
      << "TURN_CONFIGURED=FALSE\n"
      << "STUN_SERVER=" << service_settings::stun_host() << ":19302\n"
      << "\n";
}

// Shows only the last part of the program path. The list is separate from kRoles and shorter, so a
// new role does not appear here by itself.
void print_usage(std::ostream& err, const std::string& program) {
  std::string name = std::filesystem::path(program).filename().string();
  if (name.empty()) name = "secure-tollvane";
  err << "USAGE:\n";
  for (const char* line : {"add-tollvane", "scan-tollvane", "introduction", "present <INTRODUCTION_JSON>",
                           "accept <INTRODUCTION_JSON>", "decline <INTRODUCTION_JSON>"})
    err << "  " << name << ' ' << line << '\n';
}

}  // namespace

std::string_view role_word(Role role) { return entry_of(role).word; }

platform::Result<Invocation> dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() <= 1) return Invocation{Role::VoiceUi, std::nullopt};
  // The review switch is compared before any lower-casing; the window reads the rest itself.
  if (args[1] == "--visual-review") return Invocation{Role::VoiceUi, std::nullopt};

  print_startup_block(out);
  // Pushes the block out before a usage text or error can reach the other stream.
  out.flush();

  const std::string word = unicode::to_lower(args[1]);
  const RoleEntry* found = nullptr;
  for (const auto& e : kRoles)
    if (e.word == word) found = &e;
  if (found == nullptr) {
    print_usage(err, args[0]);
    err.flush();
    return Error::other("ROLE_REQUIRED");
  }

  Invocation inv{found->role, std::nullopt};
  // Returns before the count test: "voice-ui extra" is accepted, while "introduction extra" ends
  // in TOO_MANY_ARGUMENTS.
  if (found->window) return inv;

  // Index of the first argument not yet used. "present a.json" has three arguments and moves it to
  // 3, which passes; a fourth argument exceeds it and is refused.
  std::size_t next = 2;
  if (found->argument != Argument::None) {
    if (args.size() <= next)
      return Error::other(found->argument == Argument::IntroductionFile ? "INTRODUCTION_FILE_REQUIRED"
                                                                        : "INVITATION_FILE_REQUIRED");
    inv.path = args[next++];
  }
  if (args.size() > next) return Error::other("TOO_MANY_ARGUMENTS");
  return inv;
}

int run(int argc, char** argv, const RoleRunner& run_role) {
  // Arguments are text. One that is not valid UTF-8 stops the process before anything else is printed,
  // with its own code word, so a path is never used in a mangled form.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    // The program name is exempt, as it serves only for the usage text.
    if (i > 0 && !unicode::is_valid_utf8(arg)) {
      std::cerr << "Error: ARGUMENT_NOT_TEXT" << std::endl;
      return 1;
    }
    args.push_back(std::move(arg));
  }
  // argc may be 0; this keeps args[0] present for dispatch.
  if (args.empty()) args.emplace_back("secure-tollvane");

  auto invocation = dispatch(args, std::cout, std::cerr);
  Outcome outcome = invocation ? run_role(*invocation) : Outcome(invocation.error());
  // Flushed first so that the role's output comes before the error line when both streams share a
  // terminal.
  std::cout.flush();
  if (!outcome) {
    std::cerr << "Error: " << outcome.error().text() << std::endl;
    return 1;
  }
  return *outcome;
}

}  // namespace entry
