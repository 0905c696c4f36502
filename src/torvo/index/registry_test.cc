/*
 * Checks how a scalar index kind is found, given its parameters, trained and loaded, with index
 * files kept in in-memory object stores. Lookup goes from a details URL or a lower-case key to a
 * plugin; parameter text is tried on the JSON parsers directly and through `new_training_request`,
 * which also judges the column. Training follows the order request, `train` into a store, then a
 * load from that store. Error kinds tell the layers apart: text the JSON reader refuses is
 * `kArrow`, while a bad column, an out-of-range page size or a foreign request is `kInvalidInput`.
 */
#include "torvo/index/registry.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/arrow/test_util.h"
#include "platform/base/comma_locale_test_util.h"
#include "torvo/index/params_json.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/scalar/zonemap.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

// The key comes from what follows the last dot of the URL, so the package does not matter:
// `/other.package.btreeindexdetails` and a bare `BTreeIndexDetails` both lead to the B-tree. A
// kind without a plugin is an input error that names the reduced key and not the URL, so
// `VectorIndexDetails` is reported as `vector`.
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
      // The name follows the text as it stands, unquoted.
      {"/torvo.table.VectorIndexDetails", "No scalar index plugin found for name vector"},
      {"x.IndexDetails", "No scalar index plugin found for name "},
      {"x.RTreeIndexDetails",
       "No scalar index plugin found for name rtree. The 'rtree' index needs a build with "
       "geospatial support enabled."},
  };
  // No case can pass through the wrong branch: a plugin found where an error was expected has its
  // name compared with the error text, and an error where a plugin was expected has its text
  // compared with the name.
  for (const auto& c : cases) {
    auto plugin = registry->get_by_details_url({c.url, ""});
    if (plugin) {
      EXPECT_EQ((*plugin)->name(), c.found) << c.url;
    } else {
      EXPECT_EQ(plugin.error().kind(), TorvoErrorKind::kInvalidInput) << c.url;
      // The boxed error holds the bare message, without the `Invalid user input: ` that
      // `to_string()` of the outer error puts before it. The pointer is asserted because the next
      // check dereferences it.
      ASSERT_TRUE(plugin.error().boxed()) << c.url;
      EXPECT_EQ(plugin.error().boxed()->to_string(), c.found) << c.url;
    }
  }
  // Both occurrences go, not just the one at the end, which is why
  // `x.IndexDetailsZoneMapIndexDetails` above finds the zone map.
  EXPECT_EQ(plugin_key("IndexDetailsZoneMapIndexDetails"), "zonemap");
  // `get_by_name` takes the key as it is given and folds no letter case. A caller that holds a
  // type name has to pass it through `plugin_key` first, or use `get_by_details_url`.
  EXPECT_FALSE(registry->get_by_name("BTree").has_value());
  EXPECT_TRUE(registry->get_by_name("btree").has_value());
}

