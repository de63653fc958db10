/*
 * Checks that an OwnedThread never outlives its owner: dropping or replacing one requests a stop
 * through the token and waits for the body to end. The bodies report through atomics that the test
 * thread reads, and finished() is checked before and after they return.
 */
#include "platform/owned_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/subprocess.h"

namespace {

using platform::OwnedThread;

// A body that runs until it is asked to stop, and says when it has ended.
auto until_stopped(std::atomic<int>& ended) {
  return [&ended](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted only after the loop has seen the stop, so a count read right after an assignment or
    // a scope's end proves that the body was waited for.
    ++ended;
  };
}

TEST(OwnedThread, DroppingOrReplacingItStopsTheThreadAndWaitsForIt) {
  std::atomic<int> ended{0};
  {
    auto first = OwnedThread::start(until_stopped(ended));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->finished());
    // Replacing the first ends it before the assignment returns.
    *first = std::move(OwnedThread::start(until_stopped(ended)).value());
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(first->finished());
  }
  EXPECT_EQ(ended, 2) << "dropping returned before the body ended";
}

TEST(OwnedThread, FinishedOnceTheBodyHasReturned) {
  EXPECT_TRUE(OwnedThread().finished()) << "nothing started: nothing to wait for";
  std::atomic<bool> go{false};
  auto t = OwnedThread::start([&go](std::stop_token) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->finished());
  // This body ignores its stop token, so only the flag lets it end.
  go = true;
  EXPECT_TRUE(test_support::wait_until([&] { return t->finished(); }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(1)));
  t->join();
  EXPECT_TRUE(t->finished());
}

}  // namespace
