/*
 * Checks take, filter, interleave and concat against a slow reference that copies rows one at a
 * time through a builder; a kernel's output must equal what the builder produces. Sample arrays
 * are first widened into sliced, empty and long forms, and for filter also combined with several
 * mask patterns, so one loop covers many layouts. Hand-written cases then pin down error kinds and
 * messages, child offsets, dictionary merging and 32-bit offset limits. Random picks use fixed
 * seeds, so a failing case repeats on the next run. The expected side rests on make_builder and
 * append_array, so a fault there shows up here as a kernel mismatch.
 */
#include "platform/arrow/compute/selection.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/test_util.h"

namespace arrow::compute {
namespace {

using testing::sample_arrays;

// Reference: the rows appended one by one through a builder (nullopt = a null row).
ArrayRef reference_rows(const std::vector<ArrayRef>& sources,
                        const std::vector<std::optional<std::pair<size_t, int64_t>>>& rows) {
  // The first source alone decides the builder's type, so `sources` must not be empty, and the
  // others are expected to share that type.
  auto builder = make_builder(sources.front()->type()).value();
  for (const auto& r : rows) {
    if (r) {
      // Copies a range of exactly one row, starting at r->second. That index is relative to the
      // source array, so a sliced source is addressed by its own rows, not its parent's.
      EXPECT_TRUE(builder->append_array(*sources[r->first], r->second, 1).has_value());
    } else {
      builder->append_null();
    }
  }
  return builder->finish().value();
}

// Wraps the single array as source 0 and hands over to reference_rows. A nullopt row stays nullopt
// and becomes an appended null, which is how a null take index is expected to behave.
ArrayRef reference_take(const ArrayRef& src, const std::vector<std::optional<int64_t>>& rows) {
  std::vector<std::optional<std::pair<size_t, int64_t>>> picks;
  for (const auto& r : rows) {
    picks.push_back(r ? std::optional(std::pair<size_t, int64_t>(0, *r)) : std::nullopt);
  }
  return reference_rows({src}, picks);
}

// Every row of every part, in order.
std::vector<std::optional<std::pair<size_t, int64_t>>> all_rows(
    const std::vector<ArrayRef>& parts) {
  std::vector<std::optional<std::pair<size_t, int64_t>>> rows;
  for (size_t p = 0; p < parts.size(); ++p) {
    // An array of length 0 adds no pairs, so empty parts vanish from the expected rows while the
    // later parts keep their own source number.
    for (int64_t i = 0; i < parts[p]->length(); ++i) rows.emplace_back(std::pair(p, i));
  }
  return rows;
}

// `copies` times the rows of `src`, so word-sized paths are exercised.
ArrayRef repeated(const ArrayRef& src, int copies) {
  // Appending through a builder gives one contiguous array, so the result can be sliced like any
  // other sample. With 23 copies of a 5-row array it has 115 rows.
  auto builder = make_builder(src->type()).value();
  for (int i = 0; i < copies; ++i) EXPECT_TRUE(builder->append_array(*src).has_value());
  return builder->finish().value();
}

// The inputs every kernel runs on for one sample: whole, sliced with an offset, empty slice,
// and long (more than 64 rows).
std::vector<std::pair<std::string, ArrayRef>> variants(const ArrayRef& a) {
  // The samples need enough rows for these slices: slice(1, length - 2) cuts one row from each end
  // and needs at least 2. The long form passes 64 rows from 3 rows up, since 3 * 23 - 3 = 66. Its
  // start at row 3 also keeps it off a byte boundary.
  return {{"whole", a},
          {"sliced", a->slice(1, a->length() - 2)},
          {"empty slice", a->slice(a->length(), 0)},
          {"long", repeated(a, 23)->slice(3)}};
}

// Standard layout and full validity of a kernel output.
void expect_fresh(const ArrayRef& out) {
  // The offset check only records a failure, so validation still runs after it. ASSERT_OK leaves
  // just this helper, and the calling test goes on.
  EXPECT_EQ(out->offset(), 0);
  ASSERT_OK(out->validate_full());
}

TEST(TakeTest, EveryTypeMatchesRowByRowCopy) {
  for (const auto& sample : sample_arrays()) {
    for (const auto& [variant, a] : variants(sample.array)) {
      SCOPED_TRACE(sample.name + " / " + variant);
      const int64_t n = a->length();
      std::vector<std::optional<int64_t>> rows;
      // The picks cover the last row before the first, a null, a duplicate and a step to the
      // adjacent row. For n = 5 they are 4, 0, null, 2, 2, 3, 1. With n = 1 each non-null pick
      // collapses to 0. The guard is needed because 1 % n would divide by zero; an empty input is
      // therefore taken with an empty index list.
      if (n > 0)
        rows = {n - 1, 0, std::nullopt, n / 2, n / 2, n / 2 + 1 < n ? n / 2 + 1 : 0, 1 % n};
      // Only the long variant is sure to get here. The 200 extra picks bring the index list to 207
      // entries, enough to span several 64-bit words of output validity.
      if (n > 64) {
        std::mt19937 rng(7);
        for (int i = 0; i < 200; ++i) rows.push_back(static_cast<int64_t>(rng() % n));
      }
      std::vector<std::optional<uint32_t>> idx32;
      std::vector<std::optional<uint64_t>> idx64;
      for (const auto& r : rows) {
        idx32.push_back(r ? std::optional<uint32_t>(static_cast<uint32_t>(*r)) : std::nullopt);
        idx64.push_back(r ? std::optional<uint64_t>(static_cast<uint64_t>(*r)) : std::nullopt);
      }
      const ArrayRef expected = reference_take(a, rows);
      // The same rows go through both index widths, here with default options and below with
      // check_bounds set, and both must give the same expected array.
      ASSERT_OK_AND_ASSIGN(ArrayRef out32, take(*a, *UInt32Array::from(idx32)));
      EXPECT_ARRAYS_EQUAL(expected, out32);
      expect_fresh(out32);
      ASSERT_OK_AND_ASSIGN(ArrayRef out64, take(*a, *UInt64Array::from(idx64), {true}));
      EXPECT_ARRAYS_EQUAL(expected, out64);
    }
  }
}

TEST(TakeTest, SlicedIndicesAndNullIndicesWithWildValues) {
  auto values = StringArray::from({"a", "bb", std::nullopt, "dddd"});
  // Index slots under nulls hold values far out of range; they must not be read.
  UInt32Builder b;
  // This 99 is cut off by the slice(1) below. A kernel that ignored the offset of the index array
  // would read it and fail as out of bounds for 4 values.
  b.append(99);
  b.append(3);
  b.append(0);
  b.append_null();
  // Overwrites the value slot under the null appended just before, leaving its validity bit clear.
  // The number fits in uint32, so only the null bit tells the kernel to skip it. After the slice
  // the indices read 3, 0, null, 1.
  b.mutable_values()[3] = 4000000000u;
  b.append(1);
  auto indices = b.finish().value()->slice(1);
  ASSERT_OK_AND_ASSIGN(ArrayRef out, take(*values, *indices));
  EXPECT_ARRAYS_EQUAL(StringArray::from({"dddd", "a", std::nullopt, "bb"}), out);
  expect_fresh(out);
}

TEST(TakeTest, OutOfBoundsIndicesAreAnErrorWhateverTheOption) {
  auto values = Int64Array::from({1, 2, 3, 4, 5});
  for (bool check : {false, true}) {
    // Index 0 is valid and 7 is not, so the check has to reach past the first index, and the
    // message has to name the offending one.
    EXPECT_ARROW_ERROR(take(*values, *UInt32Array::from({0, 7}), {check}), ArrowErrorKind::kCompute,
                       "take: index 7 is out of bounds for an array of length 5");
    // A signed index must be reported as -1, not as the huge number it would become after a
    // conversion to unsigned.
    EXPECT_ARROW_ERROR(take(*values, *Int32Array::from({-1}), {check}), ArrowErrorKind::kCompute,
                       "index -1 is out of bounds");
    // The bound is the slice's length, not the buffer's.
    EXPECT_ARROW_ERROR(take(*values->slice(1, 2), *UInt64Array::from({2}), {check}),
                       ArrowErrorKind::kCompute, "index 2 is out of bounds");
  }
  // A wrong index type is a different kind of error (kInvalidArgument) from a bad index value
  // (kCompute), even though 0.0 would name an existing row.
  EXPECT_ARROW_ERROR(take(*values, *Float64Array::from({0.0})), ArrowErrorKind::kInvalidArgument,
                     "indices must be an integer array");
}

TEST(TakeTest, RecordBatchTakesEveryColumn) {
  auto schema =
      Schema::make({Field("id", DataType::uint64(), false), Field("name", DataType::utf8(), true)},
                   {{"k", "v"}});
  auto batch = RecordBatch::make(schema, {UInt64Array::from({10, 11, 12}),
                                          StringArray::from({"x", std::nullopt, "z"})})
                   .value();
  // Row 2 is taken twice and row 1, the one with the null name, not at all. Both columns must
  // follow the same index order or the rows would no longer match up.
  ASSERT_OK_AND_ASSIGN(RecordBatch out, take_record_batch(batch, *UInt32Array::from({2, 0, 2})));
  auto expected = RecordBatch::make(
                      schema, {UInt64Array::from({12, 10, 12}), StringArray::from({"z", "x", "z"})})
                      .value();
  EXPECT_TRUE(out.equals(expected)) << out.to_string();
  // Index 3 equals the row count, the smallest value that is out of range.
  EXPECT_ARROW_ERROR(take_record_batch(batch, *UInt32Array::from({3})), ArrowErrorKind::kCompute,
                     "out of bounds");
}

// Masks over n rows: sparse, dense with runs, null slots, all true, all false.
std::vector<std::pair<std::string, std::vector<std::optional<bool>>>> masks(int64_t n) {
  // The five slots are filled in step by the loop below, one entry per row, so n = 0 yields five
  // empty masks rather than none.
  std::vector<std::pair<std::string, std::vector<std::optional<bool>>>> out(5);
  std::mt19937 rng(11);
  out[0].first = "random with nulls";
  out[1].first = "runs";
  out[2].first = "every third";
  out[3].first = "all true";
  out[4].first = "all false";
  for (int64_t i = 0; i < n; ++i) {
    const unsigned r = rng() % 5;
    // r runs from 0 to 4: 0 gives a null, 2 and 4 give true, 1 and 3 give false. About two rows in
    // five are kept.
    out[0].second.push_back(r == 0 ? std::nullopt : std::optional<bool>(r % 2 == 0));
    // Blocks of 70 rows alternate, so a kept run is longer than one 64-bit word and ends off a
    // word boundary. In the second block, rows 70 to 139, only multiples of 13 survive: 78, 91,
    // 104, 117 and 130. Up to 70 rows this mask is all true.
    out[1].second.push_back((i / 70) % 2 == 0 || i % 13 == 0);
    // Cycles through true, null and false, so a null slot and a false one sit side by side and
    // both must drop their row.
    out[2].second.push_back(i % 3 == 0 ? std::optional<bool>(true)
                                       : (i % 3 == 1 ? std::optional<bool>() : false));
    out[3].second.push_back(true);
    out[4].second.push_back(false);
  }
  return out;
}

TEST(TakeTest, ChildrenWithTheirOwnOffsets) {
  // Struct and list children that are themselves slices of larger arrays.
  auto ints = Int32Array::from({-1, -2, 10, 11, std::nullopt, 13, 14});
  // The child holds 10, 11, null, 13. Ignoring its offset of 2 would make the first struct row
  // read -1 instead of 10.
  auto st = StructArray::make({Field("x", DataType::int32(), true)}, {ints->slice(2, 4)}).value();
  auto offsets = Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 5});
  auto lists =
      ListArray::make(Field("item", DataType::int32(), true), offsets, ints->slice(1, 5)).value();
  // Both arrays are sliced again below, so the parent's offset adds to the child's. For the
  // struct, slice(1) is 11, null, 13 and the take gives null, 11, null. For the lists, slice(1) is
  // [], [11, null, 13] and the take gives the long list, the empty one, then the long one again.
  for (const ArrayRef& a : {ArrayRef(st), ArrayRef(lists)}) {
    SCOPED_TRACE(a->type().to_string());
    ASSERT_OK_AND_ASSIGN(ArrayRef out, take(*a->slice(1), *UInt32Array::from({1, 0, 1})));
    EXPECT_ARRAYS_EQUAL(reference_take(a->slice(1), {1, 0, 1}), out);
    expect_fresh(out);
    // Concat gets the same children twice under different parent offsets: 4 + 2 rows for the
    // struct, 3 + 1 for the lists.
    const std::vector<ArrayRef> parts{a, a->slice(2)};
    ASSERT_OK_AND_ASSIGN(ArrayRef joined, concat(parts));
    EXPECT_ARRAYS_EQUAL(reference_rows(parts, all_rows(parts)), joined);
  }
}

