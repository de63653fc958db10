// The built executable, run as a separate process, as the windows and scripts that start it see it.
#include <gtest/gtest.h>

#include "core/build_settings.h"
#include "support/startup_block.h"
#include "support/subprocess.h"

namespace {

using test_support::run_process;

using test_support::kStartupBlock;

// Compared byte for byte. It names fewer roles than the program accepts: copy-invitation and
// voice-ui, for example, are recognised but have no line here.
const std::string kUsage =
    "USAGE:\n"
    "  secure-tollvane add-tollvane\n"
    "  secure-tollvane scan-tollvane\n"
    "  secure-tollvane introduction\n"
    "  secure-tollvane present <INTRODUCTION_JSON>\n"
    "  secure-tollvane accept <INTRODUCTION_JSON>\n"
    "  secure-tollvane decline <INTRODUCTION_JSON>\n";

// Takes the list by value so that the path of the executable can go in front without changing the
// caller's arguments.
test_support::ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), SECURE_TOLLVANE_EXE);
  // No display and an empty data folder: nothing a role might open can reach the user's desktop.
  return run_process(args, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                            {"LOCALAPPDATA", "/nonexistent/tollvane-entry-test"},
                            {"SECURE_TOLLVANE_STUN_HOST_OVERRIDE", std::nullopt}});
}

struct ArgumentCase {
  std::vector<std::string> args;
  std::string error;
};

// Makes googletest show the arguments of a failing case in place of the raw bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << testing::PrintToString(c.args); }

class ArgumentErrors : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentErrors, StartupBlockThenTheCodeWord) {
  auto r = run(GetParam().args);
  EXPECT_EQ(r.status, 1);
  // The startup block goes to standard output even when the arguments are wrong, while the error
  // goes to standard error alone. Scripts can thus tell the two apart.
  EXPECT_EQ(r.out, kStartupBlock);
  EXPECT_EQ(r.err, "Error: " + GetParam().error + "\n");
}

// "ACCEPT" gets the error for a missing file, not the one for an unknown role, so role words match
// in any case. The cases are named by index because test names cannot hold the dashes and dots of
// the arguments.
INSTANTIATE_TEST_SUITE_P(
    Roles, ArgumentErrors,
    testing::Values(ArgumentCase{{"introduction", "extra"}, "TOO_MANY_ARGUMENTS"},
                    ArgumentCase{{"copy-invitation", "x"}, "TOO_MANY_ARGUMENTS"},
                    ArgumentCase{{"present"}, "INTRODUCTION_FILE_REQUIRED"},
                    ArgumentCase{{"ACCEPT"}, "INTRODUCTION_FILE_REQUIRED"},
                    ArgumentCase{{"decline", "a.json", "b.json"}, "TOO_MANY_ARGUMENTS"},
                    // Argument errors of the invitation-file roles end with status 1, not an invitation code.
                    ArgumentCase{{"create-invitation-file"}, "INVITATION_FILE_REQUIRED"},
                    ArgumentCase{{"review-invitation-file", "a.tollvane", "more"}, "TOO_MANY_ARGUMENTS"}),
    [](const testing::TestParamInfo<ArgumentCase>& param) { return "case" + std::to_string(param.index); });

TEST(Entry, UnknownRolesPrintTheUsageText) {
  // An empty argument is an unknown role, whereas no argument at all opens the calling window.
  // "--VISUAL-REVIEW" fails because that switch, unlike the role words, is case-sensitive.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {""}, {"--VISUAL-REVIEW"}, {"--visual-review-x"}, {"help"}, {"voice ui"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, kStartupBlock) << args[0];
    EXPECT_EQ(r.err, kUsage + "Error: ROLE_REQUIRED\n") << args[0];
  }
}

TEST(Entry, TheCallingWindowOpensWithoutPrinting) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--visual-review"}, {"--visual-review", "calls", "x"}}) {
    auto r = run(args);
    // Not even the startup block may appear here. The exit status is left unchecked, since run
    // takes the display away.
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_EQ(r.err.find("USAGE"), std::string::npos);
  }
}

TEST(Entry, WindowRolesIgnoreFurtherArgumentsInAnyCase) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"VOICE-UI"}, {"Voice-Ui", "extra", "args"}, {"contacts-ui", "x"}, {"Legacy-Contacts-UI"}}) {
    auto r = run(args);
    EXPECT_EQ(r.out, kStartupBlock) << args[0];
    // Without a display the role may still fail for other reasons, so the test just rules out the
    // two argument errors.
    EXPECT_EQ(r.err.find("TOO_MANY_ARGUMENTS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ROLE_REQUIRED"), std::string::npos) << r.err;
  }
}

// Window roles that have not landed yet must fail loudly, never succeed silently.
TEST(Entry, UnavailableRolesFail) {
  auto r = run({"legacy-contacts-ui"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStartupBlock);
  EXPECT_NE(r.err.find("Error: ROLE_NOT_AVAILABLE"), std::string::npos) << r.err;
}

TEST(Entry, TheContactsWindowNeedsADisplay) {
  auto r = run({"contacts-ui"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStartupBlock);
  // run unsets both display variables, so this role gets past its arguments and stops at the
  // display.
  EXPECT_EQ(r.err, "Error: DISPLAY_NOT_AVAILABLE\n");
}

TEST(Entry, ArgumentsThatAreNotTextStopBeforeAnythingIsPrinted) {
  // None of these is valid UTF-8: 0xFF never occurs in it, 0xC3 needs a continuation byte but
  // meets a dot, and 0x80 is a continuation byte with nothing before it. The check covers later
  // arguments too, not just the role.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"\xFF"}, {"present", "intro\xC3.json"}, {"--visual-review", "\x80"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: ARGUMENT_NOT_TEXT\n");
  }
}

}  // namespace