// The ending decides whether anything is removed; the removal is then a single pass over the name.
// `indexINDEXDETAILSdetailsIndexDetails` is read as index + indexdetails + details + indexdetails.
// Taking out the two matches leaves index + details, which spells the word again but is not
// searched a second time. `IndexDetails` itself has 12 bytes, just enough to be removed whole.
TEST(IndexPluginRegistryTest, KeysAreLowerCasedNamesWithoutTheirIndexDetails) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BTreeIndexDetails", "btree"},
      {"BTREEINDEXDETAILS", "btree"},
      {"btreeIndexdetailS", "btree"},
      {"BloomFilterIndexDetails", "bloomfilter"},    // an 11-byte kind
      {"BloomFiltersIndexDetails", "bloomfilters"},  // a 12-byte kind
      {"IndexDetails", ""},
      {"XIndexDetails", "x"},
      {"IndexDetailsIndexDetails", ""},
      {"IndexdetailSIndexDetailsX", "indexdetailsindexdetailsx"},  // not at the end: kept
      // Occurrences are those of the name: one that forms where two were removed stays.
      {"indexINDEXDETAILSdetailsIndexDetails", "indexdetails"},
      {"IndexDetailsZoneMapIndexDetails", "zonemap"},
      {"BTreeIndexDetail", "btreeindexdetail"},
      {"ndexDetails", "ndexdetails"},  // 11 bytes: too short to lose its end
      {"Bitmap", "bitmap"},
      {"", ""},
      // Lower-cased in full Unicode, not only in ASCII.
      {"ZÖNEMAPIndexDetails", "zönemap"},
      {"ÅÉÎIndexDetailsÅIndexDetails", "åéîå"},
      {"ΣΑΜΠΛΕ", "σαμπλε"},
      // A sigma is lower-cased within the whole name, where it ends no word.
      {"ΑΣIndexDetails", "ασ"},
      {"ΑΣIndexDetailsIndexDetails", "ασ"},
  };
  // The sigma cases fix the order of the steps. In `ΑΣIndexDetails` a letter follows the sigma, so
  // lower-casing the whole name gives `σ`. Were the suffix cut off first, the sigma would end the
  // word and become `ς`, which is a different key.
  for (const auto& [name, key] : cases) EXPECT_EQ(plugin_key(name), key) << name;
}

// Each plugin's flags and format version, the statistics its files keep (only the bitmap keeps
// any), and the JSON form of details (an empty object but for the JSON and full-text kinds).
TEST(IndexPluginRegistryTest, PluginIdentitiesStatisticsAndDetailsJson) {
  auto registry = IndexPluginRegistry::global();
  struct Case {
    std::string key, name;
    bool exact;
    uint32_t version;
  };
  const Case cases[] = {
      {"btree", "BTree", true, 0},         {"bitmap", "Bitmap", true, 0},
      {"labellist", "LabelList", true, 1}, {"ngram", "NGram", false, 0},
      {"zonemap", "ZoneMap", false, 0},    {"bloomfilter", "BloomFilter", false, 0},
      {"json", "Json", true, 0},           {"inverted", "Inverted", false, 2},
  };
  auto os = io::ObjectStore::memory();
  // Two 5s, a 1, a 3 and a null: five rows but four distinct values, the null counted as one of
  // them, hence the `num_bitmaps` of 4 expected below.
  TrainingColumns ints{arrow::Int64Array::from({5, 1, std::nullopt, 3, 5}),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2, 3, 4})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_OK_AND_ASSIGN(auto plugin, registry->get_by_name(c.key));
    EXPECT_EQ(plugin->name(), c.name);
    EXPECT_EQ(plugin->debug_name(), c.name + "IndexPlugin");
    EXPECT_EQ(plugin->is_exact(), c.exact);
    EXPECT_EQ(plugin->version(), c.version);
    // The kinds checked here must answer `{}` even for a URL that names no index kind, so the
    // answer does not depend on the record.
    if (c.key != "json" && c.key != "inverted") {
      EXPECT_EQ(plugin->details_json({"/anything", "\x08\x01"}), std::string("{}"));
    }
    // The object store is shared, so each kind gets a path of its own. Only the bitmap is trained;
    // the others are asked for statistics where nothing has been written, which shows that having
    // none is an answer and not a failed read.
    auto store = *TorvoIndexStore::make(os, "stats/" + c.key, TorvoCache::disabled());
    if (c.key == "bitmap") {
      ASSERT_OK_AND_ASSIGN(
          auto request,
          plugin->new_training_request("{}", arrow::Field("x", arrow::DataType::int64(), true)));
      // This four-argument `train` is the non-virtual overload of `ScalarIndexPlugin`, which
      // passes on a `NoopIndexBuildProgress`. It is found because the plugin is held by its base
      // type; a derived class that overrides `train` hides it unless it adds a using-declaration.
      ASSERT_OK(plugin->train(*training_stream(ints, 2), *store, *request, std::nullopt));
    }
    ASSERT_OK_AND_ASSIGN(auto stats, plugin->read_statistics(store));
    EXPECT_EQ(stats, c.key == "bitmap" ? std::optional<std::string>(R"({"num_bitmaps":4})")
                                       : std::nullopt);
  }
  // Bitmap statistics that are not JSON, and a lookup file without them.
  ASSERT_OK_AND_ASSIGN(auto bitmap, registry->get_by_name("bitmap"));
  // The first text starts with a complete JSON object, so it shows that the whole text has to
  // parse and not only its beginning. Absent statistics are no error and read as none.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>("{\"num_bitmaps\": 2} x"), std::optional<std::string>()}) {
    // Both rounds write a file of the same name into one object store, so the paths differ to keep
    // the second round from meeting the first one's file.
    auto store =
        *TorvoIndexStore::make(os, stored ? "stats/bad" : "stats/none", TorvoCache::disabled());
    auto schema = arrow::Schema::make({arrow::Field("keys", arrow::DataType::int64(), true)});
    // No batch is written. The statistics live in the file metadata handed to `finish`, so a
    // lookup file without rows is enough to test reading them.
    ASSERT_OK_AND_ASSIGN(auto writer, store->new_index_file("bitmap_page_lookup.torvo", schema));
    std::map<std::string, std::string> metadata;
    if (stored) metadata["torvo:index_stats"] = *stored;
    ASSERT_OK(writer->finish(metadata));
    auto got = bitmap->read_statistics(store);
    if (stored) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInternal);
      EXPECT_NE(got.error().to_string().find("failed to parse bitmap statistics metadata: "),
                std::string::npos)
          << got.error().to_string();
    } else {
      ASSERT_OK_AND_ASSIGN(auto none, got);
      EXPECT_EQ(none, std::nullopt);
    }
  }
}

