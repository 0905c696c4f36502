/*
 * Runs updates against small in-memory tables and reads the rows back, checking values, row ids,
 * version columns and errors. The fixture creates a table and plans and runs an update in one
 * call; a helper turns a scan into a map keyed by id, so before and after compare wherever a
 * rewritten row now sits. Tests on the fixture run once with stable row ids and once without.
 * Races are played out in sequence: a plan or a staged job is made from one Dataset handle, other
 * writes commit, and the older handle is then used to finish. Two plain tests cover the splitting
 * of row id sequences and list literals for a fixed-size list column.
 */
#include "torvo/dataset/write/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/query/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/schema_change.h"

namespace torvo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::mixed_batch;
using testing::mixed_schema;

// One live row as the test reads it back.
struct Row {
  // Empty stands for an SQL null, so a null cell stays distinct from an empty string here and from
  // 0 in `score`.
  std::optional<std::string> name;
  std::optional<double> score;
  uint64_t row_id = 0;
  uint64_t created = 0, updated = 0;
  // Compares the row id and both version columns as well as the values, so comparing two maps of
  // rows also notices a row that moved or was stamped again.
  friend bool operator==(const Row&, const Row&) = default;
};

// Reads the live rows into a map keyed by the `id` column. Scan order drops out, which matters
// because an update writes its rows into new fragments. The table must have the columns of
// `mixed_schema`, with `id` unique and not null.
std::map<int64_t, Row> rows_of(const std::shared_ptr<const Dataset>& ds) {
  scan::ScanRequest r;
  r.columns = {"id", "name", "score", "_rowid", "_row_created_at_version",
               "_row_last_updated_at_version"};
  auto out = scan::scan_all(ds, r);
  // The message after `<<` is built only when the check fails, so `error()` is not asked of a good
  // result.
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  std::map<int64_t, Row> rows;
  // EXPECT does not stop the function, and the ASSERT macros cannot be used in one that returns a
  // value. Leaving here keeps `out` from being read when the scan failed.
  if (!out) return rows;
  const auto& id = out->column_by_name("id")->as<arrow::Int64Array>();
  const auto& name = out->column_by_name("name")->as<arrow::StringArray>();
  const auto& score = out->column_by_name("score")->as<arrow::Float64Array>();
  const auto& rowid = out->column_by_name("_rowid")->as<arrow::UInt64Array>();
  const auto& created = out->column_by_name("_row_created_at_version")->as<arrow::UInt64Array>();
  const auto& updated =
      out->column_by_name("_row_last_updated_at_version")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < out->num_rows(); ++i) {
    Row row;
    // The slot of a null cell holds no meaningful value, so validity is asked first and the
    // optional is left empty for a null.
    if (name.is_valid(i)) row.name = std::string(name.value(i));
    if (score.is_valid(i)) row.score = score.value(i);
    row.row_id = rowid.value(i);
    row.created = created.value(i);
    row.updated = updated.value(i);
    // `emplace` refuses a key that is already there. An update that wrote the new copy of a row
    // but left the old one live would show up here as an id seen twice.
    EXPECT_TRUE(rows.emplace(id.value(i), row).second) << "id " << id.value(i) << " twice";
  }
  return rows;
}

// The parameter is whether tables are created with stable row ids. Without them `_rowid` follows
// the row's address, so a rewritten row is not expected to keep it.
struct UpdateTest : ::testing::TestWithParam<bool> {
  std::shared_ptr<Session> session = Session::make_default();
  bool stable() const { return GetParam(); }

  // Commits `n` rows from `mixed_batch(0, n)` as version 1, split into files of at most `per_file`
  // rows: 30 rows with 10 per file give three files. Tests use this to have a filter cut through
  // files or leave some untouched.
  std::shared_ptr<Dataset> make_table(const std::string& name, int64_t n, uint64_t per_file) {
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.session = session;
    p.max_rows_per_file = per_file;
    p.enable_stable_row_ids = stable();
    auto ds = InsertBuilder("memory:///" + name)
                  .with_params(p)
                  .insert_stream(testing::stream_of(mixed_schema(), {mixed_batch(0, n)}),
                                 *Schema::try_from_arrow(*mixed_schema()));
    EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
    return *ds;
  }
  // Plans and runs with the default retry settings. An error from planning is returned as it is,
  // so a caller sees one Result whichever of the two steps refused the request.
  Result<UpdateOutcome> update(const std::shared_ptr<Dataset>& ds, std::optional<std::string> filter,
                               std::vector<std::pair<std::string, std::string>> assignments) {
    TRY_ASSIGN(auto plan, plan_update(*ds, std::move(filter), assignments));
    return update_rows(ds, std::move(plan));
  }
};

