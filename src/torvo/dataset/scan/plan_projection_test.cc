/*
 * Checks the projection both by its shape, such as plain column references against rebuilt
 * structs, and by the data it gives when run. Most tests start from the Input fixture, a one-batch
 * plan with a nested struct, a LargeBinary column and plain columns. They project it through
 * project_plan, then inspect the expressions and compare the output arrays with the fixture's own.
 * The duplicate-name test calls the lower-level functions directly, since it needs only their
 * results and no batch.
 */
#include "torvo/dataset/scan/plan_projection.h"

#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/exec/session.h"

namespace torvo::scan {
namespace {

namespace qe = query::exec;
using arrow::DataType;
using arrow::Field;

// id, s {a, b, inner {x, y}}, blob (LargeBinary), n, t.
struct Input {
  // Members are initialised in declaration order, so `inner` must precede `s`, and `s` must
  // precede `schema`, as each is built from the one before.
  std::vector<Field> inner = {Field("x", DataType::int64(), true),
                              Field("y", DataType::int64(), true)};
  std::vector<Field> s = {Field("a", DataType::int32(), true), Field("b", DataType::utf8(), true),
                          Field("inner", DataType::struct_(inner), true)};
  arrow::SchemaRef schema = arrow::Schema::make({
      Field("id", DataType::int64(), false),
      Field("s", DataType::struct_(s), true, {{"k", "v"}}),
      Field("blob", DataType::large_binary(), true),
      Field("n", DataType::int32(), false),
      Field("t", DataType::utf8(), true),
  });
  // The nulls of x and y sit in different rows, as do those of b and y, so a mix-up of children
  // shows in validity as well as in values.
  arrow::ArrayRef x = arrow::Int64Array::from({1, std::nullopt, 3});
  arrow::ArrayRef y = arrow::Int64Array::from({10, 20, std::nullopt});
  arrow::ArrayRef a = arrow::Int32Array::from({7, 8, 9});
  arrow::ArrayRef b = arrow::StringArray::from({"p", std::nullopt, "r"});
  arrow::RecordBatch batch;
  qe::ExecutionPlanRef plan;

  Input() {
    auto in_made = arrow::StructArray::make(inner, {x, y});
    // ASSERT macros return from the enclosing function and cannot be used in a constructor, so
    // failures are recorded with ADD_FAILURE, which does not stop execution.
    if (!in_made) ADD_FAILURE() << in_made.error().to_string();
    auto in = in_made.value();
    auto st_made = arrow::StructArray::make(s, {a, b, in});
    if (!st_made) ADD_FAILURE() << st_made.error().to_string();
    auto st = st_made.value();
    auto made = arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from({1, 2, 3}), st,
                 arrow::LargeBinaryArray::from({"q", std::nullopt, "zz"}),
                 arrow::Int32Array::from({4, 5, 6}), arrow::StringArray::from({"u", "v", "w"})});
    if (!made) ADD_FAILURE() << made.error().to_string();
    batch = made.value();
    auto plan_made =
        qe::StreamingTableExec::make(schema, {std::make_shared<qe::MemoryPartitionStream>(
                                                 schema, std::vector<arrow::RecordBatch>{batch})});
    if (!plan_made) ADD_FAILURE() << plan_made.error().to_string();
    plan = plan_made.value();
  }
};

arrow::RecordBatch run(const qe::ExecutionPlanRef& plan) {
  // The fixture holds one partition with one batch, so one batch is expected back. The check does
  // not stop the test, and at(0) throws if nothing came out.
  auto batches = qe::collect(plan, qe::TaskContext::make_default()).value();
  EXPECT_EQ(batches.size(), 1u);
  return batches.at(0);
}

const qe::ProjectionExec& projection(const qe::ExecutionPlanRef& plan) {
  // Casting to a reference throws std::bad_cast when the top node is not a ProjectionExec. The
  // result is valid as long as the plan is.
  return dynamic_cast<const qe::ProjectionExec&>(*plan);
}

// Asking for the full schema must not rebuild anything: s has all its children, and inner has both
// x and y, so both levels count as whole and s stays a column reference.
TEST(PlanProjectionTest, TheInputSchemaGivesColumnReferences) {
  Input in;
  auto plan = project_plan(in.plan, *in.schema).value();
  const auto& exprs = projection(plan).expr();
  ASSERT_EQ(exprs.size(), 5u);
  for (size_t i = 0; i < exprs.size(); ++i) {
    const auto* column = dynamic_cast<const query::ColumnExpr*>(exprs[i].first.get());
    ASSERT_NE(column, nullptr) << i;
    EXPECT_EQ(column->index(), static_cast<int>(i));
    EXPECT_EQ(exprs[i].second, in.schema->fields()[i].name());
  }
  auto out = run(plan);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(out.column(i)->equals(*in.batch.column(i))) << i;
}

