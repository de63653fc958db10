// The session's signals after a window's loop has ended: the first signal closed the window, and the process
// still finishes its threads. Another signal then ends it at once, as a second Ctrl+C does in a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>

#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Signals {
  const char* name;
  int first, second;
};

class AfterTheLoop : public testing::TestWithParam<Signals> {};

TEST_P(AfterTheLoop, ASecondSignalEndsTheProcessAtOnce) {
  test_support::Process probe({SESSION_END_PROBE_EXE}, {{"QT_QPA_PLATFORM", "offscreen"}}, {},
                              test_support::Process::Output::Pipe);
  ASSERT_TRUE(probe.started());
  ASSERT_EQ(probe.read_line(30s), "looping");
  ASSERT_EQ(::kill(probe.pid(), GetParam().first), 0);
  ASSERT_EQ(probe.read_line(30s), "ended") << "the first signal did not close the window";
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(probe.pid(), GetParam().second), 0);
  // The probe would go on for 30 s; only a signal that is swallowed lets it.
  EXPECT_EQ(probe.wait_exit(10s), std::optional<int>(-1)) << "the second signal did not end the process";
  std::cout << GetParam().name << ": ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
            << " ms after the second signal\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterTheLoop,
                         testing::Values(Signals{"SigintTwice", SIGINT, SIGINT}, Signals{"SigtermThenSigint", SIGTERM, SIGINT},
                                         Signals{"SighupThenSigterm", SIGHUP, SIGTERM}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
