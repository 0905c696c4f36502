// Segments of a distributed vector index build merged into one index through the merge of their
// auxiliary files: the merged index opens, holds every segment's rows in the partitions a whole
// build puts them in, and segments that do not belong to one index are refused by name.
#include "torvo/dataset/index/segment_merge.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

#include "platform/arrow/test_util.h"
#include "torvo/dataset/commit/completion.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/index/index_store.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/shard_merge.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo {
namespace {

namespace layout = index::ivf_layout;
using arrow::DataType;
using linalg::DistanceType;

// The row pattern repeats every four dimensions, so 16 dimensions give each row four raised
// coordinates. The PQ stage of the fixture cuts a vector into 4 sub-vectors, and 16 divides evenly
// into 4 dimensions for each.
constexpr int32_t kDim = 16;

// Four clusters of rows, 400 rows a fragment.
std::shared_ptr<Dataset> make_table(testing::TestTable& table) {
  // The seed is fixed so that runs see the same rows, and the generator lives outside the fragment
  // loop so that the noise carries on from one fragment to the next instead of repeating.
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.4f);
  for (int64_t f = 0; f < 4; ++f) {
    std::vector<int64_t> ids;
    std::vector<float> values;
    for (int64_t i = f * 400; i < (f + 1) * 400; ++i) {
      ids.push_back(i);
      // The cluster of a row is i % 4. Row 5 gives 1, so its coordinates 1, 5, 9 and 13 lie near 3
      // and the other twelve near 0. Each fragment therefore holds 100 rows of each cluster, and a
      // segment built on one fragment has rows from all four.
      for (int j = 0; j < kDim; ++j) values.push_back((j % 4 == i % 4 ? 3.0f : 0.0f) + noise(rng));
    }
    auto vec = index::fixed_size_list_from_values<float>(values, kDim).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
    auto batch = arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
    // EXPECT is used rather than ASSERT because a fatal assertion returns without a value, which
    // does not compile in a function that returns a dataset.
    EXPECT_TRUE(table.append({batch}, 400).has_value());
  }
  // The table is opened only after the last append, so the dataset returned has all 1600 rows.
  return *table.open();
}

// The stages are given in build order: the IVF stage first, then the graph stage if there is one,
// then the quantizer. An IVF stage by itself builds a flat index.
std::shared_ptr<VectorIndexParameters> params(std::vector<index::BuildStage> stages,
                                              DistanceType dt = DistanceType::kL2) {
  auto p = std::make_shared<VectorIndexParameters>();
  p->stages = std::move(stages);
  p->distance_type = dt;
  return p;
}

// No centroids are set here, so a build with these parameters finds its own. Callers that need a
// shared model fill in `centroids` afterwards, with as many as `nlist`.
index::IvfBuildParams ivf(uint64_t nlist) {
  index::IvfBuildParams p;
  p.num_partitions = nlist;
  p.max_iters = 20;
  return p;
}

// The shared ground of most tests: a table, one index trained over all of it, and the model taken
// from that index. Segments are built with this same model, so partition 2 of one segment means
// the same as partition 2 of another, and the whole index serves as the expected result of a
// merge. The segment builder reads `dataset` at each call, so a test that replaces it changes what
// later segments are built on.
struct Fixture {
  testing::TestTable table = testing::memory_table("segments");
  std::shared_ptr<Dataset> dataset;
  std::shared_ptr<const index::IvfIndex> whole;  // IVF_PQ over every row
  index::IvfBuildParams given;                    // its centroids
  index::PQBuildParams pq;                        // its codebook

  Fixture() {
    dataset = make_table(table);
    pq.num_sub_vectors = 4;
    pq.max_iters = 10;
    // At this point neither the centroids nor the codebook is set, so this build trains both. They
    // must be read back from the opened index before any segment is built.
    CreateIndexBuilder builder(dataset, {"vec"}, IndexType::kVector, params({ivf(4), pq}));
    auto entry = builder.execute_uncommitted();
    EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
    whole = open(*entry);
    // `given` starts again from the same partition count as the trained index, since the four
    // centroids set next have to match it.
    given = ivf(4);
    given.centroids = whole->ivf_model().centroids;
    // From here on `pq` carries the trained codebook, so every segment built with it encodes equal
    // vectors to equal codes. Without this, segments would train separate codebooks and the merge
    // would refuse them.
    pq.codebook = whole->storage().pq_metadata().codebook->values();
  }

