// The spill shuffle of the older layouts' builds: sorted spill files read back as streams and
// merged partition by partition, against the rows held in memory.
#include "torvo/dataset/index/legacy_spill_shuffle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "platform/arrow/buffer.h"
#include "platform/arrow/test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/index/vector/legacy/pq_file_test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo {
namespace {

namespace fs = std::filesystem;
using index::legacy::LegacyIvfPqFileBuilder;
using index::legacy::LegacyIvfPqMetadata;
using index::legacy::LegacyNewRows;
using index::legacy::ShuffledStream;

// The in-memory placement, the written file and the spill settings all take this count. The
// contract-breaking buffer further down puts its rows in partition 5 because that is the last one,
// so a change here means changing that 5 and the loop bound beside it too.
constexpr uint32_t kParts = 6;

// Temporary folders are made under a scratch folder of the test's own while it runs.
class TempRoot {
 public:
  // The scratch folder is made by the initializer, before TMPDIR is changed, so it lies under the
  // old temporary folder. The old value is copied into a string because the pointer from getenv
  // may not outlast the setenv that follows.
  TempRoot() : scratch_("spillroot") {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  // The variable is put back before scratch_ is destroyed, since members go after the destructor's
  // body. One that was not set before is unset again rather than left as an empty string.
  ~TempRoot() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const fs::path& path() const { return scratch_.path(); }
  // Lists the direct children by name, without descending. An empty set is how the tests see that
  // no spill folder is left.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path())) out.insert(e.path().filename().string());
    return out;
  }

 private:
  testing::ScratchDir scratch_;
  // Empty when TMPDIR was not set at construction, which the destructor must tell apart from a set
  // value.
  std::optional<std::string> old_;
};

// Rows of ids first..first+n, each in a pseudo-random partition, coded (id, id + 100).
arrow::RecordBatch tagged(uint64_t first, uint64_t n, uint32_t seed) {
  // The generator's sequence is fixed by the standard, so the same arguments give the same
  // partitions on every platform and in every call.
  std::mt19937 rng(seed);
  std::vector<uint64_t> ids;
  std::vector<uint32_t> parts;
  std::vector<uint8_t> codes;
  for (uint64_t id = first; id < first + n; ++id) {
    ids.push_back(id);
    parts.push_back(static_cast<uint32_t>(rng() % kParts));
    // Codes keep the low byte of the id: id 200 gives (200, 44), since 300 wraps to 44. A row's
    // codes can thus be recomputed from its id alone, which is how the tests notice codes that
    // parted from their row.
    codes.push_back(static_cast<uint8_t>(id));
    codes.push_back(static_cast<uint8_t>(id + 100));
  }
  auto list = index::fixed_size_list_from_values<uint8_t>(codes, 2).value();
  // The column order matters as well as the names: in_memory() reads row ids, partition ids and
  // codes by positions 0, 1 and 2.
  auto schema =
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                           arrow::Field("__ivf_part_id", arrow::DataType::uint32(), false),
                           arrow::Field("__pq_code", list->type(), false)});
  return arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids),
                                           arrow::UInt32Array::from_values(parts), list})
      .value();
}

// Six scanned batches, one of them empty: five spilled batches.
std::vector<arrow::RecordBatch> scanned() {
  // The ids run on without a gap from 0 to 150, 151 rows in all. The empty batch takes no id, so
  // the one after it starts at 88 as well.
  return {tagged(0, 37, 1), tagged(37, 1, 2),  tagged(38, 50, 3),
          tagged(88, 0, 4), tagged(88, 23, 5), tagged(111, 40, 6)};
}

// The schema comes from the first batch, so the list must not be empty; a reader of no batches has
// to be made from a schema directly. It is taken before the batches are moved away.
std::unique_ptr<arrow::RecordBatchReader> reader_of(std::vector<arrow::RecordBatch> batches) {
  auto schema = batches.front().schema();
  return std::make_unique<arrow::VectorRecordBatchReader>(std::move(schema), std::move(batches));
}

