// Index lookup by name, id and column, index directories, details inference and the opening of
// scalar indexes through the index cache, with missing and damaged index files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/statistics.h"
#include "torvo/dataset/index_file_test_util.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/index/index_store.h"
#include "torvo/index/inverted/index.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/bloomfilter.h"
#include "torvo/index/scalar/ngram.h"
#include "torvo/io/registry.h"

namespace torvo::dsindex {
namespace {

using arrow::DataType;

// Fields: a int64, b utf8, s struct<x int32>, tags list<int64>, big large_list<int64>.
arrow::RecordBatch sample_rows(int64_t start, int64_t n) {
  // Values run in short cycles so that matches can be counted by hand: `a` goes 0 to 9, `b` v0 to
  // v2 and the list element 0 to 3, while s.x is the row number itself. With start 60 and n 20,
  // s.x runs from 60 to 79 and each value of `a` occurs twice.
  arrow::Int64Builder a;
  arrow::StringBuilder b;
  arrow::Int32Builder x;
  arrow::ListBuilder tags(std::make_unique<arrow::Int64Builder>());
  arrow::LargeListBuilder big(std::make_unique<arrow::Int64Builder>());
  for (int64_t i = start; i < start + n; ++i) {
    a.append(i % 10);
    b.append("v" + std::to_string(i % 3));
    x.append(static_cast<int32_t>(i));
    // The element goes into the child builder before append() ends the row's list, so each row
    // holds a list of one value; row 6 gives [2] in both list columns.
    tags.values_as<arrow::Int64Builder>().append(i % 4);
    tags.append();
    big.values_as<arrow::Int64Builder>().append(i % 4);
    big.append();
  }
  // The child array has to be finished first: the struct is made from it, and the schema below
  // takes the type of `s` from the struct.
  auto x_array = x.finish().value();
  auto s =
      arrow::StructArray::make({arrow::Field("x", DataType::int32(), true)}, {x_array}).value();
  auto schema = arrow::Schema::make({
      arrow::Field("a", DataType::int64(), true),
      arrow::Field("b", DataType::utf8(), true),
      arrow::Field("s", s->type(), true),
      arrow::Field("tags", DataType::list(arrow::Field("item", DataType::int64(), true)), true),
      arrow::Field("big", DataType::large_list(arrow::Field("item", DataType::int64(), true)),
                   true),
  });
  return arrow::RecordBatch::make(schema, {a.finish().value(), b.finish().value(), s,
                                           tags.finish().value(), big.finish().value()})
      .value();
}

// Makes a table of 20 rows to a fragment, so three fragments hold rows 0 to 59 and a filter on one
// value of `a` matches two rows in each. Every call brings a new session, so an index cached
// through one table is not found through another. The check is an EXPECT because gtest's ASSERT
// macros can return only from a void function.
std::shared_ptr<Dataset> sample_table(const std::string& name, int fragments = 2) {
  std::vector<arrow::RecordBatch> batches;
  auto ds = testing::create_table("memory:///" + name, {sample_rows(0, 20 * fragments)}, 20,
                                  Session::make_default());
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return *ds;
}

// Turns a dotted path such as "s.x" into its field id by asking the schema for the path of each id
// from 0 to 99. Ids without a path are passed over, and -1 means that none matched. A nested
// column has to be given by its whole path.
int32_t field_id(const Dataset& ds, const std::string& path) {
  return *ds.manifest().schema.field_path_of_id(0) == path ? 0 : [&] {
    for (int32_t id = 0; id < 100; ++id) {
      auto p = ds.manifest().schema.field_path_of_id(id);
      if (p && *p == path) return id;
    }
    return -1;
  }();
}

// Builds index metadata by hand, without writing index files, so lookups can be tested on entries
// alone. Each call draws a new uuid, so entries of one name stay distinct and get directories of
// their own. The bitmap is set even for an empty fragment list, and `files` is left alone.
table::IndexMetadata entry(std::string name, std::vector<int32_t> fields,
                           std::vector<uint32_t> fragments, std::string_view details_url = {}) {
  table::IndexMetadata m;
  m.uuid = table::new_uuid();
  m.name = std::move(name);
  m.fields = std::move(fields);
  RoaringBitmap bits;
  for (uint32_t f : fragments) bits.add(f);
  m.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bits));
  // Without a URL the details pointer stays null, which is how the tests make an entry that does
  // not say its kind. With one, only the type URL is set and the value stays empty; tests that
  // need a value write it in afterwards.
  if (!details_url.empty()) {
    auto any = std::make_shared<google::protobuf::Any>();
    any->set_type_url(std::string(details_url));
    m.index_details = std::move(any);
  }
  return m;
}

TEST(IndexLookupTest, ByNameAndById) {
  auto ds = sample_table("lookup");
  // Two entries share the name "idx" and cover different fragments, as the deltas of one index do.
  // The entry of another name stands between them, so the lookup has to filter and still keep the
  // committed order.
  auto first = entry("idx", {0}, {0});
  auto second = entry("other", {1}, {0});
  auto third = entry("idx", {0}, {1});
  ASSERT_OK_AND_ASSIGN(ds, testing::commit_index_entries(ds, {first, second, third}));

  ASSERT_OK_AND_ASSIGN(auto both, load_indices_by_name(*ds, "idx"));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].uuid, first.uuid);
  EXPECT_EQ(both[1].uuid, third.uuid);
  // The single-entry lookup refuses a name with several entries instead of picking one; callers
  // that may meet deltas use load_indices_by_name.
  auto unique = load_index_by_name(*ds, "idx");
  ASSERT_FALSE(unique.has_value());
  EXPECT_EQ(unique.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_NE(unique.error().to_string().find(
                R"(Found multiple indices of the same name: ["idx", "idx"], please use)"),
            std::string::npos)
      << unique.error().to_string();
  ASSERT_OK_AND_ASSIGN(auto other, load_index_by_name(*ds, "other"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->uuid, second.uuid);

  // Absent names and ids are no error; names and uuid texts compare exactly.
  EXPECT_TRUE(load_indices_by_name(*ds, "IDX")->empty());
  // Two layers are checked here: the call itself succeeds, and the optional inside it is empty.
  EXPECT_FALSE(load_index_by_name(*ds, "missing")->has_value());
  const std::string uuid = table::uuid_to_string(second.uuid);
  ASSERT_OK_AND_ASSIGN(auto by_id, load_index(*ds, uuid));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->name, "other");
  std::string upper = uuid;
  // std::toupper is defined only for values of unsigned char and EOF, hence the cast before the
  // call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The three spellings are upper case, braces around the text, and the text without its first
  // hyphen, which stands at offset 8 of the 8-4-4-4-12 form. A lookup that parsed the uuid
  // leniently could accept them; this one compares text.
  for (const std::string& text : {upper, "{" + uuid + "}", uuid.substr(0, 8) + uuid.substr(9)}) {
    EXPECT_FALSE(load_index(*ds, text)->has_value()) << text;
  }
  // Any one byte changed, cut or added misses too.
  for (size_t i = 0; i <= uuid.size(); ++i) {
    // The outer loop runs one past the last byte so that the insertion below is also tried at the
    // very end. Changing or cutting at that position is not possible, hence this guard and the one
    // further down.
    if (i < uuid.size()) {
      for (const char c : {'-', '0', 'f', 'g', 'F'}) {
        std::string changed = uuid;
        changed[i] = c;
        // A replacement equal to the byte already there gives the real id, which would be found,
        // so it is skipped.
        if (changed == uuid) continue;
        EXPECT_FALSE(load_index(*ds, changed)->has_value()) << changed;
      }
    }
    EXPECT_FALSE(load_index(*ds, uuid.substr(0, i) + "0" + uuid.substr(i))->has_value()) << i;
    if (i < uuid.size()) {
      // Cuts the text down to its first i bytes, so every proper prefix is tried, beginning with
      // the empty text at i = 0.
      EXPECT_FALSE(load_index(*ds, uuid.substr(0, i))->has_value()) << i;
    }
  }
  // The table has no fragment-reuse entry, so the cache key is the plain uuid. The next test ends
  // with the longer form.
  EXPECT_EQ(opened_index_key(*ds, uuid).value(), uuid);
}