  // Opens the (uncommitted) entry's directory as an index of the type it records.
  std::shared_ptr<const index::IvfIndex> open(const table::IndexMetadata& entry) const {
    const std::string uuid = table::uuid_to_string(entry.uuid);
    auto store = index::TorvoIndexStore::make(dataset->store(),
                                              dsindex::index_dir(*dataset, uuid).as_str(),
                                              TorvoCache::disabled())
                     .value();
    // The root file is opened first only to learn the index type from its schema metadata. That
    // lets one helper open flat, quantized and graph indexes alike, and ties the result to what
    // the merge recorded rather than to what the test expects.
    auto root = store->open_index_file(std::string(layout::kIndexFile)).value();
    const auto md = root->schema()->metadata();
    auto meta = index::parse_ivf_index_metadata(md.at(std::string(layout::kIndexMetadataKey))).value();
    // The type recorded in the file, together with the element type of the "vec" column, selects
    // the two parts that the index is opened with.
    auto pair = index::ivf_pair_for(meta.type, DataType::float32()).value();
    auto opened = index::IvfIndex::open(store, uuid, pair.first, pair.second, nullptr,
                                        TorvoCache::disabled());
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    // A failed open is recorded as a test failure and comes back as null, so callers assert that
    // the pointer is not null before they use it.
    return opened.value_or(nullptr);
  }

  // Builds an uncommitted index over a single fragment, which stands for the work of one worker in
  // a distributed build. Its name, "dist", is what a merged entry takes over, as the merge copies
  // the name and fields of the first segment.
  table::IndexMetadata segment(std::vector<index::BuildStage> stages, uint32_t fragment,
                               DistanceType dt = DistanceType::kL2) const {
    CreateIndexBuilder builder(dataset, {"vec"}, IndexType::kVector, params(std::move(stages), dt));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{fragment};
    auto built = builder.execute_uncommitted();
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return *built;
  }

  bool has_file(const table::Uuid& uuid, std::string_view name) const {
    auto dir = dsindex::index_dir(*dataset, table::uuid_to_string(uuid));
    // The size lookup doubles as the existence check: any error from the store counts as the file
    // being absent.
    return dataset->store()->size(dir.child(name)).has_value();
  }
};

// Per partition, the row ids it stores.
std::vector<std::set<uint64_t>> partition_rows(const index::IvfIndex& index) {
  // Sets are used because a merge may store the rows of a partition in another order than a whole
  // build does. Only which rows share a partition is compared.
  std::vector<std::set<uint64_t>> out;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto stored = index.storage().read_partition(p).value();
    auto& rows = out.emplace_back();
    // The set is added before this check, so an empty partition still takes its place and position
    // p in the result remains partition p.
    if (stored.num_rows() == 0) continue;
    const auto& ids = stored.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < ids.length(); ++i) rows.insert(ids.value(i));
  }
  return out;
}

// Row id and distance of each hit, in order.
std::vector<std::pair<uint64_t, float>> hits_of(const arrow::RecordBatch& hits) {
  const auto& ids = hits.column_by_name("_rowid")->as<arrow::UInt64Array>();
  const auto& distances = hits.column_by_name("_distance")->as<arrow::Float32Array>();
  std::vector<std::pair<uint64_t, float>> out;
  // The order of the hits is kept, so comparing two results checks the ranking as well as the rows
  // and distances.
  for (int64_t i = 0; i < hits.num_rows(); ++i) out.emplace_back(ids.value(i), distances.value(i));
  return out;
}

// The segments described and written as one index.
Result<table::IndexMetadata> merge(const Fixture& fx, std::vector<table::IndexMetadata> segments) {
  // With no type given, the version comes from the segments, which must then agree on it. A
  // refusal to describe them returns here, before anything is written.
  TRY_ASSIGN(auto merged, merge_vector_segments(std::move(segments), std::nullopt));
  return write_merged_vector_index(*fx.dataset, merged);
}

