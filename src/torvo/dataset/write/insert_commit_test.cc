// Inserts end to end: what create, append and overwrite commit, and what a failed insert leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/settings.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"

namespace torvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::mixed_batch;
using testing::mixed_batches;
using testing::mixed_schema;

// Turns the Arrow schema into the engine schema that insert_stream takes beside the stream. The
// result is dereferenced unchecked, so pass only schemas known to convert.
Schema engine(const arrow::SchemaRef& schema) { return *Schema::try_from_arrow(*schema); }

using testing::ids_of;

// Half-open: range(0, 3) gives 0, 1, 2, and equal bounds give an empty vector.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Batches whose ids start at `start`.
std::vector<arrow::RecordBatch> rows_from(int64_t start, std::vector<int64_t> sizes) {
  std::vector<arrow::RecordBatch> out;
  for (int64_t n : sizes) {
    out.push_back(mixed_batch(start, n));
    // Moving the start on by the batch size keeps ids gapless across batches: rows_from(0, {3, 3})
    // yields ids 0 to 2, then 3 to 5.
    start += n;
  }
  return out;
}

struct InsertCommitTest : ::testing::Test {
  std::string uri(const std::string& name) { return "memory:///" + name; }
  WriteParams params(WriteMode mode) {
    WriteParams p;
    p.mode = mode;
    // Shared by the inserts of a test so that they open a location through one registry. Without
    // it session_of would make a new default session for each write, and a later insert could not
    // count on reaching the memory table of an earlier one.
    p.session = session;
    return p;
  }
  Result<std::shared_ptr<Dataset>> insert(const std::string& where, WriteParams p,
                                          std::vector<arrow::RecordBatch> batches) {
    // The builder keeps only a pointer to the parameters. That holds here because p is this
    // function's own copy and the insert finishes within the statement.
    auto out = InsertBuilder(where).with_params(p).insert_stream(
        testing::stream_of(mixed_schema(), std::move(batches)), engine(mixed_schema()));
    if (out) {
      // The concurrent test calls this from several threads. Only the push is guarded, so the
      // inserts themselves still run in parallel.
      std::lock_guard lock(mu);
      alive.push_back(*out);
    }
    return out;
  }
  std::vector<uint64_t> fragment_rows(const Dataset& ds) {
    std::vector<uint64_t> out;
    // A fragment without a row count shows up as 0, which makes an expectation such as 4, 2 fail
    // instead of dereferencing an empty optional.
    for (const auto& f : *ds.manifest().fragments) out.push_back(f.physical_rows.value_or(0));
    return out;
  }
  std::vector<uint64_t> fragment_ids(const Dataset& ds) {
    std::vector<uint64_t> out;
    for (const auto& f : *ds.manifest().fragments) out.push_back(f.id);
    return out;
  }

  std::shared_ptr<Session> session = Session::make_default();
  // A memory store lives while something holds it: the tables are kept through their handles.
  std::mutex mu;
  std::vector<std::shared_ptr<Dataset>> alive;
};

TEST_F(InsertCommitTest, CreateAppendOverwriteMakeTheirVersions) {
  const std::string where = uri("modes");
  WriteParams create = params(WriteMode::kCreate);
  // Six rows arrive as two batches of three, so a limit of 4 must split the second batch: the
  // files hold 4 and 2 rows.
  create.max_rows_per_file = 4;
  auto v1 = insert(where, create, rows_from(0, {3, 3}));
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  EXPECT_EQ((*v1)->version(), 1u);
  EXPECT_THAT(fragment_ids(**v1), ElementsAre(0, 1));
  EXPECT_THAT(fragment_rows(**v1), ElementsAre(4, 2));
  EXPECT_EQ((*v1)->manifest().config.at("torvo.auto_cleanup.interval"), "20");
  EXPECT_EQ((*v1)->manifest().config.at("torvo.auto_cleanup.older_than"), "14days");
  auto t1 = (*v1)->read_transaction();
  // The outer result says the read worked, the inner optional that the version has a transaction.
  ASSERT_TRUE(t1.has_value() && t1->has_value());
  // A create is recorded as an overwrite that read version 0, since no version came before it.
  EXPECT_TRUE((*t1)->has_overwrite());
  EXPECT_EQ((*t1)->read_version(), 0u);

  auto v2 = insert(where, params(WriteMode::kAppend), rows_from(6, {5}));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  EXPECT_EQ((*v2)->version(), 2u);
  // The five rows fit one file under the default limit, so the append adds a single fragment,
  // numbered on from the two that exist.
  EXPECT_THAT(fragment_ids(**v2), ElementsAre(0, 1, 2));
  EXPECT_THAT(ids_of(**v2), ElementsAreArray(range(0, 11)));
  auto t2 = (*v2)->read_transaction();
  ASSERT_TRUE(t2.has_value() && t2->has_value());
  EXPECT_TRUE((*t2)->has_append());
  EXPECT_EQ((*t2)->read_version(), 1u);

  auto create_again = insert(where, params(WriteMode::kCreate), rows_from(0, {1}));
  ASSERT_FALSE(create_again.has_value());
  EXPECT_EQ(create_again.error().kind(), TorvoErrorKind::kDatasetAlreadyExists);

  auto v3 = insert(where, params(WriteMode::kOverwrite), rows_from(100, {2}));
  ASSERT_TRUE(v3.has_value()) << v3.error().to_string();
  // Version 3 directly after 2 also shows that the refused create used up no version.
  EXPECT_EQ((*v3)->version(), 3u);
  EXPECT_THAT(ids_of(**v3), ElementsAre(100, 101));
  EXPECT_EQ((*v3)->manifest().fragments->size(), 1u);
  auto t3 = (*v3)->read_transaction();
  ASSERT_TRUE(t3.has_value() && t3->has_value());
  EXPECT_TRUE((*t3)->has_overwrite());
  // An overwrite of a table keeps its cleanup settings and adds none.
  EXPECT_TRUE((*t3)->overwrite().config_upsert_values().empty());
}

