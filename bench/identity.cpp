// Device identity and signed requests: cold and warm prepare, and signed polls against the local test
// service. Needs the Secret Service (run it inside scripts/services/10-secret-service.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/voice_identity.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the nearest rank in a sorted copy, leaving the caller's samples in order. Ten samples at
// 0.5 give 0.5 * 9 + 0.5 = 5, the sixth smallest. Needs at least one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  constexpr int kColdRuns = 10, kWarmRuns = 50, kPolls = 1000;
  std::printf("identity benchmark: %d cold and %d warm prepares, %d signed polls over one connection\n", kColdRuns,
              kWarmRuns, kPolls);

  std::vector<double> cold;
  for (int i = 0; i < kColdRuns; ++i) {
    // A new profile folder for each round, so that no round finds files an earlier one left there.
    test_support::TempDir profile;
    test_support::EnvGuard local("LOCALAPPDATA", profile.path().string());
    auto start = Clock::now();
    auto id = voice_identity::Identity::prepare();
    // The time is taken before the result is checked, which keeps the error handling out of the
    // figure.
    cold.push_back(ms_since(start));
    if (!id) {
      std::fprintf(stderr, "prepare failed: %s\n", id.error().text().c_str());
      return 1;
    }
  }

  test_support::TempDir profile;
  test_support::EnvGuard local("LOCALAPPDATA", profile.path().string());
  // This untimed call does the first-time work in the profile that the warm rounds and the test
  // service then share.
  if (!voice_identity::Identity::prepare()) return 1;
  std::vector<double> warm;
  for (int i = 0; i < kWarmRuns; ++i) {
    auto start = Clock::now();
    auto id = voice_identity::Identity::prepare();
    warm.push_back(ms_since(start));
    if (!id) return 1;
  }

  test_support::TestService service({profile.path()});
  if (!service.ready()) {
    std::fprintf(stderr, "the test service did not start\n");
    return 1;
  }
  // Held until main returns, because the variables must stay set while the polls run; a guard
  // local to the loop would end with its own iteration.
  std::vector<std::unique_ptr<test_support::EnvGuard>> guards;
  for (const auto& [name, value] : service.environment())
    guards.push_back(std::make_unique<test_support::EnvGuard>(name.c_str(), value));
  // Prepared again now that the service's environment is in place; this one identity then sends
  // every poll.
  auto id = voice_identity::Identity::prepare();
  if (!id) return 1;
  // The first poll opens the connection; it is not counted.
  if (!id->send("/v2/poll", json::Value::object())) return 1;
  std::vector<double> polls;
  auto all = Clock::now();
  for (int i = 0; i < kPolls; ++i) {
    auto start = Clock::now();
    auto r = id->send("/v2/poll", json::Value::object());
    polls.push_back(ms_since(start));
    if (!r) {
      std::fprintf(stderr, "poll failed: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  // Covers the whole loop, including the bookkeeping between polls, so the rate can be slightly
  // lower than the single times suggest. A total of 2 s would give 500 requests/s.
  double total_s = ms_since(all) / 1000.0;

  std::printf("prepare_cold_p50: %.2f ms\n", percentile(cold, 0.5));
  std::printf("prepare_warm_p50: %.2f ms\n", percentile(warm, 0.5));
  // With 50 samples this is the slowest run: 0.99 * 49 + 0.5 truncates to 49, the last index.
  std::printf("prepare_warm_p99: %.2f ms\n", percentile(warm, 0.99));
  std::printf("signed_poll_p50: %.3f ms\n", percentile(polls, 0.5));
  std::printf("signed_poll_p99: %.3f ms\n", percentile(polls, 0.99));
  std::printf("signed_poll_rate: %.0f requests/s\n", kPolls / total_s);
  return 0;
}
