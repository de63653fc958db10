#include "core/local_settings.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>

#include "platform/fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

// The disk refusing to flush a folder, for real system calls: while armed, fsync of a folder fails with EIO.
// Files still flush, so only the step after the rename or link can fail.
std::atomic<bool> g_folder_flush_fails{false};

// Defined in the test program, this is found before the C library's fsync, so calls from the code
// under test land here too. RTLD_NEXT looks up the next definition in search order, the real one;
// a direct call to fsync would recurse.
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  // The flag is tested first, so an unarmed call does no fstat. A descriptor that fstat rejects
  // goes on to the real fsync, which sets its own errno.
  if (g_folder_flush_fails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

namespace {

using test_support::EnvGuard;

// Scope-bound because a failing ASSERT returns from the test at once; the destructor still disarms
// the fault. Not for nesting: the end of an inner object would disarm the outer one as well.
class FolderFlushFails {
 public:
  FolderFlushFails() { g_folder_flush_fails = true; }
  ~FolderFlushFails() { g_folder_flush_fails = false; }
};
using test_support::TempDir;

using test_support::slurp;

// Sorted because directory iteration has no defined order; expected lists must be in sorted order
// too.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The blocks walk down the fallback order: LOCALAPPDATA, then XDG_DATA_HOME, then .local/share
// under HOME. Each block takes the earlier variables out of play, or the developer's own
// environment would decide the result.
TEST(DataDirectory, FollowsTheEnvironment) {
  TempDir tmp;
  {
    EnvGuard a("LOCALAPPDATA", tmp.path().string());
    EXPECT_EQ(*local_settings::data_directory(), tmp.path() / "SecureTollvane");
  }
  {
    EnvGuard a("LOCALAPPDATA", std::nullopt);
    EnvGuard x("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(*local_settings::data_directory(), std::filesystem::path("/x/data/SecureTollvane"));
  }
  {
    EnvGuard a("LOCALAPPDATA", std::nullopt);
    EnvGuard x("XDG_DATA_HOME", std::nullopt);
    EnvGuard h("HOME", "/home/u");
    EXPECT_EQ(*local_settings::data_directory(), std::filesystem::path("/home/u/.local/share/SecureTollvane"));
  }
  {
    EnvGuard a("LOCALAPPDATA", std::nullopt);
    EnvGuard x("XDG_DATA_HOME", std::nullopt);
    EnvGuard h("HOME", std::nullopt);
    auto d = local_settings::data_directory();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "LOCALAPPDATA_NOT_AVAILABLE");
    // Loading the id needs the data folder first, so it fails with the same message and not with
    // NotFound.
    auto id = local_settings::load_installation_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "LOCALAPPDATA_NOT_AVAILABLE");
  }
}

TEST(InstallationId, IsReadTrimmed) {
  TempDir tmp;
  EnvGuard a("LOCALAPPDATA", tmp.path().string());
  // Has to run before the first write below, while the file does not exist yet.
  auto missing = local_settings::load_installation_id();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), platform::ErrorKind::NotFound);

  auto file = tmp / "SecureTollvane" / "Beta" / "installation-id.txt";
  struct Case {
    std::string content;
    std::optional<std::string> id;  // nullopt: INSTALLATION_ID_EMPTY
  };
  // Each case overwrites the same file. The third wraps the id in non-ASCII white space, so
  // trimming has to work on characters and not on single bytes. White space alone and an empty
  // file give the same error.
  for (const Case& c : std::vector<Case>{
           {"install-1234\n", "install-1234"},
           {"  \r\n install-1234 \t\r\n\r\n", "install-1234"},
           {"\xC2\xA0install-1234\xE3\x80\x80", "install-1234"},
           {" \n\t ", std::nullopt},
           {"", std::nullopt},
       }) {
    ASSERT_TRUE(local_settings::write(file, c.content));
    auto id = local_settings::load_installation_id();
    if (c.id) {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "INSTALLATION_ID_EMPTY");
    }
  }
  // The byte 0xFF cannot occur in UTF-8, so this must fail as invalid data and not come back as an
  // id.
  ASSERT_TRUE(local_settings::write(file, "\xFF\xFEinstall"));
  auto bad = local_settings::load_installation_id();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), platform::ErrorKind::InvalidData);
}