TEST(IndexLookupTest, FindMatchingIndex) {
  // Three fragments have the ids 0, 1 and 2, so the 7 and 9 used in bitmaps below belong to no
  // current fragment.
  auto ds = sample_table("matching", 3);
  const int32_t a = field_id(*ds, "a");
  const int32_t b = field_id(*ds, "b");
  const int32_t x = field_id(*ds, "s.x");
  ASSERT_GE(x, 0);
  auto on_b = entry("b_idx", {b}, {0}, index::kBTreeDetailsUrl);
  auto on_a1 = entry("a_first", {a}, {7}, index::kBTreeDetailsUrl);  // covers a gone fragment
  auto on_a2 = entry("a_second", {a}, {1}, index::kBitmapDetailsUrl);
  // This bitmap names only the absent fragment 9, yet the full-text case below expects the entry
  // to be found. Lack of current coverage rules out a_first but not this one.
  auto fts = entry("a_fts", {a}, {9}, kInvertedDetailsUrl);
  auto nested = entry("x_idx", {x}, {0}, index::kBTreeDetailsUrl);
  auto pair = entry("pair", {b, a}, {0}, index::kBTreeDetailsUrl);
  // The details are held through a pointer to const, so the cast is needed to fill in the value;
  // the object was created non-const, which makes the write well defined. The explicit length 2
  // keeps the zero byte, at which a plain C string would end.
  auto reuse = entry("__torvo_frag_reuse", {}, {0}, "/torvo.table.FragmentReuseIndexDetails");
  // An inline record of no compactions.
  std::const_pointer_cast<google::protobuf::Any>(reuse.index_details)
      ->set_value(std::string("\x0a\x00", 2));
  // on_b is committed ahead of the entries on `a`, so the first case can yield a_second only if
  // the order goes by field id and not by position in the commit.
  ASSERT_OK_AND_ASSIGN(
      ds, testing::commit_index_entries(ds, {on_b, on_a1, on_a2, fts, nested, pair, reuse}));
  // The table fixes these rules: a nested column answers to "s.x" and not to "x"; an index over
  // two fields is found by its name alone but not once a column is asked for too; and the
  // fragment-reuse entry is not returned even when named.
  struct Case {
    IndexCriteria criteria;
    std::string want;  // empty: none
  } cases[] = {
      // The lowest field id first: a (0) before b (1); a_first covers no current fragment.
      {{}, "a_second"},
      {{.column = "b"}, "b_idx"},
      {{.column = "a", .require_full_text = true}, "a_fts"},
      {{.column = "a", .require_exact_answers = true}, "a_second"},
      {{.column = "s.x"}, "x_idx"},
      {{.column = "x"}, ""},
      {{.name = "a_first"}, ""},
      {{.name = "pair"}, "pair"},
      {{.column = "b", .name = "pair"}, ""},
      {{.name = "__torvo_frag_reuse"}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto got, find_matching_index(*ds, c.criteria));
    // A lookup without a match succeeds with an empty optional, which is mapped to "" to compare
    // with `want`.
    EXPECT_EQ(got ? got->name : "", c.want)
        << c.criteria.column.value_or("-") << " " << c.criteria.name.value_or("-");
  }

  // An entry without details beside another on its column is refused when the walk meets it
  // first, unless the lookup is by another index's name; alone, it serves any lookup.
  auto plain = sample_table("matching-old");
  // No details URL is passed, so nothing in this entry tells its kind. It is committed ahead of
  // a_new on the same field, which makes it the first one the walk meets.
  auto old = entry("a_old", {a}, {0});
  auto fresh = entry("a_new", {a}, {0}, index::kBTreeDetailsUrl);
  ASSERT_OK_AND_ASSIGN(auto with_old, testing::commit_index_entries(plain, {old, fresh}));
  auto refused = find_matching_index(*with_old, {.column = "a"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(
      refused.error().to_string().find("An index a_old on the field with id " + std::to_string(a) +
                                       " co-exists with other indices on the same column"),
      std::string::npos);
  // Asking for a_new by name passes over a_old, so the entry that stopped the column lookup does
  // not stop this one.
  EXPECT_EQ(find_matching_index(*with_old, {.name = "a_new"})->value().name, "a_new");
  ASSERT_OK_AND_ASSIGN(auto lone,
                       testing::commit_index_entries(sample_table("matching-lone"), {old}));
  // With no other entry on the column there is no conflict, and with no details there is nothing
  // to contradict the full-text demand, so the entry is accepted.
  EXPECT_EQ(find_matching_index(*lone, {.column = "a", .require_full_text = true})->value().name,
            "a_old");

  // With a fragment-reuse record, opened indexes are keyed by both uuids.
  const std::string uuid = table::uuid_to_string(on_b.uuid);
  EXPECT_EQ(opened_index_key(*ds, uuid).value(), uuid + "-" + table::uuid_to_string(reuse.uuid));
}

TEST(IndexLocationTest, DirectoriesAndStoreVersions) {
  auto ds = sample_table("location");
  auto plain = entry("p", {0}, {0});
  // index_file_path gives the directory shared by all indexes under a base, and index_dir adds the
  // uuid to it. The two are checked separately because the store of an index works in the second.
  ASSERT_OK_AND_ASSIGN(auto root, index_file_path(*ds, plain));
  EXPECT_EQ(root, ds->base().child("_indices"));
  ASSERT_OK_AND_ASSIGN(auto dir, index_dir(*ds, plain));
  EXPECT_EQ(dir, root.child(table::uuid_to_string(plain.uuid)));

  // No base with id 7 is registered in this table, so the path cannot be worked out. The error has
  // to name both the id and the index, and the dataset's own base must not be used in its place.
  auto missing = plain;
  missing.base_id = 7;
  auto refused = index_file_path(*ds, missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("base_path id 7 not found for index " +
                                             table::uuid_to_string(plain.uuid)),
            std::string::npos);

  // Only an index.idx directly in the listing counts; one inside a subdirectory has the same last
  // path part but does not make a main file.
  EXPECT_TRUE(has_main_index_file({{"a", 1}, {"index.idx", 2}}));
  EXPECT_FALSE(has_main_index_file({{"sub/index.idx", 2}}));
  EXPECT_EQ(index_store_version(*ds).value(), encoding::TorvoFileVersion::kV2_0);

  // Index files follow the table's format: aliases resolve, legacy tables get 2.0 files, and a
  // text no version parses from is refused rather than taken for 2.0.
  using V = encoding::TorvoFileVersion;
  // Pairs the format text in the manifest with the version its index files get; nullopt stands for
  // a refusal. The empty text is refused just like the unknown "9.9", so it is not read as a
  // default.
  const std::pair<const char*, std::optional<V>> texts[] = {
      {"stable", V::kV2_0},  {"2.0", V::kV2_0},  {"legacy", V::kV2_0}, {"0.1", V::kV2_0},
      {"2.1", V::kV2_1},     {"2.2", V::kV2_2},  {"next", V::kV2_3},   {"2.3", V::kV2_3},
      {"9.9", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : texts) {
    SCOPED_TRACE(text);
    // The manifest is copied before its format text is changed, so each case starts from the same
    // `ds` and no case sees the text of another.
    auto manifest = std::make_shared<table::Manifest>(ds->manifest());
    manifest->data_format.version = text;
    auto other = ds->with_manifest(manifest, ds->location());
    auto got = index_store_version(*other);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(IndexDetailsTest, InferredFromColumnAndFiles) {
  auto ds = sample_table("details");
  // Rows with several marker files or none fix the order of the probing. bitmap_page_lookup.torvo
  // wins over metadata.torvo beside it, either of invert.torvo and metadata.torvo means full text,
  // and an empty directory falls back to the B-tree.
  struct Case {
    std::string column;
    std::vector<std::string> files;
    std::string_view want;
  } cases[] = {
      {"tags", {"bitmap_page_lookup.torvo"}, kLabelListDetailsUrl},  // List: no probing
      {"big", {}, index::kBTreeDetailsUrl},                          // LargeList is probed
      {"a", {"bitmap_page_lookup.torvo", "metadata.torvo"}, index::kBitmapDetailsUrl},
      {"a", {"invert.torvo"}, kInvertedDetailsUrl},
      {"a", {"metadata.torvo"}, kInvertedDetailsUrl},
      {"b", {}, index::kBTreeDetailsUrl},
  };
  for (const auto& c : cases) {
    // The entry names field 0 in every case, so the type that steers the inference comes from the
    // column passed in. The new uuid gives the case an empty directory and no remembered answer.
    auto e = entry("i", {0}, {0});
    ASSERT_OK_AND_ASSIGN(auto dir, index_dir(*ds, e));
    for (const auto& f : c.files) {
      // One byte is no readable index file, so in these cases the file's presence decides. It also
      // leaves no parameters to read, which is why the full-text details come out with an empty
      // value.
      ASSERT_OK(ds->store()->put(dir.child(f), std::vector<uint8_t>{1}));
    }
    ASSERT_OK_AND_ASSIGN(auto got, resolve_index_details(*ds, c.column, e));
    EXPECT_EQ(got.type_url, c.want) << c.column;
    EXPECT_TRUE(got.value.empty());
    // Worked out once: a later change of the directory is not seen.
    ASSERT_OK(ds->store()->put(dir.child("bitmap_page_lookup.torvo"), std::vector<uint8_t>{1}));
    // By now the directory holds the bitmap's lookup file. A new probe of column `b` would answer
    // Bitmap, as the third case shows, so getting the B-tree again proves that the first answer
    // was kept.
    ASSERT_OK_AND_ASSIGN(auto again, infer_index_details_from_files(*ds, c.column, e));
    EXPECT_EQ(again.type_url, c.want);
  }
  // Stored details win without any probing; an unknown column is refused.
  auto stored = entry("i", {0}, {0}, index::kZoneMapDetailsUrl);
  // The column "nope" does not exist, yet the call succeeds, because an entry with details is
  // answered before the schema is consulted. The same column with an entry lacking details is
  // refused just below.
  EXPECT_EQ(resolve_index_details(*ds, "nope", stored)->type_url, index::kZoneMapDetailsUrl);
  auto unknown = resolve_index_details(*ds, "nope", entry("i", {0}, {0}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().to_string().find(
                "Index refers to column nope which does not exist in dataset schema"),
            std::string::npos);
}

// The stores of an index being built and of that index opened later hand their readers one
// cache, the file-metadata cache under the index's own id: what the one read, the other finds.
// Not the index cache, whose loaded indexes hold these stores.
TEST(IndexStoreLocationTest, IndexStoresOfOneIndexShareItsFileMetadataCache) {
  auto ds = sample_table("store_cache");
  auto e = entry("i", {0}, {0});
  const std::string id = table::uuid_to_string(e.uuid);
  // This is the handle both stores must share. Its prefix is the dataset's metadata prefix, then
  // the uuid, then a slash, which keeps the entries of two indexes apart.
  const TorvoCache want = ds->metadata_cache().with_key_prefix(id);
  // One store is made from the id alone, before any metadata entry is needed, and the other from
  // an entry. The two ways must agree on the uuid text, or a reader opened later would miss what
  // was cached during the build.
  ASSERT_OK_AND_ASSIGN(auto built, index_store_for_new_index(*ds, id));
  ASSERT_OK_AND_ASSIGN(auto opened, index_store_for_index(*ds, e));
  for (const auto* store : {built.get(), opened.get()}) {
    SCOPED_TRACE(store->index_dir());
    EXPECT_TRUE(store->metadata_cache().same_handle(want)) << store->metadata_cache().prefix();
    EXPECT_EQ(store->metadata_cache().prefix(), ds->metadata_cache().prefix() + id + "/");
    EXPECT_FALSE(store->metadata_cache().same_handle(ds->index_cache().with_key_prefix(id)));
  }
}

TEST(IndexDetailsTest, FullTextDetailsFromStoredParameters) {
  auto ds = sample_table("fts_details");
  auto e = entry("i", {0}, {0});
  ASSERT_OK_AND_ASSIGN(auto store, index_store_for_index(*ds, e));
  // The file needs a schema to be written but gets no rows; the details are read from its
  // key-value metadata, which finish() stores.
  auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::uint32(), false)});
  ASSERT_OK_AND_ASSIGN(auto writer, store->new_index_file("metadata.torvo", schema));
  const std::string params =
      R"({"base_tokenizer":"whitespace","language":"French","with_position":true,)"
      R"("stem":false,"max_token_length":null})";
  ASSERT_OK(writer->finish({{"params", params}}));
  ASSERT_OK_AND_ASSIGN(auto got, resolve_index_details(*ds, "a", e));
  EXPECT_EQ(got.type_url, kInvertedDetailsUrl);
  auto decoded = index::InvertedIndexDetails::decode(got.value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->base_tokenizer, "whitespace");
  // The details keep the language as JSON text, so the quotation marks belong to the value.
  // Comparing with a bare French would fail.
  EXPECT_EQ(decoded->language, "\"French\"");
  EXPECT_TRUE(decoded->with_position);
  EXPECT_FALSE(decoded->stem);
  EXPECT_FALSE(decoded->max_token_length.has_value());
  // Compares the whole record with the direct conversion of the same JSON, which also covers the
  // fields not checked one by one above.
  EXPECT_EQ(*decoded, *(*index::InvertedIndexParams::from_json(params)).to_details());
}

// Stored parameters read as a full parameter record, so keys left out take the parameter
// defaults; parameters that do not read (no language) or no "params" key give the bare details.
TEST(IndexDetailsTest, PartialOrUnreadableStoredParameters) {
  // Spells out what the parameter defaults amount to in the details. Fields not set here keep the
  // defaults of the details struct, and the comparison at the end covers the whole record, so a
  // new default has to be added here as well.
  index::InvertedIndexDetails defaults_of_params;
  defaults_of_params.base_tokenizer = "simple";
  defaults_of_params.language = "\"German\"";
  defaults_of_params.lower_case = defaults_of_params.stem = true;
  defaults_of_params.remove_stop_words = defaults_of_params.ascii_folding = true;
  defaults_of_params.min_ngram_length = defaults_of_params.max_ngram_length = 3;
  struct Case {
    std::string name;
    std::optional<std::string> params;
    std::optional<index::InvertedIndexDetails> want;  // none: the empty details value
  };
  const Case cases[] = {
      {"tokenizer and language only", R"({"base_tokenizer":"simple","language":"German"})",
       defaults_of_params},
      {"no language", R"({"base_tokenizer":"simple"})", std::nullopt},
      {"no params key", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = sample_table("fts_partial");
    // The new uuid gives each case its own directory and its own cached answer, so no case reads
    // the parameters of the one before.
    auto e = entry("i", {0}, {0});
    ASSERT_OK_AND_ASSIGN(auto store, index_store_for_index(*ds, e));
    auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::uint32(), false)});
    ASSERT_OK_AND_ASSIGN(auto writer, store->new_index_file("metadata.torvo", schema));
    std::map<std::string, std::string> metadata;
    // The key is left out altogether for the case without parameters; an empty "params" text would
    // be a different input.
    if (c.params) metadata["params"] = *c.params;
    ASSERT_OK(writer->finish(metadata));
    ASSERT_OK_AND_ASSIGN(auto got, resolve_index_details(*ds, "a", e));
    EXPECT_EQ(got.type_url, kInvertedDetailsUrl);
    // Once worked out, the record is the cache's, asked before the column is looked for.
    ASSERT_OK_AND_ASSIGN(auto cached, resolve_index_details(*ds, "no_longer_there", e));
    EXPECT_EQ(cached.type_url, got.type_url);
    EXPECT_EQ(cached.value, got.value);
    if (!c.want) {
      EXPECT_TRUE(got.value.empty());
      continue;
    }
    auto decoded = index::InvertedIndexDetails::decode(got.value);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, *c.want);
  }
}

