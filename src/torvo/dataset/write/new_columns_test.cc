/*
 * Exercises both ways of adding columns on small in-memory tables whose expected values follow
 * from the row's id. make_table cuts the rows into fragments of a known size, Doubler computes a
 * column and counts its calls by fragment, and MemoryCheckpoint lets a stopped run be resumed or
 * prepared by hand. The failure cases check the message and also that the table's latest version
 * has not moved.
 */
#include "torvo/dataset/write/new_columns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/field_path.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"

namespace torvo {
namespace {

using ::testing::HasSubstr;

// The schema has a plain column and a struct, so that tests can add both a top-level column and a
// sub-column. Tables made by one test share its session.
struct NewColumnsTest : ::testing::Test {
  std::shared_ptr<Session> session = Session::make_default();
  arrow::SchemaRef schema = arrow::Schema::make(
      {arrow::Field("id", arrow::DataType::int64(), false),
       arrow::Field("meta", arrow::DataType::struct_({arrow::Field("a", arrow::DataType::int32(), true)}),
                    true)});

  // Rows 0..n-1 (meta.a = 10 * id), `per_file` rows to a fragment, on storage 2.2.
  std::shared_ptr<Dataset> make_table(const std::string& name, int64_t n, uint32_t per_file) {
    // Filled in step, so that meta.a can be checked from the id alone: id 3 has 30.
    std::vector<int64_t> ids;
    std::vector<std::optional<int32_t>> as;
    for (int64_t i = 0; i < n; ++i) {
      ids.push_back(i);
      as.push_back(static_cast<int32_t>(10 * i));
    }
    // No validity is given for the struct itself, so meta is present in each row.
    auto meta = *arrow::StructArray::make(schema->field(1).type().fields(),
                                          {arrow::Int32Array::from(as)}, n, std::nullopt);
    auto batch = *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), meta});
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.session = session;
    // Decides the fragments: 8 rows at 3 to a file give fragments of 3, 3 and 2 rows.
    p.max_rows_per_file = per_file;
    p.data_storage_version = encoding::TorvoFileVersion::kV2_2;
    auto ds = InsertBuilder("memory:///" + name)
                  .with_params(p)
                  .insert_stream(testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
    EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
    return *ds;
  }
};

// The values of an int64 column of every row, by id.
std::map<int64_t, std::optional<int64_t>> by_id(const Dataset& ds, const std::string& column) {
  // Keyed by id so that a comparison does not depend on the order of rows. A failed read is
  // reported and gives an empty map, which spares the caller a crash.
  std::map<int64_t, std::optional<int64_t>> out;
  auto rows = ds.read_all({"id", column});
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  if (!rows) return out;
  const auto& ids = rows->column(0)->as<arrow::Int64Array>();
  const auto& values = rows->column(1)->as<arrow::Int64Array>();
  for (int64_t i = 0; i < rows->num_rows(); ++i) {
    // A null becomes an empty optional and so stays distinct from a stored 0.
    out[ids.value(i)] = values.is_null(i) ? std::nullopt : std::optional<int64_t>(values.value(i));
  }
  return out;
}

// Doubles the id column of each batch it is given, counting its calls by fragment.
struct Doubler {
  // Shared, because the function below takes a copy of this pointer and std::function may itself
  // be copied; all copies count into the one map the test reads.
  std::shared_ptr<std::map<uint32_t, int>> calls = std::make_shared<std::map<uint32_t, int>>();
  std::optional<uint32_t> fail_on;  // a fragment whose rows stop the work
  arrow::SchemaRef output =
      arrow::Schema::make({arrow::Field("twice", arrow::DataType::int64(), true)});
  NewColumnFunction function() const {
    // Captures copies rather than this, so the function does not depend on the Doubler staying
    // alive.
    return [calls = calls, output = output,
            fail_on = fail_on](const arrow::RecordBatch& rows) -> Result<arrow::RecordBatch> {
      // The read column, then the row addresses.
      EXPECT_EQ(rows.num_columns(), 2);
      EXPECT_EQ(rows.schema()->field(1).name(), "_rowaddr");
      const auto& ids = rows.column(0)->as<arrow::Int64Array>();
      const auto& addrs = rows.column(1)->as<arrow::UInt64Array>();
      std::vector<int64_t> twice;
      for (int64_t i = 0; i < rows.num_rows(); ++i) twice.push_back(2 * ids.value(i));
      // A row address has the fragment id in its upper 32 bits. The first row is enough, as a
      // batch comes from one fragment, but it means that a batch must not be empty.
      const auto fragment = static_cast<uint32_t>(addrs.value(0) >> 32);
      // Comes before the count, so a call that was stopped does not show up in calls. An unset
      // fail_on equals no fragment.
      if (fail_on == fragment) return fail(TorvoError::io("interrupted"));
      ++(*calls)[fragment];
      return arrow::RecordBatch::make(output, {arrow::Int64Array::from_values(twice)});
    };
  }
};

