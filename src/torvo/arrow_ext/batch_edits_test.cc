/*
 * Runs the batch edits on one small nested batch and checks names, values, metadata and refusals.
 * The sample gives each column distinct values, so a wrong lookup or a wrong row shows in the
 * number read. Many refusals are checked only as a missing value; the message is compared where
 * the edit code words it itself.
 */
#include "torvo/arrow_ext/batch_edits.h"

#include <gtest/gtest.h>

namespace torvo::arrow_ext {
namespace {

using arrow::DataType;
namespace a = arrow;

a::Field i32(std::string n) { return a::Field(std::move(n), DataType::int32(), true); }

// Three rows: id is 10, 11, 12; a is a struct with b = 1, 2, 3 and a nested struct c whose d is 7,
// 8, 9. The last column is literally named "a.b" and holds zeros, so a lookup that picked it
// instead of the struct child would read 0, not 1.
a::RecordBatch sample() {
  auto s = a::StructArray::make(
               {i32("b"), a::Field("c", DataType::struct_({i32("d")}), true)},
               {a::Int32Array::from({1, 2, 3}),
                a::StructArray::make({i32("d")}, {a::Int32Array::from({7, 8, 9})}).value()})
               .value();
  return a::RecordBatch::make(
             a::Schema::make({i32("id"), a::Field("a", s->type(), true), i32("a.b")}, {{"k", "v"}}),
             {a::Int32Array::from({10, 11, 12}), s, a::Int32Array::from({0, 0, 0})})
      .value();
}

TEST(BatchEditsTest, DropAppendPrependReplace) {
  a::RecordBatch b = sample();
  EXPECT_TRUE(batch_drop_column(b, "x")->equals(b));
  // Names are case-sensitive, so "ID" matches nothing and the three columns stay.
  EXPECT_EQ(batch_drop_column(b, "ID")->num_columns(), 3);
  EXPECT_EQ(batch_drop_column(b, "id")->num_columns(), 2);
  auto one = a::RecordBatch::make(a::Schema::make({i32("x")}), {a::Int32Array::from({1})}).value();
  // Dropping the only column leaves nothing to take a row count from, so the edit fails instead of
  // giving an empty batch.
  EXPECT_FALSE(batch_drop_column(one, "x").has_value());
  auto twice = a::RecordBatch::make(
                   a::Schema::make({i32("x"), i32("y"), i32("x")}),
                   {a::Int32Array::from({1}), a::Int32Array::from({2}), a::Int32Array::from({3})})
                   .value();
  // Both "x" columns go, which leaves "y".
  EXPECT_EQ(batch_drop_column(twice, "x")->num_columns(), 1);

  EXPECT_FALSE(batch_try_with_column(b, i32("id"), a::Int32Array::from({1, 2, 3})).has_value());
  // The name is new, but four values do not fit a batch of three rows.
  EXPECT_FALSE(batch_try_with_column(b, i32("n"), a::Int32Array::from({1, 2, 3, 4})).has_value());
  auto appended = batch_try_with_column(b, i32("n"), a::Int32Array::from({1, 2, 3})).value();
  EXPECT_EQ(appended.schema()->fields().back().name(), "n");

  auto first = batch_try_with_column_first(b, a::Field("_rowid", DataType::uint64(), true),
                                           a::UInt64Array::from({1, 2, 3}))
                   .value();
  EXPECT_EQ(first.schema()->field(0).name(), "_rowid");
  EXPECT_EQ(first.schema()->field(1).name(), "id");
  EXPECT_EQ(first.schema()->metadata(), b.schema()->metadata());
  auto dup_first = batch_try_with_column_first(b, i32("id"), a::Int32Array::from({1, 2, 3}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message prints the schema.
  EXPECT_EQ(dup_first.error().message().rfind("Failed to modify schema: Inserting column id", 0),
            0u);

  EXPECT_EQ(batch_replace_column_by_name(b, "zz", a::Int32Array::from({1, 2, 3})).error().message(),
            "Field zz does not exist");
  // The schema is kept on replacement, so a string column cannot stand in for the Int32 field.
  EXPECT_FALSE(
      batch_replace_column_by_name(b, "id", a::StringArray::from({"a", "b", "c"})).has_value());
  auto replaced = batch_replace_column_by_name(b, "id", a::Int32Array::from({4, 5, 6})).value();
  EXPECT_EQ(replaced.column(0)->as<a::Int32Array>().value(2), 6);
  // Compares the shared handles, so the replaced batch must hold the same schema object, not an
  // equal one.
  EXPECT_EQ(replaced.schema(), b.schema());
}

TEST(BatchEditsTest, MetadataEdits) {
  a::RecordBatch b = sample();
  auto cleared = batch_with_metadata(b, {}).value();
  EXPECT_TRUE(cleared.schema()->metadata().empty());
  EXPECT_EQ(cleared.schema()->fields(), b.schema()->fields());
  auto added = batch_add_metadata(b, "k", "w").value();
  // The sample already has "k" set to "v"; adding "k" again overwrites it and leaves one entry,
  // while the new key "z" below makes two.
  EXPECT_EQ(added.schema()->metadata(), (a::Metadata{{"k", "w"}}));
  auto more = batch_add_metadata(b, "z", "1").value();
  EXPECT_EQ(more.schema()->metadata().size(), 2u);
}

TEST(BatchEditsTest, QualifiedNames) {
  a::RecordBatch b = sample();
  struct Case {
    const char* name;
    std::optional<int32_t> first_value;
  };
  // An empty first_value means the lookup must return null. The misses differ: id is no struct, a
  // has no child x, "a..b" has an empty middle part, and the empty name matches no field.
  const Case cases[] = {{"id", 10},  {"a.b", 1},   {"a.c.d", 7}, {"id.x", {}},
                        {"a.x", {}}, {"a..b", {}}, {"", {}}};
  for (const auto& c : cases) {
    const a::ArrayRef* col = batch_column_by_qualified_name(b, c.name);
    if (!c.first_value) {
      EXPECT_EQ(col, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(col, nullptr) << c.name;
    EXPECT_EQ((*col)->as<a::Int32Array>().value(0), *c.first_value) << c.name;
  }
  // A top-level field literally named "a.b" is not what "a.b" finds.
  EXPECT_EQ((*batch_column_by_qualified_name(b, "a.b"))->as<a::Int32Array>().value(0), 1);
}

TEST(BatchEditsTest, FromStructArrayKeepsTemplateMetadata) {
  a::RecordBatch b = sample();
  auto s = b.to_struct_array();
  // The template has no fields at all, which shows that only its metadata is used and that the
  // fields come from the struct.
  auto back = batch_from_struct_array(a::Schema({}, {{"t", "1"}}), *s).value();
  EXPECT_EQ(back.schema()->metadata(), (a::Metadata{{"t", "1"}}));
  EXPECT_EQ(back.schema()->fields(), b.schema()->fields());
  EXPECT_EQ(back.num_rows(), 3);
}

TEST(BatchEditsTest, TakeRows) {
  a::RecordBatch b = sample();
  // Metadata is set on a field as well as on the schema, since the trip through a struct array
  // could lose either one.
  a::RecordBatch tagged =
      a::RecordBatch::make(a::Schema::make({a::Field("id", DataType::int32(), true, {{"f", "1"}}),
                                            b.schema()->field(1)},
                                           {{"k", "v"}}),
                           {b.column(0), b.column(1)})
          .value();
  struct Case {
    std::vector<uint32_t> indices;
    std::vector<int32_t> ids;
    std::vector<int32_t> nested;  // column a.c.d
  };
  // The cases cover no rows, a repeat out of order, a single row and the identity. Indices 2, 0, 2
  // give ids 12, 10, 12, and the nested column must follow with 9, 7, 9.
  const Case cases[] = {{{}, {}, {}},
                        {{2, 0, 2}, {12, 10, 12}, {9, 7, 9}},
                        {{1}, {11}, {8}},
                        {{0, 1, 2}, {10, 11, 12}, {7, 8, 9}}};
  // The slice spans the full three rows, so the same answers hold for a sliced batch.
  for (const a::RecordBatch& input : {tagged, tagged.slice(0, 3)}) {
    for (const Case& c : cases) {
      auto taken = batch_take(input, *a::UInt32Array::from_values(c.indices)).value();
      // Compares content, and does so for the empty index list as well: zero rows must still carry
      // the full schema.
      EXPECT_EQ(*taken.schema(), *tagged.schema());
      ASSERT_EQ(taken.num_rows(), static_cast<int64_t>(c.ids.size()));
      for (size_t i = 0; i < c.ids.size(); ++i) {
        EXPECT_EQ(taken.column(0)->as<a::Int32Array>().value(static_cast<int64_t>(i)), c.ids[i]);
        EXPECT_EQ((*batch_column_by_qualified_name(taken, "a.c.d"))
                      ->as<a::Int32Array>()
                      .value(static_cast<int64_t>(i)),
                  c.nested[i]);
      }
    }
  }
  // Rows taken from a slice are relative to the slice.
  auto from_slice = batch_take(tagged.slice(1, 2), *a::UInt32Array::from({1u})).value();
  // The slice holds ids 11 and 12, so its row 1 is 12; counting from the start of the full batch
  // would give 11.
  EXPECT_EQ(from_slice.column(0)->as<a::Int32Array>().value(0), 12);

  // Out-of-range and null indices are errors, never reads past the data.
  EXPECT_FALSE(batch_take(b, *a::UInt32Array::from({3u})).has_value());
  // Row 1 exists in the underlying data but lies outside the one-row slice, so the bound has to be
  // the slice's length.
  EXPECT_FALSE(batch_take(b.slice(0, 1), *a::UInt32Array::from({1u})).has_value());
  // Index 0 is valid, and the null beside it is enough to refuse the whole take.
  EXPECT_FALSE(batch_take(b, *a::UInt32Array::from({0u, std::nullopt})).has_value());
}

}  // namespace
}  // namespace torvo::arrow_ext
