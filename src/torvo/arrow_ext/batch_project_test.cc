/*
 * Checks projection from the outside, through batch_project_by_schema. The tests cover picking and
 * ordering by name, whose metadata survives, the ways a projection fails, and nested structs and
 * lists, including sliced lists with nulls. Flat cases share the batch built by abc(), while the
 * nested ones build their own arrays with distinct values, so that a wrong child or a wrong row
 * shows up as a wrong number.
 */
#include "torvo/arrow_ext/batch_project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvo::arrow_ext {
namespace {

using arrow::DataType;
namespace a = arrow;

a::Field i32(std::string n, bool nullable = true) {
  return a::Field(std::move(n), DataType::int32(), nullable);
}

std::vector<std::string> names(const a::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f.name());
  return out;
}

// The name "a" occurs twice with different values, so a test can tell which of the two was picked.
// The metadata entry m = in marks what came from the source side.
a::RecordBatch abc() {
  return a::RecordBatch::make(
             a::Schema::make({i32("a"), i32("b"), i32("c"), i32("a")}, {{"m", "in"}}),
             {a::Int32Array::from({1, 2}), a::Int32Array::from({3, 4}), a::Int32Array::from({5, 6}),
              a::Int32Array::from({7, 8})})
      .value();
}

TEST(BatchProjectTest, PicksByNameInTargetOrder) {
  a::RecordBatch b = abc();
  // The source column "c" has no field metadata, so finding the id in the output proves that the
  // field was taken from the target.
  a::Field c_with_meta("c", DataType::int32(), true, {{"torvo:field_id", "3"}});
  auto out =
      batch_project_by_schema(b, a::Schema({c_with_meta, i32("a")}, {{"m", "target"}})).value();
  EXPECT_THAT(names(out), ::testing::ElementsAre("c", "a"));
  EXPECT_EQ(out.schema()->field(0).metadata().at("torvo:field_id"), "3");
  // Schema metadata goes the other way from field metadata: the source batch's entry is kept and
  // the target's is ignored.
  EXPECT_EQ(out.schema()->metadata().at("m"), "in");
  EXPECT_EQ(out.column(1)->as<a::Int32Array>().value(0), 1);  // the first "a"
  // Equal data pointers show that the column was shared and not rebuilt.
  EXPECT_EQ(out.column(0)->data(), b.column(2)->data());

  // With no target fields there is no column left to tell the row count, yet it must remain 2.
  auto empty = batch_project_by_schema(b, a::Schema()).value();
  EXPECT_EQ(empty.num_columns(), 0);
  EXPECT_EQ(empty.num_rows(), 2);
}

TEST(BatchProjectTest, Failures) {
  a::RecordBatch b = abc();
  EXPECT_EQ(batch_project_by_schema(b, a::Schema({i32("x")})).error().message(),
            "field x does not exist in the RecordBatch");
  // Lookup is case-sensitive, so "A" does not find "a", and the failure is a schema error.
  EXPECT_EQ(batch_project_by_schema(b, a::Schema({i32("A")})).error().kind(),
            a::ArrowErrorKind::kSchema);
  // The name matches but int32 is not widened to int64, so the projection fails.
  EXPECT_FALSE(
      batch_project_by_schema(b, a::Schema({a::Field("a", DataType::int64(), true)})).has_value());
  // The source field is nullable and holds a null in its second row; a target that forbids nulls
  // must be refused, not given the null.
  auto with_null =
      a::RecordBatch::make(a::Schema::make({i32("n")}), {a::Int32Array::from({1, std::nullopt})})
          .value();
  EXPECT_FALSE(batch_project_by_schema(with_null, a::Schema({i32("n", false)})).has_value());
}

