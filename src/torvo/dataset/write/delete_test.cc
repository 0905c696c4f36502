/*
 * Checks on small in-memory tables which rows a delete removes, what the commit records and how a
 * delete fares against writes that land beside it. The parameterised tests delete through
 * delete_rows, or stage and commit separately through DeleteJob so that another write can slip in
 * between, then read the result back. A second group scans with include_deleted_rows and pins down
 * how deleted rows look, how filters and indexes treat them and which requests are refused. A
 * dataset handle stays at its version, so a test passes the returned dataset on when the next step
 * must see a change.
 */
#include "torvo/dataset/write/delete.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/scan/scanner.h"

namespace torvo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using testing::ids_of;
using testing::mixed_batch;
using testing::mixed_schema;

// The parameter picks the kind of row id: true for stable ids, false for ids that are row
// addresses. GoogleTest builds a new fixture for each test, so tests don't share the session
// through which their tables are created and reopened.
struct DeleteTest : ::testing::TestWithParam<bool> {
  std::shared_ptr<Session> session = Session::make_default();
  bool stable() const { return GetParam(); }

  // Ids 0..n-1 in files of `per_file` rows.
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
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and can't be
    // used in a function that returns one.
    EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
    return *ds;
  }
  // The handle passed in keeps its version and the returned one holds the new rows. An old handle
  // is fine: the race test appends through version 1 while a delete staged on that same version
  // waits for its commit. The row id setting isn't repeated here, as it was chosen when the table
  // was created.
  std::shared_ptr<Dataset> append(const std::shared_ptr<Dataset>& ds, int64_t start, int64_t n) {
    WriteParams p;
    p.mode = WriteMode::kAppend;
    p.session = session;
    auto out = InsertBuilder(ds).with_params(p).insert_stream(
        testing::stream_of(mixed_schema(), {mixed_batch(start, n)}),
        *Schema::try_from_arrow(*mixed_schema()));
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return *out;
  }
};

// Row id of each live row, by its "id" value.
std::map<int64_t, uint64_t> row_ids_by_id(const Dataset& ds) {
  auto rows = ds.read_all({"id"}, {.with_row_id = true});
  EXPECT_TRUE(rows.has_value());
  // Keyed by the "id" value so that a row can be found again after a delete, wherever the scan
  // puts it. This relies on ids being unique: a repeated id would keep only the last row id read.
  std::map<int64_t, uint64_t> out;
  const auto& id = rows->column_by_name("id")->as<arrow::Int64Array>();
  const auto& rowid = rows->column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < rows->num_rows(); ++i) out[id.value(i)] = rowid.value(i);
  return out;
}