// Long fixed-width arrays, where kept rows span many mask words: runs of whole words are copied
// at once, and a run must end exactly at the first word with a dropped row.
TEST(FilterTest, LongRunsOfKeptRows) {
  // One array has no nulls and 8-byte values, the other has 4-byte values with a null at each
  // multiple of 97, so the run copy is checked with and without validity bits to move.
  Int64Builder b64;
  Int32Builder b32;
  for (int64_t i = 0; i < 1000; ++i) {
    b64.append(i * 7);
    if (i % 97 == 0) {
      b32.append_null();
    } else {
      b32.append(static_cast<int32_t>(i));
    }
  }
  const ArrayRef wide = b64.finish().value();
  const ArrayRef narrow = b32.finish().value();
  // The predicates see row numbers of the sliced array, which has 1000 - 63 = 937 rows: 14 full
  // words of 64 and a tail of 41. Rows 128 to 255 are exactly words 2 and 3, row 640 is the first
  // bit of word 10, and row 936 is the very last row, inside the partial tail.
  const std::vector<std::pair<std::string, std::function<bool(int64_t)>>> masks{
      {"every 300th dropped", [](int64_t i) { return i % 300 != 5; }},
      {"two words dropped", [](int64_t i) { return i < 128 || i >= 256; }},
      {"last row dropped", [](int64_t i) { return i != 936; }},
      {"one row kept", [](int64_t i) { return i == 640; }},
  };
  for (const ArrayRef& whole : {wide, narrow}) {
    const ArrayRef a = whole->slice(63);  // an offset that is not a word boundary
    for (const auto& [name, keep] : masks) {
      SCOPED_TRACE(whole->type().to_string() + " / " + name);
      std::vector<bool> bits;
      std::vector<std::optional<int64_t>> rows;
      for (int64_t i = 0; i < a->length(); ++i) {
        // The mask and the expected row list come from the same predicate in one pass, so they
        // cannot drift apart.
        bits.push_back(keep(i));
        if (keep(i)) rows.push_back(i);
      }
      ASSERT_OK_AND_ASSIGN(ArrayRef out,
                           filter(a, BooleanArray::from_values(bits)->as<BooleanArray>()));
      EXPECT_ARRAYS_EQUAL(reference_take(a, rows), out);
      ASSERT_OK(out->validate_full());
    }
  }
}