// Keeps what it is given; answers from what it holds.
struct MemoryCheckpoint final : NewColumnCheckpoint {
  // Keyed like BatchKey, by fragment id and then position, as std::pair brings the ordering that
  // the map needs.
  std::map<std::pair<uint32_t, uint64_t>, arrow::RecordBatch> batches;
  std::map<uint32_t, table::Fragment> fragments;
  Result<std::optional<arrow::RecordBatch>> cached_batch(const BatchKey& key) override {
    auto it = batches.find({key.fragment_id, key.batch_index});
    // An empty optional says that nothing is stored, which is not an error; an error would end the
    // whole operation.
    if (it == batches.end()) return std::optional<arrow::RecordBatch>();
    return std::optional<arrow::RecordBatch>(it->second);
  }
  Result<void> store_batch(const BatchKey& key, arrow::RecordBatch batch) override {
    batches.insert_or_assign({key.fragment_id, key.batch_index}, std::move(batch));
    return {};
  }
  Result<std::optional<table::Fragment>> cached_fragment(uint32_t id) override {
    auto it = fragments.find(id);
    if (it == fragments.end()) return std::optional<table::Fragment>();
    return std::optional<table::Fragment>(it->second);
  }
  Result<void> store_fragment(table::Fragment fragment) override {
    // Read before the fragment is moved into the map.
    const auto id = static_cast<uint32_t>(fragment.id);
    fragments.insert_or_assign(id, std::move(fragment));
    return {};
  }
};

TEST_F(NewColumnsTest, AFunctionComputesEveryLiveRowFromTheColumnsItReads) {
  auto ds = make_table("function", 8, 3);  // fragments of 3, 3 and 2 rows
  // Row 4 is the middle one of fragment 1, which then has 2 live rows out of 3. The values must
  // still land on ids 3 and 5.
  auto deleted = delete_rows(ds, "id = 4");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  Doubler doubler;
  // Naming _rowaddr as well must not deliver it twice: the function expects exactly two columns.
  auto added = add_columns_by_function(deleted->new_dataset, doubler.function(), doubler.output,
                                       std::vector<std::string>{"id", "_rowaddr"});
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  std::map<int64_t, std::optional<int64_t>> expected;
  // The deleted id 4 is missing from the list and must not come back with the new column.
  for (int64_t id : {0, 1, 2, 3, 5, 6, 7}) expected[id] = 2 * id;
  EXPECT_EQ(by_id(**added, "twice"), expected);
  const Field* twice = resolve_field_path((*added)->manifest().schema.fields, "twice");
  ASSERT_TRUE(twice != nullptr);
  EXPECT_EQ(twice->id, 3);  // above id, meta and meta.a
  for (const auto& fragment : *(*added)->manifest().fragments) {
    // The file written by the insert and the one with the new column; a rewrite would leave a
    // single file.
    EXPECT_EQ(fragment.files.size(), 2u);
  }
  // One call for each fragment, as each is small enough to be read in one batch when no batch size
  // is given.
  EXPECT_EQ(*doubler.calls, (std::map<uint32_t, int>{{0, 1}, {1, 1}, {2, 1}}));
  // The version before reads as it did.
  auto old = (*added)->checkout_version(deleted->new_dataset->version());
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ((*old)->manifest().schema.fields.size(), 2u);

  // Values that do not fit the declared schema, and a name the table has, are refused.
  NewColumnFunction wrong = [](const arrow::RecordBatch& rows) -> Result<arrow::RecordBatch> {
    return arrow::RecordBatch::make(
        arrow::Schema::make({arrow::Field("twice", arrow::DataType::int64(), true),
                             arrow::Field("more", arrow::DataType::int64(), true)}),
        {rows.column(0), rows.column(0)});
  };
  auto refused = add_columns_by_function(deleted->new_dataset, wrong, doubler.output,
                                         std::vector<std::string>{"id", "_rowaddr"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("hold 2 columns where 1 were declared"));
  // The name clashes with a plain column, which cannot take sub-columns, so the plan is refused
  // before the function is called.
  auto clash = add_columns_by_function(
      *added, doubler.function(),
      arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true)}),
      std::vector<std::string>{"id", "_rowaddr"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error().to_string(), HasSubstr("Column id already exists in the dataset"));
  // Neither refusal made a version: the latest is still the one from the successful add.
  EXPECT_EQ(*(*added)->resolve_latest_version(), (*added)->version());
}

