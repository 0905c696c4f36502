// Shuffled partition streams read back partition by partition, and the partition blocks of an
// older-layout IVF_PQ file written from them and from existing indexes of that layout.
#include "torvo/index/vector/legacy/partition_streams.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>

#include "platform/arrow/test_util.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/index/vector/legacy/pq_file_test_util.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/io/object_store.h"

namespace torvo::index::legacy {
namespace {

using linalg::DistanceType;

// Rows of one partition: ids, and codes (id, id + 100) of two bytes each.
arrow::RecordBatch part_batch(uint32_t p, std::vector<uint64_t> ids, bool with_codes = true,
                              bool with_ids = true) {
  std::vector<uint8_t> codes;
  for (uint64_t id : ids) {
    codes.push_back(static_cast<uint8_t>(id));
    codes.push_back(static_cast<uint8_t>(id + 100));
  }
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  // Either column can be left out to provoke the merger's missing-column errors.
  if (with_ids) {
    fields.emplace_back("_rowid", arrow::DataType::uint64(), true);
    columns.push_back(arrow::UInt64Array::from_values(ids));
  }
  fields.emplace_back("__ivf_part_id", arrow::DataType::uint32(), false);
  // With no ids this still gives a valid batch of zero rows, which the tests use to end a stream's
  // part early.
  columns.push_back(arrow::UInt32Array::from_values(std::vector<uint32_t>(ids.size(), p)));
  if (with_codes) {
    auto list = fixed_size_list_from_values<uint8_t>(codes, 2).value();
    fields.emplace_back("__pq_code", list->type(), false);
    columns.push_back(list);
  }
  return arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), std::move(columns))
      .value();
}

// A stream that yields its script, batches and errors, then ends; counts what it was asked.
class ScriptedStream final : public arrow::RecordBatchReader {
 public:
  using Item = std::variant<arrow::RecordBatch, arrow::ArrowError>;
  // `reads` may be null; otherwise the counter has to outlive the stream, which keeps only the
  // pointer.
  ScriptedStream(std::vector<Item> items, int* reads) : items_(items.begin(), items.end()), reads_(reads) {}
  // Taken from an empty batch with both optional columns, whatever columns the scripted batches
  // carry.
  arrow::SchemaRef schema() const override { return part_batch(0, {}).schema(); }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    // Counted before the script is looked at, so a call that only finds the end counts as well.
    if (reads_) ++*reads_;
    // Once the script is used up, every further call reports the end again.
    if (items_.empty()) return std::optional<arrow::RecordBatch>();
    Item item = std::move(items_.front());
    items_.pop_front();
    if (auto* e = std::get_if<arrow::ArrowError>(&item)) return std::unexpected(std::move(*e));
    return std::optional<arrow::RecordBatch>(std::get<arrow::RecordBatch>(std::move(item)));
  }

 private:
  std::deque<Item> items_;
  int* reads_;
};

ShuffledStream scripted(std::vector<ScriptedStream::Item> items, int* reads = nullptr) {
  return std::make_unique<ScriptedStream>(std::move(items), reads);
}

// Flattens the arrays in the order the merger appended them, so comparing the result checks the
// merge order and not just the set of ids.
std::vector<uint64_t> ids_of(const ShuffledPartitionRows& rows) {
  std::vector<uint64_t> out;
  for (const auto& a : rows.row_ids) {
    const auto& v = a->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < v.length(); ++i) out.push_back(v.value(i));
  }
  return out;
}