TEST(FilterTest, EveryTypeMatchesRowByRowCopy) {
  for (const auto& sample : sample_arrays()) {
    for (const auto& [variant, a] : variants(sample.array)) {
      for (const auto& [mask_name, bits] : masks(a->length())) {
        SCOPED_TRACE(sample.name + " / " + variant + " / " + mask_name);
        std::vector<std::optional<int64_t>> rows;
        for (size_t i = 0; i < bits.size(); ++i) {
          // A null mask slot counts as false here, matching the rule that it drops its row.
          if (bits[i].value_or(false)) rows.push_back(static_cast<int64_t>(i));
        }
        // The mask itself sliced, so its offset is honoured too.
        std::vector<std::optional<bool>> padded{true, false};
        // If the kernel ignored the mask's offset it would start at the two padding slots, true
        // and false, and the whole selection would shift by two rows.
        padded.insert(padded.end(), bits.begin(), bits.end());
        auto mask = BooleanArray::from(padded)->slice(2);
        ASSERT_OK_AND_ASSIGN(ArrayRef out, filter(a, mask->as<BooleanArray>()));
        EXPECT_ARRAYS_EQUAL(reference_take(a, rows), out);
        // expect_fresh would be wrong here: a mask that keeps all rows returns the input itself,
        // which may carry a slice offset.
        ASSERT_OK(out->validate_full());
        // The condition goes by the rows kept, not by the mask's name. It also holds for the empty
        // slice, where 0 == 0, and for short arrays whose "runs" mask happens to be all true; in
        // each case the result must be the very same object as the input.
        if (static_cast<int64_t>(rows.size()) == a->length()) {
          EXPECT_EQ(out.get(), a.get());  // zero-copy fast path
        } else {
          EXPECT_EQ(out->offset(), 0);
        }
      }
    }
  }
}

