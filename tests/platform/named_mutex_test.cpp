#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using platform::NamedMutex;
using test_support::EnvGuard;
using test_support::TempDir;

// The lock folder is the user's one folder, shared with every other run on the machine: each test's names carry
// this process's id so runs side by side never meet.
class NamedMutexTest : public ::testing::Test {
 protected:
  static std::string name(const char* base) { return std::string("Local\\") + base + "-" + std::to_string(::getpid()); }
};

// A child process holding `lock` (taken with XDG_RUNTIME_DIR set to `runtime` when given), killed when dropped
// or by `kill()`.
class ChildHolder {
 public:
  explicit ChildHolder(const std::string& lock, const std::optional<std::string>& runtime = std::nullopt) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
      auto held = NamedMutex::try_acquire(lock);
      if (!held || !*held) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    holding_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ChildHolder() { kill(); }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;
  bool holding() const { return holding_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST_F(NamedMutexTest, NamesMapToDistinctSafeFiles) {
  const auto dir = NamedMutex::lock_folder();
  EXPECT_EQ(dir, std::filesystem::path("/tmp/secure-tollvane-" + std::to_string(::geteuid())));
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

// Two processes of one user whose environments differ (a desktop session and a shell without
// XDG_RUNTIME_DIR, say) still lock one file.
TEST_F(NamedMutexTest, TheLockDependsOnTheUserNotOnTheEnvironment) {
  TempDir a, b;
  const std::string lock = name("Env");
  std::vector<std::filesystem::path> paths;
  for (std::optional<std::string> runtime : {std::optional(a.path().string()), std::optional(b.path().string()),
                                             std::optional<std::string>()}) {
    EnvGuard guard("XDG_RUNTIME_DIR", runtime);
    auto path = NamedMutex::lock_path(lock);
    ASSERT_TRUE(path) << path.error().text();
    paths.push_back(*path);
  }
  EXPECT_EQ(paths[0], paths[1]);
  EXPECT_EQ(paths[0], paths[2]);

  ChildHolder holder(lock, a.path().string());
  ASSERT_TRUE(holder.holding());
  EnvGuard other("XDG_RUNTIME_DIR", b.path().string());
  auto taken = NamedMutex::try_acquire(lock);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_FALSE(*taken) << "the other process's lock was not seen";
}

TEST_F(NamedMutexTest, RefusesAFolderOthersCanWrite) {
  TempDir tmp;
  const auto dir = tmp.path() / "secure-tollvane";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(NamedMutex::lock_path_in(dir, "Local\\X"));
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto path = NamedMutex::lock_path_in(dir, "Local\\X");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), platform::ErrorKind::PermissionDenied);
}

TEST_F(NamedMutexTest, OneHolderAtATimeEvenInOneProcess) {
  auto first = NamedMutex::try_acquire(name("T"));
  ASSERT_TRUE(first && *first);
  auto second = NamedMutex::try_acquire(name("T"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto waited = NamedMutex::acquire_for(name("T"), std::chrono::milliseconds(50));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  EXPECT_TRUE(NamedMutex::try_acquire(name("Other")).value());

  first->reset();
  auto third = NamedMutex::try_acquire(name("T"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST_F(NamedMutexTest, ADeadOwnerReleasesIt) {
  const std::string dead = name("Dead");  // the child has another process id
  ChildHolder holder(dead);
  ASSERT_TRUE(holder.holding());
  EXPECT_FALSE(NamedMutex::try_acquire(dead).value());
  holder.kill();
  EXPECT_TRUE(NamedMutex::acquire_for(dead, std::chrono::milliseconds(1000)).value());
}

}  // namespace
