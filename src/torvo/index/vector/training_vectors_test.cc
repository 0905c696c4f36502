/*
 * Exercises the path from a batch's column to training vectors: lookup by name or struct path,
 * gathering of raw bytes, rebuilding of a vector array from them, removal of unusable vectors, and
 * the search for neighbouring partitions. Small arrays with predictable numbers let a wrong row,
 * offset or order show up directly in the compared values. Tables of cases drive several of the
 * tests, with a trace naming the case that failed. Where the code under test promises a handle
 * instead of a copy, addresses are compared as well as contents. Refusals are checked beside
 * successes, including byte counts that would wrap 64 bits.
 */
#include "torvo/index/vector/training_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using arrow::DataType;

std::string error_text(const TorvoError& e) { return e.message(); }

// The bytes of the first leaf's values (of a primitive array, or the child of a vector array).
const uint8_t* leaf_bytes(const arrow::Array& a) {
  // Follows the first child at each level, so for a vector array this ends at the element array.
  // Buffer 0 is the validity bitmap and buffer 1 the values. The array offset is not added, so the
  // result identifies the buffer and not the position of a slice within it.
  const arrow::ArrayData* d = a.data().get();
  while (!d->children.empty()) d = d->children[0].get();
  return d->buffers[1]->data();
}

// Equal arrays over the same memory: a handle on the array, not a copy of it.
void expect_shared(const arrow::Array& got, const arrow::Array& want) {
  // Both checks are needed: equal contents alone would accept a copy, and an equal buffer address
  // alone would accept a different slice of the same memory.
  EXPECT_TRUE(got.equals(want)) << got.to_string();
  EXPECT_EQ(leaf_bytes(got), leaf_bytes(want));
}

template <class T>
std::vector<T> values_of(const arrow::FixedSizeListArray& list) {
  // Copies the elements into an owned vector, which can then be compared with a literal list in
  // one assertion.
  auto v = list_values<T>(list);
  return {v.begin(), v.end()};
}

arrow::NullBuffer validity(const std::vector<bool>& valid) {
  return arrow::NullBuffer::from_bools(valid);
}

// Rows 0..n-1 of dimension 2 holding (10 r, 10 r + 1), the rows `nulls` null.
FslRef numbered_vectors(int n, const std::vector<int>& nulls = {}) {
  std::vector<float> v;
  for (int r = 0; r < n; ++r) {
    v.push_back(10.0f * static_cast<float>(r));
    v.push_back(10.0f * static_cast<float>(r) + 1.0f);
  }
  // Stays empty when no row is null, so the array is then built without a validity mask at all.
  std::optional<arrow::NullBuffer> mask;
  if (!nulls.empty()) {
    std::vector<bool> valid(static_cast<size_t>(n), true);
    // Only the validity flag changes. The element slots of a null row keep their numbers, so null
    // row 1 still holds 10 and 11, which the test that keeps null rows relies on.
    for (int r : nulls) valid[static_cast<size_t>(r)] = false;
    mask = validity(valid);
  }
  auto child = arrow::Float32Array::from_values(v);
  return arrow::FixedSizeListArray::make(arrow::Field("item", child->type(), true), 2, child, mask)
      .value();
}

std::vector<float> floats_of(const arrow::MutableBuffer& b) {
  // The division rounds down, so trailing bytes short of a whole float would be left out of the
  // result.
  std::vector<float> out(static_cast<size_t>(b.size()) / sizeof(float));
  // An empty vector may have a null data pointer, which `memcpy` must not be given even for zero
  // bytes; hence the guard.
  if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * sizeof(float));
  return out;
}

// Columns: "a.b" (a top-level Int32 named with a dot), "a" (struct of b: Int32 and s: struct of
// v: vectors), "n" (Int32), "vec" (vectors), "multi" (lists of vectors).
struct NestedBatch {
  arrow::RecordBatch batch;
  // Handles on arrays that were put into the batch, kept so that a lookup result can be compared
  // with the original by address.
  arrow::ArrayRef dotted, inner_b, inner_v, vec;
};

