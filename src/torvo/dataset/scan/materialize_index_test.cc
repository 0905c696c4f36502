/*
 * Runs MaterializeIndexExec over small in-memory tables with canned index answers, and compares
 * the row ids, batch sizes, errors and display texts with expected values. make_table writes the
 * fragments and keeps a model row for each stored row. A test then picks ids, registers them with
 * a FixedLoader under "idx", the name search() asks for, and drains the node with run(). The node
 * shares the loader, so replacing the entry changes what the next execution or poll finds.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/index_stubs_test_util.h"
#include "torvo/dataset/scan/materialize_index_exec.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

using SearchKind = index::SearchResult::Kind;

// One non-null "id" column counting up from `first`: ids_batch(12, 9) holds 12 to 20.
arrow::RecordBatch ids_batch(int64_t first, int64_t n) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) b.append(first + i);
  return arrow::RecordBatch::make(
             arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)}),
             {b.finish().value()})
      .value();
}

// A dataset together with a model of its rows, from which expected answers are worked out without
// asking the node.
struct Table {
  testing::TestTable table = testing::memory_table("mat");
  // Opened after the deletions, so its manifest carries them.
  std::shared_ptr<Dataset> dataset;
  // Per stored row in fragment and offset order: its address, its id, whether it is live.
  struct Row {
    // The two are equal unless the table has stable row ids.
    uint64_t addr, id;
    bool live;
  };
  // Deleted rows keep their place here, so an index into this vector is the row's position in the
  // table as written.
  std::vector<Row> rows;
};

// Fragments of `sizes` rows, then deletions (fragment index, offsets).
Table make_table(const std::vector<int>& sizes,
                 const std::vector<std::pair<size_t, std::vector<uint32_t>>>& deletions,
                 bool stable) {
  Table t;
  // Set before the first append, so that every fragment is written under the same id scheme.
  t.table.stable_row_ids = stable;
  int64_t next = 0;
  // One append per size: the tests count on getting one fragment for each entry.
  for (int n : sizes) {
    EXPECT_TRUE(t.table.append({ids_batch(next, n)}).has_value());
    next += n;
  }
  // This snapshot predates the deletions and is kept open through them, as `fragments` refers into
  // its manifest.
  auto first = t.table.open().value();
  const auto& fragments = *first->manifest().fragments;
  uint64_t i = 0;
  for (const auto& f : fragments) {
    for (uint64_t off = 0; off < *f.physical_rows; ++off, ++i) {
      uint64_t addr = make_row_addr(static_cast<uint32_t>(f.id), static_cast<uint32_t>(off));
      // A stable id is the running position over all fragments. With sizes 12, 9 and 15, offset 2
      // of the second fragment has i = 12 + 2 = 14.
      t.rows.push_back({addr, stable ? i : addr, true});
    }
  }
  for (const auto& [index, offsets] : deletions) {
    EXPECT_TRUE(t.table.delete_rows(fragments[index].id, offsets).has_value());
    size_t start = 0;
    // Skips the rows of the earlier fragments: for index 2 of sizes 12, 9 and 15 start is 21, so
    // offset 14 marks rows[35], the last one.
    for (size_t k = 0; k < index; ++k) start += *fragments[k].physical_rows;
    for (uint32_t off : offsets) t.rows[start + off].live = false;
  }
  t.dataset = t.table.open().value();
  return t;
}

using E = index::ScalarIndexExpr;
// A single index search. Its predicate does not affect the expected ids, which come from whatever
// FixedIndex the test registers.
index::ScalarIndexExprRef search() {
  return std::make_shared<const E>(
      E{index::ScalarIndexSearch{"id", "idx", index::SargableQuery::is_null(), false}});
}

// The ids of all batches joined in stream order, and the row count of each batch, so that order
// and cutting can be checked apart.
struct Run {
  std::vector<uint64_t> ids;
  std::vector<int64_t> batch_rows;
};

// Executes the node and reads its stream to the end. A failure to start and a failure while
// polling both come back as the error, and ids read before it are dropped.
Result<Run> run(const std::shared_ptr<MaterializeIndexExec>& node, uint64_t batch_size = 8192) {
  sql::PlanExecutionOptions opts;
  opts.skip_summary = true;
  opts.batch_size = batch_size;
  TRY_ASSIGN(auto stream, sql::execute_plan(node, opts));
  Run out;
  while (true) {
    auto next = stream->next();
    // Two levels to tell apart: a missing result is an error, while a result holding an empty
    // optional is the normal end.
    if (!next) return fail(TorvoError::internal(next.error().to_string()));
    if (!*next) break;
    const auto& batch = **next;
    EXPECT_EQ(batch.schema(), row_id_schema());
    out.batch_rows.push_back(batch.num_rows());
    const auto& col = batch.column(0)->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < batch.num_rows(); ++i) out.ids.push_back(col.value(i));
  }
  return out;
}

// Crosses both id schemes with exact, at-most and negated answers, over a scan that leaves out the
// middle fragment.
TEST(MaterializeIndexTest, SelectedLiveRowsOfTheScannedFragments) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    Table t = make_table({12, 9, 15}, {{0, {1, 4}}, {2, {0, 14}}}, stable);
    const auto& all = *t.dataset->manifest().fragments;
    // The scan covers fragments 2 and 0, listed out of key order.
    auto scanned = std::make_shared<const std::vector<table::Fragment>>(
        std::vector<table::Fragment>{all[2], all[0]});
    // Takes the fragment from the address, because a stable id such as 24 does not tell it.
    auto in_scan = [&](const Table::Row& r) {
      auto frag = row_addr_fragment(r.addr);
      return frag == static_cast<uint32_t>(all[0].id) || frag == static_cast<uint32_t>(all[2].id);
    };
    // Every third stored row of every fragment, deleted ones and ones out of the scan included.
    RowAddrTreeMap picked;
    // Picks positions 0, 3, ... 33. Of these 12, 15 and 18 are in the fragment not scanned and 21
    // is deleted, which leaves 0, 3, 6, 9, 24, 27, 30 and 33.
    for (size_t i = 0; i < t.rows.size(); i += 3) picked.insert(t.rows[i].id);

    struct Case {
      const char* name;
      SearchKind kind;
      bool negate;
    };
    // The at-most answer is expected to give the same ids as the exact one: the node passes the
    // candidates on without checking the predicate again.
    for (const Case& c :
         {Case{"exact", SearchKind::kExact, false}, Case{"at most", SearchKind::kAtMost, false},
          Case{"negated", SearchKind::kExact, true}}) {
      SCOPED_TRACE(c.name);
      auto loader = std::make_shared<FixedLoader>();
      loader->by_name["idx"] = std::make_shared<FixedIndex>(c.kind, picked);
      auto expr = c.negate ? std::make_shared<const E>(E{E::Not{search()}}) : search();
      auto node = std::make_shared<MaterializeIndexExec>(t.dataset, expr, scanned, loader);
      std::vector<uint64_t> want;
      for (const auto& r : t.rows) {
        // The inequality flips the membership test for the negated case; the live and in-scan
        // conditions hold either way, so negation must not bring back deleted rows.
        if (r.live && in_scan(r) && picked.contains(r.id) != c.negate) want.push_back(r.id);
      }
      if (!c.negate) {
        std::sort(want.begin(), want.end());
      } else {
        // Block lists go fragment by fragment in the scan's order, with row addresses and with
        // stable row ids alike.
        std::vector<uint64_t> ordered;
        for (uint32_t frag : {static_cast<uint32_t>(all[2].id), static_cast<uint32_t>(all[0].id)}) {
          for (uint64_t id : want) {
            if (row_addr_fragment(id) == frag) ordered.push_back(id);
          }
        }
        want = ordered;
      }
      auto got = run(node, 4).value();
      EXPECT_EQ(got.ids, want);
      // Every batch but the last is full. The last has (n - 1) % 4 + 1 rows, which gives 4, not 0,
      // for a multiple of 4: 8 picked ids come as 4 and 4, the 15 negated ones as 4, 4, 4 and 3.
      for (size_t i = 0; i < got.batch_rows.size(); ++i) {
        EXPECT_EQ(
            got.batch_rows[i],
            static_cast<int64_t>(i + 1 < got.batch_rows.size() ? 4 : (want.size() - 1) % 4 + 1));
      }
      auto metrics = node->metrics().value();
      // The node is new for each case and runs once, and negating the search adds no second one.
      EXPECT_EQ(metrics.sum_by_name("index_comparisons").value_or(0), 1);
    }
  }
}

// Also where the scanned fragments do not record their row counts: a whole fragment less its
// deleted rows is bounded by the rows its data file holds, not by the 2^32 offsets an address
// can name; a whole fragment to enumerate without deletions has no count to go by.
TEST(MaterializeIndexTest, WholeFragmentEntriesListOnlyTheFragmentsRows) {
  for (bool recorded : {true, false}) {
    for (bool deletions : {false, true}) {
      SCOPED_TRACE(std::string(recorded ? "recorded counts" : "unrecorded counts") +
                   (deletions ? ", with deletions" : ", without deletions"));
      Table t = deletions ? make_table({6, 5}, {{0, {2}}}, false) : make_table({6, 5}, {}, false);
      const auto& all = *t.dataset->manifest().fragments;
      RowAddrTreeMap picked;
      // Stored directly as a full selection, so that the entry names the whole fragment instead of
      // listing offsets.
      picked.inner.emplace(static_cast<uint32_t>(all[0].id), FragmentSelection::full());
      picked.insert(make_row_addr(static_cast<uint32_t>(all[1].id), 3));
      auto loader = std::make_shared<FixedLoader>();
      loader->by_name["idx"] = std::make_shared<FixedIndex>(SearchKind::kExact, picked);
      // Listed in reverse: a whole-fragment answer follows the list's order.
      std::vector<table::Fragment> listed{all[1], all[0]};
      if (!recorded) {
        // Clears the counts in the copies given to the node; the dataset's own manifest still has
        // them.
        for (auto& f : listed) f.physical_rows.reset();
      }
      auto scanned = std::make_shared<const std::vector<table::Fragment>>(std::move(listed));
      auto node = std::make_shared<MaterializeIndexExec>(t.dataset, search(), scanned, loader);
      auto got = run(node);
      if (!recorded && !deletions) {
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().to_string().find("Fragment doesn't have physical rows recorded"),
                  std::string::npos);
        continue;
      }
      // Without deletions the second fragment's row 3 comes first, then offsets 0 to 5 of the
      // first fragment. With offset 2 deleted, the answer is in ascending id order instead: 0, 1,
      // 3, 4, 5, then the second fragment's row.
      std::vector<uint64_t> want;
      if (!deletions) want.push_back(make_row_addr(static_cast<uint32_t>(all[1].id), 3));
      for (uint32_t off = 0; off < 6; ++off) {
        if (!deletions || off != 2)
          want.push_back(make_row_addr(static_cast<uint32_t>(all[0].id), off));
      }
      if (deletions) want.push_back(make_row_addr(static_cast<uint32_t>(all[1].id), 3));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->ids, want);
    }
  }
}

TEST(MaterializeIndexTest, CutsTheAnswerToTheBatchSize) {
  Table t = make_table({20000}, {}, false);
  // The end of the range is exclusive, so this is ids 0 to 19999.
  RowAddrTreeMap picked = RowAddrTreeMap::from_range(make_row_addr(0, 0), make_row_addr(0, 20000));
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["idx"] = std::make_shared<FixedIndex>(SearchKind::kExact, picked);
  auto node = std::make_shared<MaterializeIndexExec>(t.dataset, search(),
                                                     t.dataset->manifest().fragments, loader);
  auto got = run(node, 8192).value();
  // Two full batches make 16384 rows, and 20000 - 16384 = 3616 are left.
  EXPECT_EQ(got.batch_rows, (std::vector<int64_t>{8192, 8192, 3616}));
  EXPECT_EQ(got.ids.front(), 0u);
  EXPECT_EQ(got.ids.back(), 19999u);

  // Nothing selected: no batch at all.
  loader->by_name["idx"] = std::make_shared<FixedIndex>(SearchKind::kExact, RowAddrTreeMap());
  // The same node is executed again and sees the new entry, so the index is looked up per
  // execution and not kept from the first.
  EXPECT_TRUE(run(node).value().batch_rows.empty());
}

// The first error ends the stream: polled again, it neither retries nor yields rows, even when
// the index would now load.
TEST(MaterializeIndexTest, TheFirstErrorEndsTheStream) {
  Table t = make_table({4}, {}, false);
  auto loader = std::make_shared<FixedLoader>();
  auto node = std::make_shared<MaterializeIndexExec>(t.dataset, search(),
                                                     t.dataset->manifest().fragments, loader);
  sql::PlanExecutionOptions opts;
  opts.skip_summary = true;
  auto stream = sql::execute_plan(node, opts);
  // Starting succeeds although the loader is still empty: the load happens on the first poll,
  // which is where the error appears.
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  EXPECT_FALSE((*stream)->next().has_value());
  RowAddrTreeMap first_row;
  first_row.insert(t.rows.front().addr);
  // Registered before the second poll, so a stream that retried would now yield one row.
  loader->by_name["idx"] = std::make_shared<FixedIndex>(SearchKind::kExact, first_row);
  auto after = (*stream)->next();
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  // A good result with no batch in it is the end of the stream.
  EXPECT_FALSE(after->has_value());
}

TEST(MaterializeIndexTest, RefusalsAndDisplay) {
  Table t = make_table({4}, {}, false);
  auto loader = std::make_shared<FixedLoader>();
  auto node = std::make_shared<MaterializeIndexExec>(t.dataset, search(),
                                                     t.dataset->manifest().fragments, loader);
  EXPECT_EQ(node->fmt_as(query::exec::DisplayFormatType::kDefault),
            "MaterializeIndex: query=" + search()->to_string());
  EXPECT_EQ(node->fmt_as(query::exec::DisplayFormatType::kTreeRender),
            "MaterializeIndex\nquery=" + search()->to_string());
  const std::string text = node->debug_string();
  EXPECT_TRUE(text.starts_with("MaterializeIndexExec { dataset: Dataset { uri: \"" +
                               t.dataset->uri() + "\", base: \"" + t.dataset->base().as_str() +
                               "\", version: " + std::to_string(t.dataset->version()) +
                               ", cache_num_items: "))
      << text;
  EXPECT_NE(text.find("expr: " + search()->debug_string() + ", fragments: [0], "
                      "properties: PlanProperties { partitioning: "),
            std::string::npos)
      << text;
  // Must be checked before the node is run below, since running registers metrics.
  EXPECT_TRUE(text.ends_with(", metrics: [] }")) << text;
  // With no children to replace, the very same node is returned, not a copy.
  EXPECT_EQ(node->with_new_children({}).value().get(), node.get());
  auto child = node->with_new_children({node});
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().to_string().find("MaterializeIndexExec does not have children"),
            std::string::npos);

  // A failed index load, and a subset answer, end the stream with an error.
  auto gone = run(node);
  // Nothing has been registered in the loader yet, so the lookup of "idx" fails.
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().to_string().find("no index idx"), std::string::npos);
  // An at-least answer may lack matching rows, so its ids could not stand as the whole result. It
  // is refused even when empty.
  loader->by_name["idx"] = std::make_shared<FixedIndex>(SearchKind::kAtLeast, RowAddrTreeMap());
  auto at_least = run(node);
  ASSERT_FALSE(at_least.has_value());
  EXPECT_NE(at_least.error().to_string().find("Support AtLeast in MaterializeIndexExec"),
            std::string::npos);

  // A block list over a fragment whose row count was never recorded.
  table::Fragment unknown = t.dataset->manifest().fragments->front();
  unknown.physical_rows.reset();
  auto ids =
      MaterializeIndexExec::mask_to_row_ids(RowAddrMask::block_list({}), *t.dataset, {unknown});
  // An empty block list selects every row, and without a row count there is no bound to enumerate
  // them to.
  ASSERT_FALSE(ids.has_value());
  EXPECT_NE(ids.error().to_string().find("Fragment doesn't have physical rows recorded"),
            std::string::npos);
}

}  // namespace
}  // namespace torvo::scan
