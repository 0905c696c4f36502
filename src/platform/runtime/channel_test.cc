/*
 * Checks how two kinds of channel behave as their ends come and go. In the unbounded one, queued
 * values outlive their senders and a close(), but not the receiver's destruction. The watch
 * channel keeps one value with a version, and each receiver compares that version with the last it
 * has seen. Ends are dropped by assigning an empty one or by moving them into a short-lived scope
 * or thread.
 */
#include "platform/runtime/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/watch.h"

namespace runtime {
namespace {

using std::chrono::milliseconds;

TEST(UnboundedChannelTest, DrainsQueuedValuesThenReportsTheEnd) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)).has_value());
  UnboundedSender<std::unique_ptr<int>> copy = tx;
  // The assignment swaps the state into its by-value parameter, whose destructor takes the sender
  // count from 2 to 1; the copy keeps the channel open.
  tx = {};
  EXPECT_EQ(rx.try_recv().value() != nullptr, true);
  EXPECT_EQ(*rx.recv().value(), 1);
  copy = {};  // last sender gone, one value still queued
  EXPECT_EQ(*rx.recv().value(), 2);
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kDisconnected);
}

TEST(UnboundedChannelTest, TryRecvAndTimeoutOnAnEmptyChannel) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
  // The sender is still alive, so the wait runs its full time and reports empty, not disconnected.
  EXPECT_EQ(rx.recv_for(milliseconds(1)).error(), TryRecvError::kEmpty);
  (void)tx.send(4);
  EXPECT_EQ(rx.recv_for(milliseconds(1)).value(), 4);
}

TEST(UnboundedChannelTest, SendToAClosedReceiverHandsTheValueBack) {
  auto [tx, rx] = unbounded_channel<std::string>();
  (void)tx.send("kept");
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send("refused");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value, "refused");
  EXPECT_EQ(rx.recv().value(), "kept");  // queued before the close
  { UnboundedReceiver<std::string> gone = std::move(rx); }
  EXPECT_FALSE(tx.send("after drop").has_value());
}

TEST(UnboundedChannelTest, DroppedReceiverFreesQueuedValues) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  (void)tx.send(token);
  (void)tx.send(token);
  // The local token plus the two copies in the queue.
  EXPECT_EQ(token.use_count(), 3);
  { UnboundedReceiver<std::shared_ptr<int>> gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);  // though a sender still holds the channel
  EXPECT_TRUE(tx.is_closed());
}

TEST(UnboundedChannelTest, BlockedReceiverWakesWhenLastSenderLeaves) {
  auto [tx, rx] = unbounded_channel<int>();
  std::jthread receiver([&rx] { EXPECT_FALSE(rx.recv().has_value()); });
  // The move leaves tx without state, so this thread's closure holds the only sender and its end
  // brings the count to zero. The receiver may already be blocked or may not have called recv()
  // yet; both ways end in nullopt.
  std::jthread producer([t = std::move(tx)] {});
}

TEST(WatchTest, ReceiversSeeTheLatestValueAndVersion) {
  auto [tx, rx] = watch_channel<std::string>("initial");
  EXPECT_EQ(rx.borrow(), "initial");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  tx.send("a");
  tx.send("b");  // "a" is skipped: a watch keeps only the latest
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.version(), 2u);
  // Returns at once because version 2 is unseen, and marks it seen.
  ASSERT_TRUE(rx.wait_for_change().has_value());
  EXPECT_EQ(rx.borrow(), "b");
  EXPECT_FALSE(rx.has_changed());

  WatchReceiver<std::string> late = tx.subscribe();  // joins at the current version
  EXPECT_FALSE(late.has_changed());
  WatchReceiver<std::string> copy = rx;
  EXPECT_EQ(tx.receiver_count(), 3u);
  // A false return publishes nothing, so the version stays 2; the true return below makes it 3.
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_TRUE(tx.send_if_modified([](std::string& v) {
    v += "!";
    return true;
  }));
  EXPECT_EQ(copy.borrow_and_update(), "b!");
  EXPECT_EQ(copy.seen_version(), 3u);
  EXPECT_TRUE(late.has_changed());
}

TEST(WatchTest, WaitEndsWithClosedOnceTheSenderIsGone) {
  auto [tx, rx] = watch_channel<int>(0);
  tx.send(1);
  std::jthread dropper([t = std::move(tx)] {});
  dropper.join();
  // The unseen change is still delivered, then the closed state.
  ASSERT_TRUE(rx.wait_for_change().has_value());
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.wait_for_change().has_value());
  EXPECT_FALSE(rx.wait_for_change_for(milliseconds(1)).has_value());
}

TEST(WatchTest, WaiterWakesOnSendAndTimesOutWithout) {
  auto [tx, rx] = watch_channel<int>(0);
  // A timeout is a successful result holding false, whereas a closed channel gives no value at
  // all.
  EXPECT_EQ(rx.wait_for_change_for(milliseconds(1)).value(), false);
  std::jthread sender([&tx] { tx.send(9); });
  ASSERT_TRUE(rx.wait_for_change().has_value());
  EXPECT_EQ(rx.borrow(), 9);
}

}  // namespace
}  // namespace runtime