TEST_F(InsertCommitTest, StableRowIdsFollowTheTable) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable);
    const std::string where = uri(stable ? "stable" : "plain");
    WriteParams create = params(WriteMode::kCreate);
    create.enable_stable_row_ids = stable;
    ASSERT_TRUE(insert(where, create, rows_from(0, {3})).has_value());
    // The append asks for the opposite; the table decides.
    WriteParams append = params(WriteMode::kAppend);
    append.enable_stable_row_ids = !stable;
    // Three rows at two per file make two fragments, so the appended row ids have to run on across
    // a fragment border.
    append.max_rows_per_file = 2;
    auto ds = insert(where, append, rows_from(3, {3}));
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    EXPECT_EQ((*ds)->version(), 2u);
    EXPECT_EQ((*ds)->manifest().uses_stable_row_ids(), stable);
    std::vector<uint64_t> row_ids;
    for (const auto& f : *(*ds)->manifest().fragments) {
      EXPECT_EQ(f.row_id_meta.has_value(), stable);
      if (!f.row_id_meta) continue;
      auto seq = (*ds)->row_id_sequence(f);
      ASSERT_TRUE(seq.has_value() && *seq);
      for (uint64_t i = 0; i < (*seq)->len(); ++i) row_ids.push_back(*(*seq)->get(i));
    }
    if (stable) {
      // The create takes ids 0 to 2 and the append goes on with 3 to 5, split 3, 4 and 5 over its
      // files. The next free id is then 6.
      EXPECT_THAT(row_ids, ElementsAre(0, 1, 2, 3, 4, 5));
      EXPECT_EQ((*ds)->manifest().next_row_id, 6u);
    }
  }
}

TEST_F(InsertCommitTest, EmptyInputCreatesAnEmptyTable) {
  const std::string where = uri("empty");
  auto ds = insert(where, params(WriteMode::kCreate), {});
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  EXPECT_EQ((*ds)->version(), 1u);
  EXPECT_TRUE((*ds)->manifest().fragments->empty());
  // With no batch to look at, the four fields can only come from the schemas passed with the
  // stream.
  EXPECT_EQ((*ds)->manifest().schema.fields.size(), 4u);
  EXPECT_EQ(*(*ds)->count_rows(), 0u);
}

TEST_F(InsertCommitTest, AFailingSourceCommitsNothing) {
  const std::string where = uri("failing");
  ASSERT_TRUE(insert(where, params(WriteMode::kCreate), rows_from(0, {4})).has_value());
  // Items are results, not plain batches, so the source can yield an error between two good
  // batches. The fixture's insert takes batches only, hence the direct builder call below.
  std::vector<query::Result<arrow::RecordBatch>> items;
  items.emplace_back(mixed_batch(4, 3));
  items.emplace_back(fail(query::QueryError::execution("source broke")));
  items.emplace_back(mixed_batch(7, 3));
  WriteParams append = params(WriteMode::kAppend);
  append.max_rows_per_file = 2;  // files are finished before the error arrives
  auto out = InsertBuilder(where).with_params(append).insert_stream(
      std::make_unique<query::exec::MemoryStream>(mixed_schema(), std::move(items)),
      engine(mixed_schema()));
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().to_string(), ::testing::HasSubstr("source broke"));
  OpenOptions options;
  options.session = session;
  auto latest = Dataset::open(where, options);
  ASSERT_TRUE(latest.has_value());
  // insert_stream returns the error of execute_uncommitted before it reaches commit_insert, so the
  // version made by the create is still the latest.
  EXPECT_EQ((*latest)->version(), 1u);
  EXPECT_THAT(ids_of(**latest), ElementsAreArray(range(0, 4)));
}

TEST_F(InsertCommitTest, ReadersAreInsertedLikeStreams) {
  auto reader =
      std::make_unique<arrow::VectorRecordBatchReader>(mixed_schema(), mixed_batches({2, 5}));
  WriteParams p = params(WriteMode::kAppend);  // no table yet: created
  auto ds = InsertBuilder(uri("reader")).with_params(p).insert_reader(std::move(reader));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  EXPECT_EQ((*ds)->version(), 1u);
  EXPECT_THAT(ids_of(**ds), ElementsAreArray(range(0, 7)));
  // Into the open dataset.
  auto more = std::make_unique<arrow::VectorRecordBatchReader>(mixed_schema(), rows_from(7, {1}));
  // Given an open dataset, open_destination takes the store, base path and commit handler from it
  // and does not probe the location.
  auto next = InsertBuilder(*ds).with_params(p).insert_reader(std::move(more));
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ((*next)->version(), 2u);
  EXPECT_THAT(ids_of(**next), ElementsAreArray(range(0, 8)));
}

