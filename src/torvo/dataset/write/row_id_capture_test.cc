/*
 * Checks that capturing row ids from a stream of record batches passes the batches on without
 * their `_rowid` column and hands the ids over on a channel, as a collector that turns them into
 * row addresses. Most tests go through `drain`, which builds batches, pulls the capture stream to
 * its end and only then receives the collector, because the send happens at the end of the stream.
 * The remaining tests pull or drop the stream by hand to see what the receiver gets in each state.
 * The `stable` flag picks the collector's form: plain ids are row addresses already and must
 * ascend, while stable ids form a sequence that needs a `RowIdIndex` to be resolved.
 */
#include "torvo/dataset/write/row_id_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/arrow/array.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

arrow::SchemaRef schema_with(std::vector<std::string> names) {
  std::vector<arrow::Field> fields;
  for (auto& n : names) {
    // The name alone picks the type, so a repeated `_rowid` is uint64 too, and `batch_of` relies
    // on the same rule when it fills the columns.
    auto type = n == "_rowid" ? arrow::DataType::uint64() : arrow::DataType::int32();
    fields.emplace_back(n, type, true);
  }
  return arrow::Schema::make(std::move(fields));
}

// A batch of `schema` whose `_rowid` columns hold `ids` and whose other columns hold 0, 1, ...
// plus 100 times the column position.
arrow::RecordBatch batch_of(const arrow::SchemaRef& schema, const std::vector<uint64_t>& ids) {
  std::vector<arrow::ArrayRef> columns;
  for (int c = 0; c < schema->num_fields(); ++c) {
    if (schema->fields()[static_cast<size_t>(c)].name() == "_rowid") {
      columns.push_back(arrow::UInt64Array::from_values(ids));
    } else {
      std::vector<int32_t> v;
      // The value encodes the input position: column 2 of a three-row batch holds 200, 201, 202,
      // so a swapped or shifted column shows up in a comparison.
      for (size_t i = 0; i < ids.size(); ++i) v.push_back(static_cast<int32_t>(100 * c + i));
      columns.push_back(arrow::Int32Array::from_values(v));
    }
  }
  return arrow::RecordBatch::make_unchecked(schema, std::move(columns),
                                            static_cast<int64_t>(ids.size()));
}

// Keeps the map's iteration order, which the tests compare exactly.
std::vector<uint64_t> addresses(const RowAddrTreeMap& map) {
  std::vector<uint64_t> out;
  auto it = map.iter();
  while (auto a = it->next()) out.push_back(*a);
  return out;
}

// What a capture produced: one item per pull before the end, failures included, so that `items[i]`
// belongs to input batch i. `collector` is empty when the channel delivered nothing.
struct Drained {
  std::vector<query::Result<arrow::RecordBatch>> items;
  std::optional<RowIdCollector> collector;
};

Drained drain(const arrow::SchemaRef& schema, std::vector<std::vector<uint64_t>> batches,
              bool stable) {
  std::vector<arrow::RecordBatch> input;
  for (auto& ids : batches) input.push_back(batch_of(schema, ids));
  auto captured = capture_row_ids(testing::stream_of(schema, input), stable);
  EXPECT_TRUE(captured.has_value());
  Drained out;
  while (true) {
    auto item = captured->stream->next();
    // A failed batch is recorded and pulling goes on, since the end of the stream must still be
    // reached for the collector to arrive.
    if (!item) {
      out.items.push_back(fail(std::move(item).error()));
      continue;
    }
    if (!*item) break;
    out.items.push_back(std::move(**item));
  }
  out.collector = captured->receiver.recv();
  return out;
}

