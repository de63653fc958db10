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
  TempDir runtime_;
  EnvGuard guard_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_F(NamedMutexTest, NamesMapToDistinctSafeFiles) {
  const auto dir = runtime_.path() / "secure-tollvane";
  struct Case {
    const char* name;
    const char* file;
  };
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
  EXPECT_FALSE(NamedMutex::lock_path(std::string(100, '/')));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedMutexTest, FallsBackToAPrivateTmpFolder) {
  EnvGuard unset("XDG_RUNTIME_DIR", std::nullopt);
  auto path = NamedMutex::lock_path("Local\\X");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, std::filesystem::path("/tmp/secure-tollvane-" + std::to_string(::geteuid())) / "Local.X.lock");
}

// The user's folder is the same whatever the environment says, so two processes of one user whose
// XDG_RUNTIME_DIR differ (a desktop session and a shell without it, say) still lock one file there.
TEST_F(NamedMutexTest, TheUsersFolderDoesNotDependOnTheEnvironment) {
  const auto user = NamedMutex::user_folder();
  EXPECT_EQ(user, std::filesystem::path("/tmp/secure-tollvane-" + std::to_string(::geteuid())));
  // A name of this process's own, since the folder is shared with every run on the machine.
  const std::string lock = "Local\\Env-" + std::to_string(::getpid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = NamedMutex::acquire_for_in(NamedMutex::user_folder(), lock, std::chrono::milliseconds(0));
    if (!held || !*held) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  TempDir other;
  EnvGuard runtime("XDG_RUNTIME_DIR", other.path().string());
  EXPECT_EQ(NamedMutex::user_folder(), user);
  auto taken = NamedMutex::acquire_for_in(NamedMutex::user_folder(), lock, std::chrono::milliseconds(0));
  auto in_session = NamedMutex::try_acquire(lock);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_FALSE(*taken) << "the other process's lock was not seen";
  ASSERT_TRUE(in_session);
  EXPECT_TRUE(*in_session) << "the session's folder is another";
  std::filesystem::remove(*NamedMutex::lock_path_in(user, lock));
}

TEST_F(NamedMutexTest, RefusesAFolderOthersCanWrite) {
  const auto dir = runtime_.path() / "secure-tollvane";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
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
    std::optional<platform::Result<std::optional<NamedMutex>>> got;
    auto waiter = platform::OwnedThread::start([&](std::stop_token) {
      got.emplace(handed_in ? NamedMutex::acquire_for("Local\\Held", std::chrono::seconds(60), source.get_token())
                            : NamedMutex::acquire_for("Local\\Held", std::chrono::seconds(60)));
    });
    ASSERT_TRUE(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stop = std::chrono::steady_clock::now();
    if (handed_in) source.request_stop();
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
    if (!lock || !*lock) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(NamedMutex::try_acquire("Local\\Dead").value());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(NamedMutex::acquire_for("Local\\Dead", std::chrono::milliseconds(1000)).value());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
