/*
 * Tests how a plan splits a request into the stored field ids and row flags to read and the
 * ordered, named outputs computed from them. Plans are built from expressions or from a schema
 * over a small in-memory base, then checked through their field ids, flags, output names and error
 * texts. The last test also runs a plan over a real batch, so type coercion and binding by column
 * name are exercised end to end.
 */
#include "torvo/sql/projection_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/arrow/json_array.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using ::testing::HasSubstr;

// Holds a schema and no rows: building a plan only looks up fields, and project_batch is handed
// its data by the caller.
class TestBase final : public ProjectionBase {
 public:
  explicit TestBase(Schema schema) : schema_(std::move(schema)) {}
  std::string debug_string() const override { return "TestBase"; }
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
};

// Columns a and b differ in integer width so that a + b needs coercion, and s has two children so
// that reading one can be told from reading both.
std::shared_ptr<const ProjectionBase> base() {
  auto arrow_schema = arrow::Schema({
      arrow::Field("a", DataType::int64(), true),
      arrow::Field("b", DataType::int32(), true),
      arrow::Field("s", DataType::struct_({arrow::Field("x", DataType::utf8(), true),
                                           arrow::Field("y", DataType::int64(), true)}),
                   true),
  });
  auto schema = Schema::try_from_arrow(arrow_schema);
  // A fatal ASSERT compiles only in a function returning void, hence EXPECT here.
  EXPECT_TRUE(schema) << schema.error().to_string();
  return std::make_shared<TestBase>(std::move(*schema));
}

// Looks at top-level fields and their direct children, which is as deep as the base goes. Pass the
// same base the plan was built from, so that both sides compare ids of one schema. An unmatched
// path yields -100, so a misspelt path would satisfy a check that an id is absent.
int32_t id_of(const std::shared_ptr<const ProjectionBase>& b, std::string_view path) {
  for (const auto& f : b->schema().fields) {
    if (f.name == path) return f.id;
    for (const auto& c : f.children) {
      if (f.name + "." + c.name == path) return c.id;
    }
  }
  return -100;
}

std::vector<std::string> names(const ProjectionPlan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.output_columns) out.push_back(c.name);
  return out;
}

TEST(ProjectionBuilder, ReadsOnlyWhatTheExpressionsReference) {
  auto b = base();
  auto plan = ProjectionPlan::from_expressions(
      b, {{"a2", "a * 2"}, {"sx", "s.x"}, {"rid", "_rowid"}, {"off", "_rowoffset"}});
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(names(*plan), (std::vector<std::string>{"a2", "sx", "rid", "off"}));
  const auto& ids = plan->physical_projection.field_ids;
  EXPECT_TRUE(ids.contains(id_of(b, "a")));
  // Reading s.x takes the whole chain from the top-level field down, so the parent's id is
  // included along with the child's, while the sibling y stays out.
  EXPECT_TRUE(ids.contains(id_of(b, "s")));
  EXPECT_TRUE(ids.contains(id_of(b, "s.x")));
  EXPECT_FALSE(ids.contains(id_of(b, "s.y")));
  EXPECT_FALSE(ids.contains(id_of(b, "b")));
  EXPECT_TRUE(plan->physical_projection.with_row_id);
  EXPECT_TRUE(plan->physical_projection.with_row_addr);  // for _rowoffset
  EXPECT_TRUE(plan->must_add_row_offset);
}

