#include "torvo/dataset/write/merge_insert/column_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/arrow/array.h"
#include "torvo/dataset/scan/gated_reads_test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

using testing::TestTable;

// New scores for every row of a table of three fragments of four rows (ids 0 to 11): the
// source's row i holds id i and score 100 + i, and replaces the row at its address.
struct Update {
  arrow::RecordBatch source;
  std::vector<uint32_t> rows;
  std::vector<uint64_t> addrs;
};

Update every_row(const std::vector<uint64_t>& fragment_ids) {
  std::vector<int64_t> ids;
  std::vector<double> scores;
  Update u;
  for (uint32_t i = 0; i < 4 * fragment_ids.size(); ++i) {
    ids.push_back(i);
    scores.push_back(100.0 + i);
    u.rows.push_back(i);
    u.addrs.push_back((fragment_ids[i / 4] << 32) | (i % 4));
  }
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("score", arrow::DataType::float64(), true)});
  u.source = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::Float64Array::from_values(scores)});
  return u;
}

// The fragments are rewritten side by side: each one's first data-file read waits for the
// others', and the rewrite finishes only if all three wait together.
TEST(ColumnUpdateTest, FragmentsAreRewrittenTogether) {
  TestTable table = testing::memory_table("column_update");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 12)}, 4).has_value());
  auto gated = std::make_shared<scan::GatedFirstReads>(table.store->inner, 3);
  TestTable view = table;
  view.store = std::make_shared<io::ObjectStore>(*table.store);
  view.store->inner = gated;
  view.session = Session::make_default();
  auto ds = view.open().value();
  std::vector<uint64_t> fragment_ids;
  for (const auto& f : *ds->manifest().fragments) fragment_ids.push_back(f.id);
  ASSERT_EQ(fragment_ids.size(), 3u);
  const Update u = every_row(fragment_ids);
  gated->arm();
  auto done = update_matched_columns(ds, u.source, u.rows, u.addrs, {"id"});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(gated->gave_up(), 0);
  EXPECT_EQ(gated->most_waiting(), 3);
  ASSERT_EQ(done->fragments.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done->fragments[i].id, fragment_ids[i]);  // in id order, however they finished
    EXPECT_EQ(done->fragments[i].files.size(), 2u);
  }
  EXPECT_EQ(done->files_written, 3u);
}

// A row address naming a fragment the version lacks ends the update with the fragment's id and
// the version it was looked for in.
TEST(ColumnUpdateTest, AMissingFragmentEndsTheUpdate) {
  TestTable table = testing::memory_table("column_update_missing");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 12)}, 4).has_value());
  auto ds = table.open().value();
  const Update u = every_row({0, 1, 9});
  auto done = update_matched_columns(ds, u.source, u.rows, u.addrs, {"id"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_EQ(done.error().message(),
            fmt::format("Got non-existent fragment id from merge result: 9 (uri={}, version={}, "
                        "manifest={}, branch=main)",
                        ds->uri(), ds->version(), ds->location().path.as_str()));
}

// A pool too small for any fragment's values still rewrites every fragment, one at a time.
TEST(ColumnUpdateTest, GroupsLargerThanThePoolRunAlone) {
  TestTable table = testing::memory_table("column_update_pool");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 12)}, 4).has_value());
  auto ds = table.open().value();
  const Update u = every_row({0, 1, 2});
  ::setenv("TORVO_MEM_POOL_SIZE", "1", 1);
  auto done = update_matched_columns(ds, u.source, u.rows, u.addrs, {"id"});
  ::unsetenv("TORVO_MEM_POOL_SIZE");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->fragments.size(), 3u);
}

}  // namespace
}  // namespace torvo
