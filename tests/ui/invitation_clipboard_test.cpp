/*
 * Writes and reads the invitation clipboard against a real X server private to the test process.
 * Written text is served by a separate holder process that outlives the writer, so many tests look
 * in /proc for holders as well as at the text. The fixture makes the test process the subreaper,
 * which is how it tells its own holders from those of other runs, and empties the clipboard before
 * and after each test. Text from other programs is played by FakeOwner, and contention by a lock
 * held elsewhere for a set time.
 */
#include "ui/invitation_clipboard.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros would hide.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#undef Status

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "clipboard_owner.h"
#include "contacts/invitation_exit.h"
#include "contacts/invitation_support.h"
#include "platform/clipboard.h"
#include "support/private_display.h"
#include "support/subprocess.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/temp_dir.h"

namespace {

// Each test process has a display, and so a clipboard, of its own.
[[maybe_unused]] const ::testing::Environment* const kOwnDisplay =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateDisplayEnvironment);

using clipboard_test::FakeOwner;
using test_support::slurp;
using test_support::wait_until;
using invitation_test::code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper limit for slow machines; the waits end as soon as their condition holds.
constexpr auto kPatience = 15s;

// Clipboard holder processes.
std::set<pid_t> holders() {
  std::set<pid_t> out;
  std::error_code ec;
  // With the error code passed in, a /proc that cannot be opened gives an empty set instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only the directories named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel ends comm with a newline, so it is part of the comparison.
    if (slurp(entry.path() / "comm") != "tollvane-clip\n") continue;
    std::string stat = slurp(entry.path() / "stat");
    // An exited process that nobody has reaped is still listed, but holds nothing. In "123
    // (tollvane-clip) Z 1" the state follows the last ')'; the search runs from the end because a
    // process name may itself contain one.
    if (auto close = stat.rfind(')'); close != std::string::npos && stat.compare(close, 4, ") Z ") == 0) continue;
    out.insert(std::stoi(name));
  }
  return out;
}


// The parent process of `pid`, or -1.
pid_t parent_of(pid_t pid) {
  std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name come the state and then the parent, so " S 42 ..." gives 42.
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The holders this test started: each becomes this process's child once its first parent has gone (the test is
// their subreaper), while other runs on this machine start holders of their own.
std::set<pid_t> our_holders() {
  // Depends on the subreaper setting made in SetUp. A holder whose first parent is still running
  // is not counted yet.
  std::set<pid_t> out;
  for (pid_t pid : holders())
    if (parent_of(pid) == ::getpid()) out.insert(pid);
  return out;
}

// Opens a connection of its own for each question. A display that cannot be opened counts as "not
// unowned", so a caller that polls keeps waiting rather than taking it for an empty clipboard.
bool unowned() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  bool none = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) == None;
  XCloseDisplay(d);
  return none;
}

// Leaves the clipboard without an owner: a program takes it (which ends any holder) and exits.
void clear_clipboard() {
  { FakeOwner taker(std::map<std::string, std::string>{}); }
  // The server may notice the taker's exit a little later, hence the wait. A failure here leaves
  // only this helper; the caller goes on with the failure recorded.
  ASSERT_TRUE(wait_until(unowned, kPatience, 20ms)) << "the clipboard still has an owner";
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no display of the test's own (Xvfb)";
    // Orphaned holders are then handed to this process instead of init, which both our_holders()
    // and the waitpid in TearDown rely on.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    clear_clipboard();
  }
  // Every test leaves no holder behind once another program takes the clipboard.
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp has failed; without a display, clearing could only
    // wait until its time is up.
    if (std::getenv("DISPLAY") == nullptr) return;
    clear_clipboard();
    EXPECT_TRUE(wait_until([] {
      // Reaps every child that has exited, and stops when the rest are still running or none are
      // left.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return our_holders().empty();
    }, kPatience, 20ms)) << "holder processes were left behind";
  }

  // The clipboard lock of this test alone: other runs on the machine take theirs for their own displays.
  test_support::TempDir locks_;
  // Declared after locks_ because it uses its path; destruction runs the other way, so the
  // variable is restored before the directory is removed.
  test_support::EnvGuard runtime_{"XDG_RUNTIME_DIR", locks_.path().string()};
};