TEST(SegmentMergeTest, SegmentsOfEveryKindMergeIntoOneIndexThatOpens) {
  Fixture fx;
  // Each kind reuses the fixture's centroids, and the PQ kinds its codebook too. The SQ stages
  // carry no bounds of their own here.
  const std::vector<std::pair<std::string, std::vector<index::BuildStage>>> cases = {
      {"IVF_FLAT", {fx.given}},
      {"IVF_PQ", {fx.given, fx.pq}},
      {"IVF_SQ", {fx.given, index::SQBuildParams{}}},
      {"IVF_HNSW_SQ", {fx.given, index::HnswBuildParams{}, index::SQBuildParams{}}},
      {"IVF_HNSW_PQ", {fx.given, index::HnswBuildParams{}, fx.pq}},
  };
  // The whole index is IVF_PQ, yet it serves as the expectation for every kind: the partition of a
  // row follows from the centroids, which are shared, and not from how the vector is then encoded.
  const auto expected = partition_rows(*fx.whole);
  for (const auto& [kind, stages] : cases) {
    SCOPED_TRACE(kind);
    std::vector<table::IndexMetadata> segments;
    // One segment for each of the four fragments, so together they cover the whole dataset and the
    // merged bitmap can be compared with the dataset's own.
    for (uint32_t f = 0; f < 4; ++f) segments.push_back(fx.segment(stages, f));
    auto merged = merge(fx, segments);
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(*merged->fragment_bitmap, fx.dataset->fragment_bitmap());
    auto opened = fx.open(*merged);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(partition_rows(*opened), expected);
    // Every partition answers a query (the graph kinds through graphs over the merged rows).
    index::NoPrefilter all;
    for (size_t p = 0; p < opened->total_partitions(); ++p) {
      index::VectorQuery query;
      query.column = "vec";
      // The key has one value in all dimensions, 3 for partition 0 and 0 for the others. It is not
      // aimed at the partition searched, as the partition is named directly; the check is that ten
      // rows come back from it.
      query.key = index::make_values(std::vector<float>(kDim, p % 4 == 0 ? 3.0f : 0.0f));
      query.k = 10;
      auto hits = opened->search_in_partition(p, query, all, nullptr);
      ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
      EXPECT_EQ(hits->num_rows(), 10) << "partition " << p;
      // Only this kind shares both centroids and codebook with the whole index. The other kinds
      // store vectors differently, so their distances need not be equal to it.
      if (kind == "IVF_PQ") {
        // The codes of the whole build: same rows at the same distances.
        auto expected_hits = fx.whole->search_in_partition(p, query, all, nullptr).value();
        EXPECT_EQ(hits_of(*hits), hits_of(expected_hits)) << "partition " << p;
      }
    }
    // The segments are left as they were.
    for (const auto& s : segments) EXPECT_TRUE(fx.has_file(s.uuid, layout::kAuxiliaryFile));
  }
}

// A partition of a merged graph index that no segment puts a row into keeps no graph rows and the
// default graph description, whatever parameters the segments were built with; the others keep
// graphs over their merged rows.
TEST(SegmentMergeTest, AnEmptyPartitionOfAMergedGraphIndexHasTheDefaultDescription) {
  Fixture fx;
  // The four centroids and one far from every row.
  auto values = index::list_values<float>(*fx.given.centroids);
  // The four centroids are 4 * 16 = 64 floats in a row. Adding 16 values of 1000 makes 80, which
  // is read back below as five lists of 16.
  std::vector<float> five(values.begin(), values.end());
  five.insert(five.end(), kDim, 1000.0f);
  index::IvfBuildParams given = ivf(5);
  given.centroids = index::fixed_size_list_from_values<float>(five, kDim).value();
  index::HnswBuildParams hnsw;
  // Both values differ from the 20 and 150 in the description expected for the empty partition, so
  // parameters taken over from the segments would show up there.
  hnsw.m = 6;
  hnsw.ef_construction = 40;
  std::vector<table::IndexMetadata> segments;
  for (uint32_t f = 0; f < 2; ++f) {
    segments.push_back(fx.segment({given, hnsw, index::SQBuildParams{}}, f));
  }
  auto merged = merge(fx, segments);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  auto opened = fx.open(*merged);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(opened->total_partitions(), 5u);
  EXPECT_EQ(opened->partition_size(4), 0u);
  const auto& descriptions = opened->sub_index_metadata();
  ASSERT_EQ(descriptions.size(), 5u);
  // The two raw strings join into one JSON text, compared character by character, so key order and
  // spacing count. The seven zero offsets go with max_level 7, and the entry point is 0.
  EXPECT_EQ(descriptions[4],
            R"({"entry_point":0,"params":{"max_level":7,"m":20,"ef_construction":150,)"
            R"("prefetch_distance":2},"level_offsets":[0,0,0,0,0,0,0]})");
  index::NoPrefilter all;
  index::VectorQuery query;
  query.column = "vec";
  // The key sits exactly on the far centroid, and the search still has to succeed with zero rows:
  // an empty partition is a valid answer and not an error.
  query.key = index::make_values(std::vector<float>(kDim, 1000.0f));
  query.k = 3;
  auto none = opened->search_in_partition(4, query, all, nullptr);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(none->num_rows(), 0);
  query.key = index::make_values(std::vector<float>(kDim, 0.0f));
  for (size_t p = 0; p < 4; ++p) {
    // Partitions with rows have their own graph description, so equality with the empty one would
    // mean that their graph was not written.
    EXPECT_NE(descriptions[p], descriptions[4]) << p;
    auto hits = opened->search_in_partition(p, query, all, nullptr);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    EXPECT_EQ(hits->num_rows(), 3) << p;
  }
}

