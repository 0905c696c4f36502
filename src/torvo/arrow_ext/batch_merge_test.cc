/*
 * Exercises both ways of merging, by left-first order and by target, with small hand-built batches
 * whose values show which side a column came from. Beyond values, the cases compare data pointers
 * to prove that columns are shared, and exact error messages to pin down which check refused an
 * input. Small helpers build fields, batches and lists of structs, and unwrap results at once, so
 * their arguments have to form valid arrays.
 */
#include "torvo/arrow_ext/batch_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvo::arrow_ext {
namespace {

using arrow::DataType;
namespace a = arrow;

a::Field i32(std::string n) { return a::Field(std::move(n), DataType::int32(), true); }

// Fields and columns are paired by position, and the metadata lets a case tell whose schema
// reached the result.
a::RecordBatch batch(std::vector<a::Field> fields, std::vector<a::ArrayRef> cols,
                     a::Metadata m = {}) {
  return a::RecordBatch::make(a::Schema::make(std::move(fields), std::move(m)), std::move(cols))
      .value();
}

std::vector<std::string> names(const a::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f.name());
  return out;
}

// Column b exists on both sides with different values, so {3, 4} against {9, 9} shows which one
// was kept.
TEST(BatchMergeTest, LeftWinsAndRightOnlyAppended) {
  auto left = batch({i32("a"), i32("b")},
                    {a::Int32Array::from({1, 2}), a::Int32Array::from({3, 4})}, {{"side", "left"}});
  auto right =
      batch({i32("b"), i32("c")}, {a::Int32Array::from({9, 9}), a::Int32Array::from({5, 6})},
            {{"side", "right"}});
  auto merged = batch_merge(left, right).value();
  EXPECT_THAT(names(merged), ::testing::ElementsAre("a", "b", "c"));
  // Comparing the data pointers rather than the values makes this fail if the merge ever starts to
  // copy plain columns that have no parent nulls.
  EXPECT_EQ(merged.column(1)->data(), left.column(1)->data());  // shared, not copied
  EXPECT_EQ(merged.schema()->metadata().at("side"), "left");

  // The names do not overlap, so nothing but the row counts, 3 and 4, can cause the refusal.
  auto longer = batch({i32("c")}, {a::Int32Array::from({1, 2, 3, 4})});
  auto three = batch({i32("a")}, {a::Int32Array::from({1, 2, 3})});
  EXPECT_EQ(batch_merge(three, longer).error().message(),
            "Attempt to merge two RecordBatch with different sizes: 3 != 4");
}

TEST(BatchMergeTest, StructsMergeChildren) {
  auto sx = a::StructArray::make({i32("x")}, {a::Int32Array::from({1, 2})},
                                 a::NullBuffer::from_bools({true, false}))
                .value();
  auto sy = a::StructArray::make({i32("y")}, {a::Int32Array::from({3, 4})}).value();
  // The left field carries metadata and is nullable, the right one neither, so each property of
  // the merged field can be traced to its source.
  auto left = batch({a::Field("s", sx->type(), true, {{"torvo:field_id", "1"}})}, {sx});
  auto right = batch({a::Field("s", sy->type(), false)}, {sy});
  auto merged = batch_merge(left, right).value();
  const a::Field& f = merged.schema()->field(0);
  EXPECT_EQ(f.type().num_fields(), 2);
  EXPECT_TRUE(f.nullable());  // the left side's
  // A merged struct gets a newly built field, which drops the metadata even though the left side
  // had some.
  EXPECT_TRUE(f.metadata().empty());
  // Swaps the roles so that the non-nullable field is on the left. Both structs now have the same
  // child, and the result still takes its nullability from the left.
  auto flipped = batch_merge(right, batch({a::Field("s", sy->type(), true)}, {sy})).value();
  EXPECT_FALSE(flipped.schema()->field(0).nullable());
  const auto& s = merged.column(0)->as<a::StructArray>();
  // Only the left side has a bitmap, so it is the merged one; its null row reaches the left child.
  EXPECT_EQ(s.null_count(), 1);
  // The child stored a plain 2 in this row; the null comes from its former parent.
  EXPECT_TRUE(s.field(0)->is_null(1));
  // The right struct had no bitmap to fold in, so its child keeps the 4 here although the merged
  // struct is null in this row.
  EXPECT_TRUE(s.field(1)->is_valid(1));
}