TEST(ShuffledPartitionMergerTest, EachPartitionTakesEveryStreamsRowsInDescendingStreamOrder) {
  // Counts the calls on stream 2: one in make, then one after each of its two batches of partition
  // 2, which gives 3. A fourth call would return the scripted error.
  int reads_of_last = 0;
  std::vector<ShuffledStream> streams;
  streams.push_back(scripted({part_batch(2, {1, 2}), part_batch(5, {3}), part_batch(5, {4}),
                              part_batch(7, {5})}));
  streams.push_back(scripted({part_batch(2, {10}), part_batch(3, {11})}));
  streams.push_back(scripted({part_batch(2, {20, 21}), part_batch(2, {22}),
                              part_batch(9, {90}), arrow::ArrowError::io("never read")},
                             &reads_of_last));
  ASSERT_OK_AND_ASSIGN(auto merger, ShuffledPartitionMerger::make(std::move(streams)));
  // Indexed by partition. For partition 2, stream 2 gives 20, 21 and then 22 from its second
  // batch, stream 1 gives 10, and stream 0 gives 1, 2. Partition 5 joins two consecutive batches
  // of stream 0. The list stops at partition 8, so the batch of partition 9 is never taken.
  const std::vector<std::vector<uint64_t>> want = {
      {}, {}, {20, 21, 22, 10, 1, 2}, {11}, {}, {3, 4}, {}, {5}, {}};
  for (uint32_t p = 0; p < want.size(); ++p) {
    SCOPED_TRACE("partition " + std::to_string(p));
    ShuffledPartitionRows rows;
    ASSERT_OK(merger.merge_partition(p, "__pq_code", rows));
    EXPECT_EQ(ids_of(rows), want[p]);
    EXPECT_EQ(rows.num_rows(), want[p].size());
    // Codes come pairwise with their row ids.
    ASSERT_EQ(rows.codes.size(), rows.row_ids.size());
    for (size_t i = 0; i < rows.codes.size(); ++i) {
      auto codes = list_values<uint8_t>(rows.codes[i]->as<arrow::FixedSizeListArray>());
      const auto& ids = rows.row_ids[i]->as<arrow::UInt64Array>();
      // Two code bytes per row; asserted first because the loop below indexes `codes` by row.
      ASSERT_EQ(codes.size(), static_cast<size_t>(ids.length()) * 2);
      for (int64_t r = 0; r < ids.length(); ++r) {
        EXPECT_EQ(codes[2 * r], static_cast<uint8_t>(ids.value(r)));
        EXPECT_EQ(codes[2 * r + 1], static_cast<uint8_t>(ids.value(r) + 100));
      }
    }
  }
  // The batch of partition 9 was peeked at, the error behind it never read.
  EXPECT_EQ(reads_of_last, 3);

  // Without a code column only row ids are gathered; an empty batch ends a stream's part.
  std::vector<ShuffledStream> more;
  // Id 8 sits behind the empty batch, so it must not show up for partition 1 although it belongs
  // there.
  more.push_back(scripted({part_batch(0, {7}, /*with_codes=*/false), part_batch(1, {}),
                           part_batch(1, {8})}));
  // A stream whose first batch is empty is accepted by make but gets no heap entry.
  more.push_back(scripted({part_batch(0, {})}));
  ASSERT_OK_AND_ASSIGN(auto plain, ShuffledPartitionMerger::make(std::move(more)));
  for (uint32_t p = 0; p < 3; ++p) {
    ShuffledPartitionRows rows;
    ASSERT_OK(plain.merge_partition(p, std::nullopt, rows));
    EXPECT_EQ(ids_of(rows), p == 0 ? std::vector<uint64_t>{7} : std::vector<uint64_t>{});
    EXPECT_TRUE(rows.codes.empty());
  }
}