// The default range is far larger than the number of batches used here, so a test that gives no
// count gets a single range.
LegacyShuffleSettings settings(uint32_t parts, uint64_t batches_per_range = 10240,
                               uint64_t concurrency = 2) {
  LegacyShuffleSettings s;
  s.num_partitions = parts;
  s.batches_per_range = batches_per_range;
  s.concurrency = concurrency;
  return s;
}

// Per partition, the (id, codes) rows of a written file, in the file's order.
using Blocks = std::vector<std::vector<std::pair<uint64_t, std::pair<uint8_t, uint8_t>>>>;

// Takes the streams by value, so they are gone once the call is over, whether it succeeded or
// failed. The tests that look for the spill folder afterwards rely on this.
Result<Blocks> write_file(std::vector<ShuffledStream> streams) {
  const auto q = index::legacy::testing::two_sub_vector_quantizer();
  LegacyIvfPqFileBuilder builder;
  TRY(index::legacy::write_legacy_pq_partitions(builder, q, kParts, std::move(streams), {}));
  LegacyIvfPqMetadata meta = index::legacy::testing::two_sub_vector_metadata(q, kParts);
  TRY_ASSIGN(auto bytes, builder.finish(meta));
  const auto blocks = index::legacy::testing::partition_blocks(bytes, meta, 2);
  // A partition without rows still has its own empty entry, so two results can be compared
  // position by position.
  Blocks out(kParts);
  for (size_t p = 0; p < kParts; ++p) {
    for (size_t r = 0; r < blocks[p].ids.size(); ++r) {
      // Codes lie row after row, two bytes each: row 3 of a block has bytes 6 and 7.
      out[p].push_back({blocks[p].ids[r], {blocks[p].codes[2 * r], blocks[p].codes[2 * r + 1]}});
    }
  }
  return out;
}

// The rows placed in memory and handed over as one stream, as the in-memory path does.
Blocks in_memory(const std::vector<arrow::RecordBatch>& batches) {
  LegacyNewRows placed;
  // Sized up front so that a partition id can be used as an index, and so that a partition no row
  // falls into is present but empty.
  placed.row_ids.resize(kParts);
  placed.codes.resize(kParts);
  for (const auto& b : batches) {
    const auto& ids = b.column(0)->as<arrow::UInt64Array>();
    const auto& parts = b.column(1)->as<arrow::UInt32Array>();
    auto codes = index::list_values<uint8_t>(b.column(2)->as<arrow::FixedSizeListArray>());
    // Rows are appended in scan order, and the batches' ids rise, so the ids within a partition
    // rise too. Two code bytes go in for each row id, which keeps both lists in step.
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      placed.row_ids[parts.value(r)].push_back(ids.value(r));
      placed.codes[parts.value(r)].push_back(codes[2 * r]);
      placed.codes[parts.value(r)].push_back(codes[2 * r + 1]);
    }
  }
  std::vector<ShuffledStream> streams;
  // The rows go through the same write_file() as the spilled ones, so a difference between two
  // results comes from the shuffle and not from the writing.
  streams.push_back(index::legacy::placed_rows_stream(placed, 2).value());
  return write_file(std::move(streams)).value();
}