TEST(FilterTest, MaskLengthMustMatch) {
  auto values = Int32Array::from({1, 2, 3});
  // A short mask must be refused; it is not padded with false for the remaining rows.
  EXPECT_ARROW_ERROR(filter(values, *BooleanArray::from({true, false})),
                     ArrowErrorKind::kInvalidArgument,
                     "filter: the mask has 2 slots but the values have 3");
}

TEST(FilterTest, RecordBatchKeepsSchemaAndFiltersEveryColumn) {
  auto schema = Schema::make(
      {Field("a", DataType::int32(), true), Field("b", DataType::list(DataType::int32()), true)},
      {{"k", "v"}});
  ListBuilder lb(std::make_unique<Int32Builder>());
  for (int i = 0; i < 4; ++i) {
    // Row i holds the numbers 0 to i - 1, giving [], [0], [0, 1], [0, 1, 2]. The differing lengths
    // make a wrong row or a wrong offset visible. Child values go in first, and lb.append(true)
    // then closes them off as one valid list.
    for (int k = 0; k < i; ++k) lb.values_as<Int32Builder>().append(k);
    lb.append(true);
  }
  auto lists = lb.finish().value();
  auto batch = RecordBatch::make(schema, {Int32Array::from({0, 1, 2, 3}), lists}).value();
  auto mask = BooleanArray::from({false, true, std::nullopt, true});
  ASSERT_OK_AND_ASSIGN(RecordBatch out, filter_record_batch(batch, *mask));
  EXPECT_EQ(out.num_rows(), 2);
  // Compares the schemas by value, so the result may hold its own schema object.
  EXPECT_EQ(*out.schema(), *schema);
  EXPECT_ARRAYS_EQUAL(Int32Array::from({1, 3}), out.column(0));
  EXPECT_ARRAYS_EQUAL(reference_take(lists, {1, 3}), out.column(1));
}

