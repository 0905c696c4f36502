/*
 * Checks when TorvoBuffer shares storage and when it copies, along with its bounds, length and
 * width errors. Sharing is observed by comparing data pointers, and contents are compared
 * separately, so a copy with the right bytes cannot pass for a shared buffer. The skewed helper
 * supplies buffers at a known distance from an aligned address, which makes the alignment outcomes
 * predictable.
 */
#include "torvo/encoding/buffer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/arrow/test_util.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::values_of;

// A buffer over bytes 0, 1, 2, ... starting `skew` bytes past a 128-byte aligned address.
TorvoBuffer skewed(size_t length, size_t skew) {
  // The extra skew bytes are cut off again by the slice, so the result has the asked length and
  // its first byte has the value skew: skewed(16, 2) holds 2 to 17.
  std::vector<uint8_t> bytes(length + skew);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  auto base = arrow::Buffer::copy(bytes.data(), static_cast<int64_t>(bytes.size()));
  return TorvoBuffer::from_arrow_buffer(base->slice(static_cast<int64_t>(skew)));
}

TEST(TorvoBuffer, TypedViewsCopyOnlyWhenMisaligned) {
  // Skew 1 misaligns all three types, 2 misaligns the 4 and 8 byte ones, and 4 just the 8 byte
  // one.
  for (size_t skew : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(skew);
    const TorvoBuffer b = skewed(16, skew);
    ASSERT_OK_AND_ASSIGN(auto u16, b.borrow_to_typed_slice<uint16_t>());
    ASSERT_OK_AND_ASSIGN(auto u32, b.view_as_typed<uint32_t>());
    ASSERT_OK_AND_ASSIGN(auto u64, b.borrow_to_typed_slice<uint64_t>());
    ASSERT_EQ(u16.size(), 8u);
    ASSERT_EQ(u64.size(), 2u);
    // Little-endian expectation: at skew 2 the first two bytes are 2 and 3, giving 2 | 3 << 8 =
    // 770.
    EXPECT_EQ(u16[0], static_cast<uint16_t>(skew | (skew + 1) << 8));
    EXPECT_EQ(u32[1], values_of<uint32_t>(b)[1]);
    // Equal addresses mean the view shares the buffer, which must hold exactly when the skew is a
    // multiple of the width.
    EXPECT_EQ(u16.data() == reinterpret_cast<const uint16_t*>(b.data()), skew % 2 == 0);
    EXPECT_EQ(u32.data() == reinterpret_cast<const uint32_t*>(b.data()), skew % 4 == 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(u64.data()) % 8, 0u);
  }
}

TEST(TorvoBuffer, TypedViewOfUnevenLengthIsAnError) {
  const TorvoBuffer b = skewed(6, 0);
  ASSERT_OK_AND_ASSIGN(auto u16, b.borrow_to_typed_slice<uint16_t>());
  EXPECT_EQ(u16.size(), 3u);
  // 6 % 4 leaves 2, so the view is refused although the start is aligned. The two expected texts
  // differ because each caller passes its own wording to aligned_for.
  EXPECT_TORVO_ERROR(b.borrow_to_typed_slice<uint32_t>(), TorvoErrorKind::kInternal,
                     "attempt to borrow_to_typed_slice to data type of size 4 but we have 6 bytes "
                     "which isn't evenly divisible");
  EXPECT_TORVO_ERROR(b.view_as_typed<uint64_t>(), TorvoErrorKind::kInternal,
                     "attempt to view data type of size 8 but we have 6 bytes");
}

TEST(TorvoBuffer, IoBytesAreSharedWhenAlignedOrOddWidth) {
  struct Case {
    size_t skew;
    uint64_t bytes_per_value;
    bool shared;
  };
  // The base is 128-byte aligned, so the skew modulo the width decides: 8 % 16 is 8 and forces a
  // copy, 32 % 32 is 0 and shares. Width 3 is shared because it is not a power of two, and width 0
  // because it is treated as 1.
  for (Case c : {Case{1, 3, true}, Case{2, 4, false}, Case{4, 4, true}, Case{8, 16, false},
                 Case{0, 16, true}, Case{3, 1, true}, Case{1, 0, true}, Case{16, 32, false},
                 Case{32, 32, true}, Case{64, 128, false}}) {
    SCOPED_TRACE(::testing::Message() << c.skew << " " << c.bytes_per_value);
    const TorvoBuffer raw = skewed(24, c.skew);
    const TorvoBuffer io = TorvoBuffer::from_io_bytes(raw.into_arrow_buffer(), c.bytes_per_value);
    EXPECT_EQ(io.data() == raw.data(), c.shared);
    EXPECT_TRUE(io.equals(raw));
  }
}