// Takes a copy, so the caller's vector keeps its order. Used where a test cares about which rows
// came back and not about their order.
template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each case runs on a new 30-row table at version 1 and compares the delete's result with rows
// worked out independently of the filter engine. It then checks the recorded transaction, the
// surviving row ids and a reopened dataset.
TEST_P(DeleteTest, RemovesExactlyTheMatchingRows) {
  struct Case {
    const char* predicate;
    // When this is null, the expected rows are worked out from the table's data, and the two
    // fragment expectations below are not checked.
    std::function<bool(int64_t)> matches;
    std::vector<uint64_t> deleted_fragments;  // fragments that lose every row
    // Fragments that lose some rows but keep at least one. A fragment that loses nothing counts in
    // neither field.
    size_t updated_fragments;
  };
  // Three fragments of 10 rows: ids 0-9, 10-19, 20-29.
  const std::vector<Case> cases = {
      {"id < 5", [](int64_t i) { return i < 5; }, {}, 1},
      {"id >= 10 AND id < 20", [](int64_t i) { return i >= 10 && i < 20; }, {1}, 0},
      {"id % 3 = 0", [](int64_t i) { return i % 3 == 0; }, {}, 3},
      {"id >= 5", [](int64_t i) { return i >= 5; }, {1, 2}, 1},
      {"id > 1000", [](int64_t) { return false; }, {}, 0},
      {"false", [](int64_t) { return false; }, {}, 0},
      {"true", [](int64_t) { return true; }, {0, 1, 2}, 0},
      {"id = 3 AND NOT (id = 3)", [](int64_t) { return false; }, {}, 0},
      {"name IS NULL OR score > 20", nullptr, {}, 0},
  };
  // Numbers the tables so that each case creates its own in the shared session.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predicate);
    auto ds = make_table("rm" + std::to_string(n++), 30, 10);
    const auto before = row_ids_by_id(*ds);
    // The expected rows come from a scan with the same filter where no lambda is given.
    std::vector<int64_t> expected_left;
    if (c.matches) {
      for (int64_t i = 0; i < 30; ++i) {
        if (!c.matches(i)) expected_left.push_back(i);
      }
    } else {
      // Reads the table unfiltered before the delete and applies the predicate by hand.
      auto kept = ds->read_all({"id", "name", "score"});
      ASSERT_TRUE(kept.has_value());
      const auto& id = kept->column_by_name("id")->as<arrow::Int64Array>();
      const auto& name = *kept->column_by_name("name");
      const auto& score = kept->column_by_name("score")->as<arrow::Float64Array>();
      for (int64_t i = 0; i < kept->num_rows(); ++i) {
        // SQL's three-valued logic: a null score makes "score > 20" null, not true, so such a row
        // goes only if its name is null. The validity test also keeps the value under a null slot
        // from being compared.
        bool gone = name.is_null(i) || (score.is_valid(i) && score.value(i) > 20);
        if (!gone) expected_left.push_back(id.value(i));
      }
    }
    auto out = delete_rows(ds, c.predicate);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    // Holds for the predicates that match nothing too: "id > 1000" deletes 0 rows and still
    // commits version 2.
    EXPECT_EQ(out->new_dataset->version(), ds->version() + 1);
    EXPECT_EQ(ds->version(), 1u);  // the handle given keeps its version
    EXPECT_EQ(out->num_deleted_rows, 30 - expected_left.size());
    EXPECT_THAT(sorted(ids_of(*out->new_dataset)), ElementsAreArray(expected_left));
    EXPECT_EQ(*out->new_dataset->count_rows(), expected_left.size());

    auto txn = out->new_dataset->read_transaction();
    // There are two layers to check: the read can fail, and a successful read can hold no
    // transaction. The double dereference below needs both.
    ASSERT_TRUE(txn.has_value() && txn->has_value());
    auto parsed = table::Transaction::from_pb(**txn);
    ASSERT_TRUE(parsed.has_value());
    // The pointer is null if the transaction holds another kind of operation, hence the check
    // before it is used.
    const auto* op = parsed->as<table::op::Delete>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->predicate, c.predicate);
    if (c.matches) {
      EXPECT_THAT(op->deleted_fragment_ids, UnorderedElementsAreArray(c.deleted_fragments));
      EXPECT_EQ(op->updated_fragments.size(), c.updated_fragments);
    }
    // Survivors keep their row ids (stable ids) and the version reopened cold reads the same.
    auto after = row_ids_by_id(*out->new_dataset);
    // The lookup with at() also proves that no row id was made for an "id" that was absent before;
    // it would throw.
    if (stable()) {
      for (const auto& [id, rowid] : after) EXPECT_EQ(rowid, before.at(id)) << id;
    }
    // Opens by URI instead of reusing the handle, so the rows come from what was committed. The
    // same session is passed because the table was created through it.
    auto reopened = Dataset::open(out->new_dataset->uri(), OpenOptions{}.set_session(session));
    ASSERT_TRUE(reopened.has_value());
    EXPECT_THAT(sorted(ids_of(**reopened)), ElementsAreArray(expected_left));
  }
}

// Deletes three times from a single 20-row fragment, each time from the dataset the previous
// delete returned. The live rows go from 20 to 12 (version 2), to 8 (version 3), to none (version
// 4).
TEST_P(DeleteTest, LaterDeletesKeepEarlierOnesAndCountOnlyLiveRows) {
  auto ds = make_table("twice", 20, 20);
  auto first = delete_rows(ds, "id < 8");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->num_deleted_rows, 8u);
  auto second = delete_rows(first->new_dataset, "id < 12");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->num_deleted_rows, 4u);  // 0-7 were gone already
  std::vector<int64_t> left(8);
  // Fills the eight slots with 12 to 19, the ids that neither delete matched.
  std::iota(left.begin(), left.end(), 12);
  EXPECT_THAT(ids_of(*second->new_dataset), ElementsAreArray(left));
  const auto& fragment = second->new_dataset->manifest().fragments->front();
  ASSERT_TRUE(fragment.deletion_file.has_value());
  // A deletion file carries the version its delete read, not the one it created: the second delete
  // read version 2 and produced version 3.
  EXPECT_EQ(fragment.deletion_file->read_version, first->new_dataset->version());
  // The rest of the fragment goes whole: no deletion file, the fragment leaves the manifest.
  auto third = delete_rows(second->new_dataset, "id >= 12");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->num_deleted_rows, 8u);
  EXPECT_TRUE(third->new_dataset->manifest().fragments->empty());
  // The older versions still read as they were.
  auto v2 = third->new_dataset->checkout_version(2);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(ids_of(**v2).size(), 12u);
}