TEST_F(ClipboardTest, WrittenTextReadsBack) {
  // The empty string must come back as text of length zero, not as an error, and a text of exactly
  // kMaxTextBytes is still accepted.
  const std::string texts[] = {
      "",
      invitation_test::kIntroduction,
      "Grüße, Zoë — 日本語 😀 \t\r\n",
      std::string(invitation_clipboard::kMaxTextBytes, 'A'),
      [] {
        // 90,000 bytes in all, but 30,000 + 15,000 = 45,000 UTF-16 units, so a mix-up between the
        // two sizes would show.
        std::string s;
        for (int i = 0; i < 30000; ++i) s += "é";  // 60,000 bytes
        for (int i = 0; i < 7500; ++i) s += "😀";  // 30,000 bytes, 15,000 surrogate pairs
        return s;
      }(),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    ASSERT_EQ(code(invitation_clipboard::write_text(text)), "<ok>");
    auto read = invitation_clipboard::read_text();
    ASSERT_EQ(code(read), "<ok>");
    // Compared inside EXPECT_TRUE so that a failure prints a size and not tens of thousands of
    // characters.
    EXPECT_TRUE(*read == text) << "read back " << read->size() << " bytes";
  }
}

TEST_F(ClipboardTest, RefusedTextLeavesTheClipboardAlone) {
  ASSERT_EQ(code(invitation_clipboard::write_text("before")), "<ok>");
  auto before = our_holders();
  // One byte over the limit that WrittenTextReadsBack reaches.
  EXPECT_EQ(code(invitation_clipboard::write_text(std::string(invitation_clipboard::kMaxTextBytes + 1, 'A'))),
            "INVITATION_TOO_LARGE");
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_EQ(code(invitation_clipboard::write_text("bad \xFF byte")), "CLIPBOARD_WRITE_FAILED");
  auto read = invitation_clipboard::read_text();
  ASSERT_EQ(code(read), "<ok>");
  EXPECT_EQ(*read, "before");
  // The same process IDs as before: the refused writes neither started a holder nor replaced the
  // one serving "before".
  EXPECT_EQ(our_holders(), before);
}

TEST_F(ClipboardTest, NoTextOnTheClipboard) {
  // SetUp has left the clipboard without an owner. An owner that offers only an image, as below,
  // must give the same answer.
  EXPECT_EQ(code(invitation_clipboard::read_text()), "CLIPBOARD_HAS_NO_TEXT");
  FakeOwner image(std::map<std::string, std::string>{{"image/png", "\x89PNG\r\n\x1a\n"}});
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(code(invitation_clipboard::read_text()), "CLIPBOARD_HAS_NO_TEXT");
}

