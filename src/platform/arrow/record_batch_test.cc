/*
 * Exercises batch validation, reshaping, struct conversion and the in-memory reader. The tests
 * share a two-column schema with one metadata entry, which shows where metadata is carried along.
 */
#include "platform/arrow/record_batch.h"

#include <gtest/gtest.h>

#include "platform/arrow/test_util.h"

namespace arrow {
namespace {

// `nullable` applies to id only; mz accepts nulls in either case.
SchemaRef two_columns(bool nullable = true) {
  return Schema::make(
      {Field("id", DataType::uint64(), nullable), Field("mz", DataType::float64(), true)},
      {{"source", "test"}});
}

TEST(RecordBatchTest, ConstructorRefusesInconsistentColumns) {
  auto ids = UInt64Array::from({1, 2, 3});
  auto mz = Float64Array::from({1.5, std::nullopt, 3.5});
  // Each entry has a single defect, so the reported error can be tied to one check. The results
  // are computed while the table is initialized, and the loop only inspects them.
  const struct {
    const char* name;
    Result<RecordBatch> made;
    ArrowErrorKind kind;
    std::string_view text;
  } kCases[] = {
      {"lengths differ", RecordBatch::make(two_columns(), {ids, mz->slice(0, 2)}),
       ArrowErrorKind::kSchema,
       "Schema error: all columns in a record batch must have the same length"},
      {"column count", RecordBatch::make(two_columns(), {ids}), ArrowErrorKind::kInvalidArgument,
       "number of columns(1) must match number of fields(2) in schema"},
      {"type mismatch", RecordBatch::make(two_columns(), {mz, ids}),
       ArrowErrorKind::kInvalidArgument,
       "column types must match schema types, expected UInt64 but found Float64 at column index 0"},
      {"nulls in a non-nullable field",
       RecordBatch::make(two_columns(false), {UInt64Array::from({1, std::nullopt, 3}), mz}),
       ArrowErrorKind::kInvalidArgument,
       "Column 'id' is declared as non-nullable but contains null values"},
      {"no columns and no row count", RecordBatch::make(Schema::make({}), {}),
       ArrowErrorKind::kInvalidArgument, "must either specify a row count or at least one column"},
      {"row count differs from the columns",
       RecordBatch::make(two_columns(), {ids, mz}, RecordBatchOptions{true, 4}),
       ArrowErrorKind::kSchema, "same length"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.made.has_value());
    EXPECT_EQ(c.made.error().kind(), c.kind);
    // The search is for a substring, so an entry may give only the telling part of the message,
    // such as "same length".
    EXPECT_NE(c.made.error().to_string().find(c.text), std::string::npos)
        << c.made.error().to_string();
  }
  // An explicit row count is what makes a batch without columns valid; its 5 rows exist only as
  // that number.
  ASSERT_OK_AND_ASSIGN(auto empty,
                       RecordBatch::make(Schema::make({}), {}, RecordBatchOptions{true, 5}));
  EXPECT_EQ(empty.num_rows(), 5);
  EXPECT_EQ(empty.num_columns(), 0);
}

TEST(RecordBatchTest, SliceProjectAndRemoveKeepSchemaMetadata) {
  ASSERT_OK_AND_ASSIGN(auto batch,
                       RecordBatch::make(two_columns(), {UInt64Array::from({1, 2, 3, 4}),
                                                         Float64Array::from({.1, .2, .3, .4})}));
  // Offset 1 and length 2 select the second and third rows, ids 2 and 3.
  RecordBatch s = batch.slice(1, 2);
  EXPECT_EQ(s.num_rows(), 2);
  EXPECT_EQ(s.column(0)->to_string(), "[2, 3]");
  EXPECT_EQ(s.column(1)->data()->buffers[1], batch.column(1)->data()->buffers[1]);  // zero-copy
  // Only one row is left after offset 3, so the requested 10 is clamped to 1.
  EXPECT_EQ(batch.slice(3, 10).num_rows(), 1);

  ASSERT_OK_AND_ASSIGN(auto p, batch.project({1}));
  EXPECT_EQ(p.schema()->field(0).name(), "mz");
  EXPECT_EQ(p.schema()->metadata().at("source"), "test");
  // Two columns allow indices 0 and 1; 2 is the first one out of range.
  EXPECT_FALSE(batch.project({2}).has_value());

  ASSERT_OK_AND_ASSIGN(auto without, batch.without_column("id"));
  EXPECT_EQ(without.num_columns(), 1);
  EXPECT_EQ(without.schema()->metadata().at("source"), "test");
  EXPECT_EQ(batch.num_columns(), 2);  // the original is unchanged
  EXPECT_ARROW_ERROR(batch.without_column("rt"), ArrowErrorKind::kSchema,
                     "Unable to get field named \"rt\"");
  // This compares pointers: the lookup returns the batch's own array, not an equal copy.
  EXPECT_EQ(batch.column_by_name("mz"), batch.column(1));
  EXPECT_EQ(batch.column_by_name("rt"), nullptr);
}

// Goes from batch to struct and back, then covers a sliced struct and one with a null row.
TEST(RecordBatchTest, StructConversionRoundTrips) {
  ASSERT_OK_AND_ASSIGN(auto batch,
                       RecordBatch::make(two_columns(), {UInt64Array::from({1, 2}),
                                                         Float64Array::from({.1, std::nullopt})}));
  auto s = batch.to_struct_array();
  EXPECT_EQ(s->null_count(), 0);
  // A struct made from a batch has no bitmap at all, rather than one with every bit set.
  EXPECT_EQ(s->null_bitmap_data(), nullptr);
  ASSERT_OK_AND_ASSIGN(auto back, RecordBatch::from_struct_array(*s));
  EXPECT_EQ(back.num_rows(), 2);
  // Only the fields are compared, because the metadata does not survive the struct.
  EXPECT_EQ(back.schema()->fields(), batch.schema()->fields());
  // mz has a null in its second row, so this also shows that child nulls come through.
  EXPECT_TRUE(back.column(1)->equals(*batch.column(1)));
  // A sliced struct converts with its offset applied.
  ASSERT_OK_AND_ASSIGN(auto tail, RecordBatch::from_struct_array(s->slice(1)->as<StructArray>()));
  // Slicing at 1 leaves the second row, whose id is 2.
  EXPECT_EQ(tail.column(0)->to_string(), "[2]");
  // The same children are used again with the second struct row marked null, which is enough for
  // the conversion to be refused.
  ASSERT_OK_AND_ASSIGN(auto nullable, StructArray::make(s->struct_fields(), s->fields(),
                                                        NullBuffer::from_bools({true, false})));
  EXPECT_FALSE(RecordBatch::from_struct_array(*nullable).has_value());
}

TEST(RecordBatchTest, VectorReaderYieldsEachBatchThenEnds) {
  auto schema = two_columns();
  ASSERT_OK_AND_ASSIGN(
      auto b1, RecordBatch::make(schema, {UInt64Array::from({1}), Float64Array::from({1})}));
  // The second batch has no rows. It must still be delivered, since only nullopt ends the stream,
  // not an empty batch.
  VectorRecordBatchReader reader(schema, {b1, b1.slice(0, 0)});
  EXPECT_EQ(reader.schema(), schema);
  ASSERT_OK_AND_ASSIGN(auto all, reader.read_all());
  EXPECT_EQ(all.size(), 2u);
  // read_all has already consumed the end; asking again must give nullopt once more and not an
  // error.
  ASSERT_OK_AND_ASSIGN(auto end, reader.next());
  EXPECT_FALSE(end.has_value());
}

}  // namespace
}  // namespace arrow