TEST_F(NewColumnsTest, ACheckpointResumesWhereTheWorkStopped) {
  auto ds = make_table("checkpoint", 8, 3);  // fragments of 3, 3 and 2 rows
  // Batches of 2 rows: fragments 0 and 1 in two batches each, fragment 2 in one. The first run
  // stops in fragment 2 and commits nothing; the checkpoint keeps what was done.
  auto kept = std::make_shared<MemoryCheckpoint>();
  Doubler first;
  // Fragments 0 and 1 are finished when the work stops, so the checkpoint holds two fragments and
  // the four batches (0,0), (0,1), (1,0) and (1,1). Nothing is stored for fragment 2, as its first
  // call failed.
  first.fail_on = 2;
  auto stopped = add_columns_by_function(ds, first.function(), first.output,
                                         std::vector<std::string>{"id", "_rowaddr"}, kept, 2);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(stopped.error().to_string(), HasSubstr("interrupted"));
  EXPECT_EQ(*ds->resolve_latest_version(), 1u);
  EXPECT_EQ(kept->fragments.size(), 2u);
  EXPECT_EQ(kept->batches.size(), 4u);

  // A batch recorded but not the next one: the function computes the second alone, which is
  // stored under its key.
  auto one_batch = std::make_shared<MemoryCheckpoint>();
  // Only the first batch of fragment 1, with ids 3 and 4, is known in advance. The fragment itself
  // is not stored, so it has to be opened and its rows read again.
  one_batch->batches.insert_or_assign({1, 0}, kept->batches.at({1, 0}));
  Doubler second;
  second.fail_on = 2;
  ASSERT_FALSE(add_columns_by_function(ds, second.function(), second.output,
                                       std::vector<std::string>{"id", "_rowaddr"}, one_batch, 2)
                   .has_value());
  // Fragment 0 is computed in full with two calls. In fragment 1 only the batch with id 5 needs
  // one.
  EXPECT_EQ(*second.calls, (std::map<uint32_t, int>{{0, 2}, {1, 1}}));
  EXPECT_TRUE(one_batch->batches.contains({1, 1}));

  // Resumed: fragments 0 and 1 come from the checkpoint, unopened; only fragment 2 is computed.
  Doubler third;
  auto resumed = add_columns_by_function(ds, third.function(), third.output,
                                         std::vector<std::string>{"id", "_rowaddr"}, kept, 2);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  // The batch size of 2 is the same as in the first run. Fragment 2 has two rows and so takes one
  // call.
  EXPECT_EQ(*third.calls, (std::map<uint32_t, int>{{2, 1}}));
  // The committed fragment lists the very files that were stored in the checkpoint, so its data
  // was reused and not written again.
  EXPECT_EQ((*resumed)->manifest().fragments->at(0).files, kept->fragments.at(0).files);
  std::map<int64_t, std::optional<int64_t>> expected;
  for (int64_t id = 0; id < 8; ++id) expected[id] = 2 * id;
  EXPECT_EQ(by_id(**resumed, "twice"), expected);
}

