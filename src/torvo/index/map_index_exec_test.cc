/*
 * Runs MapIndexExec over a real bitmap index kept in memory and checks its row ids, its errors and
 * how its stream ends. dataset trains the index on three fragments of 40 rows, and FakeDataset
 * hands it to the node along with deletions and failures that a test sets. arrays_plan and
 * keys_plan supply the key batches. The index contents and the expected ids both come from key, so
 * a change to that function moves both together.
 */
#include "torvo/index/map_index_exec.h"

#include <gtest/gtest.h>

#include "platform/query/exec/basic_nodes.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

namespace qe = query::exec;
using query::ScalarValue;

// Keys by row: fragment f, offset i holds `key(f, i)`; offset 5 of each fragment holds null.
std::optional<int64_t> key(uint32_t f, uint32_t i) {
  if (i == 5) return std::nullopt;
  // Fragment 1, offset 2 holds (7 + 2) % 4 = 1. The factor 7 shifts the pattern between fragments:
  // offset 0 holds 0, 3 and 2 in turn, so an answer that mixes up fragments shows.
  return static_cast<int64_t>((f * 7 + i) % 4);
}

// The node asks for these members only while its stream is pulled, so a test can change them
// between runs on the same object.
class FakeDataset final : public MapIndexSource {
 public:
  std::shared_ptr<BitmapIndex> index;
  std::optional<std::shared_ptr<const RowAddrMask>> deletions;
  bool no_index = false;
  // The default matches no call, because the count starts at 0 and only rises.
  int fail_load_call = -1;  // the load_index call (from 0) that fails
  int loads = 0;

  Result<ScalarIndexRef> load_index(const std::string& column, const std::string& name,
                                    IndexSearchMetrics*) override {
    // The call is counted even when it fails, so with 0 only the first load fails and a later one
    // would succeed.
    if (loads++ == fail_load_call) return std::unexpected(TorvoError::io("index read failed"));
    EXPECT_EQ(column, "k");
    EXPECT_EQ(name, "k_idx");
    return index;
  }
  Result<RoaringBitmap> index_fragments(const std::string& name) override {
    if (no_index) return std::unexpected(TorvoError::invalid_input("no index named " + name));
    // The first argument is the number of values that follow: fragments 0, 1 and 2.
    return RoaringBitmap::bitmapOf(3, 0, 1, 2);
  }
  Result<std::optional<std::shared_ptr<const RowAddrMask>>> deletion_mask_for_fragments(
      const RoaringBitmap&) override {
    // Given back whatever fragments are asked for, so a test chooses the mask directly.
    return deletions;
  }
};

// A plan whose partition yields one batch per array, the keys in its first column.
qe::ExecutionPlanRef arrays_plan(const std::vector<arrow::ArrayRef>& arrays) {
  // Without arrays there is no type to copy, and Int64 stands in. Otherwise one schema serves all
  // batches, so the arrays must share the first one's type.
  const auto type = arrays.empty() ? arrow::DataType::int64() : arrays.front()->type();
  auto schema = arrow::Schema::make({arrow::Field("key", type, true)});
  std::vector<arrow::RecordBatch> out;
  for (const auto& a : arrays) out.push_back(*arrow::RecordBatch::make(schema, {a}));
  // A single partition stream, which is why the tests execute partition 0.
  auto plan = qe::StreamingTableExec::make(
      schema, {std::make_shared<qe::MemoryPartitionStream>(schema, std::move(out))});
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

qe::ExecutionPlanRef keys_plan(const std::vector<std::vector<std::optional<int64_t>>>& batches) {
  std::vector<arrow::ArrayRef> arrays;
  for (const auto& b : batches) arrays.push_back(arrow::Int64Array::from(b));
  return arrays_plan(arrays);
}

std::shared_ptr<FakeDataset> dataset() {
  std::vector<std::optional<int64_t>> keys;
  std::vector<uint64_t> ids;
  for (uint32_t f = 0; f < 3; ++f) {
    for (uint32_t i = 0; i < 40; ++i) {
      // Key and address are pushed in step, as training pairs the two columns by position.
      keys.push_back(key(f, i));
      ids.push_back(make_row_addr(f, i));
    }
  }
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "k", TorvoCache::disabled());
  auto stream =
      training_stream({arrow::Int64Array::from(keys), arrow::UInt64Array::from_values(ids)});
  // Training writes the index into the store, and the load below reads it back, so the order
  // matters.
  EXPECT_TRUE(train_bitmap_index(*stream, *store).has_value());
  auto out = std::make_shared<FakeDataset>();
  out->index = *BitmapIndex::load(store, TorvoCache::disabled());
  return out;
}