// An index opened before a compaction is cached under its uuid alone; the version after names it
// with the reuse entry too. Where that entry cannot be read, the key cannot be worked out: taken
// as the short one, the cached index would answer with the addresses the compaction moved.
TEST(IndexOpenTest, AnUnreadableReuseEntryFailsTheOpeningOfACachedIndex) {
  auto ds = sample_table("reuse-damaged");
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "a", "btree", "a_idx"));
  ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, "a_idx"));
  const std::string uuid = table::uuid_to_string(meta->uuid);
  // Puts the index into the cache under its plain uuid. Without this step the failures below would
  // prove nothing about the cache, since there would be nothing in it to serve by mistake.
  ASSERT_OK(open_scalar_index_by_id(*ds, "a", uuid, nullptr));
  // The value is three bytes that do not decode as a reuse record. The entry can still be
  // committed; the failure comes when the entries of the new version are loaded.
  auto reuse = entry("__torvo_frag_reuse", {}, {0}, "/torvo.table.FragmentReuseIndexDetails");
  std::const_pointer_cast<google::protobuf::Any>(reuse.index_details)
      ->set_value(std::string("\xff\xff\xff", 3));
  ASSERT_OK_AND_ASSIGN(auto damaged, testing::commit_index_entries(ds, {*meta, reuse}));
  auto load = commit::load_indices(*damaged);
  ASSERT_FALSE(load.has_value());
  // This text is the yardstick: the reuse lookup, the key and both ways of opening must pass the
  // same error on unchanged, not replace it or swallow it.
  const std::string why = load.error().to_string();
  auto reuse_uuid = frag_reuse_index_uuid(*damaged);
  ASSERT_FALSE(reuse_uuid.has_value());
  EXPECT_EQ(reuse_uuid.error().to_string(), why);
  auto key = opened_index_key(*damaged, uuid);
  ASSERT_FALSE(key.has_value()) << *key;
  EXPECT_EQ(key.error().to_string(), why);
  auto scalar = open_scalar_index_by_id(*damaged, "a", uuid, nullptr);
  ASSERT_FALSE(scalar.has_value()) << "served from the cache";
  EXPECT_EQ(scalar.error().to_string(), why);
  // The opening that serves every kind of index is checked on its own, since it must also work out
  // the key before it looks in the cache.
  auto generic = open_index_by_id(*damaged, "a", uuid, nullptr);
  ASSERT_FALSE(generic.has_value()) << "served from the cache";
  EXPECT_EQ(generic.error().to_string(), why);
}

