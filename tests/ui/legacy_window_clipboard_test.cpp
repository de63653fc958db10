// The legacy window's Paste text and Copy text on a clipboard: that of an X display of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "legacy_window_fixture.h"
#include "ui/invitation_clipboard.h"
#include "support/private_display.h"
// Last: Xlib's macros would hide names of the headers above.
#include "clipboard_owner.h"

namespace {

// Each test process has a display, and so a clipboard, of its own.
[[maybe_unused]] const ::testing::Environment* const kOwnDisplay =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateDisplayEnvironment);

using desktop_test::invitation;

class LegacyWindowClipboard : public desktop_test::LegacyWindow {};

TEST_F(LegacyWindowClipboard, PasteTakesOnlyInvitationSizedText) {
  load(invitation('k'));
  struct Case {
    std::string name;
    std::map<std::string, std::string> targets;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"90,001 bytes", {{"UTF8_STRING", std::string(90001, 'a')}},
       "The invitation is empty or too large. Open a single invitation file from the sender."},
      {"an image", {{"image/png", "\x89PNG\r\n\x1a\n"}},
       "The clipboard contains no text. Copy invitation text, or open the saved invitation file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard_test::FakeOwner owner(c.targets);
    ASSERT_TRUE(owner.ok());
    s().paste_text();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(box(), invitation('k'));
  }
  // Any text up to the limit is taken as it is; whether it is an invitation shows on the buttons.
  clipboard_test::FakeOwner letter(std::map<std::string, std::string>{{"UTF8_STRING", "Dear friend"}});
  ASSERT_TRUE(letter.ok());
  s().paste_text();
  EXPECT_EQ(box(), "Dear friend");
  EXPECT_FALSE(enabled(desktop::id::review));
}

TEST_F(LegacyWindowClipboard, CopyPutsOnlyAnInvitationOnTheClipboard) {
  clipboard_test::FakeOwner before(std::map<std::string, std::string>{{"UTF8_STRING", "before"}});
  ASSERT_TRUE(before.ok());
  load("not an invitation");
  s().copy_text();
  EXPECT_EQ(status(), "This is not invitation text. It must begin SECURE-TOLLVANE-INVITATION-V1:. QR images cannot "
                      "be imported here.");
  auto unchanged = invitation_clipboard::read_text();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "before");

  const std::string text = "  " + invitation('p') + "\n";
  load(text);
  s().copy_text();
  EXPECT_EQ(status(), "Invitation text copied. Paste it into your message to the other person.");
  auto copied = invitation_clipboard::read_text();
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, text);
}

}  // namespace
