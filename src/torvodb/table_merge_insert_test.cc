/*
 * Runs upsert merges against a small table on disk and checks the reported counts, the versions
 * and the errors. The set-up appends ten rows through an engine-level writer and then opens the
 * same files through the database layer, so every test starts at version 1 with ids 0 to 9.
 * Sources are described by a first id and a length, so the expected counts follow from how two id
 * ranges overlap. The writer stays available, which lets a test add a version that did not come
 * through the table it is testing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

class MergeInsertTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories. A directory left under the same name is cleared first, since old rows would
    // upset the counts and version numbers.
    dir = fs::temp_directory_path() /
          ("torvodb_merge_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    writer = torvo::testing::local_table((dir / "runs.torvo").string());
    ConnectRequest request;
    request.uri = dir.string();
    auto conn = connect(request);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db and
    // table without checking them again.
    ASSERT_TRUE(conn) << conn.error().to_string();
    db = conn->database;
    ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 10)}));
    auto opened = db->open_table({.name = "runs"});
    ASSERT_TRUE(opened) << opened.error().to_string();
    table = *opened;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Wraps one batch whose ids run from start to start + n - 1: source(5, 10) holds ids 5 to 14.
  static std::shared_ptr<const RecordBatchSource> source(int64_t start, int64_t n) {
    return std::make_shared<BatchListSource>(
        std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(start, n)});
  }
  static MergeInsertRequest upsert() {
    return {.on = {"id"}, .when_matched_update_all = true, .when_not_matched_insert_all = true};
  }

  fs::path dir;
  torvo::testing::TestTable writer;
  std::shared_ptr<ListingDatabase> db;
  std::shared_ptr<NativeTable> table;
};

TEST_F(MergeInsertTableTest, UpsertsAndFollowsTheNewVersion) {
  auto merged = table->merge_insert(upsert(), source(5, 10));
  ASSERT_TRUE(merged) << merged.error().to_string();
  // Source ids 5 to 14 meet table ids 0 to 9. Ids 5 to 9 match and are updated, ids 10 to 14 are
  // inserted, which leaves 15 rows.
  EXPECT_EQ(merged->version, 2u);
  EXPECT_EQ(merged->num_updated_rows, 5u);
  EXPECT_EQ(merged->num_inserted_rows, 5u);
  EXPECT_EQ(merged->num_deleted_rows, 0u);
  EXPECT_EQ(merged->num_attempts, 1u);
  // The same handle reads version 2 without being reopened, because merge_insert passes the merged
  // dataset to set_latest.
  EXPECT_EQ(*table->version(), 2u);
  EXPECT_EQ(*table->count_rows(), 15u);

  // Rows the source no longer holds go, where the condition says so.
  auto request = upsert();
  // The table now holds ids 0 to 14, so ids 0 to 4 have no row in the source. The filter narrows
  // the delete to ids 0, 1 and 2, and 15 - 3 leaves 12 rows.
  request.when_not_matched_by_source_delete = true;
  request.when_not_matched_by_source_delete_filter = "id < 3";
  auto pruned = table->merge_insert(request, source(5, 10));
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_EQ(pruned->num_deleted_rows, 3u);
  EXPECT_EQ(*table->count_rows(), 12u);
}

TEST_F(MergeInsertTableTest, RefusesWithoutANewVersion) {
  // With no flag set, both the matched and the unmatched clause become "do nothing", and the
  // engine refuses such a job.
  auto idle = table->merge_insert({.on = {"id"}}, source(0, 3));
  ASSERT_FALSE(idle);
  EXPECT_NE(idle.error().to_string().find(
                "The merge insert job is not configured to change the data in any way"),
            std::string::npos);
  auto bad_key =
      table->merge_insert({.on = {"nope"}, .when_not_matched_insert_all = true}, source(0, 3));
  ASSERT_FALSE(bad_key);
  auto bad_filter = upsert();
  bad_filter.when_not_matched_by_source_delete = true;
  // The filter becomes a delete condition before the job is built, so an incomplete expression
  // fails before the source is scanned.
  bad_filter.when_not_matched_by_source_delete_filter = "id <";
  EXPECT_FALSE(table->merge_insert(bad_filter, source(0, 3)));
  // A limit that has passed when the commit would start: nothing is committed.
  auto late = upsert();
  // Zero is not negative, so it gets past the check at the top of merge_insert and is stopped by
  // the hook that runs before the commit.
  late.timeout = std::chrono::nanoseconds(0);
  auto timed_out = table->merge_insert(late, source(0, 3));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::kRuntime);
  EXPECT_NE(timed_out.error().to_string().find("merge insert timed out"), std::string::npos)
      << timed_out.error().to_string();
  // None of the four refused merges above may have left a version behind.
  EXPECT_EQ(*table->version(), 1u);

  // The append creates version 2, so the checkout pins the table to a version that is no longer
  // the newest.
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(10, 2)}));
  ASSERT_TRUE(table->checkout(1));
  auto pinned = table->merge_insert(upsert(), source(0, 3));
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().to_string(),
            "Invalid input, table cannot be modified when a specific version is checked out");
}

// Counts the scans a merge asks of its source.
class CountingSource final : public RecordBatchSource {
 public:
  explicit CountingSource(std::shared_ptr<const RecordBatchSource> inner)
      : inner_(std::move(inner)) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  query::exec::SendableRecordBatchStream scan() const override {
    ++scans;
    return inner_->scan();
  }
  std::optional<uint64_t> num_rows() const override { return inner_->num_rows(); }
  bool rescannable() const override { return inner_->rescannable(); }
  // Mutable because scan() is const in the interface. A test reads it after the merge has
  // returned.
  mutable int scans = 0;

 private:
  std::shared_ptr<const RecordBatchSource> inner_;
};

// A zero limit has passed by the commit; a negative one is refused before the source is read;
// one too large for the clock to reach never fires.
TEST_F(MergeInsertTableTest, TimeoutsAtTheEdgesOfTheirRange) {
  using std::chrono::nanoseconds;
  enum class Outcome { kCommits, kTimesOut, kRefused };
  struct Case {
    nanoseconds timeout;
    Outcome outcome;
  };
  // The milliseconds entry converts to -1000000 ns. The two largest limits would overflow if they
  // were added to the start time; they work because only elapsed time is compared with the limit.
  const Case cases[] = {
      {nanoseconds(0), Outcome::kTimesOut},
      {nanoseconds(-1), Outcome::kRefused},
      {std::chrono::milliseconds(-1), Outcome::kRefused},
      {nanoseconds::min(), Outcome::kRefused},
      {nanoseconds::max(), Outcome::kCommits},
      {nanoseconds::max() - nanoseconds(1), Outcome::kCommits},
  };
  // The version the table should be at, raised only by cases that commit: 2 after the first of
  // them and 3 after the second.
  uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    auto request = upsert();
    request.timeout = c.timeout;
    // Each case gets its own counter. The second committing case finds all ten ids already
    // present, yet still commits, since matched rows are rewritten.
    auto counted = std::make_shared<CountingSource>(source(5, 10));
    auto merged = table->merge_insert(request, counted);
    switch (c.outcome) {
      case Outcome::kCommits:
        ASSERT_TRUE(merged) << merged.error().to_string();
        EXPECT_EQ(merged->version, ++version);
        break;
      case Outcome::kTimesOut:
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error().kind(), ErrorKind::kRuntime);
        EXPECT_NE(merged.error().to_string().find("merge insert timed out"), std::string::npos)
            << merged.error().to_string();
        break;
      case Outcome::kRefused:
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error().kind(), ErrorKind::kInvalidInput);
        EXPECT_EQ(merged.error().to_string(), "Invalid input, timeout must not be negative");
        // No scan at all shows that the refusal came before the source was read, not merely before
        // the commit.
        EXPECT_EQ(counted->scans, 0);
        break;
    }
    EXPECT_EQ(*table->version(), version);
  }
}

}  // namespace
}  // namespace torvodb