// Each case gives the SQL and, in C++, what it should do: `matches` picks the rows by id and
// `apply` computes the new row from the old one. The same checks then run over every case.
TEST_P(UpdateTest, RewritesMatchingRowsFromTheirOldValues) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::vector<std::pair<std::string, std::string>> assignments;
    std::function<bool(int64_t)> matches;
    // The updated row from the row before.
    std::function<Row(int64_t, const Row&)> apply;
  };
  // With ten rows per file, ids 5 to 14 take half of the first file and half of the second, while
  // the case without a filter rewrites every file in full. The case that matches nothing has no
  // `apply`.
  const std::vector<Case> cases = {
      {"arithmetic on a range",
       "id >= 5 AND id < 15",
       {{"score", "score * 2 + 1"}},
       [](int64_t i) { return i >= 5 && i < 15; },
       [](int64_t, const Row& r) {
         Row o = r;
         // Arithmetic on an SQL null gives null, so a row without a score has none afterwards; a
         // score of 4 becomes 9.
         if (o.score) o.score = *o.score * 2 + 1;
         return o;
       }},
      {"both sides read the old row",
       "id % 3 = 0",
       {{"score", "id"}, {"name", "CAST(score IS NULL AS STRING)"}},
       [](int64_t i) { return i % 3 == 0; },
       [](int64_t id, const Row& r) {
         Row o = r;
         o.score = static_cast<double>(id);
         // Uses the score from before the update although the same update overwrites it. Id 6
         // starts with a null score and ends with score 6 and name "true". Had the assignments run
         // one after another, the name would see 6 and come out "false".
         o.name = r.score ? "false" : "true";
         return o;
       }},
      {"every row, a constant and a null",
       std::nullopt,
       {{"name", "'x'"}, {"score", "NULL"}},
       [](int64_t) { return true; },
       [](int64_t, const Row& r) {
         Row o = r;
         o.name = "x";
         o.score.reset();
         return o;
       }},
      {"nothing matches", "id > 1000", {{"score", "0"}}, [](int64_t) { return false; }, nullptr},
      {"the later of two assignments wins",
       "id = 7",
       {{"score", "1"}, {"score", "2"}},
       [](int64_t i) { return i == 7; },
       [](int64_t, const Row& r) {
         Row o = r;
         o.score = 2;
         return o;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A table of its own for every case, so each update starts from version 1 and `before` holds
    // unmodified rows.
    auto ds = make_table("upd" + std::to_string(n++), 30, 10);
    const auto before = rows_of(ds);
    // The table has null scores among the matched rows, so reading the old row shows.
    if (std::string(c.name) == "both sides read the old row") {
      // Guards the test data: if id 6 had a score, the case could no longer tell a read of the old
      // row from a read of the new one.
      ASSERT_FALSE(before.at(6).score.has_value());
    }
    auto out = update(ds, c.filter, c.assignments);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    const uint64_t version = out->new_dataset->version();
    // Holds for the case that matches nothing too: an update of zero rows still commits a new
    // version.
    EXPECT_EQ(version, 2u);
    auto after = rows_of(out->new_dataset);
    // Together with the duplicate check in `rows_of`, an equal count and the `at(id)` lookups
    // below show that no row was lost or doubled.
    ASSERT_EQ(after.size(), before.size());
    uint64_t matched = 0;
    for (const auto& [id, old] : before) {
      SCOPED_TRACE(id);
      const Row& now = after.at(id);
      if (!c.matches(id)) {
        EXPECT_EQ(now.name, old.name);
        EXPECT_EQ(now.score, old.score);
        // Checked in both modes. A row that does not match stays where it is, even when its
        // neighbours are marked deleted, so its address is unchanged as well as its stable id.
        EXPECT_EQ(now.row_id, old.row_id);
        EXPECT_EQ(now.updated, old.updated);
        continue;
      }
      ++matched;
      // Reached only for matching rows, which is why the case that matches nothing may pass a null
      // `apply`.
      Row expected = c.apply(id, old);
      EXPECT_EQ(now.name, expected.name);
      EXPECT_EQ(now.score, expected.score);
      // Without stable ids a rewritten row gets a new address, so there is nothing to hold its row
      // id to. With them the row counts as the same row: created in version 1, last updated in the
      // version just committed.
      if (stable()) {
        EXPECT_EQ(now.row_id, old.row_id);
        EXPECT_EQ(now.created, 1u);
        EXPECT_EQ(now.updated, version);
      }
    }
    EXPECT_EQ(out->num_updated_rows, matched);
    // The version before still reads as it was.
    auto v1 = out->new_dataset->checkout_version(1);
    ASSERT_TRUE(v1.has_value());
    // The full comparison includes row ids and version columns: the update adds files beside the
    // old ones, and version 1 goes on reading its own.
    EXPECT_EQ(rows_of(*v1), before);
  }
}

// The cases share one table, so a commit by any of them would raise the latest version and fail
// the check in that case and the ones after it.
TEST_P(UpdateTest, BadRequestsCommitNothing) {
  auto ds = make_table("badupd", 10, 10);
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::vector<std::pair<std::string, std::string>> assignments;
    const char* message;
  };
  // The case that has both no assignment and a filter that does not parse fixes the order of the
  // checks: the missing assignment is reported, not the filter.
  const std::vector<Case> cases = {
      {"unknown column", std::nullopt, {{"nope", "1"}}, "Column 'nope' does not exist"},
      {"no assignment", "id = 1", {}, "No updates provided"},
      {"no assignment beside a filter that does not parse", "id = 1 garbage", {},
       "No updates provided"},
      {"filter that does not parse", "id = 1 garbage", {{"score", "1"}}, ""},
      {"filter on an unknown column", "nope = 1", {{"score", "1"}}, ""},
      {"expression that does not parse", std::nullopt, {{"score", "1 +"}}, ""},
      {"expression on an unknown column", std::nullopt, {{"score", "nope + 1"}}, ""},
      {"value that does not cast", std::nullopt, {{"id", "'abc'"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = update(ds, c.filter, c.assignments);
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    // `ds` stays on the version it was opened at, so the latest version has to be looked up to see
    // whether anything was committed.
    auto latest = ds->checkout_latest();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ((*latest)->version(), 1u);
  }
}

// A value expression whose type cannot be worked out is bad input whose source is the
// planner's own error, kept whole rather than flattened into the message.
TEST_P(UpdateTest, AValueThatCannotBeConvertedFailsWithThePlannersError) {
  auto ds = make_table("badvalue", 10, 4);
  auto plan = plan_update(*ds, "id < 3", {{"score", "nope + 1"}});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), TorvoErrorKind::kInvalidInput) << plan.error().to_string();
  // `unbox` gives a pointer to the source error if it has the asked type and null if not, so this
  // shows that the planner's error object itself was kept, not only its text.
  const auto* planner = unbox<query::QueryError>(plan.error().source());
  ASSERT_NE(planner, nullptr) << plan.error().debug_string();
  EXPECT_THAT(planner->to_string(), ::testing::StartsWith("Schema error: No field named nope."));
  EXPECT_THAT(plan.error().to_string(),
              ::testing::StartsWith("Invalid user input: Schema error: No field named nope."));
}

// A constant that cannot take its column's type is refused while the update is planned, as
// bad input, before any row is read.
TEST_P(UpdateTest, ConstantsThatCannotTakeTheColumnsTypeAreRefusedWhilePlanning) {
  auto ds = make_table("badconst", 10, 4);
  // The bad value appears as a bare literal, inside the expression's own cast, and only once an
  // expression is worked out: `'12' || 'x'` is '12x'. The last is refused only if constants are
  // evaluated while planning.
  for (const char* text : {"'abc'", "CAST('abc' AS BIGINT)", "'12' || 'x'"}) {
    SCOPED_TRACE(text);
    auto plan = plan_update(*ds, "id < 3", {{"id", text}});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(plan.error().to_string(), HasSubstr("Can't cast value"));
  }
  // Text as such is not refused for an integer column: '12' casts to 12, so the plan is made.
  auto fine = plan_update(*ds, "id < 3", {{"id", "'12'"}});
  ASSERT_TRUE(fine.has_value()) << fine.error().to_string();
}

// A filter naming a column the table lacks is refused on every road, also where the
// reference sits under a constant that folds it away; nothing is committed.
TEST_P(UpdateTest, FoldedReferencesToMissingColumnsAreRefused) {
  auto ds = make_table("folded", 10, 4);
  // Each filter has a value whatever `nope` holds. In the third, the first part is FALSE AND
  // something, so FALSE, and NOT (FALSE AND ...) is TRUE, which makes the whole TRUE. Were names
  // checked only after such folding, this filter and the first would match every row, and the
  // delete below would empty the table.
  const std::vector<std::string> filters = {
      "TRUE OR nope IS NULL", "FALSE AND nope > 1",
      "(FALSE AND id > 1) AND (nope IS NOT NULL) OR NOT (FALSE AND score < 2)"};
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    auto updated = update(ds, filter, {{"score", "1"}});
    ASSERT_FALSE(updated.has_value());
    EXPECT_THAT(updated.error().to_string(), HasSubstr("No field named nope"));
    // Delete, count and scan must give the same answer as the update, so that a filter tried out
    // with a count is not accepted by one and refused by another.
    auto deleted = delete_rows(ds, filter);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_THAT(deleted.error().to_string(), HasSubstr("No field named nope"));
    auto counted = scan::count_rows(ds, filter);
    ASSERT_FALSE(counted.has_value()) << *counted;
    EXPECT_THAT(counted.error().to_string(), HasSubstr("No field named nope"));
    scan::ScanRequest request;
    request.columns = {"id"};
    request.filter = filter;
    auto scanned = scan::scan_all(ds, request);
    ASSERT_FALSE(scanned.has_value()) << scanned->num_rows();
    EXPECT_THAT(scanned.error().to_string(), HasSubstr("No field named nope"));
  }
  // One look at the end is enough: a commit by any update or delete in the loop would have left a
  // version above 1.
  EXPECT_EQ((*ds->checkout_latest())->version(), 1u);
}

