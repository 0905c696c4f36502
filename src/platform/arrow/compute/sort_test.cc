/*
 * Checks sorting, run detection and min/max mostly against slow references that look at one scalar
 * or one pair of rows at a time. Shared sample arrays cover the types, and each is also used
 * sliced so that offsets are exercised. Tables written by hand pin down the order rules a
 * reference could share a mistake about, such as NaN, signed zero, byte order and nulls. One
 * larger random input reaches the radix and bounded-heap paths.
 */
#include "platform/arrow/compute/sort.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/min_max.h"
#include "platform/arrow/test_util.h"

namespace arrow::compute {
namespace {

using testing::sample_arrays;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sorted positions must not contain nulls, so that is checked on each conversion before the raw
// values are copied.
std::vector<uint32_t> to_vector(const UInt32Array& a) {
  EXPECT_EQ(a.null_count(), 0);
  return {a.values().begin(), a.values().end()};
}

// Nested types have no defined order and are left out of the comparison loops. Any type not listed
// counts as orderable, so a new sample type is tested by default.
bool orderable(const DataType& t) {
  switch (t.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kFixedSizeList:
    case TypeId::kStruct:
    case TypeId::kMap:
      return false;
    default:
      return true;
  }
}

// Reference order: a stable sort of the row numbers comparing one scalar at a time.
std::vector<uint32_t> reference_sort(const Array& a, const SortOptions& o,
                                     std::optional<int64_t> limit) {
  std::vector<Scalar> values;
  // Scalars are extracted once up front, so the comparator does not rebuild them for each
  // comparison.
  for (int64_t i = 0; i < a.length(); ++i) values.push_back(Scalar::from_array(a, i).value());
  std::vector<uint32_t> rows(static_cast<size_t>(a.length()));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
  std::stable_sort(rows.begin(), rows.end(), [&](uint32_t x, uint32_t y) {
    const Scalar& vx = values[x];
    const Scalar& vy = values[y];
    // Null placement depends on nulls_first alone and ignores descending. Two nulls compare as
    // equal, so stable_sort keeps them in row order.
    if (vx.is_null() != vy.is_null()) return vx.is_null() == o.nulls_first;
    if (vx.is_null()) return false;
    const int c = compare_scalars(vx, vy);
    // Descending swaps the test instead of reversing the result, which keeps equal values in
    // ascending row order.
    return o.descending ? c > 0 : c < 0;
  });
  // The reference sorts fully and then truncates, which is exactly what a limited sort promises to
  // equal.
  if (limit && static_cast<size_t>(*limit) < rows.size()) rows.resize(static_cast<size_t>(*limit));
  return rows;
}

TEST(SortToIndicesTest, EveryOrderableTypeMatchesAStableReferenceSort) {
  for (const auto& sample : sample_arrays()) {
    if (!orderable(sample.array->type())) continue;
    const ArrayRef& a = sample.array;
    // The middle slice drops the first and last row to give a non-zero offset, so the samples need
    // at least two rows. The last slice is empty.
    for (const ArrayRef& input : {a, a->slice(1, a->length() - 2), a->slice(0, 0)}) {
      for (bool descending : {false, true}) {
        for (bool nulls_first : {false, true}) {
          // The limits cover no limit, an empty result, a partial selection, and 100, which for
          // shorter inputs must behave like a full sort.
          for (std::optional<int64_t> limit :
               {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(2),
                std::optional<int64_t>(100)}) {
            SCOPED_TRACE(fmt::format("{} len {} desc {} nulls_first {} limit {}", sample.name,
                                     input->length(), descending, nulls_first,
                                     limit ? *limit : -1));
            const SortOptions o{descending, nulls_first};
            ASSERT_OK_AND_ASSIGN(auto out, sort_to_indices(*input, o, limit));
            EXPECT_EQ(to_vector(*out), reference_sort(*input, o, limit));
          }
        }
      }
    }
  }
}

TEST(SortToIndicesTest, FloatsUseTotalOrder) {
  // Holds both NaN signs, both zeros and both infinities, so each step of the total order is
  // tested once.
  auto values = Float64Array::from({1.0, kNaN, -0.0, std::nullopt, kInf, 0.0, -kInf, -kNaN, -1.0});
  ASSERT_OK_AND_ASSIGN(auto asc, sort_to_indices(*values, {false, false}));
  // -NaN < -inf < -1 < -0 < +0 < 1 < +inf < NaN, then the null.
  EXPECT_EQ(to_vector(*asc), (std::vector<uint32_t>{7, 6, 8, 2, 5, 0, 4, 1, 3}));
  ASSERT_OK_AND_ASSIGN(auto top, sort_to_indices(*values, {true, false}, 2));
  // Descending with a limit of 2 gives +NaN (row 1) and then +inf (row 4). The null does not
  // appear, because nulls_first is false and the valid rows fill the limit.
  EXPECT_EQ(to_vector(*top), (std::vector<uint32_t>{1, 4}));
}

TEST(SortToIndicesTest, StringsCompareBytesAndDescendingStaysStable) {
  // In UTF-8 "é" starts with byte 0xC3, above "z" (0x7A), so it sorts last only if bytes are
  // compared as unsigned. The empty string is a valid value and sorts below all others, but it is
  // not a null.
  auto values = StringArray::from({"b", "é", "a", "z", "b", "", std::nullopt, "a"});
  ASSERT_OK_AND_ASSIGN(auto asc, sort_to_indices(*values));  // nulls first by default
  EXPECT_EQ(to_vector(*asc), (std::vector<uint32_t>{6, 5, 2, 7, 0, 4, 3, 1}));
  ASSERT_OK_AND_ASSIGN(auto desc, sort_to_indices(*values, {true, false}));
  // The pairs of b (rows 0 and 4) and a (rows 2 and 7) appear in the same order as in the
  // ascending result, while the groups around them are reversed.
  EXPECT_EQ(to_vector(*desc), (std::vector<uint32_t>{1, 3, 0, 4, 2, 7, 5, 6}));
}

TEST(SortToIndicesTest, DictionariesSortByValueNotByKey) {
  // Keys point at a dictionary out of order, with a duplicate value and a null value.
  auto dict = StringArray::from({"pear", "apple", std::nullopt, "fig", "apple"});
  // The rows resolve to pear, apple, null, apple, null, fig. Rows 1 and 3 reach apple through
  // different keys, 4 and 1, so ordering by key would separate or swap them. Row 2 is null through
  // the dictionary and row 4 through its own slot.
  auto keys = UInt16Array::from({0, 4, 2, 1, std::nullopt, 3});
  auto values = DictionaryArray::make(keys, dict).value();
  ASSERT_OK_AND_ASSIGN(auto out, sort_to_indices(*values, {false, false}));
  // apple (rows 1 and 3: equal values keep row order), fig, pear, then the two nulls.
  EXPECT_EQ(to_vector(*out), (std::vector<uint32_t>{1, 3, 5, 0, 2, 4}));
}

TEST(SortToIndicesTest, LargeInputsMatchStdStableSort) {
  // Enough rows for the radix path, with many duplicates, NaNs and nulls.
  std::mt19937 rng(3);
  // Valid rows and nulls are recorded while building, so the expected order does not depend on
  // reading the array back.
  Float64Builder b;
  std::vector<std::pair<double, uint32_t>> valid;
  std::vector<uint32_t> nulls;
  for (uint32_t i = 0; i < 20000; ++i) {
    // About one row in a hundred is null and another one in a hundred is NaN.
    const unsigned r = rng() % 100;
    if (r == 0) {
      b.append_null();
      nulls.push_back(i);
      continue;
    }
    // Values run from -125 to 124.875 in steps of 1/8, which a double holds exactly. Roughly 2000
    // distinct values over 20000 rows give many ties. Zero comes out as +0, so ordinary comparison
    // agrees with the total order.
    const double v = r == 1 ? kNaN : static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8;
    b.append(v);
    valid.emplace_back(v, i);
  }
  auto values = b.finish().value();
  for (bool descending : {false, true}) {
    auto expected_valid = valid;
    std::stable_sort(
        expected_valid.begin(), expected_valid.end(), [&](const auto& x, const auto& y) {
          const auto key = [](double d) { return std::isnan(d) ? kInf * 2 : d; };  // only +NaN here
          const bool nan_x = std::isnan(x.first), nan_y = std::isnan(y.first);
          // NaN is the largest value: first when descending, last when ascending. Two NaNs are
          // equal, which keeps the comparator a valid strict weak ordering; using < on raw NaNs
          // would not.
          if (nan_x || nan_y) return descending ? nan_x && !nan_y : nan_y && !nan_x;
          return descending ? key(x.first) > key(y.first) : key(x.first) < key(y.first);
        });
    std::vector<uint32_t> expected;
    for (const auto& e : expected_valid) expected.push_back(e.second);
    // Nulls go last in both directions because nulls_first is false in both calls.
    expected.insert(expected.end(), nulls.begin(), nulls.end());
    ASSERT_OK_AND_ASSIGN(auto full, sort_to_indices(*values, {descending, false}));
    EXPECT_EQ(to_vector(*full), expected);
    // 100 is below the number of valid rows, so this takes the bounded-heap path, and it must
    // match the start of the full sort including ties.
    ASSERT_OK_AND_ASSIGN(auto top, sort_to_indices(*values, {descending, false}, 100));
    EXPECT_EQ(to_vector(*top), std::vector<uint32_t>(expected.begin(), expected.begin() + 100));
  }
}

TEST(SortToIndicesTest, NestedTypesAreRefused) {
  ListBuilder lb(std::make_unique<Int32Builder>());
  lb.append(true);
  auto lists = lb.finish().value();
  EXPECT_ARROW_ERROR(sort_to_indices(*lists), ArrowErrorKind::kNotYetImplemented,
                     "sort_to_indices is not supported for data type List");
}

TEST(PartitionTest, RunsOfEqualValues) {
  // The cases check that neighbouring nulls form one run, that 0.0 and -0.0 are split while NaNs
  // are joined, that ranges count from the start of a slice, and that a change in either of two
  // columns starts a run.
  const std::vector<std::pair<std::string, std::vector<ArrayRef>>> cases{
      {"ints with nulls", {Int32Array::from({1, 1, std::nullopt, std::nullopt, 2, 1})}},
      {"floats, NaN equals NaN", {Float64Array::from({kNaN, kNaN, 0.0, -0.0, -0.0, 5.0})}},
      {"strings, sliced",
       {StringArray::from({"skip", "a", "a", "b", std::nullopt, "b", "b"})->slice(1)}},
      {"two columns",
       {Int32Array::from({1, 1, 1, 2, 2, 2}), StringArray::from({"x", "x", "y", "y", "y", "y"})}},
  };
  // In the last case the integers change at row 3 and the strings at row 2, so both cuts appear:
  // [0,2), [2,3), [3,6).
  const std::vector<std::vector<Range>> expected{
      {{0, 2}, {2, 4}, {4, 5}, {5, 6}},
      {{0, 2}, {2, 3}, {3, 5}, {5, 6}},
      {{0, 2}, {2, 3}, {3, 4}, {4, 6}},
      {{0, 2}, {2, 3}, {3, 6}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ASSERT_OK_AND_ASSIGN(auto ranges, partition(cases[i].second));
    EXPECT_EQ(ranges, expected[i]);
  }
}

TEST(PartitionTest, EveryTypeSplitsWhereAdjacentRowsDiffer) {
  for (const auto& sample : sample_arrays()) {
    SCOPED_TRACE(sample.name);
    // Each row twice in a row: runs of two unless neighbouring sample rows are equal.
    std::vector<uint32_t> doubled;
    for (uint32_t i = 0; i < sample.array->length(); ++i) doubled.insert(doubled.end(), {i, i});
    auto builder = make_builder(sample.array->type()).value();
    for (uint32_t r : doubled) ASSERT_OK(builder->append_array(*sample.array, r, 1));
    // Slicing off one row shifts the pairs: rows a a b b c c become a b b c c, giving runs [0,1),
    // [1,3), [3,5) when the neighbours differ. A wrong offset would move the cuts.
    ArrayRef input = builder->finish().value()->slice(1);
    ASSERT_OK_AND_ASSIGN(auto ranges, partition(std::vector<ArrayRef>{input}));
    std::vector<Range> expected;
    int64_t start = 0;
    for (int64_t i = 1; i <= input->length(); ++i) {
      // range_equals is the reference here, so the typed shortcuts in partition must agree with
      // the general comparison for each sample.
      if (i == input->length() || !input->range_equals(*input, i - 1, i, 1)) {
        expected.push_back({start, i});
        start = i;
      }
    }
    EXPECT_EQ(ranges, expected);
  }
  // Zero rows are valid input and give no ranges, unlike an empty list of columns, which is an
  // error.
  ASSERT_OK_AND_ASSIGN(auto none, partition(std::vector<ArrayRef>{Int8Array::from({})}));
  EXPECT_TRUE(none.empty());
  EXPECT_ARROW_ERROR(partition(std::vector<ArrayRef>{Int8Array::from({1}), Int8Array::from({})}),
                     ArrowErrorKind::kInvalidArgument, "different lengths");
}

// ---- MIN / MAX ----------------------------------------------------------------------------

TEST(MinMaxTest, EveryOrderableTypeMatchesAScan) {
  for (const auto& sample : sample_arrays()) {
    if (!orderable(sample.array->type())) continue;
    const ArrayRef& a = sample.array;
    for (const ArrayRef& input : {a, a->slice(3), a->slice(0, 0)}) {
      SCOPED_TRACE(fmt::format("{} len {}", sample.name, input->length()));
      // Reference: the first and last valid rows of the reference sort.
      const auto order = reference_sort(*input, {false, false}, std::nullopt);
      // Nulls are filtered out because they do not take part in min or max. What is left is still
      // sorted, so its ends are the two answers.
      std::vector<uint32_t> valid;
      for (uint32_t r : order) {
        if (!Scalar::from_array(*input, r).value().is_null()) valid.push_back(r);
      }
      ASSERT_OK_AND_ASSIGN(Scalar lo, min(*input));
      ASSERT_OK_AND_ASSIGN(Scalar hi, max(*input));
      // With no valid row, whether the input is empty or all null, the result is a null scalar and
      // not an error.
      if (valid.empty()) {
        EXPECT_TRUE(lo.is_null());
        EXPECT_TRUE(hi.is_null());
        continue;
      }
      // The comparison is by value, as several rows may hold the same minimum or maximum.
      EXPECT_EQ(compare_scalars(lo, Scalar::from_array(*input, valid.front()).value()), 0)
          << lo.to_string();
      EXPECT_EQ(compare_scalars(hi, Scalar::from_array(*input, valid.back()).value()), 0)
          << hi.to_string();
      // The scalar round-trips through a one-slot array of its type.
      ASSERT_OK_AND_ASSIGN(ArrayRef one, hi.to_array());
      ASSERT_EQ(one->length(), 1);
      EXPECT_EQ(Scalar::from_array(*one, 0).value(), hi);
    }
  }
}

TEST(MinMaxTest, OrderRules) {
  // Expected results are given as text, which also tells -0 from 0. Some rows target a specific
  // mistake: UINT64_MAX would be -1 if read as signed, and 2^100 and -(2^90) both have a zero low
  // 64-bit half. The unused dictionary entries aaa and zzz would win if the dictionary were
  // scanned instead of the keys.
  const struct {
    const char* name;
    ArrayRef values;
    std::string min, max;
  } kCases[] = {
      {"NaN is the max, -0 below +0", Float64Array::from({0.0, kNaN, -0.0, std::nullopt, kInf}),
       "-0", "nan"},
      {"float32 -inf", Float32Array::from({1.5f, -std::numeric_limits<float>::infinity()}), "-inf",
       "1.5"},
      {"strings byte-wise", StringArray::from({"b", "é", std::nullopt, "Z", "a"}), "Z", "é"},
      {"binary byte-wise", BinaryArray::from({"\x01", "\xff", "\x7f\x00"}), "0x01", "0xff"},
      {"false < true", BooleanArray::from({true, std::nullopt, false}), "false", "true"},
      {"unsigned above int64", UInt64Array::from({UINT64_MAX, 3}), "3", "18446744073709551615"},
      {"decimal", Decimal128Array::from({1234, -5, std::nullopt}, DataType::decimal128(10, 2)),
       "-0.05", "12.34"},
      {"decimal beyond 64 bits",
       Decimal128Array::from({static_cast<i128>(1) << 100, -(static_cast<i128>(1) << 90)},
                             DataType::decimal128(38, 0)),
       "-1237940039285380274899124224", "1267650600228229401496703205376"},
      {"all null", Int32Array::from({std::nullopt, std::nullopt}), "null", "null"},
      {"empty", Int16Array::from({}), "null", "null"},
      {"dictionary: used values only",
       DictionaryArray::make(Int8Array::from({1, std::nullopt, 2, 2}),
                             StringArray::from({"aaa", "m", "q", "zzz"}))
           .value(),
       "m", "q"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(Scalar lo, min(*c.values));
    ASSERT_OK_AND_ASSIGN(Scalar hi, max(*c.values));
    EXPECT_EQ(lo.to_string(), c.min);
    EXPECT_EQ(hi.to_string(), c.max);
  }
}

TEST(MinMaxTest, MergingRunningValuesAndRefusals) {
  // The three running values are 3, 4 and null. A null stands for no value seen yet, so merging it
  // with another value must return that value for both min and max.
  const Scalar a = min(*Int64Array::from({5, 3})).value();
  const Scalar b = min(*Int64Array::from({4})).value();
  const Scalar none = min(*Int64Array::from({std::nullopt})).value();
  EXPECT_EQ(merge_min(a, b).to_string(), "3");
  EXPECT_EQ(merge_max(a, b).to_string(), "4");
  EXPECT_EQ(merge_min(none, b).to_string(), "4");
  EXPECT_EQ(merge_max(a, none).to_string(), "3");
  EXPECT_EQ(a.type(), DataType::int64());
  ListBuilder lb(std::make_unique<Int32Builder>());
  lb.append(true);
  EXPECT_ARROW_ERROR(max(*lb.finish().value()), ArrowErrorKind::kNotYetImplemented,
                     "max is not supported for data type List");
}

}  // namespace
}  // namespace arrow::compute
