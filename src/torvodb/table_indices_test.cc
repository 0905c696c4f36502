/*
 * Drives the index operations of a table end to end, against real datasets in a fresh directory,
 * and checks the helpers that read statistics text, type names and durations on their own. The
 * table tests share one path: spectra() or a hand-made batch becomes a table, request() builds the
 * creation request, and the listing, statistics, version number or query plan then shows what was
 * committed. Two tests go beneath the table to the engine's own dataset, to build or alter an
 * index, and reopen the table afterwards. Order matters inside a test, because later counts rest
 * on the versions made earlier.
 */
#include "torvodb/table_indices.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/arrow/array.h"
#include "platform/base/intended_wrap.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/statistics.h"
#include "torvo/dataset/index_file_test_util.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvodb/connection.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using arrow::DataType;

// Rows shaped like the store's spectra: run_id, scan_num, rt, ms_level.
arrow::RecordBatch spectra(int64_t first, int64_t n) {
  // The values follow from the row number alone, so a test can work out its counts by hand and two
  // calls with adjoining ranges continue one another. spectra(300, 200) holds scan_num 300 to 499,
  // run_id 6 to 9 and rt 75.0 to 124.75. With n = 0 the loop adds nothing and the batch has four
  // empty columns.
  std::vector<std::optional<int64_t>> run, scan;
  std::vector<std::optional<double>> rt;
  std::vector<std::optional<int32_t>> level;
  for (int64_t i = first; i < first + n; ++i) {
    run.push_back(i / 50);
    scan.push_back(i);
    rt.push_back(static_cast<double>(i) * 0.25);
    // Every fourth row is level 1 and the rest are level 2, so the column holds just two distinct
    // values, which suits a bitmap index.
    level.push_back(i % 4 == 0 ? 1 : 2);
  }
  // The schema is the same for whatever range is asked, which lets a later batch be appended to a
  // table made from an earlier one. Only rt and ms_level are nullable, though no null is ever put
  // in them.
  auto schema = arrow::Schema::make({arrow::Field("run_id", DataType::int64(), false),
                                     arrow::Field("scan_num", DataType::int64(), false),
                                     arrow::Field("rt", DataType::float64(), true),
                                     arrow::Field("ms_level", DataType::int32(), true)});
  return *arrow::RecordBatch::make(schema,
                                   {arrow::Int64Array::from(run), arrow::Int64Array::from(scan),
                                    arrow::Float64Array::from(rt), arrow::Int32Array::from(level)});
}

// GoogleTest builds a new fixture for each test, so no table or index carries over from one test
// to the next. The directory is kept beside the connection so that a test can open a second
// connection to the same files.
class TableIndicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_indices");
    db = testing::connect_to(dir);
  }
  // Runs after the test body even when an ASSERT has ended it early, so a failed test leaves no
  // directory behind either.
  void TearDown() override { fs::remove_all(dir); }

  // Leaves replace and train at their defaults, both true. Several tests depend on that: asking
  // again for an index of the same name replaces it instead of failing. Without a name the
  // engine's "<column>_idx" applies.
  static CreateIndexRequest request(IndexKind::Kind kind, std::vector<std::string> columns,
                                    std::optional<std::string> name = std::nullopt) {
    CreateIndexRequest r;
    r.index.kind = kind;
    r.columns = std::move(columns);
    r.name = std::move(name);
    return r;
  }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
};