TEST(BatchMergeTest, ValidityRules) {
  auto vn = a::NullBuffer::from_bools({true, false});
  auto nv = a::NullBuffer::from_bools({false, true});
  // The two bitmaps complement each other, so the OR leaves no null row.
  auto merged = merge_validity(vn, nv);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->null_count(), 0);
  // Equal buffers show that the only side that counts is handed back rather than copied.
  EXPECT_EQ(merge_validity(std::nullopt, nv)->buffer(), nv.buffer());
  // Neither all-null side counts, so the answer is no bitmap at all, not an all-null one.
  EXPECT_FALSE(merge_validity(a::NullBuffer::all_null(2), a::NullBuffer::all_null(2)).has_value());

  auto child = a::Int32Array::from({1, std::nullopt, 3});
  auto parent = a::NullBuffer::from_bools({false, true, true});
  // Row 0 is null through the parent, row 1 through the child itself, and row 2 is valid in both:
  // {1, 0, 1} AND {0, 1, 1} gives {0, 0, 1}.
  auto folded = apply_parent_validity(child, parent);
  EXPECT_TRUE(folded->is_null(0));
  EXPECT_TRUE(folded->is_null(1));
  EXPECT_TRUE(folded->is_valid(2));
  EXPECT_EQ(apply_parent_validity(child, std::nullopt), child);
  auto nulls = a::new_null_array(DataType::null(), 3);
  // The same pointer must come back even though the parent has a null row, because a null-type
  // array has no bitmap to change.
  EXPECT_EQ(apply_parent_validity(nulls, parent), nulls);
  // The slice holds {null, 3} at offset 1. Its own null hides row 0 and the parent hides row 1.
  // Reading the child's bits from 0 instead of 1 would combine {1, 0} with {1, 0} and wrongly
  // leave row 0 valid.
  auto sliced = child->slice(1, 2);
  auto folded_slice = apply_parent_validity(sliced, a::NullBuffer::from_bools({true, false}));
  EXPECT_TRUE(folded_slice->is_null(0));
  EXPECT_TRUE(folded_slice->is_null(1));
}

// Wraps the columns into a struct and cuts it into rows. Offsets need one entry more than there
// are rows: {0, 1, 3} makes a row of one element and a row of two.
a::ArrayRef list_of(std::vector<a::Field> fields, std::vector<a::ArrayRef> cols,
                    std::vector<int32_t> offsets,
                    std::optional<a::NullBuffer> nulls = std::nullopt) {
  auto values = a::StructArray::make(fields, cols).value();
  return a::ListArray::make(a::Field("item", values->type(), true), a::Buffer::from_vector(offsets),
                            values, nulls)
      .value();
}

