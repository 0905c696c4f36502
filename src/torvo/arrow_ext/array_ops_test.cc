/*
 * Checks the Arrow array helpers against small hand-built arrays: float conversion of vector
 * columns, string views, interleaving, list casts, scalar reads and deep copies. Two builders, fsl
 * for vector columns and batch_of for two-column batches, supply much of the input and also the
 * expected output. Slices, null rows and null elements recur because the helpers must respect an
 * array's offset and validity, not just its raw buffers. Where sharing or copying matters, the
 * tests compare addresses as well as values.
 */
#include "torvo/arrow_ext/array_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/arrow/test_util.h"

namespace torvo::arrow_ext {
namespace {

namespace a = arrow;
using a::ArrowErrorKind;
using a::DataType;

// Builds a vector column whose nullable child field is named "vec". The number of values must be
// the row count times size, so 6 values at size 2 make 3 rows. A null row still needs its child
// slots filled.
a::ArrayRef fsl(a::ArrayRef values, int32_t size, std::optional<a::NullBuffer> nulls = {},
                a::Metadata metadata = {}) {
  a::Field item("vec", values->type(), true, std::move(metadata));
  return a::FixedSizeListArray::make(item, size, values, std::move(nulls)).value();
}

TEST(ArrayOpsTest, FloatElementTypeText) {
  EXPECT_EQ(to_string(FloatElementType::kBFloat16), "bfloat16");
  EXPECT_EQ(to_string(FloatElementType::kFloat16), "float16");
  EXPECT_EQ(to_string(FloatElementType::kFloat32), "float32");
  EXPECT_EQ(to_string(FloatElementType::kFloat64), "float64");
}

// Each child holds four values, read as two rows of two. The metadata put on the child field is
// there to show that a conversion builds a fresh field, keeping the name and nullability only.
TEST(ArrayOpsTest, FslToFloatValuesConvertsEachIntegerType) {
  struct Case {
    a::ArrayRef child;
    a::ArrayRef expected;
  };
  // The values sit at the edges of each type where that matters: 4294967295 needs more than the 24
  // significant bits of a single-precision float, so UInt32 has to become Float64, while 65535
  // fits Float32 exactly.
  const Case cases[] = {
      {a::Int8Array::from({1, -2, 3, 127}), a::Float32Array::from({1, -2, 3, 127})},
      {a::Int16Array::from({-32768, 0, 5, 32767}), a::Float32Array::from({-32768, 0, 5, 32767})},
      // 2^24 + 1 has no single-precision form: nearest is 2^24.
      {a::Int32Array::from({16777217, 0, -1, 2}), a::Float32Array::from({16777216.0f, 0, -1, 2})},
      {a::Int64Array::from({1, -1, 0, 1LL << 53}),
       a::Float64Array::from({1, -1, 0, 9007199254740992.0})},
      {a::UInt8Array::from({0, 1, 200, 255}), a::Float64Array::from({0, 1, 200, 255})},
      {a::UInt16Array::from({0, 1, 65535, 7}), a::Float32Array::from({0, 1, 65535, 7})},
      {a::UInt32Array::from({0, 1, 4294967295u, 7}),
       a::Float64Array::from({0, 1, 4294967295.0, 7})},
      {a::UInt64Array::from({0, 1, 2, 3}), a::Float64Array::from({0, 1, 2, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child->type().to_string());
    a::ArrayRef in = fsl(c.child, 2, std::nullopt, {{"k", "v"}});
    ASSERT_OK_AND_ASSIGN(a::ArrayRef out, fsl_to_float_values(in));
    const auto& list = out->as<a::FixedSizeListArray>();
    EXPECT_EQ(list.length(), 2);
    EXPECT_EQ(list.list_size(), 2);
    EXPECT_EQ(list.value_field(), a::Field("vec", c.expected->type(), true));  // metadata gone
    // Compares the flat child, so a value that lands in the wrong slot shows up even when the list
    // shape is right.
    EXPECT_ARRAYS_EQUAL(c.expected, list.values());
  }
}

// Nulls exist at two levels here: row 1 is a null list, while the fourth element is a null number
// inside that row. Both must come through the conversion.
TEST(ArrayOpsTest, FslToFloatValuesKeepsNullRowsSlicesAndElementNulls) {
  a::ArrayRef in = fsl(a::Int8Array::from({1, 2, 3, std::nullopt, 5, 6}), 2,
                       a::NullBuffer::from_bools({true, false, true}));
  ASSERT_OK_AND_ASSIGN(a::ArrayRef out, fsl_to_float_values(in));
  EXPECT_ARRAYS_EQUAL(fsl(a::Float32Array::from({1, 2, 3, std::nullopt, 5, 6}), 2,
                          a::NullBuffer::from_bools({true, false, true})),
                      out);

  // Rows 1 and 2 of the input cover child elements 2 to 5, which are 3, null, 5 and 6. The
  // expected array has 4 where the input has null; the two still compare equal because that slot
  // lies under a null row.
  ASSERT_OK_AND_ASSIGN(a::ArrayRef sliced, fsl_to_float_values(in->slice(1, 2)));
  EXPECT_ARRAYS_EQUAL(
      fsl(a::Float32Array::from({3, 4, 5, 6}), 2, a::NullBuffer::from_bools({false, true})),
      sliced);
  EXPECT_TRUE(sliced->is_null(0));
  // Row 1 of the slice is the input's row 2, [5, 6]. Ignoring the slice offset would give 3 here.
  EXPECT_EQ(sliced->as<a::FixedSizeListArray>().value(1)->as<a::Float32Array>().value(0), 5.0f);

  // With no rows there are no values to convert, yet the result type must still change to Float32,
  // since callers may read the type of an empty column.
  ASSERT_OK_AND_ASSIGN(a::ArrayRef empty, fsl_to_float_values(in->slice(0, 0)));
  EXPECT_EQ(empty->length(), 0);
  EXPECT_EQ(empty->type(),
            DataType::fixed_size_list(a::Field("vec", DataType::float32(), true), 2));
}

TEST(ArrayOpsTest, FslToFloatValuesPassesFloatsThroughAndRefusesOthers) {
  for (const DataType& t : {DataType::float16(), DataType::float32(), DataType::float64()}) {
    a::ArrayRef child = a::compute::cast(a::Float32Array::from({1, 2}), t).value();
    a::ArrayRef in = fsl(child, 2);
    ASSERT_OK_AND_ASSIGN(a::ArrayRef out, fsl_to_float_values(in));
    // Same pointer, not merely equal content: a float column must come back as the very array
    // passed in, with no rebuild.
    EXPECT_EQ(out.get(), in.get()) << t.to_string();
  }
  // The two refusals name different types: a bad child is reported by the child's type, and an
  // array that is no fixed-size list by its own type.
  auto err = fsl_to_float_values(fsl(a::StringArray::from({"a", "b"}), 2)).error();
  EXPECT_EQ(err.kind(), ArrowErrorKind::kParse);
  EXPECT_EQ(err.message(), "Expect either floating type or integer got Utf8");
  err = fsl_to_float_values(a::Int32Array::from({1})).error();
  EXPECT_EQ(err.kind(), ArrowErrorKind::kParse);
  EXPECT_EQ(err.message(), "Expect either FixedSizeList got Int32");
}

TEST(ArrayOpsTest, Utf8ValuesViewsRowsWithoutCopying) {
  // A null row and an empty string sit side by side because they must stay distinct: nullopt for
  // one, a view of length zero for the other.
  a::ArrayRef large = a::LargeStringArray::from({"a", std::nullopt, ""});
  ASSERT_OK_AND_ASSIGN(Utf8Values values, utf8_values(large));
  // The vector is filled through the iterator pair, which stops when the row numbers match. Its
  // views point into the array, so large has to outlive them.
  std::vector<std::optional<std::string_view>> rows(values.begin(), values.end());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "a");
  EXPECT_EQ(rows[1], std::nullopt);
  EXPECT_EQ(rows[2], "");
  // Row 0 begins at the first value byte, so an equal address proves that the view looks straight
  // into the array's buffer.
  EXPECT_EQ(rows[0]->data(),
            reinterpret_cast<const char*>(large->as<a::LargeStringArray>().raw_data()));

  // The slice drops "x", so row 0 is "yz" and get(2) is "w". Positions count from the start of the
  // slice, and size is 3, not 4.
  a::ArrayRef small = a::StringArray::from({"x", "yz", std::nullopt, "w"})->slice(1, 3);
  ASSERT_OK_AND_ASSIGN(Utf8Values sliced, utf8_values(small));
  rows.assign(sliced.begin(), sliced.end());
  EXPECT_EQ(rows, (std::vector<std::optional<std::string_view>>{"yz", std::nullopt, "w"}));
  EXPECT_EQ(sliced.size(), 3);
  EXPECT_EQ(sliced.get(2), "w");

  // An iterator keeps the array alive after the range and the caller's handle are gone.
  Utf8Values::Iterator it;
  {
    a::ArrayRef owned = a::StringArray::from({"kept"});
    // Both the Utf8Values temporary and owned are gone after this block, leaving the iterator's
    // own array handle as what keeps the bytes alive for the read below.
    it = utf8_values(owned).value().begin();
  }
  EXPECT_EQ(*it, "kept");

  // Binary also stores variable-length bytes, but they need not be valid UTF-8, so it is refused
  // rather than viewed as text.
  EXPECT_ARROW_ERROR(utf8_values(a::BinaryArray::from({"a"})), ArrowErrorKind::kInvalidArgument,
                     "Expecting Utf8 or LargeUtf8, found Binary");
}

// Both lists need the same length, as they become columns of one batch. Nullopt entries become
// null rows.
a::RecordBatch batch_of(std::vector<std::optional<int32_t>> ids,
                        std::vector<std::optional<std::string_view>> names) {
  return a::RecordBatch::make(a::Schema::make({a::Field("id", DataType::int32(), true),
                                               a::Field("name", DataType::utf8(), true)},
                                              {{"k", "v"}}),
                              {a::Int32Array::from(ids), a::StringArray::from(names)})
      .value();
}

TEST(ArrayOpsTest, InterleaveRecordBatches) {
  const a::RecordBatch batches[] = {batch_of({0, 1, 2}, {"a", "b", std::nullopt}),
                                    batch_of({10}, {"x"})};
  // Reads batch 1 row 0 (10, "x"), then batch 0 row 2 (2, null), then batch 0 row 0 (0, "a"). Row
  // 1 of batch 0 is left out, so the output follows the pairs and not the input order.
  const std::pair<size_t, size_t> pairs[] = {{1, 0}, {0, 2}, {0, 0}};
  ASSERT_OK_AND_ASSIGN(a::RecordBatch out, interleave_record_batches(batches, pairs));
  EXPECT_TRUE(out.equals(batch_of({10, 2, 0}, {"x", std::nullopt, "a"})));
  // The first batch's schema object itself is reused, which also carries its metadata over.
  EXPECT_EQ(out.schema().get(), batches[0].schema().get());

  // No pairs is a valid request: zero rows, but both columns remain, because the schema comes from
  // the batches and not from the rows picked.
  ASSERT_OK_AND_ASSIGN(a::RecordBatch none, interleave_record_batches(batches, {}));
  EXPECT_EQ(none.num_rows(), 0);
  EXPECT_EQ(none.num_columns(), 2);

  // Without a batch there is no schema to give the result, so this fails whatever the pairs say.
  EXPECT_ARROW_ERROR(interleave_record_batches({}, pairs), ArrowErrorKind::kInvalidArgument,
                     "Cannot interleave zero RecordBatches");
  // Batch 1 has a single row, so row 1 is one past its end; the pair further down names batch 2 of
  // two.
  const std::pair<size_t, size_t> bad_row[] = {{1, 1}};
  EXPECT_FALSE(interleave_record_batches(batches, bad_row).has_value());
  const std::pair<size_t, size_t> bad_batch[] = {{2, 0}};
  EXPECT_FALSE(interleave_record_batches(batches, bad_batch).has_value());
  const a::RecordBatch narrow[] = {
      batches[0], a::RecordBatch::make(a::Schema::make({a::Field("id", DataType::int32(), true)}),
                                       {a::Int32Array::from({5})})
                      .value()};
  // The second batch lacks the "name" column, so there is nothing to interleave with the first
  // batch's second column.
  EXPECT_FALSE(interleave_record_batches(narrow, pairs).has_value());
}

TEST(ArrayOpsTest, CastArrayFixedSizeListsElementWise) {
  a::ArrayRef in = fsl(a::Int32Array::from({1, 2, 3, 4, 5, 6, 7, 8, 9}), 3,
                       a::NullBuffer::from_bools({true, false, true}));
  a::Field target_item("elem", DataType::float32(), true);
  // The slice holds a null row over [4, 5, 6] and then [7, 8, 9], so element 2 of row 1 is 9. A
  // cast that lost the offset would read 6 there.
  ASSERT_OK_AND_ASSIGN(a::ArrayRef out,
                       cast_array(in->slice(1, 2), DataType::fixed_size_list(target_item, 3)));
  // The target's field wins: the child is now called "elem", not "vec".
  EXPECT_EQ(out->type(), DataType::fixed_size_list(target_item, 3));
  EXPECT_TRUE(out->is_null(0));
  EXPECT_EQ(out->as<a::FixedSizeListArray>().value(1)->as<a::Float32Array>().value(2), 9.0f);

  // Lists of other sizes and other types: whatever the Arrow cast gives.
  for (const DataType& to : {DataType::fixed_size_list(DataType::float32(), 4),
                             DataType::list(DataType::int64()), DataType::utf8()}) {
    auto ours = cast_array(in, to);
    auto theirs = a::compute::cast(in, to);
    // Success or failure has to agree with the plain cast before the values are compared, so a
    // target that Arrow refuses counts as a match when both sides refuse it.
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << to.to_string();
    if (ours) {
      EXPECT_ARRAYS_EQUAL(*theirs, *ours);
    }
  }
  // An element the strict cast refuses fails the whole list cast.
  EXPECT_FALSE(cast_array(fsl(a::StringArray::from({"1", "x"}), 2),
                          DataType::fixed_size_list(DataType::int32(), 2),
                          a::compute::CastOptions::strict())
                   .has_value());
}

TEST(ArrayOpsTest, ReadScalarU32) {
  const uint8_t bytes[] = {0x01, 0x00, 0x00, 0x00, 0x05};
  size_t cursor = 0;
  // The first four bytes, 01 00 00 00, are the little-endian 1, and the cursor moves to 4. One
  // byte is then left, so the second read fails and the cursor stays at 4.
  EXPECT_EQ(read_scalar_u32(bytes, cursor).value(), 1u);
  EXPECT_EQ(cursor, 4u);
  EXPECT_ARROW_ERROR(read_scalar_u32(bytes, cursor), ArrowErrorKind::kInvalidArgument,
                     "Invalid scalar value buffer: unexpected EOF");
  EXPECT_EQ(cursor, 4u);
  cursor = 1;
  // From byte 1 the bytes are 00 00 00 05, and the last one is the most significant. The start is
  // not a multiple of four, so the read must not depend on alignment.
  EXPECT_EQ(read_scalar_u32(bytes, cursor).value(), 0x05000000u);
  cursor = 99;  // past the end must not wrap around
  // There are 5 bytes, and 5 - 99 in unsigned arithmetic is a huge number, so a check that only
  // subtracts would let this read through.
  EXPECT_FALSE(read_scalar_u32(bytes, cursor).has_value());
  EXPECT_EQ(cursor, 99u);
}

// Gathers the start address of each non-empty buffer, going down into children and the dictionary.
// Empty buffers are skipped because they hold no bytes that could be shared, and their addresses
// say nothing.
void collect_buffers(const a::ArrayData& d, std::set<const void*>& out) {
  for (const auto& b : d.buffers) {
    if (b && b->size() > 0) out.insert(b->data());
  }
  for (const auto& c : d.children) collect_buffers(*c, out);
  if (d.dictionary) collect_buffers(*d.dictionary, out);
}

TEST(ArrayOpsTest, DeepCloneEveryTypeSharesNoMemory) {
  for (const auto& [name, full] : a::testing::sample_arrays()) {
    SCOPED_TRACE(name);
    // Cuts one row off each end, so a sample needs at least two rows. The copy must keep the
    // slice's offset as it is instead of moving the rows down to zero.
    a::ArrayRef sliced = full->slice(1, full->length() - 2);
    a::ArrayDataRef copy = deep_clone_array_data(*sliced->data());
    EXPECT_EQ(copy->offset, sliced->data()->offset);
    EXPECT_EQ(copy->length, sliced->length());
    EXPECT_EQ(copy->null_count, sliced->data()->null_count);
    EXPECT_ARRAYS_EQUAL(sliced, a::make_array(copy));
    std::set<const void*> ours, theirs;
    collect_buffers(*copy, ours);
    collect_buffers(*sliced->data(), theirs);
    // No buffer of the copy may start where one of the source starts, at whatever depth it sits.
    for (const void* p : ours) EXPECT_EQ(theirs.count(p), 0u);
  }
}

TEST(ArrayOpsTest, DeepCloneSurvivesChangesToTheSource) {
  auto memory = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{1, 2, 3, 4});
  // Wraps the vector's four 4-byte integers without copying, with the vector as owner, so a later
  // write to it is visible through the array.
  a::BufferRef wrapped = a::Buffer::wrap(memory->data(), 16, memory);
  auto source = a::Int32Array::make(DataType::int32(), wrapped, 4)->slice(1, 2);
  a::ArrayRef copy = a::make_array(deep_clone_array_data(*source->data()));
  (*memory)[1] = 99;
  // Shows that the write did reach the source: the slice starts at element 1, now 99. Without this
  // check, the copy still reading 2 would prove little.
  EXPECT_EQ(source->as<a::Int32Array>().value(0), 99);
  EXPECT_EQ(copy->as<a::Int32Array>().value(0), 2);

  // The slice covers false and true, hence one null, at position 0. The clone keeps the bit
  // offset, so it must carry over enough of the bitmap for those positions to read the same.
  auto nulls = a::NullBuffer::from_bools({true, false, true}).slice(1, 2);
  auto cloned = deep_clone_nulls(nulls);
  ASSERT_TRUE(cloned.has_value());
  EXPECT_NE(cloned->data(), nulls.data());
  EXPECT_EQ(cloned->offset(), nulls.offset());
  EXPECT_EQ(cloned->null_count(), 1);
  EXPECT_TRUE(cloned->is_null(0));
  EXPECT_TRUE(cloned->is_valid(1));
  EXPECT_FALSE(deep_clone_nulls(std::nullopt).has_value());
}

}  // namespace
}  // namespace torvo::arrow_ext