// The row ids a batch of keys should give: matching rows not deleted, ascending.
std::vector<uint64_t> expected(const std::vector<std::optional<int64_t>>& keys,
                               const RowAddrTreeMap& deleted) {
  // Walks the rows rather than the keys: a repeated key adds nothing, and the ids come out by
  // fragment and then offset.
  std::vector<uint64_t> out;
  for (uint32_t f = 0; f < 3; ++f) {
    for (uint32_t i = 0; i < 40; ++i) {
      const uint64_t addr = make_row_addr(f, i);
      if (deleted.contains(addr)) continue;
      // Two empty optionals compare equal, so a null key is expected to find the null row at
      // offset 5.
      if (std::find(keys.begin(), keys.end(), key(f, i)) != keys.end()) out.push_back(addr);
    }
  }
  return out;
}

TEST(MapIndexExecTest, MapsEachBatchOfKeysToTheirRows) {
  auto ds = dataset();
  RowAddrTreeMap deleted;
  // These rows hold the keys 3, null and (14 + 30) % 4 = 0. Each is asked for by some batch below,
  // so a deletion that was ignored would add an id.
  deleted.insert(make_row_addr(0, 3));
  deleted.insert(make_row_addr(1, 5));
  deleted.insert(make_row_addr(2, 30));
  ds->deletions = std::make_shared<const RowAddrMask>(RowAddrMask::block_list(deleted));
  // The batches cover a repeated key, a null key, a key no row holds, and all the non-null keys at
  // once.
  const std::vector<std::vector<std::optional<int64_t>>> batches = {
      {3, 1, 3}, {2, std::nullopt}, {99}, {0, 1, 2, 3}};
  auto node = std::make_shared<MapIndexExec>(ds, "k", "k_idx", keys_plan(batches));
  auto stream = node->execute(0, qe::TaskContext::make_default());
  ASSERT_TRUE(stream.has_value());
  for (const auto& keys : batches) {
    auto item = (*stream)->next();
    ASSERT_TRUE(item.has_value()) << item.error().to_string();
    // The batch {99} must also give an item, with no ids in it: output batches match key batches
    // one to one.
    ASSERT_TRUE(item->has_value());
    const auto& ids = (*item)->column(0)->as<arrow::UInt64Array>();
    EXPECT_EQ(std::vector<uint64_t>(ids.values().begin(), ids.values().end()),
              expected(keys, deleted));
  }
  auto end = (*stream)->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  auto metrics = node->metrics();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(metrics->to_string().find("parts_loaded"), std::string::npos);

  EXPECT_EQ(node->fmt_as(qe::DisplayFormatType::kVerbose), "IndexedLookup");
  EXPECT_EQ(node->name(), "MapIndexExec");
  // Too few and too many children are both refused.
  for (size_t n : {0u, 2u}) {
    auto changed = node->with_new_children(std::vector<qe::ExecutionPlanRef>(n, keys_plan({})));
    ASSERT_FALSE(changed.has_value());
    EXPECT_NE(changed.error().to_string().find("MapIndexExec requires exactly one child"),
              std::string::npos);
  }
}

