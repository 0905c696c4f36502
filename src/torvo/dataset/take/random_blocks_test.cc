/*
 * Checks the random block order first as bare row ranges and then through a scan of a real table.
 * As the seed differs on every call, the tests assert what must hold for any order: each block
 * once, aligned and cut at the table's end, with wide margins where frequencies are counted. The
 * scan fixture stores each row's number in its vector, so a batch shows by its values which rows
 * it came from.
 */
#include "torvo/dataset/take/random_blocks.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/arrow/array.h"
#include "torvo/dataset/table_test_util.h"

namespace torvo::take {
namespace {

using arrow::DataType;

// Pulls until the source reports its end. An error item is recorded as a failure and stops the
// loop, so a source that keeps failing cannot hang the test.
std::vector<RowRange> drain(RangeSource source) {
  std::vector<RowRange> out;
  while (auto item = source()) {
    EXPECT_TRUE(item->has_value());
    if (!item->has_value()) break;
    out.push_back(**item);
  }
  return out;
}

TEST(RandomBlockRangesTest, EveryBlockOnceCoveringTheTable) {
  struct Case {
    uint64_t rows_per_block, num_rows, hint;
  };
  // A hint of at least a fifth of the rows takes the shuffle: {4, 100, 50} shuffles 25 blocks, as
  // 50 >= 20. The last case has the largest possible hint, which would wrap if it were multiplied
  // by 5.
  const std::vector<Case> cases = {
      {1, 10, 10},  // a sample of all the rows: shuffled single rows
      {1, 10, 2},   // exactly a fifth: shuffled
      {1, 10, 1},   // under a fifth: one block by reservoir, the rest drawn
      {1, 10, 0},   // no hint: every block drawn
      {3, 10, 1},   // a shorter last block
      {4, 100, 50},
      {7, 1000, 20},   // two blocks by reservoir of 143
      {7, 1000, 199},  // 28 blocks by reservoir
      {100, 10, 0},    // one block
      {100, 10, 500},
      {5, 0, 10},  // no rows, no blocks
      {1, 40, ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows_per_block << " rows a block, " << c.num_rows
                                      << " rows, hint " << c.hint);
    const auto ranges = drain(random_block_ranges(c.rows_per_block, c.num_rows, c.hint));
    const uint64_t blocks = (c.num_rows + c.rows_per_block - 1) / c.rows_per_block;
    ASSERT_EQ(ranges.size(), blocks);
    std::set<uint64_t> starts;
    for (const auto& [start, end] : ranges) {
      EXPECT_EQ(start % c.rows_per_block, 0u);
      EXPECT_EQ(end, std::min(start + c.rows_per_block, c.num_rows));
      EXPECT_TRUE(starts.insert(start).second) << "block at " << start << " twice";
    }
    // Distinct, aligned starts, as many as there are blocks, with the last block's start as the
    // greatest, leave no room for a gap. Without rows the set is empty and has no greatest element
    // to read.
    if (!starts.empty()) {
      EXPECT_EQ(*starts.rbegin(), (blocks - 1) * c.rows_per_block);
    }
  }
}

// Every block is as likely to come first, on both paths, and no two calls share a seed.
TEST(RandomBlockRangesTest, FirstBlocksAreUniformAndUnseeded) {
  // With ten rows the threshold is 2, so hint 1 takes the reservoir path with one block held and
  // the rest drawn, while hint 10 shuffles.
  for (uint64_t hint : {uint64_t{1}, uint64_t{10}}) {
    SCOPED_TRACE(hint);
    std::map<uint64_t, int> first;
    std::set<std::vector<RowRange>> orders;
    constexpr int kDraws = 2000;
    for (int i = 0; i < kDraws; ++i) {
      auto ranges = drain(random_block_ranges(1, 10, hint));
      // With one row a block, a range's start is its block's id.
      ++first[ranges.front().first];
      orders.insert(std::move(ranges));
    }
    // A block that never came first has no entry in the map, and the loop below would pass over it
    // unnoticed.
    ASSERT_EQ(first.size(), 10u);
    for (const auto& [block, n] : first) {
      // 200 expected, give or take 13: outside 120..280 only when a block is favoured.
      EXPECT_GT(n, 120) << "block " << block;
      EXPECT_LT(n, 280) << "block " << block;
    }
    // Ten blocks have 3,628,800 orders, so 2,000 fresh draws hardly ever repeat one. A fixed seed
    // would leave a single order in the set.
    EXPECT_GT(orders.size(), static_cast<size_t>(kDraws) / 2);
  }
}

class ScanRandomBlocksTest : public ::testing::Test {
 protected:
  static constexpr int kRows = 100;
  void SetUp() override {
    // "id" and "s" { "vec": (id, -id) }, in two fragments.
    std::vector<int64_t> ids;
    std::vector<float> values;
    for (int i = 0; i < kRows; ++i) {
      // Row i becomes id i and the vector (i, -i), two consecutive floats in the flat child array.
      // Floats hold these small integers exactly, so the row number can be read back.
      ids.push_back(i);
      values.push_back(static_cast<float>(i));
      values.push_back(-static_cast<float>(i));
    }
    auto child = arrow::Float32Array::from_values(values);
    auto vec =
        arrow::FixedSizeListArray::make(arrow::Field("item", DataType::float32(), true), 2, child)
            .value();
    auto s = arrow::StructArray::make({arrow::Field("vec", vec->type(), true)}, {vec}).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("s", s->type(), true)});
    auto batch = arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), s}).value();
    // The fragments hold 60 and 40 rows, so a block of all 100 rows has to be read across the
    // boundary between them.
    ASSERT_TRUE(table_.append({batch}, 60).has_value());
    dataset_ = table_.open().value();
  }

  // The rows of each batch the stream gives, by their vectors' first element.
  Result<std::vector<std::vector<int>>> read(const std::string& column, uint64_t hint,
                                             uint64_t num_rows, uint64_t row_byte_width) {
    TRY_ASSIGN(auto stream, scan_random_blocks(dataset_, column, hint, num_rows, row_byte_width));
    std::vector<std::vector<int>> out;
    while (true) {
      // Three outcomes: an error, turned into this function's own error type; an empty optional,
      // the end of the stream; or a batch.
      auto next = stream->next();
      if (!next) return fail(TorvoError::execution(next.error().to_string()));
      if (!*next) break;
      const arrow::RecordBatch& batch = **next;
      EXPECT_EQ(batch.num_columns(), 1);
      // Asking for "s.vec" gives the struct "s" narrowed to that one child, so the vector is field
      // 0 of the only column.
      const auto& s = batch.column(0)->as<arrow::StructArray>();
      const auto& vec = s.field(0)->as<arrow::FixedSizeListArray>();
      const auto& v = vec.values()->as<arrow::Float32Array>();
      std::vector<int> rows;
      for (int64_t r = 0; r < vec.length(); ++r) {
        // value_offset(r) is where row r's pair starts in the child array, so this reads i and not
        // -i.
        rows.push_back(static_cast<int>(v.value(vec.value_offset(r))));
      }
      out.push_back(std::move(rows));
    }
    return out;
  }

  testing::TestTable table_ = testing::memory_table("blocks");
  std::shared_ptr<const Dataset> dataset_;
};