TEST(SegmentMergeTest, SegmentsThatDoNotBelongToOneIndexAreRefused) {
  Fixture fx;
  auto two_centroids = fx.given;
  // The partition count has to follow the sliced centroids. Both segments then build without
  // trouble, and the mismatch is left for the merge to find.
  two_centroids.num_partitions = 2;
  two_centroids.centroids = std::static_pointer_cast<const arrow::FixedSizeListArray>(
      fx.given.centroids->slice(0, 2));
  // Returns the fixture's PQ parameters with every codebook value moved by `shift`. The values are
  // copied first, so the codebook of the whole index stays as it is for the other cases.
  auto codebook_of = [&](float shift) {
    auto values = index::list_values<float>(*fx.whole->storage().pq_metadata().codebook);
    std::vector<float> moved(values.begin(), values.end());
    for (auto& v : moved) v += shift;
    auto pq = fx.pq;
    pq.codebook = index::make_values(moved);
    return pq;
  };
  struct Case {
    std::string what;
    std::vector<table::IndexMetadata> segments;
    std::string message;  // empty: merged
  };
  // Only the empty list fails in the description, which looks at coverage and versions alone. The
  // other mismatches lie in the segments' files and surface when these are merged. The last two
  // cases lie on either side of the tolerance for codebooks: a shift of 0.01 is refused, one of
  // 1e-6 is merged.
  const std::vector<Case> cases = {
      {"no segments", {}, "there are no vector index segments to merge"},
      {"l2 and cosine",
       {fx.segment({fx.given}, 0), fx.segment({fx.given}, 1, DistanceType::kCosine)},
       "Distance type mismatch across shards"},
      {"4 and 2 partitions",
       {fx.segment({fx.given}, 0), fx.segment({two_centroids}, 1)},
       "IVF partition count mismatch across shards"},
      {"codebooks 0.01 apart",
       {fx.segment({fx.given, fx.pq}, 0), fx.segment({fx.given, codebook_of(0.01f)}, 1)},
       "PQ codebook content mismatch across shards"},
      {"codebooks 1e-6 apart",
       {fx.segment({fx.given, fx.pq}, 0), fx.segment({fx.given, codebook_of(1e-6f)}, 1)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto described = merge_vector_segments(c.segments, std::nullopt);
    if (!described) {
      EXPECT_NE(described.error().to_string().find(c.message), std::string::npos)
          << described.error().to_string();
      continue;
    }
    auto merged = write_merged_vector_index(*fx.dataset, *described);
    if (c.message.empty()) {
      EXPECT_TRUE(merged.has_value()) << merged.error().to_string();
      continue;
    }
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message(), c.message);
    // A failed merge removes the directory of the new uuid, so neither of the two index files may
    // remain. The uuid is known from the description even though no entry was returned.
    EXPECT_FALSE(fx.has_file(described->uuid, layout::kAuxiliaryFile));
    EXPECT_FALSE(fx.has_file(described->uuid, layout::kIndexFile));
  }
}

// A segment's identifier is read once, by the index creation, whichever build it takes: the
// forms it reads (hyphenated or 32 digits, either case) name the segment's directory by the
// canonical text; any other text is refused as an index error before a file is written.
TEST(SegmentMergeTest, SegmentIdentifiersNameTheirDirectoryCanonically) {
  Fixture fx;
  struct Case {
    std::string uuid;
    std::string canonical;  // empty: refused with `message`
    std::string message;
  };
  // The two accepted identifiers end in FF and F0, so each build has a directory of its own. The
  // refused ones fail on length (10 characters, and 36 plus two braces) or, at the right length of
  // 36, on a character that is not hexadecimal.
  const std::vector<Case> cases = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff", ""},
      {"00112233445566778899AABBCCDDEEF0", "00112233-4455-6677-8899-aabbccddeef0", ""},
      {"not-a-uuid", "",
       "Invalid UUID string provided: invalid length: expected length 32 for simple format or 36 "
       "for hyphenated format, found 10"},
      {"{00112233-4455-6677-8899-aabbccddeeff}", "",
       "Invalid UUID string provided: invalid length: expected length 32 for simple format or 36 "
       "for hyphenated format, found 38"},
      {"00112233-4455-6677-8899-aabbccddeefz", "",
       "Invalid UUID string provided: invalid character 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    // The listing is taken anew for each case because accepted cases add files. Comparing it with
    // a listing after a refusal shows that the refused build wrote nothing.
    const auto before = testing::list_objects(*fx.dataset->store());
    CreateIndexBuilder builder(fx.dataset, {"vec"}, IndexType::kVector,
                               params({fx.given, fx.pq}));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{0};
    builder.index_uuid = c.uuid;
    auto built = builder.execute_uncommitted();
    if (!c.canonical.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error().to_string();
      EXPECT_EQ(table::uuid_to_string(built->uuid), c.canonical);
      EXPECT_TRUE(fx.has_file(built->uuid, layout::kIndexFile));
      continue;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), TorvoError::Kind::kIndex);
    EXPECT_EQ(built.error().message(), c.message);
    EXPECT_EQ(testing::list_objects(*fx.dataset->store()), before);
  }
}