// A delete of everything can take its row count from the metadata. Here that metadata is removed,
// so the count has to be found another way and must still leave out rows deleted earlier.
TEST_P(DeleteTest, TrueCountsFragmentsThatLackRecordedCounts) {
  auto ds = make_table("truecount", 30, 10);
  auto partial = delete_rows(ds, "id < 4");
  ASSERT_TRUE(partial.has_value());
  // Forget the recorded counts: the physical rows and the deletion file's count.
  auto manifest = std::make_shared<table::Manifest>(partial->new_dataset->manifest());
  // Copying the manifest copies only the pointer to its fragment list. The list itself must be
  // copied as well, or the resets below would change the fragments that the original dataset still
  // uses.
  auto fragments = std::make_shared<std::vector<table::Fragment>>(*manifest->fragments);
  for (auto& f : *fragments) {
    f.physical_rows.reset();
    if (f.deletion_file) f.deletion_file->num_deleted_rows.reset();
  }
  manifest->fragments = fragments;
  // Keeps the table's location, so the data and deletion files can still be read. Only this
  // in-memory dataset lacks the counts; nothing is committed.
  auto stripped = partial->new_dataset->with_manifest(manifest, partial->new_dataset->location());
  DeleteJob job(stripped, "true");
  auto staged = job.run_attempt();
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  // Fragment 0 has 10 - 4 = 6 live rows and the others have 10 each, which makes 26. A result of
  // 30 would mean the earlier deletion was ignored.
  EXPECT_EQ(staged->num_deleted_rows, 26u);
  // With the predicate "true" the attempt names whole fragments and gives no set of single rows.
  EXPECT_FALSE(staged->affected_rows.has_value());
  EXPECT_THAT(staged->fragments.deleted_fragment_ids, ElementsAreArray({0u, 1u, 2u}));
}

TEST_P(DeleteTest, BadFiltersCommitNothing) {
  auto ds = make_table("bad", 10, 10);
  // The third predicate has unbalanced parentheses, but pasted between a pair of them it would
  // read "(id = 1) OR (id = 2)" and parse. It must fail as it stands, so a filter can't be checked
  // only after being wrapped.
  const char* predicates[] = {"nope = 1", "id = 1 garbage", "id = 1) OR (id = 2", "id = 'x' +",
                              ""};
  for (const char* p : predicates) {
    SCOPED_TRACE(p);
    auto out = delete_rows(ds, p);
    EXPECT_FALSE(out.has_value());
    // Asks for the newest version instead of trusting the handle, which would say 1 even if
    // something had been committed.
    auto latest = ds->checkout_latest();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ((*latest)->version(), 1u);
  }
  // Runs once after the loop, so it covers each predicate: a failed delete must not leave a
  // deletion file behind either, even one that no version refers to.
  auto objects = testing::list_objects(*ds->store());
  EXPECT_TRUE(std::none_of(objects.begin(), objects.end(), [](const std::string& o) {
    return o.find("_deletions") != std::string::npos;
  }));
}

// Splits the delete into run_attempt, which scans and stages the changes, and commit_attempt, so
// that another commit lands between them at a known point and not by chance.
TEST_P(DeleteTest, ConcurrentWritesAreKeptAndRaceLosersRetry) {
  auto ds = make_table("race", 30, 10);
  // An append lands between the delete's scan and its commit: the appended rows stay.
  {
    DeleteJob job(ds, "id < 15");
    auto staged = job.run_attempt();
    ASSERT_TRUE(staged.has_value());
    auto appended = append(ds, 100, 5);
    // The copy is still at version 1, the version the attempt was staged on, although the append
    // has already committed version 2. The commit has to take that version into account itself.
    // The staged result is moved in and can't be used again.
    auto out = job.commit_attempt(std::make_shared<Dataset>(*ds), std::move(*staged));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    std::vector<int64_t> expected;
    for (int64_t i = 15; i < 30; ++i) expected.push_back(i);
    for (int64_t i = 100; i < 105; ++i) expected.push_back(i);
    EXPECT_THAT(sorted(ids_of(*out->new_dataset)), ElementsAreArray(expected));
    // The next block needs a handle that sees the append and this delete, since its staged rows
    // build on both.
    ds = out->new_dataset;
  }
  // Another delete of rows of the same fragment lands first: both deletions hold.
  {
    DeleteJob job(ds, "id >= 15 AND id < 18");
    auto staged = job.run_attempt();
    ASSERT_TRUE(staged.has_value());
    // Id 19 sits in fragment 1, as do the staged ids 15-17, so both deletes change that fragment's
    // deletion file.
    auto other = delete_rows(ds, "id = 19");
    ASSERT_TRUE(other.has_value());
    auto out = job.commit_attempt(std::make_shared<Dataset>(*ds), std::move(*staged));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    // Id 18 is the only one left of 15-19. If the staged deletion file simply replaced the one
    // that landed first, id 19 would come back.
    std::vector<int64_t> expected = {18};
    for (int64_t i = 20; i < 30; ++i) expected.push_back(i);
    for (int64_t i = 100; i < 105; ++i) expected.push_back(i);
    EXPECT_THAT(sorted(ids_of(*out->new_dataset)), ElementsAreArray(expected));
  }
}