TEST_F(TableIndicesTest, DefaultIndexesOfTheStoreAreCreatedListedAndReplaced) {
  auto table = testing::create_from(*db, "spectra", {spectra(0, 300), spectra(300, 200)});
  // Taken after the table is written, so the later comparison counts index commits alone.
  const uint64_t first = *table->version();
  using K = IndexKind::Kind;
  const std::vector<std::pair<K, std::string>> wanted = {
      {K::kBTree, "run_id"}, {K::kBTree, "scan_num"}, {K::kBTree, "rt"}, {K::kBitmap, "ms_level"}};
  // Filled in creation order and compared as a whole vector, so the listing must return the
  // indexes in the order they were made, not sorted by name or kind.
  std::vector<IndexDescription> expected;
  for (const auto& [kind, column] : wanted) {
    auto created = table->create_index(request(kind, {column}));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    expected.push_back(
        {column + "_idx", kind == K::kBTree ? IndexType::kBTree : IndexType::kBitmap, {column}});
  }
  // One new version for each of the four requests. The same table object sees them without being
  // reopened.
  EXPECT_EQ(*table->version(), first + 4);
  auto listed = table->list_indices();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, expected);

  auto stats = table->index_stats("rt_idx");
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  // The result has two layers: the outer one fails on an error, the inner optional is empty when
  // no index has that name. That is why "nope" below gives an empty value and not an error.
  ASSERT_TRUE(stats->has_value());
  EXPECT_EQ((*stats)->num_indexed_rows, 500u);
  EXPECT_EQ((*stats)->num_unindexed_rows, 0u);
  EXPECT_EQ((*stats)->index_type, IndexType::kBTree);
  EXPECT_EQ((*stats)->num_indices, 1u);
  // Distance and loss belong to the vector kinds, so a B-tree must leave them absent rather than
  // report a default such as L2 or zero.
  EXPECT_FALSE((*stats)->distance_type.has_value());
  EXPECT_FALSE((*stats)->loss.has_value());
  EXPECT_FALSE(table->index_stats("nope")->has_value());

  // New rows are unindexed until the index is made again; making it again replaces it.
  AddRequest add;
  // Rows 500 to 599 go in as data only. The index still covers the first 500, which leaves exactly
  // 100 unindexed.
  add.data = std::make_shared<BatchListSource>(std::vector{spectra(500, 100)});
  ASSERT_TRUE(table->add(std::move(add)).has_value());
  EXPECT_EQ((*table->index_stats("rt_idx"))->num_unindexed_rows, 100u);
  // No name is passed, so the request resolves to "rt_idx" again and takes the place of the old
  // index. The count of four listed indexes below shows that no second one was added next to it.
  ASSERT_TRUE(table->create_index(request(K::kBTree, {"rt"})).has_value());
  EXPECT_EQ((*table->index_stats("rt_idx"))->num_unindexed_rows, 0u);
  EXPECT_EQ((*table->index_stats("rt_idx"))->num_indexed_rows, 600u);
  EXPECT_EQ(table->list_indices()->size(), 4u);

  // A second connection sees them.
  auto other = testing::connect_to(dir)->open_table({.name = "spectra"});
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ((*other)->list_indices()->size(), 4u);

  for (const auto& [kind, column] : wanted) {
    auto warmed = table->prewarm_index(column + "_idx");
    EXPECT_TRUE(warmed.has_value()) << warmed.error().to_string();
  }
  // Unlike index_stats, prewarming an unknown name is an error, and the message must carry the
  // name that was asked for.
  auto cold = table->prewarm_index("nope");
  ASSERT_FALSE(cold.has_value());
  EXPECT_NE(cold.error().to_string().find("name=nope"), std::string::npos);

  ASSERT_TRUE(table->drop_index("scan_num_idx").has_value());
  EXPECT_EQ(table->list_indices()->size(), 3u);
  // Dropping is not idempotent: the second call finds no such index and fails with the engine's
  // error kind.
  auto missing = table->drop_index("scan_num_idx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kTorvo);
  EXPECT_NE(missing.error().to_string().find("name=scan_num_idx"), std::string::npos);
}

TEST_F(TableIndicesTest, EmptyTableGetsAnIndexCoveringNothing) {
  // A batch without rows still gives the table its schema, which is all that index creation needs
  // here. Both indexes must be listed and report zero rows on either side, not be refused or left
  // out.
  auto table = testing::create_from(*db, "empty", {spectra(0, 0)});
  ASSERT_TRUE(table->create_index(request(IndexKind::Kind::kBTree, {"rt"})).has_value());
  ASSERT_TRUE(table->create_index(request(IndexKind::Kind::kBitmap, {"ms_level"})).has_value());
  EXPECT_EQ(table->list_indices()->size(), 2u);
  auto stats = *table->index_stats("rt_idx");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->num_indexed_rows, 0u);
  EXPECT_EQ(stats->num_unindexed_rows, 0u);
}