// Scalar-quantized codes only decode under the bounds they were made with: segments trained on
// rows of other ranges are refused.
TEST(SegmentMergeTest, ScalarQuantizedSegmentsOfOtherBoundsAreRefused) {
  Fixture fx;
  // This segment takes its bounds from fragment 0, whose values lie around 0 and 3 with a spread
  // of 0.4.
  const auto early = fx.segment({fx.given, index::SQBuildParams{}}, 0);
  std::vector<int64_t> ids;
  std::vector<float> values;
  for (int64_t i = 1600; i < 2000; ++i) {
    ids.push_back(i);
    // The new rows hold exactly 9 or -2, so their range is much wider than that of the first
    // segment. The ids go on from 1600, where the first four fragments end.
    for (int j = 0; j < kDim; ++j) values.push_back(j % 4 == i % 4 ? 9.0f : -2.0f);
  }
  auto vec = index::fixed_size_list_from_values<float>(values, kDim).value();
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
  ASSERT_TRUE(fx.table.append({arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value()}, 400).has_value());
  // The fixture's dataset was opened before this append and does not show the new rows. It has to
  // be opened again before a segment can be built over fragment 4.
  fx.dataset = *fx.table.open();
  const auto late = fx.segment({fx.given, index::SQBuildParams{}}, 4);
  // The description succeeds, as both segments have coverage and the same version. The bounds are
  // compared only when the files are merged.
  ASSERT_OK_AND_ASSIGN(auto described, merge_vector_segments({early, late}, std::nullopt));
  auto merged = write_merged_vector_index(*fx.dataset, described);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(), "SQ bounds mismatch across shards");
  EXPECT_FALSE(fx.has_file(described.uuid, layout::kAuxiliaryFile));
}

TEST(SegmentMergeTest, WhatAnEarlierRunLeftInTheTargetIsClearedFirst) {
  Fixture fx;
  ASSERT_OK_AND_ASSIGN(
      auto described,
      merge_vector_segments({fx.segment({fx.given}, 0), fx.segment({fx.given}, 1)}, std::nullopt));
  // Two segments get a new uuid as soon as they are described, so the target directory is known
  // before the merge and a file can be put there first.
  const table::Uuid uuid = described.uuid;
  const auto dir = dsindex::index_dir(*fx.dataset, table::uuid_to_string(uuid));
  const std::string stale = "left over";
  ASSERT_TRUE(fx.dataset->store()
                  ->put(dir.child("stale.idx"),
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stale.data()),
                                                 stale.size()))
                  .has_value());
  auto merged = write_merged_vector_index(*fx.dataset, described);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  EXPECT_FALSE(fx.has_file(uuid, "stale.idx"));
  std::vector<std::string> names;
  for (const auto& f : *merged->files) names.push_back(f.path);
  // The comparison is ordered and exact: the entry must name the two files of the merge and
  // nothing else, so the leftover file may not appear in it either.
  EXPECT_EQ(names, (std::vector<std::string>{"auxiliary.idx", "index.idx"}));
}

