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

// The fields a column update reports modified are every field it rewrites, a list's items too,
// the key left out; each rewritten fragment's old file gives them up (-2) and keeps the rest, and
// its new file serves exactly them. Fragments without an updated row are not touched.
TEST(ColumnUpdateTest, RewrittenFieldsAreModifiedAndGivenUpByTheOldFile) {
  TestTable table = testing::memory_table("column_update_fields");
  const arrow::RecordBatch all = testing::mixed_batch(0, 12);  // id 0, name 1, score 2, values 3/4
  ASSERT_TRUE(table.append({all}, 4).has_value());
  auto ds = table.open().value();
  std::vector<uint64_t> fragment_ids;
  for (const auto& f : *ds->manifest().fragments) {
    fragment_ids.push_back(f.id);
    ASSERT_EQ(f.files.size(), 1u);
    ASSERT_EQ(f.files[0].fields, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  }
  ASSERT_EQ(fragment_ids.size(), 3u);
  const struct {
    std::vector<std::string> columns;
    std::vector<size_t> fragments;  // positions in fragment_ids whose rows are updated
    std::vector<uint32_t> modified;
    std::vector<int32_t> old_fields;
  } cases[] = {
      {{"id", "score"}, {0, 1, 2}, {2}, {0, 1, -2, 3, 4}},
      {{"id", "values"}, {1}, {3, 4}, {0, 1, 2, -2, -2}},
      {{"id", "name", "score"}, {0, 2}, {1, 2}, {0, -2, -2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.columns, ",")));
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> columns;
    for (const auto& name : c.columns) {
      for (int i = 0; i < all.num_columns(); ++i) {
        if (all.schema()->fields()[static_cast<size_t>(i)].name() != name) continue;
        fields.push_back(all.schema()->fields()[static_cast<size_t>(i)]);
        columns.push_back(all.column(i));
      }
    }
    const auto source = *arrow::RecordBatch::make(arrow::Schema::make(fields), columns);
    std::vector<uint32_t> rows;
    std::vector<uint64_t> addrs;
    for (size_t f : c.fragments) {
      for (uint32_t offset = 0; offset < 4; ++offset) {
        rows.push_back(static_cast<uint32_t>(4 * f + offset));
        addrs.push_back((fragment_ids[f] << 32) | offset);
      }
    }
    auto done = update_matched_columns(ds, source, rows, addrs, {"id"});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->fields_modified, c.modified);
    EXPECT_EQ(done->files_written, c.fragments.size());
    ASSERT_EQ(done->fragments.size(), c.fragments.size());
    const std::vector<int32_t> new_fields(c.modified.begin(), c.modified.end());
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      const table::Fragment& rewritten = done->fragments[i];
      EXPECT_EQ(rewritten.id, fragment_ids[c.fragments[i]]);
      ASSERT_EQ(rewritten.files.size(), 2u);
      EXPECT_EQ(rewritten.files[0].fields, c.old_fields);
      EXPECT_EQ(rewritten.files[1].fields, new_fields);
    }
  }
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