TEST(InterleaveTest, EveryTypeMatchesRowByRowCopy) {
  for (const auto& sample : sample_arrays()) {
    const ArrayRef& a = sample.array;
    SCOPED_TRACE(sample.name);
    // The sources differ in length and offset, so a row number valid for one may be past the end
    // of another.
    const std::vector<ArrayRef> sources{a, a->slice(2), repeated(a, 12)};
    std::vector<std::pair<size_t, size_t>> pairs;
    std::mt19937 rng(5);
    for (int i = 0; i < 150; ++i) {
      const size_t s = rng() % sources.size();
      // The modulus is the length of the source just drawn, so each pick is in range. It also
      // means a sample needs more than 2 rows, or slice(2) would be empty and this would divide by
      // zero.
      pairs.emplace_back(s, rng() % static_cast<size_t>(sources[s]->length()));
    }
    // Three consecutive rows of one source come last, in case neighbouring picks are copied as a
    // block; the random picks may not produce such a run.
    pairs.emplace_back(2, 0), pairs.emplace_back(2, 1), pairs.emplace_back(2, 2);  // a run
    std::vector<std::optional<std::pair<size_t, int64_t>>> rows;
    for (const auto& [s, r] : pairs) rows.emplace_back(std::pair(s, static_cast<int64_t>(r)));
    ASSERT_OK_AND_ASSIGN(ArrayRef out, interleave(sources, pairs));
    EXPECT_ARRAYS_EQUAL(reference_rows(sources, rows), out);
    expect_fresh(out);
  }
}