// Parameters can fail at two levels. The reader refuses what does not fit a field's type, such as
// `-1`, or 4294967296 for the 32-bit `range_id`. The request then refuses a `zone_size` that reads
// well but is no possible page size.
TEST(IndexPluginRegistryTest, ParametersAreChecked) {
  auto btree = *IndexPluginRegistry::global()->get_by_name("btree");
  const arrow::Field column("x", arrow::DataType::int64(), true);
  // The array form gives the fields by position, zone size first, so `[16, null]` means a zone
  // size of 16 and no range id. Unknown keys are passed over, and null counts as not given.
  for (const std::string ok : {"{}", " {\"zone_size\": 16} ", "[16, null]", "{\"other\": 1}",
                               "{\"zone_size\": null, \"range_id\": 3}"}) {
    EXPECT_TRUE(btree->new_training_request(ok, column).has_value()) << ok;
  }
  // `[1]` fails although its value is fine, because the B-tree's array form needs both elements.
  for (const std::string bad : {"{\"zone_size\": -1}", "{\"zone_size\": 0}", "[1]", "{} x",
                                "{\"range_id\": 4294967296}", "\"text\""}) {
    EXPECT_FALSE(btree->new_training_request(bad, column).has_value()) << bad;
  }
  // A page size past 32 bits is refused with the request, before any row is read.
  auto huge = btree->new_training_request("{\"zone_size\": 4294967296}", column);
  ASSERT_FALSE(huge.has_value());
  // `zone_size` is read as 64 bits, so 4294967296, which is 2^32, gets past the reader. The range
  // check catches it, hence this kind and not the reader's `kArrow`. One less, 4294967295, is the
  // largest size accepted.
  EXPECT_EQ(huge.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(huge.error().to_string().find("B-tree page size must be between 1 and 4294967295"),
            std::string::npos)
      << huge.error().to_string();
  EXPECT_TRUE(btree->new_training_request("{\"zone_size\": 4294967295}", column).has_value());
  auto nested = btree->new_training_request(
      "{}",
      arrow::Field("l", arrow::DataType::list(arrow::Field("item", arrow::DataType::int64(), true)),
                   true));
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(
      nested.error().to_string().find("A btree index can only be created on a non-nested field."),
      std::string::npos);
}

// Full-text parameters that do not read as its parameters are the JSON reader's error (Arrow
// kind), whether the text is no JSON at all or JSON of another shape; the column is judged first.
TEST(IndexPluginRegistryTest, FullTextParametersFailAsJson) {
  auto inverted = *IndexPluginRegistry::global()->get_by_name("inverted");
  const arrow::Field text("t", arrow::DataType::utf8(), true);
  for (const std::string bad : {"{not json", "{} x", "[", "\"text\"", "{\"stem\": 3}"}) {
    auto got = inverted->new_training_request(bad, text);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kArrow) << bad << ": " << got.error().to_string();
  }
  ASSERT_TRUE(inverted->new_training_request("{\"stem\": false}", text).has_value());
  // The text is as bad as the first one above, yet the error is about the column. Were the text
  // parsed first, the kind would be `kArrow`.
  auto column = inverted->new_training_request("{not json",
                                               arrow::Field("n", arrow::DataType::int64(), true));
  ASSERT_FALSE(column.has_value());
  EXPECT_EQ(column.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(column.error().to_string().find("Column has type Int64"), std::string::npos);
}

// The parameter text is read strictly: each key once, nothing after the value, integers that
// fit their fields; a failure is the JSON reader's text with where it stopped.
TEST(BTreeParametersTest, ParsesStrictlyWithTheReadersErrors) {
  struct Case {
    std::string text;
    std::optional<uint64_t> zone_size;
    std::optional<uint32_t> range_id;
    std::string error;  // empty when the text parses
  };
  const std::vector<Case> cases = {
      {"{}", {}, {}, ""},
      {"[null,null]", {}, {}, ""},
      {" \t\r\n{} \n", {}, {}, ""},
      {R"({"zone_size": 1024})", 1024, {}, ""},
      {R"({"zone_size": null, "range_id": null})", {}, {}, ""},
      {R"({"range_id": 3, "zone_size": 1024})", 1024, 3, ""},
      {"[2048, 5]", 2048, 5, ""},
      {R"({"other": 5})", {}, {}, ""},
      {R"({"other": {"a": [1, "x", true, null]}, "zone_size": 7})", 7, {}, ""},
      {R"({"range_id": 4294967295})", {}, 4294967295U, ""},
      {R"({"zone_size": 18446744073709551615})", 18446744073709551615ULL, {}, ""},
      {"", {}, {}, "EOF while parsing a value at line 1 column 0"},
      {"   ", {}, {}, "EOF while parsing a value at line 1 column 3"},
      {"[2048]", {}, {},
       "invalid length 1, expected struct BTreeParameters with 2 elements at line 1 column 6"},
      {"[]", {}, {},
       "invalid length 0, expected struct BTreeParameters with 2 elements at line 1 column 2"},
      {"[1, 2, 3]", {}, {}, "trailing characters at line 1 column 7"},
      {R"({"zone_size": 1, "zone_size": 2})", {}, {},
       "duplicate field `zone_size` at line 1 column 28"},
      {R"({"range_id": 1,)" "\n" R"( "range_id": 2})", {}, {},
       "duplicate field `range_id` at line 2 column 11"},
      {R"({"zone_size": -1})", {}, {},
       "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"zone_size": 1.5})", {}, {},
       "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {R"({"range_id": 4294967296})", {}, {},
       "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {R"({"zone_size": "8"})", {}, {},
       "invalid type: string \"8\", expected u64 at line 1 column 17"},
      {"{} x", {}, {}, "trailing characters at line 1 column 4"},
      {"\"text\"", {}, {}, "invalid type: string \"text\", expected struct BTreeParameters at line 1 column 6"},
      {"5", {}, {}, "invalid type: integer `5`, expected struct BTreeParameters at line 1 column 1"},
      {R"({"zone_size": 1)", {}, {}, "EOF while parsing an object at line 1 column 15"},
      {R"({zone_size: 1})", {}, {}, "key must be a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = parse_btree_parameters(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      // A field left out and a field given as null both come back as an empty optional, so a
      // caller cannot tell the two apart.
      EXPECT_EQ(*got, (BTreeParameters{c.zone_size, c.range_id})) << c.text;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), TorvoError::Kind::kArrow) << c.text;
    // The message is compared in full, position included, so a change in how far the reader has
    // got when it gives up fails here even if the wording stays the same.
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

// Both parsers are laxer about arrays than the B-tree one: elements missing at the end count as
// not given, so `[1000]` parses for either kind. An element too many is still refused.
TEST(ZoneMapAndBloomParametersTest, ParseStrictlyWithTheReadersErrors) {
  struct ZoneCase {
    std::string text;
    std::optional<uint64_t> rows;
    std::string error;
  };
  // Null is refused here, unlike in the B-tree parameters: `rows_per_zone` may be left out but not
  // given as null. A zero is accepted, since the parser judges only form and type.
  const std::vector<ZoneCase> zone = {
      {"{}", {}, ""},
      {"[]", {}, ""},
      {R"({"rows_per_zone": 1000})", 1000, ""},
      {"[1000]", 1000, ""},
      {R"({"rows_per_zone": 1000, "other": [1]})", 1000, ""},
      {R"({"rows_per_zone": 0})", 0, ""},
      {"[1000, 2]", {}, "trailing characters at line 1 column 7"},
      {R"({"rows_per_zone": 1, "rows_per_zone": 2})", {}, "duplicate field `rows_per_zone` at line 1 column 36"},
      {R"({"rows_per_zone": null})", {}, "invalid type: null, expected u64 at line 1 column 22"},
      {"5", {}, "invalid type: integer `5`, expected struct ZoneMapIndexBuilderParams at line 1 column 1"},
      {"null", {}, "invalid type: null, expected struct ZoneMapIndexBuilderParams at line 1 column 4"},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
      {"{} }", {}, "trailing characters at line 1 column 4"},
  };
  for (const auto& c : zone) {
    auto got = parse_zone_map_parameters(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(got->rows_per_zone, c.rows) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().kind(), TorvoError::Kind::kArrow) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
  struct BloomCase {
    std::string text;
    std::optional<uint64_t> items;
    std::optional<double> probability;
    std::string error;
  };
  // An integer is taken where a floating-point number is wanted, so a `probability` of `1` reads
  // as 1.0. The reverse does not hold: `number_of_items` has to be written as an integer.
  const std::vector<BloomCase> bloom = {
      {"{}", {}, {}, ""},
      {"[1000]", 1000, {}, ""},
      {"[1000, 0.01]", 1000, 0.01, ""},
      {R"({"number_of_items": 1000, "probability": 0.01, "x": {}})", 1000, 0.01, ""},
      {R"({"probability": 1})", {}, 1.0, ""},
      {R"({"probability": 2.5})", {}, 2.5, ""},  // no range test here
      {R"({"probability": 0.1, "probability": 0.2})", {}, {},
       "duplicate field `probability` at line 1 column 34"},
      {R"({"number_of_items": -1})", {}, {},
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"probability": "0.1"})", {}, {},
       "invalid type: string \"0.1\", expected f64 at line 1 column 21"},
      {"[1, 0.5, 3]", {}, {}, "trailing characters at line 1 column 9"},
      {"{} x", {}, {}, "trailing characters at line 1 column 4"},
      {"", {}, {}, "EOF while parsing a value at line 1 column 0"},
      {"true", {}, {},
       "invalid type: boolean `true`, expected struct BloomFilterIndexBuilderParams at line 1 column 4"},
  };
  for (const auto& c : bloom) {
    auto got = parse_bloom_filter_parameters(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, (BloomFilterParameters{c.items, c.probability})) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().kind(), TorvoError::Kind::kArrow) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

// Parameters are JSON text: a host program's decimal-comma locale must not change what they say.
TEST(ZoneMapAndBloomParametersTest, NumbersDoNotDependOnTheLocale) {
  ::base::testing::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  auto got = parse_bloom_filter_parameters(R"({"probability": 0.25})");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // A reader that follows the locale would stop at the point and yield 0. The value 0.25 is exact
  // in binary, so plain equality is enough.
  EXPECT_EQ(got->probability, 0.25);
  // The error text has to ignore the locale as well: a formatter that follows it would print the
  // number as `2,5`.
  auto refused = parse_bloom_filter_parameters(R"({"number_of_items": 2.5})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid type: floating point `2.5`, expected u64 at line 1 column 23");
}

// The checks are split between two calls. `new_training_request` judges the column and then the
// text; `train` refuses a zone capacity of zero, a fragment list, or a request that belongs to
// another kind.
TEST(ZoneMapAndBloomParametersTest, PluginsCheckTypesAndDefaults) {
  // Only the start of the text is compared, so a message may go on with details after the expected
  // part.
  const auto says = [](const TorvoError& e, const std::string& text) {
    return e.kind() == TorvoError::Kind::kInvalidInput &&
           e.to_string().starts_with("Invalid user input: " + text);
  };
  auto registry = IndexPluginRegistry::global();
  auto zone = *registry->get_by_name("zonemap");
  auto bloom = *registry->get_by_name("bloomfilter");
  const arrow::Field ints("x", arrow::DataType::int64(), true);
  // The nested check comes first, even before a text that does not parse.
  const arrow::Field list("l", arrow::DataType::list(arrow::DataType::int32()), true);
  auto nested = bloom->new_training_request("not json", list);
  ASSERT_FALSE(nested.has_value());
  EXPECT_PRED2(says, nested.error(), "A bloom filter index can only be created on a non-nested field.");
  // A dictionary is refused as a type of its own and not judged by its values: plain utf8 is
  // accepted below, while a dictionary of utf8 is not.
  for (const auto& type : {arrow::DataType::boolean(), arrow::DataType::utf8_view(),
                           arrow::DataType::dictionary(arrow::DataType::int32(),
                                                       arrow::DataType::utf8())}) {
    auto refused = bloom->new_training_request("{}", arrow::Field("b", type, true));
    ASSERT_FALSE(refused.has_value()) << type.to_string();
    EXPECT_PRED2(says, refused.error(),
                 "Bloom filter index does not support data type: " + type.to_string());
  }
  EXPECT_TRUE(bloom->new_training_request("{}", arrow::Field("s", arrow::DataType::utf8(), true)));
  // The reader's error keeps its kind on the way out of the plugin; it is not turned into an
  // invalid-input error.
  auto bad = bloom->new_training_request(R"({"probability": 0.1, "probability": 0.2})", ints);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TorvoError::Kind::kArrow);
  // A zone map of 0 rows per zone is a request; training refuses it.
  auto zero = zone->new_training_request(R"({"rows_per_zone": 0})", ints);
  ASSERT_TRUE(zero.has_value()) << zero.error().to_string();
  auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::int64(), true),
                                     arrow::Field("_rowaddr", arrow::DataType::uint64(), false)});
  // One stream is shared by the `train` calls that follow, all of which are expected to fail. A
  // call meant to succeed should get a stream of its own, since reading moves the stream on.
  auto stream = query::exec::MemoryStream::make(
      schema, {*arrow::RecordBatch::make(schema, {arrow::Int64Array::from({1, 2}),
                                                  arrow::UInt64Array::from_values(
                                                      std::vector<uint64_t>{0, 1})})});
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "z", TorvoCache::disabled());
  // The first star of `**zero` unwraps the result and the second the `unique_ptr` in it; `train`
  // borrows the request and does not take it over.
  auto trained = zone->train(*stream, *store, **zero, std::nullopt);
  ASSERT_FALSE(trained.has_value());
  EXPECT_PRED2(says, trained.error(), "zone capacity must be greater than zero");
  // Kinds that train the whole column refuse a fragment list, an empty one too, before reading.
  for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
           {"zonemap", "ZoneMap index does not support fragment training"},
           {"bloomfilter", "BloomFilter index does not support fragment training"}}) {
    auto plugin = *registry->get_by_name(key);
    auto request = plugin->new_training_request("{}", ints);
    ASSERT_TRUE(request.has_value()) << key;
    // The empty vector makes an optional that holds a value, which is not the same as
    // `std::nullopt`. A plugin that tested for an empty list instead of an absent one would go on
    // to train here.
    auto refused = plugin->train(*stream, *store, **request, std::vector<uint32_t>{});
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_PRED2(says, refused.error(), text);
  }
  // A request made by another kind is refused before any row is read.
  struct ForeignRequest final : TrainingRequest {};
  // The stream names its second column `_rowaddr`, while the B-tree and the bitmap are trained on
  // `_rowid`. The same message from every kind therefore also shows that the request is judged
  // before the columns.
  for (const char* key : {"btree", "bitmap", "labellist", "ngram", "zonemap", "bloomfilter"}) {
    auto plugin = *registry->get_by_name(key);
    auto refused = plugin->train(*stream, *store, ForeignRequest{}, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_PRED2(says, refused.error(),
                 "must provide training request created by new_training_request");
    EXPECT_EQ(plugin->debug_name(), std::string(plugin->name()) + "IndexPlugin");
  }
  // Null stands for a setting that is absent and gives the default of 8192 rows. A leading plus
  // sign is accepted.
  EXPECT_EQ(parse_rows_per_zone_setting(nullptr), 8192U);
  EXPECT_EQ(parse_rows_per_zone_setting("+500"), 500U);
  // Not UTF-8 text: as if unset.
  EXPECT_EQ(parse_rows_per_zone_setting("\xff"
                                        "12"),
            8192U);
  // Readable text that is no valid number is an error and does not fall back to the default.
  // 18446744073709551616 is 2^64, one more than 64 bits can hold.
  for (const char* bad_text : {"abc", "", "+", "-1", "18446744073709551616"}) {
    auto got = parse_rows_per_zone_setting(bad_text);
    ASSERT_FALSE(got.has_value()) << bad_text;
    EXPECT_PRED2(says, got.error(), "failed to parse TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE: ");
  }
}

