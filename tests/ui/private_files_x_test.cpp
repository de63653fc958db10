// What one user's window leaves where another local user could look or get in the way: the real executable on a
// display of the test's own, driven by real X input, adding an invitation. Its locks lie only in folders the user
// alone can write (the session's runtime folder, or without one the data folder; the invitation store's always in
// the data folder it guards), and every folder and file it writes is private.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/fs.h"
#include "platform/protect.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "ui/pairing_desktop.h"
// Xlib's macros come after every header that uses their words.
#include "support/app_window.h"

namespace {

using namespace std::chrono_literals;
namespace id = pairing_desktop::id;
using test_support::AppWindow;

// The lock files a process holds open (ours are named "Local.<name>.lock").
std::vector<std::filesystem::path> held_locks(pid_t pid) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.filename().string().starts_with("Local.") && target.extension() == ".lock")
      out.push_back(target);
  }
  return out;
}

// Every folder and file under `root` (itself included) whose mode is not the private one: 0700 for folders,
// 0600 for files.
std::vector<std::string> not_private(const std::filesystem::path& root) {
  std::vector<std::string> out;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out.push_back(p.string() + " " + mode);
    }
  };
  check(root);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) check(e.path());
  return out;
}

enum class Session { WithRuntimeFolder, WithoutRuntimeFolder };
void PrintTo(Session s, std::ostream* out) {
  *out << (s == Session::WithRuntimeFolder ? "with a runtime folder" : "without a runtime folder");
}

class PrivateFiles : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_) << "no display of the test's own (Xvfb)";
    ASSERT_TRUE(service_.ready());
    // The keyring's one wrapping key is made here, so that windows of different session folders never race for it.
    ASSERT_TRUE(platform::protect("warm-up"));
    ASSERT_TRUE(service_.serve(data_.path()));
  }
  std::filesystem::path app() const { return data_.path() / "SecureTollvane"; }
  std::size_t rows() const {
    auto text = platform::fs::read_file(app() / "Voice" / "pending-invitations.json");
    auto doc = text ? json::parse(*text) : platform::Result<json::Value>(platform::Error::other("none"));
    return doc && doc->is_object() && (*doc)["rows"].is_array() ? (*doc)["rows"].size() : 0;
  }

  test_support::XDisplay x_;  // first: everything below meets this display
  test_support::TestService service_;
  test_support::TempDir data_, runtime_;
};

TEST_P(PrivateFiles, TheContactsWindowLocksAndWritesOnlyWhereTheUserAloneCan) {
  const bool session = GetParam() == Session::WithRuntimeFolder;
  AppWindow window(x_, {"contacts-ui"}, service_.environment(), data_.path(),
                   session ? runtime_.path() : std::filesystem::path());
  ASSERT_TRUE(window.wait_painted().is_object()) << "the contacts window did not appear\n" << window.log();
  ASSERT_TRUE(window.type_into(id::own_name, "Ann"));
  ASSERT_TRUE(window.type_into(id::new_name, "Bo"));
  ASSERT_TRUE(window.click(id::add));
  ASSERT_TRUE(test_support::wait_until([&] { return rows() == 1; }, 60s, 100ms))
      << "no pending row for Bo\n" << window.log();

  // The window's own lock, held while it is open, lies in the session's folder; without a runtime folder that is
  // the data folder's, never one in /tmp.
  const auto session_locks = session ? runtime_.path() / "secure-tollvane" : app() / "Locks";
  const auto held = held_locks(window.pid());
  EXPECT_FALSE(held.empty()) << "the window holds no lock";
  for (const auto& lock : held) EXPECT_EQ(lock.parent_path(), session_locks) << lock;
  // Add took the store lock in the data folder, whatever the session's folder is.
  EXPECT_TRUE(std::filesystem::is_regular_file(app() / "Locks" / "Local.SecureTollvanePendingStore.lock"));

  EXPECT_EQ(not_private(app()), std::vector<std::string>());
  // The dev build's window report holds the code the window shows: private too.
  EXPECT_EQ(not_private(data_.path() / "window-reports"), std::vector<std::string>());
  if (session) {
    EXPECT_EQ(not_private(session_locks), std::vector<std::string>());
  }

  ASSERT_TRUE(window.request_close());
  EXPECT_EQ(window.wait_exit(30s), std::optional<int>(0)) << window.log();
}

INSTANTIATE_TEST_SUITE_P(, PrivateFiles,
                         ::testing::Values(Session::WithRuntimeFolder, Session::WithoutRuntimeFolder),
                         [](const ::testing::TestParamInfo<Session>& param) {
                           return param.param == Session::WithRuntimeFolder ? "WithRuntimeFolder"
                                                                            : "WithoutRuntimeFolder";
                         });

}  // namespace
