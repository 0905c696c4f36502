/*
 * Checks on a single thread that the queue refuses items exactly at capacity, keeps FIFO order
 * over repeated laps, and destroys leftovers.
 */
#include "platform/runtime/mpmc_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace runtime {
namespace {

TEST(MpmcQueueTest, ExactCapacityAndFifoAcrossWrapAround) {
  // Capacity 1 gets two slots, so fullness there comes from the head check rather than the
  // sequence numbers.
  for (size_t capacity : {1u, 3u, 8u}) {
    MpmcQueue<std::string> queue(capacity);
    int pushed = 0, popped = 0;
    for (int round = 0; round < 5; ++round) {  // wraps the ring several times
      for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(queue.try_push(std::to_string(pushed++)));
      std::string extra = "extra";
      EXPECT_FALSE(queue.try_push(std::move(extra)));
      EXPECT_EQ(extra, "extra");  // a refused value is left alone
      EXPECT_EQ(queue.size_approx(), capacity);
      for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(queue.try_pop(), std::to_string(popped++));
      EXPECT_FALSE(queue.try_pop().has_value());
    }
  }
}

TEST(MpmcQueueTest, DestructorDestroysWhatIsLeft) {
  auto item = std::make_shared<int>(1);
  {
    MpmcQueue<std::shared_ptr<int>> queue(4);
    queue.try_push(item);
    queue.try_push(item);
    // The local pointer plus two queued copies make 3; the queue's destructor pops both, leaving
    // 1.
    EXPECT_EQ(item.use_count(), 3);
  }
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace runtime