TEST(IndexOpenTest, OpensOnceThroughTheCache) {
  auto ds = sample_table("open");
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "a", "btree", "a_idx"));
  ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, "a_idx"));
  const std::string uuid = table::uuid_to_string(meta->uuid);
  index::IndexSearchMetrics metrics;
  // Both calls share one metrics object. The first adds 1 for the load, the second is served from
  // the cache and adds nothing, so the count stays at 1 and the pointers are equal.
  ASSERT_OK_AND_ASSIGN(auto first, open_scalar_index_by_id(*ds, "a", uuid, &metrics));
  ASSERT_OK_AND_ASSIGN(auto second, open_scalar_index_by_id(*ds, "a", uuid, &metrics));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(metrics.indices_loaded.load(), 1u);
  // Opening without a stated kind uses the same cached object, so mixing the two calls does not
  // hold the index in memory twice.
  ASSERT_OK_AND_ASSIGN(auto generic, open_index_by_id(*ds, "a", uuid, nullptr));
  EXPECT_EQ(generic.scalar.get(), first.get());
  ASSERT_OK_AND_ASSIGN(auto stats, generic.statistics());
  EXPECT_FALSE(stats.empty());

  std::string upper = uuid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // load_index returns an empty optional for an id it does not find, while opening has to produce
  // an index and so turns the absence into an error naming the id as it was given.
  auto missing = open_scalar_index_by_id(*ds, "a", upper, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_NE(missing.error().to_string().find("Index with id " + upper + " does not exist"),
            std::string::npos);
}

