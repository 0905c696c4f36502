/*
 * Tests the layout, sharing and lifetime of buffers: aligned starts and rounded capacities, slices
 * over one allocation, wrapped foreign memory, and the hand-over from a growable builder to an
 * immutable buffer without a copy.
 */
#include "platform/arrow/buffer.h"

#include <gtest/gtest.h>

namespace arrow {
namespace {

TEST(BufferTest, AllocationsAreAlignedWithRoundedCapacity) {
  // 63, 64 and 65 sit on both sides of the 64-byte rounding step.
  for (int64_t size : {1, 63, 64, 65, 1000, 4096}) {
    BufferRef b = Buffer::copy(std::string(static_cast<size_t>(size), 'x'));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % 128, 0u) << size;
    EXPECT_EQ(b->allocation_capacity() % 64, 0) << size;
    EXPECT_GE(b->allocation_capacity(), size);
    EXPECT_EQ(b->allocation_start(), b->data());
  }
}

TEST(BufferTest, SlicesShareTheAllocation) {
  BufferRef b = Buffer::copy(std::string_view("0123456789"));
  BufferRef s = b->slice(3, 4);
  EXPECT_EQ(s->to_string_view(), "3456");
  EXPECT_EQ(s->data(), b->data() + 3);
  EXPECT_EQ(s->allocation_start(), b->allocation_start());
  EXPECT_EQ(s->allocation_capacity(), b->allocation_capacity());
  b.reset();  // the slice alone keeps the bytes alive
  EXPECT_EQ(s->to_string_view(), "3456");
  EXPECT_EQ(s->slice(2)->to_string_view(), "56");
  EXPECT_EQ(s->slice(3, 100)->size(), 1);  // clamped
}

TEST(BufferTest, WrapKeepsTheOwnerAliveAndCopiesOnlyWhenMisaligned) {
  auto owner = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{1, 2, 3, 4});
  // The weak pointer watches the vector's lifetime without extending it.
  std::weak_ptr<std::vector<uint64_t>> weak = owner;
  const auto* base = reinterpret_cast<const uint8_t*>(owner->data());
  BufferRef wrapped = Buffer::wrap(base, 32, owner);
  BufferRef aligned = Buffer::wrap_aligned(base + 8, 8, owner, 8);
  // A vector of uint64_t starts on an 8-byte boundary, so base + 1 cannot be a multiple of 8.
  BufferRef misaligned = Buffer::wrap_aligned(base + 1, 8, owner, 8);
  owner.reset();
  // `wrapped` and `aligned` still hold the vector here, which also keeps `base` readable for the
  // comparisons below.
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(wrapped->data(), base);
  EXPECT_EQ(aligned->data(), base + 8);     // no copy
  EXPECT_NE(misaligned->data(), base + 1);  // copied
  EXPECT_EQ(reinterpret_cast<uintptr_t>(misaligned->data()) % 8, 0u);
  EXPECT_EQ(std::memcmp(misaligned->data(), base + 1, 8), 0);
  EXPECT_EQ(wrapped->data_as<uint64_t>()[3], 4u);
  wrapped.reset(), aligned.reset(), misaligned.reset();
  // With the wrapping buffers gone nothing else may hold the vector, or wrap() would leak its
  // owner.
  EXPECT_TRUE(weak.expired());
}

TEST(MutableBufferTest, GrowsKeepingContentAndHandsOverWithoutCopy) {
  MutableBuffer m;
  for (int i = 0; i < 1000; ++i) m.append_value<int32_t>(i);
  // 4000 bytes of integers plus 3 make 4003, not a multiple of 64, so there is padding to check
  // after finish().
  m.append_fill(0xAB, 3);
  EXPECT_EQ(m.size(), 4003);
  EXPECT_EQ(m.capacity() % 64, 0);
  // Taken before finish(), which empties the builder, to show that the same block is handed over.
  const uint8_t* before = m.data();
  BufferRef b = m.finish();
  EXPECT_EQ(b->data(), before);
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(b->data_as<int32_t>()[999], 999);
  EXPECT_EQ(b->data()[4002], 0xAB);
  // Padding after the data is zeroed.
  for (int64_t i = b->size(); i < b->allocation_capacity(); ++i) EXPECT_EQ(b->data()[i], 0);

  // The six values are 1.5, three times -1.0, then 7 and 8, so index 3 is the last repeated one
  // and index 5 the end.
  TypedBufferBuilder<double> t(2);
  t.append(1.5), t.append_n(3, -1.0);
  const double more[] = {7, 8};
  t.append(more, 2);
  EXPECT_EQ(t.length(), 6);
  BufferRef d = t.finish();
  EXPECT_EQ(d->span<double>().size(), 6u);
  EXPECT_EQ(d->span<double>()[3], -1.0);
  EXPECT_EQ(d->span<double>()[5], 8.0);
  EXPECT_EQ(Buffer::empty()->size(), 0);
  EXPECT_NE(Buffer::empty()->data(), nullptr);
}

}  // namespace
}  // namespace arrow