TEST_F(NewColumnsTest, AStreamGivesTheValuesOfEveryRowInTableOrder) {
  // Adds v at the top level and c inside the existing meta in one go. The struct names only its
  // new child, as the values of a are not the stream's to give.
  auto out_schema = arrow::Schema::make(
      {arrow::Field("v", arrow::DataType::int64(), true),
       arrow::Field("meta", arrow::DataType::struct_({arrow::Field("c", arrow::DataType::int64(), true)}),
                    true)});
  // Makes n rows from the given id on, with v = 100 + id and c = -id, so that a row paired with
  // the wrong value is noticed.
  auto values = [&](int64_t from, int64_t n) {
    std::vector<int64_t> v, c;
    for (int64_t i = from; i < from + n; ++i) {
      v.push_back(100 + i);
      c.push_back(-i);
    }
    auto meta = *arrow::StructArray::make(out_schema->field(1).type().fields(),
                                          {arrow::Int64Array::from_values(c)}, n, std::nullopt);
    return *arrow::RecordBatch::make(out_schema, {arrow::Int64Array::from_values(v), meta});
  };
  struct Case {
    const char* name;
    std::vector<query::Result<arrow::RecordBatch>> items;
    const char* error;  // empty: the add succeeds
  };
  // Gives a braced list its vector type, so that the cases can be written in place.
  auto items = [](std::vector<query::Result<arrow::RecordBatch>> list) { return list; };
  std::vector<Case> cases;
  // The first fragment takes 3 rows of the batch, and the remaining 2 are carried over to the
  // second.
  cases.push_back({"one batch cut over both fragments", items({values(0, 5)}), ""});
  // The first fragment joins the single row with 2 of the next 3; the second joins the row left
  // over with the last batch.
  cases.push_back({"batches joined and cut", items({values(0, 1), values(1, 3), values(4, 1)}), ""});
  // Runs out in the second fragment, which finds one value for its two rows.
  cases.push_back({"too few rows", items({values(0, 4)}),
                   "Stream ended before producing values for all rows in dataset"});
  // Both fragments are served and one row is left over, which alone is enough to refuse the
  // stream.
  cases.push_back({"too many rows", items({values(0, 6)}),
                   "Stream produced more values than expected for dataset"});
  std::vector<query::Result<arrow::RecordBatch>> then_error;
  then_error.emplace_back(values(0, 5));
  then_error.emplace_back(fail(query::QueryError::execution("source broke")));
  // All five rows had their values, so the stream's own error is not what is reported: anything
  // that follows counts as too much.
  cases.push_back({"an error after the last row", std::move(then_error),
                   "Stream produced more values than expected for dataset"});
  std::vector<query::Result<arrow::RecordBatch>> early_error;
  early_error.emplace_back(values(0, 2));
  early_error.emplace_back(fail(query::QueryError::execution("source broke")));
  // Here the first fragment has 2 of its 3 rows when the error comes, and so the message of the
  // source gets through.
  cases.push_back({"an error while rows are needed", std::move(early_error), "source broke"});
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a table of its own, so an add that succeeds cannot change the
    // version another case checks.
    auto ds = make_table("stream" + std::to_string(n++), 5, 3);  // fragments of 3 and 2 rows
    auto added = add_columns_from_stream(
        ds, std::make_unique<query::exec::MemoryStream>(out_schema, std::move(c.items)));
    if (*c.error) {
      ASSERT_FALSE(added.has_value());
      EXPECT_THAT(added.error().to_string(), HasSubstr(c.error));
      EXPECT_EQ(*ds->resolve_latest_version(), 1u);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    std::map<int64_t, std::optional<int64_t>> expected_v, expected_c;
    for (int64_t id = 0; id < 5; ++id) {
      expected_v[id] = 100 + id;
    }
    EXPECT_EQ(by_id(**added, "v"), expected_v);
    // The sub-column lands in the existing struct, beside the values of its older files.
    auto rows = (*added)->read_all({"id", "meta"});
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    const auto& meta = rows->column(1)->as<arrow::StructArray>();
    // One child comes from the insert's file and the other from the new file; reading puts them
    // together as a single struct.
    ASSERT_EQ(meta.num_fields(), 2);
    const auto& ids = rows->column(0)->as<arrow::Int64Array>();
    const auto& a = meta.field(0)->as<arrow::Int32Array>();
    const auto& sub = meta.field(1)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < rows->num_rows(); ++i) {
      // Both children are checked in the same row, which shows that old and new files agree on the
      // order of rows.
      EXPECT_EQ(a.value(i), 10 * ids.value(i));
      EXPECT_EQ(sub.value(i), -ids.value(i));
    }
  }
}