// Drives UpdateJob by hand instead of through `update_rows`, because the other write has to land
// between staging and committing, and because the conflict must be seen before a retry hides it.
TEST_P(UpdateTest, ConcurrentWritersAreRespected) {
  auto ds = make_table("raceupd", 20, 10);
  auto plan = plan_update(*ds, "id < 5", {{"score", "-1"}});
  ASSERT_TRUE(plan.has_value());
  auto shared = std::make_shared<const UpdatePlan>(std::move(*plan));

  // An append in between: kept, and the update commits over it.
  {
    UpdateJob job(ds, shared);
    // Writes the new fragments and deletion files from the 20-row version; the table itself has
    // not changed yet.
    auto staged = job.run_attempt();
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    WriteParams p;
    p.mode = WriteMode::kAppend;
    p.session = session;
    auto appended = InsertBuilder(ds).with_params(p).insert_stream(
        testing::stream_of(mixed_schema(), {mixed_batch(100, 3)}),
        *Schema::try_from_arrow(*mixed_schema()));
    ASSERT_TRUE(appended.has_value());
    // The commit is given a copy of the dataset at the version the job read, not the one the
    // append returned, so finding the append and building on it is left to the commit.
    auto out = job.commit_attempt(std::make_shared<Dataset>(*ds), std::move(*staged));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    auto rows = rows_of(out->new_dataset);
    // 20 rows from the start and 3 appended; the five updated rows replace their old copies and
    // add nothing.
    EXPECT_EQ(rows.size(), 23u);
    for (int64_t id = 0; id < 5; ++id) EXPECT_EQ(rows.at(id).score, -1.0);
    EXPECT_TRUE(rows.contains(101));
    ds = out->new_dataset;
  }
  // A delete of one of the updated rows in between: the update must not bring it back.
  {
    auto plan2 = plan_update(*ds, "id < 5", {{"score", "-2"}});
    ASSERT_TRUE(plan2.has_value());
    UpdateJob job(ds, std::make_shared<const UpdatePlan>(std::move(*plan2)));
    auto staged = job.run_attempt();
    ASSERT_TRUE(staged.has_value());
    // Commits a version that `ds` does not show. The staged update already holds a new copy of row
    // 2, so committing it as it stands would make the deleted row live again.
    auto deleted = delete_rows(ds, "id = 2");
    ASSERT_TRUE(deleted.has_value());
    auto out = job.commit_attempt(std::make_shared<Dataset>(*ds), std::move(*staged));
    ASSERT_FALSE(out.has_value());
    // The kind matters as much as the failure: it marks a conflict that can be solved by running
    // the job again on a newer version.
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kRetryableCommitConflict);
    // The retry loop runs it again on the latest version.
    auto again = update(ds, "id < 5", {{"score", "-2"}});
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    // Ids 0, 1, 3 and 4. `ds` is still the version from before the delete, where five rows match,
    // so a count of 4 shows that the rows were scanned again.
    EXPECT_EQ(again->num_updated_rows, 4u);
    auto rows = rows_of(again->new_dataset);
    EXPECT_FALSE(rows.contains(2));
    EXPECT_EQ(rows.at(4).score, -2.0);
  }
}