TEST(ProjectionBuilder, DuplicatesAndBadExpressionsAreRefused) {
  auto b = base();
  auto dup = ProjectionPlan::from_expressions(b, {{"a", "a"}, {"a", "b"}});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().to_string(), HasSubstr("Duplicate column name: a"));
  // The star registers a, b and s as output names, so the later b collides even though its
  // expression differs. The name x paired with the star is not used.
  auto star = ProjectionPlan::from_expressions(b, {{"x", "*"}, {"b", "b + 1"}});
  ASSERT_FALSE(star);
  EXPECT_THAT(star.error().to_string(), HasSubstr("Duplicate column name: b"));
  // An output's name comes from the first half of the pair, and an alias inside the expression
  // text is refused when it is parsed.
  auto bad = ProjectionPlan::from_expressions(b, {{"z", "a AS q"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(), HasSubstr("Expression is not valid: a AS q"));
  auto wildcard = ProjectionPlan::from_expressions(b, {{"ignored", "*"}});
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(names(*wildcard), (std::vector<std::string>{"a", "b", "s"}));
  // Five ids for three outputs: a, b, s and the two children x and y.
  EXPECT_EQ(wildcard->physical_projection.field_ids.size(), 5U);
}

TEST(ProjectionPlan, FromSchemaAndRowColumns) {
  auto b = base();
  auto requested = Schema::try_from_arrow(arrow::Schema({arrow::Field("b", DataType::int32(), true),
                                                         arrow::Field("_rowaddr", DataType::uint64(), true)}));
  ASSERT_TRUE(requested);
  auto plan = ProjectionPlan::from_schema(b, *requested);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(names(*plan), (std::vector<std::string>{"b", "_rowaddr"}));
  EXPECT_TRUE(plan->physical_projection.with_row_addr);
  // _rowaddr is already an output, so this call adds nothing and leaves it in second place. The
  // first with_row_id appends _rowid and the second finds it there.
  plan->with_row_addr();
  plan->with_row_id();
  plan->with_row_id();
  EXPECT_EQ(names(*plan), (std::vector<std::string>{"b", "_rowaddr", "_rowid"}));

  auto missing = Schema::try_from_arrow(arrow::Schema({arrow::Field("nope", DataType::int32(), true)}));
  ASSERT_TRUE(missing);
  auto err = ProjectionPlan::from_schema(b, *missing);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().to_string(), HasSubstr("Column 'nope' not found in schema"));
  auto empty = ProjectionPlan::from_schema(b, Schema{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->physical_projection.field_ids.empty());
  EXPECT_TRUE(empty->output_columns.empty());
}

// Row columns alone read no stored field; a search's column the base lacks (_distance) builds
// and reads nothing, and only the plan's output schema finds it missing; any other column the
// base lacks is refused at once; a row id inside a larger expression is still read.
TEST(ProjectionBuilder, RowColumnsAndColumnsTheBaseLacks) {
  auto b = base();
  // _rowoffset has no stored field, so it adds no id; it turns on the row address, which it needs,
  // and sets must_add_row_offset.
  auto rows_only = ProjectionPlan::from_expressions(b, {{"_rowid", "_rowid"}, {"o", "_rowoffset"}});
  ASSERT_TRUE(rows_only) << rows_only.error().to_string();
  EXPECT_TRUE(rows_only->physical_projection.field_ids.empty());
  EXPECT_TRUE(rows_only->physical_projection.with_row_id);
  EXPECT_TRUE(rows_only->physical_projection.with_row_addr);
  EXPECT_TRUE(rows_only->must_add_row_offset);
  EXPECT_EQ(names(*rows_only), (std::vector<std::string>{"_rowid", "o"}));

  auto later = ProjectionPlan::from_expressions(b, {{"a", "a"}, {"d", "_distance"}});
  ASSERT_TRUE(later) << later.error().to_string();
  // The single id is that of a.
  EXPECT_EQ(later->physical_projection.field_ids.size(), 1U);
  // The physical schema holds just a, so _distance cannot be resolved when the expressions are
  // bound to it.
  EXPECT_FALSE(later->output_schema().has_value());

  // Any other column the base lacks fails at once, with every column that may be named.
  auto unknown = ProjectionPlan::from_expressions(b, {{"a", "a"}, {"z", "zz + 1"}});
  // The valid names follow the planning schema's order: the table's fields first, then the row
  // columns.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().to_string(),
              HasSubstr("No field named zz. Valid fields are a, b, s, _rowid, _rowaddr"));

  // A nested path whose top-level field exists but whose child does not is refused at once,
  // naming the missing part and the fields of the level it was looked up in.
  const std::pair<std::string, std::string> nested[] = {
      {"s.nope", "No field named nope in s. Valid fields are x, y."},
      {"s.x.deeper", "No field named deeper in s.x: s.x has no child fields."},
      {"a.b", "No field named b in a: a has no child fields."},
  };
  // In all three paths the first part is a real column, so the top-level lookup succeeds and the
  // walk through the children has to refuse them. For s.x.deeper it gets through s and x, then
  // finds no children under x.
  for (const auto& [path, message] : nested) {
    SCOPED_TRACE(path);
    auto refused = ProjectionPlan::from_expressions(b, {{path, path}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kSchema);
    EXPECT_THAT(refused.error().to_string(), HasSubstr(message));
  }
  auto known = ProjectionPlan::from_expressions(b, {{"s.y", "s.y"}});
  ASSERT_TRUE(known) << known.error().to_string();

  // The flag follows the columns inside the expression, not the output's name, which is next here.
  auto inside = ProjectionPlan::from_expressions(b, {{"next", "_rowid + 1"}});
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_TRUE(inside->physical_projection.with_row_id);
  EXPECT_TRUE(inside->physical_projection.field_ids.empty());
}

TEST(ProjectionPlan, ProjectsABatchAndReportsItsSchema) {
  auto b = base();
  auto plan = ProjectionPlan::from_expressions(b, {{"sum", "a + b"}, {"a", "a"}});
  ASSERT_TRUE(plan);
  auto out_schema = plan->output_schema();
  ASSERT_TRUE(out_schema) << out_schema.error().to_string();
  ASSERT_EQ(out_schema->num_fields(), 2);
  EXPECT_EQ(out_schema->field(0).name(), "sum");
  // Int64 plus Int32 is coerced to Int64 before the output type is taken.
  EXPECT_EQ(out_schema->field(0).type(), DataType::int64());
  // The batch lists b before a, the reverse of the base, so the sums come out right only if the
  // expressions find their columns by name.
  auto input_schema = arrow::Schema::make({arrow::Field("b", DataType::int32(), true),
                                           arrow::Field("a", DataType::int64(), true)});
  auto batch = arrow::RecordBatch::make(
      input_schema, {arrow::testing::json_array(DataType::int32(), "[1, 2, null]"),
                     arrow::testing::json_array(DataType::int64(), "[10, 20, 30]")});
  ASSERT_TRUE(batch);
  auto projected = plan->project_batch(*batch);
  ASSERT_TRUE(projected) << projected.error().to_string();
  // Row by row: 10 + 1 = 11, 20 + 2 = 22, and 30 plus null is null.
  EXPECT_EQ(projected->column(0)->to_string(),
            arrow::testing::json_array(DataType::int64(), "[11, 22, null]")->to_string());
  EXPECT_EQ(projected->schema()->field(1).name(), "a");
}

}  // namespace
}  // namespace torvo::sql