// Every kind reports the parameters it was trained with: the same JSON a user can give again.
TEST(IndexPluginRegistryTest, LoadedIndexesReportTheirParameters) {
  auto os = io::ObjectStore::memory();
  TrainingColumns rows{arrow::Int64Array::from({5, 1, std::nullopt, 3, 5}),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{10, 11, 12, 13, 14})};
  struct Case {
    std::string plugin, params;
    ScalarIndexParams want;
  };
  // The reported text is a normal form and not an echo of the input: defaults filled in, unset
  // fields written as null, keys in alphabetical order, no blanks. So `{}` for the B-tree comes
  // back with a zone size of 4096, and the array `[3, null]` comes back as an object.
  const std::vector<Case> cases = {
      {"btree", R"({"zone_size": 8192})", {"btree", R"({"range_id":null,"zone_size":8192})"}},
      {"btree", "{}", {"btree", R"({"range_id":null,"zone_size":4096})"}},
      {"btree", "[3, null]", {"btree", R"({"range_id":null,"zone_size":3})"}},
      {"bitmap", "{}", {"bitmap", std::nullopt}},
      {"zonemap", R"({"rows_per_zone": 2})", {"zonemap", R"({"rows_per_zone":2})"}},
      {"bloomfilter", R"({"number_of_items": 16, "probability": 0.01})",
       {"bloomfilter", R"({"number_of_items":16,"probability":0.01})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.params);
    auto plugin = IndexPluginRegistry::global()->get_by_name(c.plugin);
    ASSERT_TRUE(plugin.has_value()) << plugin.error().to_string();
    // The parameters are part of the path because three of the cases train a B-tree in the same
    // object store.
    auto store = *TorvoIndexStore::make(os, c.plugin + c.params, TorvoCache::disabled());
    auto request = (*plugin)->new_training_request(
        c.params, arrow::Field("x", arrow::DataType::int64(), true));
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    // Zoned kinds read rows by address, the others by row id.
    const bool zoned = c.plugin == "zonemap" || c.plugin == "bloomfilter";
    auto schema = arrow::Schema::make(
        {arrow::Field("value", arrow::DataType::int64(), true),
         arrow::Field(zoned ? "_rowaddr" : "_rowid", arrow::DataType::uint64(), false)});
    auto stream = query::exec::MemoryStream::make(
        schema, {*arrow::RecordBatch::make(schema, {rows.values, rows.ids})});
    auto built = (*plugin)->train(*stream, *store, **request, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    // Loading takes the details that `train` returned, together with the store it wrote to; the
    // request is not needed again.
    auto index = (*plugin)->load_index(store, built->index_details, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto params = (*index)->parameters();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->index_type, c.want.index_type);
    EXPECT_EQ(params->params, c.want.params);
  }
}

// Runs the whole path for two kinds with the same rows and the same expected answer. The plugin
// that loads the index is looked up by the details that training returned, so those have to lead
// back to the right kind.
TEST(IndexPluginRegistryTest, TrainsAndOpensThroughThePlugin) {
  auto os = io::ObjectStore::memory();
  TrainingColumns rows{arrow::Int64Array::from({5, 1, std::nullopt, 3, 5}),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{10, 11, 12, 13, 14})};
  for (const std::string key : {"btree", "bitmap"}) {
    auto plugin = *IndexPluginRegistry::global()->get_by_name(key);
    auto store = *TorvoIndexStore::make(os, key, TorvoCache::disabled());
    // A page size of 2 for five rows makes the B-tree use more than one page. The bitmap is given
    // the same text and must accept it.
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
    // The value 5 stands in the first and the last row, whose ids are 10 and 14. The null in row
    // 12 must not match.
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
  // The number in the file name is an id shifted left by 32 bits: the first fragment if there is
  // one, else the range id. Fragments 7 and 9 give 7 * 2^32 = 30064771072, and range id 2 with an
  // empty list gives 8589934592. With fragment 3 and range id 5 the fragment wins, giving
  // 12884901888, while the range id still marks the lookup as range-partitioned.
  const std::vector<Case> cases = {
      {"{}", std::vector<uint32_t>{7, 9}, "part_30064771072_page_lookup.torvo", "false"},
      {"{\"range_id\": 2}", std::vector<uint32_t>{}, "part_8589934592_page_lookup.torvo", "true"},
      {"{\"range_id\": 5}", std::vector<uint32_t>{3}, "part_12884901888_page_lookup.torvo", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case has its own path, so the merge below finds just the one partition that this case
    // trained.
    auto store = *TorvoIndexStore::make(os, c.file, TorvoCache::disabled());
    auto request =
        *btree->new_training_request(c.params, arrow::Field("x", arrow::DataType::int64(), true));
    auto stream = training_stream(rows, 3);
    ASSERT_TRUE(btree->train(*stream, *store, *request, c.fragments).has_value());
    // Opening the file by its expected name is the check on the naming.
    auto lookup = store->open_index_file(c.file);
    ASSERT_TRUE(lookup.has_value());
    EXPECT_EQ((*lookup)->schema()->metadata().at("range_partitioned"), c.range_partitioned);
    // The merge has to come before the load: training by fragments has written files under
    // partition names, and `BTreeIndex::load` is given only the store, with no partition to look
    // for.
    ASSERT_TRUE(merge_btree_partitions(*store).has_value());
    auto index = BTreeIndex::load(store, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto got = (*index)->search(*SargableQuery::equals(query::ScalarValue::int64(3)), nullptr);
    ASSERT_TRUE(got.has_value());
    // The value 3 is in the fourth row, whose id is 13.
    RowAddrTreeMap want;
    want.insert(13);
    EXPECT_EQ(got->rows.selected, want);
  }
}

}  // namespace
}  // namespace torvo::index