// Columns dropped and added while an update runs (its first commit loses to them, and it runs
// again on the latest version): the assignment reads the column it names, wherever that column
// now stands.
TEST_P(UpdateTest, ARetryAfterColumnsMovedReadsTheNamedColumns) {
  auto ds = make_table("moved", 20, 10);
  auto widened = add_columns(ds, {{"x", "score"}, {"y", "score + 100"}});
  ASSERT_TRUE(widened.has_value()) << widened.error().to_string();
  ds = *widened;
  const auto before = rows_of(ds);
  auto plan = plan_update(*ds, "id < 5", {{"score", "y + 1"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // y moves from the sixth place to the fifth, and another column takes the sixth.
  auto dropped = drop_columns(ds, {"x"});
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  // If the expression kept reading the sixth column it would now get z: row 3 would be given 3 *
  // 1000 + 1 = 3001 instead of its old score plus 101.
  auto added = add_columns(*dropped, {{"z", "CAST(id AS DOUBLE) * 1000"}});
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  // Starts from the version the plan was compiled for, two commits behind the table. The fields
  // recorded in the plan no longer match the latest ones, so the retry has to compile the
  // assignments again.
  auto out = update_rows(ds, std::move(*plan));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->num_updated_rows, 5u);
  const auto after = rows_of(out->new_dataset);
  ASSERT_EQ(after.size(), 20u);
  for (const auto& [id, row] : after) {
    SCOPED_TRACE(id);
    const auto& old = before.at(id).score;
    if (id >= 5) {
      EXPECT_EQ(row.score, old);
    } else if (old) {
      // y was filled as score + 100 and the update sets y + 1, hence 101 in all. A null score made
      // y null, and null + 1 leaves the score null.
      EXPECT_EQ(row.score, *old + 101);
    } else {
      EXPECT_FALSE(row.score);
    }
  }
}

// A column dropped and added again under its name while an update runs: the update rewrites
// the new column, and an index on it is not taken to cover the rewritten rows.
TEST_P(UpdateTest, ARetryAfterAColumnWasAddedAgainKeepsItsIndexRight) {
  auto ds = make_table("readded", 20, 10);
  auto plan = plan_update(*ds, "id < 5", {{"score", "-1"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  auto dropped = drop_columns(ds, {"score"});
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  auto added = add_columns(*dropped, {{"score", "CAST(id AS DOUBLE)"}});
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  // The index is built on the new column while it still holds each row's id, so its entries for
  // rows 0 to 4 are out of date once the update commits.
  auto indexed = testing::create_scalar_index(*added, "score", "btree", "score_idx");
  ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
  auto out = update_rows(ds, std::move(*plan));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->num_updated_rows, 5u);
  // Finds the rewritten rows by their new value, which the index has not seen. If it were taken to
  // cover them, this would come back empty.
  EXPECT_EQ(testing::ids_where(out->new_dataset, "score = -1"),
            (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Row 3 held 3 when the index was built and holds -1 now, so an old entry must not bring it
  // back. Row 7 was not updated and is still found by its value.
  EXPECT_EQ(testing::ids_where(out->new_dataset, "score = 3"), std::vector<int64_t>{});
  EXPECT_EQ(testing::ids_where(out->new_dataset, "score = 7"), std::vector<int64_t>{7});
}

// A table whose schema carries metadata is updated like any other: the scan the update reads
// gives the table's schema metadata with its rows.
TEST_P(UpdateTest, TablesWithSchemaMetadataUpdate) {
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.session = session;
  p.enable_stable_row_ids = stable();
  auto schema = arrow::Schema::make(mixed_schema()->fields(), {{"origin", "lab 3"}});
  auto batch = mixed_batch(0, 10);
  // The same columns under a schema that differs only in its metadata, so that the batch and the
  // stream agree on the schema being written.
  auto tagged = arrow::RecordBatch::make(schema, batch.columns());
  ASSERT_TRUE(tagged.has_value());
  auto ds = InsertBuilder("memory:///metaupd")
                .with_params(p)
                .insert_stream(testing::stream_of(schema, {*tagged}),
                               *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  // Without this the test could pass on a table whose metadata was lost at the insert, and would
  // say nothing about updating one that has it.
  ASSERT_FALSE((*ds)->manifest().schema.metadata.empty());
  auto out = update(*ds, "id < 3", {{"score", "-1"}});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->num_updated_rows, 3u);
  EXPECT_EQ(rows_of(out->new_dataset).at(1).score, -1.0);
}

TEST(SplitRowIdSequenceTest, PiecesFollowTheLengths) {
  // The end of a range is not part of it: these are the five ids 10 to 14. A length of 0 gives an
  // empty piece in its place rather than being skipped, so piece i always answers to length i.
  const auto five = table::RowIdSequence::from_range(10, 15);
  auto pieces = split_row_id_sequence(five, {3, 0, 2});
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0], table::RowIdSequence::from_range(10, 13));
  EXPECT_EQ((*pieces)[1].len(), 0u);
  EXPECT_EQ((*pieces)[2], table::RowIdSequence::from_range(13, 15));

  // Six ids for lengths that add up to 5: both pieces are filled and one id is left over, which is
  // an error rather than an id silently dropped.
  auto too_many = split_row_id_sequence(table::RowIdSequence::from_range(0, 6), {3, 2});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_THAT(too_many.error().to_string(),
              HasSubstr("Got too many segments for the provided chunk lengths. Processed 2 "
                        "chunks out of 2 expected"));
  // Four ids for the same lengths: the first piece takes 0, 1 and 2, the second gets only 3 and
  // needs one more. Chunks are counted from 0 in the message.
  auto too_few = split_row_id_sequence(table::RowIdSequence::from_range(0, 4), {3, 2});
  ASSERT_FALSE(too_few.has_value());
  EXPECT_THAT(too_few.error().to_string(),
              HasSubstr("Got too few segments for chunk 1. Expected chunk size: 2, remaining "
                        "needed: 1"));
  // Pieces may cross segments.
  table::RowIdSequence two = table::RowIdSequence::from_range(0, 2);
  // The sequence is now 0, 1, 50, 51, 52 in two segments. A first piece of four takes the whole
  // first segment and two ids of the second, leaving 52.
  two.extend(table::RowIdSequence::from_range(50, 53));
  auto crossed = split_row_id_sequence(two, {4, 1});
  ASSERT_TRUE(crossed.has_value());
  EXPECT_THAT(*(*crossed)[0].select(std::vector<uint64_t>{0, 1, 2, 3}),
              ElementsAreArray({0u, 1u, 50u, 51u}));
  EXPECT_EQ((*crossed)[1].get(0), 52u);
  // Ranges that meet are stored as one range in a piece, as a sequence of those ids is written.
  const table::RowIdSequence apart({table::U64Segment(table::U64Segment::Range{0, 5}),
                                    table::U64Segment(table::U64Segment::Range{5, 8})});
  auto joined = split_row_id_sequence(apart, {8});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ((*joined)[0], table::RowIdSequence::from_range(0, 8));
  // The encoded bytes are compared as well, since two sequences can list the same ids and still be
  // cut into different segments.
  EXPECT_EQ((*joined)[0].encode(), table::RowIdSequence::from_range(0, 8).encode());
}

// Expressions and filters may read a field of a struct: the rows are read whole, so `s.x` has
// its value in every row, with or without an index on it. The updated rows keep their ids
// when row ids are stable, and the index still finds the rows by s.x afterwards.
TEST_P(UpdateTest, ExpressionsAndFiltersMayReadStructFields) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "index on s.x" : "no index");
    const std::vector<arrow::Field> inner{arrow::Field("x", arrow::DataType::int64(), true)};
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                       arrow::Field("s", arrow::DataType::struct_(inner), true),
                                       arrow::Field("z", arrow::DataType::int64(), true)});
    std::vector<int64_t> ids(12), zeros(12, 0);
    for (int64_t i = 0; i < 12; ++i) ids[static_cast<size_t>(i)] = i;
    // `s.x` equals `id` in every row, so the expected result of an expression on the struct field
    // can be worked out from the id.
    auto x =
        arrow::StructArray::make(inner, {arrow::Int64Array::from_values(ids)}, 12, std::nullopt);
    ASSERT_TRUE(x.has_value());
    auto batch = arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(ids), *x, arrow::Int64Array::from_values(zeros)});
    ASSERT_TRUE(batch.has_value());
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.session = session;
    // Two files, ids 0 to 5 and 6 to 11. The filter below matches 8 to 11, so only the second file
    // loses rows.
    p.max_rows_per_file = 6;
    p.enable_stable_row_ids = stable();
    auto ds =
        InsertBuilder(std::string("memory:///nested_read_") + (indexed ? "i" : "n"))
            .with_params(p)
            .insert_stream(testing::stream_of(schema, {*batch}), *Schema::try_from_arrow(*schema));
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    if (indexed) {
      auto with_index = testing::create_scalar_index(*ds, "s.x", "btree", "sx_idx");
      ASSERT_TRUE(with_index.has_value()) << with_index.error().to_string();
      // Goes on from the version that has the index, so the update must deal with it.
      ds = *with_index;
    }
    scan::ScanRequest r;
    r.columns = {"id", "z", "_rowid"};
    auto row_ids_before = scan::scan_all(*ds, r);
    ASSERT_TRUE(row_ids_before.has_value());
    auto out = update(*ds, "s.x > 7", {{"z", "s.x + 1"}});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->num_updated_rows, 4u);
    auto read = scan::scan_all(out->new_dataset, r);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    std::map<int64_t, std::pair<int64_t, uint64_t>> after;  // id -> (z, row id)
    for (int64_t i = 0; i < read->num_rows(); ++i) {
      after[read->column_by_name("id")->as<arrow::Int64Array>().value(i)] = {
          read->column_by_name("z")->as<arrow::Int64Array>().value(i),
          read->column_by_name("_rowid")->as<arrow::UInt64Array>().value(i)};
    }
    ASSERT_EQ(after.size(), 12u);
    for (int64_t i = 0; i < row_ids_before->num_rows(); ++i) {
      const int64_t id = row_ids_before->column_by_name("id")->as<arrow::Int64Array>().value(i);
      const uint64_t row_id =
          row_ids_before->column_by_name("_rowid")->as<arrow::UInt64Array>().value(i);
      // Rows 8 to 11 get s.x + 1, so 9 to 12; the others keep the 0 they were written with.
      EXPECT_EQ(after[id].first, id > 7 ? id + 1 : 0) << id;
      if (stable()) {
        EXPECT_EQ(after[id].second, row_id) << id;
      }
    }
    // Rows 10 and 11 were both rewritten, so an index that still pointed at their old copies would
    // lose them here.
    EXPECT_EQ(testing::ids_where(out->new_dataset, "s.x > 9"), (std::vector<int64_t>{10, 11}));
    // Compares two columns within a row. Rows that were not updated cannot match by chance: their
    // z is 0 while s.x + 1 is at least 1.
    EXPECT_EQ(testing::ids_where(out->new_dataset, "z = s.x + 1"), (std::vector<int64_t>{8, 9, 10, 11}));
  }
}