TEST_F(TableIndicesTest, FieldTypesEachKindRefuses) {
  const std::vector<arrow::Field> fields = {
      arrow::Field("s", DataType::utf8(), true),
      arrow::Field("ls", DataType::large_utf8(), true),
      arrow::Field("bin", DataType::binary(), true),
      arrow::Field("li", DataType::list(arrow::Field("item", DataType::int32(), true)), true),
      arrow::Field("ll", DataType::large_list(arrow::Field("item", DataType::utf8(), true)), true),
      arrow::Field(
          "v", DataType::fixed_size_list(arrow::Field("item", DataType::float32(), true), 4), true),
      arrow::Field("vi", DataType::fixed_size_list(arrow::Field("item", DataType::int8(), true), 4),
                   true),
      arrow::Field("x", DataType::int64(), true),
  };
  std::vector<arrow::ArrayRef> columns;
  // Three rows of nulls for each type. The type checks look at the schema only, but the nulls
  // matter for the vector column: a request on "v" passes the type check and then fails for want
  // of training vectors.
  for (const auto& f : fields) columns.push_back(arrow::new_null_array(f.type(), 3));
  auto batch = *arrow::RecordBatch::make(arrow::Schema::make(fields), columns);
  auto table = testing::create_from(*db, "types", {batch});
  // Made before the version is recorded, so that version already holds "taken". The last refused
  // case needs the name in use on another field, and the checkout further down needs an index to
  // find.
  ASSERT_TRUE(table->create_index(request(IndexKind::Kind::kBTree, {"x"}, "taken")).has_value());
  const uint64_t version = *table->version();

  using K = IndexKind::Kind;
  struct Case {
    K kind;
    std::vector<std::string> columns;
    std::optional<std::string> name;
    ErrorKind error;
    std::string message;  // "": success
  };
  // The error kind tells where a request was turned away. A kind named outright that does not fit
  // the field is a schema error, Auto finding nothing that fits is invalid input, an unknown
  // column comes back as an Arrow error, and refusals met while building carry the engine's kind.
  // The "taken" case fails although replace is true, since replacing is not allowed to move a name
  // to a different field.
  const std::vector<Case> cases = {
      {K::kBTree,
       {},
       {},
       ErrorKind::kSchema,
       "Multi-column (composite) indices are not yet supported"},
      {K::kBTree,
       {"s", "x"},
       {},
       ErrorKind::kSchema,
       "Multi-column (composite) indices are not yet supported"},
      {K::kBTree, {"nope"}, {}, ErrorKind::kArrow, "nope"},
      {K::kBTree,
       {"ls"},
       {},
       ErrorKind::kSchema,
       "A BTree index cannot be created on the field `ls` which has data type LargeUtf8"},
      {K::kAuto,
       {"ls"},
       {},
       ErrorKind::kInvalidInput,
       "there are no indices supported for the field `ls` with the data type LargeUtf8"},
      {K::kAuto,
       {"li"},
       {},
       ErrorKind::kInvalidInput,
       "there are no indices supported for the field `li`"},
      {K::kAuto,
       {"vi"},
       {},
       ErrorKind::kInvalidInput,
       "there are no indices supported for the field `vi`"},
      {K::kLabelList,
       {"ll"},
       {},
       ErrorKind::kSchema,
       "A LabelList index cannot be created on the field `ll`"},
      {K::kFTS,
       {"bin"},
       {},
       ErrorKind::kSchema,
       "A FTS index cannot be created on the field `bin`"},
      {K::kIvfPq,
       {"x"},
       {},
       ErrorKind::kSchema,
       "A IVF PQ index cannot be created on the field `x`"},
      {K::kIvfPq, {"v"}, {}, ErrorKind::kTorvo, "no usable training vectors in column v: "},
      {K::kBTree,
       {"s"},
       "taken",
       ErrorKind::kTorvo,
       "Index name 'taken' already exists with different fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = table->create_index(request(c.kind, c.columns, c.name));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.error) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // None of the refused requests may commit anything, not even those that got past the type check
  // and failed later, such as the training of "v".
  EXPECT_EQ(*table->version(), version);

  // Accepted: a bitmap on large text, Auto on text (a B-tree).
  ASSERT_TRUE(table->create_index(request(K::kBitmap, {"ls"})).has_value());
  ASSERT_TRUE(table->create_index(request(K::kAuto, {"s"})).has_value());
  auto listed = *table->list_indices();
  ASSERT_EQ(listed.size(), 3u);
  // The three are "taken", "ls_idx" and "s_idx" in creation order, so index 2 is the one Auto
  // made. It is listed under the kind that was chosen, never as Auto.
  EXPECT_EQ(listed[2], (IndexDescription{"s_idx", IndexType::kBTree, {"s"}}));
  // A large list of text takes a full-text index, one document per element.
  ASSERT_TRUE(table->create_index(request(K::kFTS, {"ll"})).has_value());

  // Pinned to a version: the type check still speaks first, then the version refuses.
  ASSERT_TRUE(table->checkout(version).has_value());
  // A B-tree on large text is refused by type here just as on the latest version. The request on
  // "s" after it has a valid type, so only the pinned version can stop it.
  auto typed = table->create_index(request(K::kBTree, {"ls"}));
  EXPECT_EQ(typed.error().kind(), ErrorKind::kSchema);
  auto pinned = table->create_index(request(K::kBTree, {"s"}));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_NE(pinned.error().to_string().find("specific version is checked out"), std::string::npos);
  // Dropping is a write and is refused while pinned, but reading statistics still works, because
  // "taken" is part of the version checked out.
  EXPECT_FALSE(table->drop_index("taken").has_value());
  EXPECT_TRUE(table->index_stats("taken")->has_value());
}

// The options of the vector kinds reach the engine: partition count, sub-vectors (given or
// derived from the dimension), bits, HNSW degree and distance.
TEST_F(TableIndicesTest, VectorOptionsReachTheEngine) {
  constexpr int32_t kDim = 24;
  constexpr int64_t kRows = 600;
  std::vector<float> values;
  uint32_t seed = 7;
  for (int64_t i = 0; i < kRows * kDim; ++i) {
    // A fixed seed gives the same vectors on each run. The top 24 bits of the state are divided by
    // 2^24, which a float holds exactly, and 0.5 is taken off, so values lie in [-0.5, 0.5). The
    // first step turns 7 into 1025555898, which gives about -0.261.
    seed = base::wrapping_add(base::wrapping_mul(seed, 1664525u), 1013904223u);  // an LCG, mod 2^32
    values.push_back(static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  // Cuts the flat run of 14400 floats into 600 rows of 24 without any nulls, so training has
  // usable vectors in every row.
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", DataType::float32(), true), kDim, arrow::Float32Array::from_values(values));
  auto batch = *arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("v", vectors->type(), true)}), {vectors});
  auto table = testing::create_from(*db, "vectors", {batch});

  using K = IndexKind::Kind;
  struct Case {
    K kind;
    VectorIndexOptions options;
    std::vector<std::string> expected;  // pieces of the engine's statistics text
  };
  auto options = [](uint32_t partitions, std::optional<uint32_t> sub_vectors,
                    std::optional<uint32_t> bits, DistanceType distance) {
    VectorIndexOptions o;
    o.num_partitions = partitions;
    o.target_partition_size = 10;  // ignored: a partition count is given
    o.num_sub_vectors = sub_vectors;
    o.num_bits = bits;
    // The degree and the construction width differ from the struct's defaults of 20 and 300, so
    // finding 8 and 40 in the statistics text proves that the request's own values were used.
    o.m = 8;
    o.ef_construction = 40;
    o.distance_type = distance;
    return o;
  };
  // An empty option means the engine derives the value. For 24 dimensions the default of 3
  // sub-vectors spans 8 dimensions each, the raised count of 4 spans 6 each, and the explicit 6
  // overrides the derivation.
  const std::vector<Case> cases = {
      {K::kIvfFlat, options(3, {}, {}, DistanceType::kDot),
       {"\"index_type\":\"IVF_FLAT\"", "\"metric_type\":\"dot\"", "\"num_partitions\":3"}},
      // 24 dimensions: 3 sub-vectors of 8; with 4 bits the odd count is raised to 4.
      {K::kIvfPq, options(4, {}, {}, DistanceType::kCosine),
       {"\"index_type\":\"IVF_PQ\"", "\"metric_type\":\"cosine\"", "\"num_partitions\":4",
        "\"num_sub_vectors\":3", "\"nbits\":8"}},
      {K::kIvfPq, options(2, {}, 4, DistanceType::kL2),
       {"\"num_partitions\":2", "\"num_sub_vectors\":4", "\"nbits\":4"}},
      {K::kIvfPq, options(2, 6, {}, DistanceType::kL2), {"\"num_sub_vectors\":6"}},
      {K::kIvfSq, options(5, {}, {}, DistanceType::kL2),
       {"\"index_type\":\"IVF_SQ\"", "\"num_partitions\":5"}},
      {K::kIvfRq, options(2, {}, {}, DistanceType::kCosine),
       {"\"index_type\":\"IVF_RQ\"", "\"metric_type\":\"cosine\""}},
      {K::kIvfHnswSq, options(2, {}, {}, DistanceType::kL2),
       {"\"index_type\":\"IVF_HNSW_SQ\"", "\"num_partitions\":2", "\"ef_construction\":40", "\"m\":8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(index_kind_display(c.kind));
    // Each case reuses the name "v_idx" on the same column, so each build replaces the one before
    // it, even when the kind changes.
    CreateIndexRequest r = request(c.kind, {"v"}, "v_idx");
    r.index.vector = c.options;
    auto created = table->create_index(std::move(r));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    // Fetched after the index is made, so that the dataset is at the version holding it. The
    // engine's raw text is read because the table's own statistics have no fields for partitions,
    // sub-vectors, bits or HNSW settings.
    auto dataset = *table->dataset().get();
    auto text = torvo::dsindex::index_statistics(dataset, "v_idx");
    ASSERT_TRUE(text) << text.error().to_string();
    for (const auto& piece : c.expected) EXPECT_NE(text->find(piece), std::string::npos) << piece << "\n" << *text;
  }
  // Bit counts past the quantizer's byte are refused before anything is built.
  for (uint32_t bits : {256u, 257u, UINT32_MAX}) {
    CreateIndexRequest r = request(K::kIvfRq, {"v"}, "rq_bits");
    // 256, 257 and UINT32_MAX would become 0, 1 and 255 if cut to one byte, and the last two could
    // then pass for real bit counts. The check must therefore see the full 32-bit value, and the
    // message must print it unchanged.
    r.index.vector = options(2, {}, bits, DistanceType::kL2);
    auto created = table->create_index(std::move(r));
    ASSERT_FALSE(created.has_value()) << bits;
    EXPECT_EQ(created.error().to_string(),
              "Invalid input, IVF_RQ num_bits must be at most 255, got " + std::to_string(bits));
  }
  auto listed = table->list_indices();
  ASSERT_TRUE(listed.has_value());
  // The refused requests used a name of their own, so any index left behind by one of them would
  // show up here.
  for (const auto& d : *listed) EXPECT_NE(d.name, "rq_bits");
}

// Every scalar kind the engine builds is listed, with statistics, though tables create only
// some of them: n-gram, zone-map and bloom-filter indexes made on the engine's dataset.
TEST_F(TableIndicesTest, EngineKindsTablesDoNotCreateAreListedWithStatistics) {
  std::vector<std::optional<std::string>> names;
  for (int i = 0; i < 200; ++i) names.push_back("spectrum " + std::to_string(i % 17));
  auto rows = spectra(0, 200);
  auto schema = arrow::Schema::make({arrow::Field("scan_num", DataType::int64(), false),
                                     arrow::Field("rt", DataType::float64(), true),
                                     arrow::Field("title", DataType::utf8(), true)});
  // These are views into the strings held by names, so names must neither grow nor go away until
  // the string array has been built from them.
  std::vector<std::optional<std::string_view>> titles(names.begin(), names.end());
  auto batch = *arrow::RecordBatch::make(
      schema, {rows.column_by_name("scan_num"), rows.column_by_name("rt"),
               arrow::StringArray::from(titles)});
  auto table = testing::create_from(*db, "kinds", {batch});
  struct Case {
    std::string plugin;
    std::string column;
    torvo::IndexType engine;
    IndexType listed;
  };
  const std::vector<Case> cases = {
      {"ngram", "title", torvo::IndexType::kNGram, IndexType::kNGram},
      {"zonemap", "rt", torvo::IndexType::kZoneMap, IndexType::kZoneMap},
      {"bloomfilter", "scan_num", torvo::IndexType::kBloomFilter, IndexType::kBloomFilter},
  };
  std::vector<IndexDescription> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    // The builder gets its own copy of the dataset the table holds at that moment. Since table is
    // reopened at the end of each round, the next copy already includes the indexes built before,
    // and the final listing has all three.
    auto dataset = std::make_shared<torvo::Dataset>(**table->dataset().get());
    torvo::CreateIndexBuilder builder(
        dataset, {c.column}, c.engine,
        std::make_shared<torvo::ScalarIndexParameters>(torvo::ScalarIndexParams{c.plugin, {}}));
    auto created = builder.execute();
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto reopened = db->open_table({.name = "kinds"});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    table = *reopened;
    // The builder is given no name, so the engine's own default has to be the same "<column>_idx"
    // that table requests get.
    expected.push_back({c.column + "_idx", c.listed, {c.column}});
    auto stats = table->index_stats(c.column + "_idx");
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    ASSERT_TRUE(stats->has_value());
    EXPECT_EQ((*stats)->index_type, c.listed);
    EXPECT_EQ((*stats)->num_indexed_rows, 200u);
    EXPECT_EQ((*stats)->num_unindexed_rows, 0u);
  }
  auto listed = table->list_indices();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, expected);
}

// A bitmap whose stored statistics carry a member some writer added, holding what no double
// holds, repeated keys or lone surrogates, is still listed and has its statistics.
TEST_F(TableIndicesTest, StoredStatisticsWithUnlistedMembersAreListedAndRead) {
  auto table = testing::create_from(*db, "spectra", {spectra(0, 300)});
  ASSERT_TRUE(table->create_index(request(IndexKind::Kind::kBitmap, {"ms_level"})).has_value());
  auto dataset = std::make_shared<torvo::Dataset>(**table->dataset().get());
  auto rewritten = torvo::testing::rewrite_index_file_metadata(
      dataset, "ms_level_idx", std::string(torvo::index::kBitmapLookupFile), [](auto& md) {
        md[std::string(torvo::index::kIndexStatsKey)] =
            R"({"num_bitmaps":2,"zz":[1e400,{"a":1,"a":2},"\ud800"],"\udc00":1})";
      });
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  // The file was changed beneath the table, so the table is opened again before listing and
  // statistics are asked for.
  auto reopened = db->open_table({.name = "spectra"});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  table = *reopened;
  auto listed = table->list_indices();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed,
            (std::vector<IndexDescription>{{"ms_level_idx", IndexType::kBitmap, {"ms_level"}}}));
  auto stats = table->index_stats("ms_level_idx");
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  ASSERT_TRUE(stats->has_value());
  EXPECT_EQ((*stats)->index_type, IndexType::kBitmap);
  EXPECT_EQ((*stats)->num_indexed_rows, 300u);
}