TEST(InterleaveTest, RefusesBadInput) {
  const std::vector<ArrayRef> ints{Int32Array::from({1, 2}), Int32Array::from({3})};
  // Row 1 exists in source 0 but not in source 1, so the bound has to be that of the source named
  // in the pair.
  const std::vector<std::pair<size_t, size_t>> past_row{{1, 1}};
  EXPECT_ARROW_ERROR(interleave(ints, past_row), ArrowErrorKind::kInvalidArgument,
                     "row 1 is out of bounds for source 1 of length 1");
  const std::vector<std::pair<size_t, size_t>> past_source{{2, 0}};
  EXPECT_ARROW_ERROR(interleave(ints, past_source), ArrowErrorKind::kInvalidArgument,
                     "source index 2 is out of bounds");
  // past_source names source 2, which does not exist here either. Expecting the type message fixes
  // the order of the checks: types first, then indices.
  const std::vector<ArrayRef> mixed{Int32Array::from({1}), Int64Array::from({1})};
  EXPECT_ARROW_ERROR(interleave(mixed, past_source), ArrowErrorKind::kInvalidArgument,
                     "different types");
}

TEST(InterleaveTest, RecordBatches) {
  auto schema = Schema::make({Field("a", DataType::utf8(), true)});
  std::vector<RecordBatch> batches{
      RecordBatch::make(schema, {StringArray::from({"a0", "a1"})}).value(),
      RecordBatch::make(schema, {StringArray::from({"b0", std::nullopt})}).value()};
  // The picks jump between batches: second row of the second batch (null), then a0, b0 and a1. The
  // output follows the pair order, not the batch order.
  const std::vector<std::pair<size_t, size_t>> pairs{{1, 1}, {0, 0}, {1, 0}, {0, 1}};
  ASSERT_OK_AND_ASSIGN(RecordBatch out, interleave_record_batches(batches, pairs));
  EXPECT_ARRAYS_EQUAL(StringArray::from({std::nullopt, "a0", "b0", "a1"}), out.column(0));
}

TEST(ConcatTest, EveryTypeMatchesRowByRowCopy) {
  for (const auto& sample : sample_arrays()) {
    const ArrayRef& a = sample.array;
    SCOPED_TRACE(sample.name);
    // An empty array sits between non-empty ones and must add no rows and leave the offsets of
    // later parts intact. With n rows in the sample the result has 3 + 0 + n + 1. slice(1, 3)
    // needs a sample of at least 4 rows.
    const std::vector<ArrayRef> parts{a->slice(1, 3), new_empty_array(a->type()), a,
                                      a->slice(a->length() - 1)};
    ASSERT_OK_AND_ASSIGN(ArrayRef out, concat(parts));
    EXPECT_ARRAYS_EQUAL(reference_rows(parts, all_rows(parts)), out);
    expect_fresh(out);
    // A single input is the tempting case for returning it unchanged, but this one is a slice, and
    // expect_fresh demands offset 0, so it has to be copied.
    ASSERT_OK_AND_ASSIGN(ArrayRef single, concat(std::vector<ArrayRef>{a->slice(2)}));
    EXPECT_ARRAYS_EQUAL(a->slice(2), single);
    expect_fresh(single);
  }
}