// Contrast with the race above: two partial deletes in one fragment can be combined, but a staged
// removal of the whole fragment is refused with a retryable error when rows of that fragment were
// deleted in between.
TEST_P(DeleteTest, RemovingAFragmentWholeRetriesOverAConcurrentDeleteInIt) {
  auto ds = make_table("whole", 20, 10);
  DeleteJob job(ds, "id < 10");  // all of fragment 0
  auto staged = job.run_attempt();
  ASSERT_TRUE(staged.has_value());
  EXPECT_THAT(staged->fragments.deleted_fragment_ids, ElementsAreArray({0u}));
  auto other = delete_rows(ds, "id = 3");
  ASSERT_TRUE(other.has_value());
  // Committed as it is, the rows of fragment 0 would be counted twice.
  auto out = job.commit_attempt(std::make_shared<Dataset>(*ds), std::move(*staged));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), TorvoErrorKind::kRetryableCommitConflict);
  // The handle is still at version 1, yet the count is 9 because id 3 is already gone. So
  // delete_rows must work from the newer version rather than from the handle's own.
  auto again = delete_rows(ds, "id < 10");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->num_deleted_rows, 9u);
  EXPECT_EQ(*again->new_dataset->count_rows(), 10u);
}

// Rows named by address leave their fragments: none named writes nothing; every row of a
// fragment empties it, without a record of it; an address of a fragment the version does not
// list is refused, since skipping it would commit a delete that leaves rows behind.
TEST_P(DeleteTest, RowsNamedByAddressLeaveTheirFragments) {
  auto ds = make_table("by_address", 20, 10);
  const auto before = testing::list_objects(*ds->store());
  auto none = delete_rows_from_fragments(ds, RowAddrTreeMap());
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->updated_fragments.empty() && none->deleted_fragment_ids.empty());
  // Comparing the object lists shows that an empty set of rows leaves no file behind, beyond
  // returning no changes.
  EXPECT_EQ(testing::list_objects(*ds->store()), before);

  RowAddrTreeMap rows;
  // A row address holds the fragment id in the upper 32 bits and the row's offset in the lower 32.
  // For fragment 0 the address therefore equals the offset, 0 to 9.
  for (uint32_t r = 0; r < 10; ++r) rows.insert(r);  // all of fragment 0
  // Offset 4 of fragment 1, which is 4294967296 + 4 = 4294967300.
  rows.insert((uint64_t{1} << 32) | 4);
  auto changed = delete_rows_from_fragments(ds, rows);
  ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
  EXPECT_THAT(changed->deleted_fragment_ids, ElementsAreArray({0u}));
  ASSERT_EQ(changed->updated_fragments.size(), 1u);
  EXPECT_EQ(changed->updated_fragments[0].id, 1u);
  EXPECT_EQ(changed->updated_fragments[0].deletion_file->num_deleted_rows, 1u);

  RowAddrTreeMap elsewhere;
  // The table has only fragments 0 and 1, so fragment 7 can't be found.
  elsewhere.insert((uint64_t{7} << 32) | 1);
  auto refused = delete_rows_from_fragments(ds, elsewhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInternal);
}

// Puts the commits under real contention. Each fragment holds 50 consecutive ids and so has rows
// for each of the six remainders: every deleting thread touches all eight fragments.
TEST_P(DeleteTest, ThreadsDeletingAndAppendingAllLand) {
  auto ds = make_table("threads", 400, 50);
  constexpr int kThreads = 6;
  // Sized up front and written by slot: thread t touches only element t, so no lock is needed. The
  // main thread reads them after the join.
  std::vector<uint64_t> counts(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Timing decides which version a thread starts from. It may or may not see the other
        // threads' deletes or the append, and its own count must come out the same.
        auto mine = ds->checkout_latest();
        if (!mine) {
          errors[t] = mine.error().to_string();
          return;
        }
        // Thread t deletes the ids of the first version that leave t modulo kThreads.
        auto out = delete_rows(*mine, "id < 400 AND id % " + std::to_string(kThreads) + " = " +
                                          std::to_string(t));
        if (!out) errors[t] = out.error().to_string();
        else counts[t] = out->num_deleted_rows;
      });
    }
    // Closing the block after this destroys the jthreads, which joins them, so the checks below
    // see finished work.
    threads.emplace_back([&] { append(ds, 1000, 7); });
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    // 400 = 6 * 66 + 4, so threads 0-3 delete 67 rows each and threads 4 and 5 delete 66: 268 +
    // 132 = 400. A retry that counted its rows twice would show here.
    EXPECT_EQ(counts[t], 400u / kThreads + (t < 400 % kThreads ? 1 : 0)) << t;
    total += counts[t];
  }
  EXPECT_EQ(total, 400u);
  auto latest = ds->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  // Every row of the first version is gone, the appended ones are all there.
  EXPECT_THAT(sorted(ids_of(**latest)), ElementsAreArray({1000, 1001, 1002, 1003, 1004, 1005, 1006}));
  // Version 1 from the create, one for each of the six deletes and one for the append give 8.
  // Attempts that lost a race must not add versions.
  EXPECT_EQ((*latest)->version(), 1u + kThreads + 1);
}

