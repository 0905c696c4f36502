/*
 * Checks that appended row ids, addresses and versions follow a row's position in its fragment,
 * and that deletions and failed reads do not shift them. Small in-memory batches are fed through a
 * scripted stream into the row-meta and merge wrappers, or passed straight to the per-batch
 * functions, and the resulting columns are compared as lists of optionals so nulls count too. The
 * stream tests depend on call order, because each read advances a running row offset or moves
 * several files forward together.
 */
#include "torvo/dataset/row_meta.h"

#include <gtest/gtest.h>

#include <deque>

#include "torvo/core/system_columns.h"

namespace torvo {
namespace {

// The field is nullable so that std::nullopt entries are legal, and an empty list gives a batch
// with zero rows that still has its column. The result of make is dereferenced unchecked, so a bad
// batch is a mistake in the test itself.
arrow::RecordBatch values_batch(const std::string& name, std::vector<std::optional<int64_t>> v) {
  auto column = arrow::Int64Array::from(v);
  auto schema = arrow::Schema::make({arrow::Field(name, arrow::DataType::int64(), true)});
  return *arrow::RecordBatch::make(schema, {column});
}

// Nulls come back as std::nullopt, so one comparison covers both values and validity. The column
// must exist and hold uint64, as the lookup is dereferenced and cast without a check.
std::vector<std::optional<uint64_t>> u64s(const arrow::RecordBatch& b, std::string_view name) {
  const auto& col = b.column_by_name(name)->as<arrow::UInt64Array>();
  std::vector<std::optional<uint64_t>> out;
  for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.get(i));
  return out;
}

std::vector<std::optional<int64_t>> i64s(const arrow::RecordBatch& b, std::string_view name) {
  const auto& col = b.column_by_name(name)->as<arrow::Int64Array>();
  std::vector<std::optional<int64_t>> out;
  for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.get(i));
  return out;
}

// Batches, or failed reads, in order; a failed read does not stop the stream.
class ListStream final : public file::BatchStream {
 public:
  // Wraps each batch as a successful read, so both constructors feed the same queue.
  explicit ListStream(std::deque<arrow::RecordBatch> batches)
      : items_(batches.begin(), batches.end()) {}
  explicit ListStream(std::deque<Result<arrow::RecordBatch>> items) : items_(std::move(items)) {}
  Result<std::optional<arrow::RecordBatch>> next() override {
    if (items_.empty()) return std::optional<arrow::RecordBatch>();
    auto b = std::move(items_.front());
    // The item leaves the queue before it is tested for failure, so the call after a failed read
    // yields the next item. A wrapper that ends after a failure therefore does so by its own
    // state, not because its input ran dry.
    items_.pop_front();
    if (!b) return fail(std::move(b).error());
    return std::optional<arrow::RecordBatch>(std::move(*b));
  }

 private:
  std::deque<Result<arrow::RecordBatch>> items_;
};

// Reads until the stream reports its end. A failed read is recorded with ADD_FAILURE, since the
// ASSERT macros need a function returning void, and the batches so far are returned; callers check
// the count themselves.
std::vector<arrow::RecordBatch> drain(file::BatchStream& s) {
  std::vector<arrow::RecordBatch> out;
  while (true) {
    auto b = s.next();
    if (!b.has_value()) {
      ADD_FAILURE() << b.error().to_string();
      return out;
    }
    if (!*b) return out;
    out.push_back(std::move(**b));
  }
}

// A row address holds the fragment id in the high 32 bits and the position in the low 32, so
// position 5 of fragment 7 is 7 * 2^32 + 5 = 30064771077.
constexpr uint64_t kFrag7 = uint64_t{7} << 32;