NestedBatch nested_batch() {
  NestedBatch out;
  // These values differ from those of field b inside struct "a". The name "a.b" fits both, so the
  // values tell which of the two a lookup has chosen.
  out.dotted = arrow::Int32Array::from_values(std::vector<int32_t>{7, 7, 7});
  out.inner_b = arrow::Int32Array::from_values(std::vector<int32_t>{1, 2, 3});
  out.inner_v = numbered_vectors(3);
  auto s = arrow::StructArray::make({arrow::Field("v", out.inner_v->type(), true)}, {out.inner_v})
               .value();
  auto a = arrow::StructArray::make(
               {arrow::Field("b", DataType::int32(), true), arrow::Field("s", s->type(), true)},
               {out.inner_b, s})
               .value();
  // Holds the same numbers as `inner_v` but in its own memory, so only the address check can tell
  // the two apart.
  out.vec = numbered_vectors(3);
  // Rows of 1, 0 and 2 vectors over six vectors (the last three past the rows' ends).
  auto multi = arrow::ListArray::make(arrow::Field("item", out.vec->type(), true),
                                      arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 1, 3}),
                                      numbered_vectors(6), std::nullopt)
                   .value();
  auto schema = arrow::Schema::make(
      {arrow::Field("a.b", DataType::int32(), true), arrow::Field("a", a->type(), true),
       arrow::Field("n", DataType::int32(), true), arrow::Field("vec", out.vec->type(), true),
       arrow::Field("multi", multi->type(), true)});
  out.batch =
      arrow::RecordBatch::make(
          schema, {out.dotted, a, arrow::Int32Array::from_values(std::vector<int32_t>{0, 0, 0}),
                   out.vec, multi})
          .value();
  return out;
}

// Covers both stages of the lookup, the exact name and then the parsed path, along with each point
// at which following a path can stop.
TEST(ColumnByPathTest, FindsPlainColumnsFirstThenFollowsStructPaths) {
  const NestedBatch t = nested_batch();
  struct Case {
    std::string path;
    // Points into arrays owned by `t`, which is declared before the cases and so outlives them.
    const arrow::Array* want;  // null: an error
    std::string error;         // the whole message, or its start when it ends in "'"
  };
  // "a.b" must give the top-level column although the struct path exists too. "n.b" finds its root
  // but cannot descend into an Int32, and "a.s.v.x" fails one level later because a vector array
  // is no struct. "a.zz" has a proper struct parent that lacks the field, while "q.x" already
  // fails at the root.
  const std::vector<Case> cases = {
      {"a.b", t.dotted.get(), ""},
      {"a.s.v", t.inner_v.get(), ""},
      {"`a`.`s`.v", t.inner_v.get(), ""},
      {"vec", t.vec.get(), ""},
      {"n.b", nullptr, "Cannot access nested field 'b' in column 'n.b': parent is not a struct"},
      {"a.s.v.x", nullptr,
       "Cannot access nested field 'x' in column 'a.s.v.x': parent is not a struct"},
      {"a.zz", nullptr, "Nested field 'zz' does not exist in column 'a.zz'"},
      {"q.x", nullptr, "Column 'q.x' does not exist in batch (looking for root field 'q')"},
      {"a..b", nullptr, "Failed to parse field path 'a..b': "},
      {"", nullptr, "Failed to parse field path '': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = column_by_path(t.batch, c.path);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // The batch's own array, not a copy.
      expect_shared(**got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoError::Kind::kIndex);
    // An expected text ending in a colon and a space is followed by the parser's own message. Only
    // the start is compared then, and the size check makes sure that some explanation follows it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error_text(got.error()).starts_with(c.error)) << error_text(got.error());
      EXPECT_GT(error_text(got.error()).size(), c.error.size());
    } else {
      EXPECT_EQ(error_text(got.error()), c.error);
    }
  }
}

TEST(VectorsFromBatchTest, VectorColumnsAndListsOfVectorsOnly) {
  const NestedBatch t = nested_batch();
  auto vec = vectors_from_batch(t.batch, "vec");
  ASSERT_TRUE(vec.has_value()) << vec.error().to_string();
  // For a top-level FixedSizeList the handle is merely cast, so even the array object is the same
  // one.
  EXPECT_EQ(vec->get(), t.vec.get());
  auto nested = vectors_from_batch(t.batch, "a.s.v");
  ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
  expect_shared(**nested, *t.inner_v);

  // The vectors the rows hold, in row order; vectors past the last row's end are not theirs.
  auto multi = vectors_from_batch(t.batch, "multi");
  ASSERT_TRUE(multi.has_value()) << multi.error().to_string();
  // The offsets 0, 1, 1, 3 make the rows cover child vectors 0 to 2. The slice therefore takes
  // three of the six vectors, and the empty middle row adds nothing.
  EXPECT_EQ(values_of<float>(**multi), (std::vector<float>{0, 1, 10, 11, 20, 21}));
  // Row 2 alone spans offsets 1 to 3, so the result must start at vector 1. Returning the child
  // from its beginning would wrongly include (0, 1).
  auto tail = vectors_from_batch(t.batch.slice(2, 1), "multi");
  ASSERT_TRUE(tail.has_value()) << tail.error().to_string();
  EXPECT_EQ(values_of<float>(**tail), (std::vector<float>{10, 11, 20, 21}));

  // The column is found here, so the refusal comes from its type; the next lookup fails earlier,
  // because no such column exists.
  auto plain = vectors_from_batch(t.batch, "n");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(error_text(plain.error()), "Sample training data: column n is not a vector column");
  auto missing = vectors_from_batch(t.batch, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_text(missing.error()),
            "Column 'nope' does not exist in batch (looking for root field 'nope')");
}