// A segment entry with the fragments, files (sizes) and index version given; no files when
// `sizes` is absent.
table::IndexMetadata described_segment(std::optional<std::vector<uint32_t>> fragments,
                                       std::optional<std::vector<uint64_t>> sizes,
                                       int32_t version = 1) {
  // Builds metadata only; no files are written under this uuid. That is enough for
  // merge_vector_segments, which never touches the store.
  table::IndexMetadata s;
  s.uuid = table::new_uuid();
  s.name = "dist";
  s.index_version = version;
  // Absent fragments leave the bitmap null, which counts as missing coverage. An empty list would
  // instead give a bitmap with no fragments, and that passes the check.
  if (fragments) {
    RoaringBitmap bitmap;
    for (uint32_t f : *fragments) bitmap.add(f);
    s.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  }
  if (sizes) {
    std::vector<table::IndexFile> files;
    // The name is made before the file is added, so sizes {10, 32} give f0 with 10 bytes and f1
    // with 32.
    for (uint64_t size : *sizes) files.push_back({"f" + std::to_string(files.size()), size});
    s.files = std::move(files);
  }
  return s;
}

TEST(SegmentMergeTest, TheDescriptionOfMergedSegmentsUnitesThemAndKeepsALoneSegmentsUuid) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string what;
    std::vector<table::IndexMetadata> segments;
    std::optional<IndexType> type;
    std::vector<uint32_t> fragments;
    uint64_t size;
    int32_t version;
  };
  // Sizes are sums over all files, such as 10 + 32 = 42, and a segment without a list adds 0. In
  // the saturating case kMax + 1 stays at kMax, and the 7 of the second segment changes nothing.
  // When a type is given, its version replaces those of the segments, even if these differ.
  const std::vector<Case> cases = {
      {"one segment", {described_segment({{4, 7}}, {{10, 32}}, 1)}, {}, {4, 7}, 42, 1},
      {"overlapping coverage",
       {described_segment({{1, 2}}, {{5}}), described_segment({{2, 3}}, {{6}})},
       {},
       {1, 2, 3},
       11,
       1},
      {"a segment without files",
       {described_segment({{1}}, {}), described_segment({{2}}, {{9}})},
       {},
       {1, 2},
       9,
       1},
      {"sizes saturate",
       {described_segment({{1}}, {{kMax, 1}}), described_segment({{2}}, {{7}})},
       {},
       {1, 2},
       kMax,
       1},
      {"versions 1 and 2 as IVF_PQ",
       {described_segment({{1}}, {}, 1), described_segment({{2}}, {}, 2)},
       IndexType::kIvfPq,
       {1, 2},
       0,
       1},
      {"as a scalar kind", {described_segment({{1}}, {}, 1)}, IndexType::kBTree, {1}, 0, 0},
      {"as IVF_RQ", {described_segment({{1}}, {}, 1)}, IndexType::kIvfRq, {1}, 0, 2},
      {"all of version 2",
       {described_segment({{1}}, {}, 2), described_segment({{2}}, {}, 2)},
       {},
       {1, 2},
       0,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_OK_AND_ASSIGN(auto merged, merge_vector_segments(c.segments, c.type));
    RoaringBitmap expected;
    for (uint32_t f : c.fragments) expected.add(f);
    EXPECT_EQ(merged.fragment_bitmap, expected);
    EXPECT_EQ(merged.estimated_size, c.size);
    EXPECT_EQ(merged.index_version, c.version);
    EXPECT_EQ(merged.index_type, c.type);
    EXPECT_EQ(merged.segments, c.segments);
    ASSERT_NE(merged.index_details, nullptr);
    EXPECT_EQ(merged.index_details->type_url(), "/torvo.table.VectorIndexDetails");
    // Only the type url is set on the details; the message inside them stays empty.
    EXPECT_TRUE(merged.index_details->value().empty());
    if (c.segments.size() == 1) {
      EXPECT_EQ(merged.uuid, c.segments[0].uuid);
      continue;
    }
    for (const auto& s : c.segments) EXPECT_NE(merged.uuid, s.uuid);
    EXPECT_EQ(merged.uuid[6] >> 4, 4);  // a random (version 4) uuid
  }
}