TEST(TorvoBuffer, ConcatAll) {
  EXPECT_EQ(TorvoBuffer::concat_all({}).size(), 0u);
  const TorvoBuffer one = skewed(5, 0);
  // The list holds a copy of the handle, yet the address matches because a single input is passed
  // through without copying bytes.
  EXPECT_EQ(TorvoBuffer::concat_all({one}).data(), one.data());
  const TorvoBuffer joined =
      TorvoBuffer::concat_all({TorvoBuffer::from_vec({1, 2}), TorvoBuffer(),
                               TorvoBuffer::from_vec({3}), TorvoBuffer::from_vec({4, 5, 6})});
  EXPECT_EQ(values_of<uint8_t>(joined), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(TorvoBuffer, ZipIntoOneInterleavesRows) {
  const auto a =
      TorvoBuffer::from_typed_vec(std::vector<uint32_t>{0x04030201, 0x14131211, 0x24232221});
  const auto b = TorvoBuffer::from_vec({0xa0, 0xa1, 0xa2});
  const auto c = TorvoBuffer::from_typed_vec(std::vector<uint16_t>{0xb1b0, 0xc1c0, 0xd1d0});
  ASSERT_OK_AND_ASSIGN(TorvoBuffer zipped,
                       TorvoBuffer::zip_into_one({{a, 32}, {b, 8}, {c, 16}}, 3));
  // Each row is 4 + 1 + 2 = 7 bytes, 21 in total. The constants are written so that their
  // little-endian bytes ascend: 0x04030201 is stored as 1, 2, 3, 4.
  EXPECT_EQ(values_of<uint8_t>(zipped),
            (std::vector<uint8_t>{1,    2,    3,    4,    0xa0, 0xb0, 0xb1, 0x11, 0x12, 0x13, 0x14,
                                  0xa1, 0xc0, 0xc1, 0x21, 0x22, 0x23, 0x24, 0xa2, 0xd0, 0xd1}));
  EXPECT_TORVO_ERROR(TorvoBuffer::zip_into_one({{a, 32}, {b, 12}}, 3),
                     TorvoErrorKind::kInvalidInput,
                     "only supports full-byte buffers currently and received a buffer with 12 "
                     "bits per value");
  // Four rows of 4 bytes need 16, but the first column holds 12.
  EXPECT_TORVO_ERROR(TorvoBuffer::zip_into_one({{a, 32}, {b, 8}}, 4), TorvoErrorKind::kInternal,
                     "too few");
  // Without columns the row size is 0, so the result is empty even for 10 rows.
  ASSERT_OK_AND_ASSIGN(TorvoBuffer none, TorvoBuffer::zip_into_one({}, 10));
  EXPECT_EQ(none.size(), 0u);
}

TEST(TorvoBuffer, SliceBytesSharesAndChecksBounds) {
  const TorvoBuffer b = skewed(10, 0);
  ASSERT_OK_AND_ASSIGN(TorvoBuffer mid, b.slice_bytes(3, 4));
  EXPECT_EQ(mid.data(), b.data() + 3);
  EXPECT_EQ(mid.size(), 4u);
  // A zero-length slice exactly at the end is valid; 8 + 3 = 11 below is one past it.
  ASSERT_OK_AND_ASSIGN(TorvoBuffer end, b.slice_bytes(10, 0));
  EXPECT_EQ(end.size(), 0u);
  EXPECT_TORVO_ERROR(b.slice_bytes(8, 3), TorvoErrorKind::kInternal,
                     "the offset + length of the sliced Buffer cannot exceed the existing length");
  EXPECT_TORVO_ERROR(b.slice_bytes(UINT64_MAX, 2), TorvoErrorKind::kInternal, "cannot exceed");
}

TEST(TorvoBuffer, WrapsVectorsAndSharedValuesWithoutCopy) {
  std::vector<uint64_t> values = {1, 2, 3};
  // Taken before the move, since a moved vector hands over its allocation and the address must
  // survive into the buffer.
  const uint64_t* where = values.data();
  const TorvoBuffer typed = TorvoBuffer::from_typed_vec(std::move(values));
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(typed.data()), where);
  EXPECT_EQ(typed.size(), 24u);
  auto shared = std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{7, 8});
  const TorvoBuffer wrapped = TorvoBuffer::from_shared_values(shared);
  EXPECT_EQ(reinterpret_cast<const int32_t*>(wrapped.data()), shared->data());
  // One reference is held here and one by the buffer; a higher count would mean that wrapping left
  // an extra one behind.
  EXPECT_EQ(shared.use_count(), 2);
  const arrow::BufferRef arrow_side = wrapped.into_arrow_buffer();
  EXPECT_EQ(TorvoBuffer::from_arrow_buffer(arrow_side).data(), wrapped.data());
}

}  // namespace
}  // namespace torvo::encoding
