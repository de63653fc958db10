#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;

// This process's children and their state letters ('Z' for one that ended and was not reaped), from /proc.
std::map<pid_t, char> children() {
  std::map<pid_t, char> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = line[close + 2];
    pid_t parent = std::stoi(line.substr(close + 4));
    if (parent == ::getpid()) out[std::stoi(name)] = state;
  }
  return out;
}

bool has_zombie() {
  for (const auto& [pid, state] : children())
    if (state == 'Z') return true;
  return false;
}

// A released child that ended is reaped by the next reaping without waiting for one that still runs, so a window
// that starts programs and reaps from its timer leaves no zombie behind and never blocks.
TEST(ReleasedChildren, OneThatEndedIsReapedWithoutWaitingForOneThatRuns) {
  ASSERT_TRUE(children().empty()) << "the test starts with no child";
  ASSERT_TRUE(platform::spawn_detached("/bin/sleep", {"30"}));
  ASSERT_TRUE(platform::spawn_detached("/bin/true", {}));
  (void)test_support::wait_until(has_zombie, 10s, 10ms);
  ASSERT_TRUE(has_zombie()) << "nobody reaps a released child by itself";

  const auto started = std::chrono::steady_clock::now();
  platform::reap_released_children();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto left = children();
  ASSERT_EQ(left.size(), 1u) << "the child that ended is gone, the one that runs is kept";
  EXPECT_NE(left.begin()->second, 'Z');

  ::kill(left.begin()->first, SIGKILL);
  (void)test_support::wait_until([] {
    platform::reap_released_children();
    return children().empty();
  }, 10s, 10ms);
  EXPECT_TRUE(children().empty());
}

}  // namespace
