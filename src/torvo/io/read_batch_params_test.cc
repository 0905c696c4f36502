/*
 * Checks how a row selection is printed, sliced, expanded into offsets and ranges, and validated
 * against a row count. Most tests walk a table of selections with the expected result beside each.
 * Slices are compared through their display text, so the slicing table also relies on to_string,
 * which has tables of its own.
 */
#include "torvo/io/read_batch_params.h"

#include <gtest/gtest.h>

namespace torvo::io {
namespace {

using P = ReadBatchParams;

// Dereferences the result unchecked, so p must be a kind that to_row_ranges accepts, not RangeFull
// or RangeFrom.
std::vector<RowRange> ranges_of(const P& p) { return *p.to_row_ranges(); }

// Copies the array into a plain vector that can be compared with a literal list.
std::vector<std::uint32_t> values_of(const RowOffsets& a) {
  return std::vector<std::uint32_t>(a->values().begin(), a->values().end());
}
// Lets the result of to_row_offsets be passed directly, as to_row_offsets_with_total returns a
// bare array. The result must hold a value.
std::vector<std::uint32_t> values_of(const Result<RowOffsets>& a) { return values_of(*a); }

// The whole text must match, so brackets, separators and the ".." of open ends are all pinned
// down.
TEST(ReadBatchParamsTest, DisplayTexts) {
  const std::pair<P, std::string> kCases[] = {
      {P::Range{2, 7}, "Range(2..7)"},
      {P::ranges({{0, 5}, {7, 9}}), "Ranges([0..5, 7..9])"},
      {P::RangeFull{}, "RangeFull"},
      {P::RangeTo{5}, "RangeTo(..5)"},
      {P::RangeFrom{5}, "RangeFrom(5..)"},
      {P::indices({4, 12}), "Indices([4, 12])"},
      {P::Indices{arrow::UInt32Array::from({1, std::nullopt})}, "Indices([1, null])"},
  };
  for (const auto& [params, text] : kCases) EXPECT_EQ(params.to_string(), text);
}

// RangeFull reads the same as in the plain form because it has no payload to put on a line of its
// own.
TEST(ReadBatchParamsTest, AlternateDisplayTexts) {
  const std::pair<P, std::string> kCases[] = {
      {P::Range{2, 7}, "Range(\n    2..7,\n)"},
      {P::ranges({{0, 2}, {5, 9}}), "Ranges(\n    [0..2, 5..9],\n)"},
      {P::RangeFull{}, "RangeFull"},
      {P::RangeTo{7}, "RangeTo(\n    ..7,\n)"},
      {P::RangeFrom{3}, "RangeFrom(\n    3..,\n)"},
      {P::Indices{arrow::UInt32Array::from({1, std::nullopt})}, "Indices(\n    [1, null],\n)"},
  };
  for (const auto& [params, text] : kCases) EXPECT_EQ(params.to_string(true), text);
}

// One table holds both slices that succeed and slices that are refused. The limits sit side by
// side: Range(10..20) at 10 for 0 rows is the empty Range(20..20), while at 11 for 0 rows it is
// refused because the offset lies past the size of 10.
TEST(ReadBatchParamsTest, Slices) {
  const struct {
    P params;
    std::uint64_t offset, length;
    std::string expected;  // display text, or the error's key phrase
  } kCases[] = {
      {P::Range{10, 20}, 5, 5, "Range(15..20)"},
      {P::Range{10, 20}, 5, 6, "Cannot slice from 5 with length 6 given a selection of size 10"},
      {P::ranges({{0, 3}, {10, 14}}), 2, 3, "Ranges([2..3, 10..12])"},
      {P::ranges({{0, 3}, {10, 14}}), 2, 6,
       "Cannot slice from 2 with length 6 given a selection of size 7"},
      {P::RangeFull{}, 7, 3, "Range(7..10)"},
      {P::RangeTo{5}, 1, 4, "Range(1..5)"},
      {P::RangeTo{5}, 1, 5, "given a selection of size 5"},
      {P::RangeFrom{6}, 1, 2, "Range(7..9)"},
      {P::Indices{arrow::UInt32Array::from({3, std::nullopt, 9})}, 1, 2, "Indices([null, 9])"},
      {P::Indices{arrow::UInt32Array::from({3, 0, 9})}, 2, 2, "given a selection of size 3"},
      // Offsets and lengths near 2^64 are refused, never wrapped into rows outside the selection.
      {P::Range{10, 20}, UINT64_MAX, 2, "Cannot slice from 18446744073709551615 with length 2"},
      {P::Range{10, 20}, 5, UINT64_MAX, "given a selection of size 10"},
      {P::Range{10, 20}, 10, 0, "Range(20..20)"},
      {P::Range{10, 20}, 11, 0, "given a selection of size 10"},
      {P::RangeTo{5}, UINT64_MAX, 1, "given a selection of size 5"},
      {P::RangeTo{5}, 2, UINT64_MAX - 1, "given a selection of size 5"},
      {P::RangeFrom{6}, UINT64_MAX - 6, 1, "given a selection of size 18446744073709551609"},
      {P::RangeFrom{6}, UINT64_MAX - 7, 1, "Range(18446744073709551614..18446744073709551615)"},
      {P::RangeFull{}, UINT64_MAX, 1, "given a selection of size 18446744073709551615"},
      {P::ranges({{0, 3}, {10, 14}}), UINT64_MAX, 1, "given a selection of size 7"},
      // No rows asked for are never missing, wherever they start.
      {P::ranges({{0, 3}, {10, 14}}), 8, 0, "Ranges([])"},
      {P::ranges({{0, 3}}), 5, 0, "Ranges([])"},
      {P::ranges({}), UINT64_MAX, 0, "Ranges([])"},
      {P::ranges({{0, 3}}), 5, 1, "Cannot slice from 5 with length 1 given a selection of size 3"},
      {P::ranges({{0, 3}, {10, 14}}), 7, 0, "Ranges([])"},
      {P::Indices{arrow::UInt32Array::from({1, 2, 3, 4})}, UINT64_MAX, 1, "given a selection of size 4"},
      {P::Indices{arrow::UInt32Array::from({1, 2, 3, 4})}, 1, UINT64_MAX, "given a selection of size 4"},
  };
  for (const auto& c : kCases) {
    auto sliced = c.params.slice(c.offset, c.length);
    // Success and failure are both reduced to a string, so an unexpected error shows its message
    // in the failure output.
    const std::string text = sliced ? sliced->to_string() : sliced.error().to_string();
    // Looks for the expected text anywhere, since an error's full text has more around the key
    // phrase.
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.params.to_string() << " -> " << text;
  }
  // A slice of indices shares the array's values.
  P indices = P::Indices{arrow::UInt32Array::from({1, 2, 3, 4})};
  auto part = indices.slice(1, 2);
  const auto& shared = std::get<P::Indices>(part->variant()).indices;
  const auto& whole = std::get<P::Indices>(indices.variant()).indices;
  // Pointer arithmetic counts elements, so the slice at offset 1 must begin exactly one value into
  // the original buffer. A copied slice would point elsewhere.
  EXPECT_EQ(shared->raw_values(), whole->raw_values() + 1);
  EXPECT_EQ(shared->length(), 2);
}

TEST(ReadBatchParamsTest, OffsetsAndRanges) {
  EXPECT_EQ(values_of(P(P::Range{3, 6}).to_row_offsets()), (std::vector<std::uint32_t>{3, 4, 5}));
  // A reversed range expands to no rows and is not an error.
  EXPECT_TRUE(values_of(P(P::Range{6, 3}).to_row_offsets()).empty());
  // The reversed piece 5..4 in the middle adds nothing and does not disturb the pieces around it.
  EXPECT_EQ(values_of(P::ranges({{0, 2}, {5, 4}, {7, 8}}).to_row_offsets()),
            (std::vector<std::uint32_t>{0, 1, 7}));
  EXPECT_EQ(values_of(P(P::RangeTo{2}).to_row_offsets()), (std::vector<std::uint32_t>{0, 1}));
  // Position 0 requires the message to begin with this text, prefix included.
  EXPECT_EQ(P(P::RangeFull{})
                .to_row_offsets()
                .error()
                .to_string()
                .find("Invalid user input: cannot materialize RangeFull"),
            0u);
  EXPECT_NE(
      P(P::RangeFrom{1}).to_row_ranges().error().to_string().find("cannot materialize RangeFrom"),
      std::string::npos);
  EXPECT_EQ(values_of(P(P::RangeFull{}).to_row_offsets_with_total(3)),
            (std::vector<std::uint32_t>{0, 1, 2}));
  // The start lies past the total, so nothing is left to list.
  EXPECT_TRUE(values_of(P(P::RangeFrom{6}).to_row_offsets_with_total(4)).empty());
  EXPECT_EQ(values_of(P(P::RangeFrom{2}).to_row_offsets_with_total(4)),
            (std::vector<std::uint32_t>{2, 3}));

  P indices = P::Indices{arrow::UInt32Array::from({3, std::nullopt, 9})};
  // The ranges follow the order of the indices, and the null comes out as row 0, the range 0..1.
  EXPECT_EQ(ranges_of(indices), (std::vector<RowRange>{{3, 4}, {0, 1}, {9, 10}}));
  EXPECT_EQ(ranges_of(P::RangeTo{4}), (std::vector<RowRange>{{0, 4}}));
  // 32-bit ranges take starts and ends modulo 2^32.
  auto wide = P(P::Range{(1ULL << 32) + 5, (1ULL << 32) + 9}).row_range_iter();
  // Both bounds lie above 2^32, and taking 2^32 off each leaves 5 and 9.
  EXPECT_EQ(*wide, (std::vector<RowRange32>{{5, 9}}));
}

TEST(ReadBatchParamsTest, ValidityForALength) {
  // The largest index is 9, so the list needs at least 10 rows: it passes for 10 and fails for 9.
  // The null counts as row 0 and does not affect either case.
  P indices = P::Indices{arrow::UInt32Array::from({3, std::nullopt, 9})};
  // The empty Range(5..5) fails for 5 rows because its start must lie below the length, yet the
  // reversed piece 9..3 passes because a list of ranges is judged by its ends alone. RangeFull
  // passes even for 0 rows.
  const struct {
    P params;
    std::uint64_t length;
    bool valid;
  } kCases[] = {
      {P::Range{5, 5}, 5, false},      {P::RangeTo{5}, 5, true},  {P::Range{0, 5}, 5, true},
      {P::RangeFrom{5}, 5, false},     {P::RangeFull{}, 0, true}, {P::ranges({{9, 3}}), 5, true},
      {P::ranges({{0, 6}}), 5, false}, {indices, 10, true},       {indices, 9, false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.params.is_valid_for_length(c.length), c.valid) << c.params.to_string();
}

}  // namespace
}  // namespace torvo::io
