/*
 * Checks saving an invitation text to disk against real files in a temporary folder that each test
 * owns. A test first prepares what stands at the target path, then saves, then looks at the
 * returned status and at the names left in the folder, so a leftover temporary file fails it.
 * Inode numbers tell a swapped file from one written in place. The write failure is provoked in a
 * forked child, because the file size limit it needs would otherwise hold for the whole test
 * process.
 */
#include "contacts/invitation_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "contacts/invitation_text.h"
#include "invitation_support.h"
#include "support/temp_dir.h"

namespace {

using invitation_test::code;
using invitation_test::names_in;
using invitation_test::put;
using invitation_test::slurp;

const std::string kText = *invitation_text::encode(invitation_test::kIntroduction);

// Gives 0 when the path cannot be examined, so a vanished target also differs from the earlier
// number; callers check the content as well.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class InvitationSave : public ::testing::Test {
 protected:
  std::filesystem::path target() const { return dir_ / "SecureTollvane-invitation.tollvane"; }
  test_support::TempDir dir_;
};

TEST_F(InvitationSave, WritesTheTextAsGivenAndLeavesOnlyTheTarget) {
  ASSERT_TRUE(invitation_files::save(target(), kText));
  EXPECT_EQ(slurp(target()), kText);
  // Accepted decoration is kept: the user's text is saved, not a normalised copy.
  const std::string decorated = "\xEF\xBB\xBF\r\n" + kText.substr(0, 50) + "\r\n" + kText.substr(50) + "\r\n";
  ASSERT_TRUE(invitation_files::save(target(), decorated));
  EXPECT_EQ(slurp(target()), decorated);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"SecureTollvane-invitation.tollvane"}));
}

TEST_F(InvitationSave, ReplacesAnExistingFileInOneStep) {
  put(target(), "old content that is much longer than nothing");
  ::chmod(target().c_str(), 0644);
  auto before = inode(target());
  ASSERT_TRUE(invitation_files::save(target(), kText));
  // A new inode: the old file was swapped out, never overwritten in place.
  EXPECT_NE(inode(target()), before);
  EXPECT_EQ(slurp(target()), kText);
  EXPECT_EQ(names_in(dir_.path()).size(), 1u);
}

TEST_F(InvitationSave, TextThatDoesNotDecodeTouchesNothing) {
  put(target(), "old");
  auto before = inode(target());
  struct Case {
    const char* what;
    std::string text;
    const char* code;
  };
  // The last row would decode without its blanks: they alone push the text past 90,000 bytes.
  const Case cases[] = {
      {"empty", "", "INVITATION_EMPTY"},
      {"no invitation", "hello", "NOT_AN_TOLLVANE_INVITATION"},
      {"bad Base64", std::string(invitation_text::kPrefix) + "aGk", "INVITATION_ENCODING_INVALID"},
      {"no payload", std::string(invitation_text::kPrefix), "INVITATION_SIZE_INVALID"},
      {"too large", kText + std::string(90000, ' '), "INVITATION_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    // code() puts the kind in front of any failure that is not Other, so equality with the bare
    // word checks the kind too.
    EXPECT_EQ(code(invitation_files::save(target(), c.text)), c.code) << c.what;
    // Decoding comes first, so even a bad path is not looked at.
    EXPECT_EQ(code(invitation_files::save("", c.text)), c.code) << c.what;
  }
  EXPECT_EQ(slurp(target()), "old");
  EXPECT_EQ(inode(target()), before);
  EXPECT_EQ(names_in(dir_.path()).size(), 1u);
}

TEST_F(InvitationSave, PathsWithoutAParentFolderAreRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the third path. As a plain C string the suffix would end at
  // once and leave a valid path ending in "a".
  for (std::filesystem::path p : {std::filesystem::path(""), std::filesystem::path("/"),
                                  std::filesystem::path((dir_ / "a").string() + "\0b"s)}) {
    EXPECT_EQ(code(invitation_files::save(p, kText)), "FILE_PATH_INVALID") << p;
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(InvitationSave, AMissingFolderIsNotCreated) {
  auto s = invitation_files::save(dir_ / "missing" / "x.tollvane", kText);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), platform::ErrorKind::NotFound);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(InvitationSave, AFailedMoveRemovesTheTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  std::filesystem::create_directories(target() / "inside");
  auto s = invitation_files::save(target(), kText);
  ASSERT_FALSE(s);
  // A present code means the error came with a system error number, not just a code word.
  EXPECT_TRUE(s.error().code().has_value()) << s.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(target() / "inside"));
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"SecureTollvane-invitation.tollvane"}));
}

TEST_F(InvitationSave, AFailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  put(target(), "old");
  // A child whose files may not grow past 16 bytes: the write of the temporary file fails half-way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: a normal return would run the rest of the tests and remove
  // the parent's temporary folder. SIGXFSZ is ignored because its default action kills the
  // process, where the write should fail with an error instead. Exit status 0 is the expected
  // failure, 1 a save that succeeded, 2 another error and 3 a limit that could not be set.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto s = invitation_files::save(target(), kText);
    ::_exit(s ? 1 : s.error().kind() == platform::ErrorKind::FileTooLarge ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(target()), "old");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"SecureTollvane-invitation.tollvane"}));
}

}  // namespace