TEST_F(ClipboardTest, OtherOwnersText) {
  // 90,000 characters of two bytes each, 180,000 bytes in UTF-8.
  std::string wide;
  for (int i = 0; i < 90000; ++i) wide += "é";
  struct Case {
    const char* name;
    std::map<std::string, std::string> targets;
    std::string expected;  // the text, or the code word
    bool in_pieces = false;
  };
  // The size limit counts UTF-16 units, not bytes: the 180,000 bytes of "é" pass as 90,000 units,
  // while 90,001 letters "a" are refused. ED A0 80 would encode the surrogate U+D800, which UTF-8
  // does not allow, and C3 starts a two-byte character that never ends. The explicit length of 5
  // keeps the NUL and what follows it in the string.
  const Case cases[] = {
      {"plain", {{"UTF8_STRING", "SECURE-TOLLVANE-INVITATION-V1:abc"}}, "SECURE-TOLLVANE-INVITATION-V1:abc"},
      {"empty", {{"UTF8_STRING", ""}}, ""},
      {"stops at NUL", {{"UTF8_STRING", std::string("ab\0cd", 5)}}, "ab"},
      {"Latin-1 only", {{"STRING", "caf\xE9"}}, "café"},
      {"lone surrogate", {{"UTF8_STRING", "ab\xED\xA0\x80"}}, "CLIPBOARD_TEXT_INVALID"},
      {"not UTF-8", {{"UTF8_STRING", "ab\xC3"}}, "CLIPBOARD_TEXT_INVALID"},
      {"90,000 units", {{"UTF8_STRING", wide}}, wide},
      {"90,001 units", {{"UTF8_STRING", std::string(90001, 'a')}}, "CLIPBOARD_TEXT_SIZE_INVALID"},
      {"far too long", {{"UTF8_STRING", std::string(250000, 'a')}}, "CLIPBOARD_TEXT_SIZE_INVALID"},
      {"in pieces", {{"UTF8_STRING", wide}}, wide, true},
      {"in pieces, too long", {{"UTF8_STRING", std::string(300000, 'a')}}, "CLIPBOARD_TEXT_SIZE_INVALID", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new owner for each case, gone again at the end of the pass.
    FakeOwner owner(c.targets, c.in_pieces);
    ASSERT_TRUE(owner.ok());
    auto read = invitation_clipboard::read_text();
    // Puts text and code word into one string, so that a single comparison serves both kinds of
    // case.
    std::string got = read ? *read : read.error().message();
    EXPECT_TRUE(got == c.expected) << "got " << got.substr(0, 80);
  }
}

TEST_F(ClipboardTest, TextOutlivesTheWritingProcess) {
  // The writer's output goes to a pipe that is read to its end, as a harness waiting for a role would.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // The child reports only through its exit status. It leaves by _exit so that the exit handlers
    // and test state copied from the parent do not run a second time.
    bool ok = invitation_clipboard::write_text("written by a process that is gone").ok();
    ::_exit(ok ? 0 : 3);
  }
  ::close(out[1]);
  pollfd p{out[0], POLLIN, 0};
  // The end of a pipe is seen only when every copy of its writing end is closed. A holder that
  // kept the writer's standard output would therefore hold this up, and so would the parent's own
  // copy had it not been closed above. The poll of 100 ms does the waiting, so no further pause is
  // needed.
  const bool eof = wait_until([&] {
    char buf[256];
    return ::poll(&p, 1, 100) == 1 && ::read(out[0], buf, sizeof buf) <= 0;
  }, kPatience, 0ms);
  ::close(out[0]);
  int status = 0;
  // Waits for the writer by its ID, because the holder may by now be a child of this process too.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(eof) << "the writer's output stayed open after it exited";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto read = invitation_clipboard::read_text();
  ASSERT_EQ(code(read), "<ok>");
  EXPECT_EQ(*read, "written by a process that is gone");
  auto held = our_holders();
  EXPECT_EQ(held.size(), 1u);
  // The text is served by a process other than the one that wrote it.
  EXPECT_FALSE(held.contains(child));
}

TEST_F(ClipboardTest, NewWriteReplacesTheHolder) {
  ASSERT_EQ(code(invitation_clipboard::write_text("first")), "<ok>");
  auto first = our_holders();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(code(invitation_clipboard::write_text("second")), "<ok>");
  std::set<pid_t> now;
  // The old holder may live on for a moment beside the new one, so one holder alone is not enough:
  // it must also be a different one.
  EXPECT_TRUE(wait_until([&] {
    now = our_holders();
    return now.size() == 1 && now != first;
  }, kPatience, 20ms)) << "holders: " << now.size();
  auto read = invitation_clipboard::read_text();
  ASSERT_EQ(code(read), "<ok>");
  EXPECT_EQ(*read, "second");
}