TEST(RowMetaTest, PositionsAreFragmentPositionsAcrossBatches) {
  auto options = std::make_shared<RowMetaOptions>();
  // Positions come from these entries, not from counting rows. The first batch covers entries 0
  // and 1 (positions 5 and 10); the second starts at offset 2 and covers positions 20 and 30.
  options->selection = io::ReadBatchParams::indices({5, 10, 20, 30});
  options->deletion_vector = std::make_shared<const DeletionVector>(DeletionVector::from_set({20}));
  options->with_row_id = true;
  options->with_row_addr = true;
  std::deque<arrow::RecordBatch> input{values_batch("x", {5, 10}), values_batch("x", {20, 30})};
  auto stream = wrap_with_row_meta(std::make_unique<ListStream>(std::move(input)), 7, options);
  auto batches = drain(*stream);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(u64s(batches[0], kRowAddrColumn),
            (std::vector<std::optional<uint64_t>>{kFrag7 | 5, kFrag7 | 10}));
  // Position 20 is deleted, so one row is left. The filter runs after the system columns are
  // appended, which keeps address 30 beside x value 30.
  EXPECT_EQ(u64s(batches[1], kRowAddrColumn), (std::vector<std::optional<uint64_t>>{kFrag7 | 30}));
  // Without a row-id sequence the ids are the addresses.
  EXPECT_EQ(u64s(batches[1], kRowIdColumn), u64s(batches[1], kRowAddrColumn));
  EXPECT_EQ(i64s(batches[1], "x"), (std::vector<std::optional<int64_t>>{30}));
  EXPECT_EQ(batches[1].schema()->field(1).name(), kRowIdColumn);
  EXPECT_EQ(batches[1].schema()->field(2).name(), kRowAddrColumn);
}

