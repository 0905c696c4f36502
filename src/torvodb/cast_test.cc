/*
 * Checks the field list and the expressions that cast_to_table_schema returns, then runs some of
 * those expressions on small batches to check the values too. Each test describes input and table
 * columns as fields, gets entries through columns_of, and compares names, types and nullability
 * with the table's. The batches are made from the same input fields, because the column
 * expressions refer to positions in that list.
 */
#include "torvodb/cast.h"

#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"

namespace torvodb {
namespace {

using arrow::DataType;
using arrow::Field;

// Keeps its own copy of the fields, so the maker stays usable after a temporary list passed to it
// is gone. The expression carries both name and position, which is why the second column prints as
// "b@1".
ColumnMaker columns_of(const std::vector<Field>& input) {
  return [input](size_t i) { return query::column_expr(input[i].name(), static_cast<int>(i)); };
}

TEST(CastToTableSchemaTest, PlainColumnsPassOrCast) {
  // Two columns share the name "a", an int32 at position 0 and a utf8 at position 2, so the test
  // can tell which one is read.
  std::vector<Field> input{Field("a", DataType::int32(), true), Field("b", DataType::utf8(), true),
                           Field("a", DataType::utf8(), true)};
  std::vector<Field> table{Field("a", DataType::int64(), false),
                           Field("b", DataType::utf8(), true, {{"k", "v"}}),
                           Field("missing", DataType::int8(), true)};
  auto entries = cast_to_table_schema(input, table, columns_of(input));
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);  // "missing" gets no entry; the first "a" is used
  // Type and nullability both come from the table: the nullable int32 input is declared as a
  // non-nullable int64.
  EXPECT_EQ((*entries)[0].second, Field("a", DataType::int64(), false));
  EXPECT_EQ((*entries)[1].second, Field("b", DataType::utf8(), true));  // no metadata
  // A bare column shows that no cast was added, although the table's field has metadata that the
  // input's lacks; for plain columns only the types are compared.
  EXPECT_EQ((*entries)[1].first->to_string(), "b@1");

  arrow::Int32Builder a;
  a.append(7);
  arrow::StringBuilder b;
  b.append("x");
  arrow::StringBuilder a2;
  a2.append("y");
  auto batch =
      arrow::RecordBatch::make(arrow::Schema::make(input),
                               {a.finish().value(), b.finish().value(), a2.finish().value()})
          .value();
  auto cast = (*entries)[0].first->evaluate_to_array(batch);
  ASSERT_TRUE(cast);
  EXPECT_EQ((*cast)->type(), DataType::int64());
  // 7 comes from the first "a"; the second one holds "y".
  EXPECT_EQ((*cast)->as<arrow::Int64Array>().value(0), 7);

  // With no input fields every table column is skipped, which gives an empty list and not an
  // error.
  EXPECT_TRUE(cast_to_table_schema({}, table, columns_of({}))->empty());
}

TEST(CastToTableSchemaTest, StructsAreRebuiltChildByChild) {
  auto in_struct =
      DataType::struct_({Field("x", DataType::int32(), true), Field("y", DataType::utf8(), true)});
  // Differs from the input struct in three ways at once: the children are in another order, x is
  // wider, and z has no counterpart.
  auto table_struct =
      DataType::struct_({Field("y", DataType::utf8(), true), Field("x", DataType::int64(), true),
                         Field("z", DataType::float32(), true)});
  std::vector<Field> input{Field("s", in_struct, true)};
  std::vector<Field> table{Field("s", table_struct, false)};
  auto entries = cast_to_table_schema(input, table, columns_of(input));
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  // Children follow the table's order, z is left out, and the outer field takes the table's
  // non-null flag.
  EXPECT_EQ((*entries)[0].second, Field("s",
                                        DataType::struct_({Field("y", DataType::utf8(), true),
                                                           Field("x", DataType::int64(), true)}),
                                        false));
  EXPECT_EQ((*entries)[0].first->to_string(), "named_struct(s)");

  arrow::Int32Builder x;
  x.append(5);
  arrow::StringBuilder y;
  y.append("q");
  auto s = arrow::StructArray::make(in_struct.fields(), {x.finish().value(), y.finish().value()}, 1,
                                    std::nullopt)
               .value();
  auto batch = arrow::RecordBatch::make(arrow::Schema::make(input), {arrow::ArrayRef(s)}).value();
  auto out = (*entries)[0].first->evaluate_to_array(batch);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& st = (*out)->as<arrow::StructArray>();
  // y moves from position 1 to 0, and x from 0 to 1, where its 5 is now an int64; a mix-up of
  // child positions would show here.
  EXPECT_EQ(st.field(0)->as<arrow::StringArray>().value(0), "q");
  EXPECT_EQ(st.field(1)->as<arrow::Int64Array>().value(0), 5);

  // Identical children pass the struct through untouched.
  auto same = cast_to_table_schema(input, input, columns_of(input));
  EXPECT_EQ((*same)[0].first->to_string(), "s@0");
}

// A struct none of whose children the table's struct has becomes a struct of no children, one
// row for each input row, not an evaluation that fails.
TEST(CastToTableSchemaTest, AStructWithNoCommonChildBecomesAnEmptyStruct) {
  // The only children are w and x, so the recursive call finds no match and named_struct is built
  // with no arguments.
  auto in_struct = DataType::struct_({Field("w", DataType::int32(), true)});
  auto table_struct = DataType::struct_({Field("x", DataType::int64(), true)});
  std::vector<Field> input{Field("s", in_struct, true)};
  std::vector<Field> table{Field("s", table_struct, true)};
  auto entries = cast_to_table_schema(input, table, columns_of(input));
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].second, Field("s", DataType::struct_({}), true));
  arrow::Int32Builder w;
  // Three rows, because with no argument arrays to take a length from, the result's length has to
  // come from the batch.
  for (int32_t v : {1, 2, 3}) w.append(v);
  auto s = arrow::StructArray::make(in_struct.fields(), {w.finish().value()}, 3, std::nullopt)
               .value();
  auto batch = arrow::RecordBatch::make(arrow::Schema::make(input), {arrow::ArrayRef(s)}).value();
  auto out = (*entries)[0].first->evaluate_to_array(batch);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ((*out)->length(), 3);
  EXPECT_EQ((*out)->type(), DataType::struct_({}));
}

// Only one side is a struct, so the child-by-child rebuild is not tried and the pair reaches the
// can_cast check, whose refusal becomes the error.
TEST(CastToTableSchemaTest, UncastableColumnsAreRefused) {
  std::vector<Field> input{Field("t", DataType::utf8(), true)};
  std::vector<Field> table{
      Field("t", DataType::struct_({Field("c", DataType::int32(), true)}), true)};
  auto refused = cast_to_table_schema(input, table, columns_of(input));
  ASSERT_FALSE(refused);
  // Matches only the start of the message, which leaves the printed form of the two types out of
  // the test.
  EXPECT_TRUE(
      refused.error().to_string().starts_with("Invalid input, cannot cast field 't' from "));
}

}  // namespace
}  // namespace torvodb