TEST(VectorElementWidthTest, FixedWidthsByType) {
  // Booleans have no whole-byte width. Fixed-size binary is ruled out explicitly although its
  // values have a known length, and a nested vector type has no single value width either.
  const std::vector<std::pair<DataType, std::optional<int32_t>>> cases = {
      {DataType::int8(), 1},
      {DataType::uint8(), 1},
      {DataType::float16(), 2},
      {DataType::uint16(), 2},
      {DataType::float32(), 4},
      {DataType::date32(), 4},
      {DataType::time32(arrow::TimeUnit::kMillisecond), 4},
      {DataType::decimal32(9, 2), 4},
      {DataType::interval(arrow::IntervalUnit::kYearMonth), 4},
      {DataType::float64(), 8},
      {DataType::timestamp(arrow::TimeUnit::kMicrosecond), 8},
      {DataType::duration(arrow::TimeUnit::kSecond), 8},
      {DataType::decimal64(18, 2), 8},
      {DataType::interval(arrow::IntervalUnit::kDayTime), 8},
      {DataType::interval(arrow::IntervalUnit::kMonthDayNano), 16},
      {DataType::decimal128(38, 2), 16},
      {DataType::decimal256(76, 2), 32},
      {DataType::boolean(), std::nullopt},
      {DataType::utf8(), std::nullopt},
      {DataType::binary(), std::nullopt},
      {DataType::fixed_size_binary(4), std::nullopt},
      {DataType::fixed_size_list(DataType::float32(), 2), std::nullopt},
  };
  for (const auto& [type, width] : cases) {
    SCOPED_TRACE(type.to_string());
    EXPECT_EQ(vector_element_width(type), width);
  }
}