// Each case requests n, s and blob, which are stored at positions 3, 1 and 2, so the output order
// also differs from the input's. Only the type asked of s varies between the cases.
TEST(PlanProjectionTest, StructsNarrowedToSomeChildren) {
  Input in;
  const auto i64 = DataType::int64();
  struct Case {
    const char* name;
    DataType requested;
    bool whole;  // a plain reference to the stored column
    // The expected children, by name path, in output order.
    std::vector<std::pair<std::vector<std::string>, arrow::ArrayRef>> leaves;
  };
  std::vector<Case> cases = {
      // Every child whole, listed in another order: the stored column as it is.
      {"all children", DataType::struct_({in.s[1], in.s[0], in.s[2]}), true, {}},
      {"two children reordered",
       DataType::struct_({in.s[1], in.s[0]}),
       false,
       {{{"b"}, in.b}, {{"a"}, in.a}}},
      {"inner struct narrowed",
       DataType::struct_({Field("inner", DataType::struct_({Field("y", i64, true)}), true),
                          Field("a", DataType::int32(), true)}),
       false,
       {{{"inner", "y"}, in.y}, {{"a"}, in.a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // s is requested as not nullable, while the stored column is nullable; the check on `declared`
    // below shows that the request's flag is not carried over.
    arrow::Schema requested({Field("n", DataType::int32(), false), Field("s", c.requested, false),
                             Field("blob", DataType::struct_({}), true)});
    auto plan = project_plan(in.plan, requested).value();
    const auto& exprs = projection(plan).expr();
    ASSERT_EQ(exprs.size(), 3u);
    EXPECT_NE(dynamic_cast<const query::ColumnExpr*>(exprs[0].first.get()), nullptr);
    // A struct asked of a LargeBinary column: the stored column unchanged.
    EXPECT_NE(dynamic_cast<const query::ColumnExpr*>(exprs[2].first.get()), nullptr);
    // A rebuilt struct is a function expression, so the cast gives null exactly when the case is
    // not whole.
    EXPECT_EQ(dynamic_cast<const query::ColumnExpr*>(exprs[1].first.get()) != nullptr, c.whole);
    auto out = run(plan);
    EXPECT_TRUE(out.column(0)->equals(*in.batch.column(3)));
    EXPECT_TRUE(out.column(2)->equals(*in.batch.column(2)));
    // The "all children" case asks for b, a, inner but must equal the stored a, b, inner. It has
    // no leaves to walk, so it ends here.
    if (c.whole) {
      EXPECT_TRUE(out.column(1)->equals(*in.batch.column(1)));
      continue;
    }
    const Field declared = exprs[1].first->return_field(*in.schema).value();
    EXPECT_TRUE(declared.nullable());
    // The request for s carries no metadata, so the {"k", "v"} found here can only come from the
    // stored field.
    EXPECT_EQ(declared.metadata(), in.schema->fields()[1].metadata());
    // The plan and its batches keep it too, as the whole column would.
    ASSERT_FALSE(in.schema->fields()[1].metadata().empty());
    EXPECT_EQ(plan->schema()->fields()[1].metadata(), in.schema->fields()[1].metadata());
    EXPECT_EQ(out.schema()->fields()[1].metadata(), in.schema->fields()[1].metadata());
    EXPECT_EQ(out.schema()->fields()[1].type(), declared.type());
    ASSERT_EQ(declared.type().fields().size(), c.leaves.size());
    for (size_t k = 0; k < c.leaves.size(); ++k) {
      const auto& [path, want] = c.leaves[k];
      // Only the first step of the path names a direct child of s; for {"inner", "y"} the deeper
      // step is checked by walking the output array.
      EXPECT_EQ(declared.type().fields()[k].name(), path[0]);
      EXPECT_TRUE(declared.type().fields()[k].nullable());
      arrow::ArrayRef got = out.column(1);
      // Descends one struct level per step, so {"inner", "y"} goes from s to inner to y, and the
      // final array is compared with the fixture's y.
      for (const auto& step : path) got = got->as<arrow::StructArray>().field_by_name(step);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(got->equals(*want)) << got->to_string();
    }
  }
}

// A child taken whole into a narrowed struct is declared as the stored child is, nullable, with
// its metadata and dictionary flags.
TEST(PlanProjectionTest, AChildTakenWholeKeepsItsDictionaryFlags) {
  // The child starts as not nullable, so the nullable result seen below comes from the projection,
  // while metadata, id 5 and the ordered flag must survive it.
  const Field a = Field("a", DataType::int32(), false, {{"m", "1"}}).with_dict(5, true);
  const std::vector<Field> s = {a, Field("b", DataType::utf8(), true)};
  auto schema = arrow::Schema::make({Field("s", DataType::struct_(s), true)});
  auto st = arrow::StructArray::make(
      s, {arrow::Int32Array::from({1, 2}), arrow::StringArray::from({"p", "q"})});
  ASSERT_TRUE(st) << st.error().to_string();
  auto batch = arrow::RecordBatch::make(schema, {*st});
  ASSERT_TRUE(batch) << batch.error().to_string();
  auto source = qe::StreamingTableExec::make(
      schema, {std::make_shared<qe::MemoryPartitionStream>(
                  schema, std::vector<arrow::RecordBatch>{*batch})});
  ASSERT_TRUE(source) << source.error().to_string();
  // Leaving out b forces a rebuild (one child of two). With both requested, s would be a plain
  // column reference and the declared child would not be tested.
  arrow::Schema requested({Field("s", DataType::struct_({a}), true)});
  auto plan = project_plan(*source, requested).value();
  const Field declared = projection(plan).expr()[0].first->return_field(*schema).value();
  ASSERT_EQ(declared.type().fields().size(), 1u);
  const Field& child = declared.type().fields()[0];
  EXPECT_TRUE(child.nullable());
  EXPECT_EQ(child.metadata(), a.metadata());
  EXPECT_EQ(child.dict_id(), 5);
  EXPECT_TRUE(child.dict_is_ordered());
}

// The later duplicates are chosen to give a different outcome if picked: the second id, at index
// 6, has the very type requested, and the second s, at index 5, is an int64, which would fail the
// struct check.
TEST(PlanProjectionTest, TheFirstOfTwoSameNamedFieldsIsUsed) {
  Input in;
  std::vector<Field> fields = in.schema->fields();
  fields.push_back(Field("s", DataType::int64(), true));
  fields.push_back(Field("id", DataType::utf8(), true));
  std::vector<Field> requested = {Field("id", DataType::utf8(), true),
                                  Field("s", DataType::struct_({in.s[1]}), true)};
  auto nodes = compute_projection(fields, requested).value();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(nodes[0].nested);
  ASSERT_TRUE(nodes[1].nested);
  auto id = projection_expr(nodes[0], fields, nullptr).value();
  EXPECT_EQ(dynamic_cast<const query::ColumnExpr&>(*id).index(), 0);
  auto s = projection_expr(nodes[1], fields, nullptr).value();
  // s@1 is the first s at its position in `fields`, and b is read from it by name.
  EXPECT_EQ(s->to_string(), R"(named_struct(Utf8("b"), get_field(s@1, Utf8("b"))))");
  auto declared = projected_field(fields[1], nodes[1]).value();
  EXPECT_EQ(declared.type(), DataType::struct_({in.s[1]}));
}

// The first three cases fail in compute_projection. Their requested fields are structs, even if
// empty ones, because only struct requests are looked up there.
TEST(PlanProjectionTest, RequestsThatCannotBeMet) {
  Input in;
  struct Case {
    Field requested;
    std::string message;
  };
  // In the third case the lookup of `gone` happens one level down, so the message lists the
  // children of s, starting with a, and not the plan's columns.
  const Case cases[] = {
      {Field("nope", DataType::struct_({}), true),
       "compute_projection: projected field nope not found in schema ["},
      {Field("n", DataType::struct_({}), true),
       "Field 'n' expected struct or LargeBinary, found " + DataType::int32().to_string()},
      {Field("s", DataType::struct_({Field("gone", DataType::struct_({}), true)}), true),
       "compute_projection: projected field gone not found in schema [Field { name: \"a\""},
  };
  for (const auto& c : cases) {
    auto got = project_plan(in.plan, arrow::Schema({c.requested}));
    ASSERT_FALSE(got.has_value()) << c.requested.name();
    // Only a part of the text is matched, as the full message goes on to list the schema's fields.
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos)
        << got.error().to_string();
  }
  // A plain field that is absent is only found missing when its expression is built.
  EXPECT_FALSE(
      project_plan(in.plan, arrow::Schema({Field("zz", DataType::int32(), true)})).has_value());
}

}  // namespace
}  // namespace torvo::scan