TEST_P(DeleteTest, RowVersionColumnsAreProjectedAndFiltered) {
  // Ids 0-9 made at version 1, 10-14 appended at version 2, then 3-5 and 12 deleted (version 3).
  // Versions are recorded with stable row ids; without them every row reads as version 1.
  auto ds = make_table("versions", 10, 10);
  ds = append(ds, 10, 5);
  auto deleted = delete_rows(ds, "(id >= 3 AND id <= 5) OR id = 12");
  ASSERT_TRUE(deleted.has_value());
  ds = deleted->new_dataset;
  const std::vector<int64_t> old_ids = {0, 1, 2, 6, 7, 8, 9};
  const std::vector<int64_t> new_ids = {10, 11, 13, 14};
  std::vector<int64_t> all = old_ids;
  all.insert(all.end(), new_ids.begin(), new_ids.end());
  const bool recorded = stable();
  // The versions expected for a list of ids, in the same order. For {9, 10} this gives {1, 2} with
  // recorded versions and {1, 1} without.
  auto versions_of = [recorded](const std::vector<int64_t>& ids) {
    std::vector<uint64_t> out;
    for (int64_t id : ids) out.push_back(id < 10 || !recorded ? 1 : 2);
    return out;
  };
  struct Case {
    const char* name;
    scan::ScanRequest request;
    std::vector<int64_t> ids;
  };
  std::vector<Case> cases;
  {
    scan::ScanRequest r;
    r.columns = {"id", "_row_created_at_version", "_row_last_updated_at_version"};
    cases.push_back({"projected", r, all});
  }
  {
    scan::ScanRequest r;
    r.columns = {"id", "_row_created_at_version", "_row_last_updated_at_version"};
    r.filter = "_row_created_at_version = 2";
    // Without recorded versions the column reads as 1 for each row, so a filter on version 2
    // matches nothing.
    cases.push_back({"filtered on created", r, recorded ? new_ids : std::vector<int64_t>{}});
  }
  {
    scan::ScanRequest r;
    r.columns = {"id", "_row_created_at_version", "_row_last_updated_at_version"};
    r.filter = "_row_last_updated_at_version < 2 AND id > 1";
    // Ids 6-9 share a file with the deleted 3-5. They still count as last updated at version 1, so
    // losing neighbours at version 3 is not an update of the rows that stay.
    std::vector<int64_t> expected = {2, 6, 7, 8, 9};
    if (!recorded) expected.insert(expected.end(), new_ids.begin(), new_ids.end());
    cases.push_back({"filtered on last updated and a column", r, expected});
  }
  {
    scan::ScanRequest r;
    r.columns = {"id", "_row_created_at_version", "_row_last_updated_at_version"};
    r.filter = "_row_created_at_version = 2";
    // The limit counts rows that pass the filter. Taken over the scanned rows it would stop at ids
    // 0 and 1 and return nothing.
    r.limit = 2;
    cases.push_back({"filtered with a limit", r,
                     recorded ? std::vector<int64_t>{10, 11} : std::vector<int64_t>{}});
  }
  {
    scan::ScanRequest r;
    // Multiplying by 1 makes the last column a computed expression instead of a plain reference.
    // The values stay the same, so the shared check below still applies.
    r.expressions = {{{"id", "id"},
                      {"_row_created_at_version", "_row_created_at_version"},
                      {"_row_last_updated_at_version", "_row_last_updated_at_version * 1"}}};
    r.filter = "_row_created_at_version = 1";
    cases.push_back({"in expressions", r, recorded ? old_ids : all});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = scan::scan_all(ds, c.request);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    const auto& id = out->column_by_name("id")->as<arrow::Int64Array>();
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < out->num_rows(); ++i) ids.push_back(id.value(i));
    // Compared unsorted on purpose: rows must come out in table order, the first file's before the
    // appended ones.
    EXPECT_THAT(ids, ElementsAreArray(c.ids));
    for (const char* column : {"_row_created_at_version", "_row_last_updated_at_version"}) {
      auto versions = out->column_by_name(column);
      ASSERT_NE(versions, nullptr) << column;
      std::vector<uint64_t> got;
      for (int64_t i = 0; i < versions->length(); ++i) {
        got.push_back(versions->as<arrow::UInt64Array>().value(i));
      }
      EXPECT_THAT(got, ElementsAreArray(versions_of(c.ids))) << column;
    }
  }
}

// Bool() yields false and true, and the lambda turns them into the readable test name suffixes
// "Addresses" and "Stable".
INSTANTIATE_TEST_SUITE_P(RowIds, DeleteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stable" : "Addresses"; });

}  // namespace
}  // namespace torvo

namespace torvo {
namespace {

// Deletes 8 of 20 rows and compares scans that include them with an ordinary read of the live
// ones. Both kinds of row id run in one test body, so the table name gets a suffix to keep the two
// apart in the shared session.
TEST(IncludeDeletedRowsTest, DeletedRowsComeOutWithANullRowId) {
  auto session = Session::make_default();
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable);
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.session = session;
    p.max_rows_per_file = 10;
    p.enable_stable_row_ids = stable;
    auto ds = InsertBuilder(std::string("memory:///withdeleted") + (stable ? "s" : "a"))
                  .with_params(p)
                  .insert_stream(testing::stream_of(mixed_schema(), {mixed_batch(0, 20)}),
                                 *Schema::try_from_arrow(*mixed_schema()));
    ASSERT_TRUE(ds.has_value());
    // The first condition takes 1, 5, 9, 13 and 17, the second 10, 11 and 12. That is 8 rows
    // deleted and 12 left, over both fragments.
    auto deleted = delete_rows(*ds, "id % 4 = 1 OR (id >= 10 AND id < 13)");
    ASSERT_TRUE(deleted.has_value());
    const auto live_ids = row_ids_by_id(*deleted->new_dataset);

    // A deleted row is a row of nulls, so a filter on its values never keeps it.
    struct Case {
      const char* name;
      scan::ScanRequest request;
      std::vector<int64_t> ids;  // the live rows the read returns
      int64_t deleted;           // and how many deleted ones
    };
    std::vector<Case> cases;
    const std::vector<int64_t> every = {0, 2, 3, 4, 6, 7, 8, 14, 15, 16, 18, 19};
    {
      scan::ScanRequest r;
      r.columns = {"id"};
      r.with_row_id = true;
      cases.push_back({"every row", r, every, 8});
    }
    {
      scan::ScanRequest r;
      // Naming "_rowid" among the columns serves as well as with_row_id, which the case above sets
      // instead.
      r.columns = {"id", "_rowid"};
      // Of ids 8-13 only 8 is live. The deleted rows have a null id, so the comparison is null and
      // drops them, hence 0 deleted rows.
      r.filter = "id >= 8 AND id < 14";
      cases.push_back({"filtered", r, {8}, 0});
    }
    {
      scan::ScanRequest r;
      r.columns = {"id", "_rowid"};
      r.filter = "_rowid IS NULL";
      cases.push_back({"only the deleted", r, {}, 8});
    }
    {
      // With a filter there is no row window, so a limit and offset are taken after the read.
      scan::ScanRequest r;
      r.columns = {"id", "_rowid"};
      r.filter = "id > 3";
      // The live ids above 3 are 4, 6, 7, 8, 14, 15, 16, 18 and 19. Skipping five leaves 15, 16,
      // 18 and 19, which the limit of 4 just covers.
      r.offset = 5;
      r.limit = 4;
      cases.push_back({"filtered, with an offset and a limit", r, {15, 16, 18, 19}, 0});
    }
    {
      scan::ScanRequest r;
      r.columns = {"id", "_rowid"};
      r.filter = "id > 3";
      r.offset = 7;
      cases.push_back({"filtered, with an offset", r, {18, 19}, 0});
    }
    {
      scan::ScanRequest r;
      r.expressions = {{{"id", "id"}, {"_rowid", "_rowid"}}};
      cases.push_back({"expressions", r, every, 8});
    }
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Set here for the whole list, which is why the loop takes the cases by non-const reference.
      c.request.include_deleted_rows = true;
      auto out = scan::scan_all(deleted->new_dataset, c.request);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      const auto& id = out->column_by_name("id")->as<arrow::Int64Array>();
      const auto& rowid = out->column_by_name("_rowid")->as<arrow::UInt64Array>();
      std::vector<int64_t> ids;
      int64_t deleted_rows = 0;
      for (int64_t i = 0; i < out->num_rows(); ++i) {
        // The table's live ids are not null, so a null id marks a deleted row. Its row id must be
        // null as well, in the stable mode too.
        if (id.is_null(i)) {
          ++deleted_rows;
          EXPECT_TRUE(rowid.is_null(i)) << i;
          continue;
        }
        ids.push_back(id.value(i));
        // A live row must carry the same row id as in an ordinary read; including the deleted rows
        // must not shift it.
        auto live = live_ids.find(id.value(i));
        ASSERT_NE(live, live_ids.end()) << id.value(i);
        ASSERT_TRUE(rowid.is_valid(i)) << id.value(i);
        EXPECT_EQ(rowid.value(i), live->second) << id.value(i);
      }
      EXPECT_THAT(sorted(ids), ElementsAreArray(c.ids));
      EXPECT_EQ(deleted_rows, c.deleted);
    }