TEST(ConcatTest, RefusesNoInputAndMixedTypes) {
  EXPECT_ARROW_ERROR(concat(std::vector<ArrayRef>{}), ArrowErrorKind::kInvalidArgument,
                     "at least one array");
  // The message names both types, in the order the arrays were given.
  EXPECT_ARROW_ERROR(concat(std::vector<ArrayRef>{Int32Array::from({1}), StringArray::from({"a"})}),
                     ArrowErrorKind::kInvalidArgument, "Int32 and Utf8");
}

// The logical values of a dictionary array, as a plain array.
ArrayRef decode(const ArrayRef& a) {
  // Each key becomes a row number in the dictionary, which is copied by the reference builder. A
  // null key and a key that points at a null dictionary entry therefore both come out as a plain
  // null, and arrays with different dictionaries can be compared by value.
  const auto& d = a->as<DictionaryArray>();
  std::vector<std::optional<std::pair<size_t, int64_t>>> rows;
  for (int64_t i = 0; i < d.length(); ++i) {
    if (d.is_null(i)) {
      rows.emplace_back(std::nullopt);
    } else {
      rows.emplace_back(std::pair<size_t, int64_t>(0, d.key(i)));
    }
  }
  return reference_rows({d.dictionary()}, rows);
}

TEST(ConcatTest, DictionariesAreMergedAndKeysRemapped) {
  auto d1 = DictionaryArray::make(Int8Array::from({0, 1, std::nullopt, 2, 0}),
                                  StringArray::from({"red", "green", "unused-1"}))
                .value();
  auto d2 = DictionaryArray::make(Int8Array::from({1, 0, 3}),
                                  StringArray::from({"green", "blue", "unused-2", std::nullopt}))
                .value();
  // Decoded, the parts are red, green, null; then blue, green, null; then unused-1, red. The null
  // in d2 comes from key 3, which refers to a null dictionary entry, while the one in d1 is a null
  // key.
  const std::vector<ArrayRef> parts{d1->slice(0, 3), d2, d1->slice(3)};
  ASSERT_OK_AND_ASSIGN(ArrayRef out, concat(parts));
  ASSERT_OK(out->validate_full());
  std::vector<ArrayRef> plain;
  for (const auto& p : parts) plain.push_back(decode(p));
  ASSERT_OK_AND_ASSIGN(ArrayRef expected, concat(plain));
  EXPECT_ARRAYS_EQUAL(expected, decode(out));
  // red, green, blue, null, unused-1 (row 3 of d1 refers to it); "green" only once.
  const auto& dict = *out->as<DictionaryArray>().dictionary();
  // Five entries also means that "unused-2", which no key refers to, was left out of the merged
  // dictionary. Only the count is checked, so the order of entries is free to change.
  EXPECT_EQ(dict.length(), 5) << dict.to_string();

  // Interleave merges the same way.
  const std::vector<std::pair<size_t, size_t>> pairs{{1, 0}, {0, 0}, {1, 2}};
  const std::vector<ArrayRef> sources{d1, d2};
  ASSERT_OK_AND_ASSIGN(ArrayRef mixed, interleave(sources, pairs));
  EXPECT_ARRAYS_EQUAL(StringArray::from({"blue", "red", std::nullopt}), decode(mixed));
}

TEST(ConcatTest, MergedDictionaryTooBigForTheKeysIsAKeyOverflow) {
  // 100 distinct values per dictionary, every one used.
  const auto make = [](const std::string& prefix, bool signed_keys) {
    std::vector<std::string> values;
    // The prefix keeps the two dictionaries disjoint, so merging "a" and "b" cannot shrink below
    // 100 + 100 = 200 entries.
    for (int i = 0; i < 100; ++i) values.push_back(prefix + std::to_string(i));
    ArrayRef keys;
    if (signed_keys) {
      Int8Builder b;
      for (int i = 0; i < 100; ++i) b.append(static_cast<int8_t>(i));
      keys = b.finish().value();
    } else {
      UInt8Builder b;
      for (int i = 0; i < 100; ++i) b.append(static_cast<uint8_t>(i));
      keys = b.finish().value();
    }
    return ArrayRef(DictionaryArray::make(keys, StringArray::from_values(values)).value());
  };
  // Int8 keys can address entries 0 to 127, so 200 entries cannot fit, although each input alone
  // does with keys up to 99.
  const std::vector<ArrayRef> narrow{make("a", true), make("b", true)};
  auto overflow = concat(narrow);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ArrowErrorKind::kDictionaryKeyOverflow);
  // 200 values fit UInt8 keys.
  const std::vector<ArrayRef> wide{make("a", false), make("b", false)};
  ASSERT_OK_AND_ASSIGN(ArrayRef out, concat(wide));
  EXPECT_EQ(out->as<DictionaryArray>().dictionary()->length(), 200);
  ASSERT_OK(out->validate_full());
}