TEST(BatchMergeTest, ListsOfStructs) {
  auto lx = list_of({i32("x")}, {a::Int32Array::from({1, 2, 3})}, {0, 1, 3});
  auto ly = list_of({i32("y")}, {a::Int32Array::from({4, 5, 6})}, {0, 1, 3});
  auto merged = list_struct_merge(*lx, *ly).value();
  EXPECT_EQ(merged->type().value_type().num_fields(), 2);
  // The same three values split as two and one instead of one and two. The totals agree, so only
  // the comparison of offsets can notice the difference.
  auto ly_other = list_of({i32("y")}, {a::Int32Array::from({4, 5, 6})}, {0, 2, 3});
  EXPECT_EQ(list_struct_merge(*lx, *ly_other).error().message(),
            "Attempt to merge list struct arrays which do not have same offsets");
  // Two null rows with offsets {0, 0, 0}, which differ from the right side's {0, 1, 3}. The merge
  // must succeed anyway, because an all-null side is handled before offsets are compared.
  auto null_left =
      list_of({i32("x")}, {a::Int32Array::from({})}, {0, 0, 0}, a::NullBuffer::all_null(2));
  auto from_right = list_struct_merge(*null_left, *ly).value();
  EXPECT_EQ(from_right->null_count(), 0);
  const auto& values = from_right->as<a::ListArray>().values()->as<a::StructArray>();
  // The rows are the right side's, yet x still comes first, and it holds one null for each of the
  // right side's 3 values.
  EXPECT_EQ(values.struct_fields()[0].name(), "x");
  EXPECT_EQ(values.field(0)->null_count(), 3);

  // Equal element types take the shortcut that passes the left list through, hence the shared data
  // pointer.
  auto same = batch_merge(batch({a::Field("l", lx->type(), true)}, {lx}),
                          batch({a::Field("l", lx->type(), true)}, {lx}))
                  .value();
  EXPECT_EQ(same.column(0)->data(), lx->data());
}

}  // namespace
}  // namespace torvo::arrow_ext

namespace torvo::arrow_ext {
namespace {

// Each target field takes another route: a and c come from the left, b from the right, x from the
// right despite a left field of that name, and missing from nowhere. The right side's extra is not
// named by the target and must vanish.
TEST(BatchMergeWithSchemaTest, TargetOrderAndSources) {
  auto left = batch({i32("c"), a::Field("x", DataType::struct_({i32("q")}), true), i32("a")},
                    {a::Int32Array::from({5, 6}),
                     a::StructArray::make({i32("q")}, {a::Int32Array::from({0, 0})}).value(),
                     a::Int32Array::from({1, 2})},
                    {{"side", "left"}});
  auto right = batch(
      {i32("b"), i32("x"), i32("extra")},
      {a::Int32Array::from({3, 4}), a::Int32Array::from({8, 9}), a::Int32Array::from({0, 0})});
  a::Schema target({i32("a"), i32("b"), i32("c"), i32("x"), i32("missing")}, {{"side", "target"}});
  auto merged = batch_merge_with_schema(left, right, target).value();
  EXPECT_THAT(names(merged), ::testing::ElementsAre("a", "b", "c", "x"));
  // x: the left struct does not agree with the Int32 target, so the right column is taken.
  EXPECT_EQ(merged.column(3)->as<a::Int32Array>().value(0), 8);
  // The target has metadata of its own, and it must not reach the result.
  EXPECT_EQ(merged.schema()->metadata().at("side"), "left");

  // The row counts are compared before the target is consulted, so the fields it names play no
  // part in this error.
  auto five = batch({i32("a")}, {a::Int32Array::from({1, 2, 3, 4, 5})});
  EXPECT_EQ(batch_merge_with_schema(batch({i32("a")}, {a::Int32Array::from({1, 2})}), five, target)
                .error()
                .message(),
            "Attempt to merge two RecordBatch with different sizes: 2 != 5");

  // A target naming no field of either side, at the top or inside a struct both sides hold.
  const std::string none = "Attempt to merge into a target that names no field of either input";
  // One target names an unknown field and the other names nothing; both leave the output without
  // columns.
  for (const a::Schema& nothing :
       {a::Schema({i32("missing")}), a::Schema(std::vector<a::Field>{})}) {
    auto refused = batch_merge_with_schema(left, right, nothing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), none);
  }
  auto sx = a::StructArray::make({i32("x")}, {a::Int32Array::from({1, 2})}).value();
  auto sy = a::StructArray::make({i32("y")}, {a::Int32Array::from({3, 4})}).value();
  auto with_s = [](const a::ArrayRef& s) { return batch({a::Field("s", s->type(), true)}, {s}); };
  // Both sides hold s, so the top level finds a match. The target's only child z is on neither
  // side, so the refusal arises one level down and has to come up unchanged.
  a::Schema nested({a::Field("s", DataType::struct_({i32("z")}), true)});
  auto inner = batch_merge_with_schema(with_s(sx), with_s(sy), nested);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), none);
}