TEST(LegacySpillShuffleTest, EachSortedFileIsOneStreamAndTheMergedFileHoldsWhatMemoryWould) {
  // Declared first, so that TMPDIR points here before any spill folder is made and the scratch
  // folder outlives the shuffle's streams.
  TempRoot root;
  const auto batches = scanned();
  const Blocks memory = in_memory(batches);

  // One range: the same file, byte for byte in its rows' order.
  {
    // A range of 100 batches covers all five spilled ones, so there is a single sorted file and
    // scan order is kept within a partition.
    const auto one = settings(kParts, 100);
    ASSERT_OK_AND_ASSIGN(auto shuffled, shuffle_into_partitions(reader_of(batches), one));
    EXPECT_EQ(shuffled.streams.size(), 1u);
    ASSERT_OK_AND_ASSIGN(auto blocks, write_file(std::move(shuffled.streams)));
    EXPECT_EQ(blocks, memory);
  }
  EXPECT_TRUE(root.entries().empty());

  // Two spilled batches per range: five spilled batches make sorted_0, sorted_2 and sorted_4,
  // one stream each, and a partition takes the later ranges' rows first.
  const auto two = settings(kParts, 2, 2);
  ASSERT_OK_AND_ASSIGN(auto shuffled, shuffle_into_partitions(reader_of(batches), two));
  ASSERT_EQ(shuffled.streams.size(), 3u);
  std::set<std::string> files;
  // The folder has to be listed before the streams are handed to write_file(), as it is gone after
  // that.
  for (const auto& e : fs::directory_iterator(shuffled.spill_dir)) {
    files.insert(e.path().filename().string());
  }
  // A sorted file is numbered by the first batch of its range, hence 0, 2, 4 and not 0, 1, 2. The
  // unsorted file still lies beside them at this point.
  EXPECT_EQ(files, (std::set<std::string>{"unsorted.torvo", "sorted_0.torvo", "sorted_2.torvo",
                                          "sorted_4.torvo"}));
  const std::string spill_dir = shuffled.spill_dir;
  ASSERT_OK_AND_ASSIGN(auto blocks, write_file(std::move(shuffled.streams)));
  // Spilled batches: 0..37, 37, 38..88 | 88..111, 111..151 -> ranges [0,2) [2,4) [4,5).
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{111, 151}, {38, 111}, {0, 38}};
  for (size_t p = 0; p < kParts; ++p) {
    SCOPED_TRACE(p);
    // The expected order is the in-memory one cut by range, last range first, with the order
    // inside a range unchanged. If a partition held ids 5, 40 and 120, it would be expected as
    // 120, 40, 5.
    std::vector<uint64_t> want;
    for (const auto& [lo, hi] : ranges) {
      for (const auto& [id, code] : memory[p]) {
        if (id >= lo && id < hi) want.push_back(id);
      }
    }
    std::vector<uint64_t> got;
    for (const auto& [id, code] : blocks[p]) {
      got.push_back(id);
      // The codes are checked against the row's own id, so codes attached to the wrong row are
      // caught even when the ids come in the right order.
      EXPECT_EQ(code, std::make_pair(static_cast<uint8_t>(id), static_cast<uint8_t>(id + 100)));
    }
    EXPECT_EQ(got, want);
  }
  // The streams are gone with the merge, and with them the spill folder.
  EXPECT_FALSE(fs::exists(spill_dir));
  EXPECT_TRUE(root.entries().empty());
}

// A reader that yields its batches, then fails.
class FailingAfter final : public arrow::RecordBatchReader {
 public:
  explicit FailingAfter(std::vector<arrow::RecordBatch> batches) : batches_(std::move(batches)) {}
  // Taken from a batch of no rows, so it is the same schema that tagged() gives its batches,
  // whatever batches this reader holds.
  arrow::SchemaRef schema() const override { return tagged(0, 0, 0).schema(); }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    // Once the batches are used up, every further call fails; the reader never reports a normal
    // end. With no batches at all, the very first read fails.
    if (at_ < batches_.size()) return std::optional<arrow::RecordBatch>(batches_[at_++]);
    return std::unexpected(arrow::ArrowError::io("the scan broke off"));
  }

 private:
  std::vector<arrow::RecordBatch> batches_;
  size_t at_ = 0;
};