// Every trigram of lower-case letters once, as the column `t`.
std::shared_ptr<Dataset> trigram_table(const std::string& name, std::shared_ptr<Session> session) {
  // This gives 26 * 26 * 26 = 17576 rows. At 9000 rows a fragment they make two, of 9000 and 8576
  // rows. Each value is exactly three letters long and so yields one trigram, which no other row
  // repeats.
  arrow::StringBuilder t;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      for (char c = 'a'; c <= 'z'; ++c) t.append(std::string{a, b, c});
    }
  }
  auto schema = arrow::Schema::make({arrow::Field("t", DataType::utf8(), true)});
  auto batch = arrow::RecordBatch::make(schema, {t.finish().value()}).value();
  auto ds = testing::create_table("memory:///" + name, {batch}, 9000, std::move(session));
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return *ds;
}

// An opened index weighs in the index cache what it holds in memory: an n-gram index 8 bytes a
// slot of its token map, a bloom filter its filters' blocks, a full-text index its documents
// and tokens (and its store).
TEST(IndexOpenTest, AnOpenedIndexWeighsWhatItHolds) {
  auto ds = trigram_table("weights", Session::make_default());
  // holds_no_store marks the kinds whose weight can be bounded from above by their own data. The
  // full-text index also counts its store, so it gets the lower bound and the exact sum only.
  struct Case {
    std::string plugin, params;
    bool holds_no_store;
  };
  const Case cases[] = {
      {"ngram", "{}", true},
      {"bloomfilter", R"({"number_of_items":8192,"probability":0.001})", true},
      {"inverted", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "t", c.plugin, c.plugin, c.params));
    ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, c.plugin));
    // Taken after the index is built and its entry looked up, so the growth measured below comes
    // from the opening alone. The table and session are shared by all cases, so earlier indexes
    // are already part of this figure.
    const uint64_t before = ds->index_cache().total_weight();
    ASSERT_OK_AND_ASSIGN(auto opened, open_scalar_index_by_id(
                                          *ds, "t", table::uuid_to_string(meta->uuid), nullptr));
    const uint64_t grown = ds->index_cache().total_weight() - before;
    uint64_t held = 0;
    // The casts find out which kind was opened and reach the data it keeps in memory. For the
    // n-gram index the capacity counts and not the size, since unused slots take memory too; 17576
    // tokens need at least 140608 bytes at 8 a slot.
    if (auto* ngram = dynamic_cast<index::NGramIndex*>(opened.get())) {
      EXPECT_EQ(ngram->tokens().size(), 26u * 26 * 26);
      held = ngram->tokens().capacity() * 8;
    } else if (auto* bloom = dynamic_cast<index::BloomFilterIndex*>(opened.get())) {
      for (const auto& zone : bloom->zones()) held += zone.bloom_filter.num_blocks() * 32;
    } else if (auto* inverted = dynamic_cast<index::InvertedIndex*>(opened.get())) {
      for (const auto& p : inverted->partitions()) {
        held += p->part.docs.heap_size() + p->part.tokens.heap_size();
      }
    }
    // Keeps the comparison below from passing idly: if no cast matched, `held` would still be 0
    // and any growth would satisfy it.
    EXPECT_GT(held, 100000u);
    EXPECT_GE(grown, held);
    // Records and handles besides; kinds without a store count nothing else.
    if (c.holds_no_store) {
      EXPECT_LE(grown, held + 2048);
    }
    // The entry weighs 24 bytes beside the index object and what it owns.
    DeepSizeContext ctx;
    // The two bounds above allow some slack, while this sum must match to the byte. A member added
    // to an index without being counted in its deep size can go unseen here, but a changed entry
    // overhead cannot.
    EXPECT_EQ(grown, 24 + opened->shallow_size() + opened->deep_size_within(ctx));
  }
}

// The index cache evicts an opened index for its weight: an n-gram index heavier than the
// whole cache is not kept, and opening it again reads it again.
TEST(IndexOpenTest, AnIndexHeavierThanTheCacheIsNotKept) {
  // The index cache gets 64 << 10 = 65536 bytes, less than half of the 140608 that the token map
  // alone needs for 17576 trigrams at 8 bytes each. The metadata cache keeps its default size, so
  // the limit acts on opened indexes only.
  auto session = std::make_shared<Session>(64 << 10, Session::kDefaultMetadataCacheBytes,
                                           io::ObjectStoreRegistry::new_default());
  auto ds = trigram_table("heavy", session);
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "t", "ngram", "t_idx"));
  ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, "t_idx"));
  index::IndexSearchMetrics metrics;
  for (int i = 0; i < 2; ++i) {
    // The opening has to succeed although the result cannot be kept: the caller still gets a
    // usable index, and the cache stays within its limit. Both rounds load, which gives the 2
    // checked below where a kept index would give 1.
    ASSERT_OK(open_scalar_index_by_id(*ds, "t", table::uuid_to_string(meta->uuid), &metrics));
    EXPECT_LE(session->index_cache().total_weight(), 64u << 10);
  }
  EXPECT_EQ(metrics.indices_loaded.load(), 2u);
}

// Each kind of scalar index refuses to be used as a vector index in words of its own.
TEST(IndexOpenTest, ScalarIndexesAreNoVectorIndexes) {
  auto ds = sample_table("as_vector");
  struct Case {
    std::string column, plugin;
    TorvoErrorKind kind;
    std::string message;
  };
  // The messages are matched as they stand, spelling included, and the error kinds differ between
  // the index types too. A change to either in an index class has to be made here as well.
  const std::vector<Case> cases = {
      {"a", "btree", TorvoErrorKind::kNotSupported, "BTreeIndex is not vector index"},
      {"a", "bitmap", TorvoErrorKind::kNotSupported, "BitmapIndex is not a vector index"},
      {"tags", "labellist", TorvoErrorKind::kNotSupported, "LabeListIndex is not a vector index"},
      {"a", "zonemap", TorvoErrorKind::kInvalidInput, "ZoneMapIndex is not a vector index"},
      {"a", "bloomfilter", TorvoErrorKind::kInvalidInput, "BloomFilter is not a vector index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    // The indexes pile up on one table, four of them on column `a`. Separate names are needed
    // because load_index_by_name refuses a name with more than one entry.
    const std::string name = c.plugin + "_idx";
    ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, c.column, c.plugin, name));
    ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, name));
    ASSERT_OK_AND_ASSIGN(auto opened,
                         open_index_by_id(*ds, c.column, table::uuid_to_string(meta->uuid), nullptr));
    auto refused = opened.as_vector_index();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_NE(refused.error().to_string().find(c.message), std::string::npos)
        << refused.error().to_string();
  }
}