TEST(ShuffledPartitionMergerTest, BrokenStreamsFailWithTheirTexts) {
  // `at_make` marks the cases where make itself has to fail; the others must get through it and
  // fail in merge_partition.
  struct Case {
    std::string name;
    std::vector<ScriptedStream::Item> items;
    bool at_make;
    TorvoErrorKind kind;
    std::string text;
  };
  // A stream's own error is shown after the text, its display naming where it was read.
  const arrow::ArrowError boom = arrow::ArrowError::io("disk gone");
  const std::string shown = "TorvoError(Arrow): Io error: disk gone";
  const std::vector<Case> cases = {
      {"nothing at all", {}, true, TorvoErrorKind::kIO, "failed to read batch: end of stream"},
      {"first item fails", {boom}, true, TorvoErrorKind::kIO,
       "failed to read batch: " + shown},
      {"the item after fails", {part_batch(0, {1}), boom}, false, TorvoErrorKind::kIO,
       "IVF Shuffler::failed to read batch: " + shown},
      {"no code column", {part_batch(0, {1}, /*with_codes=*/false)}, false,
       TorvoErrorKind::kIndex, "code column __pq_code not found"},
      {"no row ids", {part_batch(0, {1}, true, /*with_ids=*/false)}, false,
       TorvoErrorKind::kIndex, "row id column not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShuffledStream> streams;
    // The items are copied out of the const case, as the stream consumes its script.
    streams.push_back(scripted(c.items));
    auto merger = ShuffledPartitionMerger::make(std::move(streams));
    // Holds the error of whichever step failed, so the checks below serve both kinds of case. It
    // starts as a success, so a case that fails nowhere is caught by the assertion.
    Result<void> result = {};
    if (!merger) {
      result = fail(merger.error());
    } else {
      EXPECT_FALSE(c.at_make);
      ShuffledPartitionRows rows;
      result = merger->merge_partition(0, "__pq_code", rows);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    const std::string text = result.error().to_string();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // The longer text, "IVF Shuffler::failed to read batch: ", contains the shorter one, so the
    // search above cannot tell them apart. Comparing the presence of the prefix shows whether the
    // error came from the first read or from the look-ahead after a batch.
    EXPECT_EQ(text.find("IVF Shuffler::") != std::string::npos,
              c.text.starts_with("IVF Shuffler::"))
        << text;
  }
}

using testing::partition_blocks;
using testing::two_sub_vector_metadata;
using testing::two_sub_vector_quantizer;

// Runs the writer from a real index file and a stream to finished bytes, then checks the block
// layout, the case without any input and the refusal of codes of the wrong width.
TEST(LegacyPqPartitionWriterTest, ExistingRowsComeFirstThenTheStreamsRowsInBlocksOfTheLayout) {
  const auto q = two_sub_vector_quantizer();
  // An existing index: partition 0 holds three rows stored sub-vector-major a0 a1 a2 b0 b1 b2.
  std::vector<LegacyPqPartition> parts;
  // The rows' codes are therefore (1, 11), (2, 12) and (3, 13), which is how they must appear in
  // the row-major output.
  parts.push_back(LegacyPqPartition::make(q, {1, 2, 3, 11, 12, 13}, {100, 101, 102}).value());
  // Partition 1 is empty here and in the new rows, so the output has an empty block between two
  // filled ones.
  parts.push_back(LegacyPqPartition::make(q, {}, {}).value());
  parts.push_back(LegacyPqPartition::make(q, {9, 19}, {200}).value());
  auto meta = two_sub_vector_metadata(q, 3);
  ASSERT_OK_AND_ASSIGN(auto old_bytes, legacy_ivf_pq_file_bytes(meta, parts));
  auto store = io::ObjectStore::memory();
  const auto old_path = io::ObjectPath::parse("old/index.idx").value();
  // The index is opened from stored bytes, so its partitions reach the writer through
  // load_partition as they would from a file.
  ASSERT_TRUE(store->put(old_path, old_bytes).has_value());
  TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  ASSERT_OK_AND_ASSIGN(auto old_index,
                       IvfIndex::open_legacy(store->open_reader(old_path).value(), "old", nullptr,
                                             cache, 2));

  // New rows placed into partitions 0 and 2; partition 1 stays empty.
  LegacyNewRows placed;
  placed.row_ids = {{7, 8}, {}, {9}};
  // Row-major, two bytes per id: row 7 has codes (7, 107) and row 8 has (8, 108).
  placed.codes = {{7, 107, 8, 108}, {}, {9, 109}};
  std::vector<ShuffledStream> streams;
  ASSERT_OK_AND_ASSIGN(auto stream, placed_rows_stream(placed, 2));
  streams.push_back(std::move(stream));
  LegacyIvfPqFileBuilder builder;
  ASSERT_OK(write_legacy_pq_partitions(builder, q, 3, std::move(streams), {old_index}));
  auto out_meta = two_sub_vector_metadata(q, 3);
  // The offsets and lengths checked below are read from `out_meta` after this call, which is also
  // what partition_blocks uses to find the blocks.
  ASSERT_OK_AND_ASSIGN(auto bytes, builder.finish(out_meta));

  // Blocks: row-major codes, then the u64 ids; an empty partition starts where the next does.
  const std::vector<std::vector<uint8_t>> want_codes = {{1, 11, 2, 12, 3, 13, 7, 107, 8, 108},
                                                        {},
                                                        {9, 19, 9, 109}};
  // Within a partition the old index's ids stand before the stream's, so 200 precedes 9 although
  // it is larger; ids are not sorted.
  const std::vector<std::vector<uint64_t>> want_ids = {{100, 101, 102, 7, 8}, {}, {200, 9}};
  EXPECT_EQ(out_meta.ivf.lengths, (std::vector<uint32_t>{5, 0, 2}));
  // A row takes 2 code bytes and 8 id bytes, so the 5 rows of partition 0 fill 50 bytes. Partition
  // 1 adds nothing, and partition 2 starts at 50 too.
  EXPECT_EQ(out_meta.ivf.offsets, (std::vector<uint64_t>{0, 50, 50}));
  const auto blocks = partition_blocks(bytes, out_meta, 2);
  // Asserted rather than expected, because the loop below indexes three blocks.
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(blocks[p].codes, want_codes[p]) << "partition " << p;
    EXPECT_EQ(blocks[p].ids, want_ids[p]) << "partition " << p;
  }

  // Nothing to write: every partition empty at the start position.
  LegacyIvfPqFileBuilder empty;
  // No streams and no indexes still add three partitions, each with zero rows, so the metadata has
  // an entry for each.
  ASSERT_OK(write_legacy_pq_partitions(empty, q, 3, {}, {}));
  auto empty_meta = two_sub_vector_metadata(q, 3);
  ASSERT_OK_AND_ASSIGN(auto empty_bytes, empty.finish(empty_meta));
  EXPECT_EQ(empty_meta.ivf.offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(empty_meta.ivf.lengths, (std::vector<uint32_t>{0, 0, 0}));

  // Stream codes of another width than the quantizer's are refused.
  LegacyPqStage one = q.pq;
  // Only the number of sub-vectors changes, which makes the writer expect one code byte per row.
  one.num_sub_vectors = 1;
  ASSERT_OK_AND_ASSIGN(auto narrow, LegacyPqQuantizer::make(one, DistanceType::kL2));
  std::vector<ShuffledStream> wide;
  // part_batch writes two code bytes per row. The merger accepts the column, as it checks only the
  // element type; the writer then refuses it because list size 2 differs from width 1.
  wide.push_back(scripted({part_batch(0, {1})}));
  LegacyIvfPqFileBuilder refused;
  auto result = write_legacy_pq_partitions(refused, narrow, 1, std::move(wide), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
}

}  // namespace
}  // namespace torvo::index::legacy