TEST_F(ClipboardTest, BusyWhileAnotherOfOurProcessesHoldsIt) {
  ASSERT_EQ(code(invitation_clipboard::write_text("kept")), "<ok>");
  {
    // Held for 3 seconds, well beyond the two refusals below, which pause for about 270 ms each.
    test_support::HeldLock other(test_support::taking(platform::clipboard::try_lock), 3000ms);
    ASSERT_TRUE(other.ok());
    // First a write, then a read: both need the lock.
    for (int op = 0; op < 2; ++op) {
      auto started = Clock::now();
      std::string got =
          op == 0 ? code(invitation_clipboard::write_text("lost")) : code(invitation_clipboard::read_text());
      EXPECT_EQ(got, "CLIPBOARD_BUSY");
      // Nine pauses of 30 ms between the ten tries.
      EXPECT_GE(Clock::now() - started, 270ms);
    }
  }
  // The lock is released at the end of the block, and the refused write has changed nothing.
  auto read = invitation_clipboard::read_text();
  ASSERT_EQ(code(read), "<ok>");
  EXPECT_EQ(*read, "kept");

  // A hold shorter than the tries is waited out.
  test_support::HeldLock brief(test_support::taking(platform::clipboard::try_lock), 40ms);
  ASSERT_TRUE(brief.ok());
  // With pauses of 30 ms the tries fall at about 0, 30 and 60 ms, so a hold of 40 ms is over by
  // the third.
  EXPECT_EQ(code(invitation_clipboard::write_text("after the wait")), "<ok>");
  brief.wait();
  read = invitation_clipboard::read_text();
  ASSERT_EQ(code(read), "<ok>");
  EXPECT_EQ(*read, "after the wait");
}

// Without a display there is no clipboard: both directions say so, and the invitation flows map it to their
// general failure rather than to a busy clipboard worth retrying.
TEST_F(ClipboardTest, WithoutADisplay) {
  // Once with DISPLAY unset and once with it naming a display number that no server is expected to
  // use.
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(":32767")}) {
    SCOPED_TRACE(display.value_or("<unset>"));
    // Restored at the end of each pass, so TearDown finds the test's own display again.
    test_support::EnvGuard guard("DISPLAY", display);
    test_support::EnvGuard wayland("WAYLAND_DISPLAY", std::nullopt);
    auto read = invitation_clipboard::read_text();
    EXPECT_EQ(code(read), "DISPLAY_NOT_AVAILABLE");
    EXPECT_EQ(code(invitation_clipboard::write_text("text")), "DISPLAY_NOT_AVAILABLE");
    ASSERT_FALSE(read);
    EXPECT_EQ(invitation_exit::code_of(read.error()), 32);
  }
}


TEST_F(ClipboardTest, HolderEndsWithItsDisplay) {
  // A display of its own, started and stopped here (DISPLAY names it meanwhile).
  auto other = std::make_unique<test_support::PrivateDisplay>();
  ASSERT_TRUE(other->ok()) << "Xvfb did not start";

  // Taken before the write, so that only the holder started on the second display is followed.
  const std::set<pid_t> before = our_holders();
  EXPECT_EQ(code(invitation_clipboard::write_text("on a display that goes away")), "<ok>");
  std::set<pid_t> started;
  for (pid_t pid : our_holders())
    if (!before.contains(pid)) started.insert(pid);
  EXPECT_EQ(started.size(), 1u);

  other.reset();
  // kill with signal 0 also succeeds for an exited process that has not been reaped. holders()
  // leaves those out, so such a holder counts as ended.
  EXPECT_TRUE(wait_until([&] {
    for (pid_t pid : started)
      if (::kill(pid, 0) == 0 && holders().contains(pid)) return false;
    return true;
  }, kPatience, 20ms)) << "the holder outlived its display";
  // Reaps them without blocking, should one still be running after a failure above.
  for (pid_t pid : started) ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace
