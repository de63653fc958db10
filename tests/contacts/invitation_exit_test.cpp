/*
 * Pins down which number, from 20 to 32, invitation_exit::code_of gives for a failure. One
 * parameterised test feeds it hand-built errors that differ in text, kind or errno. A second feeds
 * it errors returned by real file and JSON calls, so the link between kind and number is also
 * checked on failures that were not made up. 32 is what unrecognised texts such as request_failed
 * get.
 */
#include "contacts/invitation_exit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "contacts/invitation_support.h"
#include "core/json.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace {

using platform::Error;
using platform::ErrorKind;

struct CodeCase {
  Error error;
  int code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CodeCase; without it a failing row would be printed as raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.error.text() << " -> " << c.code; }

class ExitCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(ExitCodes, TheFirstMatchingRowDecides) {
  EXPECT_EQ(invitation_exit::code_of(GetParam().error), GetParam().code);
}

// Cases are named by index because the texts hold colons and parentheses, which GoogleTest does
// not allow in test names. The first row is case0, and a row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodes,
    testing::Values(
        CodeCase{Error::other("INVITATION_EMPTY"), 20}, CodeCase{Error::other("NOT_AN_TOLLVANE_INVITATION"), 21},
        CodeCase{Error::other("INVITATION_ENCODING_INVALID"), 22},
        CodeCase{Error::other("INVITATION_FILE_ENCODING_INVALID"), 22},
        CodeCase{Error::other("QR_PAYLOAD_NOT_JSON"), 22},
        CodeCase{Error(ErrorKind::JsonParse, "expected value at line 1 column 1"), 22},
        CodeCase{Error::other("INVITATION_TOO_LARGE"), 23}, CodeCase{Error::other("INVITATION_SIZE_INVALID"), 23},
        CodeCase{Error::other("CLIPBOARD_TEXT_SIZE_INVALID"), 23},
        // An expired introduction fails verification, and reads as expired.
        CodeCase{Error::other("REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)"), 24},
        CodeCase{Error::other("INTRODUCTION_EXPIRED"), 24}, CodeCase{Error::other("SELF_CONTACT_NOT_PERMITTED"), 25},
        CodeCase{Error::other("REMOTE_INTRODUCTION_VERIFY_FAILED:Signature"), 26},
        CodeCase{Error::other("CLIPBOARD_HAS_NO_TEXT"), 27}, CodeCase{Error::other("CLIPBOARD_BUSY"), 28},
        CodeCase{Error::other("DROP_ONE_INVITATION"), 29}, CodeCase{Error::from_errno(EEXIST), 30},
        CodeCase{Error::from_errno(EACCES), 31}, CodeCase{Error::from_errno(ECONNREFUSED), 32},
        CodeCase{Error::other("request_failed"), 32}, CodeCase{Error(ErrorKind::Service, "seat_not_found"), 32},
        // Code words are matched case-sensitively, in table order, and before the kinds.
        CodeCase{Error::other("invitation_empty"), 32}, CodeCase{Error::other("expired"), 32},
        CodeCase{Error::other("CLIPBOARD_BUSY after INVITATION_EMPTY"), 20},
        CodeCase{Error(ErrorKind::JsonParse, "EXPIRED"), 22},
        CodeCase{Error(ErrorKind::AlreadyExists, "CLIPBOARD_BUSY"), 28},
        CodeCase{Error(ErrorKind::PermissionDenied, "SELF_CONTACT_NOT_PERMITTED"), 25}),
    [](const testing::TestParamInfo<CodeCase>& param) { return "case" + std::to_string(param.index); });

// Each ASSERT_FALSE must come before error() is read, as a success has no error to classify. A
// missing file has no number of its own and gets 32, while creating over a taken name gives 30.
TEST(ExitCode, RealFileFailuresKeepTheirKind) {
  test_support::TempDir dir;
  const auto path = dir.path() / "taken.tollvane";
  invitation_test::put(path, "kept");
  auto again = platform::fs::File::create_new(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(invitation_exit::code_of(again.error()), 30);
  auto missing = platform::fs::read_file(dir.path() / "missing.tollvane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(invitation_exit::code_of(missing.error()), 32);
  auto not_json = json::parse("{\"a\":");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(invitation_exit::code_of(not_json.error()), 22);
}

}  // namespace
