// The clipboard roles in-process: their message boxes take injected answers here, which a child process
// could not be given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "contacts/invitation_text.h"
#include "platform/clipboard.h"
#include "platform/winsys.h"
#include "platform/winsys_testing.h"
#include "support/held_lock.h"
#include "support/private_display.h"
#include "roles/invitation_roles.h"
#include "roles_env.h"
#include "ui/invitation_clipboard.h"
#include "ui/invitation_clipboard_flows.h"
#include "ui/operator_introduction_box.h"

namespace roles_test {
// Takes the clipboard and lets it go, which ends any holder process serving an earlier text.
void take_and_drop_clipboard();
}  // namespace roles_test

namespace {

// Each test process has a display, and so a clipboard, of its own.
[[maybe_unused]] const ::testing::Environment* const kOwnDisplay =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateDisplayEnvironment);

namespace winsys = platform::winsys;
using contacts_test::kOwnId;
using roles_test::kPeer;

// Replaces the message boxes with a handler that records each request in boxes_ and answers at
// once: answer_ for a Yes/No question, Ok for anything else. A test sets answer_ before calling
// the role and afterwards compares box_texts() with the boxes it expects, in order.
class ClipboardRoles : public roles_test::RolesEnv {
 protected:
  void SetUp() override {
    RolesEnv::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the rest
    // would run on a fixture that was never made ready.
    if (IsSkipped()) return;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "the clipboard tests need an X display: run them inside scripts/with-test-services.sh";
    winsys::testing::set_box_handler([this](const winsys::BoxRequest& r) {
      boxes_.push_back(r);
      return r.buttons == winsys::BoxButtons::YesNo ? answer_ : winsys::Answer::Ok;
    });
  }
  void TearDown() override {
    // The handler captures this fixture, so it must be gone before the fixture is destroyed; a
    // later box would otherwise write to a dead boxes_.
    winsys::testing::set_box_handler({});
    roles_test::take_and_drop_clipboard();
  }
  std::vector<std::u16string> box_texts() const {
    std::vector<std::u16string> out;
    // A question is reduced to a marker, so the tests check that it was asked and when, not its
    // wording.
    for (const auto& b : boxes_) out.push_back(b.buttons == winsys::BoxButtons::Ok ? b.text : u"<question>");
    return out;
  }
  std::u16string copy_error() const { return u16(invitation_clipboard::kCopyErrorText); }
  std::u16string paste_error() const { return u16(invitation_clipboard::kPasteErrorText); }
  // Widens byte by byte, which is right for ASCII alone: a UTF-8 sequence of two bytes would
  // become two characters.
  static std::u16string u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }
  std::filesystem::path inbound() const { return app() / "Introductions" / "Inbound"; }

  winsys::Answer answer_ = winsys::Answer::Yes;
  std::vector<winsys::BoxRequest> boxes_;
};

TEST_F(ClipboardRoles, CopyPutsTheNewInvitationOnTheClipboard) {
  auto outcome = console_roles::copy_invitation();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, 0);
  EXPECT_TRUE(boxes_.empty());
  auto text = invitation_clipboard::read_text();
  ASSERT_TRUE(text) << text.error().text();
  auto payload = invitation_text::decode(*text);
  ASSERT_TRUE(payload);
  const auto outbound = app() / "Introductions" / "Outbound";
  bool found = false;
  // The file's name is not known here, so the stored .json files are searched for one equal to the
  // decoded payload.
  for (const auto& e : std::filesystem::directory_iterator(outbound))
    if (e.path().extension() == ".json") found = found || slurp(e.path()) == *payload;
  EXPECT_TRUE(found);

  // Pasted back on the same installation it introduces this installation itself: refused, with the box.
  auto pasted = console_roles::paste_invitation();
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().message(), "SELF_CONTACT_NOT_PERMITTED");
  EXPECT_EQ(box_texts(), (std::vector<std::u16string>{u"<question>", paste_error()}));
}

TEST_F(ClipboardRoles, CopyWithTheClipboardHeldShowsTheCopyBoxThenFails) {
  // Another of our processes holds the clipboard until this is dropped.
  test_support::HeldLock held(test_support::taking(platform::clipboard::try_lock));
  ASSERT_TRUE(held.ok());
  auto outcome = console_roles::copy_invitation();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "CLIPBOARD_BUSY");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].icon, winsys::BoxIcon::Error);
  EXPECT_EQ(boxes_[0].text, copy_error());
}

TEST_F(ClipboardRoles, PasteReceivesAnotherSeatsInvitation) {
  auto text = invitation_text::encode(slurp(received(kPeer, "peer.json")));
  ASSERT_TRUE(text);
  ASSERT_TRUE(invitation_clipboard::write_text(*text));
  // No is a choice and not a failure: the role still succeeds, no error box follows the question,
  // and no Contacts folder appears.
  answer_ = winsys::Answer::No;
  auto outcome = console_roles::paste_invitation();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"<question>"});
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
}

TEST_F(ClipboardRoles, PastedTextThatIsNotAnInvitationStoresNothing) {
  ASSERT_TRUE(invitation_clipboard::write_text("see you at eight"));
  // The flow is called first by itself, then through the role, on the same clipboard text. The
  // single error box expected at the end shows that the box comes from the role and that no
  // question is asked about text that is not an invitation.
  auto flow = invitation_clipboard::paste_invitation();
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().message(), "NOT_AN_TOLLVANE_INVITATION");
  EXPECT_FALSE(std::filesystem::exists(inbound()));

  auto outcome = console_roles::paste_invitation();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "NOT_AN_TOLLVANE_INVITATION");
  EXPECT_EQ(box_texts(), std::vector<std::u16string>{paste_error()});
  EXPECT_FALSE(std::filesystem::exists(inbound()));
}

}  // namespace
