/*
 * Exercises file-backed named locks, from the mapping of a name to its path, through the choice
 * and privacy of the folder, to contention, stopped waits and the death of a holder. The fixture
 * points XDG_RUNTIME_DIR at a temporary folder, so the locks taken here stay apart from the
 * session's real ones. Acquiring yields a Result around an optional: a failed Result is an error,
 * while an empty optional means that somebody else holds the lock, so the tests check both layers.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/owned_thread.h"

#include "support/temp_dir.h"

namespace {

using platform::NamedMutex;
using test_support::EnvGuard;
using test_support::TempDir;

class NamedMutexTest : public ::testing::Test {
 protected:
  // Must stay declared before guard_: members are built in declaration order, and guard_ reads
  // this folder's path.
  TempDir runtime_;
  EnvGuard guard_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_F(NamedMutexTest, NamesMapToDistinctSafeFiles) {
  const auto dir = runtime_.path() / "secure-tollvane";
  struct Case {
    const char* name;
    const char* file;
  };
  // A backslash becomes a dot, so a real dot has to be escaped, and so does the percent sign
  // itself: "a.b" gives a%2Eb, while the name "a%2Eb" gives a%252Eb. Without the second escape
  // those two names would share one lock.
  const Case cases[] = {
      {"Local\\SecureTollvanePendingStore", "Local.SecureTollvanePendingStore.lock"},
      {"Local\\a-b_c", "Local.a-b_c.lock"},
      {"../x", "%2E%2E%2Fx.lock"},
      {"a.b", "a%2Eb.lock"},
      {"a%2Eb", "a%252Eb.lock"},
      {"\xC3\xA9", "%C3%A9.lock"},
      {"Local\\SecureTollvaneClipboard@:99", "Local.SecureTollvaneClipboard%40%3A99.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(*NamedMutex::lock_path(c.name), dir / c.file) << c.name;
  EXPECT_FALSE(NamedMutex::lock_path(""));
  // Escaped as %2F, 100 slashes would make 300 characters, more than the 255 bytes Linux file
  // systems commonly allow in a file name.
  EXPECT_FALSE(NamedMutex::lock_path(std::string(100, '/')));

  // No lock has been taken yet, so computing a path is already enough to create the folder, with
  // access for its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without a runtime folder the session's locks go where the user's data goes, a folder only the user can write
// (in the shared /tmp another user could make it first); missing folders on the way are made private. With neither
// folder known nothing falls back to /tmp.
TEST_F(NamedMutexTest, WithoutARuntimeFolderTheDataFolderHoldsTheSessionsLocks) {
  EnvGuard unset("XDG_RUNTIME_DIR", std::nullopt);
  TempDir home;
  struct Case {
    const char* local_app_data;
    const char* xdg_data_home;
    const char* home;
    std::filesystem::path base;  // where "SecureTollvane" is expected
  };
  // The first variable that is set wins: LOCALAPPDATA, then XDG_DATA_HOME, then .local/share under
  // HOME. Rows also set the lower-ranked ones, to show that they are passed over.
  const Case cases[] = {
      {"fresh/LocalAppData", "elsewhere", "x", home.path() / "fresh" / "LocalAppData"},
      {nullptr, "data-home", "x", home.path() / "data-home"},
      {nullptr, nullptr, "home", home.path() / "home" / ".local" / "share"},
  };
  for (const auto& c : cases) {
    auto named = [&](const char* rel) { return rel ? std::optional((home.path() / rel).string()) : std::nullopt; };
    EnvGuard a("LOCALAPPDATA", named(c.local_app_data)), b("XDG_DATA_HOME", named(c.xdg_data_home)),
        h("HOME", named(c.home));
    const auto folder = c.base / "SecureTollvane" / "Locks";
    EXPECT_EQ(NamedMutex::session_folder(), folder);
    auto path = NamedMutex::lock_path("Local\\X");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, folder / "Local.X.lock");
    // Climbs from Locks up to and including the base; in the first row that checks Locks,
    // SecureTollvane and LocalAppData, and stops at "fresh".
    for (auto dir = folder; dir != c.base.parent_path(); dir = dir.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    auto lock = NamedMutex::try_acquire("Local\\X");
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(*lock);
  }
  // The loop's guards have ended by now, so all three fallbacks are cleared here, on top of the
  // runtime folder.
  EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_EQ(NamedMutex::session_folder(), std::filesystem::path());
  auto none = NamedMutex::try_acquire("Local\\X");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), platform::ErrorKind::NotFound);
}

// A data folder's locks lie in it, whatever the session's folder is.
TEST_F(NamedMutexTest, ADataFoldersLocksLieInIt) {
  TempDir data;
  EXPECT_EQ(NamedMutex::data_folder_locks(data.path()), data.path() / "Locks");
  auto held = NamedMutex::acquire_for_in(NamedMutex::data_folder_locks(data.path()), "Local\\D",
                                         std::chrono::milliseconds(0));
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(std::filesystem::exists(data.path() / "Locks" / "Local.D.lock"));
  // The same name in two folders makes two independent locks, so this succeeds while held is still
  // alive.
  EXPECT_TRUE(NamedMutex::try_acquire("Local\\D").value()) << "the session's folder is another";
}

TEST_F(NamedMutexTest, RefusesAFolderOthersCanWrite) {
  const auto dir = runtime_.path() / "secure-tollvane";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The umask can strip bits from the mode given to mkdir but not from chmod's, so the folder
  // really ends up writable by everyone.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto lock = NamedMutex::try_acquire("Local\\X");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), platform::ErrorKind::PermissionDenied);
}

TEST_F(NamedMutexTest, OneHolderAtATimeEvenInOneProcess) {
  auto first = NamedMutex::try_acquire("Local\\T");
  ASSERT_TRUE(first && *first);
  auto second = NamedMutex::try_acquire("Local\\T");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto waited = NamedMutex::acquire_for("Local\\T", std::chrono::milliseconds(50));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  EXPECT_TRUE(NamedMutex::try_acquire("Local\\Other").value());

  // Emptying the optional destroys the mutex object, and that releases the lock.
  first->reset();
  auto third = NamedMutex::try_acquire("Local\\T");
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

// A wait for a lock that another holder keeps ends as soon as the waiting thread is stopped, whether the stop is
// handed in or is the thread's own (an owned thread's); a lock that is free is taken even so.
TEST_F(NamedMutexTest, AStopFromAnotherThreadEndsTheWaitAtOnce) {
  auto held = NamedMutex::try_acquire("Local\\Held");
  ASSERT_TRUE(held && *held);
  for (bool handed_in : {true, false}) {
    SCOPED_TRACE(handed_in ? "a token handed in" : "the thread's own stop");
    std::stop_source source;
    // Written by the waiter and read only after join, which is what makes the unsynchronized
    // access sound.
    std::optional<platform::Result<std::optional<NamedMutex>>> got;
    auto waiter = platform::OwnedThread::start([&](std::stop_token) {
      got.emplace(handed_in ? NamedMutex::acquire_for("Local\\Held", std::chrono::seconds(60), source.get_token())
                            : NamedMutex::acquire_for("Local\\Held", std::chrono::seconds(60)));
    });
    ASSERT_TRUE(waiter);
    // Gives the waiter time to be inside its wait, so that the stop interrupts a wait already
    // begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stop = std::chrono::steady_clock::now();
    if (handed_in) source.request_stop();
    // In the second round nothing else requests a stop, so join has to do it; otherwise it would
    // sit out the 60 seconds and miss the 2-second bound.
    waiter->join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().kind(), platform::ErrorKind::Interrupted) << got->error().text();
  }
  std::stop_source stopped;
  stopped.request_stop();
  auto free = NamedMutex::acquire_for("Local\\Free", std::chrono::seconds(1), stopped.get_token());
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

TEST_F(NamedMutexTest, ADeadOwnerReleasesIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = NamedMutex::try_acquire("Local\\Dead");
    // _exit skips destructors and exit handlers, so the child does not clean up the fixture it
    // shares with the parent.
    if (!lock || !*lock) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // The byte is sent only after the child has the lock, so the check below cannot run too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(NamedMutex::try_acquire("Local\\Dead").value());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // SIGKILL lets no destructor run, so the lock can only come free through the kernel's cleanup of
  // the dead process.
  EXPECT_TRUE(NamedMutex::acquire_for("Local\\Dead", std::chrono::milliseconds(1000)).value());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
