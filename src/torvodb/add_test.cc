/*
 * Appends rows to tables by two routes and checks the versions, row counts, reports and refusals
 * that follow. The AddTest fixture starts from four rows at version 1, so the expected numbers are
 * sums from there. One route hands a batch source to the table's add(); the other wraps a source
 * in a ScannableExec and runs the partitions of an InsertExec by hand, where finished partitions
 * leave transactions pending until the last one commits. The final test opens one directory over
 * separate connections and moves a cache's clock to see when a reader picks up another's append.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/arrow/builder.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvodb/connection.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"
#include "torvodb/write_exec.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

class AddTest : public ::testing::Test {
 protected:
  // Leaves a table whose four rows have ids 0 to 3 at version 1. The numbers in the tests build on
  // this: adding one batch of three rows gives 7 rows at version 2.
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_add");
    db = testing::connect_to(dir);
    table = testing::create_from(*db, "t", {torvo::testing::mixed_batch(0, 4)});
  }
  // gtest runs this after a failed ASSERT in the test body too, so the directory is removed either
  // way.
  void TearDown() override { fs::remove_all(dir); }

  static std::shared_ptr<const RecordBatchSource> batches(std::vector<arrow::RecordBatch> b) {
    return std::make_shared<BatchListSource>(std::move(b));
  }
  // Sets the data and leaves the other fields at their defaults, for a test to change the one it
  // studies. Each call makes its own source, so threads can call it without sharing state.
  AddRequest append(std::vector<arrow::RecordBatch> b) {
    AddRequest r;
    r.data = batches(std::move(b));
    return r;
  }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
  std::shared_ptr<NativeTable> table;
};

// Several partitions still commit together: the add with three writers moves the version from 2 to
// 3, not to 5.
TEST_F(AddTest, AppendsOneVersionPerAddWhateverThePartitions) {
  auto one = table->add(append({torvo::testing::mixed_batch(4, 3)}));
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->version, 2u);
  EXPECT_EQ(*table->count_rows(), 7u);

  // Ids 7 to 21 continue the 0 to 6 already stored, which lets the check at the end expect a plain
  // run from 0 to 21.
  AddRequest parallel =
      append({torvo::testing::mixed_batch(7, 5), torvo::testing::mixed_batch(12, 5),
              torvo::testing::mixed_batch(17, 5)});
  parallel.write_parallelism = 3;
  std::vector<WriteProgress> reports;
  // The callback fills a local vector by reference, which needs add() to make its final report
  // before it returns.
  parallel.progress_callback = [&](const WriteProgress& p) { reports.push_back(p); };
  auto three = table->add(std::move(parallel));
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_EQ(three->version, 3u);
  EXPECT_EQ(*table->count_rows(), 22u);
  ASSERT_EQ(reports.size(), 4u);  // one per batch, then the final one
  // output_rows is a running sum over the whole add, so the third batch's report shows 5 + 5 + 5 =
  // 15 whichever batch was written first.
  EXPECT_EQ(reports[2].output_rows, 15u);
  EXPECT_TRUE(reports.back().done);
  EXPECT_EQ(reports.back().total_tasks, 3u);
  EXPECT_EQ(reports.back().total_rows, 15u);

  auto ds = *table->dataset().get();
  auto ids = ds->read_all({"id"});
  ASSERT_TRUE(ids);
  std::vector<int64_t> seen;
  const auto& col = ids->column(0)->as<arrow::Int64Array>();
  for (int64_t i = 0; i < col.length(); ++i) seen.push_back(col.value(i));
  // Parallel writers finish in no fixed order, so the ids are sorted before comparing. A lost or
  // doubled batch then shows as a gap or a repeat, such as 7, 7 where 7, 8 is due.
  std::sort(seen.begin(), seen.end());
  for (int64_t i = 0; i < 22; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

// A source whose row count is only a caller's hint, which may be anything the type holds.
class HintedSource final : public RecordBatchSource {
 public:
  HintedSource(arrow::RecordBatch batch, uint64_t hint) : inner_({std::move(batch)}), hint_(hint) {}
  arrow::SchemaRef schema() const override { return inner_.schema(); }
  query::exec::SendableRecordBatchStream scan() const override { return inner_.scan(); }
  // Replaces the wrapped source's own count, while schema and rows still come from that source. A
  // batch of one row can so announce 2^63 rows, and a scan still yields one.
  std::optional<uint64_t> num_rows() const override { return hint_; }
  bool rescannable() const override { return true; }

 private:
  BatchListSource inner_;
  uint64_t hint_;
};

// The partitions of an add follow the rows a hint announces, up to the largest hint: rounding the
// count up must not wrap it to a single partition. A Boolean column's rows take under a byte each,
// so only the rows decide here.
TEST_F(AddTest, PartitionsOfAnyRowHint) {
  arrow::BooleanBuilder flags;
  for (int i = 0; i < 4096; ++i) flags.append(i % 3 == 0);
  auto schema = arrow::Schema::make({arrow::Field("flag", arrow::DataType::boolean(), true)});
  auto batch = arrow::RecordBatch::make(schema, {flags.finish().value()}).value();
  auto flags_table = testing::create_from(*db, "flags", {batch});
  // Adds the same batch under the given hint and returns the task count the add reported.
  // write_parallelism is left alone so that the hint decides. Each call really appends the 4096
  // rows.
  auto tasks_of = [&](uint64_t hint) -> uint64_t {
    AddRequest request;
    request.data = std::make_shared<HintedSource>(batch, hint);
    uint64_t tasks = 0;
    // Each report overwrites the one before, which leaves the last count; tasks stays 0 if no
    // report comes.
    request.progress_callback = [&](const WriteProgress& p) { tasks = p.total_tasks; };
    auto added = flags_table->add(std::move(request));
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile
    // in a lambda that returns uint64_t.
    EXPECT_TRUE(added) << added.error().to_string();
    return tasks;
  };
  const uint64_t many = tasks_of(uint64_t{1} << 63);
  // The first hint is the largest to which 999,999 can be added without wrapping. For UINT64_MAX
  // the same sum wraps to 999,998, which would turn a huge hint into a tiny one.
  for (uint64_t hint : {UINT64_MAX - 999'999, UINT64_MAX - 1, UINT64_MAX}) {
    EXPECT_EQ(tasks_of(hint), many) << hint;
  }
  // 4096 rows from the creation and 4096 from each of four adds, the reference hint and the three
  // in the loop, make 20480. The hints affect the partitioning, not the rows stored.
  EXPECT_EQ(*flags_table->count_rows(), 4096u * 5);
}

TEST_F(AddTest, RefusalsWriteNothing) {
  AddRequest zero = append({torvo::testing::mixed_batch(4, 1)});
  // Zero is an error, not a way to ask for a default; a caller who wants add() to choose leaves
  // the field alone.
  zero.write_parallelism = 0;
  EXPECT_EQ(table->add(std::move(zero)).error().to_string(),
            "Invalid input, write_parallelism must be greater than 0");

  // Takes a batch that fits the table and gives it one more column, so the unknown name is the
  // single cause of the refusal. The new column holds one value to match the batch's one row.
  auto extra = torvo::testing::mixed_batch(4, 1);
  arrow::Int8Builder b;
  b.append(1);
  std::vector<arrow::Field> fields = extra.schema()->fields();
  fields.emplace_back("unknown", arrow::DataType::int8(), true);
  std::vector<arrow::ArrayRef> columns = extra.columns();
  columns.push_back(b.finish().value());
  auto wider = arrow::RecordBatch::make(arrow::Schema::make(fields), columns).value();
  EXPECT_EQ(table->add(append({wider})).error().to_string(),
            "Invalid input, field 'unknown' does not exist in table schema");

  // Version 1 is also the latest here, yet checking it out by number pins the table. The refusal
  // follows from the pin, not from being behind.
  ASSERT_TRUE(table->checkout(1));
  EXPECT_EQ(table->add(append({torvo::testing::mixed_batch(4, 1)})).error().to_string(),
            "Invalid input, table cannot be modified when a specific version is checked out");
  // An insert node is refused as well, before it is made.
  auto rows = ScannableExec::make(std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{
                                      torvo::testing::mixed_batch(4, 1)}),
                                  nullptr);
  torvo::WriteParams appending;
  appending.mode = torvo::WriteMode::kAppend;
  auto node = table->create_insert_exec(rows, appending);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().to_string(),
            "Invalid input, table cannot be modified when a specific version is checked out");
  // Releases the pin before counting. Version 1 with 4 rows then shows that none of the four
  // refused calls left a commit.
  ASSERT_TRUE(table->checkout_latest());
  EXPECT_EQ(*table->version(), 1u);
  EXPECT_EQ(*table->count_rows(), 4u);
}

TEST_F(AddTest, ConcurrentAddsAllLand) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while earlier threads run. The rest is
    // shared by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int k = 0; k < 3; ++k) {
        // The ids do not collide: writer 2's third add writes 100 + 20 + 2 = 122.
        auto r = table->add(append({torvo::testing::mixed_batch(100 + w * 10 + k, 1)}));
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(table->checkout_latest());
  // Twelve adds of one row each bring 4 rows to 16 and version 1 to 13. A commit that overwrote
  // another would leave the row count short.
  EXPECT_EQ(*table->count_rows(), 16u);
  EXPECT_EQ(*table->version(), 13u);
}

TEST_F(AddTest, AnInsertNodeOfTheTableCommitsItsPartitionsAsOneVersion) {
  // Sixteen rows in four batches are spread over four partitions, and the insert node built on
  // this input reports the same four.
  auto input = query::exec::RepartitionExec::make(
      ScannableExec::make(
          std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{
              torvo::testing::mixed_batch(10, 4), torvo::testing::mixed_batch(14, 4),
              torvo::testing::mixed_batch(18, 4), torvo::testing::mixed_batch(22, 4)}),
          nullptr),
      query::exec::Partitioning::round_robin_batch(4));
  ASSERT_TRUE(input);
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kAppend;
  auto node = table->create_insert_exec(*input, params);
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ((*node)->output_partition_count(), 4);
  EXPECT_EQ(*(*node)->schema(), *InsertExec::count_schema());
  EXPECT_EQ((*node)->fmt_as(query::exec::DisplayFormatType::kDefault), "InsertExec: mode=Append");
  const auto& insert = dynamic_cast<const InsertExec&>(**node);
  // The transactions of finished partitions wait for the last one; its commit takes them all.
  EXPECT_EQ(insert.partial_transactions_text(), "Mutex { data: [], poisoned: false, .. }");
  // The debug text names the node's seven parts, in order.
  const std::string debug = (*node)->debug_string();
  // Each search starts where the last match ended, so a part that appears only earlier in the text
  // fails. Eight strings cover seven parts because the mode is looked for inside write_params.
  size_t at = 0;
  for (const char* part :
       {"InsertExec { ds_wrapper: DatasetConsistencyWrapper {", ", dataset: Dataset {",
        ", input: RepartitionExec", ", write_params: WriteParams {", "mode: Append",
        ", properties: PlanProperties { partitioning: Unknown",
        ", partial_transactions: Mutex { data: [], poisoned: false, .. }", ", metrics: ["}) {
    const size_t found = debug.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << debug;
    at = found + std::strlen(part);
  }
  EXPECT_TRUE(debug.ends_with("] }")) << debug;
  auto context = query::exec::TaskContext::make_default();
  // Each stream is drained to its end before the next partition starts, so the pending list can be
  // checked at known points: 1, 2 and 3 transactions, then none once partition 3 has committed
  // them.
  for (int p = 0; p < 4; ++p) {
    auto stream = (*node)->execute(p, context);
    ASSERT_TRUE(stream);
    while (true) {
      auto item = (*stream)->next();
      ASSERT_TRUE(item) << item.error().to_string();
      // next() gives a result around an optional: an error fails the test, while an empty optional
      // is the normal end of the stream.
      if (!*item) break;
    }
    const std::string pending = insert.partial_transactions_text();
    if (p < 3) {
      EXPECT_TRUE(pending.starts_with("Mutex { data: [Transaction { read_version: 1, uuid: \""))
          << pending;
      // Counts entries by their opening text. Searching on from at + 1 keeps find() from returning
      // the same match again; after p = 1 the count must be 2.
      size_t count = 0;
      for (size_t at = pending.find("Transaction {"); at != std::string::npos;
           at = pending.find("Transaction {", at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, static_cast<size_t>(p + 1)) << pending;
      EXPECT_TRUE(pending.ends_with("], poisoned: false, .. }")) << pending;
    } else {
      EXPECT_EQ(pending, "Mutex { data: [], poisoned: false, .. }");
    }
  }
  EXPECT_EQ(*table->version(), 2u);
  EXPECT_EQ(*table->count_rows(), 20u);
}

// The pending list shown while another holds its lock, and in the multi-line form.
TEST(InsertExecTest, PendingTransactionsShowWithoutWaiting) {
  std::mutex mu;
  const std::vector<torvo::table::Transaction> pending{
      torvo::table::Transaction::create(3, torvo::table::op::Restore{4}, "u-1")};
  {
    std::lock_guard held(mu);
    std::string shown;
    // Another thread asks for the text because the thread that owns a std::mutex must not try to
    // lock it again. The join happens with the lock held, so a call that waited for the lock would
    // hang here.
    std::thread other([&] { shown = pending_transactions_text(mu, pending, false); });
    other.join();
    EXPECT_EQ(shown, "Mutex { data: \"<locked>\", poisoned: false, .. }");
  }
  EXPECT_EQ(pending_transactions_text(mu, pending, true),
            "Mutex {\n    data: [\n        Transaction {\n            read_version: 3,\n"
            "            uuid: \"u-1\",\n            operation: Restore {\n"
            "                version: 4,\n            },\n            tag: None,\n"
            "            transaction_properties: None,\n        },\n    ],\n"
            "    poisoned: false,\n    ..\n}");
  // An empty list stays on one line as [] even in the multi-line form.
  EXPECT_EQ(pending_transactions_text(mu, {}, true),
            "Mutex {\n    data: [],\n    poisoned: false,\n    ..\n}");
}

TEST(InsertExecTest, CountSchemaAndDisplay) {
  const auto& schema = *InsertExec::count_schema();
  ASSERT_EQ(schema.num_fields(), 1);
  EXPECT_EQ(schema.field(0), arrow::Field("count", arrow::DataType::uint64(), false));
  auto source =
      ScannableExec::make(std::make_shared<BatchListSource>(
                              std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(0, 2)}),
                          nullptr);
  EXPECT_EQ(source->fmt_as(query::exec::DisplayFormatType::kDefault),
            "ScannableExec: num_rows=Some(2)");
  EXPECT_EQ(source->debug_string(),
            "ScannableExec { schema: " + source->schema()->to_string() + ", num_rows: Some(2) }");
  // This source runs as partition 0; another index must come back as an error, not as an empty
  // stream.
  EXPECT_FALSE(source->execute(1, query::exec::TaskContext::make_default()));

  // The row count is known per partition only; the plan as a whole reports nothing known.
  auto partition = source->partition_statistics(0);
  ASSERT_TRUE(partition.has_value());
  EXPECT_EQ(partition->num_rows, query::exec::Precision::exact(2));
  EXPECT_TRUE(partition->column_statistics.empty());
  auto whole = source->statistics();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, query::exec::Statistics::new_unknown(*source->schema()));

  // A source's count is whatever it says: one past the largest statistics count is unknown.
  using query::exec::Precision;
  // The statistics count is a signed 64-bit number. A plain cast would turn 2^63, one above
  // INT64_MAX, into a negative count and UINT64_MAX into -1, so both must be reported as absent.
  const std::pair<uint64_t, Precision> counts[] = {
      {uint64_t{INT64_MAX}, Precision::exact(INT64_MAX)},
      {uint64_t{1} << 63, Precision::absent()},
      {UINT64_MAX, Precision::absent()}};
  for (const auto& [n, want] : counts) {
    auto node = ScannableExec::make(
        std::make_shared<HintedSource>(torvo::testing::mixed_batch(0, 1), n), nullptr);
    EXPECT_EQ(node->partition_statistics(0)->num_rows, want) << n;
  }
}

// Each executed partition measures its input into the node's metrics, labelled with the
// partition: the rows, batches and bytes it read, the time spent reading and when it ended.
TEST(InsertExecTest, PartitionsMeasureTheirInput) {
  torvo::WriteParams create;
  create.mode = torvo::WriteMode::kCreate;
  const auto first = torvo::testing::mixed_batch(0, 4);
  // The dataset lives in a memory store, so the test has no directory to remove.
  auto ds = torvo::InsertBuilder("memory:///insert_metrics")
                .with_params(create)
                .insert_stream(torvo::testing::stream_of(first.schema(), {first}),
                               *torvo::Schema::try_from_arrow(*first.schema()));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  const std::vector<arrow::RecordBatch> input{torvo::testing::mixed_batch(4, 3),
                                              torvo::testing::mixed_batch(7, 5)};
  auto source = ScannableExec::make(std::make_shared<BatchListSource>(input), nullptr);
  torvo::WriteParams append;
  append.mode = torvo::WriteMode::kAppend;
  // Builds the node directly, without a table. The source has a single partition, so executing
  // partition 0 runs the whole insert.
  auto insert = InsertExec::make(DatasetConsistencyWrapper(*ds, std::nullopt), *ds, source, append);
  auto stream = insert->execute(0, query::exec::TaskContext::make_default());
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto counted = query::exec::collect_stream(**stream);
  ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
  ASSERT_EQ(counted->size(), 1u);
  // The node returns one batch with the rows it wrote, 3 + 5 = 8; the 4 rows already in the
  // dataset are not counted.
  EXPECT_EQ((*counted)[0].column(0)->as<arrow::UInt64Array>().value(0), 8u);

  const auto metrics = insert->metrics();
  ASSERT_TRUE(metrics.has_value());
  for (const auto& m : metrics->iter()) EXPECT_EQ(m->partition(), std::optional<int>(0));
  EXPECT_EQ(metrics->output_rows(), 8);
  EXPECT_EQ(metrics->sum_by_name("output_batches"), 2);
  EXPECT_EQ(metrics->sum_by_name("output_bytes"),
            input[0].memory_size() + input[1].memory_size());
  // Times differ between runs, so this and the timestamps below are checked for presence, not for
  // a value.
  EXPECT_TRUE(metrics->elapsed_compute().has_value());
  std::set<std::string> names;
  for (const auto& m : metrics->iter()) names.insert(m->name());
  EXPECT_TRUE(names.contains("start_timestamp")) << metrics->to_string();
  EXPECT_TRUE(names.contains("end_timestamp")) << metrics->to_string();
}

}  // namespace
}  // namespace torvodb

namespace torvodb {
namespace {

// A writer and a reader on two connections to one directory see versions as the reader's
// read-consistency setting promises.
TEST(TwoConnectionsTest, ReadersFollowTheirConsistencySetting) {
  // The process id keeps test processes that run at the same time apart; the removal clears what
  // an earlier process with the same id may have left.
  auto dir = fs::temp_directory_path() / ("torvodb_two_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ConnectRequest w;
  w.uri = dir.string();
  auto writer_db = connect(w)->database;
  TableCreationRequest create;
  create.name = "t";
  create.data = std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(0, 2)});
  auto writer = *writer_db->create_table(std::move(create));

  // Opens the table over a connection of its own with the given interval: zero checks for a new
  // version on each read, no value keeps the opened version until told otherwise. The connection
  // is not kept, so the table must go on working without it.
  auto reader_with = [&](std::optional<std::chrono::nanoseconds> interval) {
    ConnectRequest r;
    r.uri = dir.string();
    r.read_consistency_interval = interval;
    return *connect(r)->database->open_table({.name = "t"});
  };
  // The readers must be opened before the append. Opened after it, they would start at 5 rows, and
  // the checks for 2 would fail.
  auto strong = reader_with(std::chrono::nanoseconds(0));
  auto lazy = reader_with(std::nullopt);
  // Held for the first 1.5 s, then refreshed in the background, expired after 2 s.
  auto eventual = reader_with(std::chrono::seconds(2));
  AddRequest more;
  more.data = std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(2, 3)});
  ASSERT_TRUE(writer->add(std::move(more)));

  EXPECT_EQ(*strong->count_rows(), 5u);
  EXPECT_EQ(*lazy->count_rows(), 2u);
  EXPECT_EQ(*eventual->count_rows(), 2u);  // inside the interval: the held version
  // The interval passes: the reader's cache sees a clock 2.1 s ahead.
  auto ahead = std::make_shared<std::atomic<int64_t>>(0);
  // The offset is shared because the cache copies its clock into background loads, which may
  // outlive this test's locals. The later jump to 2.1 s passes the whole interval on purpose: at
  // 1.8 s a read would still return 2 rows and reload behind the reader, while past 2 s it waits
  // for the load.
  eventual->dataset().cache()->set_clock([ahead] {
    return SteadyClock::now() + std::chrono::nanoseconds(ahead->load());
  });
  // Real time since the opening counts too, so the steps up to here must take less than 1.5 s.
  // Slow work added above would let a background refresh start early and change this count.
  EXPECT_EQ(*eventual->count_rows(), 2u);  // the same clock, still inside the interval
  *ahead = std::chrono::nanoseconds(std::chrono::milliseconds(2100)).count();
  EXPECT_EQ(*eventual->count_rows(), 5u);  // expired: the next read loads the latest
  EXPECT_EQ(*lazy->count_rows(), 2u);
  // Time does not move this reader, as the count of 2 just above shows; the explicit checkout
  // takes it to the 5 rows.
  ASSERT_TRUE(lazy->checkout_latest());
  EXPECT_EQ(*lazy->count_rows(), 5u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvodb
