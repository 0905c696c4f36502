/*
 * Runs the completion steps and the code around them (loading index lists, system index records,
 * restore, rebase, listing newer transactions) against small tables, for the most part held in
 * memory. A typical test opens a table, copies its manifest or index list, damages the copy, runs
 * one step on it, and compares the outcome with the untouched dataset. Fragment lists are shared
 * and const, so an edit means copying the vector, changing the copy and installing it under a new
 * pointer. Tests of stored records go one level deeper: they write entries or raw details bytes to
 * the table's store and read them back through the loaders.
 */
#include "torvo/dataset/commit/completion.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/arrow/test_util.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/conflict.h"
#include "torvo/dataset/commit/manifest_builder.h"
#include "torvo/dataset/commit/newer_transactions.h"
#include "torvo/dataset/commit/test_support.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"
#include "torvo/table/commit.h"
#include "torvo/table/manifest_io.h"

namespace torvo::commit {
namespace {

using namespace testing;
using namespace torvo::testing;
namespace op = table::op;

// A table of two fragments (ids 0 and 1) of 10 rows each.
struct SmallTable {
  TestTable t;
  std::shared_ptr<Dataset> ds;
  // Two appends make versions 1 and 2, and tests further down count on those numbers. The checks
  // are EXPECT and not ASSERT because the ASSERT macros leave by a plain return, which gtest does
  // not allow in a constructor.
  explicit SmallTable(std::string name) : t(memory_table(std::move(name))) {
    EXPECT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
    EXPECT_TRUE(t.append({mixed_batch(10, 10)}).has_value());
    ds = *t.open();
  }
  // Commits the next version with this index list (and the fragments given, else the current).
  std::shared_ptr<Dataset> commit_indices(std::vector<IndexMetadata> indices) {
    // The version is written straight through write_manifest_version and not through
    // CommitBuilder, so the index list is stored as the caller built it, stale or odd entries
    // included. No transaction goes with it either, which the last test of this program relies on.
    auto m = Manifest::next_from(ds->manifest(), ds->manifest().schema, ds->manifest().fragments);
    auto handler = table::commit_handler_for_scheme(t.store->scheme);
    auto written =
        table::write_manifest_version(*handler, *t.store, ds->base(), m, &indices, nullptr, {});
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    // The next call derives its version from `ds`, so `ds` has to move to the version just
    // written; left behind, a second call would aim at a version number already taken.
    ds = *t.open();
    return ds;
  }
};

// Three parts share one table here: filling blanks, pruning, and the forced recount. Each works on
// its own copy of the manifest, and `ds` stays the reference for what the files really hold.
TEST(CompleteFragments, MissingCountsAndSizesAreFilled) {
  SmallTable table("complete");
  // Gives fragment 1 a deletion file over two of its ten rows. The data file still has 10 physical
  // rows, so later checks can tell the row count (10) from the deletion count (2).
  ASSERT_TRUE(table.t.delete_rows(1, {0, 1}, true).has_value());
  auto ds = *table.t.open();
  auto m = ds->manifest();
  auto bare = *m.fragments;
  for (auto& f : bare) {
    f.physical_rows.reset();
    if (f.deletion_file) f.deletion_file->num_deleted_rows.reset();
    // A new CachedFileSize replaces the pointer. The copied fragment shares the old object with
    // `ds`, so clearing it in place would also wipe the size that `truth` supplies below.
    for (auto& file : f.files) file.file_size_bytes = std::make_shared<io::CachedFileSize>();
  }
  m.fragments = std::make_shared<const std::vector<Fragment>>(bare);
  ASSERT_TRUE(complete_fragment_metadata(*ds, m, false).has_value());
  ASSERT_EQ(m.fragments->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& done = (*m.fragments)[i];
    const auto& truth = (*ds->manifest().fragments)[i];
    EXPECT_EQ(done.physical_rows, 10u);
    EXPECT_EQ(done.files[0].file_size(), truth.files[0].file_size());
    // Without this the comparison above could pass with both sizes unknown; it proves that a real
    // size was found.
    EXPECT_GT(done.files[0].file_size(), 0u);
  }
  EXPECT_EQ((*m.fragments)[1].deletion_file->num_deleted_rows, 2u);

  // Fragments whose rows are all deleted leave only when pruning is asked for.
  auto gone = ds->manifest();
  auto all_deleted = *gone.fragments;
  // Claims that all 10 of 10 rows are gone while the deletion file still lists 2. The claim is not
  // past the fragment's row count, so without a forced recount it is taken as recorded, and the
  // fragment counts as having no live row.
  all_deleted[1].deletion_file->num_deleted_rows = 10;
  gone.fragments = std::make_shared<const std::vector<Fragment>>(all_deleted);
  // The step changes the manifest it is given, so the two settings of `prune_empty` need a copy
  // apiece, taken before the first call.
  auto kept = gone;
  ASSERT_TRUE(complete_fragment_metadata(*ds, kept, false).has_value());
  EXPECT_EQ(kept.fragments->size(), 2u);
  ASSERT_TRUE(complete_fragment_metadata(*ds, gone, false, true).has_value());
  EXPECT_EQ(ids_of(*gone.fragments), std::vector<uint64_t>{0});

  // A forced recount reads every deletion file again, and the data files too unless a writer
  // that named itself recorded the row counts.
  ASSERT_TRUE(ds->manifest().writer_version.has_value());
  // Builds a second dataset that differs from `ds` just in having no writer version. The store,
  // location and session are the same, so a difference in the results below comes from the
  // writer's name alone.
  auto anonymous_manifest = std::make_shared<table::Manifest>(ds->manifest());
  anonymous_manifest->writer_version.reset();
  auto anonymous = std::make_shared<Dataset>(Dataset::Parts{
      ds->store(), ds->base(), ds->uri(), anonymous_manifest, ds->location(), ds->session(),
      ds->commit_handler(), std::nullopt, ds->store_params()});
  struct Case {
    const char* what;
    std::shared_ptr<Dataset> dataset;
    uint64_t rows;
  } cases[] = {{"known writer", ds, 99}, {"no writer version", anonymous, 10}};
  for (const auto& c : cases) {
    // The manifest being completed comes from `ds` in both cases and so has a writer version both
    // times. What decides whether data files are counted again is the writer of the dataset passed
    // as the first argument: 99 stays 99 under the named writer and becomes 10 under the anonymous
    // one, while the deletion count goes from 7 to 2 in both.
    auto wrong = ds->manifest();
    auto miscounted = *wrong.fragments;
    miscounted[0].physical_rows = 99;
    miscounted[1].deletion_file->num_deleted_rows = 7;
    wrong.fragments = std::make_shared<const std::vector<Fragment>>(miscounted);
    ASSERT_TRUE(complete_fragment_metadata(*c.dataset, wrong, true).has_value()) << c.what;
    EXPECT_EQ((*wrong.fragments)[0].physical_rows, c.rows) << c.what;
    EXPECT_EQ((*wrong.fragments)[1].deletion_file->num_deleted_rows, 2u) << c.what;
  }
}

// A recorded count of deleted rows past the fragment's rows (a damaged record) is counted again
// from the deletion file, so the fragment keeps its live rows and is not pruned as empty.
TEST(CompleteFragments, DeletedCountsPastTheRowsAreCountedAgain) {
  SmallTable table("past_the_rows");
  ASSERT_TRUE(table.t.delete_rows(1, {0, 1}, true).has_value());
  auto ds = *table.t.open();
  // The values cover the edges: 11 is one more than the 10 rows, 2^32 would turn into 0 if cut to
  // 32 bits and so look like no deletions, and UINT64_MAX is the largest value the field can hold.
  for (const uint64_t recorded : {uint64_t{11}, uint64_t{1} << 32, UINT64_MAX}) {
    SCOPED_TRACE(recorded);
    auto m = ds->manifest();
    auto damaged = *m.fragments;
    damaged[1].deletion_file->num_deleted_rows = recorded;
    m.fragments = std::make_shared<const std::vector<Fragment>>(damaged);
    // Neither a forced recount nor a blank count is involved; the impossible value alone sends the
    // step back to the deletion file. Pruning is on because that is where harm would show: taking
    // 11 of 10 as "nothing left" would drop fragment 1 with its 8 live rows.
    ASSERT_TRUE(complete_fragment_metadata(*ds, m, false, true).has_value());
    ASSERT_EQ(ids_of(*m.fragments), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ((*m.fragments)[1].deletion_file->num_deleted_rows, 2u);
  }
}

TEST(CompleteFragments, FailureLeavesTheListAlone) {
  SmallTable table("complete_fail");
  auto m = table.ds->manifest();
  auto broken = *m.fragments;
  broken[1].files[0].path = "missing.torvo";
  // With the size unknown the step has to ask the store about the file, and the path just set does
  // not exist there. Fragment 0 is complete, so the failure comes from the second fragment.
  broken[1].files[0].file_size_bytes = std::make_shared<io::CachedFileSize>();
  auto list = std::make_shared<const std::vector<Fragment>>(broken);
  m.fragments = list;
  EXPECT_FALSE(complete_fragment_metadata(*table.ds, m, false).has_value());
  // Compares pointers, not contents: after a failure the manifest still holds the very list it
  // came with, not an equal or partly filled copy.
  EXPECT_EQ(m.fragments, list);
}

// Answers the size of `early` only once the size of `late` has been asked (or after a long
// bound), so that a lookup of `late` that runs beside it fails first.
class LateFirstSizes final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // A size can be asked for through `head` or through `get_opts` with its head option set, so both
  // routes pass through `hold` before going on to the wrapped store. Reads of file contents are
  // not held.
  io::ClientResult<io::ObjectMeta> head(const io::ObjectPath& p) override {
    hold(p);
    return inner_->head(p);
  }
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    if (o.head) hold(p);
    return inner_->get_opts(p, o);
  }
  // Path endings to look for. They stay empty while the dataset is being opened, so that nothing
  // waits then, and are set before the lookups start; the test writes them without taking the lock
  // that `hold` reads them under.
  std::string early, late;
  // Takes the result of the wait: true when `late` was asked for within the bound, false on a
  // timeout. It also stays false if `early` is never asked for, so a true value shows that the
  // intended order took place.
  bool late_came_first = false;

 private:
  // A request for `late` raises the flag, wakes the waiter and goes on at once; a request for
  // `early` waits for that flag. The wait gives up the mutex while it sleeps, so the other request
  // can get in. As the flag is the wait's condition, a `late` that came before `early` is not
  // missed: the wait then ends immediately.
  void hold(const io::ObjectPath& p) {
    std::unique_lock lock(mu_);
    // The emptiness test is needed because a path ends with the empty string whatever it is;
    // without it, an unset name would match each request.
    if (!late.empty() && p.as_str().ends_with(late)) {
      asked_late_ = true;
      cv_.notify_all();
    } else if (!early.empty() && p.as_str().ends_with(early)) {
      // The bound keeps a one-at-a-time lookup from hanging the test. There, fragment 2 would wait
      // for a request that comes after it, give up after five seconds and leave the flag false,
      // which the test then reports.
      late_came_first = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return asked_late_; });
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_late_ = false;
};

// Fragments are looked up side by side; of two that fail, the one first in the list is
// reported even when the later one fails first, and the list is left as it was.
TEST(CompleteFragments, TheFirstFailingFragmentInTheListIsReported) {
  TestTable t = memory_table("complete_two_fail");
  // Six appends give fragments 0 to 5, which leaves intact fragments before, between and after the
  // two that are broken below.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(t.append({mixed_batch(10 * i, 10)}).has_value());
  auto store = std::make_shared<LateFirstSizes>(t.store->inner);
  TestTable view = t;
  // The view gets a copied ObjectStore, so putting in the wrapper leaves the store of `t` as it
  // was. Its new session starts with empty caches, so that nothing remembered from `t` answers in
  // place of the wrapped store.
  view.store = std::make_shared<io::ObjectStore>(*t.store);
  view.store->inner = store;
  view.session = Session::make_default();
  auto ds = *view.open();
  auto m = ds->manifest();
  auto broken = *m.fragments;
  for (auto& f : broken) f.files[0].file_size_bytes = std::make_shared<io::CachedFileSize>();
  broken[2].files[0].path = "missing_2.torvo";
  broken[5].files[0].path = "missing_5.torvo";
  // Set after the dataset is open and before the step runs, so the waiting applies to the size
  // lookups alone.
  store->early = "missing_2.torvo";
  store->late = "missing_5.torvo";
  auto list = std::make_shared<const std::vector<Fragment>>(broken);
  m.fragments = list;
  auto done = complete_fragment_metadata(*ds, m, false);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().to_string().find("missing_2.torvo"), std::string::npos)
      << done.error().to_string();
  // Guards the test itself. If fragment 2 had simply failed first, the right name in the error
  // would prove nothing about list order winning over time order.
  EXPECT_TRUE(store->late_came_first);
  EXPECT_EQ(m.fragments, list);
}

// A table whose current version was written by a writer that did not name itself has its row
// counts taken from the files again by the next commit, attached or detached alike.
TEST(CompleteFragments, BothCommitPathsRecountAfterAnAnonymousWriter) {
  SmallTable table("anonymous_writer");
  auto m = Manifest::next_from(table.ds->manifest(), table.ds->manifest().schema,
                               table.ds->manifest().fragments);
  // The new version must lack the name of its writer, since that is what makes the next commit
  // distrust the row counts. The two assertions after the reopening confirm that neither the
  // missing name nor the count of 999 was altered on the way to storage.
  m.writer_version.reset();
  auto miscounted = *m.fragments;
  miscounted[0].physical_rows = 999;
  m.fragments = std::make_shared<const std::vector<Fragment>>(miscounted);
  auto handler = table::commit_handler_for_scheme(table.t.store->scheme);
  ASSERT_TRUE(table::write_manifest_version(*handler, *table.t.store, table.ds->base(), m, nullptr,
                                            nullptr, {})
                  .has_value());
  auto anonymous = *table.t.open();
  ASSERT_FALSE(anonymous->manifest().writer_version.has_value());
  ASSERT_EQ((*anonymous->manifest().fragments)[0].physical_rows, 999u);
  // Both rounds start from the same anonymous version, so the detached commit cannot profit from
  // counts that the attached one put right.
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    CommitBuilder builder(anonymous);
    builder.detached = detached;
    // A CreateIndex that adds and removes nothing leaves the data alone, so the change from 999 to
    // 10 can come from nothing but the completion of the manifest.
    auto next = std::move(builder).execute(
        table::Transaction::create(anonymous->version(), op::CreateIndex{{}, {}}));
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(version_is_detached((*next)->version()), detached);
    EXPECT_EQ((*(*next)->manifest().fragments)[0].physical_rows, 10u);
    EXPECT_EQ((*(*next)->manifest().fragments)[1].physical_rows, 10u);
  }
}

// Repair works per fragment on the field lists of its files, then carries the new ids into the
// schema, so that a column is read from the last file that stores it. The cases check both sides:
// the files of the first fragment and the ids in the schema.
TEST(RepairFieldIds, DuplicatesTakeNewIdsInTheLastFile) {
  auto two_files = [](std::vector<int32_t> a, std::vector<int32_t> b, uint64_t id = 1) {
    Fragment f = fragment(id, 10, std::move(a));
    f.files.push_back(data_file("second.torvo", std::move(b)));
    return f;
  };
  auto manifest = [](std::vector<Fragment> fragments) {
    Manifest m;
    m.schema = two_column_schema();  // ids 0 and 1
    m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
    return m;
  };
  struct Case {
    std::string name;
    std::vector<Fragment> fragments;
    std::vector<std::vector<int32_t>> files_of_first;  // fields of each remaining file
    std::vector<int32_t> schema_ids;
  };
  // In the first case id 1 is in both files and the largest id is 1, so the second file's copy
  // becomes 2 and the schema follows; the first file keeps its 1, which no column points at now.
  // In the second case that leaves the first file with no column of the schema, and it is removed.
  // The other three change nothing: a repeat counts only across files of one fragment, and only
  // for ids that are not negative.
  std::vector<Case> cases = {
      {"one id in two files", {two_files({0, 1}, {1})}, {{0, 1}, {2}}, {0, 2}},
      {"only field of the first file moves away", {two_files({1}, {1})}, {{2}}, {0, 2}},
      {"same id in two fragments is fine",
       {fragment(1, 10, {0, 1}), fragment(2, 10, {0, 1})},
       {{0, 1}},
       {0, 1}},
      {"negative ids are no duplicates", {two_files({-2, 0}, {-2, 1})}, {{-2, 0}, {-2, 1}}, {0, 1}},
      {"one file listing an id twice", {fragment(1, 10, {0, 0})}, {{0, 0}}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest(c.fragments);
    ASSERT_TRUE(repair_duplicate_field_ids(m).has_value());
    std::vector<std::vector<int32_t>> files;
    for (const auto& f : (*m.fragments)[0].files) files.push_back(f.fields);
    EXPECT_EQ(files, c.files_of_first);
    EXPECT_EQ(std::vector<int32_t>({m.schema.fields[0].id, m.schema.fields[1].id}), c.schema_ids);
  }
  // Several duplicates are renumbered in ascending order above the largest id; the first file
  // then holds no field of the schema and goes.
  auto m = manifest({two_files({0, 1, 20}, {1, 0})});
  // The largest id is 20, found in a file and not in the schema, whose ids end at 1. In ascending
  // order 0 becomes 21 and 1 becomes 22, so the second file's {1, 0} turns into {22, 21}:
  // numbering goes by id, while positions in the file stay as they were.
  ASSERT_TRUE(repair_duplicate_field_ids(m).has_value());
  ASSERT_EQ((*m.fragments)[0].files.size(), 1u);
  EXPECT_EQ((*m.fragments)[0].files[0].fields, (std::vector<int32_t>{22, 21}));

  // At the top of the id range: one duplicate still fits below 2^31 - 1, one more does not, and
  // the refusal leaves the manifest as it was (a wrapped id would bind the column to no data).
  constexpr int32_t kTop = std::numeric_limits<int32_t>::max();
  auto near_top = manifest({two_files({0, 1, kTop - 1}, {1})});
  ASSERT_TRUE(repair_duplicate_field_ids(near_top).has_value());
  EXPECT_EQ((*near_top.fragments)[0].files[1].fields, (std::vector<int32_t>{kTop}));
  // Two ways to run out. With the top id in use, a single duplicate has nowhere to go. With top -
  // 1 in use, the first of two duplicates would fit and the second would not, and the checks below
  // show that the one that fits is not applied on its own.
  for (const auto& second : {std::vector<int32_t>{1}, std::vector<int32_t>{0, 1}}) {
    auto top = manifest({two_files({0, 1, second.size() == 1 ? kTop : kTop - 1}, second)});
    expect_error(repair_duplicate_field_ids(top), TorvoErrorKind::kSchema,
                 "cannot be given a new id: new ids start above");
    EXPECT_EQ((*top.fragments)[0].files[1].fields, second);
    EXPECT_EQ(top.schema.fields[1].id, 1);
  }

  // A struct whose sub-columns lie in two files is listed by both; only a sub-column listed twice
  // is a duplicate.
  using arrow::DataType;
  // Two sub-columns are needed so that one can be rewritten in the second file while the other
  // remains in the first, with the struct around them listed by both.
  arrow::Field a("a", DataType::int32(), true), b("b", DataType::int64(), true);
  auto nested = Schema::try_from_arrow(arrow::Schema(
      {arrow::Field("id", DataType::int64(), false),
       arrow::Field("s", DataType::struct_({a, b}), true)}));  // ids 0, 1 (s), 2 (a), 3 (b)
  ASSERT_TRUE(nested.has_value());
  struct StructCase {
    std::string name;
    std::vector<int32_t> second;
    std::vector<int32_t> second_after;
    std::vector<int32_t> ids_after;  // s, a, b
  };
  // Id 1, the struct, stands in both files in both cases and keeps its id. In the second case
  // sub-column a (2) is listed twice and becomes 4, not 3: the files go no higher than 2, but the
  // schema gives 3 to b, so the search for the largest id has to take in the schema as well.
  const StructCase struct_cases[] = {
      {"the struct around a rewritten sub-column", {1, 3}, {1, 3}, {1, 2, 3}},
      {"a sub-column listed twice", {1, 2}, {1, 4}, {1, 4, 3}},
  };
  for (const auto& c : struct_cases) {
    SCOPED_TRACE(c.name);
    Manifest spread;
    spread.schema = *nested;
    spread.fragments = std::make_shared<const std::vector<Fragment>>(
        std::vector<Fragment>{two_files({0, 1, 2}, c.second)});
    ASSERT_TRUE(repair_duplicate_field_ids(spread).has_value());
    const auto& files = (*spread.fragments)[0].files;
    // Unlike the flat case with a lone field, the first file stays here because it still holds
    // `id`, which the repair did not move.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].fields, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(files[1].fields, c.second_after);
    const auto& s = spread.schema.fields[1];
    EXPECT_EQ((std::vector<int32_t>{s.id, s.children[0].id, s.children[1].id}), c.ids_after);
  }
}

// Each case is one declared version and a list of file versions. Success is judged by the
// declaration afterwards, failure by a piece of the error text, so `after` has two meanings and
// `fails` says which one applies.
TEST(StorageVersion, DeclarationAndFilesAgree) {
  auto manifest = [](std::string declared, std::vector<std::pair<uint32_t, uint32_t>> files) {
    Manifest m;
    m.data_format = table::DataStorageFormat("torvo", declared);
    std::vector<Fragment> fragments;
    // One fragment with one data file per pair, so a list of two different pairs makes a mixture
    // across fragments, not inside one.
    for (auto [major, minor] : files) {
      Fragment f = fragment(fragments.size());
      f.files[0].file_major_version = major;
      f.files[0].file_minor_version = minor;
      fragments.push_back(f);
    }
    m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
    return m;
  };
  struct Case {
    std::string declared;
    std::vector<std::pair<uint32_t, uint32_t>> files;
    std::string after;  // the declaration afterwards, or the error text
    bool fails;
  };
  // A legacy declaration is raised to 2.1 when the files agree on it, and stays when there are no
  // files or they are legacy too. Files marked 0.2 are legacy files, and the message names them as
  // 0.1. A declaration that is not legacy is not moved: 2.0 with 2.1 files fails, and a mixture
  // fails even if one of the files matches the declaration. An unknown declared version is refused
  // before the files matter.
  std::vector<Case> cases = {
      {"legacy", {{2, 1}, {2, 1}}, "2.1", false},
      {"legacy", {}, "legacy", false},
      {"legacy", {{0, 2}}, "legacy", false},
      {"2.0",
       {{2, 1}},
       "The operation added files with version 2.1.  However, the data storage "
       "version is 2.0.",
       true},
      {"2.0", {{2, 1}, {2, 0}}, "All data files must have the same version", true},
      {"2.1", {{0, 2}}, "The operation added files with version 0.1.", true},
      {"legacy", {{2, 1}, {2, 0}}, "The dataset contains a mixture of file versions.", true},
      {"2.0", {{2, 0}}, "2.0", false},
      // Versions inferred from the files are never aliases.
      {"stable", {{2, 0}}, "with version 2.0.  However, the data storage version is stable.", true},
      {"9.9", {{2, 0}}, "Unknown Torvo storage version: 9.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared + " -> " + c.after);
    auto m = manifest(c.declared, c.files);
    auto r = check_data_storage_version(m);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find(c.after), std::string::npos) << r.error().to_string();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(m.data_format.version, c.after);
    }
  }
}

// Goes through the refresh in three steps: filling a file list from storage, recomputing coverage
// that overlaps, and failing on an entry whose field the dataset does not have.
TEST(RefreshIndexMetadata, CoverageAndFileLists) {
  SmallTable table("refresh");
  auto ds = table.ds;
  auto entry = index_entry("idx", 1, {0}, {0, 1});
  std::string bytes = "abc";
  // Index files live under `_indices/<uuid>` below the dataset's base, and the refresh lists that
  // directory; the file has to be put there under the entry's own uuid to be found.
  auto dir = ds->base().child("_indices").child(table::uuid_to_string(entry.uuid));
  ASSERT_TRUE(table.t.store->put(dir.child("part.idx"),
                                 std::span(reinterpret_cast<const uint8_t*>(bytes.data()), 3)));
  auto reuse = index_entry(std::string(table::kFragReuseIndexName), 2, {}, {});
  // An ordinary entry without a bitmap would need its coverage recomputed and, as no `coverage` is
  // passed here, would fail the commit. The fragment-reuse entry is left out of both the
  // recomputing and the file listing, so the call succeeds and its two blanks remain.
  reuse.fragment_bitmap.reset();
  std::vector<IndexMetadata> indices = {entry, reuse};
  ASSERT_TRUE(refresh_index_metadata(*ds, indices).has_value());
  ASSERT_TRUE(indices[0].files.has_value());
  EXPECT_EQ(*indices[0].files, (std::vector<table::IndexFile>{{"part.idx", 3}}));
  EXPECT_FALSE(indices[1].files.has_value());
  EXPECT_FALSE(indices[1].fragment_bitmap);

  // Overlapping entries of one name are recomputed from the index data.
  std::vector<IndexMetadata> overlapping = {index_entry("idx", 1, {0}, {0, 1}),
                                            index_entry("idx", 3, {0}, {1})};
  std::vector<std::string> asked;
  // The callback tells the entries apart by the first byte of their uuid. The first argument of
  // `bitmapOf` is the number of ids that follow, so the two results are {0} and {1}.
  IndexCoverage coverage = [&](const Dataset&, const torvo::Field& field,
                               const IndexMetadata& e) -> Result<RoaringBitmap> {
    asked.push_back(field.name);
    return e.uuid[0] == 1 ? RoaringBitmap::bitmapOf(1, 0) : RoaringBitmap::bitmapOf(1, 1);
  };
  ASSERT_TRUE(refresh_index_metadata(*ds, overlapping, coverage).has_value());
  // Both entries are asked about, although only fragment 1 is covered twice: an overlap does not
  // tell which of the two is wrong. The name "id" shows that field id 0 was looked up in the
  // schema before the callback ran.
  EXPECT_EQ(asked, (std::vector<std::string>{"id", "id"}));
  EXPECT_EQ(covered(overlapping[0]), std::vector<uint32_t>{0});
  EXPECT_EQ(covered(overlapping[1]), std::vector<uint32_t>{1});

  std::vector<IndexMetadata> gone_field = {index_entry("idx", 1, {77}, {})};
  // The absent bitmap makes the entry stale, and recomputing needs the field. The lookup of 77
  // fails first, so `coverage` is not reached for it.
  gone_field[0].fragment_bitmap.reset();
  expect_error(refresh_index_metadata(*ds, gone_field, coverage), TorvoErrorKind::kInternal,
               "referred to field with id 77 which did not exist in dataset");
}

// Fragments covered twice by entries of one name are listed with every repetition; entries of
// other names and entries without a bitmap take no part.
TEST(RefreshIndexMetadata, OverlappingFragmentsPerName) {
  auto bare = index_entry("idx", 9, {0}, {});
  bare.fragment_bitmap.reset();
  struct Case {
    std::vector<IndexMetadata> indices;
    std::optional<OverlappingFragments> want;
  };
  // In the first case the second entry repeats 2 and the third repeats it again, giving {2, 2};
  // "other" covers the same fragments under another name, and `bare` has nothing to count. The two
  // absent results tell "no overlap" from an empty list. The last case has overlaps under two
  // names, one of them at 4294967295, the largest fragment id a bitmap can hold.
  const Case cases[] = {
      {{index_entry("idx", 1, {0}, {1, 2}), index_entry("idx", 2, {0}, {2, 3}),
        index_entry("idx", 3, {0}, {2}), bare, index_entry("other", 4, {0}, {1, 2})},
       OverlappingFragments{{"idx", {2, 2}}}},
      {{index_entry("idx", 1, {0}, {1, 2}), index_entry("other", 2, {0}, {1, 2}), bare},
       std::nullopt},
      {{}, std::nullopt},
      {{index_entry("a", 1, {0}, {0, 4294967295u}), index_entry("a", 2, {0}, {4294967295u}),
        index_entry("b", 3, {0}, {5}), index_entry("b", 4, {0}, {5, 6})},
       OverlappingFragments{{"a", {4294967295u}}, {"b", {5}}}},
  };
  for (const auto& c : cases) {
    auto got = find_overlapping_index_fragments(c.indices);
    // The function promises no order of names, so the result is sorted before it is compared with
    // a list in name order.
    if (got) std::sort(got->begin(), got->end());
    EXPECT_EQ(got, c.want);
  }
}

// Coverage recorded by a writer before 0.8.15 of this library, or by no named writer, is not
// trusted; another library's is, as long as it recorded any.
TEST(RefreshIndexMetadata, WhichRecordedCoverageIsRecomputed) {
  using table::WriterVersion;
  auto bare = index_entry("idx", 1, {0}, {0});
  bare.fragment_bitmap.reset();
  struct Case {
    std::string name;
    std::optional<WriterVersion> writer;
    bool with_bitmap;
    bool stale;
  };
  // A prerelease of 0.8.15 comes before 0.8.15 and is therefore stale, while build text such as
  // build.7 does not lower a version. Prerelease or build text that is present but empty is stale
  // too, so it is not the same as having none. For another library the number is not compared at
  // all: 0.1.0 passes, as long as there is a bitmap.
  const Case cases[] = {
      {"0.8.14", WriterVersion{"torvo", "0.8.14", {}, {}}, true, true},
      {"0.8.15", WriterVersion{"torvo", "0.8.15", {}, {}}, true, false},
      {"0.8.15 beta", WriterVersion{"torvo", "0.8.15", "beta.1", {}}, true, true},
      {"empty version text", WriterVersion{"torvo", "", {}, {}}, true, true},
      {"0.8.15, empty prerelease", WriterVersion{"torvo", "0.8.15", "", {}}, true, true},
      {"0.8.15, empty build", WriterVersion{"torvo", "0.8.15", {}, ""}, true, true},
      {"0.8.15+build.7", WriterVersion{"torvo", "0.8.15", {}, "build.7"}, true, false},
      {"other library", WriterVersion{"other", "0.1.0", {}, {}}, true, false},
      {"other library, no bitmap", WriterVersion{"other", "0.1.0", {}, {}}, false, true},
      {"no writer", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        index_bitmap_is_stale(c.with_bitmap ? index_entry("idx", 1, {0}, {0}) : bare, c.writer),
        c.stale);
  }
}

// A store whose listings fail at once, with an error no retry can mend.
class UnlistableStore final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // The failure arrives as the first item of the stream and not from the call itself, so the code
  // under test meets it while reading the listing.
  io::MetaStream list(const std::optional<io::ObjectPath>&) override {
    std::vector<io::ClientResult<io::ObjectMeta>> items;
    items.emplace_back(std::unexpected(io::ClientError::not_supported("no listing here")));
    return io::MetaStream::from_vector(std::move(items));
  }
};

// The file lists only save readers a listing: an entry whose base path is not the dataset's,
// or whose directory cannot be listed, keeps none, and the refresh goes on with the next entry.
TEST(RefreshIndexMetadata, UnknownBasesAndFailedListingsLeaveNoFileList) {
  SmallTable table("refresh_fails");
  auto ds = table.ds;
  auto elsewhere = index_entry("elsewhere", 4, {0}, {0, 1});
  elsewhere.base_id = 9;
  std::vector<IndexMetadata> unknown = {index_entry("idx", 1, {0}, {0, 1}), elsewhere,
                                        index_entry("after", 5, {0}, {0, 1})};
  // Three outcomes in one pass. The first entry's directory holds nothing, which gives a list that
  // is present and empty. The second has base 9, which the dataset does not know, and gets none.
  // The third gets a list again, which shows that the refresh did not stop at the second.
  ASSERT_TRUE(refresh_index_metadata(*ds, unknown).has_value());
  ASSERT_TRUE(unknown[0].files.has_value());
  EXPECT_TRUE(unknown[0].files->empty());
  EXPECT_FALSE(unknown[1].files.has_value());
  EXPECT_TRUE(unknown[2].files.has_value());

  const auto inner = ds->store()->inner;
  ds->store()->inner = std::make_shared<UnlistableStore>(inner);
  std::vector<IndexMetadata> unlisted = {index_entry("idx", 1, {0}, {0, 1})};
  auto refreshed = refresh_index_metadata(*ds, unlisted);
  // The real store is put back before the assertions, because a failing ASSERT would leave the
  // test with the wrapper still in place.
  ds->store()->inner = inner;
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().to_string();
  EXPECT_FALSE(unlisted[0].files.has_value());
}

// Listed index files are recorded relative to their index directory, however many "/" follow
// it; a location outside the directory keeps only its last segment.
TEST(RefreshIndexMetadata, FilePathsRelativeToTheIndexDirectory) {
  const std::string dir = "t/_indices/0a";
  const struct {
    std::string location, path;
  } cases[] = {
      {"t/_indices/0a/part.idx", "part.idx"},
      {"t/_indices/0a//part.idx", "part.idx"},
      {"t/_indices/0a///sub/part.idx", "sub/part.idx"},
      {"t/_indices/0a/sub/part.idx", "sub/part.idx"},
      {"elsewhere/deep/part.idx", "part.idx"},
      {"part.idx", "part.idx"},
  };
  // The cases cover one, two and three slashes after the directory. What follows them is kept
  // whole, so a nested file keeps its "sub/", whereas a location outside the directory loses its
  // folders: "elsewhere/deep/part.idx" becomes "part.idx".
  for (const auto& c : cases) EXPECT_EQ(index_file_path(dir, c.location), c.path) << c.location;
}

// The stored row addresses of every row of the small table's fragments `ids`.
std::string every_row_of(std::vector<uint32_t> ids) {
  std::vector<uint64_t> addrs;
  for (uint32_t id : ids) {
    // Takes 10 rows per fragment, as in the small table, deleted ones or not. For {0, 1} that
    // makes 20 addresses, the number of rows the rewritten fragment 5 is said to have.
    for (uint32_t offset = 0; offset < 10; ++offset) addrs.push_back(make_row_addr(id, offset));
  }
  return optimize::encode_row_addrs(addrs);
}

// A table whose index "idx" covers {0, 1}, with a fragment-reuse entry of one compaction of
// {0, 1} into {5} whose row addresses are stored as `changed`.
std::shared_ptr<Dataset> reused(SmallTable& table, std::string changed) {
  auto base = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
  // Reads as: at version 3, one group rewrote fragments 0 and 1, 10 rows each and none deleted,
  // into fragment 5 with 20 rows. No compaction takes place; the table still holds fragments 0 and
  // 1, and only the index list speaks of 5.
  FragReuseVersion version{3, {{std::move(changed), {{0, 10, 0}, {1, 10, 0}}, {{5, 20, 0}}}}};
  auto reuse = build_frag_reuse_index(*table.t.store, table.ds->base(), base, {version},
                                      RoaringBitmap::bitmapOf(1, 5), base.dataset_version);
  EXPECT_TRUE(reuse.has_value()) << reuse.error().to_string();
  return table.commit_indices({index_entry("idx", 1, {0}, {0, 1}), *reuse});
}

// Follows index lists from storage to reader: the list is cached, entries of unreadable formats
// are dropped, and coverage is translated through the fragment-reuse entry.
TEST(LoadIndices, CachedPerVersionAndRemappedThroughReuse) {
  SmallTable table("load");
  auto plain = table.commit_indices({index_entry("idx", 1, {0}, {0, 1})});
  auto first = load_indices(*plain);
  auto second = load_indices(*plain);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The same address means that the second call handed out the list the first one had built.
  EXPECT_EQ(first->get(), second->get());

  // A compaction of {0, 1} into {5} that left the index unrebuilt.
  auto base = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
  FragReuseVersion version{3, {{every_row_of({0, 1}), {{0, 10, 0}, {1, 10, 0}}, {{5, 20, 0}}}}};
  auto reuse = build_frag_reuse_index(*table.t.store, plain->base(), base, {version},
                                      RoaringBitmap::bitmapOf(1, 5), base.dataset_version);
  ASSERT_TRUE(reuse.has_value()) << reuse.error().to_string();
  auto unsupported = index_entry("vec", 4, {0}, {0});
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url("/torvo.table.VectorIndexDetails");
  unsupported.index_details = any;
  // Together with the details type, this index version marks a format the engine cannot read. Four
  // entries are stored below and three come back.
  unsupported.index_version = 3;
  auto remapped_ds = table.commit_indices(
      {index_entry("idx", 1, {0}, {0, 1}), index_entry("other", 2, {0}, {3}), *reuse, unsupported});
  auto loaded = load_indices(*remapped_ds);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  ASSERT_EQ((*loaded)->size(), 3u);
  EXPECT_EQ(covered((**loaded)[0]), std::vector<uint32_t>{5});
  EXPECT_EQ(covered((**loaded)[1]), std::vector<uint32_t>{3});
  // Reads the stored section directly, past `load_indices`. Coverage there is still {0, 1}, so the
  // translation to {5} happens on loading and is not written back.
  auto read = table::read_index_section(*table.t.store, remapped_ds->location().path,
                                        remapped_ds->location().size, remapped_ds->manifest());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(covered((*read)[0]), (std::vector<uint32_t>{0, 1}));

  // Coverage of only part of a rewritten group is refused.
  auto split = table.commit_indices({index_entry("idx", 1, {0}, {0}), *reuse});
  // Fragment 5 holds the rows of both 0 and 1, but the index covers 0 alone. Neither listing 5 nor
  // leaving it out would describe the index correctly, so loading fails.
  expect_error(load_indices(*split), TorvoErrorKind::kInvalidInput,
               "split of indexed and non-indexed data: [FragDigest { id: 0, physical_rows: 10, "
               "num_deleted_rows: 0 }, FragDigest { id: 1, physical_rows: 10, num_deleted_rows: 0 "
               "}]");
}

// An entry of an index format this engine cannot read is left out of every list it reads, and
// carried on unchanged by its commits: a newer writer's index outlives this engine's writes,
// unless a commit removes it by its uuid.
TEST(LoadIndices, EntriesOfUnreadableFormatsOutliveCommits) {
  SmallTable table("unreadable_kept");
  auto unsupported = index_entry("vec", 4, {0}, {0});
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url("/torvo.table.VectorIndexDetails");
  unsupported.index_details = any;
  unsupported.index_version = 3;
  auto ds = table.commit_indices({index_entry("idx", 1, {0}, {0, 1}), unsupported});
  // Reads the names from the version's own index section, because `load_indices` would hide the
  // very entry this test is about.
  auto stored_names = [&](const Dataset& d) {
    auto read = table::read_index_section(*table.t.store, d.location().path, d.location().size,
                                          d.manifest());
    EXPECT_TRUE(read.has_value());
    std::vector<std::string> names;
    for (const auto& i : *read) names.push_back(i.name);
    return names;
  };
  auto listed = load_indices(*ds);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)->size(), 1u);  // no reader sees it

  // The transaction is built from a list in which "vec" does not appear, so the commit has to pick
  // it up from the stored section. It ends up after the readable entries, hence the order idx,
  // other, vec.
  auto added = CommitBuilder(ds).execute(table::Transaction::create(
      ds->version(), op::CreateIndex{{index_entry("other", 2, {0}, {0, 1})}, {}}));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(stored_names(**added), (std::vector<std::string>{"idx", "other", "vec"}));

  auto dropped = CommitBuilder(*added).execute(
      table::Transaction::create((*added)->version(), op::CreateIndex{{}, {unsupported}}));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  EXPECT_EQ(stored_names(**dropped), (std::vector<std::string>{"idx", "other"}));
}

// The index list is translated through the same opened entry the index readers use: an entry
// whose row addresses do not decode is damaged for the list too, and the next call tries again.
TEST(LoadIndices, ReuseEntryWhoseRowAddressesDoNotDecodeFailsTheList) {
  // Three kinds of damage: too short for the bucket count at the front, a count that promises more
  // buckets than there are bytes, and a valid encoding with a byte left over. The second string is
  // built with an explicit length because it contains zero bytes, at which a plain literal would
  // be cut off.
  const struct {
    std::string changed, error;
  } cases[] = {
      {"", "fragment-reuse row addresses: shorter than their bucket count"},
      {std::string("\x05\0\0\0\0\0\0\0\x01\x02", 10),
       "fragment-reuse row addresses: 5 buckets in 2 bytes"},
      {every_row_of({0, 1}) + "x", "fragment-reuse row addresses: trailing bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SmallTable table("undecodable");
    auto ds = reused(table, c.changed);
    // The second round shows that a failed load leaves nothing usable in the cache: both entry
    // points report the same error again.
    for (int call = 0; call < 2; ++call) {
      expect_error(load_indices(*ds), TorvoErrorKind::kIndex, c.error);
      expect_error(dsindex::get_frag_reuse_index(*ds), TorvoErrorKind::kIndex, c.error);
    }
  }
}

// A group that rewrote no fragment maps nothing and leaves every coverage as it is; one that
// keeps rows of no rewritten fragment is damaged.
TEST(LoadIndices, AGroupWithoutOldFragments) {
  for (const bool keeps_rows : {false, true}) {
    SCOPED_TRACE(keeps_rows);
    SmallTable table("nothing_rewritten");
    auto base = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
    // The first group is the ordinary one. The second lists no old fragments; in the damaged
    // variant it still carries the rows of fragment 2, which neither group rewrote, so those rows
    // have no origin.
    FragReuseVersion version{
        3, {{every_row_of({0, 1}), {{0, 10, 0}, {1, 10, 0}}, {{5, 20, 0}}},
            {keeps_rows ? every_row_of({2}) : optimize::encode_row_addrs({}), {}, {{7, 1, 0}}}}};
    ASSERT_OK_AND_ASSIGN(auto reuse,
                         build_frag_reuse_index(*table.t.store, table.ds->base(), base, {version},
                                                RoaringBitmap::bitmapOf(1, 5), 9));
    auto ds = table.commit_indices({index_entry("idx", 1, {0}, {0, 1}), reuse});
    if (keeps_rows) {
      expect_error(load_indices(*ds), TorvoErrorKind::kIndex, "without old fragments keeps rows");
      continue;
    }
    ASSERT_OK_AND_ASSIGN(auto list, load_indices(*ds));
    EXPECT_EQ(covered((*list)[0]), std::vector<uint32_t>{5});
  }
}

// One load per entry: the list's translation, the index readers and the statistics share the
// one cached value of "frag_reuse/<uuid>".
TEST(LoadIndices, ReuseEntryLoadedOncePerIdentity) {
  SmallTable table("once");
  auto ds = reused(table, every_row_of({0, 1}));
  ASSERT_OK_AND_ASSIGN(auto list, load_indices(*ds));
  EXPECT_EQ(covered((*list)[0]), std::vector<uint32_t>{5});
  const TorvoCache& cache = ds->index_cache();
  // Taken after the first load has filled the cache. If the three calls that follow added an entry
  // or missed once, the comparisons at the end would fail.
  const uint64_t entries = cache.entry_count(), misses = cache.misses();
  ASSERT_OK_AND_ASSIGN(auto reuse, dsindex::get_frag_reuse_index(*ds));
  ASSERT_TRUE(reuse);
  // Fragment 5 takes the rows of fragment 0 first and then those of fragment 1, so row 3 of
  // fragment 1 lands at 10 + 3 = 13.
  EXPECT_EQ(reuse->remap_row_addr(make_row_addr(1, 3)), make_row_addr(5, 13));
  ASSERT_OK_AND_ASSIGN(auto statistics, dsindex::frag_reuse_statistics(*ds));
  EXPECT_EQ(statistics, R"({"num_versions":1})");
  ASSERT_OK(load_indices(*ds));
  EXPECT_EQ(cache.entry_count(), entries);
  EXPECT_EQ(cache.misses(), misses);
}

TEST(SystemIndices, ReuseDetailsInlineAndInAFile) {
  SmallTable table("reuse");
  auto base = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
  // The short list fits inside the index record. The 300,000 address bytes of the second list do
  // not and go to a file of their own. The loader has to return equal versions from either place.
  std::vector<FragReuseVersion> small = {{2, {{"x", {{1, 10, 1}}, {{4, 9, 0}}}}}};
  std::vector<FragReuseVersion> large = {{3, {{std::string(300000, 'r'), {{1, 1, 0}}, {}}}}};
  // The old record gets a recognizable value in these fields so that anything carried over shows
  // up in the new one. Of them, only the layout version may reappear.
  base.index_version = 2;
  base.created_at = std::chrono::system_clock::time_point(std::chrono::seconds(9));
  base.files = std::vector<table::IndexFile>{{"details.binpb", 300010}};
  base.base_id = 3;
  base.fields = {7};
  for (const auto& versions : {small, large}) {
    auto entry = build_frag_reuse_index(*table.t.store, table.ds->base(), base, versions, {},
                                        base.dataset_version);
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    EXPECT_NE(entry->uuid, base.uuid);
    // A new record of its own: only the layout version comes over from the one it replaces.
    EXPECT_EQ(entry->index_version, 2);
    ASSERT_TRUE(entry->created_at.has_value());
    EXPECT_GT(*entry->created_at, *base.created_at);
    EXPECT_FALSE(entry->files.has_value());
    EXPECT_FALSE(entry->base_id.has_value());
    EXPECT_TRUE(entry->fields.empty());
    auto details = load_frag_reuse_index_details(*table.t.store, table.ds->base(), *entry);
    ASSERT_TRUE(details.has_value()) << details.error().to_string();
    EXPECT_EQ((*details)->versions, versions);
  }
  auto foreign = base;
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url("/torvo.table.BTreeIndexDetails");
  foreign.index_details = any;
  expect_error(load_frag_reuse_index_details(*table.t.store, table.ds->base(), foreign),
               TorvoErrorKind::kIndex, "Index details is not for the fragment reuse index");
  expect_error(load_mem_wal_index_details(foreign), TorvoErrorKind::kIndex,
               "Index details is not for the MemWAL index, but /torvo.table.BTreeIndexDetails");
}

// Details of up to 204,800 encoded bytes stay in the record; one byte more goes to the file.
TEST(SystemIndices, ReuseDetailsMoveToTheirFileOneBytePastTheInlineLimit) {
  SmallTable table("reuse_limit");
  auto base = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
  auto versions_of = [](size_t n) {
    return std::vector<FragReuseVersion>{{3, {{std::string(n, 'r'), {}, {}}}}};
  };
  // The address bytes that bring the encoded version list to the given size.
  auto bytes_for = [](uint64_t encoded) {
    // One more address byte adds one byte to the encoded size as long as the length prefixes keep
    // their width, so the search starts 20 bytes below the target and steps up to it. An exact
    // match is the one way out of the loop: the bytes added around the addresses must come to no
    // more than 20.
    for (size_t n = encoded - 20;; ++n) {
      table::pb::FragmentReuseIndexDetails::InlineContent content;
      auto* version = content.add_versions();
      version->set_dataset_version(3);
      version->add_groups()->set_changed_row_addrs(std::string(n, 'r'));
      if (content.ByteSizeLong() == encoded) return n;
    }
  };
  for (const uint64_t encoded : {204800u, 204801u}) {
    SCOPED_TRACE(encoded);
    const auto versions = versions_of(bytes_for(encoded));
    auto entry = build_frag_reuse_index(*table.t.store, table.ds->base(), base, versions, {},
                                        base.dataset_version);
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    table::pb::FragmentReuseIndexDetails details;
    ASSERT_TRUE(details.ParseFromString(entry->index_details->value()));
    // The limit is inclusive: 204,800 bytes are kept in the record and 204,801 are not. The size
    // recorded for the file equals the size of the encoded version list, so the file holds that
    // list with nothing around it.
    EXPECT_EQ(details.has_inline_(), encoded == 204800u);
    if (details.has_external_file()) {
      EXPECT_EQ(details.external_file().offset(), 0u);
      EXPECT_EQ(details.external_file().size(), encoded);
    }
    auto loaded = load_frag_reuse_index_details(*table.t.store, table.ds->base(), *entry);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ((*loaded)->versions, versions);
  }
}

// Reuse details whose version list has a field of the wrong wire type are damaged, inline or in
// their file, and say where; a field the record does not define is passed over.
TEST(SystemIndices, ReuseDetailsOfTheWrongWireTypeAreRefused) {
  SmallTable table("reuse_wire");
  auto base = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
  const std::string bad_versions("\x08\x05", 2);  // versions as a varint
  // A version (dataset_version 7) carrying field 2, which no version defines.
  const std::string unknown_field("\x0A\x04\x08\x07\x10\x01", 6);
  const std::string wire = "invalid wire type: Varint (expected LengthDelimited)";
  struct Case {
    const char* name;
    bool in_file;
    std::string content;  // the InlineContent bytes
    std::string error;    // "" when it loads
  };
  const Case cases[] = {
      {"inline, wrong wire type", false, bad_versions,
       "InlineContent.versions: FragmentReuseIndexDetails.content: " + wire},
      {"in the file, wrong wire type", true, bad_versions, "InlineContent.versions: " + wire},
      {"inline, unknown field", false, unknown_field, ""},
      {"in the file, unknown field", true, unknown_field, ""},
  };
  // Large enough to be written to the details file.
  std::vector<FragReuseVersion> large = {{3, {{std::string(300000, 'r'), {{1, 1, 0}}, {}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty version list yields an entry with inline details and the large one yields an entry
    // with a details file; both serve as shells whose content is replaced below.
    auto entry = build_frag_reuse_index(*table.t.store, table.ds->base(), base,
                                        c.in_file ? large : std::vector<FragReuseVersion>{}, {},
                                        base.dataset_version);
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    if (c.in_file) {
      const auto file = table.ds->base()
                            .child("_indices")
                            .child(table::uuid_to_string(entry->uuid))
                            .child("details.binpb");
      table::pb::FragmentReuseIndexDetails details;
      ASSERT_TRUE(details.ParseFromString(entry->index_details->value()));
      ASSERT_TRUE(details.has_external_file());
      // The recorded size has to follow the new content, since the loader reads the recorded
      // range; the old size would point far past the end of the few bytes written.
      details.mutable_external_file()->set_size(c.content.size());
      ASSERT_TRUE(table.t.store
                      ->put(file, std::span(reinterpret_cast<const uint8_t*>(c.content.data()),
                                            c.content.size()))
                      .has_value());
      auto any = std::make_shared<google::protobuf::Any>(*entry->index_details);
      any->set_value(details.SerializeAsString());
      entry->index_details = any;
    } else {
      auto any = std::make_shared<google::protobuf::Any>(*entry->index_details);
      // Frames the inline content by hand: a tag byte, one length byte, then the content. A single
      // length byte is enough below 128 bytes, and the contents used here have 6 at most.
      any->set_value(std::string(1, '\x0A') + static_cast<char>(c.content.size()) + c.content);
      entry->index_details = any;
    }
    auto loaded = load_frag_reuse_index_details(*table.t.store, table.ds->base(), *entry);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      ASSERT_EQ((*loaded)->versions.size(), 1u);
      EXPECT_EQ((*loaded)->versions[0].dataset_version, 7u);
      // The version number survives next to the unknown field, which is dropped without being
      // taken for a group.
      EXPECT_TRUE((*loaded)->versions[0].groups.empty());
      continue;
    }
    expect_error(loaded, TorvoErrorKind::kIO, c.error);
  }
}

// Details stored at an offset inside a larger file: exactly the recorded range is read.
TEST(SystemIndices, ReuseDetailsFileIsReadOnlyInItsRange) {
  SmallTable table("reuse_range");
  auto base = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
  std::vector<FragReuseVersion> large = {{3, {{std::string(300000, 'r'), {{1, 1, 0}}, {}}}}};
  auto entry = build_frag_reuse_index(*table.t.store, table.ds->base(), base, large, {},
                                      base.dataset_version);
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  const auto dir = table.ds->base().child("_indices").child(table::uuid_to_string(entry->uuid));
  auto content = table.t.store->read_one_all(dir.child("details.binpb"));
  ASSERT_TRUE(content.has_value());
  // Filler on both sides, 1,000 bytes before and 5,000 after. Reading from the start or on to the
  // end would hand these bytes to the parser along with the details.
  const std::string head(1000, '\x7f');
  const std::string tail(5000, '\x7f');
  std::string padded = head;
  padded.append(reinterpret_cast<const char*>(content->data()), content->size());
  padded += tail;
  ASSERT_TRUE(table.t.store
                  ->put(dir.child("padded.binpb"),
                        std::span(reinterpret_cast<const uint8_t*>(padded.data()), padded.size()))
                  .has_value());
  table::pb::FragmentReuseIndexDetails details;
  ASSERT_TRUE(details.ParseFromString(entry->index_details->value()));
  ASSERT_TRUE(details.has_external_file());
  // Path and offset change while the size stays as recorded, because the details themselves are
  // the same bytes in another place.
  details.mutable_external_file()->set_path("padded.binpb");
  details.mutable_external_file()->set_offset(head.size());
  auto any = std::make_shared<google::protobuf::Any>(*entry->index_details);
  any->set_value(details.SerializeAsString());
  entry->index_details = any;

  const uint64_t before = table.t.store->io_stats().read_bytes;
  auto loaded = load_frag_reuse_index_details(*table.t.store, table.ds->base(), *entry);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ((*loaded)->versions, large);
  // Equal versions alone would not rule out reading the whole file and cutting out the range. The
  // byte count does: that would have cost 6,000 bytes more.
  EXPECT_EQ(table.t.store->io_stats().read_bytes - before, content->size());
}

// Restoring writes the old contents as a new version, but the highest fragment id ever used must
// not go back. The test checks which values come from the restored version and which from the
// current one.
TEST(Restore, EarlierVersionBecomesTheNext) {
  SmallTable table("restore");
  auto v2 = table.ds;
  // Version 3 adds a third fragment, id 2, which version 2 does not have. After the restore the
  // fragment is gone, but its id still counts as used, so a later append does not give it out
  // again.
  ASSERT_TRUE(table.t.append({mixed_batch(20, 10)}).has_value());
  auto current = *table.t.open();
  auto handler = table::commit_handler_for_scheme(table.t.store->scheme);
  ManifestWriteOptions config{.timestamp =
                                 std::chrono::system_clock::time_point(std::chrono::seconds(9))};
  auto restored = restore_manifest(*table.t.store, *handler, current->base(), 2, config, "r.txn",
                                   current->manifest());
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(ids_of(*restored->manifest.fragments), ids_of(*v2->manifest().fragments));
  EXPECT_EQ(restored->manifest.max_fragment_id, current->manifest().max_fragment_id);
  EXPECT_EQ(restored->manifest.transaction_file, "r.txn");
  // The 9 seconds of the configured time, in nanoseconds.
  EXPECT_EQ(restored->manifest.timestamp_nanos, 9000000000u);
  EXPECT_FALSE(restore_manifest(*table.t.store, *handler, current->base(), 42, config, "r.txn",
                                current->manifest())
                   .has_value());

  // The larger fragment-id maximum of the two versions stays; an absent one gives way.
  const auto recorded = v2->manifest().max_fragment_id;
  struct Case {
    std::optional<uint32_t> current_max;
    std::optional<uint32_t> restored_max;
  };
  // 20 lies above the maximum of version 2 and wins; 0 does not, so the restored version's own
  // value stays; an absent current maximum does not erase it either.
  const Case cases[] = {{20, 20}, {0, recorded}, {std::nullopt, recorded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current_max.value_or(UINT32_MAX));
    auto now = current->manifest();
    now.max_fragment_id = c.current_max;
    // Marks the current manifest so that a tag taken from the wrong side would be noticed. The
    // result has the tag and the reader flags of version 2; the current manifest lends its
    // fragment-id maximum.
    now.tag = "now";
    auto back =
        restore_manifest(*table.t.store, *handler, current->base(), 2, config, "r.txn", now);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->manifest.max_fragment_id, c.restored_max);
    EXPECT_EQ(back->manifest.tag, v2->manifest().tag);
    EXPECT_EQ(back->manifest.reader_feature_flags, v2->manifest().reader_feature_flags);
  }
}

// Stored details are read by the wire rules: inline content seen twice merges, a field the
// reader does not know is skipped, a digest of only its id counts no rows, and a field of the
// wrong wire type or no content at all is refused.
TEST(SystemIndices, ReuseDetailsFollowTheWireRules) {
  SmallTable table("reuse-wire");
  using Pb = table::pb::FragmentReuseIndexDetails;
  auto inline_of = [](std::vector<uint64_t> versions) {
    Pb message;
    // Asking for the mutable inline content marks it as present even when no version is added.
    // That is why "inline without versions" loads as an empty list, whereas no bytes at all,
    // tested at the end, counts as having no content.
    auto* content = message.mutable_inline_();
    for (uint64_t v : versions) {
      auto* version = content->add_versions();
      version->set_dataset_version(v);
      auto* group = version->add_groups();
      group->set_changed_row_addrs("ab");
      group->add_old_fragments()->set_id(4);
    }
    return message.SerializeAsString();
  };
  // Version {dataset_version: 6, field 2: 9}: inline(1) { versions(1) { 08 06 10 09 } }.
  const std::string unknown_field("\x0a\x06\x0a\x04\x08\x06\x10\x09", 8);
  // Group whose old_fragments (field 2) is a fixed 64-bit value.
  const std::string wrong_wire(
      "\x0a\x0f\x0a\x0d\x08\x01\x1a\x09\x11\x01\x02\x03\x04\x05\x06\x07\x08", 17);
  auto load = [&](const std::string& bytes) {
    auto entry = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
    auto any = std::make_shared<google::protobuf::Any>();
    any->set_type_url(std::string(kFragReuseDetailsUrl));
    any->set_value(bytes);
    entry.index_details = any;
    return load_frag_reuse_index_details(*table.t.store, table.ds->base(), entry);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<uint64_t> versions;
  };
  // Protobuf lets two encoded messages be joined end to end: the inline parts merge and their
  // version lists are appended, so {3} and {5, 7} read as {3, 5, 7} and the second part does not
  // replace the first.
  const std::vector<Case> cases = {
      {"inline without versions", inline_of({}), {}},
      {"inline twice", inline_of({3}) + inline_of({5, 7}), {3, 5, 7}},
      {"unknown field of a version", unknown_field, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto details, load(c.bytes));
    std::vector<uint64_t> got;
    for (const auto& v : details->versions) got.push_back(v.dataset_version);
    EXPECT_EQ(got, c.versions);
    for (const auto& v : details->versions) {
      if (v.groups.empty()) continue;
      EXPECT_EQ(v.groups[0].changed_row_addrs, "ab");
      ASSERT_EQ(v.groups[0].old_frags.size(), 1u);
      EXPECT_EQ(v.groups[0].old_frags[0].id, 4u);
      // The digest was written with nothing but its id, so both row counts must read as zero and
      // not as an error.
      EXPECT_EQ(v.groups[0].old_frags[0].physical_rows, 0u);
      EXPECT_EQ(v.groups[0].old_frags[0].num_deleted_rows, 0u);
    }
  }
  auto wrong = load(wrong_wire);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("old_fragments"), std::string::npos)
      << wrong.error().to_string();
  expect_error(load(""), TorvoErrorKind::kIndex, "Index details content is not found");
}

TEST(FragReuseEntry, CompactionsChainOldestFirstWhateverTheMergeOrder) {
  SmallTable table("reuse-order");
  auto blank = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {});
  // Version 7's compaction rewrote fragment 1 into 2; version 9's rewrote 2 into 3.
  std::vector<FragReuseVersion> merged = {{9, {{"", {{2, 1, 0}}, {{3, 1, 0}}}}},
                                          {9, {{"", {{4, 1, 0}}, {{5, 1, 0}}}}},
                                          {7, {{"", {{1, 1, 0}}, {{2, 1, 0}}}}}};
  ASSERT_OK_AND_ASSIGN(auto entry, build_frag_reuse_index(*table.t.store, table.ds->base(), blank,
                                                          merged, {}, blank.dataset_version));
  ASSERT_OK_AND_ASSIGN(auto details,
                       load_frag_reuse_index_details(*table.t.store, table.ds->base(), entry));
  // The list went in as 9, 9, 7 and is stored as 7, 9, 9. The two entries of version 9 keep the
  // order they were given in, first the one that rewrote fragment 2, then the one that rewrote 4.
  ASSERT_EQ(details->versions.size(), 3u);
  EXPECT_EQ(details->versions[0].dataset_version, 7u);
  EXPECT_EQ(details->versions[1].groups[0].old_frags[0].id, 2u);
  EXPECT_EQ(details->versions[2].groups[0].old_frags[0].id, 4u);
  RoaringBitmap bitmap;
  bitmap.add(1);
  bitmap.add(4);
  // With the oldest first, fragment 1 becomes 2 and then 3, and 4 becomes 5. Were version 9
  // applied before version 7, fragment 1 would stop at 2, a fragment that is already gone.
  ASSERT_OK(remap_fragment_bitmap(*details, bitmap));
  std::vector<uint32_t> ids(bitmap.begin(), bitmap.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5}));
}

// When a commit has to be rebased onto a newer version, `finish` rebuilds the system index entries
// it carries. The test goes through a compaction, index creations and a Mem-WAL entry, putting the
// concurrent entries into the context by hand.
TEST(RebaseFinish, SystemIndicesOfIndexCreationAndCompaction) {
  SmallTable table("finish");
  auto store = table.t.store;
  auto base_path = table.ds->base();
  auto blank = index_entry(std::string(table::kFragReuseIndexName), 9, {}, {}, /*version=*/0);
  auto reuse_of = [&](std::vector<uint64_t> versions) {
    std::vector<FragReuseVersion> list;
    for (auto v : versions) {
      const auto kept = optimize::encode_row_addrs({make_row_addr(static_cast<uint32_t>(v), 0)});
      // Version v rewrites fragment v into v + 100 and keeps its one row, so both the version and
      // the fragments it touched can be read off any result.
      list.push_back({v, {{kept, {{v, 1, 0}}, {{v + 100, 1, 0}}}}});
    }
    return *build_frag_reuse_index(*store, base_path, blank, list, {}, blank.dataset_version);
  };
  auto newest = table.commit_indices({reuse_of({1})});
  auto versions_of = [&](const IndexMetadata& entry) {
    std::vector<uint64_t> out;
    auto details = load_frag_reuse_index_details(*store, base_path, entry);
    EXPECT_TRUE(details.has_value());
    for (const auto& v : (*details)->versions) out.push_back(v.dataset_version);
    return out;
  };

  // A compaction's reuse index keeps only versions the concurrent one still needs.
  auto own = reuse_of({3, 5, 8});
  struct Case {
    std::vector<uint64_t> concurrent;
    std::vector<uint64_t> kept;
  };
  // With 5 and 6 concurrent, the oldest one still needed is 5, so the compaction's own 3 goes
  // while 5 and 8 stay. With an empty concurrent entry, only its newest version, 8, remains.
  for (const auto& c : std::vector<Case>{{{5, 6}, {5, 8}}, {{}, {8}}}) {
    auto ctx = RebaseContext::create(
        *newest, Transaction::create(newest->version(), op::Rewrite{{}, {}, own}), nullptr);
    ASSERT_TRUE(ctx.has_value());
    ctx->frag_reuse_conflicts.push_back(reuse_of(c.concurrent));
    // `finish` consumes the context, which is why each case creates a new one.
    auto done = std::move(*ctx).finish(*newest);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(versions_of(*done->as<op::Rewrite>()->frag_reuse_index), c.kept);
    // Rebuilt against the newest version, the entry says so.
    EXPECT_EQ(done->as<op::Rewrite>()->frag_reuse_index->dataset_version, newest->version());
  }

  // Index creation: concurrent reuse entries' newest versions are merged in (stored oldest
  // first), and the newest version's system entries are swept into the removed list.
  auto ctx = RebaseContext::create(
      *newest, Transaction::create(newest->version(), op::CreateIndex{{reuse_of({2})}, {}}),
      nullptr);
  ASSERT_TRUE(ctx.has_value());
  ctx->frag_reuse_conflicts = {reuse_of({4, 9}), reuse_of({7})};
  auto done = std::move(*ctx).finish(*newest);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  const auto& created = *done->as<op::CreateIndex>();
  ASSERT_EQ(created.new_indices.size(), 1u);
  // Of the concurrent entries {4, 9} and {7} only the newest version is taken, 9 and 7, and joined
  // to the entry's own 2; 4 is left out. Coverage is rebuilt to match and names the fragments
  // these versions wrote: 102, 107 and 109.
  EXPECT_EQ(versions_of(created.new_indices[0]), (std::vector<uint64_t>{2, 7, 9}));
  EXPECT_EQ(covered(created.new_indices[0]), (std::vector<uint32_t>{102, 107, 109}));
  EXPECT_EQ(created.new_indices[0].dataset_version, newest->version());
  ASSERT_EQ(created.removed_indices.size(), 1u);
  // The transaction itself removed nothing. The entry swept in is the one that `newest` was
  // committed with, so the rebuilt entry replaces it and does not stand beside it.
  EXPECT_EQ(created.removed_indices[0].name, table::kFragReuseIndexName);

  // A creation that lists a second fragment-reuse entry commits one: the first's, rebuilt.
  auto twice = RebaseContext::create(
      *newest,
      Transaction::create(newest->version(), op::CreateIndex{{reuse_of({2}), reuse_of({4})}, {}}),
      nullptr);
  ASSERT_TRUE(twice.has_value());
  twice->frag_reuse_conflicts = {reuse_of({7})};
  auto once = std::move(*twice).finish(*newest);
  ASSERT_TRUE(once.has_value()) << once.error().to_string();
  const auto& listed = once->as<op::CreateIndex>()->new_indices;
  ASSERT_EQ(listed.size(), 1u);
  // Version 4 of the second listed entry does not appear: the result holds the first entry's 2 and
  // the concurrent 7.
  EXPECT_EQ(versions_of(listed[0]), (std::vector<uint64_t>{2, 7}));

  // Mem-WAL generations committed concurrently are folded into the new entry.
  MemWalIndexDetails details;
  details.merged_generations = {{uuid_of(1), 5}};
  auto wal = *new_mem_wal_index(1, std::move(details));
  auto wal_ctx = RebaseContext::create(
      *newest, Transaction::create(newest->version(), op::CreateIndex{{wal}, {}}), nullptr);
  ASSERT_TRUE(wal_ctx.has_value());
  // One generation for a key the new entry already has, lower than its own, and one for a key it
  // lacks. The 5 stays ahead of the concurrent 3, and the second key comes in with its 4.
  wal_ctx->concurrent_merged_generations = {{uuid_of(1), 3}, {uuid_of(2), 4}};
  auto wal_done = std::move(*wal_ctx).finish(*newest);
  ASSERT_TRUE(wal_done.has_value()) << wal_done.error().to_string();
  auto merged = load_mem_wal_index_details(wal_done->as<op::CreateIndex>()->new_indices[0]);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->merged_generations,
            (std::vector<MergedGeneration>{{uuid_of(1), 5}, {uuid_of(2), 4}}));
}

TEST(NewerTransactions, EveryLaterVersionWithItsTransaction) {
  SmallTable table("newer");
  // Version 1 is the table after its first append. The fixture's second append and the one below
  // make versions 2 and 3, and these are the two that come back, in ascending order.
  auto v1 = *table.ds->checkout_version(1);
  ASSERT_TRUE(table.t.append({mixed_batch(20, 5)}).has_value());
  auto newer = newer_transactions(*v1);
  ASSERT_TRUE(newer.has_value()) << newer.error().to_string();
  EXPECT_EQ(newer->latest->version(), 3u);
  ASSERT_EQ(newer->transactions.size(), 2u);
  EXPECT_EQ(newer->transactions[0].first, 2u);
  EXPECT_EQ(newer->transactions[1].first, 3u);
  const auto* appended = newer->transactions[1].second->as<op::Append>();
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(ids_of(appended->fragments), std::vector<uint64_t>{2});

  auto latest = *table.t.open();
  auto none = newer_transactions(*latest);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->transactions.empty());
  // With nothing newer, the dataset passed in is itself returned as the latest, not a second
  // opening of the same version.
  EXPECT_EQ(none->latest.get(), latest.get());

  // A version written without any transaction can't be checked against.
  table.ds = latest;
  // Builds on version 3, set just above, and writes version 4 with an empty index list. `latest`
  // is still at 3, so the call below has to look at version 4 and finds no transaction to compare
  // with.
  table.commit_indices({});
  expect_error(newer_transactions(*latest), TorvoErrorKind::kInternal,
               "Dataset version 4 does not have a transaction file");
}

}  // namespace
}  // namespace torvo::commit
