#include "torvo/index/checksum.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace torvo::index {
namespace {

// The bytes a row's checksum covers, written out by hand: for each array of the row a validity
// byte, then (when valid) a boolean's byte, a binary value's 64-bit length and bytes, or a
// fixed-width value's bytes. Checksums are stored in index files, so this layout must not move.
class Stream {
 public:
  Stream& null() { return byte(0); }
  Stream& boolean(bool b) { return byte(1).byte(b ? 1 : 0); }
  Stream& text(std::string_view s) {
    byte(1);
    const uint64_t len = s.size();
    raw(&len, sizeof len);
    raw(s.data(), s.size());
    return *this;
  }
  template <class T>
  Stream& fixed(T v) {
    byte(1);
    raw(&v, sizeof v);
    return *this;
  }
  uint64_t digest(uint64_t seed = 0) const { return XXH64(bytes_.data(), bytes_.size(), seed); }

 private:
  Stream& byte(uint8_t b) { return raw(&b, 1); }
  Stream& raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), c, c + n);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

TEST(ChecksumRowsTest, CoversEachRowsValidityAndValueBytesInRowOrder) {
  const std::string long_value(20000, 'x');  // longer than any staging buffer
  struct Case {
    const char* name;
    std::vector<arrow::ArrayRef> arrays;
    int64_t offset, length;
    uint64_t seed;
    Stream expected;
  };
  std::vector<Case> cases;
  cases.push_back({"int32 with a null",
                   {arrow::Int32Array::from({7, std::nullopt, -3})},
                   0, 3, 0,
                   Stream().fixed<int32_t>(7).null().fixed<int32_t>(-3)});
  cases.push_back({"float64 from a row offset, with a seed",
                   {arrow::Float64Array::from({1.5, 2.5, -0.0, 4.0})},
                   1, 2, 42,
                   Stream().fixed(2.5).fixed(-0.0)});
  cases.push_back({"booleans",
                   {arrow::BooleanArray::from({true, std::nullopt, false})},
                   0, 3, 0,
                   Stream().boolean(true).null().boolean(false)});
  cases.push_back({"utf8 beside uint64, interleaved per row",
                   {arrow::StringArray::from({"run-a", std::nullopt, ""}),
                    arrow::UInt64Array::from({10, 11, 12})},
                   0, 3, 0,
                   Stream().text("run-a").fixed<uint64_t>(10).null().fixed<uint64_t>(11).text("")
                       .fixed<uint64_t>(12)});
  cases.push_back({"large utf8, binary and large binary with a value past the buffer",
                   {arrow::LargeStringArray::from({"a", long_value}),
                    arrow::BinaryArray::from({std::string_view("\0\1", 2), std::nullopt}),
                    arrow::LargeBinaryArray::from({long_value, "z"})},
                   0, 2, 0,
                   Stream().text("a").text(std::string_view("\0\1", 2)).text(long_value)
                       .text(long_value).null().text("z")});
  cases.push_back({"sliced arrays count from their own window",
                   {arrow::Int64Array::from({1, 2, 3, 4, 5})->slice(2, 3),
                    arrow::StringArray::from({"p", "q", "r", "s", "t"})->slice(2, 3)},
                   1, 2, 0,
                   Stream().fixed<int64_t>(4).text("s").fixed<int64_t>(5).text("t")});
  {
    // Many small values: the digest must not depend on where the input is cut into updates.
    std::vector<std::optional<int16_t>> values;
    Stream expected;
    for (int i = 0; i < 9000; ++i) {
      if (i % 7 == 0) {
        values.push_back(std::nullopt);
        expected.null();
      } else {
        values.push_back(static_cast<int16_t>(i));
        expected.fixed(static_cast<int16_t>(i));
      }
    }
    cases.push_back({"thousands of rows", {arrow::Int16Array::from(values)}, 0, 9000, 5,
                     expected});
  }
  {
    // Fixed widths without nulls, from a sliced window and a row offset: rows that straddle
    // the staging buffer's end are written whole either side of it.
    std::vector<std::optional<int64_t>> wide;
    std::vector<std::optional<uint32_t>> mid;
    std::vector<std::optional<int16_t>> narrow;
    for (int i = 0; i < 9001; ++i) {
      wide.push_back(int64_t{i} * 1'000'003 - 7);
      mid.push_back(static_cast<uint32_t>(i * 31));
      narrow.push_back(static_cast<int16_t>(-i));
    }
    Stream expected;
    for (int i = 3; i < 9001; ++i) {
      expected.fixed(*wide[i]).fixed(*mid[i - 1]).fixed(*narrow[i - 1]);
    }
    cases.push_back({"thousands of rows of three widths without nulls",
                     {arrow::Int64Array::from(wide)->slice(1, 9000), arrow::UInt32Array::from(mid),
                      arrow::Int16Array::from(narrow)},
                     2, 8998, 11, expected});
  }
  {
    // Two 8-byte columns, as a B-tree page holds: from a sliced key column and a row offset,
    // across more than one staging buffer.
    std::vector<std::optional<double>> keys;
    std::vector<std::optional<uint64_t>> ids;
    for (int i = 0; i < 1500; ++i) {
      keys.push_back(i * 0.25 - 3.0);
      ids.push_back((uint64_t{7} << 32) + static_cast<uint64_t>(i) * 3);
    }
    Stream expected;
    for (int i = 2; i < 1500; ++i) expected.fixed(*keys[i]).fixed(*ids[i - 1]);
    cases.push_back({"thousands of rows of two 8-byte columns",
                     {arrow::Float64Array::from(keys)->slice(1, 1499),
                      arrow::UInt64Array::from(ids)},
                     1, 1498, 3, expected});
  }
  cases.push_back({"no rows", {arrow::Int32Array::from({1, 2})}, 1, 0, 9, Stream()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checksum_rows(c.arrays, c.offset, c.length, c.seed), c.expected.digest(c.seed));
  }
}

TEST(ChecksumRowsTest, ADifferentValueOrNullGivesADifferentChecksum) {
  const auto base = checksum_rows({{arrow::StringArray::from({"a", "b"})}}, 0, 2);
  EXPECT_NE(base, checksum_rows({{arrow::StringArray::from({"a", "c"})}}, 0, 2));
  EXPECT_NE(base, checksum_rows({{arrow::StringArray::from({"a", std::nullopt})}}, 0, 2));
  // Moving a byte from one value to the next is seen through the lengths.
  EXPECT_NE(base, checksum_rows({{arrow::StringArray::from({"ab", ""})}}, 0, 2));
}

}  // namespace
}  // namespace torvo::index