    struct Refused {
      const char* name;
      scan::ScanRequest request;
      const char* message;
    };
    std::vector<Refused> refused;
    {
      scan::ScanRequest r;
      r.columns = {"id"};
      refused.push_back({"no row id", r, "include_deleted_rows is set but with_row_id is false"});
    }
    {
      scan::ScanRequest r;
      r.expressions = {{{"id", "id"}}};
      refused.push_back(
          {"no row id among expressions", r, "include_deleted_rows is set but with_row_id is false"});
    }
    {
      // Checked before every other setting.
      scan::ScanRequest r;
      r.expressions = {{{"id", "id"}}};
      r.limit = 2;
      // The limit alone would give the scan range message used further down. Expecting the row id
      // message instead is what shows the order of the checks.
      r.aggregate = scan::ScanAggregate{};
      refused.push_back({"no row id among expressions, with an aggregate and a limit", r,
                         "include_deleted_rows is set but with_row_id is false"});
    }
    {
      scan::ScanRequest r;
      r.columns = {"id", "_rowid"};
      // Unlike the filtered cases above, there is no filter here, so the limit would become a
      // range of rows to read, and that is refused.
      r.limit = 3;
      refused.push_back(
          {"a limit", r, "with_deleted_rows is not supported when there is a scan range"});
    }
    {
      scan::ScanRequest r;
      r.columns = {"id", "_rowid"};
      r.offset = 1;
      refused.push_back(
          {"an offset", r, "with_deleted_rows is not supported when there is a scan range"});
    }
    for (auto& c : refused) {
      SCOPED_TRACE(c.name);
      c.request.include_deleted_rows = true;
      auto out = scan::scan_all(deleted->new_dataset, c.request);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    }
  }
}

// A filter that an index could answer reads every row too: the index knows only the rows live
// when it was built (or lists deleted ones it cannot tell apart), so the filter judges the
// deleted rows by their nulls as it does without it, whatever the index's kind or age: none of
// them passes a filter on their values.
TEST(IncludeDeletedRowsTest, AnIndexOnTheFilterLeavesTheDeletedRowsIn) {
  struct Case {
    IndexType kind;
    // Whether the index is built before the delete, and so covers rows that are deleted later, or
    // after it, when it sees only the live ones.
    bool before_delete;
  };
  const Case cases[] = {{IndexType::kBTree, false},
                        {IndexType::kBTree, true},
                        {IndexType::kBitmap, false},
                        {IndexType::kZoneMap, false},
                        {IndexType::kZoneMap, true}};
  for (bool stable : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "stable " << stable << ", kind " << static_cast<int>(c.kind) << ", before "
                   << c.before_delete);
      // No session is set, and the same URI is created again on each pass. Each create must
      // succeed for the test to go on.
      WriteParams p;
      p.mode = WriteMode::kCreate;
      p.max_rows_per_file = 10;
      p.enable_stable_row_ids = stable;
      auto created = InsertBuilder(std::string("memory:///deletedindexed"))
                         .with_params(p)
                         .insert_stream(testing::stream_of(mixed_schema(), {mixed_batch(0, 20)}),
                                        *Schema::try_from_arrow(*mixed_schema()));
      ASSERT_TRUE(created.has_value()) << created.error().to_string();
      std::shared_ptr<Dataset> ds = *created;
      auto index = [&] {
        auto params = ScalarIndexParameters::for_builtin(c.kind);
        ASSERT_TRUE(params.has_value());
        CreateIndexBuilder builder(ds, {"id"}, c.kind,
                                   std::make_shared<ScalarIndexParameters>(*params));
        builder.name = "id_idx";
        auto built = builder.execute();
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        // The builder moves its own dataset on to the version with the index. Taking it back
        // through the captured reference is what lets the later delete or scan see the index.
        ds = builder.dataset;
      };
      if (c.before_delete) index();
      auto deleted = delete_rows(ds, "id % 4 = 1 OR (id >= 10 AND id < 13)");
      ASSERT_TRUE(deleted.has_value());
      ds = deleted->new_dataset;
      if (!c.before_delete) index();
      // The same request with and without the index must give the same rows, so the expected value
      // doesn't depend on this flag.
      for (bool use_index : {true, false}) {
        SCOPED_TRACE(use_index);
        scan::ScanRequest r;
        r.columns = {"id", "_rowid"};
        r.filter = "id >= 8 AND id < 14";
        r.include_deleted_rows = true;
        r.use_scalar_index = use_index;
        auto out = scan::scan_all(ds, r);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        const auto& id = out->column_by_name("id")->as<arrow::Int64Array>();
        const auto& rowid = out->column_by_name("_rowid")->as<arrow::UInt64Array>();
        // Deleted rows have no id to show, so -1 stands for them. A deleted row that wrongly
        // passed the filter would appear as {-1, true} and fail the comparison.
        std::vector<std::pair<int64_t, bool>> seen;  // id, deleted
        for (int64_t i = 0; i < out->num_rows(); ++i)
          seen.emplace_back(id.is_null(i) ? -1 : id.value(i), rowid.is_null(i));
        const std::vector<std::pair<int64_t, bool>> want = {{8, false}};
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, want);
      }
    }
  }
}

