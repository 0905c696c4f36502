/*
 * Feeds in-memory batches of chosen sizes through the splitter and the rechunker and checks where
 * the cuts fall. The values count up from 0 across the batches of an input, so comparing the
 * drained values with 0, 1, 2 and so on shows a lost, repeated or reordered row. Most checks go
 * through drain(); where a single step matters, such as an error between two batches, a test calls
 * next() by hand.
 */
#include "torvo/sql/rechunk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/arrow/builder.h"
#include "torvo/sql/query_error.h"

namespace torvo::sql {
namespace {

using query::exec::MemoryStream;
using query::exec::RecordBatch;

arrow::SchemaRef test_schema() {
  return arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), false)});
}

// A batch holding the values [start, start + n).
RecordBatch batch_of(int64_t start, int64_t n) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) b.append(start + i);
  return RecordBatch::make_unchecked(test_schema(), {*b.finish()}, n);
}

// Each batch starts at the value after the previous one: sizes {3, 5} hold 0 to 2, then 3 to 7.
std::vector<query::Result<RecordBatch>> batches_of(const std::vector<int64_t>& sizes) {
  std::vector<query::Result<RecordBatch>> out;
  int64_t start = 0;
  for (int64_t n : sizes) {
    out.emplace_back(batch_of(start, n));
    start += n;
  }
  return out;
}

struct Output {
  std::vector<int64_t> sizes;  // -1 for an error item
  std::vector<int64_t> values;
};

// Keeps pulling after an error, as errors do not end these streams, and stops at the first empty
// optional. An error adds a size but no values.
Output drain(query::exec::RecordBatchStream& stream) {
  Output out;
  while (true) {
    auto item = stream.next();
    if (!item) {
      out.sizes.push_back(-1);
      continue;
    }
    if (!*item) break;
    out.sizes.push_back((*item)->num_rows());
    auto values = std::static_pointer_cast<const arrow::Int64Array>((*item)->column(0));
    for (int64_t i = 0; i < values->length(); ++i) out.values.push_back(values->value(i));
  }
  return out;
}

TEST(SplitStreamAtRowBoundariesTest, CutsAtEveryMultipleOfTheBound) {
  struct Case {
    std::vector<int64_t> input;
    uint64_t max_rows;
    std::vector<int64_t> expected;
  };
  // In the first case the third batch covers stream rows 8 to 15 and is cut at 10 into 2 and 6;
  // the fifth covers 19 to 23 and is cut at 20 into 1 and 4.
  const Case cases[] = {
      {{3, 5, 8, 3, 5}, 10, {3, 5, 2, 6, 3, 1, 4}},
      {{25}, 10, {10, 10, 5}},
      {{10, 4}, 10, {10, 4}},           // a batch that completes a chunk passes whole
      {{0, 4, 0, 7}, 5, {4, 1, 5, 1}},  // empty batches vanish
      {{0, 0}, 3, {}},
      {{1, 1, 1}, 1, {1, 1, 1}},
      {{6, 7}, 0, {6, 7}},  // no bound: unchanged
  };
  for (const auto& c : cases) {
    auto source = std::make_unique<MemoryStream>(test_schema(), batches_of(c.input));
    auto split = split_stream_at_row_boundaries(std::move(source), c.max_rows);
    Output out = drain(*split);
    EXPECT_EQ(out.sizes, c.expected) << "bound " << c.max_rows;
    int64_t total = std::accumulate(c.input.begin(), c.input.end(), int64_t{0});
    std::vector<int64_t> all(static_cast<size_t>(total));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(out.values, all) << "rows must come out once each, in order";
  }
}

// The count spans the error: 3 rows before it and a bound of 5 leave room for 2, so the batch of 4
// comes out as 2 and 2.
TEST(SplitStreamAtRowBoundariesTest, ErrorsPassInOrderAndKeepTheCount) {
  std::vector<query::Result<RecordBatch>> items;
  items.emplace_back(batch_of(0, 3));
  TorvoError engine_error = TorvoError::io("disk gone");
  items.emplace_back(std::unexpected(to_query_error(engine_error)));
  items.emplace_back(batch_of(3, 4));
  // A plain engine error, unlike the first: the splitter converts it and sends it on inside
  // External, and converting once more gives the Execution error.
  items.emplace_back(std::unexpected(query::QueryError::execution("boom")));
  auto split = split_stream_at_row_boundaries(
      std::make_unique<MemoryStream>(test_schema(), std::move(items)), 5);

  auto first = split->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->num_rows(), 3);
  auto second = split->next();
  ASSERT_FALSE(second);
  // The engine error travels unchanged.
  EXPECT_EQ(from_query_error(second.error()), engine_error);
  auto third = split->next();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->num_rows(), 2);
  auto fourth = split->next();
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_EQ((*fourth)->num_rows(), 2);
  auto fifth = split->next();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(from_query_error(fifth.error()).kind(), TorvoErrorKind::kExecution);
  auto end = split->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(SplitStreamAtRowBoundariesTest, BatchThatFitsIsNotCopiedOrSliced) {
  RecordBatch b = batch_of(0, 4);
  auto source = MemoryStream::make(test_schema(), {b});
  auto split = split_stream_at_row_boundaries(std::move(source), 10);
  auto item = split->next();
  ASSERT_TRUE(item && *item);
  // The same array object, not just equal values: a batch that fits is moved through.
  EXPECT_EQ((*item)->column(0).get(), b.column(0).get());
}