TEST(IndexOpenTest, CommitRecomputesUnrecordedCoverage) {
  auto ds = sample_table("coverage", 3);
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "a", "bitmap", "a_idx", "{}", false));
  ASSERT_OK_AND_ASSIGN(auto entries, load_indices_by_name(*ds, "a_idx"));
  ASSERT_EQ(entries.size(), 1u);
  // The bitmap is shared with the entry and held by its own pointer. It is checked for null first,
  // because a null bitmap means that coverage is unrecorded, which is not the same as covering
  // nothing.
  std::shared_ptr<const RoaringBitmap> covered = entries.front().fragment_bitmap;
  ASSERT_NE(covered, nullptr);
  EXPECT_EQ(covered->cardinality(), 3u);
  // The scan now trusts it.
  scan::ScanRequest req;
  req.columns = {"a"};
  // `a` is the row number modulo 10, so 4 occurs twice in each fragment of 20 rows and six times
  // in the three fragments.
  req.filter = "a = 4";
  ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(ds, req));
  EXPECT_EQ(plan->children().size(), 1u);
  ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, req));
  EXPECT_EQ(got.num_rows(), 6);
}

// An index on a struct's child is opened by the child's whole path when a commit recomputes
// what it covers: its own name ("x") names no column of the table.
TEST(IndexOpenTest, CommitRecomputesTheCoverageOfANestedColumnsIndex) {
  for (const char* plugin : {"btree", "bitmap"}) {
    SCOPED_TRACE(plugin);
    auto ds = sample_table(std::string("nested-coverage-") + plugin, 3);
    ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "s.x", plugin, "x_idx", "{}", false));
    ASSERT_OK_AND_ASSIGN(auto entries, load_indices_by_name(*ds, "x_idx"));
    ASSERT_EQ(entries.size(), 1u);
    // The entry records the id of the child field and not that of the struct `s`, so the commit
    // has to turn this id back into the path "s.x" before it can open the index.
    EXPECT_EQ(entries.front().fields, std::vector<int32_t>{field_id(*ds, "s.x")});
    ASSERT_NE(entries.front().fragment_bitmap, nullptr);
    // The first argument of bitmapOf is the number of values that follow, so this is the set 0, 1,
    // 2.
    EXPECT_EQ(*entries.front().fragment_bitmap, RoaringBitmap::bitmapOf(3, 0, 1, 2));
    ASSERT_TRUE(entries.front().files.has_value());
    EXPECT_FALSE(entries.front().files->empty());

    // As older writers left it: neither coverage nor file list. The next commit fills both in.
    ASSERT_OK_AND_ASSIGN(auto older,
                         testing::rewrite_as_older_writer(ds, {"x_idx"}, false, false));
    // Confirms that both records are really gone before the append; otherwise the checks after it
    // would pass on values that were there all along.
    ASSERT_OK_AND_ASSIGN(auto stripped, load_indices_by_name(*older, "x_idx"));
    ASSERT_EQ(stripped.size(), 1u);
    ASSERT_EQ(stripped.front().fragment_bitmap, nullptr);
    ASSERT_FALSE(stripped.front().files.has_value());
    // Adds rows 60 to 79 as a fourth fragment. The same commit fills in the coverage, which has to
    // come from the index itself: it was built over fragments 0 to 2 and must not be credited with
    // the new one.
    ASSERT_OK_AND_ASSIGN(auto appended, testing::append_table(older, {sample_rows(60, 20)}, 20));
    ASSERT_OK_AND_ASSIGN(auto refreshed, load_indices_by_name(*appended, "x_idx"));
    ASSERT_EQ(refreshed.size(), 1u);
    ASSERT_NE(refreshed.front().fragment_bitmap, nullptr);
    EXPECT_EQ(*refreshed.front().fragment_bitmap, RoaringBitmap::bitmapOf(3, 0, 1, 2));
    ASSERT_TRUE(refreshed.front().files.has_value());
    EXPECT_EQ(*refreshed.front().files, *entries.front().files);

    scan::ScanRequest req;
    req.columns = {"a"};
    // Row 7 lies in a covered fragment and row 67 in the appended one. The result needs the index
    // for the first and a plain scan for the second; if coverage wrongly took in the new fragment,
    // row 67 would be lost and one row returned.
    req.filter = "s.x = 7 OR s.x = 67";
    ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(appended, req));
    EXPECT_EQ(got.num_rows(), 2);
  }
}

TEST(IndexOpenTest, LabelListWithoutNullsKeyIsRefused) {
  auto ds = sample_table("label-nulls");
  auto e = entry("tags_idx", {field_id(*ds, "tags")}, {0}, kLabelListDetailsUrl);
  e.index_version = 1;
  ASSERT_OK_AND_ASSIGN(auto store, index_store_for_index(*ds, e));
  auto schema = arrow::Schema::make({arrow::Field("keys", DataType::int64(), true)});
  ASSERT_OK_AND_ASSIGN(auto writer, store->new_index_file("bitmap_page_lookup.torvo", schema));
  // finish() is called without metadata, so the lookup file exists and can be read but lacks the
  // key for null lists. The opening must fail on that instead of assuming that there are no nulls.
  ASSERT_OK(writer->finish());
  // The entry is handed over directly and never committed, so this way of opening depends on the
  // metadata and the files alone.
  auto opened = open_scalar_index_from_metadata(*ds, "tags", e);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(opened.error().to_string().find(
                "LabelList index tags_idx is missing required metadata key torvo:label_list_nulls"),
            std::string::npos)
      << opened.error().to_string();
}

// A table whose B-tree index has had one of its files changed under it; opened afresh.
struct Damaged {
  std::shared_ptr<Dataset> dataset;
  // Paths are relative to the index's own directory; the test joins them to index_dir.
  std::vector<std::string> files;
};

// Builds the B-tree over three fragments and returns the table with the list of the index's files,
// all still intact; the test changes them one at a time. The list comes from the entry, so `files`
// must have been recorded when the index was created.
Damaged damaged_table(const std::string& name) {
  auto ds = sample_table(name, 3);
  auto indexed = testing::create_scalar_index(ds, "a", "btree", "a_idx");
  EXPECT_TRUE(indexed.has_value());
  auto meta = load_index_by_name(**indexed, "a_idx").value();
  std::vector<std::string> files;
  for (const auto& f : *meta->files) files.push_back(f.path);
  return {*indexed, files};
}

// Reopens the same version from the same store under a new session. With the session of `ds`, an
// index or file footer already in a cache could answer the scan and a change to the files would go
// unnoticed. Errors from opening and from scanning both go back to the caller.
Result<arrow::RecordBatch> scan_fresh(const Dataset& ds, const std::string& filter) {
  OpenOptions options;
  options.session = Session::make_default();
  options.version = ds.version();
  TRY_ASSIGN(auto reopened, Dataset::open_in(ds.store(), ds.base(), ds.uri(), options));
  scan::ScanRequest req;
  req.columns = {"a"};
  req.filter = filter;
  return scan::scan_all(reopened, req);
}

