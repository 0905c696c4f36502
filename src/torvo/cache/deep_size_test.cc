/*
 * Checks the byte counts that deep-size measurement gives for owned memory, shared parts and null
 * handles, and that cache weights are built from them. Expected values are written as sizeof terms
 * plus payload bytes, so they hold whatever the object sizes are. What matters throughout is which
 * DeepSizeContext a measurement uses: parts reached within one context count once, while separate
 * measurements count them again.
 */
#include "torvo/cache/deep_size.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/cache/test_values.h"
#include "torvo/cache/torvo_cache.h"

namespace torvo {
namespace {

using testing::Blob;
using testing::blob_weight;

// Two handles to one part, as copies of a manifest share its fragment list.
struct TwoViews {
  std::shared_ptr<const Blob> left;
  std::shared_ptr<const Blob> right;
  // Both handles are measured in the same context; that is what makes the second one add 0 when
  // they point to one Blob.
  std::uint64_t deep_size_within(DeepSizeContext& ctx) const {
    // The qualification is needed: inside the struct the member of the same name hides the free
    // function.
    return torvo::deep_size_within(left, ctx) + torvo::deep_size_within(right, ctx);
  }
};

TEST(DeepSizeTest, OwnedMemoryCountsByCapacity) {
  std::vector<std::uint32_t> reserved;
  reserved.reserve(10);
  reserved.push_back(1);
  const std::string short_text = "abc";  // stored inside the string object
  const std::string long_text(100, 'x');
  std::vector<std::string> texts = {short_text, long_text};
  const std::optional<std::string> some = long_text;
  const std::optional<std::string> none;
  const std::map<int, std::string> map = {{1, long_text}};
  const std::unique_ptr<Blob> owned = std::make_unique<Blob>(64);

  // One context can serve all these checks because none of the values holds a shared_ptr, so
  // nothing is remembered from one line to the next.
  DeepSizeContext ctx;
  // Room for 10 elements of 4 bytes gives 40, though only one element is stored.
  EXPECT_EQ(deep_size_within(reserved, ctx), 40u);
  EXPECT_EQ(deep_size_within(short_text, ctx), 0u);
  EXPECT_EQ(deep_size_within(long_text, ctx), long_text.capacity() + 1);
  // Two string objects in the vector's buffer, plus the heap block of the long one; the short one
  // adds nothing.
  EXPECT_EQ(deep_size_within(texts, ctx), 2 * sizeof(std::string) + long_text.capacity() + 1);
  EXPECT_EQ(deep_size_within(some, ctx), long_text.capacity() + 1);
  EXPECT_EQ(deep_size_within(none, ctx), 0u);
  // One tree node: a 32-byte header, the key and value pair, then the heap text that the value
  // owns.
  EXPECT_EQ(deep_size_within(map, ctx),
            32 + sizeof(std::pair<const int, std::string>) + long_text.capacity() + 1);
  EXPECT_EQ(deep_size_within(owned, ctx), sizeof(Blob) + 64);
  EXPECT_EQ(deep_size(reserved), sizeof(reserved) + 40);
}

TEST(DeepSizeTest, SharedPartCountsOncePerMeasurement) {
  auto part = std::make_shared<const Blob>(500);
  const TwoViews both{part, part};
  EXPECT_EQ(deep_size(both), sizeof(TwoViews) + sizeof(Blob) + 500);
  const TwoViews distinct{part, std::make_shared<const Blob>(500)};
  // Equal contents do not merge: parts are told apart by address, so two Blobs of 500 bytes count
  // twice.
  EXPECT_EQ(deep_size(distinct), sizeof(TwoViews) + 2 * (sizeof(Blob) + 500));

  // Two entries sharing the part each count it: each weight is its own measurement.
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  // Each entry gets its own copy of the TwoViews object, but all the copies point to the one Blob.
  cache.insert("a", std::make_shared<const TwoViews>(both));
  cache.insert("b", std::make_shared<const TwoViews>(both));
  EXPECT_EQ(cache.total_weight(),
            2 * (sizeof(std::shared_ptr<const TwoViews>) + sizeof(TwoViews) + sizeof(Blob) + 500));
  EXPECT_EQ(blob_weight(500), sizeof(std::shared_ptr<const Blob>) + sizeof(Blob) + 500);
}

TEST(DeepSizeTest, NullSharedHandleCountsNothing) {
  // A null handle returns 0 before its address is recorded, so the second null is no special case.
  const TwoViews empty{nullptr, nullptr};
  EXPECT_EQ(deep_size(empty), sizeof(TwoViews));
}

}  // namespace
}  // namespace torvo
