#include "torvo/index/registry.h"

#include <gtest/gtest.h>

#include "torvo/index/scalar/btree.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

TEST(IndexPluginRegistryTest, FindsPluginsByDetailsUrl) {
  auto registry = IndexPluginRegistry::global();
  struct Case {
    std::string url;
    std::string found;  // plugin name, or the start of the error
  };
  const std::vector<Case> cases = {
      {"/torvo.table.BTreeIndexDetails", "BTree"},
      {"/other.package.btreeindexdetails", "BTree"},
      {"BTreeIndexDetails", "BTree"},
      {"/torvo.table.BitmapIndexDetails", "Bitmap"},
      {"Bitmap", "Bitmap"},
      {"/torvo.index.pb.BloomFilterIndexDetails", "BloomFilter"},
      {"x.IndexDetailsZoneMapIndexDetails", "ZoneMap"},
      {"/torvo.table.VectorIndexDetails", "No scalar index plugin found for name 'vector'"},
      {"x.IndexDetails", "No scalar index plugin found for name ''"},
      {"x.RTreeIndexDetails", "No scalar index plugin found for name 'rtree'. The 'rtree'"},
  };
  for (const auto& c : cases) {
    auto plugin = registry->get_by_details_url({c.url, ""});
    if (plugin) {
      EXPECT_EQ((*plugin)->name(), c.found) << c.url;
    } else {
      EXPECT_TRUE(plugin.error().to_string().find(c.found) != std::string::npos)
          << c.url << ": " << plugin.error().to_string();
    }
  }
  EXPECT_EQ(plugin_key("IndexDetailsZoneMapIndexDetails"), "zonemap");
  EXPECT_FALSE(registry->get_by_name("BTree").has_value());
  EXPECT_TRUE(registry->get_by_name("btree").has_value());
}

TEST(IndexPluginRegistryTest, ParametersAreChecked) {
  auto btree = *IndexPluginRegistry::global()->get_by_name("btree");
  const arrow::Field column("x", arrow::DataType::int64(), true);
  for (const std::string ok : {"{}", " {\"zone_size\": 16} ", "[16, null]", "{\"other\": 1}",
                               "{\"zone_size\": null, \"range_id\": 3}"}) {
    EXPECT_TRUE(btree->new_training_request(ok, column).has_value()) << ok;
  }
  for (const std::string bad : {"{\"zone_size\": -1}", "{\"zone_size\": 0}", "[1]", "{} x",
                                "{\"range_id\": 4294967296}", "\"text\""}) {
    EXPECT_FALSE(btree->new_training_request(bad, column).has_value()) << bad;
  }
  auto nested = btree->new_training_request(
      "{}",
      arrow::Field("l", arrow::DataType::list(arrow::Field("item", arrow::DataType::int64(), true)),
                   true));
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(
      nested.error().to_string().find("A btree index can only be created on a non-nested field."),
      std::string::npos);
}

TEST(IndexPluginRegistryTest, TrainsAndOpensThroughThePlugin) {
  auto os = io::ObjectStore::memory();
  TrainingColumns rows{arrow::Int64Array::from({5, 1, std::nullopt, 3, 5}),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{10, 11, 12, 13, 14})};
  for (const std::string key : {"btree", "bitmap"}) {
    auto plugin = *IndexPluginRegistry::global()->get_by_name(key);
    auto store = *TorvoIndexStore::make(os, key, TorvoCache::disabled());
    auto request = plugin->new_training_request("{\"zone_size\": 2}",
                                                arrow::Field("x", arrow::DataType::int64(), true));
    ASSERT_TRUE(request.has_value());
    auto stream = training_stream(rows, 2);
    auto built = plugin->train(*stream, *store, **request, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_FALSE(built->files.empty());
    auto found = IndexPluginRegistry::global()->get_by_details_url(built->index_details);
    ASSERT_TRUE(found.has_value());
    auto index = (*found)->load_index(store, built->index_details, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto result = (*index)->search(*SargableQuery::equals(query::ScalarValue::int64(5)), nullptr);
    ASSERT_TRUE(result.has_value());
    RowAddrTreeMap want;
    want.insert(10);
    want.insert(14);
    EXPECT_EQ(result->rows.selected, want) << key;
  }
}

// Training by fragments names partition files after the first fragment; with a range id the
// lookup is range-partitioned, without one it is not. Either way the partitions merge into an
// index that answers.
TEST(IndexPluginRegistryTest, BTreeFragmentTrainingNamesPartitions) {
  auto os = io::ObjectStore::memory();
  auto btree = *IndexPluginRegistry::global()->get_by_name("btree");
  TrainingColumns rows{arrow::Int64Array::from({5, 1, std::nullopt, 3}),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{10, 11, 12, 13})};
  struct Case {
    std::string params;
    std::optional<std::vector<uint32_t>> fragments;
    std::string file;
    std::string range_partitioned;
  };
  const std::vector<Case> cases = {
      {"{}", std::vector<uint32_t>{7, 9}, "part_30064771072_page_lookup.torvo", "false"},
      {"{\"range_id\": 2}", std::vector<uint32_t>{}, "part_8589934592_page_lookup.torvo", "true"},
      {"{\"range_id\": 5}", std::vector<uint32_t>{3}, "part_12884901888_page_lookup.torvo", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto store = *TorvoIndexStore::make(os, c.file, TorvoCache::disabled());
    auto request =
        *btree->new_training_request(c.params, arrow::Field("x", arrow::DataType::int64(), true));
    auto stream = training_stream(rows, 3);
    ASSERT_TRUE(btree->train(*stream, *store, *request, c.fragments).has_value());
    auto lookup = store->open_index_file(c.file);
    ASSERT_TRUE(lookup.has_value());
    EXPECT_EQ((*lookup)->schema()->metadata().at("range_partitioned"), c.range_partitioned);
    ASSERT_TRUE(merge_btree_partitions(*store).has_value());
    auto index = BTreeIndex::load(store, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto got = (*index)->search(*SargableQuery::equals(query::ScalarValue::int64(3)), nullptr);
    ASSERT_TRUE(got.has_value());
    RowAddrTreeMap want;
    want.insert(13);
    EXPECT_EQ(got->rows.selected, want);
  }
}

}  // namespace
}  // namespace torvo::index