TEST(IndexOpenTest, MissingOrDamagedFilesFailTheScan) {
  auto [ds, files] = damaged_table("damaged");
  ASSERT_FALSE(files.empty());
  ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, "a_idx"));
  ASSERT_OK_AND_ASSIGN(auto dir, index_dir(*ds, *meta));
  // The baseline shows that the intact index gives the right answer: 3 occurs twice in each of the
  // three fragments, so six rows.
  ASSERT_OK_AND_ASSIGN(auto healthy, scan_fresh(*ds, "a = 3"));
  EXPECT_EQ(healthy.num_rows(), 6);
  for (const auto& file : files) {
    for (const std::string how : {"removed", "truncated", "scrambled"}) {
      SCOPED_TRACE(file + " " + how);
      ASSERT_OK_AND_ASSIGN(auto reader, ds->store()->open_reader(dir.child(file)));
      // The full contents are read before anything is changed, because they are needed to restore
      // the file at the end of the round.
      ASSERT_OK_AND_ASSIGN(auto original, reader->read_all());
      std::vector<uint8_t> bytes(original.data(), original.data() + original.size());
      if (how == "removed") {
        ASSERT_OK(ds->store()->delete_object(dir.child(file)));
      } else if (how == "truncated") {
        std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + bytes.size() / 2);
        ASSERT_OK(ds->store()->put(dir.child(file), shorter));
      } else {
        std::vector<uint8_t> scrambled = bytes;
        // XOR with a non-zero value changes each byte it touches, so bytes 0, 7, 14 and so on are
        // sure to differ while the length stays the same. A check on file size alone would not
        // notice this.
        for (size_t i = 0; i < scrambled.size(); i += 7) scrambled[i] ^= 0x5a;
        ASSERT_OK(ds->store()->put(dir.child(file), scrambled));
      }
      // Three outcomes are told apart: an error is fine, a correct result is fine, and a wrong row
      // count is not. What must not happen is a changed index quietly giving other rows.
      auto got = scan_fresh(*ds, "a = 3");
      if (got) {
        // A change the file's checks cannot see must still give the right rows.
        EXPECT_EQ(got->num_rows(), 6) << "a damaged index gave other rows";
      } else {
        EXPECT_FALSE(got.error().to_string().empty());
      }
      // A removed file has no contents that could happen to be good enough, so here success is not
      // accepted even with the right row count.
      if (how == "removed") {
        EXPECT_FALSE(got.has_value()) << "a missing index file went unnoticed";
      }
      // Puts the original bytes back so that the next round again has exactly one changed file;
      // for a removed file this creates it anew.
      ASSERT_OK(ds->store()->put(dir.child(file), bytes));
    }
  }
}

// A bitmap delta answers with the statistics its lookup file keeps, without being opened (the
// opened index is not left in the cache); a kind that keeps none, the B-tree, is opened.
TEST(IndexStatisticsTest, StoredStatisticsAnswerWithoutOpeningTheIndex) {
  auto ds = sample_table("stored_stats");
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "a", "bitmap", "a_bitmap"));
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "b", "btree", "b_btree"));
  struct Case {
    std::string name, column;
    // Counts the loads made by an opening that follows the statistics call. 1 means that the
    // statistics left nothing in the cache, so the opening had to load; 0 means that the
    // statistics had already opened and cached the index.
    uint64_t loads_after;
  };
  for (const Case& c : {Case{"a_bitmap", "a", 1}, Case{"b_btree", "b", 0}}) {
    SCOPED_TRACE(c.name);
    // This has to run before the measured opening below. In the other order the index would be
    // cached by the test itself and both kinds would show the same count.
    ASSERT_OK_AND_ASSIGN(auto text, index_statistics(ds, c.name));
    auto json = nlohmann::json::parse(text);
    if (c.name == "a_bitmap") {
      // `a` takes the ten values 0 to 9, and the bitmap index keeps one bitmap for each.
      EXPECT_EQ(json["indices"][0], nlohmann::json::parse(R"({"num_bitmaps":10})"));
      EXPECT_EQ(json["index_type"], "Bitmap");
    }
    ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, c.name));
    index::IndexSearchMetrics metrics;
    ASSERT_OK(
        open_scalar_index_by_id(*ds, c.column, table::uuid_to_string(meta->uuid), &metrics));
    EXPECT_EQ(metrics.indices_loaded.load(), c.loads_after);
  }
}

// The statistics a bitmap's lookup file keeps come through as written, a member some writer
// added included whatever it holds; text that is not JSON still fails them.
TEST(IndexStatisticsTest, StoredStatisticsKeepUnlistedMembersAsWritten) {
  // A number too large for a double inside 100 nested arrays, so neither converting the number nor
  // limiting the depth may get in the way of passing the text through.
  const std::string deep = std::string(100, '[') + "-1e999" + std::string(100, ']');
  struct Case {
    std::string what, stored;
    bool read;
  };
  // The first three texts would change or fail if they were parsed into values and written out
  // again: the repeated key would collapse, 1e400 has no finite double, and the space after the
  // comma would go. The last text breaks off after a comma and is no complete JSON.
  const std::vector<Case> cases = {
      {"repeated keys inside", R"({"num_bitmaps":10,"zz":{"a":1,"a":2}})", true},
      {"past double range", R"({"zz":1e400, "num_bitmaps":10})", true},
      {"deep nesting", R"({"num_bitmaps":10,"zz":)" + deep + "}", true},
      {"no JSON", R"({"num_bitmaps":10,)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ds = sample_table("stored_stats_unlisted");
    ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "a", "bitmap", "a_bitmap"));
    // The index is built normally and its stored statistics are then replaced, so everything else
    // about the lookup file stays as the index writer left it.
    ASSERT_OK_AND_ASSIGN(ds,
                         testing::rewrite_index_file_metadata(
                             ds, "a_bitmap", std::string(index::kBitmapLookupFile),
                             [&](auto& md) { md[std::string(index::kIndexStatsKey)] = c.stored; }));
    ASSERT_OK_AND_ASSIGN(auto meta, load_index_by_name(*ds, "a_bitmap"));
    ASSERT_OK_AND_ASSIGN(auto store, index_store_for_index(*ds, *meta));
    // The direct reader and the assembled statistics are both checked, since either could reject
    // or rewrite the text on its own.
    auto own = index::read_bitmap_statistics(*store);
    auto text = index_statistics(ds, "a_bitmap");
    if (!c.read) {
      EXPECT_FALSE(own.has_value());
      EXPECT_FALSE(text.has_value());
      continue;
    }
    ASSERT_TRUE(own.has_value()) << own.error().to_string();
    EXPECT_EQ(*own, c.stored);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    // The output is searched as text because nlohmann's parser rejects a number beyond the range
    // of a double, so the result cannot be parsed back for every case. The stored text must stand
    // unchanged as the only element of "indices".
    EXPECT_NE(text->find(R"("indices":[)" + c.stored + "],"), std::string::npos) << *text;
    EXPECT_EQ(stated_index_type(*text), "Bitmap");
    EXPECT_NE(text->find(R"("num_indices":1,)"), std::string::npos) << *text;
  }
}

TEST(IndexStatisticsTest, DescribesEveryDelta) {
  auto ds = sample_table("stats", 3);
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "a", "btree", "a_idx"));
  // Removes the first three rows of fragment 1 after the index was built. The index files still
  // hold them, so the number of indexed rows has to be taken from the live rows.
  ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 1, {0, 1, 2}));
  ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {sample_rows(60, 20)}, 20));
  ASSERT_OK_AND_ASSIGN(auto text, index_statistics(ds, "a_idx"));
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  auto json = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // nlohmann's default object keeps its keys sorted, so this fixes which members are present but
  // not the order in which they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "index_type", "indices", "name", "num_indexed_fragments", "num_indexed_rows",
                      "num_indexed_rows_per_delta", "num_indices", "num_unindexed_fragments",
                      "num_unindexed_rows", "updated_at_timestamp_ms"}));
  EXPECT_EQ(json["index_type"], "BTree");
  EXPECT_EQ(json["name"], "a_idx");
  EXPECT_EQ(json["num_indices"], 1);
  EXPECT_EQ(json["indices"].size(), 1u);
  EXPECT_EQ(json["num_indexed_fragments"], 3);
  EXPECT_EQ(json["num_indexed_rows"], 57);  // 60 rows, 3 deleted since
  // There is one delta, so the list has one element, equal to the total.
  EXPECT_EQ(json["num_indexed_rows_per_delta"], nlohmann::json::array({57}));
  EXPECT_EQ(json["num_unindexed_fragments"], 1);
  // The appended fragment holds 20 rows and came after the index was built, so it counts as
  // unindexed.
  EXPECT_EQ(json["num_unindexed_rows"], 20);
  EXPECT_TRUE(json["updated_at_timestamp_ms"].is_number_unsigned());
  ASSERT_OK(prewarm_index(ds, "a_idx"));

  // The unary plus turns each captureless lambda into a plain function pointer. Both then have the
  // same type, which the braced list needs for its element type to be deduced.
  for (auto* op : {+[](std::shared_ptr<Dataset> d) { return index_statistics(d, "nope").error(); },
                   +[](std::shared_ptr<Dataset> d) { return prewarm_index(d, "nope").error(); }}) {
    auto error = op(ds);
    EXPECT_EQ(error.kind(), TorvoErrorKind::kIndexNotFound);
    EXPECT_NE(error.to_string().find("name=nope"), std::string::npos) << error.to_string();
  }
}

TEST(IndexStatisticsTest, KindFromDetailsUrl) {
  // The package in front does not matter and a bare name is accepted. A doubled suffix comes off
  // whole, the JSON index reports as BTree, and names that match no known kind give N/A, as does
  // the empty text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/torvo.table.ZoneMapIndexDetails", "ZoneMap"},
      {"/torvo.table.JsonIndexDetails", "BTree"},
      {"/torvo.table.VectorIndexDetails", "IVF_PQ"},
      {"/torvo.index.pb.BloomFilterIndexDetails", "BloomFilter"},
      {"BitmapIndexDetailsIndexDetails", "Bitmap"},
      {"LabelList", "LabelList"},
      {"/x.Flat", "IVF_PQ"},
      {"/torvo.table.Other", "N/A"},
      {"", "N/A"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(index_type_of_details_url(url), want) << url;
}

// An index over a text column whose values are not UTF-8 either refuses to build, saying so, or
// answers its statistics as JSON text; none throws.
TEST(IndexStatisticsTest, IndexesOverTextThatIsNotUtf8RefuseOrAnswer) {
  auto schema = arrow::Schema::make({arrow::Field("t", DataType::utf8(), true)});
  // The first value is valid, so a refusal cannot come from the column as a whole; the other two
  // hold bytes that occur nowhere in UTF-8.
  ASSERT_OK_AND_ASSIGN(auto rows,
                       arrow::RecordBatch::make(schema, {arrow::StringArray::from_values(
                                                            {"a", "b\xff", "\xfe"})}));
  struct Case {
    std::string plugin;
    bool built;
  };
  // `built` says which side each kind falls on. A change in how one kind treats its values shows
  // up as a difference here before the statistics are asked for.
  const Case cases[] = {{"btree", false},      {"bitmap", false}, {"zonemap", false},
                        {"bloomfilter", true}, {"ngram", true},   {"inverted", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///not_utf8_" + c.plugin, {rows},
                                                        20, Session::make_default()));
    auto built = testing::create_scalar_index(ds, "t", c.plugin, "t_idx");
    EXPECT_EQ(built.has_value(), c.built) << (built ? "" : built.error().to_string());
    if (!built) {
      EXPECT_NE(built.error().to_string().find("Invalid UTF8 sequence"), std::string::npos)
          << built.error().to_string();
      continue;
    }
    ASSERT_OK_AND_ASSIGN(auto text, index_statistics(*built, "t_idx"));
    // With the last argument false, the parser reports bad input as a discarded value instead of
    // throwing, so a failure ends in the check below and shows the text.
    auto json = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << text;
  }
}

// Parameters come as JSON text: bytes in it that are not UTF-8 fail the creation with a returned
// error, and no index is added.
TEST(IndexCreationTest, ParametersThatAreNotUtf8AreRefused) {
  struct Case {
    std::string column, plugin, params;
  };
  // These are ordinary literals and not raw ones because \xff has to become a byte. One case puts
  // it in an element of a list and the other in a plain string value, so both places are covered.
  const Case cases[] = {
      {"b", "inverted",
       "{\"base_tokenizer\":\"simple\",\"language\":\"English\",\"custom_stop_words\":[\"a\xff\"]}"},
      {"b", "inverted", "{\"base_tokenizer\":\"simple\xff\",\"language\":\"English\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.params);
    auto ds = sample_table("params_not_utf8");
    auto created = testing::create_scalar_index(ds, c.column, c.plugin, "idx", c.params);
    ASSERT_FALSE(created.has_value());
    EXPECT_NE(created.error().to_string().find("UTF-8"), std::string::npos)
        << created.error().to_string();
    // `ds` stays at the version it was opened at, so the newest version is fetched to compare.
    // Equal numbers show that the failed creation committed nothing, and the lookup by name
    // confirms that no entry was left behind.
    ASSERT_OK_AND_ASSIGN(auto latest, ds->checkout_latest());
    EXPECT_EQ(latest->version(), ds->version());
    ASSERT_OK_AND_ASSIGN(auto found, load_index_by_name(*latest, "idx"));
    EXPECT_FALSE(found.has_value());
  }
}

}  // namespace
}  // namespace torvo::dsindex