TEST(BatchProjectTest, NestedStructsAndLists) {
  // Row 1 of the struct is null although its children hold values there, so the null has to come
  // from the struct's own null buffer.
  auto s = a::StructArray::make({i32("x"), i32("y"), i32("z")},
                                {a::Int32Array::from({1, 2}), a::Int32Array::from({3, 4}),
                                 a::Int32Array::from({5, 6})},
                                a::NullBuffer::from_bools({true, false}))
               .value();
  auto values = a::StructArray::make({i32("a"), i32("b")}, {a::Int32Array::from({1, 2, 3}),
                                                            a::Int32Array::from({4, 5, 6})})
                    .value();
  // Offsets {0, 1, 3} make one list of one element and one of two.
  auto list = a::ListArray::make(a::Field("item", values->type(), true),
                                 a::Buffer::from_vector(std::vector<int32_t>{0, 1, 3}), values)
                  .value();
  auto b = a::RecordBatch::make(
               a::Schema::make({a::Field("s", s->type(), true), a::Field("l", list->type(), true)}),
               {s, list})
               .value();
  // The target reorders the children and drops "y", which a mere prefix of the source fields could
  // not satisfy.
  auto target_s = DataType::struct_({i32("z"), i32("x")});
  // The item field is renamed from "item" to "element". Item names are not matched against each
  // other; the target's name is simply adopted.
  auto target_l = DataType::list(a::Field("element", DataType::struct_({i32("b")}), true));
  auto out = batch_project_by_schema(
                 b, a::Schema({a::Field("s", target_s, true), a::Field("l", target_l, true)}))
                 .value();
  const auto& ps = out.column(0)->as<a::StructArray>();
  EXPECT_EQ(ps.struct_fields()[0].name(), "z");
  EXPECT_TRUE(ps.is_null(1));
  const auto& pl = out.column(1)->as<a::ListArray>();
  EXPECT_EQ(pl.value_field().name(), "element");
  EXPECT_EQ(pl.value_length(1), 2);
  EXPECT_EQ(pl.values()->as<a::StructArray>().num_fields(), 1);

  // A field missing inside a struct is reported by its bare name, with the same message as a
  // missing top-level column.
  auto missing_child =
      batch_project_by_schema(b, a::Schema({a::Field("s", DataType::struct_({i32("q")}), true)}));
  EXPECT_EQ(missing_child.error().message(), "field q does not exist in the RecordBatch");
}

// A list of structs of any list kind, sliced, keeps its rows and their nulls; its elements take
// the target's item field and lose the children the target does not name.
TEST(BatchProjectTest, EveryListKindOfStructsIsProjectedInItsSlice) {
  auto values = a::StructArray::make({i32("a"), i32("b")},
                                     {a::Int32Array::from({1, 2, 3, 4, 5, 6}),
                                      a::Int32Array::from({10, 20, 30, 40, 50, 60})})
                    .value();
  const a::Field item("item", values->type(), true);
  const a::NullBuffer nulls = a::NullBuffer::from_bools({true, false, true});
  const a::Field element("element", DataType::struct_({i32("b")}), true);
  // Row 1 is both null and empty here, and row 2 holds the four elements from index 2 on, whose
  // "b" values are 30 to 60.
  auto large = a::LargeListArray::make(item, a::Buffer::from_vector(std::vector<int64_t>{0, 2, 2, 6}),
                                       values, nulls)
                   .value();
  // In the fixed-size list the null row 1 still occupies two elements, 30 and 40, so row 2 starts
  // at index 4 and holds 50 and 60.
  auto fixed = a::FixedSizeListArray::make(item, 2, values, nulls).value();
  const struct {
    const char* name;
    a::ArrayRef column;
    DataType target;
    std::vector<int32_t> last_row_bs;  // b of the elements of the slice's second row
  } kCases[] = {
      {"large list", large, DataType::large_list(element), {30, 40, 50, 60}},
      {"fixed-size list", fixed, DataType::fixed_size_list(element, 2), {50, 60}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The slice covers rows 1 and 2, so the array has a non-zero offset. Ignoring that offset
    // would bring back row 0 and fail the null checks below.
    a::ArrayRef sliced = c.column->slice(1, 2);
    auto b = a::RecordBatch::make(a::Schema::make({a::Field("l", sliced->type(), true)}), {sliced})
                 .value();
    auto out = batch_project_by_schema(b, a::Schema({a::Field("l", c.target, true)}));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const a::Array& list = *out->column(0);
    ASSERT_EQ(list.length(), 2);
    EXPECT_TRUE(list.is_null(0));
    EXPECT_FALSE(list.is_null(1));
    EXPECT_EQ(list.type().value_field().name(), "element");
    a::ArrayRef row = c.column->type().id() == a::TypeId::kLargeList
                          ? list.as<a::LargeListArray>().value(1)
                          : list.as<a::FixedSizeListArray>().value(1);
    const auto& elements = row->as<a::StructArray>();
    ASSERT_EQ(elements.num_fields(), 1);
    const auto& bs = elements.field(0)->as<a::Int32Array>();
    // The lengths must agree before the loop, which indexes the expected values by the actual
    // length.
    ASSERT_EQ(bs.length(), static_cast<int64_t>(c.last_row_bs.size()));
    for (int64_t i = 0; i < bs.length(); ++i) EXPECT_EQ(bs.value(i), c.last_row_bs[i]) << i;
  }
}

}  // namespace
}  // namespace torvo::arrow_ext