TEST(BatchMergeWithSchemaTest, NestedStructsAndListsFollowTheTarget) {
  auto sx = a::StructArray::make({i32("x")}, {a::Int32Array::from({1, 2})}).value();
  auto sy = a::StructArray::make({i32("y")}, {a::Int32Array::from({3, 4})}).value();
  auto lx = list_of({i32("x")}, {a::Int32Array::from({1, 2, 3})}, {0, 1, 3});
  auto ly = list_of({i32("y")}, {a::Int32Array::from({4, 5, 6})}, {0, 1, 3});
  auto left = batch({a::Field("s", sx->type(), true), a::Field("l", lx->type(), true)}, {sx, lx});
  auto right = batch({a::Field("s", sy->type(), true), a::Field("l", ly->type(), true)}, {sy, ly});
  // Lists y before x, the reverse of the left-first order, so a merge that ignored the target's
  // nested order would be caught.
  auto element = DataType::struct_({i32("y"), i32("x")});
  a::Schema target({a::Field("s", DataType::struct_({i32("y"), i32("x")}), false),
                    a::Field("l", DataType::list(a::Field("item", element, true)), true)});
  auto merged = batch_merge_with_schema(left, right, target).value();
  const a::Field& s = merged.schema()->field(0);
  EXPECT_EQ(s.type().field(0).name(), "y");
  // Both inputs declare s nullable, so the false can only come from the target.
  EXPECT_FALSE(s.nullable());
  // A list column takes over the target's field as a whole, unlike a struct, whose type is rebuilt
  // from the merged children.
  EXPECT_EQ(merged.schema()->field(1), target.field(1));
  const auto& values = merged.column(1)->as<a::ListArray>().values()->as<a::StructArray>();
  // Index 2 is the last element of the second row: 6 from the right's y and 3 from the left's x,
  // which shows that the elements were paired in step.
  EXPECT_EQ(values.field(0)->as<a::Int32Array>().value(2), 6);
  EXPECT_EQ(values.field(1)->as<a::Int32Array>().value(2), 3);

  // Both columns are lists with 32-bit offsets, so both are the wrong kind; the left one is
  // reported because it is cast first.
  a::Schema wrong({a::Field("l", DataType::large_list(a::Field("item", element, true)), true)});
  EXPECT_EQ(batch_merge_with_schema(left, right, wrong).error().message(),
            "left list values should be LargeListArray");
}

}  // namespace
}  // namespace torvo::arrow_ext