TEST(AppendVectorBytesTest, CopiesTheRowsBytesDroppingNullRowsOnRequest) {
  // Rows 0, 2 and 4 stay valid, so dropped rows lie between kept ones and the gathered bytes must
  // close the gaps.
  const FslRef with_nulls = numbered_vectors(5, {1, 3});
  struct Case {
    std::string what;
    arrow::ArrayRef array;
    bool drop_nulls;
    std::vector<float> bytes;
  };
  // For the plain slice, the first row begins at element 2. With 8 bytes a row and 4 an element,
  // the copy starts at byte 8 and takes 24 bytes, giving rows 1 to 3. In the slice with nulls,
  // rows 1 and 3 are null, so only row 2 is left.
  const std::vector<Case> cases = {
      {"nulls dropped", with_nulls, true, {0, 1, 20, 21, 40, 41}},
      {"nulls kept", with_nulls, false, {0, 1, 10, 11, 20, 21, 30, 31, 40, 41}},
      {"sliced list", numbered_vectors(5)->slice(1, 3), false, {10, 11, 20, 21, 30, 31}},
      {"sliced with nulls", with_nulls->slice(1, 3), true, {20, 21}},
      {"empty", numbered_vectors(0), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    arrow::MutableBuffer buffer;
    uint64_t rows = 0;
    // Two floats of 4 bytes make the row width of 8.
    auto done = append_vector_bytes(buffer, rows, c.array, 8, c.drop_nulls);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(floats_of(buffer), c.bytes);
    // Each row has two floats, so the expected row count is half the number of expected values.
    EXPECT_EQ(rows, c.bytes.size() / 2);
  }
  // Appends go after what the buffer holds, and the count adds up.
  arrow::MutableBuffer buffer;
  uint64_t rows = 0;
  ASSERT_TRUE(append_vector_bytes(buffer, rows, numbered_vectors(1), 8, false).has_value());
  // Adds the three valid rows 0, 2 and 4 to the one row already gathered, which makes four.
  ASSERT_TRUE(append_vector_bytes(buffer, rows, with_nulls, 8, true).has_value());
  EXPECT_EQ(rows, 4u);
  EXPECT_EQ(floats_of(buffer), (std::vector<float>{0, 1, 0, 1, 20, 21, 40, 41}));
}

TEST(AppendVectorBytesTest, RefusedArraysLeaveTheBufferAsItWas) {
  // The length of 3 is given explicitly, since a row count cannot be derived from an empty child
  // when each row has no elements. The rows are there, so it is the dimension check that refuses
  // this array.
  auto zero_dim = arrow::FixedSizeListArray::make(
                      arrow::Field("item", DataType::float32(), true), 0,
                      arrow::Float32Array::from_values(std::vector<float>{}), 3, std::nullopt)
                      .value();
  struct Case {
    std::string what;
    arrow::ArrayRef array;
    uint64_t row_byte_width;
  };
  // Two rows of 16 bytes ask for 32 where only 16 exist. Four rows of 2^63 + 4 bytes would wrap to
  // 16, a length that fits the 32 bytes present. In the slice, start and length are 2^63 each:
  // neither product overflows, but their sum does, so this case reaches the checked addition.
  const std::vector<Case> cases = {
      {"not a vector array", arrow::Float32Array::from_values(std::vector<float>{1, 2}), 8},
      {"dimension 0", zero_dim, 8},
      {"row byte width 0", numbered_vectors(2), 0},
      {"rows wider than the values", numbered_vectors(2), 16},
      // Widths whose byte counts pass 64 bits are refused, not wrapped to a range inside.
      {"width 2^63", numbered_vectors(4), uint64_t{1} << 63},
      {"width 2^63 + 4", numbered_vectors(4), (uint64_t{1} << 63) + 4},
      {"width 2^62 over a slice", numbered_vectors(4)->slice(2, 2), uint64_t{1} << 62},
      {"width 2^64 - 1", numbered_vectors(4), UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    arrow::MutableBuffer buffer;
    // The buffer and the counter start with recognisable content, so that both a partial append
    // and a reset would be noticed.
    buffer.append_value(1.5f);
    uint64_t rows = 7;
    auto done = append_vector_bytes(buffer, rows, c.array, c.row_byte_width, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), TorvoError::Kind::kIndex);
    EXPECT_EQ(floats_of(buffer), std::vector<float>{1.5f});
    EXPECT_EQ(rows, 7u);
  }
}

TEST(VectorsFromBufferTest, BuildsTheFieldsVectorsOverTheBytes) {
  auto field = [](DataType type) {
    return Field::try_from_arrow(arrow::Field("v", std::move(type), true)).value();
  };
  // The reference type for this test: each vector takes 2 elements of 4 bytes, so 8 bytes.
  const Field f32 =
      field(DataType::fixed_size_list(arrow::Field("item", DataType::float32(), true), 2));
  auto bytes_of = [](const std::vector<float>& v) {
    arrow::MutableBuffer b;
    b.append(v.data(), static_cast<int64_t>(v.size() * sizeof(float)));
    return b;
  };
  // Surplus bytes are ignored.
  auto two = vectors_from_buffer(f32, bytes_of({1, 2, 3, 4, 5}), 2);
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ((*two)->length(), 2);
  EXPECT_EQ((*two)->null_count(), 0);
  EXPECT_EQ((*two)->type(), f32.data_type().value());
  EXPECT_EQ(values_of<float>(**two), (std::vector<float>{1, 2, 3, 4}));
  // Zero rows need zero bytes, so an empty buffer is enough and an empty array is a valid result.
  auto none = vectors_from_buffer(f32, arrow::MutableBuffer(), 0);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ((*none)->length(), 0);

  // Rows the buffer does not hold are refused, also where their byte count wraps 64 bits.
  for (uint64_t rows : {uint64_t{2}, uint64_t{1} << 61, uint64_t{1} << 62, uint64_t{1} << 63,
                        UINT64_MAX}) {
    // Twelve bytes hold one vector, not two. For 2^61 rows the element count 2^62 still fits, but
    // times 4 bytes it is 2^64, which would wrap to 0 and look small enough. From 2^63 rows on,
    // the element count itself overflows.
    auto short_buffer = vectors_from_buffer(f32, bytes_of({1, 2, 3}), rows);
    ASSERT_FALSE(short_buffer.has_value()) << rows;
    EXPECT_EQ(short_buffer.error().kind(), TorvoError::Kind::kArrow) << rows;
    // An empty buffer is the sharpest test of the wrap, because a need that had wrapped to 0 would
    // match its size exactly.
    auto empty = vectors_from_buffer(f32, arrow::MutableBuffer(), rows);
    ASSERT_FALSE(empty.has_value()) << rows << " over an empty buffer gave "
                                    << (*empty)->length();
  }

  const DataType boolean_list =
      DataType::fixed_size_list(arrow::Field("item", DataType::boolean(), true), 2);
  // The element type is checked before any size is computed, so this is an index error and not the
  // Arrow error of a short buffer.
  auto boolean = vectors_from_buffer(field(boolean_list), bytes_of({1, 2}), 1);
  ASSERT_FALSE(boolean.has_value());
  EXPECT_EQ(boolean.error().kind(), TorvoError::Kind::kIndex);
  EXPECT_EQ(error_text(boolean.error()),
            "FixedSizeList inner type " + DataType::boolean().to_string() + " has no fixed width");

  auto plain = vectors_from_buffer(field(DataType::float32()), bytes_of({1, 2}), 2);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(error_text(plain.error()),
            "Expected FixedSizeList, got " + DataType::float32().to_string());
}

TEST(VectorsFromBufferTest, GatheredBytesComeBackAsTheSameVectors) {
  // Float16 and bytes as well as floats: the element width follows the type.
  std::vector<arrow::Float16> halves;
  for (float x : {0.5f, -1.0f, 2.0f, 4.0f, 8.0f, -0.25f})
    halves.push_back(arrow::Float16::from_float(x));
  // The three inputs use 8, 6 and 4 bytes a vector. The null row in the first also shows that the
  // rebuilt array holds just the rows that were counted.
  const std::vector<FslRef> inputs = {
      numbered_vectors(4, {2}),
      fixed_size_list_from_values<arrow::Float16>(halves, 3).value(),
      fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, 4).value(),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input->type().to_string());
    const Field field = Field::try_from_arrow(arrow::Field("v", input->type(), true)).value();
    // Taken from the element type at run time, so a gathered row is exactly as wide as the
    // rebuilding step will assume.
    const int32_t width = *vector_element_width(input->value_type());
    arrow::MutableBuffer buffer;
    uint64_t rows = 0;
    ASSERT_TRUE(append_vector_bytes(
                    buffer, rows, input,
                    static_cast<uint64_t>(width) * static_cast<uint64_t>(input->list_size()), true)
                    .has_value());
    // The buffer is handed over by value, so the move passes on its bytes without a copy. Each
    // input gathers into a buffer of its own.
    auto back = vectors_from_buffer(field, std::move(buffer), rows);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Gathering drops null rows only, whereas this filter also drops rows with null or non-finite
    // elements. The two agree here because the inputs hold no such elements.
    auto want = filter_null_vectors(input).value();
    EXPECT_TRUE((*back)->equals(*want)) << (*back)->to_string();
  }
}

