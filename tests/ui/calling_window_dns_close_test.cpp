// Closing the calling window while its update check waits for a release host that the resolver never answers,
// in a loopback-only network namespace whose name servers are the test's own silent sockets: the process ends
// at once, where waiting for the resolver would take its whole time-out (about 10 s).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>

#include "core/build_settings.h"
#include "support/silent_resolver.h"
#include "support/temp_dir.h"
#include "x_input.h"
// Xlib's macros come after every header that uses their words.
#include "support/app_window.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ui_test::x_input;

enum class Close { WindowManager, Sigterm };

class CallingWindowWithASilentResolver : public testing::TestWithParam<Close> {};

TEST_P(CallingWindowWithASilentResolver, ClosingEndsTheProcessAtOnce) {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
  GTEST_SKIP() << "needs the service overrides";
#endif
  test_support::SilentResolver resolver;
  ASSERT_TRUE(resolver.ready()) << "needs a network namespace of its own (NETNS)";
  test_support::XDisplay x;
  ASSERT_TRUE(x) << "no display of the test's own (Xvfb)";
  test_support::TempDir data, locks;
  test_support::AppWindow::Env env;
  env["SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE"] = std::string(test_support::kUnansweredName) + ":443";
  test_support::AppWindow window(x, {}, env, data.path(), locks.path());
  const auto shown = x.wait_window("^Secure Tollvane", window.pid());
  ASSERT_TRUE(shown) << "the window did not appear; its output:\n" << window.log();
  ASSERT_TRUE(test_support::wait_until([&] { return resolver.asked(); }, 30s, 10ms))
      << "the update check never asked for the release host";
  // The worker's start (its identity and the call stack's certificate) is over by now; the check still waits.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(window.running());

  const auto closed = Clock::now();
  if (GetParam() == Close::WindowManager) ASSERT_EQ(x_input({"close", std::to_string(shown->id)}), 0);
  else ASSERT_EQ(::kill(window.pid(), SIGTERM), 0);
  const auto status = window.wait_exit(60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
  const std::string log = window.log();
  EXPECT_EQ(status, std::optional<int>(0)) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  std::cout << (GetParam() == Close::WindowManager ? "window manager's close" : "SIGTERM") << ": ended "
            << took.count() << " ms after the close\n";
  // Only a close that waits for the resolver comes near its time-out.
  EXPECT_LT(took, 3s);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallingWindowWithASilentResolver, testing::Values(Close::WindowManager, Close::Sigterm),
                         [](const auto& p) { return p.param == Close::WindowManager ? "WindowManager" : "Sigterm"; });

}  // namespace