namespace torvo::arrow_ext {
namespace {

// Lists whose elements are merged must cover the same values row by row: the same total with
// another split would pair the elements of one row with those of another.
TEST(BatchMergeWithSchemaTest, ListsWithOtherOffsetsAreRefused) {
  auto element = DataType::struct_({i32("x"), i32("y")});
  a::Schema target({a::Field("l", DataType::list(a::Field("item", element, true)), true)});
  // The left's first row has one element and the right's has two, with 3 values on each side, so
  // the struct merge's length check would not object.
  auto lx = list_of({i32("x")}, {a::Int32Array::from({1, 2, 3})}, {0, 1, 3});
  auto ly = list_of({i32("y")}, {a::Int32Array::from({4, 5, 6})}, {0, 2, 3});
  auto left = batch({a::Field("l", lx->type(), true)}, {lx});
  auto right = batch({a::Field("l", ly->type(), true)}, {ly});
  EXPECT_EQ(batch_merge_with_schema(left, right, target).error().message(),
            "Attempt to merge list arrays which do not have same offsets");

  // A list inside a list: the inner offsets are held to the same rule.
  a::Schema nested({a::Field(
      "l", DataType::list(a::Field("item", DataType::list(a::Field("item", element, true)), true)),
      true)});
  // Puts both inner lists into one outer row. The outer offsets {0, 2} are then equal on both
  // sides, and the refusal can come only from the inner level.
  auto outer = [](const a::ArrayRef& inner) {
    return a::ListArray::make(a::Field("item", inner->type(), true),
                              a::Buffer::from_vector(std::vector<int32_t>{0, 2}), inner)
        .value();
  };
  auto nl = outer(lx);
  auto nr = outer(ly);
  EXPECT_EQ(batch_merge_with_schema(batch({a::Field("l", nl->type(), true)}, {nl}),
                                    batch({a::Field("l", nr->type(), true)}, {nr}), nested)
                .error()
                .message(),
            "Attempt to merge list arrays which do not have same offsets");

  // The same split seen through slices that start at other positions still merges.
  auto wide = list_of({i32("y")}, {a::Int32Array::from({0, 0, 4, 5, 6})}, {0, 2, 3, 5});
  // The slice skips the first row, so its stored offsets are {2, 3, 5}. Relative to their start
  // they are {0, 1, 3}, the same as the left's, and they cover the values 4, 5 and 6.
  auto merged = batch_merge_with_schema(
                    left, batch({a::Field("l", wide->type(), true)}, {wide->slice(1, 2)}), target)
                    .value();
  const auto& values = merged.column(0)->as<a::ListArray>().values()->as<a::StructArray>();
  // A merge that forgot to trim the values would read 4 here, from {0, 0, 4, 5, 6}, instead of 6.
  EXPECT_EQ(values.field(1)->as<a::Int32Array>().value(2), 6);
}

// A fixed-size list of another size than the target's would be cut into rows of the target's
// size, joining the elements of different rows.
TEST(BatchMergeWithSchemaTest, FixedSizeListsOfAnotherSizeAreRefused) {
  // Takes no offsets: the number of rows follows from the values, so 6 values of size 3 make 2
  // rows.
  auto fsl = [](const std::string& name, std::vector<std::optional<int32_t>> values, int32_t size) {
    auto items = a::StructArray::make({i32(name)}, {a::Int32Array::from(values)}).value();
    return a::FixedSizeListArray::make(a::Field("item", items->type(), true), size, items).value();
  };
  auto element = DataType::struct_({i32("x"), i32("y")});
  a::Schema target(
      {a::Field("v", DataType::fixed_size_list(a::Field("item", element, true), 2), true)});
  // Both columns have 2 rows, so the batch row counts agree and the list size is the only thing
  // left to refuse.
  auto ly = fsl("y", {7, 8, 9, 10, 11, 12}, 3);  // 2 rows of 3
  auto lx2 = fsl("x", {1, 2, 3, 4}, 2);          // 2 rows of 2
  auto left = batch({a::Field("v", lx2->type(), true)}, {lx2});
  auto right = batch({a::Field("v", ly->type(), true)}, {ly});
  // The odd size is tried on the right and then on the left, as each side is compared with the
  // target by itself.
  EXPECT_FALSE(batch_merge_with_schema(left, right, target).has_value());
  EXPECT_FALSE(batch_merge_with_schema(right, left, target).has_value());

  auto ly2 = fsl("y", {7, 8, 9, 10}, 2);
  auto merged =
      batch_merge_with_schema(left, batch({a::Field("v", ly2->type(), true)}, {ly2}), target)
          .value();
  const auto& values = merged.column(0)->as<a::FixedSizeListArray>().values()->as<a::StructArray>();
  // Index 3 is the second element of the second row, so the right side's last value, 10, must have
  // kept its place.
  EXPECT_EQ(values.field(1)->as<a::Int32Array>().value(3), 10);
}

}  // namespace
}  // namespace torvo::arrow_ext
