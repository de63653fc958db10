/*
 * Checks a channel by the results its two ends give: order and refusal when full, closing from
 * either end, and waking a receiver that waits.
 */
#include "platform/channel.h"
#include "platform/owned_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedQueueRefusesWhenFullAndKeepsOrder) {
  auto [tx, rx] = platform::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), platform::SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), platform::SendResult::Sent);
  // The refused 3 is not kept for later: once 1 is taken, 4 gets the free place and the receiver
  // sees 1, 2, 4.
  EXPECT_EQ(tx.try_send(3), platform::SendResult::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), platform::SendResult::Sent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), platform::RecvResult::Empty);
}

TEST(Channel, ClosingIsSeenFromBothEnds) {
  auto [tx, rx] = platform::channel<int>();
  // A copy counts as a sender of its own, so the channel closes for the receiver only when both
  // are reset.
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(7), platform::SendResult::Sent);
  tx.reset();
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), platform::RecvResult::Received);
  EXPECT_EQ(rx.try_recv(v), platform::RecvResult::Empty);  // one sender is still alive
  tx2.reset();
  EXPECT_EQ(rx.try_recv(v), platform::RecvResult::Closed);

  auto [tx3, rx3] = platform::channel<int>(1);
  rx3.reset();
  EXPECT_EQ(tx3.try_send(1), platform::SendResult::Closed);
  EXPECT_TRUE(tx3.is_closed());
}

TEST(Channel, WaitingReceiverWakesForValueOrClose) {
  auto [tx, rx] = platform::channel<int>();
  // Sends once and ends, dropping the sender.
  auto t = platform::OwnedThread::start([s = std::move(tx)](std::stop_token) mutable {
    std::this_thread::sleep_for(20ms);
    s.try_send(5);
  });
  ASSERT_TRUE(t) << t.error().text();
  int v = 0;
  EXPECT_EQ(rx.recv_for(v, 5s), platform::RecvResult::Received);
  EXPECT_EQ(v, 5);
  t->join();
  // The sender was moved into the thread, so none is left here to keep the channel open.
  EXPECT_EQ(rx.recv_for(v, 5s), platform::RecvResult::Closed);
}

}  // namespace