// Caller code that throws (the function, any call of the checkpoint, the stream of values) ends
// the operation as an error of it; nothing is committed.
TEST_F(NewColumnsTest, ThrowingCallerCodeIsAnErrorOfTheCall) {
  // Names the place where a case throws: the function or one of the four checkpoint calls.
  enum class Where { kFunction, kCachedFragment, kCachedBatch, kStoreBatch, kStoreFragment };
  struct ThrowingCheckpoint final : NewColumnCheckpoint {
    explicit ThrowingCheckpoint(Where w) : where(w) {}
    // Throws at the chosen call only. At the others the checkpoint acts as if it were empty, so
    // the operation runs on until it gets to the chosen one.
    void maybe(Where at) const {
      if (at == where) throw std::runtime_error("checkpoint broke");
    }
    Result<std::optional<arrow::RecordBatch>> cached_batch(const BatchKey&) override {
      maybe(Where::kCachedBatch);
      return std::optional<arrow::RecordBatch>();
    }
    Result<void> store_batch(const BatchKey&, arrow::RecordBatch) override {
      maybe(Where::kStoreBatch);
      return {};
    }
    Result<std::optional<table::Fragment>> cached_fragment(uint32_t) override {
      maybe(Where::kCachedFragment);
      return std::optional<table::Fragment>();
    }
    Result<void> store_fragment(table::Fragment) override {
      maybe(Where::kStoreFragment);
      return {};
    }
    Where where;
  };
  const std::pair<Where, const char*> cases[] = {
      {Where::kFunction, "The new column function threw an exception: unknown exception"},
      {Where::kCachedFragment, "The checkpoint threw an exception: checkpoint broke"},
      {Where::kCachedBatch, "The checkpoint threw an exception: checkpoint broke"},
      {Where::kStoreBatch, "The checkpoint threw an exception: checkpoint broke"},
      {Where::kStoreFragment, "The checkpoint threw an exception: checkpoint broke"},
  };
  // One table serves all the cases. That works because each of them must fail without a commit,
  // and so each starts from version 1 again.
  auto ds = make_table("throwing_function", 5, 3);
  Doubler doubler;
  for (const auto& [where, error] : cases) {
    SCOPED_TRACE(error);
    NewColumnFunction function = doubler.function();
    if (where == Where::kFunction) {
      // Throws an int and not a std::exception, so there is no message to pass on and the error
      // says "unknown exception".
      function = [](const arrow::RecordBatch&) -> Result<arrow::RecordBatch> { throw 7; };
    }
    auto added = add_columns_by_function(ds, function, doubler.output,
                                         std::vector<std::string>{"id", "_rowaddr"},
                                         std::make_shared<ThrowingCheckpoint>(where));
    ASSERT_FALSE(added.has_value());
    EXPECT_THAT(added.error().to_string(), HasSubstr(error));
    EXPECT_EQ(*ds->resolve_latest_version(), 1u);
  }

  // A stream of values that throws while rows are still needed, or when asked for more after
  // the last row.
  struct ThrowingStream final : query::exec::RecordBatchStream {
    ThrowingStream(arrow::SchemaRef s, arrow::RecordBatch b, int at)
        : schema_(std::move(s)), batch(std::move(b)), throw_at(at) {}
    arrow::SchemaRef schema() const override { return schema_; }
    query::Result<std::optional<arrow::RecordBatch>> next() override {
      // Compares before counting up: 0 throws on the first pull, 1 on the second.
      if (pulls++ == throw_at) throw std::runtime_error("stream broke");
      // Hands out the same batch again and again and never ends by itself; only the throw stops
      // it.
      return std::optional<arrow::RecordBatch>(batch);
    }
    arrow::SchemaRef schema_;
    arrow::RecordBatch batch;
    int throw_at;
    int pulls = 0;
  };
  auto out = arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)});
  // With 0 the rows are still needed, so the throw itself is reported. With 1 the first batch has
  // already covered all 5 rows, and the throw comes from the pull that checks for surplus, where
  // any error is reported as too many values.
  const std::pair<int, const char*> stream_cases[] = {
      {0, "The stream of new values threw an exception: stream broke"},
      {1, "Stream produced more values than expected for dataset"},
  };
  for (const auto& [at, error] : stream_cases) {
    SCOPED_TRACE(error);
    // Five rows, exactly as many as the table has, so that the second pull happens after the last
    // row and not within it.
    auto batch = *arrow::RecordBatch::make(
        out, {arrow::Int64Array::from_values(std::vector<int64_t>{1, 2, 3, 4, 5})});
    auto added = add_columns_from_stream(ds, std::make_unique<ThrowingStream>(out, batch, at));
    ASSERT_FALSE(added.has_value());
    EXPECT_THAT(added.error().to_string(), HasSubstr(error));
    EXPECT_EQ(*ds->resolve_latest_version(), 1u);
  }
}

}  // namespace
}  // namespace torvo