TEST(RowIdCaptureTest, BatchesLoseTheRowIdColumnAndIdsAreCollected) {
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::vector<std::string> output;
  };
  const std::vector<Case> cases = {
      {"row ids first", {"_rowid", "a", "b"}, {"a", "b"}},
      {"row ids in the middle", {"a", "_rowid", "b"}, {"a", "b"}},
      {"a second _rowid is an ordinary column", {"a", "_rowid", "_rowid"}, {"a", "_rowid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = schema_with(c.columns);
    // The empty batch in the middle must come through as an item of its own with no rows, and must
    // not disturb the ascending check between 5 and 7.
    Drained d = drain(schema, {{1, 2, 5}, {}, {7}}, false);
    ASSERT_EQ(d.items.size(), 3u);
    std::vector<std::string> names;
    for (const auto& f : d.items[0]->schema()->fields()) names.push_back(f.name());
    EXPECT_THAT(names, ElementsAreArray(c.output));
    // Columns keep their values and order.
    auto first = batch_of(schema, {1, 2, 5});
    for (int i = 0; i < d.items[0]->num_columns(); ++i) {
      auto expected = first.column_by_name(c.output[static_cast<size_t>(i)]);
      // Both columns of that name match a lookup by name. The first, at position 1, is the one
      // captured, so the column left in the output is the input's column 2.
      if (c.output[static_cast<size_t>(i)] == "_rowid") expected = first.column(2);
      EXPECT_TRUE(d.items[0]->column(i)->equals(*expected));
    }
    EXPECT_EQ(d.items[1]->num_rows(), 0);
    ASSERT_TRUE(d.collector.has_value());
    // No index is needed here: without stable row ids the collected values are the addresses
    // themselves.
    auto addrs = d.collector->row_addresses(nullptr);
    ASSERT_TRUE(addrs.has_value());
    EXPECT_THAT(addresses(*addrs), ElementsAre(1, 2, 5, 7));
  }
}

TEST(RowIdCaptureTest, AddressesMustAscend) {
  struct Case {
    std::vector<std::vector<uint64_t>> batches;
    size_t failing_batch;
    const char* position;
    std::vector<uint64_t> kept;
  };
  // The reported position counts from 0 within the failing batch. In 5, 7, 6 the 6 at position 2
  // falls below 7. In the second case the batch starts with 4, equal to the last id of the batch
  // before, so the order is strict and carries across batches.
  const std::vector<Case> cases = {
      {{{5, 7, 6}}, 0, "ordered up to the 2th element", {5, 7}},
      {{{1, 4}, {4, 9}}, 1, "ordered up to the 0th element", {1, 4}},
  };
  for (const auto& c : cases) {
    Drained d = drain(schema_with({"_rowid", "a"}), c.batches, false);
    ASSERT_FALSE(d.items[c.failing_batch].has_value());
    EXPECT_EQ(d.items[c.failing_batch].error().kind(), query::QueryErrorKind::kExecution);
    EXPECT_THAT(d.items[c.failing_batch].error().to_string(), HasSubstr(c.position));
    // The failure does not discard the collector: it holds the ids accepted before the offending
    // one, and nothing after it, so the 9 is absent.
    auto addrs = d.collector->row_addresses(nullptr);
    ASSERT_TRUE(addrs.has_value());
    EXPECT_THAT(addresses(*addrs), ElementsAreArray(c.kept));
  }
}

TEST(RowIdCaptureTest, StableRowIdsResolveThroughTheIndex) {
  // Fragment 3 holds row ids 10..14 at offsets 0..4.
  table::FragmentRowIds rows{
      3, std::make_shared<const table::RowIdSequence>(table::RowIdSequence::from_range(10, 15)),
      std::make_shared<const DeletionVector>()};
  auto index = table::RowIdIndex::build({rows});
  ASSERT_TRUE(index.has_value());

  // Unsorted and repeated ids are accepted; repeats collapse into one address.
  Drained d = drain(schema_with({"a", "_rowid"}), {{12, 10}, {12, 14}}, true);
  ASSERT_TRUE(d.collector.has_value());
  EXPECT_TRUE(d.collector->is_sequence());
  auto addrs = d.collector->row_addresses(&*index);
  ASSERT_TRUE(addrs.has_value()) << addrs.error().to_string();
  // Offsets are the ids less 10, so 10, 12 and 14 give 0, 2 and 4, in address order although 12
  // arrived first.
  EXPECT_THAT(addresses(*addrs),
              ElementsAre(make_row_addr(3, 0), make_row_addr(3, 2), make_row_addr(3, 4)));

  // A sequence without an index is refused; its ids are never passed off as addresses.
  auto without_index = d.collector->row_addresses(nullptr);
  ASSERT_FALSE(without_index.has_value());
  EXPECT_EQ(without_index.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_EQ(without_index.error().message(), "RowIdIndex required for sequence style row ids");

  // 99 lies outside 10..14. Capturing does not consult the index, so the unknown id only surfaces
  // when addresses are asked for.
  Drained unknown = drain(schema_with({"_rowid"}), {{99}}, true);
  auto missing = unknown.collector->row_addresses(&*index);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "row id missing from index");
}

TEST(RowIdCaptureTest, EmptyInputSendsAnEmptyCollectorOfItsForm) {
  for (bool stable : {false, true}) {
    Drained d = drain(schema_with({"_rowid"}), {}, stable);
    ASSERT_TRUE(d.collector.has_value());
    // The form follows the flag, not the ids, as there are none to judge by.
    EXPECT_EQ(d.collector->is_sequence(), stable);
    table::RowIdIndex empty = *table::RowIdIndex::build({});
    auto addrs = d.collector->row_addresses(&empty);
    ASSERT_TRUE(addrs.has_value());
    EXPECT_TRUE(addresses(*addrs).empty());
  }
}

TEST(RowIdCaptureTest, TheCollectorIsSentOnce) {
  auto captured = capture_row_ids(testing::stream_of(schema_with({"_rowid"}), {}), false);
  ASSERT_TRUE(captured.has_value());
  // The second pull repeats the end of the stream and must not send another collector.
  for (int i = 0; i < 2; ++i) {
    auto end = captured->stream->next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_TRUE(captured->receiver.recv().has_value());
  EXPECT_FALSE(captured->receiver.recv().has_value());
}

// The collector is there once the scan has ended; before that the reason it is not names the
// state of the capture: still running, or dropped before its end.
TEST(RowIdCaptureTest, TakingTheIdsSaysWhyThereAreNone) {
  const auto schema = schema_with({"_rowid"});
  struct Case {
    std::string name;
    int pulls;          // items pulled from the capture stream before the ids are taken
    bool drop_stream;   // the capture stream is gone by then
    std::string error;  // "" = the ids are there
  };
  // The stream holds one batch, so the first pull returns it and the second finds the end, which
  // is what sends the collector.
  const std::vector<Case> cases = {
      {"ended", 2, false, ""},
      {"still running", 1, false, "Failed to receive row ids: receiving on an empty channel"},
      {"dropped before its end", 1, true,
       "Failed to receive row ids: receiving on a closed channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = capture_row_ids(testing::stream_of(schema, {batch_of(schema, {4, 9})}), false);
    ASSERT_TRUE(captured.has_value());
    for (int i = 0; i < c.pulls; ++i) ASSERT_TRUE(captured->stream->next().has_value());
    if (c.drop_stream) captured->stream.reset();
    // This must return at once in the running case: the same thread pulls the stream, so waiting
    // for the collector would hang.
    auto taken = take_row_ids(captured->receiver);
    if (c.error.empty()) {
      ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
      auto addrs = taken->row_addresses(nullptr);
      ASSERT_TRUE(addrs.has_value());
      EXPECT_THAT(addresses(*addrs), ElementsAre(4u, 9u));
      continue;
    }
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_THAT(taken.error().to_string(), HasSubstr(c.error));
  }
}

TEST(RowIdCaptureTest, BrokenInputsAreInternalErrors) {
  // A missing column is found from the schema: the stream has no batches, and the call fails
  // before anything is pulled.
  auto no_ids = capture_row_ids(testing::stream_of(schema_with({"a"}), {}), false);
  ASSERT_FALSE(no_ids.has_value());
  EXPECT_EQ(no_ids.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_EQ(no_ids.error().message(), "Received a batch without row ids");

  // `_rowid` of the wrong type.
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::int32(), true)});
  auto batch = arrow::RecordBatch::make_unchecked(schema, {arrow::Int32Array::from({1, 2})}, 2);
  // The capture itself is accepted here; the wrong type is reported by the first pull.
  auto captured = capture_row_ids(testing::stream_of(schema, {batch}), false);
  ASSERT_TRUE(captured.has_value());
  auto item = captured->stream->next();
  ASSERT_FALSE(item.has_value());
  EXPECT_THAT(item.error().to_string(), HasSubstr("Row ids had an unexpected type: "));
  // The message starts at its first word, right after the internal error's own ". ", and ends
  // with the column's type, before the place it was raised.
  EXPECT_THAT(item.error().to_string(),
              HasSubstr("/issues. Row ids had an unexpected type: Int32, src/"));

  // A stream dropped before its end sends nothing.
  auto dropped = capture_row_ids(testing::stream_of(schema_with({"_rowid"}), {}), false);
  ASSERT_TRUE(dropped.has_value());
  // Dropping the stream closes the channel, so the receiver comes back empty instead of waiting.
  dropped->stream.reset();
  EXPECT_FALSE(dropped->receiver.recv().has_value());
}

}  // namespace
}  // namespace torvo