TEST(IndexStatisticsTest, ReadsTheStatisticsText) {
  struct Case {
    std::string text;
    std::string error;  // "": read
    IndexType type = IndexType::kBTree;
    std::optional<double> loss{};
    std::optional<DistanceType> distance{};
  };
  // Ends with a comma, so each text built from it must go on with another member. One case uses
  // this to repeat num_indexed_rows and get the duplicate field error.
  const std::string rows = R"("num_indexed_rows": 5, "num_unindexed_rows": 1, )";
  // The last entry of indices decides. It gives the distance, and the type when the top level has
  // none. A loss is reported only if the last entry has one: 1.5, nothing, 2.0 gives 3.5, while
  // 1.5, 2.0, nothing gives no loss. Names are matched by exact spelling here, so "btree" and "L2"
  // fail. Both structures may also come as arrays, read by position and of full length; the column
  // in a length error is that of the closing bracket, counted from 1.
  const std::vector<Case> cases = {
      {"{" + rows + R"("indices": [{"loss": 1.5}, {}, {"loss": 2.0, "index_type": "IVF_PQ"}]})", "",
       IndexType::kIvfPq, 3.5},
      {"{" + rows + R"("index_type": "BTREE", "indices": [{"loss": 1.5}, {"loss": 2.0}, {}]})", "",
       IndexType::kBTree},
      {"{" + rows + R"("index_type": "BTree", "indices": []})", "index statistics is empty"},
      {"{" + rows + R"("indices": [{"metric_type": "l2"}]})",
       "index statistics was missing index type"},
      {"{" + rows + R"("index_type": "INVERTED", "indices": [{}]})", "", IndexType::kFTS},
      {"{" + rows + R"("index_type": "Inverted", "indices": [{}]})", "", IndexType::kFTS},
      {"{" + rows + R"("index_type": "FTS", "indices": [{}]})", "", IndexType::kFTS},
      {"{" + rows + R"("index_type": "btree", "indices": [{}]})",
       "error deserializing index statistics: "},
      {"{" + rows + R"("indices": [{"metric_type": "L2", "index_type": "BTree"}]})",
       "error deserializing index statistics: "},
      {"{" + rows +
           R"("indices": [{"metric_type": "dot"}, {"metric_type": "cosine", "index_type": "IvfSq"}]})",
       "", IndexType::kIvfSq, std::nullopt, DistanceType::kCosine},
      {"{" + rows + R"("num_indexed_rows": 6, "indices": [{"index_type": "Bitmap"}]})",
       "error deserializing index statistics: duplicate field"},
      {R"({"num_unindexed_rows": 1, "indices": [{"index_type": "Bitmap"}]})",
       "error deserializing index statistics: missing field `num_indexed_rows`"},
      {"not json", "error deserializing index statistics: "},
      {R"([5, 1, [[null, "LABEL_LIST", 0.5]], null, 2])", "", IndexType::kLabelList, 0.5},
      // Members of other names are skipped whole, whatever their values hold.
      {"{" + rows +
           R"("extra": {"a": 1, "a": 2}, "indices": [{"index_type": "BTree", "x": [{"b": 1, "b": 1}]}]})",
       "", IndexType::kBTree},
      {"{" + rows +
           R"("\ud800": "\udfff", "indices": [{"index_type": "BTree", "x": "\ud800\u0041"}]})",
       "", IndexType::kBTree},
      {R"([5, 1, [[null, "LABEL_LIST", 0.5]]])",
       "error deserializing index statistics: invalid length 3, expected struct "
       "IndexStatisticsImpl with 5 elements at line 1 column 35"},
      {R"([5, 1, [[null, "BTree"]], null, null])",
       "error deserializing index statistics: invalid length 2, expected struct IndexMetadata "
       "with 3 elements at line 1 column 23"},
      // The last entry's loss plus the sum of the others, that sum taken from the first: 1 + 1
      // is summed before 1e16 is met, where 1e16 + 1 would round each 1 away.
      {"{" + rows +
           R"("indices": [{"loss": 1.0}, {"loss": 1.0}, {"loss": 1e16, "index_type": "BTree"}]})",
       "", IndexType::kBTree, 1e16 + 2},
      {"{" + rows +
           R"("indices": [{"loss": 1.0}, {"loss": 1e16}, {"loss": 1.0, "index_type": "BTree"}]})",
       "", IndexType::kBTree, 1e16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto stats = parse_index_statistics(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(stats.has_value());
      EXPECT_EQ(stats.error().kind(), ErrorKind::kInvalidInput);
      EXPECT_NE(stats.error().to_string().find(c.error), std::string::npos)
          << stats.error().to_string();
      // A refused text has no value, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    // Each readable text carries 5 and 1, in object or array form, so these two are constants and
    // not part of the case.
    EXPECT_EQ(stats->num_indexed_rows, 5u);
    EXPECT_EQ(stats->num_unindexed_rows, 1u);
    EXPECT_EQ(stats->index_type, c.type);
    // Compared exactly, so the order of summing shows. Doubles near 1e16 are 2 apart: 1 + 1 = 2
    // and then 1e16 gives 1e16 + 2, but 1 + 1e16 rounds back to 1e16, and adding the last 1 rounds
    // away again.
    EXPECT_EQ(stats->loss, c.loss);
    EXPECT_EQ(stats->distance_type, c.distance);
  }
}

TEST(IndexStatisticsTest, IndexTypeNamesInAnyCase) {
  // Case is ignored but underscores are not: "label_list" and "Bloom_Filter" are known spellings,
  // while "B_TREE" and "N_GRAM" are not.
  const std::vector<std::pair<std::string, std::optional<IndexType>>> cases = {
      {"btree", IndexType::kBTree},
      {"Btree", IndexType::kBTree},
      {"inverted", IndexType::kFTS},
      {"LabelList", IndexType::kLabelList},
      {"label_list", IndexType::kLabelList},
      {"ivf_hnsw_sq", IndexType::kIvfHnswSq},
      {"B_TREE", std::nullopt},
      {"ZoneMap", IndexType::kZoneMap},
      {"ngram", IndexType::kNGram},
      {"Bloom_Filter", IndexType::kBloomFilter},
      {"ivf_hnsw_flat", IndexType::kIvfHnswFlat},
      {"N_GRAM", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = index_type_from_name(text);
    if (want) {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got.has_value()) << text;
      // The message repeats the text as it was given, not a lowered form of it.
      EXPECT_NE(
          got.error().to_string().find("the input value " + text + " is not a valid IndexType"),
          std::string::npos);
    }
  }
}

TEST(IndexStatisticsTest, ShortDurations) {
  using namespace std::chrono_literals;
  // The unit is the largest of s, ms, µs and ns in which the value is at least 1, with seconds as
  // the top, so two hours stay "7200s". Fractions are written without trailing zeros, and a single
  // nanosecond on top of two hours must still show.
  EXPECT_EQ(short_duration_text(7200s), "7200s");
  EXPECT_EQ(short_duration_text(1500ms), "1.5s");
  EXPECT_EQ(short_duration_text(250ms), "250ms");
  EXPECT_EQ(short_duration_text(1250us), "1.25ms");
  EXPECT_EQ(short_duration_text(3us), "3µs");
  EXPECT_EQ(short_duration_text(0ns), "0ns");
  EXPECT_EQ(short_duration_text(7200s + 1ns), "7200.000000001s");
}

TEST_F(TableIndicesTest, WaitingForIndices) {
  using namespace std::chrono_literals;
  auto table = testing::create_from(*db, "wait", {spectra(0, 100)});
  ASSERT_TRUE(table->create_index(request(IndexKind::Kind::kBTree, {"rt"})).has_value());

  // Out of range, refused before the table is asked anything.
  const std::pair<std::chrono::nanoseconds, const char*> refused[] = {
      {7200s + 1ns, "Invalid input, timeout must be less than 7200s"},
      {std::chrono::nanoseconds::max(), "Invalid input, timeout must be less than 7200s"},
      {-1ns, "Invalid input, timeout must not be negative"},
      {-1ms, "Invalid input, timeout must not be negative"},
      {std::chrono::nanoseconds::min(), "Invalid input, timeout must not be negative"},
  };
  for (const auto& [timeout, text] : refused) {
    auto out = table->wait_for_index({"rt_idx"}, timeout);
    ASSERT_FALSE(out.has_value()) << timeout.count();
    EXPECT_EQ(out.error().kind(), ErrorKind::kInvalidInput) << timeout.count();
    EXPECT_EQ(out.error().to_string(), text) << timeout.count();
  }

  // The upper bound itself is accepted. The index already covers all 100 rows, so the call does
  // not sit out its two hours, and an empty list of names has nothing to wait for.
  EXPECT_TRUE(table->wait_for_index({"rt_idx"}, 7200s).has_value());
  EXPECT_TRUE(table->wait_for_index({}, 1s).has_value());

  // An index that does not exist counts as not ready yet and ends in a timeout, not in a not-found
  // error. The message lists the names as requested, including "rt_idx", which is complete.
  auto zero = table->wait_for_index({"rt_idx", "a\"b"}, 0s);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::kTimeout);
  EXPECT_NE(zero.error().to_string().find(
                R"(timed out waiting for indices: ["rt_idx", "a\"b"] after 0ns)"),
            std::string::npos)
      << zero.error().to_string();
  // Names are shown escaped whatever bytes they hold, bytes that are not UTF-8 included.
  auto odd = table->wait_for_index({std::string("t\tab\x01\x7f\xff", 7)}, 0s);
  ASSERT_FALSE(odd.has_value());
  EXPECT_NE(odd.error().to_string().find("[\"t\\tab\\u{1}\\u{7f}\xff\"] after 0ns"),
            std::string::npos)
      << odd.error().to_string();

  // Rows added after the build keep the index incomplete.
  AddRequest add;
  // The index now covers 100 of 110 rows and nothing in this test rebuilds it, so the wait has to
  // run out its 500ms.
  add.data = std::make_shared<BatchListSource>(std::vector{spectra(100, 10)});
  ASSERT_TRUE(table->add(std::move(add)).has_value());
  auto waited = table->wait_for_index({"rt_idx"}, 500ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_NE(waited.error().to_string().find(R"(["rt_idx"] after 500ms)"), std::string::npos)
      << waited.error().to_string();
}

// Each query of a table is planned from the version it reads: an index made, rows added, an
// index dropped and a column brought by an overwrite are all seen by the same table object.
TEST_F(TableIndicesTest, EachNewVersionIsPlannedWithWhatItHolds) {
  auto table = testing::create_from(*db, "spectra", {spectra(0, 300)});
  const std::string window = "rt >= 70 AND rt <= 80";  // rows 280 to 320
  TableQuery q;
  q.filter = TableFilter::sql(window);
  // The plan text names ScalarIndexQuery when the filter is answered through an index. A failed
  // plan is recorded as a test failure and then counts as not using one.
  auto uses_index = [&] {
    auto text = table->explain_plan(q, false);
    EXPECT_TRUE(text.has_value()) << text.error().to_string();
    return text && text->find("ScalarIndexQuery") != std::string::npos;
  };
  // Turns a failed count into an empty optional, so that a filter on a column the table lacks can
  // be told apart from a count of zero.
  auto count = [&](const std::string& filter) -> std::optional<uint64_t> {
    auto n = table->count_rows(filter);
    if (!n) return std::nullopt;
    return *n;
  };
  EXPECT_FALSE(uses_index());
  // The window matches rows 280 to 320, and the table ends at row 299, which leaves 20.
  EXPECT_EQ(count(window), 20u);

  ASSERT_TRUE(table->create_index(request(IndexKind::Kind::kBTree, {"rt"})).has_value());
  EXPECT_TRUE(uses_index());
  EXPECT_EQ(count(window), 20u);

  AddRequest add;
  add.data = std::make_shared<BatchListSource>(std::vector{spectra(300, 100)});
  ASSERT_TRUE(table->add(std::move(add)).has_value());
  EXPECT_TRUE(uses_index());
  // Rows 300 to 320 add 21 to the earlier 20. They are not in the index, so a plan that read the
  // index alone would still answer 20; the uncovered rows have to be scanned as well.
  EXPECT_EQ(count(window), 41u);

  ASSERT_TRUE(table->drop_index("rt_idx").has_value());
  EXPECT_FALSE(uses_index());
  // The same 41 without the index shows that the indexed answer was complete.
  EXPECT_EQ(count(window), 41u);

  // The column does not exist yet, so the filter cannot be planned. The same filter must work
  // after the overwrite, which fails if the table object holds on to the old schema.
  EXPECT_FALSE(count("charge = 2").has_value());
  auto base = spectra(0, 10);
  std::vector<std::optional<int32_t>> charge;
  for (int i = 0; i < 10; ++i) charge.push_back(i % 3);
  std::vector<arrow::Field> fields = base.schema()->fields();
  fields.emplace_back("charge", DataType::int32(), true);
  std::vector<arrow::ArrayRef> columns = base.columns();
  columns.push_back(arrow::Int32Array::from(charge));
  AddRequest overwrite;
  // Overwriting replaces both the rows and the schema, which is how the extra column gets in.
  overwrite.mode = AddRequest::Mode::kOverwrite;
  overwrite.data = std::make_shared<BatchListSource>(std::vector{
      *arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), std::move(columns))});
  auto written = table->add(std::move(overwrite));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // charge is i % 3 over ten rows, so rows 2, 5 and 8 match. The highest rt is now 2.25, far below
  // the window, so its count drops to zero.
  EXPECT_EQ(count("charge = 2"), 3u);
  EXPECT_EQ(count(window), 0u);
}

}  // namespace
}  // namespace torvodb