TEST(FilterNullVectorsTest, KeepsTheUsableVectorsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Rows: fine, null, a null element, NaN, infinite, fine.
  std::vector<float> v = {1, 2, 3, 4, 5, 6, nan, 8, 9, inf, 11, 12};
  std::vector<bool> element_valid(12, true);
  // Element 5 is the second element of row 2, which makes that row unusable although the row
  // itself is valid.
  element_valid[5] = false;
  auto child = arrow::Float32Array::make(DataType::float32(), arrow::Buffer::from_vector(v), 12,
                                         validity(element_valid));
  auto vectors =
      arrow::FixedSizeListArray::make(arrow::Field("item", DataType::float32(), true), 2, child,
                                      validity({true, false, true, true, true, true}))
          .value();
  auto kept = filter_null_vectors(vectors);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  // Rows 1 to 4 each fail for a different reason, which leaves rows 0 and 5. Keeping the first and
  // the last also shows that the order is preserved.
  EXPECT_EQ(values_of<float>(**kept), (std::vector<float>{1, 2, 11, 12}));

  // Integer elements are judged by nulls alone.
  auto bytes = arrow::UInt8Array::make(DataType::uint8(),
                                       arrow::Buffer::from_vector(std::vector<uint8_t>{1, 2, 3, 4}),
                                       4, validity({true, true, false, true}));
  auto byte_vectors =
      arrow::FixedSizeListArray::make(arrow::Field("item", DataType::uint8(), true), 2, bytes)
          .value();
  auto kept_bytes = filter_null_vectors(byte_vectors);
  ASSERT_TRUE(kept_bytes.has_value());
  // The null element 2 belongs to the second vector, so only the first vector, 1 and 2, is kept.
  EXPECT_EQ(values_of<uint8_t>(**kept_bytes), (std::vector<uint8_t>{1, 2}));

  // Nothing to drop: the very same array.
  const FslRef clean = numbered_vectors(3);
  auto same = filter_null_vectors(clean);
  ASSERT_TRUE(same.has_value());
  // Comparing addresses proves that the unchanged input is returned, not a filtered copy with
  // equal contents.
  EXPECT_EQ(same->get(), clean.get());
}