TEST(SegmentMergeTest, SegmentsWithoutCoverageOrOfOtherVersionsAreNotDescribed) {
  // Two segments without coverage are used so that the test can tell which one is reported.
  // Segments are checked in input order, so the error has to name the first of them.
  const auto bare = described_segment({}, {{3}});
  const auto later_bare = described_segment({}, {});
  struct Case {
    std::string what;
    std::vector<table::IndexMetadata> segments;
    TorvoErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no segment",
       {},
       TorvoErrorKind::kInvalidInput,
       "there are no vector index segments to merge"},
      {"the first segment without coverage",
       {described_segment({{1}}, {}), bare, later_bare},
       TorvoErrorKind::kIndex,
       "Segment '" + table::uuid_to_string(bare.uuid) + "' is missing fragment coverage"},
      {"versions 1 and 2",
       {described_segment({{1}}, {}, 1), described_segment({{2}}, {}, 2)},
       TorvoErrorKind::kIndex,
       "Distributed vector segments must all have the same index version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = merge_vector_segments(c.segments, std::nullopt);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().kind(), c.kind);
    EXPECT_NE(merged.error().to_string().find(c.message), std::string::npos)
        << merged.error().to_string();
  }
}

// Segments of a real distributed build, their file sizes as given (the bytes that size groups
// count), in uuid order.
std::vector<table::IndexMetadata> sized_segments(const Fixture& fx,
                                                 const std::vector<uint64_t>& sizes) {
  std::vector<table::IndexMetadata> segments;
  for (uint32_t f = 0; f < sizes.size(); ++f) segments.push_back(fx.segment({fx.given}, f));
  // Uuids are random, so the sizes are assigned after sorting. Position i in uuid order then has
  // sizes[i], which the expected groups rely on; which fragment a position covers varies from run
  // to run.
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Replaces only the recorded list, with one entry of the chosen size. The files on the store
    // keep their real sizes, so the segments can still be opened and merged.
    segments[i].files = std::vector<table::IndexFile>{{"index.idx", sizes[i]}};
  }
  return segments;
}

