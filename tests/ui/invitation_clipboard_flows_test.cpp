/*
 * Runs the review of an invitation file and the two error boxes while an injected handler stands
 * in for the person at the message box. A signed introduction is built for a chosen seat and
 * lifetime, encoded into a file and passed to review_file; the tests then compare the printed
 * lines, the exit code and what was left on disk. The box handler is global to the process and
 * refers to objects of the running test, so each test that sets one has it removed before those
 * objects go.
 */
#include "ui/invitation_clipboard_flows.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "contacts/test_issuer_env.h"
#include "contacts/inbound_introduction.h"
#include "contacts/introduction_signing.h"
#include "contacts/invitation_exit.h"
#include "contacts/invitation_support.h"
#include "contacts/invitation_text.h"
#include "core/build_settings.h"
#include "core/json.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "platform/winsys_testing.h"
#include "support/temp_dir.h"
#include "support/unix_clock.h"
#include "ui/invitation_clipboard.h"

namespace {

namespace ic = invitation_clipboard;
namespace winsys = platform::winsys;
using contacts_test::kOwnId;
using contacts_test::kPeer;
using contacts_test::kVerified;
using contacts_test::lines;
using platform::Error;
using zel_introduction::ZelAuthorizedIntroduction;

// ---- Reviewing an invitation file ---------------------------------------------------------------------------

std::string introduction_text(const std::string& seat, std::int64_t expires_in) {
  const auto now = test_support::unix_seconds();
  ZelAuthorizedIntroduction doc;
  doc.introduction.schema = "secure-tollvane-introduction-v1";
  doc.introduction.introduction_id = contacts_test::kIntroId;
  doc.introduction.from_seat_id = seat;
  doc.introduction.purpose = "establish-contact";
  // Issued two hours back, so a document that expired a minute ago (expires_in of -60) still
  // expires after it was issued and fails for its expiry alone.
  doc.introduction.issued_at_unix = now - 7200;
  // The sum is made in signed arithmetic because expires_in may be negative; only the result
  // becomes unsigned.
  doc.introduction.expires_at_unix = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + expires_in);
  doc.introduction.nonce = "n-1f2e3d";
  doc.zel_issuer_id = "tollvane-issuer";
  doc.seat_entitlement_id = "entitlement-" + seat;
  // Signed last, once every field is filled in, and only then turned into text.
  contacts_test::issuer().sign(doc);
  return introduction_signing::document_text(doc);
}

// Message boxes that answer as told.
class Reviewing : public contacts_test::TestIssuerEnv {
 protected:
  // The handler from answer() captures this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { winsys::testing::set_box_handler({}); }

  // Gives the same answer to every box and keeps a copy of each request, so a test can check both
  // the wording and how many questions were asked.
  void answer(winsys::Answer a) {
    winsys::testing::set_box_handler([this, a](const winsys::BoxRequest& r) {
      boxes_.push_back(r);
      return a;
    });
  }
  // The counter goes up before it is used, so the files are invitation-1, invitation-2 and so on,
  // and one test can hold several without overwriting.
  std::filesystem::path invitation_file(const std::string& text) {
    const auto path = files_.path() / ("invitation-" + std::to_string(++files_made_) + ".tollvane");
    invitation_test::put(path, text);
    return path;
  }
  std::filesystem::path invitation_of(const std::string& seat, std::int64_t expires_in = 3600) {
    auto text = invitation_text::encode(introduction_text(seat, expires_in));
    // ASSERT cannot be used in a function that returns a value. A failed encoding is recorded here
    // and the test goes on with an empty file.
    EXPECT_TRUE(text);
    return invitation_file(text ? *text : "");
  }
  // The review runs with the real Yes/No box; only the box's answer is injected.
  platform::Status review(const std::filesystem::path& path) {
    return ic::review_file(path, operator_introduction::ask_in_box, out_);
  }

  test_support::TempDir files_;
  int files_made_ = 0;
  // Collects the output of every review in a test, so one check at the end covers all of them.
  std::ostringstream out_;
  std::vector<winsys::BoxRequest> boxes_;
};