TEST(ConcatTest, OffsetOverflowIsAnErrorNotAWrap) {
  // One Binary value of 1.5 GiB, backed by reserved but untouched memory: the kernels must
  // refuse a 3 GiB Binary result before copying anything.
  constexpr int64_t kSize = int64_t{3} << 29;
  void* region =
      mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // This has to come before the owner is created; otherwise a failed mapping would be passed to
  // munmap when the owner is destroyed.
  ASSERT_NE(region, MAP_FAILED);
  std::shared_ptr<const void> owner(region,
                                    [](const void* p) { munmap(const_cast<void*>(p), kSize); });
  auto data = Buffer::wrap(region, kSize, owner);
  // 3 << 29 is 1,610,612,736, which still fits in int32, whose maximum is 2,147,483,647. One value
  // is thus a valid Binary array, and two of them, 3,221,225,472 bytes, are not.
  auto offsets = Buffer::from_vector(std::vector<int32_t>{0, static_cast<int32_t>(kSize)});
  auto big = make_array(
      ArrayData::make_unchecked(DataType::binary(), 1, {nullptr, offsets, data}, {}, nullptr));
  EXPECT_ARROW_ERROR(concat(std::vector<ArrayRef>{big, big}), ArrowErrorKind::kCompute,
                     "offset overflow");
  // Repeating one index doubles the output just as joining two arrays does, so take has to add up
  // the output lengths too, not rely on its input being within the limit.
  EXPECT_ARROW_ERROR(take(*big, *UInt32Array::from({0, 0})), ArrowErrorKind::kCompute,
                     "offset overflow");
}

TEST(ConcatTest, RecordBatches) {
  auto schema =
      Schema::make({Field("a", DataType::int64(), true), Field("b", DataType::large_utf8(), true)});
  auto b1 = RecordBatch::make(
                schema, {Int64Array::from({1, 2}), LargeStringArray::from({"x", std::nullopt})})
                .value();
  // A sliced batch holding only the row (2, null), so the joined rows are 1, 2, then 2, then 1, 2,
  // and each column must honour the slice.
  auto b2 = b1.slice(1, 1);
  const std::vector<RecordBatch> batches{b1, b2, b1};
  ASSERT_OK_AND_ASSIGN(RecordBatch out, concat_batches(schema, batches));
  EXPECT_EQ(out.num_rows(), 5);
  EXPECT_ARRAYS_EQUAL(Int64Array::from({1, 2, 2, 1, 2}), out.column(0));
  EXPECT_ARRAYS_EQUAL(LargeStringArray::from({"x", std::nullopt, std::nullopt, "x", std::nullopt}),
                      out.column(1));
  // Unlike concat, which refuses an empty list, this accepts one, because the schema argument
  // already supplies the column types.
  ASSERT_OK_AND_ASSIGN(RecordBatch none, concat_batches(schema, std::vector<RecordBatch>{}));
  EXPECT_EQ(none.num_rows(), 0);
  auto other =
      Schema::make({Field("a", DataType::int32(), true), Field("b", DataType::large_utf8(), true)});
  // The batches agree with each other but not with the schema passed in, so comparing them only
  // among themselves would miss this.
  EXPECT_ARROW_ERROR(concat_batches(other, batches), ArrowErrorKind::kInvalidArgument,
                     "column 0 of batch 0 has type Int64, the schema says Int32");
}

}  // namespace
}  // namespace arrow::compute
