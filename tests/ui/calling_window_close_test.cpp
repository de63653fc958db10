// Closing the calling window, as its window manager's close button does, while its update check is inside TLS
// with a server that answers one byte every 100 ms: the process ends cleanly every time. A check thread still
// running when the exit handlers free the TLS library's state crashed it now and then; the sanitizer build
// reports every such use after free.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/build_settings.h"
#include "support/drip_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "x_input.h"
// Xlib's macros come after every header that uses their words.
#include "support/app_window.h"

namespace {

using test_support::slurp;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ui_test::x_input;

// Copies of the system's roots in the CA file: enough that reading it lasts until the closes come. The sanitizers
// slow that reading down more than a hundred times, so there one copy, as a release build reads, is enough.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLLVANE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TOLLVANE_ADDRESS_SANITIZER)
constexpr int kRootCopies = 1;
#else
constexpr int kRootCopies = 30;
#endif

TEST(CallingWindowClose, ClosingWhileTheUpdateCheckTalksToADrippingServerEndsCleanly) {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
  GTEST_SKIP() << "needs the service overrides";
#endif
  test_support::XDisplay x;
  ASSERT_TRUE(x) << "no display of the test's own (Xvfb)";
  test_support::TestService service;
  ASSERT_TRUE(service.ready());
  // The test service's certificate beside the system's roots, which a release build reads as its CA file on
  // every check: reading them keeps the check inside the TLS library for a while after it has connected, and
  // the closes come in that while. The thread cannot be stopped inside that reading, so it sets most of the
  // time from the close to the end printed below.
  test_support::TempDir trust;
  const auto ca_file = trust.path() / "roots.pem";
  {
    const std::string roots = slurp("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_NE(roots.find("BEGIN CERTIFICATE"), std::string::npos) << "no system roots";
    std::ofstream out(ca_file, std::ios::binary);
    out << slurp(service.ca_file());
    for (int i = 0; i < kRootCopies; ++i) out << roots;
  }

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("close " + std::to_string(round + 1));
    // In front of the test service, so that the check speaks real TLS with a certificate it trusts.
    test_support::DripServer drip(100ms, service.port());
    ASSERT_TRUE(drip.ready());
    test_support::TempDir data, locks;
    test_support::AppWindow::Env env = service.environment();
    env["SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE"] = drip.host();
    env["SECURE_TOLLVANE_CA_FILE"] = ca_file.string();
    test_support::AppWindow window(x, {}, env, data.path(), locks.path());

    const auto shown = x.wait_window("^Secure Tollvane", window.pid());
    ASSERT_TRUE(shown) << "the window did not appear; its output:\n" << window.log();
    const std::string id = std::to_string(shown->id);
    // Watched closely: the moment the server takes the connection is where the check's TLS set-up begins.
    test_support::wait_until([&] { return drip.accepted() != 0; }, 30s, 1ms);
    ASSERT_EQ(drip.accepted(), 1) << "the update check never reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
    ASSERT_EQ(drip.open(), 1) << "the check ended before the close";

    const auto closed = Clock::now();
    ASSERT_EQ(x_input({"close", id}), 0);
    // The window goes at once; the process ends once the check's thread has stopped (printed, not judged).
    const auto status = window.wait_exit(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
    const std::string log = window.log();
    EXPECT_EQ(status, std::optional<int>(0)) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    std::cout << "close " << round + 1 << ": ended " << took.count() << " ms after the close\n";
  }
}

}  // namespace
