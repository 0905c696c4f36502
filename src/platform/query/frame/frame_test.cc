/*
 * Runs data frames from table to rows and checks the results, the plans, the error kinds and the
 * schemas. Joins built by merge_shaped() over random tables are compared with reference_join(), a
 * plain nested loop over the same rows. Later tests plug their own table providers, partition
 * streams and logical nodes into the engine, and some of these record what they were given so that
 * the tests can inspect it. Rows are sorted before comparison where the engine may choose the
 * order. Random input comes from fixed seeds, so a failure repeats.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "platform/arrow/array.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/exec/test_util.h"
#include "platform/query/frame/data_frame.h"
#include "platform/query/frame/optimizer.h"
#include "platform/query/frame/physical_planner.h"

namespace query::frame {
namespace {

using exec::ExecutionPlanRef;
using exec::RecordBatch;
using namespace exec::testing;

// `rows` cut into `parts` partitions of batches of at most `batch_rows` rows.
TableProviderRef mem_table(const arrow::SchemaRef& schema, const Rows& rows, size_t parts,
                           size_t batch_rows) {
  std::vector<std::vector<RecordBatch>> partitions(parts);
  // Deals the batches out in turn: 10 rows with batch_rows 4 and 3 parts put rows 0-3, 4-7 and 8-9
  // into partitions 0, 1 and 2. With more batches than partitions, reading partition after
  // partition no longer gives the input order. batch_rows and parts must be above zero.
  for (size_t start = 0, k = 0; start < rows.size(); start += batch_rows, ++k) {
    Rows chunk(
        rows.begin() + static_cast<std::ptrdiff_t>(start),
        rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), start + batch_rows)));
    partitions[k % parts].push_back(int_batch(schema, chunk));
  }
  return MemTable::make(schema, std::move(partitions)).value();
}

// Runs the frame with its own session state and gathers the output partitions into one list of
// rows. The first error item ends the run and is returned. The columns must be int64, since
// rows_of() reads no other type.
Result<Rows> run(const DataFrame& df) {
  TRY_ASSIGN(auto stream, df.execute_stream());
  TRY_ASSIGN(auto batches, exec::collect_stream(*stream));
  return rows_of(batches);
}

Result<Rows> run_plan(const ExecutionPlanRef& plan) {
  TRY_ASSIGN(auto batches, exec::collect(plan, exec::TaskContext::make_default()));
  return rows_of(batches);
}

ExprRef plus(ExprRef a, ExprRef b) { return binary(std::move(a), Operator::kPlus, std::move(b)); }

// Nested-loop reference of an equality join on column 0 of both sides (a null key matches
// nothing), plus the value l[1] + r[1] appended.
Rows reference_join(const Rows& left, const Rows& right, JoinType type) {
  Rows out;
  // Marks right rows that found a partner, across the whole left loop, so that the right-only pass
  // below can skip them.
  std::vector<bool> right_used(right.size(), false);
  const Row no_left(3);   // target: id, v, u
  const Row no_right(2);  // source: id, w
  const auto emit = [&](const Row& l, const Row& r) {
    Row row = l;
    row.insert(row.end(), r.begin(), r.end());
    // The sum is null when either operand is null, which also covers a missing side, as its padded
    // row holds nulls.
    row.push_back(l[1] && r[1] ? Value(*l[1] + *r[1]) : Value());
    out.push_back(std::move(row));
  };
  for (const Row& l : left) {
    bool matched = false;
    for (size_t j = 0; j < right.size(); ++j) {
      // Both keys must hold a value before they are compared; comparing the optionals directly
      // would let two nulls match.
      if (l[0] && right[j][0] && *l[0] == *right[j][0]) {
        emit(l, right[j]);
        // No break after a match: two left rows and three right rows with the same key must give
        // six rows.
        matched = right_used[j] = true;
      }
    }
    if (!matched && (type == JoinType::kLeft || type == JoinType::kFull)) emit(l, no_right);
  }
  for (size_t j = 0; j < right.size(); ++j) {
    if (!right_used[j] && (type == JoinType::kRight || type == JoinType::kFull)) {
      emit(no_left, right[j]);
    }
  }
  return out;
}

struct Tables {
  exec::SessionContext ctx;
  Rows target_rows;
  Rows source_rows;
  DataFrame target;
  DataFrame source;
};

// Values fall in 0 to 11 and about 15% are null, so 40 rows a side give repeated keys, matches and
// unmatched rows. Target and source come from one generator in this order, so the source rows
// depend on n_target as well as the seed. The target is spread over 3 partitions in batches of 4,
// the source sits in 1 partition in batches of 5.
Tables random_tables(uint64_t seed, size_t n_target, size_t n_source) {
  std::mt19937_64 rng(seed);
  Rows t = random_rows(rng, n_target, 3, 12, 0.15);
  Rows s = random_rows(rng, n_source, 2, 12, 0.15);
  exec::SessionContext ctx;
  auto target = read_table(ctx, mem_table(int_schema({"id", "v", "u"}), t, 3, 4)).value();
  auto source = read_table(ctx, mem_table(int_schema({"id", "w"}), s, 1, 5)).value();
  return {ctx, t, s, target, source};
}

// target AS target JOIN source AS source ON id = id, plus sum = target.v + source.w.
Result<DataFrame> merge_shaped(const Tables& t, JoinType type) {
  // Both tables are read without a name and both have a column id, so the aliases are what lets
  // target.id and source.id be told apart after the join.
  TRY_ASSIGN(DataFrame source, t.source.alias("source"));
  TRY_ASSIGN(DataFrame target, t.target.alias("target"));
  const std::vector<std::string> keys{"\"id\""};
  TRY_ASSIGN(DataFrame joined, target.join(source, type, keys, keys));
  return joined.with_column("sum", plus(col("target", "v"), col("source", "w")));
}

const JoinType kJoinTypes[] = {JoinType::kInner, JoinType::kLeft, JoinType::kRight,
                               JoinType::kFull};

TEST(DataFrame, JoinsAgreeWithReferenceForEveryJoinType) {
  for (uint64_t seed : {1, 2, 3}) {
    // The first two size pairs leave one side empty, where an outer join must still return the
    // rows of the other side.
    for (auto [nt, ns] : {std::pair<size_t, size_t>{0, 7}, {9, 0}, {23, 17}, {40, 40}}) {
      Tables t = random_tables(seed, nt, ns);
      for (JoinType type : kJoinTypes) {
        SCOPED_TRACE(
            fmt::format("seed {} sizes {}x{} {}", seed, nt, ns, exec::join_type_name(type)));
        EXEC_ASSIGN(DataFrame df, merge_shaped(t, type));
        EXEC_ASSIGN(Rows got, run(df));
        // Sorting turns this into a comparison of row multisets: duplicates count, order does not.
        EXPECT_EQ(sorted(got), sorted(reference_join(t.target_rows, t.source_rows, type)));
      }
    }
  }
}

TEST(DataFrame, SchemaCarriesAliasQualifiersAndOuterNullability) {
  // Tables whose columns hold no nulls: only the join can make a column nullable.
  const auto not_null = [](const std::vector<std::string>& names) {
    std::vector<arrow::Field> fields;
    for (const std::string& n : names) fields.emplace_back(n, arrow::DataType::int64(), false);
    return arrow::Schema::make(std::move(fields));
  };
  std::mt19937_64 rng(4);
  const Rows target_rows = random_rows(rng, 5, 3, 12, 0.0);
  const Rows source_rows = random_rows(rng, 5, 2, 12, 0.0);
  exec::SessionContext ctx;
  auto target = read_table(ctx, mem_table(not_null({"id", "v", "u"}), target_rows, 3, 4)).value();
  auto source = read_table(ctx, mem_table(not_null({"id", "w"}), source_rows, 1, 5)).value();
  const Tables t{ctx, target_rows, source_rows, target, source};
  struct Case {
    JoinType type;
    bool target_nullable;  // the target side may be missing
    bool source_nullable;  // the source side may be missing
  };
  const Case cases[] = {{JoinType::kInner, false, false},
                        {JoinType::kLeft, false, true},
                        {JoinType::kRight, true, false},
                        {JoinType::kFull, true, true}};
  // Expected columns are the target's three, the source's two and the computed one; the null
  // pointer marks a column without a qualifier.
  const char* qualifiers[] = {"target", "target", "target", "source", "source", nullptr};
  const char* names[] = {"id", "v", "u", "id", "w", "sum"};
  for (const Case& c : cases) {
    SCOPED_TRACE(exec::join_type_name(c.type));
    EXEC_ASSIGN(DataFrame df, merge_shaped(t, c.type));
    const DFSchema& s = df.schema();
    ASSERT_EQ(s.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(s.qualifier(i), qualifiers[i] ? std::optional<std::string>(qualifiers[i])
                                              : std::optional<std::string>())
          << i;
      EXPECT_EQ(s.field(i).name(), names[i]);
      // sum = target.v + source.w: null where either side is missing.
      const bool nullable = i < 3   ? c.target_nullable
                            : i < 5 ? c.source_nullable
                                    : c.target_nullable || c.source_nullable;
      EXPECT_EQ(s.field(i).nullable(), nullable) << names[i] << " " << i;
    }
  }
}

TEST(DataFrame, DisplaysPlanBeforeAndAfterOptimization) {
  Tables t = random_tables(5, 3, 3);
  EXEC_ASSIGN(DataFrame df, merge_shaped(t, JoinType::kFull));
  EXEC_ASSIGN(DataFrame narrow, df.select_columns(std::vector<std::string>{"w", "sum"}));
  // select_columns() stacks a second projection on the one from with_column(), and the bare name w
  // resolves to source.w. At this point the lower projection still lists columns that nothing
  // above it reads.
  EXPECT_EQ(narrow.logical_plan()->display_indent(),
            "Projection: source.w, sum\n"
            "  Projection: target.id, target.v, target.u, source.id, source.w, target.v + "
            "source.w AS sum\n"
            "    Full Join: target.id = source.id\n"
            "      SubqueryAlias: target\n"
            "        TableScan: ?table?\n"
            "      SubqueryAlias: source\n"
            "        TableScan: ?table?\n");
  EXEC_ASSIGN(LogicalPlanRef optimized, optimize(narrow.logical_plan(), *narrow.session_state()));
  // target.id and source.id leave the lower projection but are still read below it for the join.
  // Of the target, u is dropped, giving projection=[id, v]; the source needs both of its columns,
  // so its scan shows no projection.
  EXPECT_EQ(optimized->display_indent(),
            "Projection: source.w, sum\n"
            "  Projection: source.w, target.v + source.w AS sum\n"
            "    Full Join: target.id = source.id\n"
            "      SubqueryAlias: target\n"
            "        TableScan: ?table? projection=[id, v]\n"
            "      SubqueryAlias: source\n"
            "        TableScan: ?table?\n");
  // In these sort keys the first flag means ascending and the second nulls first, so false, false
  // prints as DESC NULLS LAST. The sort nodes of the exec layer take a descending flag instead.
  EXEC_ASSIGN(DataFrame sorted_df,
              narrow.sort({{col("w"), false, false}, {col("sum"), true, true}}));
  EXPECT_EQ(sorted_df.logical_plan()->display(), "Sort: w DESC NULLS LAST, sum ASC NULLS FIRST");
}

TEST(DataFrame, SortOrdersAllPartitions) {
  // 30 rows in batches of 4 make 8 batches over 3 partitions, so a correct result needs the
  // partitions merged in order, not merely sorted one by one.
  Tables t = random_tables(6, 30, 0);
  EXEC_ASSIGN(DataFrame df, t.target.sort({{col("v"), false, false}, {col("id"), true, true}}));
  EXEC_ASSIGN(Rows got, run(df));
  Rows want = t.target_rows;
  const auto key = [](const Value& v, bool nulls_first) {
    // The first part ranks nulls against values: with nulls_first a null gets 0 and a value 1,
    // otherwise the reverse. The second part gives nulls a common 0, so two nulls tie.
    return std::pair<int, int64_t>{v ? (nulls_first ? 1 : 0) : (nulls_first ? 0 : 1),
                                   v.value_or(0)};
  };
  std::stable_sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
    auto va = key(a[1], false), vb = key(b[1], false);
    // The null rank is settled before the value, because the descending comparison below must not
    // move nulls to the front.
    if (va.first != vb.first) return va.first < vb.first;
    if (va.second != vb.second) return va.second > vb.second;  // descending
    return key(a[0], true) < key(b[0], true);
  });
  // Rows equal in both keys may come in any order: compare the key columns in order.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i][1], want[i][1]) << i;
    EXPECT_EQ(got[i][0], want[i][0]) << i;
  }
}

TEST(DataFrame, QuotedNamesAreTakenVerbatim) {
  // Columns whose names a parser would change or split.
  const arrow::Metadata meta{{"ARROW:extension:name", "demo"}};
  // Id and id differ only in case, and a.b would read as column b of table a without quotes.
  auto schema = arrow::Schema::make({arrow::Field("Id", arrow::DataType::int64(), true, meta),
                                     arrow::Field("a.b", arrow::DataType::int64(), true),
                                     arrow::Field("id", arrow::DataType::int64(), true)});
  exec::SessionContext ctx;
  EXEC_ASSIGN(DataFrame df, read_table(ctx, mem_table(schema, {{1, 2, 3}, {4, 5, 6}}, 1, 10)));
  std::vector<ExprRef> prefixed;
  for (const std::string name : {"Id", "a.b", "id"}) {
    prefixed.push_back(query::alias(ident("\"" + name + "\""), "target_" + name));
  }
  EXEC_ASSIGN(DataFrame renamed, df.select(prefixed));
  EXPECT_EQ(renamed.schema().field(0).name(), "target_Id");
  EXPECT_EQ(renamed.schema().field(1).name(), "target_a.b");
  EXPECT_FALSE(renamed.schema().qualifier(0).has_value());
  EXPECT_EQ(renamed.schema().field(0).metadata(), meta);  // a renamed column keeps its metadata
  EXEC_ASSIGN(auto stream, renamed.execute_stream());
  // Checked on the running stream as well, since the field must pass through physical planning
  // with its metadata.
  EXPECT_EQ(stream->schema()->field(0).metadata(), meta);
  EXEC_ASSIGN(auto batches, exec::collect_stream(*stream));
  EXPECT_EQ(rows_of(batches), (Rows{{1, 2, 3}, {4, 5, 6}}));
  // Join keys: "Id" joins on Id, not on id.
  EXEC_ASSIGN(DataFrame other, read_table(ctx, mem_table(int_schema({"Id"}), {{1}, {3}}, 1, 10)));
  EXEC_ASSIGN(DataFrame l, df.alias("target"));
  EXEC_ASSIGN(DataFrame r, other.alias("source"));
  EXEC_ASSIGN(DataFrame j, l.join(r, JoinType::kInner, std::vector<std::string>{"\"Id\""},
                                  std::vector<std::string>{"Id"}));
  EXPECT_EQ(j.logical_plan()->display(), "Inner Join: target.Id = source.Id");
  EXEC_ASSIGN(Rows joined, run(j));
  // Id 1 pairs with the 1 on the right. A join on lower-case id would pair the 3 instead and end
  // the row in 3.
  EXPECT_EQ(joined, (Rows{{1, 2, 3, 1}}));
  // An unquoted dotted name is a qualified reference.
  EXPECT_EQ(*ident("target.Id"), *col("target", "Id"));
  // Inside quotes the dot belongs to the name, so this is one unqualified column called target.Id.
  EXPECT_EQ(*ident("\"target.Id\""), *col("target.Id"));
}

TEST(DataFrame, JoinKeysOfDifferentWidthsAreCoerced) {
  auto narrow = arrow::Schema::make({arrow::Field("k", arrow::DataType::int32(), true)});
  exec::SessionContext ctx;
  auto batch = RecordBatch::make(narrow, {arrow::Int32Array::from({1, 2, std::nullopt})}).value();
  EXEC_ASSIGN(auto table, MemTable::make(narrow, {{batch}}));
  EXEC_ASSIGN(DataFrame left, read_table(ctx, table));
  EXEC_ASSIGN(DataFrame right,
              read_table(ctx, mem_table(int_schema({"k", "x"}),
                                        {{2, 20}, {3, 30}, {std::nullopt, 0}}, 1, 10)));
  EXEC_ASSIGN(DataFrame l, left.alias("l"));
  EXEC_ASSIGN(DataFrame r, right.alias("r"));
  const std::vector<std::string> keys{"k"};
  EXEC_ASSIGN(DataFrame j, l.join(r, JoinType::kFull, keys, keys));
  // The joined rows are checked through x alone, because rows_of() reads int64 columns and the
  // left k is int32.
  EXEC_ASSIGN(DataFrame out, j.select_columns(std::vector<std::string>{"x"}));
  EXEC_ASSIGN(Rows got, run(out));
  // 2 matches; 1 and the null left key stay alone; 3 and the null right key stay alone.
  EXPECT_EQ(sorted(got), sorted(Rows{{20}, {std::nullopt}, {std::nullopt}, {30}, {0}}));
}

TEST(DataFrame, ErrorsNameTheProblem) {
  Tables t = random_tables(7, 3, 3);
  auto text_schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::utf8(), true)});
  // No partitions are needed: the join is refused on the types in the schema before anything runs.
  EXEC_ASSIGN(auto text_table, MemTable::make(text_schema, {}));
  EXEC_ASSIGN(DataFrame texts, read_table(t.ctx, text_table));
  const std::vector<std::string> id{"id"};
  const std::vector<std::string> nope{"nope"};
  // The results are computed while this table is built, and no plan is executed: errors must
  // appear from the frame operations themselves. In the ambiguous case the join succeeds, as each
  // key is resolved on its own side, and only the later selection of id meets two columns of that
  // name.
  const struct {
    const char* name;
    Result<DataFrame> result;
    QueryErrorKind kind;
    const char* phrase;
  } cases[] = {
      {"unknown selected column", t.target.select_columns(nope), QueryErrorKind::kSchema,
       "No field named nope"},
      {"unknown column in expression", t.target.with_column("x", plus(col("v"), col("nope"))),
       QueryErrorKind::kSchema, "No field named nope"},
      {"unknown left key", t.target.join(t.source, JoinType::kInner, nope, id),
       QueryErrorKind::kSchema, "No field named nope"},
      {"unknown right key", t.target.join(t.source, JoinType::kInner, id, nope),
       QueryErrorKind::kSchema, "No field named nope"},
      {"key counts differ", t.target.join(t.source, JoinType::kInner, id, {}),
       QueryErrorKind::kPlan, "as many left keys"},
      {"incompatible key types", t.target.join(texts, JoinType::kInner, id, id),
       QueryErrorKind::kPlan, "Cannot join on keys of types Int64 and Utf8"},
      {"ambiguous name",
       t.target.join(t.source, JoinType::kInner, id, id).value().select_columns(id),
       QueryErrorKind::kSchema, "Ambiguous reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.result.error().to_string();
    EXPECT_NE(c.result.error().message().find(c.phrase), std::string::npos)
        << c.result.error().message();
  }
}

TEST(DataFrame, RegisteredFunctionsTravelWithTheState) {
  exec::SessionContext ctx;
  ctx.register_udf(make_scalar_udf(
      "twice", {arrow::DataType::int64()}, arrow::DataType::int64(), Volatility::kImmutable,
      expand_scalars([](std::span<const arrow::ArrayRef> args) -> Result<arrow::ArrayRef> {
        const auto& a = args[0]->as<arrow::Int64Array>();
        std::vector<std::optional<int64_t>> out;
        for (int64_t i = 0; i < a.length(); ++i) {
          out.push_back(a.get(i) ? std::optional(*a.get(i) * 2) : std::nullopt);
        }
        return arrow::ArrayRef(arrow::Int64Array::from(out));
      })));
  exec::SessionState copy = *ctx.state();
  ASSERT_NE(copy.function_registry().scalar("twice"), nullptr);
  // starts_with was not registered here, so it comes with a new session.
  EXPECT_NE(copy.function_registry().scalar("starts_with"), nullptr);
  // A copy is independent of the session it came from.
  copy.register_udf(make_scalar_udf("only_in_copy", {}, arrow::DataType::int64(),
                                    Volatility::kImmutable, nullptr));
  EXPECT_EQ(ctx.state()->function_registry().scalar("only_in_copy"), nullptr);
  // read_table() copies the session state, so the frame sees twice only because it was registered
  // earlier.
  EXEC_ASSIGN(DataFrame df,
              read_table(ctx, mem_table(int_schema({"a"}), {{1}, {std::nullopt}}, 1, 8)));
  auto twice = df.session_state()->function_registry().scalar("twice");
  ASSERT_NE(twice, nullptr);
  EXEC_ASSIGN(DataFrame out, df.with_column("b", make(ScalarFunction{twice, {col("a")}})));
  EXEC_ASSIGN(Rows got, run(out));
  EXPECT_EQ(got, (Rows{{1, 2}, {std::nullopt, std::nullopt}}));
}

// Random frames of joins, computed columns, selections and sorts give the same rows with and
// without projection push-down.
TEST(Optimizer, ProjectionPushDownNeverChangesResults) {
  std::mt19937_64 rng(11);
  int pruned_rounds = 0;  // the check means something only where push-down changed the plan
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    exec::SessionContext ctx;
    EXEC_ASSIGN(DataFrame a, read_table(ctx, mem_table(int_schema({"k", "x", "y"}),
                                                       random_rows(rng, 15, 3, 5, 0.2), 2, 4)));
    EXEC_ASSIGN(DataFrame b, read_table(ctx, mem_table(int_schema({"k", "z"}),
                                                       random_rows(rng, 12, 2, 5, 0.2), 1, 5)));
    EXEC_ASSIGN(DataFrame df, a.alias("a"));
    EXEC_ASSIGN(DataFrame other, b.alias("b"));
    const std::vector<std::string> k{"k"};
    EXEC_ASSIGN(df, df.join(other, kJoinTypes[rng() % 4], k, k));
    for (int step = 0; step < 3; ++step) {
      // s refers into the plan held by df, so each branch reads what it needs from it before
      // replacing df.
      const DFSchema& s = df.schema();
      const size_t pick = rng() % s.size();
      // The qualifier is kept because the join leaves two columns named k, and a bare k would be
      // refused as ambiguous.
      const ExprRef some = s.qualifier(pick) ? col(*s.qualifier(pick), s.field(pick).name())
                                             : col(s.field(pick).name());
      switch (rng() % 3) {
        // The braces are required: EXEC_ASSIGN declares a variable, and a jump to a later case
        // label may not pass its initialization.
        case 0: {
          // The name differs for each step, so the column is added instead of replacing one from
          // an earlier step.
          EXEC_ASSIGN(df, df.with_column(fmt::format("c{}", step),
                                         plus(some, lit(ScalarValue::int64(step)))));
          break;
        }
        case 1: {
          std::vector<ExprRef> keep;
          for (size_t i = 0; i < s.size(); ++i) {
            // The picked column is kept without a draw, so the selection never becomes empty.
            if (i == pick || rng() % 2) {
              keep.push_back(s.qualifier(i) ? col(*s.qualifier(i), s.field(i).name())
                                            : col(s.field(i).name()));
            }
          }
          EXEC_ASSIGN(df, df.select(std::move(keep)));
          break;
        }
        default: {
          EXEC_ASSIGN(df, df.sort({{some, rng() % 2 == 0, rng() % 2 == 0}}));
          break;
        }
      }
    }
    const auto& state = *df.session_state();
    // The analyzed plan is the baseline without column pruning; both go through the same physical
    // planner, so a difference in the rows points to the push-down.
    EXEC_ASSIGN(LogicalPlanRef analyzed, analyze(df.logical_plan(), state));
    EXEC_ASSIGN(LogicalPlanRef pruned, optimize(df.logical_plan(), state));
    EXEC_ASSIGN(ExecutionPlanRef full_plan,
                DefaultPhysicalPlanner().create_physical_plan(analyzed, state));
    EXEC_ASSIGN(ExecutionPlanRef pruned_plan,
                DefaultPhysicalPlanner().create_physical_plan(pruned, state));
    EXEC_ASSIGN(Rows want, run_plan(full_plan));
    EXEC_ASSIGN(Rows got, run_plan(pruned_plan));
    // Rows are compared as multisets, so this test does not check the order a random sort
    // produced.
    EXPECT_EQ(sorted(got), sorted(want)) << pruned->display_indent();
    EXPECT_EQ(pruned_plan->schema()->fields(), full_plan->schema()->fields());
    if (pruned != analyzed) ++pruned_rounds;
  }
  // At least half of the 40 rounds must have changed the plan, or the row comparison would mostly
  // have compared a plan with itself.
  EXPECT_GE(pruned_rounds, 20);
}

// ---- table scans ------------------------------------------------------------------------------

// Answers exact for filters on column "a" and unsupported otherwise, and records what its scans
// were given; it applies no filter itself, so an "exact" answer shows up as unfiltered rows.
class RecordingTable final : public TableProvider {
 public:
  explicit RecordingTable(TableProviderRef inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "RecordingTable"; }
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  Result<std::vector<TableProviderFilterPushDown>> supports_filters_pushdown(
      std::span<const ExprRef> filters) const override {
    std::vector<TableProviderFilterPushDown> out;
    for (const auto& f : filters) {
      // Judged by the first column in the filter, without its qualifier, so both a and t.a count.
      // A filter without columns must not be passed, as front() needs an element.
      const bool on_a = columns_of(f).front().name == "a";
      out.push_back(on_a ? TableProviderFilterPushDown::kExact
                         : TableProviderFilterPushDown::kUnsupported);
    }
    return out;
  }
  Result<ExecutionPlanRef> scan(const exec::SessionState& state,
                                const std::optional<std::vector<size_t>>& projection,
                                std::span<const ExprRef> filters,
                                std::optional<size_t> limit) const override {
    std::lock_guard lock(mu_);
    // Each scan overwrites what the previous one recorded, so a test sees the arguments of the
    // latest scan. The members are mutable because scan() is const.
    projection_ = projection;
    filters_.clear();
    for (const auto& f : filters) filters_.push_back(f->to_string());
    limit_ = limit;
    return inner_->scan(state, projection, filters, limit);
  }
  mutable std::mutex mu_;
  mutable std::optional<std::vector<size_t>> projection_;
  mutable std::vector<std::string> filters_;
  mutable std::optional<size_t> limit_;

 private:
  TableProviderRef inner_;
};

TEST(TableScan, FiltersTheProviderDoesNotTakeAreAppliedAboveIt) {
  Rows rows;
  // c equals 100 + i and b equals i % 4, so b can be worked out from c after it has been dropped:
  // 105 gives 5 % 4 = 1.
  for (int64_t i = 0; i < 20; ++i) rows.push_back({i, i % 4, 100 + i});
  auto table = std::make_shared<RecordingTable>(mem_table(int_schema({"a", "b", "c"}), rows, 2, 3));
  exec::SessionContext ctx;
  // c only, filtered on b (not projected) and on a (taken as exact, so not applied), 3 rows.
  const ExprRef on_b = binary(col("b"), Operator::kEq, lit(ScalarValue::int64(1)));
  // a runs from 0 to 19, so this filter would remove every row if the planner applied it. Rows in
  // the result therefore show that the provider's exact answer was taken at its word.
  const ExprRef on_a = binary(col("t", "a"), Operator::kGt, lit(ScalarValue::int64(100)));
  EXEC_ASSIGN(LogicalPlanRef scan, table_scan("t", table, std::vector<size_t>{2}, {on_b, on_a}, 3));
  EXPECT_EQ(scan->display(),
            "TableScan: t projection=[c], filters=[b = Int64(1), t.a > Int64(100)], fetch=3");
  EXEC_ASSIGN(ExecutionPlanRef plan,
              DefaultPhysicalPlanner().create_physical_plan(scan, *ctx.state()));
  EXEC_ASSIGN(Rows got, run_plan(plan));
  // Five rows have b = 1, with c at 101, 105, 109, 113 and 117. The fetch of 3 counts rows that
  // passed this filter; cutting the scan to 3 rows beforehand could leave a single match.
  EXPECT_EQ(got.size(), 3u);
  for (const Row& r : got) EXPECT_EQ((*r[0] - 100) % 4, 1) << to_string(got);
  // b is read for the filter but must not appear in the output.
  EXPECT_EQ(plan->schema()->num_fields(), 1);
  // The provider read c and b, got the one filter it takes (in its own column names), and no
  // limit (rows are filtered after the scan).
  EXPECT_EQ(table->projection_, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(table->filters_, std::vector<std::string>{"a > Int64(100)"});
  EXPECT_EQ(table->limit_, std::nullopt);
  // Without filters the limit reaches the provider.
  EXEC_ASSIGN(LogicalPlanRef plain, table_scan("t", table, std::vector<size_t>{0, 2}, {}, 5));
  EXEC_ASSIGN(plan, DefaultPhysicalPlanner().create_physical_plan(plain, *ctx.state()));
  EXEC_ASSIGN(got, run_plan(plan));
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(table->limit_, std::optional<size_t>(5));
}

TEST(TableScan, ProviderDefaults) {
  EXEC_ASSIGN(auto t, MemTable::make(int_schema({"a"}), {}));
  EXPECT_EQ(t->table_type(), TableType::kBase);
  EXPECT_EQ(t->constraints(), nullptr);
  EXPECT_EQ(t->get_table_definition(), std::nullopt);
  EXPECT_EQ(t->get_logical_plan(), nullptr);
  EXPECT_EQ(t->statistics(), std::nullopt);
  EXEC_ASSIGN(auto answers, t->supports_filters_pushdown(std::vector<ExprRef>{col("a"), col("a")}));
  EXPECT_EQ(answers,
            std::vector<TableProviderFilterPushDown>(2, TableProviderFilterPushDown::kUnsupported));
  exec::SessionContext ctx;
  // A null input is enough here, as the call is refused with kNotImplemented.
  auto insert = t->insert_into(*ctx.state(), nullptr);
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().kind(), QueryErrorKind::kNotImplemented);
  // A scan of an empty table yields nothing.
  EXEC_ASSIGN(ExecutionPlanRef plan, t->scan_with_args(*ctx.state(), ScanArgs{}));
  EXEC_ASSIGN(Rows got, run_plan(plan));
  EXPECT_TRUE(got.empty());
  EXPECT_NE(t->as<MemTable>(), nullptr);
  // Batches of another schema are refused.
  auto wrong = MemTable::make(int_schema({"a"}), {{int_batch(int_schema({"b"}), {{1}})}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), QueryErrorKind::kSchema);
}

// Yields its batches on the first execution only, like a caller's stream handed to the engine.
class OnceStream final : public exec::PartitionStream {
 public:
  OnceStream(arrow::SchemaRef schema, std::vector<RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  Result<exec::SendableRecordBatchStream> execute(const exec::TaskContextRef&) const override {
    std::lock_guard lock(mu_);
    // The flag is checked and set under one lock, so of two concurrent executions exactly one gets
    // the stream. It stays set, which makes any later run fail.
    if (used_) return fail(QueryError::execution("stream already consumed"));
    used_ = true;
    return exec::MemoryStream::make(schema_, batches_);
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<RecordBatch> batches_;
  mutable std::mutex mu_;
  mutable bool used_ = false;
};

TEST(TableScan, StreamingTableRunsItsPartitionStreams) {
  auto schema = int_schema({"k", "x"});
  auto stream = std::make_shared<OnceStream>(
      schema, std::vector<RecordBatch>{int_batch(schema, {{1, 10}, {2, 20}}),
                                       int_batch(schema, {{3, 30}})});
  EXEC_ASSIGN(auto table, StreamingTable::make(schema, {stream}));
  exec::SessionContext ctx;
  EXEC_ASSIGN(DataFrame df, read_table(ctx, table));
  EXEC_ASSIGN(DataFrame xs, df.select_columns(std::vector<std::string>{"x"}));
  EXEC_ASSIGN(Rows got, run(xs));
  EXPECT_EQ(got, (Rows{{10}, {20}, {30}}));
  // Running the frame again plans it afresh but meets the same stream object, whose refusal must
  // reach the caller.
  auto again = run(xs);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("already consumed"), std::string::npos);
  // A partition with a column the table lacks is refused.
  auto bad = StreamingTable::make(int_schema({"k"}), {stream});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), QueryErrorKind::kPlan);
}

// ---- plan identity ----------------------------------------------------------------------------

TEST(LogicalPlan, EqualityHashAndOrderFollowStructure) {
  Tables t = random_tables(8, 3, 3);
  // a and b are built separately over the same tables, so they are distinct objects with equal
  // structure.
  EXEC_ASSIGN(DataFrame a, merge_shaped(t, JoinType::kFull));
  EXEC_ASSIGN(DataFrame b, merge_shaped(t, JoinType::kFull));
  EXEC_ASSIGN(DataFrame c, merge_shaped(t, JoinType::kInner));
  const LogicalPlan& pa = *a.logical_plan();
  const LogicalPlan& pb = *b.logical_plan();
  const LogicalPlan& pc = *c.logical_plan();
  EXPECT_NE(a.logical_plan(), b.logical_plan());
  EXPECT_TRUE(pa == pb);
  EXPECT_EQ(pa.hash(), pb.hash());
  EXPECT_EQ(pa.partial_compare(pb), std::partial_ordering::equivalent);
  EXPECT_FALSE(pa == pc);
  // Inner is declared before Full: the plans differ first in their join type.
  EXPECT_EQ(pc.partial_compare(pa), std::partial_ordering::less);
  EXPECT_EQ(pa.partial_compare(pc), std::partial_ordering::greater);
  // The same shape over another table is unequal and unordered.
  Tables other = random_tables(8, 3, 3);
  // The same seed gives the same rows, but the tables are new objects. Equality therefore goes by
  // the identity of the provider and not by its contents.
  EXEC_ASSIGN(DataFrame d, merge_shaped(other, JoinType::kFull));
  EXPECT_FALSE(pa == *d.logical_plan());
  EXPECT_EQ(pa.partial_compare(*d.logical_plan()), std::nullopt);
}

// ---- extension nodes --------------------------------------------------------------------------

// A sink over one input: it keeps the named input columns (found by qualifier and name) of every
// row and has no output columns of its own.
class KeepNode final : public UserDefinedLogicalNode {
 public:
  KeepNode(LogicalPlanRef input, std::vector<Column> keep)
      : input_(std::move(input)),
        keep_(std::move(keep)),
        schema_(std::make_shared<const DFSchema>()) {}
  std::string debug_string() const override { return "KeepNode"; }
  std::string_view name() const override { return "Keep"; }
  std::vector<LogicalPlanRef> inputs() const override { return {input_}; }
  const DFSchemaRef& schema() const override { return schema_; }
  // The kept columns are not offered as expressions, so the optimizer learns of them only through
  // necessary_children_exprs().
  std::vector<ExprRef> expressions() const override { return {}; }
  std::string fmt_for_explain() const override {
    std::string out = "Keep:";
    for (const Column& c : keep_) out += " " + c.flat_name();
    return out;
  }
  Result<UserDefinedLogicalNodeRef> with_exprs_and_inputs(
      std::vector<ExprRef> exprs, std::vector<LogicalPlanRef> inputs) const override {
    // Mirrors expressions() and inputs(): no expressions and exactly one input are what this node
    // can be rebuilt from.
    if (!exprs.empty() || inputs.size() != 1) return fail(QueryError::internal("bad rebuild"));
    ++rebuilds;
    // keep_ holds names and not positions, so it stays valid when the new input has fewer columns,
    // provided the kept ones are among them.
    return UserDefinedLogicalNodeRef(std::make_shared<KeepNode>(inputs[0], keep_));
  }
  std::optional<std::vector<std::vector<size_t>>> necessary_children_exprs(
      std::span<const size_t>) const override {
    // With no answer the optimizer leaves the plan below this node as it is; the push-down test
    // relies on that with prune off.
    if (!prune) return std::nullopt;
    std::vector<size_t> need;
    // Looked up in the current input: source.w, target.id and sum over the joined table are at 4,
    // 0 and 5, and sorting makes that 0, 4, 5. value() presumes that the kept columns exist there.
    for (const Column& c : keep_) need.push_back(input_->schema().index_of(c).value());
    std::sort(need.begin(), need.end());
    return std::vector<std::vector<size_t>>{need};
  }
  // Leaves out keep_: nodes equal under dyn_eq() still hash alike, and nodes that differ only in
  // keep_ merely collide.
  size_t dyn_hash() const override { return input_->hash(); }
  bool dyn_eq(const UserDefinedLogicalNode& other) const override {
    const auto* o = other.as<KeepNode>();
    // Inputs are compared by structure, through the plans and not the pointers, so separately
    // built copies are equal.
    return o && o->keep_ == keep_ && *o->input_ == *input_;
  }
  std::optional<std::partial_ordering> dyn_ord(const UserDefinedLogicalNode& other) const override {
    const auto* o = other.as<KeepNode>();
    if (!o) return std::nullopt;
    return input_->partial_compare(*o->input_);
  }
  const std::vector<Column>& keep() const { return keep_; }

  // Shared by every KeepNode, so a test that changes it must set it back.
  inline static bool prune = true;
  inline static int rebuilds = 0;

 private:
  LogicalPlanRef input_;
  std::vector<Column> keep_;
  DFSchemaRef schema_;
};

// Drains its input and stores the kept columns' rows; yields nothing.
class KeepExec final : public exec::ExecBase {
 public:
  // Declares one output partition, since execute() gathers the partitions of the input itself. The
  // rows go to out, which the caller shares.
  KeepExec(ExecutionPlanRef input, std::vector<int> positions, std::shared_ptr<Rows> out)
      : ExecBase(exec::PlanProperties(exec::EquivalenceProperties(arrow::Schema::empty()),
                                      exec::Partitioning::unknown(1), exec::EmissionType::kFinal,
                                      exec::Boundedness::kBounded)),
        input_(std::move(input)),
        positions_(std::move(positions)),
        out_(std::move(out)) {}
  std::string fmt_as(exec::DisplayFormatType) const override { return ""; }
  std::string_view name() const override { return "KeepExec"; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override {
    // The new node writes to the same out_, so the rows still arrive where the test looks.
    return ExecutionPlanRef(std::make_shared<KeepExec>(c[0], positions_, out_));
  }
  Result<exec::SendableRecordBatchStream> execute(
      int, const exec::TaskContextRef& context) const override {
    TRY_ASSIGN(auto stream, exec::execute_stream(input_, context));
    // The input is drained here and not on the first next(), so the rows are stored once execute()
    // returns. Running the node twice would store them twice.
    TRY_ASSIGN(auto batches, exec::collect_stream(*stream));
    for (const Row& r : rows_of(batches)) {
      Row kept;
      // Follows the order of positions_, which is the order of the kept names and not of the input
      // columns.
      for (int p : positions_) kept.push_back(r[static_cast<size_t>(p)]);
      out_->push_back(std::move(kept));
    }
    return exec::empty_stream(schema());
  }

 private:
  ExecutionPlanRef input_;
  std::vector<int> positions_;
  std::shared_ptr<Rows> out_;
};

class KeepPlanner final : public ExtensionPlanner {
 public:
  explicit KeepPlanner(std::shared_ptr<Rows> out) : out_(std::move(out)) {}
  Result<std::optional<ExecutionPlanRef>> plan_extension(
      const PhysicalPlanner&, const UserDefinedLogicalNode& node,
      std::span<const LogicalPlanRef> logical_inputs,
      std::span<const ExecutionPlanRef> physical_inputs, const exec::SessionState&) const override {
    const auto* keep = node.as<KeepNode>();
    // No value means that the node is not this planner's, and the next planner is tried.
    if (!keep) return std::nullopt;
    std::vector<int> positions;
    for (const Column& c : keep->keep()) {
      // Positions come from the logical input and are used on the physical rows, so both must list
      // their columns in the same order. For source.w, target.id, sum they are 4, 0, 5 without
      // pruning and 1, 0, 2 once the input is cut to target.id, source.w, sum.
      TRY_ASSIGN(size_t i, logical_inputs[0]->schema().index_of(c));
      positions.push_back(static_cast<int>(i));
    }
    return std::optional<ExecutionPlanRef>(
        std::make_shared<KeepExec>(physical_inputs[0], std::move(positions), out_));
  }

 private:
  std::shared_ptr<Rows> out_;
};

// Declines every node.
class NoPlanner final : public ExtensionPlanner {
 public:
  Result<std::optional<ExecutionPlanRef>> plan_extension(const PhysicalPlanner&,
                                                         const UserDefinedLogicalNode&,
                                                         std::span<const LogicalPlanRef>,
                                                         std::span<const ExecutionPlanRef>,
                                                         const exec::SessionState&) const override {
    return std::nullopt;
  }
};

TEST(Extension, PlannedThroughItsPlannerWithAndWithoutPushDown) {
  Tables t = random_tables(9, 25, 20);
  EXEC_ASSIGN(DataFrame df, merge_shaped(t, JoinType::kLeft));
  // into_parts() moves out of df, which must not be used afterwards.
  auto [state, input] = std::move(df).into_parts();
  const std::vector<Column> keep{{"source", "w"}, {"target", "id"}, {std::nullopt, "sum"}};
  EXEC_ASSIGN(LogicalPlanRef root, extension(std::make_shared<KeepNode>(input, keep)));
  EXPECT_TRUE(root->display_indent().starts_with("Keep: source.w target.id sum\n  Projection: "))
      << root->display_indent();

  // No planner takes the node.
  auto refused =
      DefaultPhysicalPlanner({std::make_shared<NoPlanner>()}).create_physical_plan(root, *state);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryErrorKind::kNotImplemented);
  EXPECT_NE(refused.error().message().find("custom node to an execution plan: Keep"),
            std::string::npos);

  std::map<bool, Rows> results;
  for (bool prune : {false, true}) {
    KeepNode::prune = prune;
    KeepNode::rebuilds = 0;
    EXEC_ASSIGN(LogicalPlanRef optimized, optimize(root, *state));
    const std::string text = optimized->display_indent();
    if (prune) {
      // Only what the node needs is read: v for the sum, the keys for the join.
      EXPECT_NE(text.find("Projection: target.id, source.w, target.v + source.w AS sum\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("TableScan: ?table? projection=[id, v]"), std::string::npos) << text;
      EXPECT_EQ(KeepNode::rebuilds, 1);
    } else {
      EXPECT_EQ(optimized, root);  // nothing to coerce, nothing pruned: the same plan
    }
    auto out = std::make_shared<Rows>();
    // NoPlanner comes first, so planning succeeds only if the next planner is asked after one
    // declines.
    EXEC_ASSIGN(ExecutionPlanRef plan, DefaultPhysicalPlanner({std::make_shared<NoPlanner>(),
                                                               std::make_shared<KeepPlanner>(out)})
                                           .create_physical_plan(optimized, *state));
    EXPECT_EQ(plan->name(), "KeepExec");
    // Running the plan returns no rows; the kept ones land in out as a side effect.
    EXEC_ASSIGN(Rows none, run_plan(plan));
    EXPECT_TRUE(none.empty());
    results[prune] = sorted(*out);
  }
  KeepNode::prune = true;
  Rows want;
  for (const Row& r : reference_join(t.target_rows, t.source_rows, JoinType::kLeft)) {
    // A reference row is id, v, u, id, w, sum, so 4, 0 and 5 pick w, the target id and the sum in
    // the order of keep.
    want.push_back({r[4], r[0], r[5]});
  }
  EXPECT_EQ(results[false], sorted(want));
  EXPECT_EQ(results[true], sorted(want));
}

TEST(Extension, NodesCompareThroughTheirInterface) {
  Tables t = random_tables(10, 3, 3);
  const std::vector<Column> keep{{"target", "id"}};
  // Alias and node are made anew for a and b, so their equality has to come from dyn_eq() and the
  // structure of the plans.
  EXEC_ASSIGN(LogicalPlanRef a, extension(std::make_shared<KeepNode>(
                                    t.target.alias("target")->logical_plan(), keep)));
  EXEC_ASSIGN(LogicalPlanRef b, extension(std::make_shared<KeepNode>(
                                    t.target.alias("target")->logical_plan(), keep)));
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(*a == *t.target.logical_plan());
  EXPECT_EQ(a->schema().size(), 0u);
  EXPECT_EQ(a->inputs().size(), 1u);
}

}  // namespace
}  // namespace query::frame
