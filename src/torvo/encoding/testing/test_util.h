// Helpers shared by the encoding tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/arrow/test_util.h"
#include "torvo/encoding/data_block.h"

namespace torvo::encoding::testing {

template <class T>
TorvoBuffer buffer_of(const std::vector<T>& values) {
  return TorvoBuffer::from_typed_vec(values);
}

// A block without nulls whose width in bits follows from T: three uint16_t values make a block of
// 16 bits per value and 3 values.
template <class T>
DataBlock fixed_width(const std::vector<T>& values) {
  return DataBlock(
      FixedWidthDataBlock{buffer_of(values), sizeof(T) * 8, values.size(), BlockInfo()});
}

// 32-bit offsets over `data`.
inline DataBlock variable_width(const std::vector<int32_t>& offsets, std::string data) {
  // There is one more offset than values: {0, 2, 5} over "abcde" describes "ab" and "cde".
  // `offsets` must hold at least one entry, or the count wraps around to a huge number.
  return DataBlock(VariableWidthBlock{TorvoBuffer::from_vec({data.begin(), data.end()}),
                                      buffer_of(offsets), 32, offsets.size() - 1, BlockInfo()});
}

template <class T>
std::vector<T> values_of(const TorvoBuffer& buffer) {
  // Rounds down, so bytes that do not fill a whole T are dropped: 10 bytes read as int32_t give 2
  // values.
  std::vector<T> out(buffer.size() / sizeof(T));
  // Copying bytes avoids any need for the buffer to be aligned for T. The empty case is skipped
  // because the pointers may then be null, which memcpy does not allow.
  if (!out.empty()) std::memcpy(out.data(), buffer.data(), out.size() * sizeof(T));
  return out;
}

inline std::vector<uint64_t> stat_of(const DataBlock& block, Stat stat) {
  auto value = block.get_stat(stat);
  // A statistic the block does not have gives an empty vector, so a test cannot tell it from one
  // present without values.
  if (!value) return {};
  auto v = stat_values(*value);
  return {v.begin(), v.end()};
}

}  // namespace torvo::encoding::testing

// The expression fails with a TorvoError of `error_kind` whose text contains `substring`.
#define EXPECT_TORVO_ERROR(expr, error_kind, substring)                                         \
  do {                                                                                          \
    auto&& torvo_test_r_ = (expr);                                                              \
    ASSERT_FALSE(torvo_test_r_.has_value()) << "expected an error";                             \
    EXPECT_EQ(torvo_test_r_.error().kind(), (error_kind)) << torvo_test_r_.error().to_string(); \
    EXPECT_NE(torvo_test_r_.error().to_string().find(substring), std::string::npos)             \
        << torvo_test_r_.error().to_string();                                                   \
  } while (false)