// Without a size target every segment is committed by itself, as it was written; with one,
// segments in uuid order are grouped while their bytes stay within it, whatever order they come
// in, and a group of several is merged under a new uuid.
TEST(SegmentMergeTest, SegmentsAreCommittedAloneOrGroupedUpToTheSizeTarget) {
  Fixture fx;
  struct Case {
    std::string what;
    std::vector<uint64_t> sizes;
    std::optional<uint64_t> target;
    std::vector<std::vector<size_t>> groups;  // positions in uuid order
  };
  // With target 100, the first 60 opens a group; 60 + 60 = 120 is over, so the second opens
  // another, and 60 + 30 = 90 lets the third join it. A segment of 500 still gets a group, because
  // the first segment opens one whatever its size.
  const std::vector<Case> cases = {
      {"no target", {60, 60, 30}, std::nullopt, {{0}, {1}, {2}}},
      {"target 100", {60, 60, 30}, 100, {{0}, {1, 2}}},
      {"one segment over the target", {500}, 100, {{0}}},
      {"all within the target", {10, 20, 30}, 1000, {{0, 1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto segments = sized_segments(fx, c.sizes);
    auto reversed = segments;
    // The input is handed over in reverse so that the expected groups come out only if the builder
    // sorts by uuid itself.
    std::reverse(reversed.begin(), reversed.end());
    ASSERT_OK_AND_ASSIGN(auto built, build_index_segments(*fx.dataset, reversed, c.target));
    ASSERT_EQ(built.size(), c.groups.size());
    ASSERT_OK_AND_ASSIGN(auto entries, index_metadata_from_segments(*fx.dataset, "dist",
                                                                    segments[0].fields[0], built));
    ASSERT_EQ(entries.size(), built.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      RoaringBitmap covered;
      for (size_t i : c.groups[g]) covered |= *segments[i].fragment_bitmap;
      EXPECT_EQ(built[g].fragment_bitmap, covered);
      if (c.groups[g].size() == 1) {
        EXPECT_EQ(built[g].uuid, segments[c.groups[g][0]].uuid);
      } else {
        for (size_t i : c.groups[g]) EXPECT_NE(built[g].uuid, segments[i].uuid);
      }
      const auto& entry = entries[g];
      EXPECT_EQ(entry.uuid, built[g].uuid);
      EXPECT_EQ(entry.name, "dist");
      EXPECT_EQ(entry.fields, segments[0].fields);
      EXPECT_EQ(*entry.fragment_bitmap, covered);
      EXPECT_EQ(entry.dataset_version, fx.dataset->version());
      EXPECT_EQ(entry.index_details->type_url(), "/torvo.table.VectorIndexDetails");
      ASSERT_TRUE(entry.files.has_value());
      if (c.groups[g].size() == 1) {
        // A segment kept as it is lists what it came with, as its build recorded it.
        EXPECT_EQ(*entry.files, *segments[c.groups[g][0]].files);
      } else {
        EXPECT_TRUE(std::any_of(entry.files->begin(), entry.files->end(),
                                [](const auto& f) { return f.path == layout::kAuxiliaryFile; }));
      }
      // Each committed segment opens and holds the rows of its fragments.
      auto opened = fx.open(entry);
      ASSERT_NE(opened, nullptr);
      size_t rows = 0;
      for (const auto& part : partition_rows(*opened)) rows += part.size();
      // Each segment covers one fragment of 400 rows, so a group of two must hold 800. Rows lost
      // in the merge would lower the sum.
      EXPECT_EQ(rows, 400 * c.groups[g].size());
    }
  }
}

TEST(SegmentMergeTest, SegmentBuildRefusals) {
  Fixture fx;
  const auto segments = sized_segments(fx, {10, 10});
  auto target = build_index_segments(*fx.dataset, segments, 0);
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(target.error().to_string().find("target_segment_bytes must be greater than zero"),
            std::string::npos);
  auto overlapping = segments;
  // Only the coverage is shared; the uuids still differ. The list therefore passes the check for
  // repeated segments and is refused for its overlap.
  overlapping[1].fragment_bitmap = overlapping[0].fragment_bitmap;
  auto shared = build_index_segments(*fx.dataset, overlapping, std::nullopt);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message(),
            "Distributed vector shards have overlapping fragment coverage");
  ASSERT_OK_AND_ASSIGN(auto built, build_index_segments(*fx.dataset, {segments[0]}, std::nullopt));
  built.push_back(built[0]);
  // All uuids are checked before the first entry is made, so a repeated one is refused without any
  // directory being listed.
  auto twice = index_metadata_from_segments(*fx.dataset, "dist", 1, built);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(twice.error().to_string().find("CreateIndex: duplicate segment uuid " +
                                            table::uuid_to_string(segments[0].uuid) +
                                            " for index 'dist'"),
            std::string::npos);
}

TEST(SegmentMergeTest, GlobalBufferNumbersReadAsUnsignedDecimals) {
  // 4294967295 is the largest 32-bit unsigned value, and one more is refused rather than wrapped.
  // A single leading plus is accepted, but a minus, a space, trailing text or a missing digit is
  // not.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"3", 3u},           {"+3", 3u},           {"4294967295", 4294967295u},
      {"-3", std::nullopt}, {" 3", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},  {"4294967296", std::nullopt}, {"3a", std::nullopt},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(index::parse_global_buffer_number(text), number);
  }
}

TEST(SegmentMergeTest, IndexFilesAreListedWithNestedPathsAndTheirSizes) {
  testing::TestTable table = testing::memory_table("listed");
  auto dataset = make_table(table);
  const io::ObjectPath dir = table.base.child("_indices").child("u");
  // The lambda returns nothing, which is what allows ASSERT inside it. The bytes written are
  // arbitrary, as only their number is checked.
  auto put = [&](const io::ObjectPath& path, size_t bytes) {
    ASSERT_TRUE(table.store->put(path, std::vector<uint8_t>(bytes, 7)).has_value());
  };
  put(dir.child("index.idx"), 5);
  put(dir.child("part").child("x.bin"), 3);
  put(table.base.child("_indices").child("other").child("y.bin"), 1);  // another index's file
  auto files = commit::list_index_files(*dataset, dir);
  ASSERT_TRUE(files.has_value()) << files.error().to_string();
  // Collecting into a map leaves the order of the listing out of the comparison.
  std::map<std::string, uint64_t> got;
  for (const auto& f : *files) got[f.path] = f.size_bytes;
  // Paths are relative to the listed directory, with nested parts joined by a slash. The file of
  // the neighbouring directory must not be there.
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{{"index.idx", 5}, {"part/x.bin", 3}}));
}

}  // namespace
}  // namespace torvo