TEST(Write, CreatesTheFolderChainAndReplacesAtomically) {
  TempDir tmp;
  auto target = tmp / "a" / "b" / "c" / "audio.json";
  ASSERT_TRUE(local_settings::write(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(local_settings::write(target, "second, longer"));
  EXPECT_EQ(slurp(target), "second, longer");
  // Shorter content after longer shows that nothing of the old text remains, and that empty
  // content is written like any other.
  ASSERT_TRUE(local_settings::write(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"audio.json"});
}

TEST(Write, TemporaryNames) {
  // The extension gives way to a version 4 UUID and .tmp: the third group starts with 4, the
  // fourth with 8, 9, a or b. A name without an extension just has them appended.
  const std::regex uuid_tmp(R"(audio\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  EXPECT_TRUE(std::regex_match(local_settings::temporary_path("/d/audio.json").filename().string(), uuid_tmp));
  const std::regex bare(R"(pairing-name\.[0-9a-f-]{36}\.tmp)");
  EXPECT_TRUE(std::regex_match(local_settings::temporary_path("/d/pairing-name").filename().string(), bare));
}

// A real failure midway: the file-size limit makes the write of the temporary file fail after it was created.
TEST(Write, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto target = tmp / "Voice" / "sidetone.json";
  ASSERT_TRUE(local_settings::write(target, "old"));

  // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG instead, so this must come before the limit is lowered.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit changes; with the hard limit untouched, an unprivileged process may raise
  // it again.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto status = local_settings::write(target, std::string(4096, 'x'));
  auto published = local_settings::publish_new(tmp / "Voice" / "device-binding.json", std::string(4096, 'y'));
  // Restored before the outcomes are checked, so a failing assertion cannot leave later tests
  // under the 16-byte limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), platform::ErrorKind::FileTooLarge);
  // 0x1B is 27, the value of EFBIG on Linux.
  EXPECT_NE(status.error().text().find("(0x0000001B)"), std::string::npos) << status.error().text();
  ASSERT_FALSE(published);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"sidetone.json"});
}

// The rename or link is what replaces or publishes: once it has happened, the outcome says so even when the
// folder cannot be flushed afterwards, and the fs layer still tells the flush failure apart.
TEST(Write, AFolderFlushFailingAfterTheMoveStillReportsWhatIsOnDisk) {
  TempDir tmp;
  auto target = tmp / "Voice" / "audio.json";
  auto id = tmp / "Beta" / "installation-id.txt";
  ASSERT_TRUE(local_settings::write(target, "old"));
  {
    FolderFlushFails failing;
    // Checks the fault itself first: if the replacement fsync were not reached, the successes
    // below would prove nothing.
    auto flushed = platform::fs::sync_directory(target.parent_path());
    ASSERT_FALSE(flushed) << "the fault is not injected";
    EXPECT_EQ(flushed.error().text(), "Input/output error (0x00000005)");

    auto written = local_settings::write(target, "new");
    EXPECT_TRUE(written) << written.error().text();
    auto published = local_settings::publish_new(id, "install-a\n");
    EXPECT_TRUE(published) << published.error().text();

    ASSERT_TRUE(local_settings::write(tmp / "Voice" / "x.json", "moved"));
    std::filesystem::rename(tmp / "Voice" / "x.json", tmp / "Voice" / "x.tmp");
    // At this level success and flushing are separate answers: the result holds a value because
    // the rename happened, and flushed is false because the folder sync failed.
    auto moved = platform::fs::rename_replace(tmp / "Voice" / "x.tmp", tmp / "Voice" / "y.json");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->flushed);
    auto linked = platform::fs::hard_link(tmp / "Voice" / "y.json", tmp / "Voice" / "z.json");
    ASSERT_TRUE(linked);
    EXPECT_FALSE(linked->flushed);
    // Here the link itself is refused because z.json exists, so the result is an error and not a
    // value with flushed false.
    auto refused = platform::fs::hard_link(tmp / "Voice" / "y.json", tmp / "Voice" / "z.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), platform::ErrorKind::AlreadyExists);
  }
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(id), "install-a\n");
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"audio.json", "y.json", "z.json"}));
  EXPECT_EQ(names_in(id.parent_path()), std::vector<std::string>{"installation-id.txt"});
  // The unnamed stream is destroyed at the end of the statement, so the file is closed before it
  // is moved. With the fault disarmed, the same call must now report flushed as true.
  std::ofstream(tmp / "Voice" / "w.tmp") << "w";
  auto moved = platform::fs::rename_replace(tmp / "Voice" / "w.tmp", tmp / "Voice" / "y.json");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->flushed);
}