TEST(RowMetaTest, VersionsIdsAndNullMode) {
  using table::RowDatasetVersionRun;
  using table::U64Segment;
  // The run lengths 3 and 2 give cumulative ends 3 and 5, and a position takes the first run whose
  // end is greater than it. Position 1 falls under end 3 and gets version 2; position 3 is past
  // that end and gets version 5, as does position 4.
  auto runs = std::make_shared<const RowVersionSequence>(
      RowVersionSequence{{U64Segment(U64Segment::Range{0, 3}), 2},
                         {U64Segment(U64Segment::Range{3, 5}), 5}});
  RowMetaOptions options;
  options.selection = io::ReadBatchParams::indices({1, 3, 4});
  options.last_updated_at_version_sequence = runs;
  options.with_row_last_updated_at_version = true;
  // No created-at sequence is set, so this column is filled with version 1 for each row.
  options.with_row_created_at_version = true;
  // Ids are picked by fragment position: positions 1, 3 and 4 of the range starting at 100 give
  // 101, 103 and 104.
  options.row_id_sequence =
      std::make_shared<const table::RowIdSequence>(table::RowIdSequence::from_range(100, 105));
  options.with_row_id = true;
  auto batch = values_batch("x", {1, 3, 4});
  auto out = add_row_meta_columns(batch, 0, 7, options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(u64s(*out, kRowLastUpdatedAtVersionColumn),
            (std::vector<std::optional<uint64_t>>{2, 5, 5}));
  EXPECT_EQ(u64s(*out, kRowCreatedAtVersionColumn),
            (std::vector<std::optional<uint64_t>>{1, 1, 1}));
  EXPECT_EQ(u64s(*out, kRowIdColumn), (std::vector<std::optional<uint64_t>>{101, 103, 104}));
  EXPECT_EQ(out->num_columns(), 4);

  // Null mode: a deleted row keeps its id and address, everything else turns null.
  options.deletion_vector = std::make_shared<const DeletionVector>(DeletionVector::from_set({3}));
  options.make_deletions_null = true;
  options.with_row_addr = true;
  // The middle row, position 3, is both null on input and deleted. New validity is the old
  // validity combined with the keep mask, so a null stays null whichever side it came from.
  auto nulled = add_row_meta_columns(values_batch("x", {1, std::nullopt, 4}), 0, 7, options);
  ASSERT_TRUE(nulled.has_value()) << nulled.error().to_string();
  EXPECT_EQ(nulled->num_rows(), 3);
  EXPECT_EQ(i64s(*nulled, "x"), (std::vector<std::optional<int64_t>>{1, std::nullopt, 4}));
  // The middle row had version 5 before the deletion, so this null comes from the keep mask, which
  // reaches appended columns as well as the batch's own.
  EXPECT_EQ(u64s(*nulled, kRowLastUpdatedAtVersionColumn),
            (std::vector<std::optional<uint64_t>>{2, std::nullopt, 5}));
  EXPECT_EQ(u64s(*nulled, kRowIdColumn), (std::vector<std::optional<uint64_t>>{101, 103, 104}));
  EXPECT_EQ(u64s(*nulled, kRowAddrColumn),
            (std::vector<std::optional<uint64_t>>{kFrag7 | 1, kFrag7 | 3, kFrag7 | 4}));
  // A sliced column keeps its own offset under the new validity.
  auto sliced = values_batch("x", {0, 1, 2, 3, 4}).slice(1, 3);
  // The slice holds x values 1, 2, 3 with array offset 1, matching positions 1 to 3. The rebuilt
  // validity needs one padding bit in front for that offset; without it the null for position 3
  // would land on the wrong row.
  options.selection = io::ReadBatchParams::Range{1, 4};
  auto nulled_slice = add_row_meta_columns(sliced, 0, 7, options);
  ASSERT_TRUE(nulled_slice.has_value()) << nulled_slice.error().to_string();
  EXPECT_EQ(i64s(*nulled_slice, "x"), (std::vector<std::optional<int64_t>>{1, 2, std::nullopt}));
}

TEST(RowMetaTest, EdgeBatches) {
  RowMetaOptions options;
  options.selection = io::ReadBatchParams::Range{0, 4};
  options.with_row_id = true;
  options.with_row_addr = true;
  options.with_row_created_at_version = true;
  // No rows: every column is still there.
  auto empty = add_row_meta_columns(values_batch("x", {}), 0, 1, options);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 4);
  // Every row deleted: removed, or nulled but for the id and address.
  options.deletion_vector =
      std::make_shared<const DeletionVector>(DeletionVector::from_set({0, 1}));
  auto gone = add_row_meta_columns(values_batch("x", {1, 2}), 0, 1, options);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->num_rows(), 0);
  EXPECT_EQ(gone->num_columns(), 4);
  options.make_deletions_null = true;
  auto nulls = add_row_meta_columns(values_batch("x", {1, 2}), 0, 1, options);
  ASSERT_TRUE(nulls.has_value());
  // Columns are x, _rowid, _rowaddr and the created-at version, so 0 and 3 turn null while 1 and 2
  // keep their values.
  EXPECT_EQ(nulls->column(0)->null_count(), 2);
  EXPECT_EQ(nulls->column(3)->null_count(), 2);
  EXPECT_EQ(nulls->column(1)->null_count() + nulls->column(2)->null_count(), 0);
  // NoDeletions is no deletions; the batch's own columns are shared, not copied.
  options.deletion_vector = std::make_shared<const DeletionVector>(DeletionVector::none());
  auto batch = values_batch("x", {1, 2});
  auto kept = add_row_meta_columns(batch, 0, 1, options);
  ASSERT_TRUE(kept.has_value());
  // With no keep mask the batch is returned without filtering or rebuilding, so the very same
  // array object is expected.
  EXPECT_EQ(kept->column(0).get(), batch.column(0).get());
  // A batch past the selection, and a name already taken.
  EXPECT_FALSE(add_row_meta_columns(batch, 3, 1, options).has_value());
  // The append's own schema error, and the merge's error for batches of other lengths.
  auto clash = add_row_meta_columns(values_batch("_rowid", {1}), 0, 1, options);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), TorvoErrorKind::kArrow) << clash.error().to_string();
  EXPECT_NE(clash.error().to_string().find("Can not append column _rowid on schema"),
            std::string::npos)
      << clash.error().to_string();
  auto uneven = join_batches({values_batch("x", {1, 2}), values_batch("y", {1, 2, 3})});
  ASSERT_FALSE(uneven.has_value());
  EXPECT_NE(uneven.error().to_string().find(
                "Attempt to merge two RecordBatch with different sizes: 2 != 3"),
            std::string::npos)
      << uneven.error().to_string();
}