TEST(LegacySpillShuffleTest, RefusalsAndFailuresLeaveNoSpillFolderBehind) {
  // A given buffer whose rows carry no partition ids, outside the watched temporary folder.
  testing::ScratchDir buffers("buffers");
  const auto untagged_rows = tagged(0, 10, 1).without_column("__ivf_part_id").value();
  ASSERT_OK(write_legacy_spill_file((buffers.path() / "untagged.buf").string(),
                                    std::vector{untagged_rows}));
  // Made after the buffer file is written, so that file is not among the watched entries and an
  // empty listing can be demanded after each case.
  TempRoot root;
  const auto batch = tagged(0, 10, 1);
  struct Case {
    std::string name;
    // A function rather than a reader, because a reader is handed over to the shuffle; the loop
    // makes a new one when the case runs.
    std::function<std::unique_ptr<arrow::RecordBatchReader>()> data;
    LegacyShuffleSettings settings;
    TorvoErrorKind kind;
    // A fragment looked for anywhere in the error's text, not the whole message.
    std::string text;
  };
  const auto plain = settings(kParts);
  auto missing = settings(kParts);
  missing.precomputed_buffers = {root.path().string(), {"missing.buf"}};
  auto untagged = settings(kParts);
  untagged.precomputed_buffers = {buffers.path().string(), {"untagged.buf"}};
  const std::vector<Case> cases = {
      {"no batch",
       [&] {
         return std::make_unique<arrow::VectorRecordBatchReader>(batch.schema(),
                                                                 std::vector<arrow::RecordBatch>{});
       },
       plain, TorvoErrorKind::kInvalidInput, "data must not be empty"},
      {"no row ids",
       [&] {
         // Both columns are taken out, and the row id is the one the error has to name.
         return reader_of(
             {batch.without_column("_rowid").value().without_column("__ivf_part_id").value()});
       },
       plain, TorvoErrorKind::kIO, "row ID column not found"},
      {"no partition ids",
       [&] { return reader_of({batch.without_column("__ivf_part_id").value()}); }, plain,
       TorvoErrorKind::kIO, "partition ID column not found"},
      {"a scan that breaks off",
       [&] {
         // Two batches of ten rows are handed out first, so the error comes at the third read, in
         // the middle of the scan.
         return std::make_unique<FailingAfter>(std::vector{batch, batch});
       },
       plain, TorvoErrorKind::kArrow, "the scan broke off"},
      {"a partition past the count", [&] { return reader_of({batch}); }, settings(2),
       TorvoErrorKind::kIndex, "a spilled row is tagged with no partition of the 2"},
      {"no batches per range", [&] { return reader_of({batch}); }, settings(kParts, 0),
       TorvoErrorKind::kInvalidInput, "must be at least 1"},
      {"a missing buffer", [&] { return reader_of({batch}); }, missing, TorvoErrorKind::kNotFound,
       "missing.buf"},
      {"a buffer without partition ids", [&] { return reader_of({batch}); }, untagged,
       TorvoErrorKind::kIndex, "part id should exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = shuffle_into_partitions(c.data(), c.settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(c.text), std::string::npos)
        << result.error().to_string();
    // Checked inside the loop, so a folder left behind is reported under the case that left it.
    EXPECT_TRUE(root.entries().empty());
  }
}

// Batches that come but hold no row (each scanned row left out when placed) are a shuffle of no
// rows: no streams, whose file has every partition empty, rather than a spill file of no pages
// that cannot be opened again. The folder goes with the shuffle.
TEST(LegacySpillShuffleTest, TaggedBatchesWithoutRowsShuffleIntoNoStreams) {
  TempRoot root;
  const auto none = tagged(0, 0, 1);
  // Run with one range for everything and with one batch per range, as the outcome must not depend
  // on how batches are grouped.
  for (const auto& s : {settings(kParts), settings(kParts, 1, 1)}) {
    ASSERT_OK_AND_ASSIGN(auto shuffled, shuffle_into_partitions(reader_of({none, none}), s));
    EXPECT_TRUE(shuffled.streams.empty());
    ASSERT_OK_AND_ASSIGN(auto blocks, write_file(std::move(shuffled.streams)));
    // Six empty partitions, which is not the same as an empty list of partitions.
    EXPECT_EQ(blocks, Blocks(kParts));
  }
  EXPECT_TRUE(root.entries().empty());
}

TEST(LegacySpillShuffleTest, ASortedFileThatCannotBeReadFailsTheMergeAndTheFolderGoes) {
  TempRoot root;
  // One batch per range: the five batches below become five sorted files, numbered 0 to 4, and
  // sorted_2 is the middle one.
  const auto one_each = settings(kParts, 1);
  std::vector<arrow::RecordBatch> big;
  for (uint32_t i = 0; i < 5; ++i) big.push_back(tagged(i * 40000, 40000, i));
  ASSERT_OK_AND_ASSIGN(auto shuffled, shuffle_into_partitions(reader_of(big), one_each));
  ASSERT_EQ(shuffled.streams.size(), 5u);
  // The files are opened; their rows are read only as the merge pulls them.
  fs::resize_file(fs::path(shuffled.spill_dir) / "sorted_2.torvo", 8);
  const std::string spill_dir = shuffled.spill_dir;
  auto blocks = write_file(std::move(shuffled.streams));
  // The shuffle itself succeeded above; the damage shows up as an error of the merge inside
  // write_file().
  ASSERT_FALSE(blocks.has_value());
  EXPECT_EQ(blocks.error().kind(), TorvoErrorKind::kIO) << blocks.error().to_string();
  EXPECT_NE(blocks.error().to_string().find("failed to read batch: "), std::string::npos)
      << blocks.error().to_string();
  // The shuffle result is still in scope here, so the folder's removal hangs on the streams that
  // were moved out of it, and a failed merge releases them too.
  EXPECT_FALSE(fs::exists(spill_dir));
}

TEST(LegacySpillShuffleTest,
     GivenBuffersAreReadWhereTheyLieAndKeptAndTheirRowsMustHoldTheContract) {
  // Made before TMPDIR is redirected, so the caller's buffers stay outside the folder that must
  // end up empty.
  testing::ScratchDir buffers("buffers");
  TempRoot root;
  const auto batches = scanned();
  // The caller's buffers: the first three batches in one file, the rest in another.
  std::vector<arrow::RecordBatch> a, b;
  for (size_t i = 0; i < batches.size(); ++i) {
    // The empty batch has index 3, so the first file gets batches 0 to 2 with 88 rows, and the
    // second gets batches 4 and 5 with 63 rows.
    if (batches[i].num_rows() == 0) continue;
    (i < 3 ? a : b).push_back(batches[i]);
  }
  ASSERT_OK(write_legacy_spill_file((buffers.path() / "a.buf").string(), a));
  ASSERT_OK(write_legacy_spill_file((buffers.path() / "b.buf").string(), b));
  // One range spans the batches of both files, so the result can be compared with the in-memory
  // order directly, without reordering by range.
  auto given = settings(kParts, 100);
  given.precomputed_buffers = {buffers.path().string(), {"a.buf", "b.buf"}};
  // The data is never read: a reader that would fail is handed over.
  ASSERT_OK_AND_ASSIGN(
      auto shuffled, shuffle_into_partitions(
                         std::make_unique<FailingAfter>(std::vector<arrow::RecordBatch>{}), given));
  // The given buffers take the place of the unsorted file. The shuffle still has a spill folder of
  // its own, which is the one that must be gone at the end.
  EXPECT_FALSE(fs::exists(fs::path(shuffled.spill_dir) / "unsorted.torvo"));
  ASSERT_OK_AND_ASSIGN(auto blocks, write_file(std::move(shuffled.streams)));
  EXPECT_EQ(blocks, in_memory(batches));
  EXPECT_TRUE(fs::exists(buffers.path() / "a.buf"));
  EXPECT_TRUE(fs::exists(buffers.path() / "b.buf"));
  EXPECT_TRUE(root.entries().empty());

  // A buffer whose rows break the merge's contract (row ids not UInt64, all in partition 5)
  // fails the merge when that partition comes up, after the ones before it were merged.
  auto codes =
      index::fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>{1, 2, 3, 4}, 2).value();
  // Differs from a tagged() batch in the type of its row ids alone; the partition and code columns
  // are well formed, so the row ids are what the merge has to refuse.
  auto late =
      arrow::RecordBatch::make(
          arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::int64(), true),
                               arrow::Field("__ivf_part_id", arrow::DataType::uint32(), false),
                               arrow::Field("__pq_code", codes->type(), false)}),
          {arrow::Int64Array::from_values(std::vector<int64_t>{900, 901}),
           arrow::UInt32Array::from_values(std::vector<uint32_t>{5, 5}), codes})
          .value();
  ASSERT_OK(write_legacy_spill_file((buffers.path() / "late.buf").string(),
                                    std::vector<arrow::RecordBatch>{late}));
  auto each = settings(kParts, 1);
  each.precomputed_buffers = {buffers.path().string(), {"a.buf", "late.buf"}};
  // With buffers given, no reader is needed at all, and a null one is accepted.
  ASSERT_OK_AND_ASSIGN(auto broken, shuffle_into_partitions(nullptr, each));
  const std::string spill_dir = broken.spill_dir;
  // Three batches from the first buffer and one from the late one, at one batch per range, make
  // four streams.
  ASSERT_EQ(broken.streams.size(), 4u);
  {
    // The merger takes over the streams, so the inner block sets how long the spill folder lives:
    // it is still there after the failed merge and goes when the merger does.
    ASSERT_OK_AND_ASSIGN(auto merger,
                         index::legacy::ShuffledPartitionMerger::make(std::move(broken.streams)));
    uint64_t merged = 0;
    for (uint32_t p = 0; p < 5; ++p) {
      index::legacy::ShuffledPartitionRows rows;
      ASSERT_OK(merger.merge_partition(p, "__pq_code", rows));
      merged += rows.num_rows();
    }
    // Partitions 0 to 4 hold the 88 rows of the first buffer less those it has in partition 5. The
    // late rows are all in partition 5 and add nothing here.
    EXPECT_EQ(merged, 88u - in_memory(a)[5].size());
    index::legacy::ShuffledPartitionRows rows;
    auto failed = merger.merge_partition(5, "__pq_code", rows);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("row id column is"), std::string::npos)
        << failed.error().to_string();
    EXPECT_TRUE(fs::exists(spill_dir));
  }
  EXPECT_FALSE(fs::exists(spill_dir));
  EXPECT_TRUE(root.entries().empty());
}