TEST_F(Reviewing, YesInTheBoxAcceptsTheContact) {
  answer(winsys::Answer::Yes);
  auto s = review(invitation_of(kPeer));
  ASSERT_TRUE(s) << s.error().text();
  // The whole output is compared, so the order of the lines counts as well as their content.
  EXPECT_EQ(out_.str(), kVerified + lines({"CONTACT_ID=" + inbound_introduction::contact_id(kOwnId, kPeer),
                                           "ACCEPTED_BY_SEAT_ID=" + kOwnId, "INTRODUCING_SEAT_ID=" + kPeer,
                                           "RELATIONSHIP_PATH=" + relationship().string(),
                                           "CONTACT_RELATIONSHIP_ESTABLISHED=TRUE", "SCAN_TOLLVANE_ACCEPT=PASS"}));
  EXPECT_TRUE(std::filesystem::exists(relationship()));

  // Stops the test here if no box was shown, since the next line takes the first element.
  ASSERT_EQ(boxes_.size(), 1u);
  const auto& box = boxes_[0];
  EXPECT_FALSE(box.owner);
  EXPECT_EQ(box.buttons, winsys::BoxButtons::YesNo);
  EXPECT_EQ(box.icon, winsys::BoxIcon::Question);
  EXPECT_EQ(box.caption, u"Secure Tollvane");
  EXPECT_EQ(box.text, u"Verified Secure Tollvane introduction.\n\nFrom seat:\n"
                      u"install-7b2e9d40-1c3a-4f5e-8d6b-0a1b2c3d4e5f\n\nIntroduction:\nintro-4c1d2e3f\n\n"
                      u"Accept this contact?");
}

TEST_F(Reviewing, NoInTheBoxDeclines) {
  answer(winsys::Answer::No);
  auto s = review(invitation_of(kPeer));
  // Declining is a normal outcome: the review succeeds and reports the refusal in its output.
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(out_.str(), kVerified + lines({"CONTACT_RELATIONSHIP_ESTABLISHED=FALSE", "INTRODUCTION_DECLINED=TRUE",
                                           "SCAN_TOLLVANE_DECLINE=PASS"}));
  EXPECT_EQ(boxes_.size(), 1u);
  // Not even the folder for contacts is created.
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
}

TEST_F(Reviewing, FailuresEndWithTheirExitCodeBeforeAnyQuestion) {
  answer(winsys::Answer::Yes);
  struct Case {
    std::filesystem::path path;
    int code;
    bool stored;  // whether the payload reached the inbound folder
  };
  // In order: an empty file, text that does not begin with the prefix, a prefix followed by a
  // payload of "@@@@", a path with no file, and a signed introduction that expired 60 seconds ago.
  // Only the last gets far enough to be stored.
  const std::vector<Case> cases = {
      {invitation_file(""), 20, false},
      {invitation_file("hello " + introduction_text(kPeer, 3600)), 21, false},
      {invitation_file(std::string(invitation_text::kPrefix) + "@@@@"), 22, false},
      {files_.path() / "missing.tollvane", 32, false},
      {invitation_of(kPeer, -60), 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " " + std::to_string(c.code));
    // Cleared each time, so that what is found below was put there by this case.
    std::filesystem::remove_all(inbound());
    auto s = review(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(invitation_exit::code_of(s.error()), c.code) << s.error().text();
    // is_empty throws for a path that does not exist, so existence is asked first. A folder that
    // exists but is empty counts as nothing stored.
    EXPECT_EQ(std::filesystem::exists(inbound()) && !std::filesystem::is_empty(inbound()), c.stored);
  }
  // Yes was ready as the answer, so a question asked too early would show up here.
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(out_.str(), "");
}

// The introduction is validly signed but names this installation's own seat as the sender, and a
// Yes does not override that refusal.
TEST_F(Reviewing, OwnIntroductionAnsweredYesIsRefused) {
  answer(winsys::Answer::Yes);
  auto s = review(invitation_of(kOwnId));
  ASSERT_FALSE(s);
  EXPECT_EQ(invitation_exit::code_of(s.error()), 25) << s.error().text();
}

// ---- Error boxes ---------------------------------------------------------------------------------------------

TEST(ErrorBox, CopyAndPasteEachShowTheirTextWithTheErrorIcon) {
  std::vector<winsys::BoxRequest> boxes;
  winsys::testing::set_box_handler([&](const winsys::BoxRequest& r) {
    boxes.push_back(r);
    return winsys::Answer::Ok;
  });
  // True asks for the copy message and false for the paste message; the order of the calls fixes
  // which is boxes[0] and which boxes[1].
  ic::show_error(true);
  ic::show_error(false);
  // Removed before the first ASSERT, which could return early and leave a handler that refers to a
  // vector no longer there.
  winsys::testing::set_box_handler({});
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& box : boxes) {
    EXPECT_FALSE(box.owner);
    EXPECT_EQ(box.buttons, winsys::BoxButtons::Ok);
    EXPECT_EQ(box.icon, winsys::BoxIcon::Error);
    EXPECT_EQ(box.caption, u"Secure Tollvane invitation");
  }
  EXPECT_EQ(boxes[0].text,
            u"Could not copy an invitation. Check your connection, then retry. If another app is using the "
            u"clipboard, close it first.");
  EXPECT_EQ(boxes[1].text,
            u"Could not use this invitation. Copy the complete invitation text and try again. It may be invalid "
            u"or expired; ask the sender for a new one.");
}

}  // namespace
