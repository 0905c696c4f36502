/*
 * Checks the grouping of runs by partition, the choice of the spill directory and the refusal of
 * batches whose columns do not fit. The grouping tests feed small batches to the builders and then
 * read the finished lists back down to single values; most of those batches come from one helper.
 */
#include "torvo/index/vector/spill_shuffler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

// Makes a run for one partition: the same part id in each row, the given row ids, and two code
// bytes per row, all equal to the given code. For ids {1, 2} and code 1 the code bytes are 1, 1,
// 1, 1. Without ids the batch keeps its three columns but has no rows.
arrow::RecordBatch run(uint32_t part, std::vector<uint64_t> ids, uint8_t code) {
  std::vector<uint32_t> parts(ids.size(), part);
  auto codes = fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>(ids.size() * 2, code), 2).value();
  auto schema = arrow::Schema::make({arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("__pq_code", codes->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::UInt32Array::from_values(parts),
                                           arrow::UInt64Array::from_values(ids), codes}).value();
}

TEST(SpillShufflerTest, GroupsRunsByPartition) {
  PartitionBuilders builders({3, 0, 1});
  ASSERT_TRUE(builders.append_partition_batch(run(0, {}, 0)).has_value());  // empty: ignored
  // Partition 2 comes before partition 0, so the order of the lists checked below cannot come from
  // the order of arrival.
  ASSERT_TRUE(builders.append_partition_batch(run(2, {9}, 7)).has_value());
  ASSERT_TRUE(builders.append_partition_batch(run(0, {1, 2}, 1)).has_value());
  ASSERT_TRUE(builders.append_partition_batch(run(0, {3}, 2)).has_value());
  // Partition 1 was announced with size 0. The refusal must not disturb the rows already
  // collected, which are checked after it.
  auto zero = builders.append_partition_batch(run(1, {5}, 0));
  // The message ends in the partition number, so only its start is compared: rfind from position 0
  // can match nowhere else.
  EXPECT_EQ(zero.error().message().rfind("partition size was zero but received data for partition", 0), 0u);
  auto lists = std::move(builders).finish_partition_lists().value();
  // Partitions 0 and 2; the one of size 0 leaves no entry.
  ASSERT_EQ(lists.size(), 2u);
  const auto& first = lists[0]->as<arrow::ListArray>();
  EXPECT_EQ(first.length(), 1);
  const auto& rows = first.values()->as<arrow::StructArray>();
  EXPECT_EQ(rows.length(), 3);
  // Rows 1 and 2 come from the first run and row 3 from the second, joined in the order they were
  // appended.
  EXPECT_TRUE(rows.field(1)->equals(*arrow::UInt64Array::from_values(std::vector<uint64_t>{1, 2, 3})));
  const auto& codes = rows.field(2)->as<arrow::FixedSizeListArray>();
  // At two bytes a row, value 4 is the first byte of the third row, the one from the second run
  // with code 2.
  EXPECT_EQ(list_values<uint8_t>(codes)[4], 2);
  EXPECT_EQ(lists[1]->as<arrow::ListArray>().values()->length(), 1);
}

TEST(SpillShufflerTest, MakesItsOwnTemporaryDirectory) {
  auto s = SpillPartitionShuffler::try_new(4, std::nullopt, std::nullopt).value();
  EXPECT_EQ(s.output_root(), "sorted");
  const std::filesystem::path dir(s.output_dir());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(dir.filename().string().substr(0, 4), ".tmp");
  // Four characters of prefix and six random ones.
  EXPECT_EQ(dir.filename().string().size(), 10u);
  // The shuffler leaves its directory in place, so the test deletes it; remove takes a directory
  // only when it is empty.
  std::filesystem::remove(dir);
  // The path need not exist, as a given directory is only stored.
  auto given = SpillPartitionShuffler::try_new(2, "/some/dir", "root").value();
  EXPECT_EQ(given.output_dir(), "/some/dir");
  EXPECT_EQ(given.output_root(), "root");
}

TEST(SpillShufflerTest, RejectsColumnsOfOtherTypes) {
  // Size 1 lets the batch get past the partition lookup, so that it is the float column that stops
  // it.
  PartitionBuilders builders({1});
  auto schema = arrow::Schema::make({arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
                                     arrow::Field("x", arrow::DataType::float32(), true)});
  auto batch = arrow::RecordBatch::make(schema, {arrow::UInt32Array::from_values(std::vector<uint32_t>{0}),
                                                 arrow::Float32Array::from_values(std::vector<float>{1})})
                   .value();
  // Being the first, this batch supplies the fields it is compared with, so the refusal comes from
  // the list of accepted types and not from a mismatch.
  EXPECT_EQ(builders.append_partition_batch(batch).error().message(),
            "Unexpected column type in shuffled file");
}

// A batch with fewer or more columns than the first is refused before any byte of it is kept:
// the partition's lists stay of one length and finish as the accepted batches left them.
TEST(SpillShufflerTest, RefusesABatchWithOtherColumnsThanTheFirst) {
  PartitionBuilders builders({2});
  ASSERT_TRUE(builders.append_partition_batch(run(0, {4}, 3)).has_value());
  // Row id 5 and code 6 appear in none of the accepted rows, so a trace of a refused batch would
  // show in the values below.
  const arrow::RecordBatch full = run(0, {5}, 6);
  auto fewer = arrow::RecordBatch::make(
                   arrow::Schema::make({full.schema()->field(0), full.schema()->field(1)}),
                   {full.column(0), full.column(1)})
                   .value();
  // The added column repeats the row ids, an accepted type, which leaves the number of columns as
  // the only ground for refusal.
  auto more = arrow::RecordBatch::make(
                  arrow::Schema::make({full.schema()->field(0), full.schema()->field(1),
                                       full.schema()->field(2),
                                       arrow::Field("_extra", arrow::DataType::uint64(), true)}),
                  {full.column(0), full.column(1), full.column(2), full.column(1)})
                  .value();
  EXPECT_EQ(builders.append_partition_batch(fewer).error().message(),
            "shuffled batch has 2 columns where the first batch had 3");
  EXPECT_EQ(builders.append_partition_batch(more).error().message(),
            "shuffled batch has 4 columns where the first batch had 3");
  // Bytes or rows kept from a refused batch would leave the columns and the row count out of step
  // here.
  auto lists = std::move(builders).finish_partition_lists();
  ASSERT_TRUE(lists.has_value()) << lists.error().to_string();
  const auto& rows = (*lists)[0]->as<arrow::ListArray>().values()->as<arrow::StructArray>();
  ASSERT_EQ(rows.length(), 1);
  EXPECT_TRUE(rows.field(1)->equals(*arrow::UInt64Array::from_values(std::vector<uint64_t>{4})));
  // The second code byte of the only row is 3, from the accepted batch.
  EXPECT_EQ(list_values<uint8_t>(rows.field(2)->as<arrow::FixedSizeListArray>())[1], 3);
}

}  // namespace
}  // namespace torvo::index
