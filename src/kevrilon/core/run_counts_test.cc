/*
 * Checks remembered per-fragment counts against filtered scans of a real store in a temporary
 * directory. The first test changes one table step by step and compares after each change, the
 * second asks one counter about saved versions out of order, and the third checks how a query
 * treats a fragment subset once the table has moved on. The first two write through a second
 * connection as well, so the counter under test has to notice changes it did not make. Expected
 * values come from scans or counts that do not go through RunCounts.
 */
#include "kevrilon/core/run_counts.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "kevrilon/core/schemas.h"
#include "kevrilon/core/sql_text.h"
#include "kevrilon/core/store.h"
#include "kevrilon/testing/temp_dir.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvodb/query.h"

namespace kevrilon {
namespace {

class RunCountsTest : public testing::TempDirTest {};

// The tests filter on run_id and scan_num alone. Scan 10 gets the native_id "scan=10" and a single
// peak at 110.0.
SpectrumRow spectrum(const std::string& run_id, uint32_t scan) {
  SpectrumRow row;
  row.run_id = run_id;
  row.scan_num = scan;
  row.native_id = "scan=" + std::to_string(scan);
  row.ms_level = 1;
  row.mz = {100.0 + scan};
  row.intensity = {1.0f};
  return row;
}

// Scan numbers run from `first` up to but not including `first + count`: spectra("r0", 10, 2)
// gives scans 10 and 11.
std::vector<SpectrumRow> spectra(const std::string& run_id, uint32_t first, uint32_t count) {
  std::vector<SpectrumRow> rows;
  for (uint32_t s = first; s < first + count; ++s) rows.push_back(spectrum(run_id, s));
  return rows;
}

// The filters for expected results are built here, so the totals and the scans of single fragments
// select rows by the same condition.
std::string run_filter(const std::string& run_id) {
  return "run_id = " + sql_string_literal(run_id);
}

// One core keeps what it learned across every change below, made through it or through another
// connection. After each change its counts and the fragments it names for each run id must be
// what a fresh filtered count and a filtered scan of each fragment find.
TEST_F(RunCountsTest, WhatEachFragmentHoldsFollowsEveryChangeOfTheTable) {
  const std::string path = (dir / "store").string();
  auto kept = StoreCore::open(path);
  ASSERT_TRUE(kept) << kept.error().to_string();
  auto other = StoreCore::open(path);
  ASSERT_TRUE(other) << other.error().to_string();
  const std::string name(kSpectraTable);
  // Looks the table up on each call, so a step run after the drop gets the table made again. The
  // check is EXPECT because ASSERT works only in functions that return void.
  const auto table_of = [&](const StoreCore& core) {
    auto table = spectra_table(core);
    EXPECT_TRUE(table) << table.error().to_string();
    return *table;
  };
  const auto rows_of = [&](std::vector<SpectrumRow> a, const std::vector<SpectrumRow>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Returns the change instead of making it, so the steps can be listed first and run one at a
  // time. The core is held by reference and must outlive the steps, while the rows are moved in.
  const auto write = [](const StoreCore& core, std::vector<SpectrumRow> rows) {
    return [&core, rows = std::move(rows)] { ASSERT_TRUE(write_spectra(core, rows)); };
  };
  const auto remove = [&](std::string filter) {
    return [&, filter = std::move(filter)] { ASSERT_TRUE(table_of(*other)->delete_rows(filter)); };
  };

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The order matters, as each step builds on the rows left by those before it. For r0 the live
  // rows go 3, 4, 4, then 2 once scans 1 and 10 are deleted, and 1 once scan 2 is; compaction
  // keeps that 1, and the table made again holds 5.
  const Step steps[] = {
      {"first run", write(*kept, spectra("r0", 1, 3))},
      {"two runs in one fragment, other connection",
       write(*other, rows_of(spectra("r1", 1, 2), spectra("r0", 10, 1)))},
      {"third run", write(*kept, spectra("r2", 1, 4))},
      {"rows deleted from two fragments", remove("run_id = 'r0' AND scan_num IN (1, 10)")},
      {"a fragment's deletion file replaced", remove("run_id = 'r0' AND scan_num = 2")},
      {"a whole run deleted", remove("run_id = 'r1'")},
      {"compacted",
       [&] {
         ASSERT_TRUE(write_spectra(*other, spectra("r3", 1, 2)));
         auto stats = table_of(*other)->optimize(torvodb::OptimizeRequest{});
         ASSERT_TRUE(stats) << stats.error().to_string();
       }},
      {"dropped, then made again with other rows under the same fragment ids",
       [&] {
         // The drop goes through the other connection, so `kept` still remembers fragments of the
         // old table. An id that comes back must be told apart by its files, or the old counts
         // would be given for the new rows.
         ASSERT_TRUE(other->database().drop_table(name, {}));
         ASSERT_TRUE(write_spectra(*other, rows_of(spectra("r2", 1, 1), spectra("r0", 1, 5))));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // A failed ASSERT inside a step's lambda leaves only that lambda, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    auto fresh = StoreCore::open(path);
    ASSERT_TRUE(fresh);
    const TableHandle truth = table_of(*fresh);
    auto dataset = table_of(*kept)->dataset().get();
    ASSERT_TRUE(dataset);
    // No step writes the run id "r", but the others start with it, so it would show ids being
    // matched by prefix.
    for (const std::string run : {"r0", "r1", "r2", "r3", "r", ""}) {
      SCOPED_TRACE(run);
      auto want = truth->count_rows(run_filter(run));
      ASSERT_TRUE(want) << want.error().to_string();
      // Has to come before the lookups with `read` false below, which expect `kept` to know every
      // fragment of this version already.
      auto got = count_run_rows(*kept, name, run);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *want);

      std::set<uint64_t> holding;
      // Scans one fragment at a time, so a match is tied to that fragment's id. A fragment whose
      // rows of the run are all deleted gives no rows and must not be named.
      for (const torvo::table::Fragment& fragment : *(*dataset)->manifest().fragments) {
        torvo::scan::ScanRequest request;
        request.columns = {"run_id"};
        request.filter = run_filter(run);
        request.fragments = std::vector{fragment};
        auto rows = torvo::scan::scan_all(*dataset, request);
        ASSERT_TRUE(rows) << rows.error().to_string();
        if (rows->num_rows() > 0) holding.insert(fragment.id);
      }
      // Once counted, the fragments are known without reading any; a core that has read none
      // of them does not guess.
      for (const bool read : {false, true}) {
        auto named = kept->run_counts().fragments_holding(name, *dataset, run, read);
        ASSERT_TRUE(named) << named.error().to_string();
        ASSERT_TRUE(named->has_value());
        std::set<uint64_t> named_ids;
        for (const auto& fragment : **named) named_ids.insert(fragment.id);
        EXPECT_EQ(named_ids, holding);
      }
      // `fresh` is opened anew for each step and asked for its run counts only here, without
      // reading. It learns nothing from being asked, so the answer stays nullopt for each run id.
      auto unread = fresh->run_counts().fragments_holding(name, *dataset, run, false);
      ASSERT_TRUE(unread);
      EXPECT_FALSE(unread->has_value());
    }
  }
}

// A counter shown one version and then others out of order, with versions it never saw between
// them (appends, deletes in a known fragment, a compaction), counts each as a filtered scan of
// that version does, and once it has seen a version's fragments it names them without reading.
TEST_F(RunCountsTest, CountsHoldAcrossVersionsSkippedAndVersionsGoneBackTo) {
  const std::string path = (dir / "store").string();
  auto kept = StoreCore::open(path);
  ASSERT_TRUE(kept) << kept.error().to_string();
  auto other = StoreCore::open(path);
  ASSERT_TRUE(other) << other.error().to_string();
  const std::string name(kSpectraTable);
  std::vector<std::shared_ptr<const torvo::Dataset>> versions;
  // Saves the dataset as it is now, so that its version can still be asked about after later
  // commits.
  const auto keep_version = [&] {
    auto table = spectra_table(*other);
    ASSERT_TRUE(table) << table.error().to_string();
    auto dataset = (*table)->dataset().get();
    ASSERT_TRUE(dataset);
    versions.push_back(*dataset);
  };
  const auto remove = [&](const std::string& filter) {
    auto table = spectra_table(*other);
    ASSERT_TRUE(table);
    ASSERT_TRUE((*table)->delete_rows(filter));
  };
  ASSERT_TRUE(write_spectra(*kept, spectra("r0", 1, 3)));
  keep_version();
  // Teaches `kept` the first version only. What follows is written through `other`, and `kept` is
  // not asked again until the loop below.
  ASSERT_TRUE(kept->run_counts().count(name, versions[0], "r0"));
  ASSERT_TRUE(write_spectra(*other, spectra("r1", 1, 2)));
  keep_version();
  remove("run_id = 'r0' AND scan_num = 1");
  keep_version();
  ASSERT_TRUE(write_spectra(*other, spectra("r0", 10, 2)));
  remove("run_id = 'r1' AND scan_num = 2");
  remove("run_id = 'r0' AND scan_num = 2");  // a known fragment's deletion file replaced
  keep_version();
  // Compaction changes which fragments hold the rows but not the rows: r0 has 3 live rows (scans
  // 3, 10 and 11) and r1 has 1, both before and after.
  auto stats = (*spectra_table(*other))->optimize(torvodb::OptimizeRequest{});
  ASSERT_TRUE(stats) << stats.error().to_string();
  keep_version();
  ASSERT_TRUE(write_spectra(*other, spectra("r2", 1, 1)));
  keep_version();
  // keep_version and remove can fail inside their lambdas, and a version not saved would shift the
  // indices used below.
  if (HasFatalFailure()) return;

  const size_t last = versions.size() - 1;
  // Going from 0 to 3 to 2 shows the first fragment with no deletion file, then with scans 1 and 2
  // deleted, then with only scan 1 deleted. Counts remembered by id alone would be wrong at each
  // move; the right totals for r0 are 3, 3 and 2. The last version returns twice, after older ones
  // have replaced what was remembered.
  for (const size_t v : {last, size_t{0}, size_t{3}, size_t{2}, last, size_t{4}, size_t{1}, last}) {
    SCOPED_TRACE("version at " + std::to_string(v));
    const auto& dataset = versions[v];
    for (const std::string run : {"r0", "r1", "r2", ""}) {
      SCOPED_TRACE(run);
      torvo::scan::ScanRequest request;
      request.columns = {"run_id"};
      request.filter = run_filter(run);
      auto want = torvo::scan::scan_all(dataset, request);
      ASSERT_TRUE(want) << want.error().to_string();
      // For the first run id this walks the version's fragments; the run ids after it find the
      // same fragment list and take the remembered counts.
      auto got = kept->run_counts().count(name, dataset, run);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, static_cast<uint64_t>(want->num_rows()));
      auto named = kept->run_counts().fragments_holding(name, dataset, run, false);
      ASSERT_TRUE(named) << named.error().to_string();
      EXPECT_TRUE(named->has_value());
    }
  }
}

// A query given the fragments of one version reads only those at that version, and every
// fragment at any other: a subset learned before a commit never hides the rows it brought.
TEST_F(RunCountsTest, AQueryReadsTheFragmentsGivenOnlyAtTheirVersion) {
  auto core = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(core) << core.error().to_string();
  ASSERT_TRUE(write_spectra(*core, spectra("r0", 1, 3)));
  ASSERT_TRUE(write_spectra(*core, spectra("r1", 1, 2)));
  auto table = spectra_table(*core);
  ASSERT_TRUE(table);
  // Captures `table` by reference, so assigning a newer table to it below changes which version is
  // queried.
  const auto rows_read = [&](const torvodb::FragmentSubset& subset) {
    torvodb::TableQuery request;
    request.fragments = subset;
    auto stream = (*table)->query(request, torvodb::QueryRunOptions{});
    EXPECT_TRUE(stream) << stream.error().to_string();
    int64_t rows = 0;
    while (true) {
      auto item = (*stream)->next();
      EXPECT_TRUE(item);
      if (!item || !*item) return rows;
      rows += (**item).num_rows();
    }
  };
  auto dataset = (*table)->dataset().get();
  ASSERT_TRUE(dataset);
  const auto& fragments = *(*dataset)->manifest().fragments;
  // Each write made one fragment, so fragments[1] is the one with the two rows of r1.
  ASSERT_EQ(fragments.size(), 2u);
  const torvodb::FragmentSubset second{(*dataset)->manifest_ptr(), {fragments[1]}};
  EXPECT_EQ(rows_read(second), 2);
  // An empty subset means no fragments and gives 0 rows; it is not taken as a query without a
  // subset.
  EXPECT_EQ(rows_read({(*dataset)->manifest_ptr(), {}}), 0);
  ASSERT_TRUE(write_spectra(*core, spectra("r2", 1, 4)));
  // Gets the table again so that the query runs at the version with r2, which `second` was not
  // made for. The subset then no longer applies, and the rows read are 3 + 2 + 4 = 9 instead of 2.
  table = spectra_table(*core);
  ASSERT_TRUE(table);
  EXPECT_EQ(rows_read(second), 9);
}

}  // namespace
}  // namespace kevrilon