TEST(MapIndexExecTest, FailuresEndTheStream) {
  // A failed search ends the stream: the later key batches are not looked up.
  auto ds = dataset();
  ds->fail_load_call = 0;
  // Both batches ask for the same key, and the second load would succeed, so a stream that went on
  // after the error would return rows here.
  auto node = std::make_shared<MapIndexExec>(ds, "k", "k_idx", keys_plan({{1}, {1}}));
  auto stream = *node->execute(0, qe::TaskContext::make_default());
  auto failed = stream->next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("index read failed"), std::string::npos);
  // Asked twice, since the end must stay the end.
  for (int i = 0; i < 2; ++i) {
    auto next = stream->next();
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_FALSE(next->has_value());
  }

  // A mask that allows a whole fragment keeps the index's rows of that fragment only.
  ds->fail_load_call = -1;
  // Both masks are allow lists here, so they are intersected. The index lists its rows one by one,
  // and the result can be iterated although this mask names a whole fragment.
  RowAddrTreeMap whole;
  whole.inner.emplace(1, FragmentSelection::full());
  ds->deletions = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(whole));
  auto full = *std::make_shared<MapIndexExec>(ds, "k", "k_idx", keys_plan({{1}}))
                   ->execute(0, qe::TaskContext::make_default());
  auto item = full->next();
  ASSERT_TRUE(item.has_value()) << item.error().to_string();
  for (auto id : (*item)->column(0)->as<arrow::UInt64Array>().values()) {
    EXPECT_EQ(row_addr_fragment(id), 1u);
  }

  // Without the index the stream ends after its error; with no keys nothing is looked up.
  ds->no_index = true;
  // The missing index is noticed only by prepare, which waits for a first key batch, so an empty
  // input ends normally.
  auto no_keys = *std::make_shared<MapIndexExec>(ds, "k", "k_idx", keys_plan({}))
                      ->execute(0, qe::TaskContext::make_default());
  auto empty_end = no_keys->next();
  ASSERT_TRUE(empty_end.has_value()) << empty_end.error().to_string();
  EXPECT_FALSE(empty_end->has_value());
  auto none = *std::make_shared<MapIndexExec>(ds, "k", "k_idx", keys_plan({{1}}))
                   ->execute(0, qe::TaskContext::make_default());
  // With one key batch prepare does run, and its error reaches the caller before the stream ends.
  EXPECT_FALSE(none->next().has_value());
  auto after = none->next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// Keys of another type than the indexed column's fail their batch with the index's refusal,
// never answering the rows of the smallest key (0 here).
TEST(MapIndexExecTest, KeysOfAnotherTypeFailTheirBatch) {
  auto ds = dataset();
  // The value 2.0 equals an indexed key as a number, yet it must be refused for its type just as
  // the text is.
  for (const arrow::ArrayRef& keys :
       {arrow::ArrayRef(arrow::StringArray::from(std::vector<std::optional<std::string_view>>{"x"})),
        arrow::ArrayRef(arrow::Float64Array::from(std::vector<std::optional<double>>{2.0}))}) {
    SCOPED_TRACE(keys->type().to_string());
    auto stream = *std::make_shared<MapIndexExec>(ds, "k", "k_idx", arrays_plan({keys}))
                       ->execute(0, qe::TaskContext::make_default());
    auto item = stream->next();
    // If ids come back after all, they are printed to show which rows were wrongly matched.
    ASSERT_FALSE(item.has_value()) << (*item)->column(0)->to_string();
    EXPECT_NE(item.error().to_string().find("Bitmap index on Int64 values cannot be searched for a " +
                                            keys->type().to_string() + " value"),
              std::string::npos)
        << item.error().to_string();
  }
}

// Asks the plan node about itself without executing it.
TEST(MapIndexExecTest, PlanAnswers) {
  auto ds = dataset();
  auto node = std::make_shared<MapIndexExec>(ds, "k", "k_idx", keys_plan({{1}}));
  EXPECT_EQ(node->benefits_from_input_partitioning(), std::vector<bool>{true});
  // Ids come in address order whatever the order of the keys.
  EXPECT_EQ(node->maintains_input_order(), std::vector<bool>{false});
  // A limit on ids is no limit on keys: key 99 finds no row, while key 1 finds many.
  EXPECT_FALSE(node->supports_limit_pushdown());
  EXPECT_EQ(node->name(), "MapIndexExec");
}

}  // namespace
}  // namespace torvo::index