// Runs every TEST_P above twice. The returned word ends the test's name, so a failure tells which
// kind of row id it belongs to; such names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RowIds, UpdateTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stable" : "Addresses"; });

TEST(UpdateListLiteralTest, ListLiteralsBecomeValuesOfAFixedSizeListColumn) {
  auto item = arrow::Field("item", arrow::DataType::float32(), true);
  auto schema =
      arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                           arrow::Field("vec", arrow::DataType::fixed_size_list(item, 2), true)});
  // Row i gets the vector [i, i], so an untouched row can be checked against its own id.
  auto values = arrow::Float32Array::from_values(std::vector<float>{0, 0, 1, 1, 2, 2});
  auto vec = arrow::FixedSizeListArray::make(item, 2, values);
  ASSERT_TRUE(vec.has_value()) << vec.error().to_string();
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2}), *vec},
      arrow::RecordBatchOptions{true, 3});
  ASSERT_TRUE(batch.has_value());
  WriteParams p;
  p.session = Session::make_default();
  auto ds =
      InsertBuilder("memory:///fsl")
          .with_params(p)
          .insert_stream(testing::stream_of(schema, {*batch}), *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();

  struct Case {
    const char* text;
    // An empty vector is a third state: the update is accepted and leaves row 1 with a null list.
    std::optional<std::vector<float>> row1;  // none: refused while planning
  };
  const std::vector<Case> cases = {
      {"[1.5, 2.5]", std::vector<float>{1.5f, 2.5f}},
      {"[7, 8]", std::vector<float>{7.0f, 8.0f}},
      // A list of another length has no value of the column's type.
      {"[1.5, 2.5, 3.5]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"NULL", std::vector<float>{}},
  };
  // Accepted updates build on one another, so the final NULL replaces [7, 8] rather than the list
  // first written. Refused cases leave the table as it was.
  std::shared_ptr<Dataset> current = *ds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = plan_update(*current, "id = 1", {{"vec", c.text}});
    if (!c.row1) {
      ASSERT_FALSE(plan.has_value());
      // A list of the wrong length is reported as an Arrow cast error, not as the invalid input
      // that a bad scalar constant gives.
      EXPECT_EQ(plan.error().kind(), TorvoErrorKind::kArrow);
      EXPECT_THAT(plan.error().to_string(),
                  HasSubstr("Cast error: Failed to cast List(Field { name: \"item\", data_type: "
                            "Float64"));
      EXPECT_THAT(plan.error().to_string(), HasSubstr(") during planning"));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto out = update_rows(current, std::move(*plan));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    current = out->new_dataset;
    scan::ScanRequest r;
    r.columns = {"id", "vec"};
    auto rows = scan::scan_all(current, r);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->num_rows(), 3);
    // Rows are told apart by id and not by position, because the updated row has moved to a new
    // fragment.
    const auto& ids = rows->column_by_name("id")->as<arrow::Int64Array>();
    const auto& got = rows->column_by_name("vec")->as<arrow::FixedSizeListArray>();
    for (int64_t i = 0; i < 3; ++i) {
      const int64_t id = ids.value(i);
      if (id != 1) {
        // The other rows keep their values.
        ASSERT_TRUE(got.is_valid(i));
        EXPECT_EQ(got.value(i)->as<arrow::Float32Array>().value(0), static_cast<float>(id));
        continue;
      }
      // The list must be null exactly when the case expects the empty vector; only a list that is
      // there has elements to compare.
      ASSERT_EQ(got.is_valid(i), !c.row1->empty());
      if (c.row1->empty()) continue;
      const arrow::ArrayRef values = got.value(i);  // the row's list, kept while it is read
      const auto& floats = values->as<arrow::Float32Array>();
      EXPECT_EQ(floats.value(0), (*c.row1)[0]);
      EXPECT_EQ(floats.value(1), (*c.row1)[1]);
    }
  }
}

}  // namespace
}  // namespace torvo