TEST(RechunkStreamTest, RegroupsIntoExactTargetSizes) {
  struct Case {
    std::vector<int64_t> input;
    uint64_t target;
    std::vector<int64_t> want;
  };
  // Twelve rows at a target of 5 give 5, 5 and 2, however they arrive. In {0, 3, 0, 2} the empty
  // batches are skipped and 3 and 2 joined, while {0, 0} ends without giving out an empty batch.
  const std::vector<Case> cases = {
      {{4, 4, 4}, 5, {5, 5, 2}},
      {{0, 3, 0, 2}, 5, {5}},
      {{12}, 5, {5, 5, 2}},
      {{}, 5, {}},
      {{0, 0}, 3, {}},
      // No target: the end at once.
      {{4, 3}, 0, {}},
  };
  for (const auto& c : cases) {
    auto stream = rechunk_stream(std::make_unique<MemoryStream>(test_schema(), batches_of(c.input)),
                                 c.target);
    const Output out = drain(*stream);
    EXPECT_EQ(out.sizes, c.want);
    std::vector<int64_t> order(out.values.size());
    std::iota(order.begin(), order.end(), 0);
    EXPECT_EQ(out.values, order);
    auto again = stream->next();  // stays ended
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // Nothing more to come, exactly.
    EXPECT_EQ(stream->size_hint(), (std::pair<int64_t, std::optional<int64_t>>{0, 0}));
  }
  // Before the end the number of batches is not known.
  auto open = rechunk_stream(MemoryStream::make(test_schema(), {batch_of(0, 4)}), 3);
  EXPECT_EQ(open->size_hint(), (std::pair<int64_t, std::optional<int64_t>>{0, std::nullopt}));
  auto chunker = rechunk_stream_lists(MemoryStream::make(test_schema(), {batch_of(0, 4)}), 3);
  while (true) {
    // Four rows at a target of 3 make lists of 3 and 1. The hint stays open even after the second,
    // because the end is noted by the call that finds nothing left.
    EXPECT_EQ(chunker->size_hint().second, std::nullopt);
    auto list = chunker->next();
    ASSERT_TRUE(list);
    if (!*list) break;
  }
  EXPECT_EQ(chunker->size_hint(), (std::pair<int64_t, std::optional<int64_t>>{0, 0}));
}

TEST(RechunkStreamTest, ListsAreZeroCopySlices) {
  auto chunker =
      rechunk_stream_lists(std::make_unique<MemoryStream>(test_schema(), batches_of({4, 4, 4})), 5);
  std::vector<std::vector<int64_t>> shapes;
  while (true) {
    auto list = chunker->next();
    ASSERT_TRUE(list);
    if (!*list) break;
    std::vector<int64_t> shape;
    for (const auto& b : **list) shape.push_back(b.num_rows());
    shapes.push_back(shape);
  }
  // The inner numbers are piece sizes: the first list takes one row of the second batch, so the
  // second list opens with that batch's other 3.
  EXPECT_EQ(shapes, (std::vector<std::vector<int64_t>>{{4, 1}, {3, 2}, {2}}));
}

TEST(RechunkStreamTest, BufferedRowsSurviveAnError) {
  std::vector<query::Result<RecordBatch>> items = batches_of({2});
  items.emplace_back(std::unexpected(to_query_error(TorvoError::io("flaky"))));
  items.emplace_back(batch_of(2, 3));
  auto stream = rechunk_stream(std::make_unique<MemoryStream>(test_schema(), std::move(items)), 4);
  // With 2 rows queued and a target of 4 the chunker reads on, meets the error and returns it,
  // keeping the 2 rows.
  auto err = stream->next();
  ASSERT_FALSE(err);
  // The engine error travels whole and converts back to itself.
  EXPECT_EQ(from_query_error(err.error()).kind(), TorvoErrorKind::kIO);
  EXPECT_THAT(err.error().to_string(), ::testing::HasSubstr("flaky"));
  const Output out = drain(*stream);
  // The 2 queued rows and the 3 read later make 5, given out as 4 and 1.
  EXPECT_EQ(out.sizes, (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(out.values, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace torvo::sql