TEST(Write, BareRootsHaveNoFolder) {
  // A bare name is refused like the root and the empty path, so neither function falls back to the
  // current directory.
  for (const char* path : {"/", "name.json", ""}) {
    auto w = local_settings::write(path, "x");
    ASSERT_FALSE(w) << path;
    EXPECT_EQ(w.error().message(), "Settings directory unavailable");
    auto p = local_settings::publish_new(path, "x");
    ASSERT_FALSE(p) << path;
    EXPECT_EQ(p.error().message(), "State directory missing");
  }
}

TEST(PublishNew, FirstBytesWinAndStayUnchanged) {
  TempDir tmp;
  auto target = tmp / "Beta" / "installation-id.txt";
  ASSERT_TRUE(local_settings::publish_new(target, "install-a\n"));
  // Publishing identical bytes again counts as success, which makes a repeated publish harmless;
  // only different bytes are refused.
  ASSERT_TRUE(local_settings::publish_new(target, "install-a\n"));
  auto other = local_settings::publish_new(target, "install-b\n");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Existing state differs; recovery is required");
  EXPECT_EQ(other.error().kind(), platform::ErrorKind::Other);
  EXPECT_EQ(slurp(target), "install-a\n");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"installation-id.txt"});
}

TEST(PublishNew, ATargetThatCannotBeReadIsReported) {
  TempDir tmp;
  auto target = tmp / "Voice" / "device-binding.json";
  std::filesystem::create_directories(target);  // a folder where the file should be
  auto r = local_settings::publish_new(target, "{}");
  ASSERT_FALSE(r);
  // The name is taken, but a folder cannot be read for comparison. The read error is reported, not
  // the message that the state differs.
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::IsADirectory);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"device-binding.json"});
}

// Several processes publish at the same moment: one set of bytes wins, the others learn that it differs.
TEST(PublishNew, RacingProcesses) {
  for (bool same_bytes : {true, false}) {
    TempDir tmp;
    auto target = tmp / "Voice" / "device-binding.json";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    constexpr int kProcesses = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      // The child drops its own copy of the write end; otherwise its read would never see end of
      // file and the test would hang.
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // released together when the pipe closes
        std::string bytes = same_bytes ? std::string("same") : "bytes-" + std::to_string(i);
        auto r = local_settings::publish_new(target, bytes);
        // _exit skips destructors and gtest's shutdown, which belong to the parent. Exit code 0
        // means published or already equal, 3 means other bytes were there, 4 is any other error.
        if (r) _exit(0);
        _exit(r.error().message() == "Existing state differs; recovery is required" ? 3 : 4);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int won = 0, differs = 0;
    for (pid_t pid : children) {
      int st = 0;
      waitpid(pid, &st, 0);
      ASSERT_TRUE(WIFEXITED(st));
      if (WEXITSTATUS(st) == 0) ++won;
      else if (WEXITSTATUS(st) == 3) ++differs;
      else ADD_FAILURE() << "unexpected failure in a publisher";
    }
    // With equal bytes all 8 succeed, whoever came first. With different bytes exactly 1 wins and
    // 7 see a difference; the winner is not predictable, so only the prefix of the content is
    // checked.
    if (same_bytes) {
      EXPECT_EQ(won, kProcesses);
      EXPECT_EQ(slurp(target), "same");
    } else {
      EXPECT_EQ(won, 1);
      EXPECT_EQ(differs, kProcesses - 1);
      EXPECT_EQ(slurp(target).rfind("bytes-", 0), 0u);
    }
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"device-binding.json"});
  }
}

}  // namespace