TEST(LegacySpillShuffleTest, ARowOfAnotherFormCannotBeUnpacked) {
  const auto rows = tagged(0, 3, 1);
  // The plain table has no list column, so it is refused at the outer level, before any struct is
  // looked for.
  EXPECT_EQ(unpack_shuffled_batch(rows).error().to_string().find("ListArray expected") !=
                std::string::npos,
            true);
  auto ints = arrow::Int32Array::from_values(std::vector<int32_t>{1, 2});
  // Offsets 0 and 2 make one list entry of two integers: the outer form is right, and the element
  // type is what gets refused.
  auto list = arrow::ListArray::make(arrow::Field("item", ints->type(), true),
                                     arrow::Buffer::from_vector(std::vector<int32_t>{0, 2}), ints)
                  .value();
  auto batch = arrow::RecordBatch::make(
                   arrow::Schema::make({arrow::Field("partitions", list->type(), true)}),
                   {arrow::ArrayRef(list)})
                   .value();
  auto refused = unpack_shuffled_batch(batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("StructArray expected"), std::string::npos);

  // A list of structs gives the struct's rows of that list entry.
  auto structs = rows.to_struct_array();
  // Offsets 1 and 3 make one entry covering struct rows 1 and 2. Starting past row 0 shows that
  // the offsets are honoured: unpacking the whole child array would give three rows instead of
  // two.
  auto good =
      arrow::ListArray::make(arrow::Field("item", structs->type(), true),
                             arrow::Buffer::from_vector(std::vector<int32_t>{1, 3}), structs)
          .value();
  auto row = arrow::RecordBatch::make(
                 arrow::Schema::make({arrow::Field("partitions", good->type(), true)}),
                 {arrow::ArrayRef(good)})
                 .value();
  ASSERT_OK_AND_ASSIGN(auto unpacked, unpack_shuffled_batch(row));
  EXPECT_TRUE(unpacked.equals(rows.slice(1, 2)));
}

}  // namespace
}  // namespace torvo
