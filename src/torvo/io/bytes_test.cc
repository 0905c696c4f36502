#include "torvo/io/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/aligned_alloc.h"

namespace torvo::io {
namespace {

// Read buffers of every size keep the heap buffers' promises, whichever way they are made: the
// alignment, the capacity with its tail zeroed past the size, and the bytes kept by the frozen
// form once the writer is gone.
TEST(MutableBytesTest, BuffersOfEverySizeAreAlignedPaddedWithZerosAndKeptWhenFrozen) {
  const std::size_t kib = 1024;
  for (std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                           std::size_t{4095}, 256 * kib - 1, 256 * kib, 256 * kib + 1,
                           4096 * kib + 3}) {
    std::vector<Bytes> frozen;
    for (int round = 0; round < 3; ++round) {  // buffers that are live together never overlap
      MutableBytes m;
      ASSERT_TRUE(MutableBytes::try_allocate(size, m)) << size;
      ASSERT_EQ(m.size(), size);
      ASSERT_TRUE(base::is_aligned(m.data(), base::kBufferAlignment)) << size;
      const std::size_t capacity = base::aligned_capacity(size);
      for (std::size_t i = size; i < capacity; ++i) {
        ASSERT_EQ(m.data()[i], 0) << size << " at " << i;
      }
      std::memset(m.data(), 'a' + round, size);
      const std::uint8_t* data = m.data();
      frozen.push_back(std::move(m).freeze());
      EXPECT_EQ(frozen.back().data(), data) << size;
    }
    for (int round = 0; round < 3; ++round) {
      const Bytes& b = frozen[static_cast<std::size_t>(round)];
      ASSERT_EQ(b.size(), size);
      EXPECT_EQ(b.data()[0], 'a' + round) << size;
      EXPECT_EQ(b.data()[size - 1], 'a' + round) << size;
    }
  }
  MutableBytes empty;
  ASSERT_TRUE(MutableBytes::try_allocate(0, empty));
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(std::move(empty).freeze().size(), 0u);
}

}  // namespace
}  // namespace torvo::io