TEST_F(ScanRandomBlocksTest, BlocksOfConsecutiveRowsOfTheOneColumn) {
  struct Case {
    std::string what;
    uint64_t row_byte_width;
    uint64_t hint;
    // The rows a block really holds in this table. A width of 8 would allow 4,096 / 8 = 512 rows,
    // but the table ends at 100; a width of 8,192 gives 0, which is raised to 1.
    size_t rows_per_block;
  };
  // The in-memory store's blocks hold 4,096 bytes.
  const std::vector<Case> cases = {
      {"four rows a block", 1024, 100, 4},
      {"small sample", 1024, 4, 4},
      {"rows wider than a block: one a block", 8192, 100, 1},
      {"all rows in one block", 8, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto batches = read("s.vec", c.hint, kRows, c.row_byte_width);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    // One batch comes per block, the last partial one included, whatever the hint: the "small
    // sample" case still reads the whole table when nobody stops it.
    ASSERT_EQ(batches->size(), (kRows + c.rows_per_block - 1) / c.rows_per_block);
    std::set<int> seen;
    for (const auto& rows : *batches) {
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.front() % static_cast<int>(c.rows_per_block), 0);
      // Batches arrive in random order, so the expected size follows from the batch's own first
      // row: a full block, or what is left up to the table's end.
      EXPECT_EQ(rows.size(), std::min<size_t>(c.rows_per_block, kRows - rows.front()));
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], rows.front() + static_cast<int>(i));
        EXPECT_TRUE(seen.insert(rows[i]).second);
      }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
  }
}

TEST_F(ScanRandomBlocksTest, NoRowsAndRefusals) {
  // A table without rows has no blocks, so the stream ends at the first pull instead of failing.
  auto none = read("s.vec", 10, 0, 16);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  auto zero = scan_random_blocks(dataset_, "s.vec", 10, kRows, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), TorvoError::Kind::kIndex);
  // An unknown column fails while the schema is projected, before there is a stream to pull from.
  EXPECT_FALSE(scan_random_blocks(dataset_, "nope", 10, kRows, 16).has_value());
}

}  // namespace
}  // namespace torvo::take