// A deleted row comes out as nulls with a null _rowid and its own _rowaddr, and a filter naming
// rows judges it by those: a filter on row ids never finds it, one on its address does, however
// the ids are kept.
TEST(IncludeDeletedRowsTest, FiltersNamingRowsJudgeDeletedRowsByWhatTheyShow) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable);
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.max_rows_per_file = 10;
    p.enable_stable_row_ids = stable;
    auto created = InsertBuilder(std::string("memory:///deletednamed"))
                       .with_params(p)
                       .insert_stream(testing::stream_of(mixed_schema(), {mixed_batch(0, 20)}),
                                      *Schema::try_from_arrow(*mixed_schema()));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    // Rows 1 and 12 deleted; row 12 is the third row of the second fragment.
    auto deleted = delete_rows(*created, "id = 1 OR id = 12");
    ASSERT_TRUE(deleted.has_value());
    // Id 1 is at offset 1 of fragment 0, so its row id is 1 in both modes. Id 12 differs: 12 when
    // ids are stable, otherwise its address, 4294967296 + 2 = 4294967298.
    const uint64_t id_of_1 = 1, id_of_12 = stable ? 12 : (uint64_t{1} << 32) | 2;
    // A live row by its id, a deleted one by its address.
    struct Case {
      std::string filter;
      std::vector<std::string> rows;
    };
    const std::string addr_of_12 = std::to_string((uint64_t{1} << 32) | 2);
    // The same deleted row gives opposite results: "_rowid = ..." compares with null and finds
    // nothing, while "_rowaddr = ..." finds it. In the IN list, 1 and the id of row 12 drop out
    // and only the live row 2 remains.
    const std::vector<Case> cases = {
        {fmt::format("_rowid = {}", id_of_12), {}},
        {fmt::format("_rowid IN ({}, {}, 2)", id_of_1, id_of_12), {"2"}},
        {fmt::format("_rowid = {} AND id >= 0", id_of_1), {}},
        {"_rowid IS NULL", {"deleted@1", "deleted@" + addr_of_12}},
        {"_rowaddr = " + addr_of_12, {"deleted@" + addr_of_12}},
        {"_rowaddr IN (0, 1)", {"0", "deleted@1"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter);
      scan::ScanRequest r;
      r.columns = {"id", "_rowid", "_rowaddr"};
      r.filter = c.filter;
      r.include_deleted_rows = true;
      auto out = scan::scan_all(deleted->new_dataset, r);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      std::vector<std::string> rows;
      const auto& id = out->column_by_name("id")->as<arrow::Int64Array>();
      const auto& addr = out->column_by_name("_rowaddr")->as<arrow::UInt64Array>();
      for (int64_t i = 0; i < out->num_rows(); ++i) {
        // The address can be read for a deleted row because, unlike its id and row id, it isn't
        // null.
        rows.push_back(id.is_null(i) ? "deleted@" + std::to_string(addr.value(i))
                                     : std::to_string(id.value(i)));
      }
      // The rows are sorted as strings, so the lists above must be in string order: "0" before
      // "deleted@1", and that before "deleted@4294967298".
      EXPECT_EQ(sorted(rows), c.rows);
    }
  }
}

}  // namespace
}  // namespace torvo
