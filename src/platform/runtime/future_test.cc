/*
 * Exercises the one-shot channel from both ends: a value, a dropped sender, a dropped receiver, a
 * timeout and a shared outcome. Tests that need a second thread use std::jthread, whose destructor
 * joins, so no thread outlives the locals it uses.
 */
#include "platform/runtime/future.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace runtime {
namespace {

using std::chrono::milliseconds;

TEST(FutureTest, ValueCrossesThreads) {
  auto [sender, receiver] = oneshot<std::unique_ptr<int>>();
  std::jthread producer(
      [p = std::move(sender)]() mutable { p.set_value(std::make_unique<int>(7)); });
  JoinResult<std::unique_ptr<int>> got = receiver.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  EXPECT_FALSE(receiver.valid());
}

TEST(FutureTest, DroppedSenderIsAnErrorNotAHang) {
  auto [sender, receiver] = oneshot<int>();
  std::jthread dropper([p = std::move(sender)] {});  // drops the promise unused
  JoinResult<int> got = receiver.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_sender_dropped());
  EXPECT_EQ(got.error().to_string(), "sender dropped");
}

TEST(FutureTest, DroppedSenderAfterValueKeepsValue) {
  auto [sender, receiver] = oneshot<void>();
  // Storing the value also resets the sender's state pointer, so the promise moved and destroyed
  // next has nothing left to abandon.
  sender.set_value();
  { Promise<void> gone = std::move(sender); }
  EXPECT_TRUE(receiver.get().has_value());
}

TEST(FutureTest, MoveAssignedPromiseAbandonsItsOldFuture) {
  Promise<int> first;
  Future<int> first_future = first.get_future();
  Promise<int> second;
  Future<int> second_future = second.get_future();
  // Move assignment abandons the old state first, completing first_future with sender_dropped,
  // then adopts second's state; the 2 set below therefore reaches second_future.
  first = std::move(second);
  first.set_value(2);
  EXPECT_TRUE(first_future.get().error().is_sender_dropped());
  EXPECT_EQ(second_future.get().value(), 2);
}

TEST(FutureTest, SenderSeesDroppedReceiver) {
  auto [sender, receiver] = oneshot<int>();
  EXPECT_FALSE(sender.is_closed());
  { Future<int> gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  sender.set_value(1);  // harmless
}

TEST(FutureTest, GetForTimesOutAndStaysUsable) {
  auto [sender, receiver] = oneshot<int>();
  EXPECT_FALSE(receiver.get_for(milliseconds(1)).has_value());
  EXPECT_TRUE(receiver.valid());
  EXPECT_FALSE(receiver.ready());
  sender.set_value(5);
  EXPECT_TRUE(receiver.ready());
  // A zero timeout still succeeds because the ready flag is checked before the deadline.
  auto got = receiver.get_for(milliseconds(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 5);
}

TEST(FutureTest, SharedFutureGivesEveryHolderTheSameOutcome) {
  auto [sender, receiver] = oneshot<std::string>();
  // share() moves the state out without marking the receiver dropped.
  SharedFuture<std::string> shared = std::move(receiver).share();
  std::vector<std::jthread> readers;
  std::atomic<int> matches{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([copy = shared, &matches] {
      if (copy.get().value() == "ready") ++matches;
    });
  }
  // Must come before the joins below: the readers block in get() until the outcome is stored.
  sender.set_value("ready");
  // Destroying the jthreads joins them, so all four increments are done before matches is read.
  readers.clear();
  EXPECT_EQ(matches.load(), 4);
  EXPECT_EQ(shared.get().value(), "ready");
}

TEST(FutureTest, ErrorTexts) {
  const struct {
    JoinError error;
    std::string text;
  } cases[] = {
      {JoinError::panicked("boom"), "task panicked with message \"boom\""},
      {JoinError::cancelled(), "task was cancelled"},
      {JoinError::sender_dropped(), "sender dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(FutureTest, ReadyFuture) {
  // The promise dies inside make_ready_future; the future's own reference keeps the completed
  // state alive.
  Future<int> f = make_ready_future(3);
  EXPECT_TRUE(f.ready());
  EXPECT_EQ(f.get().value(), 3);
}

}  // namespace
}  // namespace runtime