// The rows of a failed read are unknown, so nothing after it can be placed: the stream ends
// there rather than give the next batch the failed batch's addresses.
TEST(RowMetaTest, FailedInputReadEndsTheStream) {
  constexpr uint64_t kFrag3 = uint64_t{3} << 32;
  auto options = std::make_shared<RowMetaOptions>();
  options->selection = io::ReadBatchParams::Range{0, 6};
  options->with_row_addr = true;
  // The failed read gives no row count, so the running offset would still be 2 and the last batch
  // would get addresses 2 and 3 instead of 4 and 5.
  std::deque<Result<arrow::RecordBatch>> input{
      values_batch("x", {0, 1}), fail(TorvoError::io("read of rows 2..4 failed")),
      values_batch("x", {4, 5})};
  auto stream = wrap_with_row_meta(std::make_unique<ListStream>(std::move(input)), 3, options);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && *first) << first.error().to_string();
  EXPECT_EQ(u64s(**first, kRowAddrColumn),
            (std::vector<std::optional<uint64_t>>{kFrag3 | 0, kFrag3 | 1}));
  auto failed = stream->next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("read of rows 2..4 failed"), std::string::npos)
      << failed.error().to_string();
  auto after = stream->next();
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_FALSE(after->has_value()) << "rows after a failed read: "
                                   << testing::PrintToString(u64s(**after, kRowAddrColumn));

  // A batch whose own step fails (its column clashes with _rowid) is only that batch's error:
  // its rows are known, so the next batch keeps its positions.
  auto with_ids = std::make_shared<RowMetaOptions>(*options);
  with_ids->with_row_id = true;
  std::deque<arrow::RecordBatch> rows{values_batch("x", {0, 1}), values_batch("_rowid", {2, 3}),
                                      values_batch("x", {4, 5})};
  auto own = wrap_with_row_meta(std::make_unique<ListStream>(std::move(rows)), 3, with_ids);
  EXPECT_TRUE(own->next().has_value());
  EXPECT_FALSE(own->next().has_value());
  // The offset moves on before the columns are added, so the clashing batch still counts its 2
  // rows and this one starts at offset 4.
  auto later = own->next();
  ASSERT_TRUE(later.has_value() && *later) << "the stream goes on after its own step fails";
  EXPECT_EQ(u64s(**later, kRowAddrColumn),
            (std::vector<std::optional<uint64_t>>{kFrag3 | 4, kFrag3 | 5}));

  // Merged data files end at a failed read too: the other files' reads went through, so a
  // later cycle would join rows of different positions side by side.
  std::vector<std::unique_ptr<file::BatchStream>> files;
  files.push_back(std::make_unique<ListStream>(std::deque<Result<arrow::RecordBatch>>{
      fail(TorvoError::io("file a failed")), values_batch("a", {2, 3})}));
  files.push_back(std::make_unique<ListStream>(
      std::deque{values_batch("b", {0, 1}), values_batch("b", {2, 3})}));
  auto merged = merge_batch_streams(std::move(files));
  EXPECT_FALSE(merged->next().has_value());
  // Both lists still hold a batch here, so the end comes from the merged stream remembering the
  // failure.
  auto next = merged->next();
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_FALSE(next->has_value()) << "a joined with b's rows 2..4 after a's failed read";
}

TEST(RowMetaTest, MergedStreamsEndWithTheShortestAndKeepFileOrder) {
  std::vector<std::unique_ptr<file::BatchStream>> streams;
  for (const char* name : {"a", "b", "c"}) {
    // Streams a and b get three batches and c two. In the third cycle c reports its end, so the
    // batches already read from a and b are dropped and two merged batches remain.
    std::deque<arrow::RecordBatch> batches{values_batch(name, {1, 2}), values_batch(name, {3})};
    if (std::string_view(name) != "c") batches.push_back(values_batch(name, {4}));
    streams.push_back(std::make_unique<ListStream>(std::move(batches)));
  }
  auto merged = merge_batch_streams(std::move(streams));
  auto batches = drain(*merged);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].num_columns(), 3);
  // Streams after the first are read on the I/O pool, yet results are collected in stream order,
  // so columns stay a, b, c whichever read finishes first.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(batches[1].schema()->field(i).name(), std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(i64s(batches[1], "c"), (std::vector<std::optional<int64_t>>{3}));

  // Batches that disagree on their row count fail.
  std::vector<std::unique_ptr<file::BatchStream>> uneven;
  uneven.push_back(std::make_unique<ListStream>(std::deque{values_batch("a", {1, 2})}));
  uneven.push_back(std::make_unique<ListStream>(std::deque{values_batch("b", {1})}));
  // Both reads succeed; the error comes from joining 2 rows with 1.
  EXPECT_FALSE(merge_batch_streams(std::move(uneven))->next().has_value());
}

}  // namespace
}  // namespace torvo