// One-dimensional centroids at the given positions.
IvfModel line_model(const std::vector<float>& xs) {
  IvfModel m;
  m.centroids = testing::fsl32(xs, 1);
  // One zero per centroid keeps the two members equally long. The search reads the centroids
  // alone, so empty partitions are still found.
  m.lengths.assign(xs.size(), 0);
  return m;
}

// Distances along a line are easy to work out by hand, so each expected order can be checked
// against the centroid positions.
TEST(NearestPartitionsExcludingTest, NearestOthersFirstAtMostSixtyFour) {
  std::vector<float> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<float>(i));
  // Squares give uneven gaps. From query 9 the others lie at 4 (5 away), 16 (7), 1 (8), 0 (9),
  // then 25 (16) and beyond, hence the order 2, 4, 1, 0, 5.
  std::vector<float> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(static_cast<float>(i * i));
  auto range = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  struct Case {
    std::string what;
    std::vector<float> centroids;
    uint32_t excluded;
    float query;
    std::vector<uint32_t> want;
  };
  // Up to 65 candidates are sorted and the excluded one is skipped. With 99 excluded from query 0,
  // the candidates 0 to 64 do not contain it, so the limit cuts the result after 63. With 0
  // excluded, the result runs from 1 to 64. A single centroid leaves no other partition, so the
  // result is empty.
  const std::vector<Case> cases = {
      {"one centroid", {3.0f}, 0, 3.0f, {}},
      {"two centroids", {3.0f, 5.0f}, 0, 3.0f, {1}},
      {"excluded among the nearest", ten, 3, 9.0f, {2, 4, 1, 0, 5, 6, 7, 8, 9}},
      {"excluded not among the 65 nearest: the 64 nearest", hundred, 99, 0.0f, range(0, 64)},
      {"excluded nearest of 100", hundred, 0, 0.0f, range(1, 65)},
      {"excluded in the middle", hundred, 30, 0.0f,
       [&] {
         // Starts from all 65 candidates, 0 to 64, and takes out number 30, which leaves the full
         // 64.
         auto r = range(0, 65);
         r.erase(r.begin() + 30);
         return r;
       }()},
      // Equally near: the lower number first.
      {"ties", {5.0f, 1.0f, -1.0f, 1.0f}, 0, 0.0f, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const IvfModel model = line_model(c.centroids);
    auto got = nearest_partitions_excluding(
        DistanceType::kL2, model, c.excluded,
        *arrow::Float32Array::from_values(std::vector<float>{c.query}));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const auto& [ids, centroids] = *got;
    EXPECT_EQ(std::vector<uint32_t>(ids->values().begin(), ids->values().end()), c.want);
    std::vector<float> want_centroids;
    // Looks up each expected centroid by its partition number, so centroids returned in another
    // order than the ids would fail.
    for (uint32_t id : c.want) want_centroids.push_back(c.centroids[id]);
    EXPECT_EQ(values_of<float>(*centroids), want_centroids);
  }
}

TEST(NearestPartitionsExcludingTest, FailuresOfTheModelAndTheQuery) {
  // A default model has no centroid array, so the call is refused before any distance is computed.
  IvfModel empty;
  EXPECT_FALSE(
      nearest_partitions_excluding(DistanceType::kL2, empty, 0,
                                   *arrow::Float32Array::from_values(std::vector<float>{0.0f}))
          .has_value());
  // A query of another element type than the centroids' cannot be measured.
  const IvfModel model = line_model({1.0f, 2.0f});
  // The centroids are Float32 and this query is Float64. The distance computation reports the
  // mismatch, and the failure must reach the caller as an error.
  auto mismatch = nearest_partitions_excluding(
      DistanceType::kL2, model, 0, *arrow::Float64Array::from_values(std::vector<double>{1.0}));
  EXPECT_FALSE(mismatch.has_value());
}

}  // namespace
}  // namespace torvo::index