TEST_F(InsertCommitTest, NewBasesAreRegisteredAndReceiveTheFiles) {
  auto root = temp_dir();
  ASSERT_TRUE(root.has_value());
  const std::string table_dir = (root->path() / "t").string();
  const std::string cold = (root->path() / "cold").string();
  const std::string hot = (root->path() / "hot").string();
  // An append to a location without a table creates it, registering the bases.
  WriteParams p = params(WriteMode::kAppend);
  p.max_rows_per_file = 2;
  // Both ids are passed as 0 and assigned during the insert: "cold" becomes 1 and "hot" 2, in list
  // order.
  p.initial_bases = std::vector<table::BasePath>{table::BasePath{0, "cold", false, cold},
                                                 table::BasePath{0, "hot", true, hot}};
  // One target is given by name and the other by path; both forms must resolve to the bases
  // registered above.
  p.target_base_names_or_paths = std::vector<std::string>{"hot", cold};
  auto ds = insert(table_dir, p, rows_from(0, {5}));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  const table::Manifest& m = (*ds)->manifest();
  ASSERT_EQ(m.base_paths.size(), 2u);
  EXPECT_EQ(m.base_paths.at(1).path, cold);
  EXPECT_EQ(m.base_paths.at(2).path, hot);
  EXPECT_EQ(m.config.at("torvo.auto_cleanup.interval"), "20");
  std::vector<std::optional<uint32_t>> bases;
  for (const auto& f : *m.fragments) bases.push_back(f.files.at(0).base_id);
  // Five rows at two per file make three files, which take the targets in turn: hot (2), cold (1),
  // hot again (2).
  EXPECT_THAT(bases, ElementsAre(2, 1, 2));
  // "hot" is a dataset root: its files lie in its data directory; "cold" takes them directly.
  size_t hot_files = 0, cold_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(hot + "/data"))
    hot_files += e.is_regular_file();
  for (const auto& e : std::filesystem::directory_iterator(cold)) cold_files += e.is_regular_file();
  EXPECT_EQ(hot_files, 2u);
  EXPECT_EQ(cold_files, 1u);
  EXPECT_THAT(ids_of(**ds), ElementsAreArray(range(0, 5)));
  // The caller's parameters are not changed by the insert.
  EXPECT_EQ(p.initial_bases->at(0).id, 0u);
}

TEST_F(InsertCommitTest, ConcurrentAppendersLandEveryRowOnce) {
  const std::string where = uri("concurrent");
  // Created up front so that the threads race only on appending, not on making the table.
  ASSERT_TRUE(insert(where, params(WriteMode::kCreate), rows_from(0, {10})).has_value());
  constexpr int kThreads = 4;
  constexpr int kAppends = 5;
  constexpr int64_t kRows = 7;
  std::vector<std::string> errors(kThreads);
  {
    // The threads join when this vector is destroyed at the end of the block, so the errors are
    // read only after the last append has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int a = 0; a < kAppends; ++a) {
          // Thread 0 starts its appends at 1000, 1007 and so on up to 1028 and ends with id 1034,
          // far below thread 1's 2000, so no two appends share an id.
          int64_t start = 1000 * (t + 1) + a * kRows;
          auto out = insert(where, params(WriteMode::kAppend), rows_from(start, {kRows}));
          // Each thread writes only its own slot, so no lock is needed.
          if (!out) errors[static_cast<size_t>(t)] = out.error().to_string();
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  OpenOptions options;
  options.session = session;
  // Opened anew because a handle returned to one thread may be older than the last commit.
  auto latest = Dataset::open(where, options);
  ASSERT_TRUE(latest.has_value());
  // One version for the create and one for each of the 20 appends, so 21. An append can be
  // overtaken by at most the 15 commits of the other three threads, which stays below the retry
  // limit of 20 set in insert_params.
  EXPECT_EQ((*latest)->version(), 1u + kThreads * kAppends);
  std::vector<int64_t> expected = range(0, 10);
  for (int t = 0; t < kThreads; ++t) {
    auto part = range(1000 * (t + 1), 1000 * (t + 1) + kAppends * kRows);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  std::vector<int64_t> ids = ids_of(**latest);
  // Commit order varies between runs, while the expected ids are built in ascending order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, expected);
  std::set<uint64_t> fragment_set;
  for (uint64_t id : fragment_ids(**latest)) fragment_set.insert(id);
  // The set drops duplicates, so equal sizes mean that no two fragments were given the same id
  // when appends were rebased on each other.
  EXPECT_EQ(fragment_set.size(), (*latest)->manifest().fragments->size());
}

}  // namespace
}  // namespace torvo
