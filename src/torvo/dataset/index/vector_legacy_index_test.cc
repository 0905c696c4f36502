#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <tuple>

#include "platform/arrow/test_util.h"
#include "torvo/arrow_ext/array_ops.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/index/vector_build.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/index/vector_maintenance_test_util.h"
#include "torvo/linalg/kernels.h"
#include "torvo/dataset/index_lookup/legacy_hnsw.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/legacy/description.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/table/deletion.h"
#include "torvo/table/legacy_file.h"
#include "torvo/table/manifest_io.h"

namespace torvo {
namespace {

// ---- Indexes of the older single-file layout ----

// Per partition: row id to its row-major codes, as the older layout's file holds them.
std::vector<std::map<uint64_t, std::string>> legacy_partitions(const IvfIndex& index) {
  std::vector<std::map<uint64_t, std::string>> out;
  EXPECT_TRUE(index.is_legacy());
  const size_t m = index.legacy_quantizer().pq.num_sub_vectors;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto part = index.read_legacy_partition(p).value();
    auto codes = part.row_major_codes().value();
    auto& rows = out.emplace_back();
    for (size_t r = 0; r < part.num_rows(); ++r) {
      std::string bytes(reinterpret_cast<const char*>(codes.data() + r * m), m);
      EXPECT_TRUE(rows.emplace(part.row_ids()[r], bytes).second) << "row " << part.row_ids()[r];
    }
  }
  return out;
}

// Writes the table's rows as an index of the older layout with `entry`'s centroids and
// codebook, and commits it in the entry's place. Returns the new entry.
table::IndexMetadata replace_with_older_layout(Table& t, const table::IndexMetadata& entry) {
  auto current = open_entry(*t.dataset, entry);
  const auto& pqm = current->storage().pq_metadata();
  index::legacy::LegacyPqStage stage;
  stage.num_bits = pqm.nbits;
  stage.num_sub_vectors = static_cast<uint32_t>(pqm.num_sub_vectors);
  stage.dimension = static_cast<uint32_t>(pqm.dimension);
  stage.codebook = pqm.resolve_codebook().value();
  auto quantizer =
      index::legacy::LegacyPqQuantizer::make(stage, current->distance_type()).value();
  const auto& centroids = *current->ivf_model().centroids;
  index::legacy::LegacyNewRows placed;
  auto rows = vector_column_rows(t.dataset, "vec", std::nullopt).value();
  auto reader = rows.scan().value();
  while (auto batch = reader->next().value()) {
    auto done = index::legacy::place_legacy_rows(quantizer, centroids,
                                                 *batch->column_by_name(rows.column),
                                                 *batch->column_by_name("_rowid"), placed);
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
  }
  std::vector<index::legacy::LegacyPqPartition> parts;
  for (size_t p = 0; p < current->total_partitions(); ++p) {
    auto codes = index::legacy::pq_transpose_codes(placed.codes[p], placed.row_ids[p].size(),
                                                   stage.num_sub_vectors)
                     .value();
    parts.push_back(
        index::legacy::LegacyPqPartition::make(quantizer, codes, placed.row_ids[p]).value());
  }
  index::legacy::LegacyIvfPqMetadata meta;
  meta.name = entry.name;
  meta.column = "vec";
  meta.dataset_version = entry.dataset_version;
  meta.dimension = kDim;
  meta.distance_type = current->distance_type();
  meta.ivf.centroids = current->ivf_model().centroids;
  meta.num_sub_vectors = stage.num_sub_vectors;
  meta.pq_dimension = stage.dimension;
  meta.codebook = stage.codebook;
  auto bytes = index::legacy::legacy_ivf_pq_file_bytes(meta, parts).value();
  table::IndexMetadata legacy = entry;
  legacy.uuid = table::new_uuid();
  const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(legacy.uuid));
  EXPECT_TRUE(t.dataset->store()->put(dir.child(std::string(layout::kIndexFile)), bytes));
  legacy.files = std::vector<table::IndexFile>{{std::string(layout::kIndexFile), bytes.size()}};
  auto committed = testing::commit_index_entries(t.dataset, {legacy}, {entry});
  EXPECT_TRUE(committed.has_value()) << committed.error().to_string();
  t.dataset = *committed;
  return legacy;
}

// The table's answer to a nearest query over every partition: (distance, id), nearest first.
std::vector<std::pair<float, int64_t>> table_nearest(const Table& t, std::vector<float> key,
                                                     size_t k, size_t nlist) {
  scan::ScanRequest req;
  req.columns = {"id"};
  EXPECT_TRUE(scan::set_vector_query(req, *t.dataset, "vec",
                                     arrow::Float32Array::from_values(key), k));
  req.nearest->minimum_nprobes = nlist;
  req.nearest->maximum_nprobes = nlist;
  auto batch = scan::scan_all(t.dataset, req);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  std::vector<std::pair<float, int64_t>> out;
  if (!batch) return out;
  const auto& ids = batch->column_by_name("id")->as<arrow::Int64Array>();
  const auto& d = batch->column_by_name("_distance")->as<arrow::Float32Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.emplace_back(d.value(i), ids.value(i));
  return out;
}

// The table's answers to nearest queries a little off the vectors of the rows `probes`, one list
// per probe.
std::vector<std::vector<std::pair<float, int64_t>>> table_nearest_to(
    const Table& t, const std::vector<int64_t>& probes, size_t k, size_t nlist) {
  std::vector<std::vector<std::pair<float, int64_t>>> out;
  for (int64_t probe : probes) {
    std::vector<float> key = t.vectors.at(probe);
    for (auto& x : key) x += 0.1f;
    out.push_back(table_nearest(t, std::move(key), k, nlist));
  }
  return out;
}

bool is_older_layout(const Dataset& ds, const table::IndexMetadata& entry) {
  auto version = dsindex::vector_index_file_version(ds, entry).value();
  return version == std::pair<uint16_t, uint16_t>{0, 1};
}

// An index file too short for its version is refused showing the bytes it holds; one of 8 bytes
// or more gives the two numbers its last 8 begin with.
TEST(LegacyVectorIndexTest, AnIndexFileShortOfItsVersionShowsItsBytes) {
  Table t;
  t.append(0, 600, 5);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 2;
  table::IndexMetadata entry = build(t, "pq", params({ivf(2), pq}, DistanceType::kL2));
  entry.files.reset();  // no recorded size: the file's own size is taken
  const auto file = dsindex::index_dir(*t.dataset, table::uuid_to_string(entry.uuid))
                        .child(std::string(layout::kIndexFile));
  struct Case {
    std::string bytes;
    std::string error;  // empty: the version below
    std::pair<uint16_t, uint16_t> version{};
  };
  const Case cases[] = {
      {std::string("a\"\0\xffz", 5), R"(does not have sufficient data, len: 5, bytes: b"a\"\0\xffz")"},
      {"", R"(does not have sufficient data, len: 0, bytes: b"")"},
      {std::string("\x02\x00\x07\x00TORV", 8), "", {2, 7}},
      {std::string("xyz\x00\x01\x03\x00TORV", 11), "", {256, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    ASSERT_TRUE(t.dataset->store()
                    ->put(file, std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                          c.bytes.size()))
                    .has_value());
    auto version = dsindex::vector_index_file_version(*t.dataset, entry);
    if (c.error.empty()) {
      ASSERT_TRUE(version.has_value()) << version.error().to_string();
      EXPECT_EQ(*version, c.version);
      continue;
    }
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(version.error().to_string().find(c.error), std::string::npos)
        << version.error().to_string();
  }
}

TEST(LegacyVectorIndexTest, AnIndexOfTheOlderLayoutHoldsAndFindsWhatTheCurrentOneDoes) {
  for (DistanceType dt : {DistanceType::kL2, DistanceType::kCosine}) {
    SCOPED_TRACE(std::string(linalg::to_string(dt)));
    Table t;
    t.append(0, 2000, 5);
    index::PQBuildParams pq;
    pq.num_sub_vectors = 4;
    pq.max_iters = 10;
    const auto current = build(t, "pq", params({ivf(4), pq}, dt));
    const std::vector<int64_t> probes = {1, 50, 333, 999, 1003, 1500, 1777, 1998};
    std::vector<std::vector<std::pair<float, int64_t>>> before;
    for (int64_t probe : probes) {
      std::vector<float> key = t.vectors.at(probe);
      for (auto& x : key) x += 0.1f;
      before.push_back(table_nearest(t, key, 10, 4));
      ASSERT_EQ(before.back().size(), 10u);
    }
    const auto legacy = replace_with_older_layout(t, current);
    ASSERT_TRUE(is_older_layout(*t.dataset, legacy));

    // The same rows in the same partitions under the same codes.
    auto opened = open_entry(*t.dataset, legacy);
    EXPECT_EQ(legacy_partitions(*opened), partitions(*open_entry(*t.dataset, current)));
    EXPECT_EQ(opened->num_rows(), open_entry(*t.dataset, current)->num_rows());

    // The table's search now goes through the older layout and answers the same.
    for (size_t i = 0; i < probes.size(); ++i) {
      std::vector<float> key = t.vectors.at(probes[i]);
      for (auto& x : key) x += 0.1f;
      const auto after = table_nearest(t, key, 10, 4);
      ASSERT_EQ(after.size(), before[i].size());
      for (size_t j = 0; j < after.size(); ++j) {
        EXPECT_EQ(after[j].second, before[i][j].second) << "probe " << probes[i] << " rank " << j;
        EXPECT_NEAR(after[j].first, before[i][j].first, 1e-4);
      }
    }
    auto vector = dsindex::open_vector_index_by_uuid(*t.dataset, "vec",
                                                     table::uuid_to_string(legacy.uuid), nullptr);
    ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
    EXPECT_TRUE((*vector)->is_legacy());
    auto kinds = (*vector)->component_kinds();
    ASSERT_FALSE(kinds.has_value());
    EXPECT_EQ(kinds.error().kind(), TorvoErrorKind::kNotSupported);
    EXPECT_NE(kinds.error().to_string().find("not implemented: only for v2 IVFIndex"),
              std::string::npos);
    auto stats = (*vector)->statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_NE(stats->find("\"index_file_version\":\"Legacy\""), std::string::npos) << *stats;

    // The two layouts never merge into one file, whichever comes first.
    auto current_index = open_entry(*t.dataset, current);
    index::IvfRewriteTarget target;
    target.store = t.dataset->store();
    for (const auto& [model, other] :
         {std::pair{current_index, opened}, std::pair{opened, current_index}}) {
      const auto uuid = table::uuid_to_string(table::new_uuid());
      target.index_dir = dsindex::index_dir(*t.dataset, uuid);
      auto mixed = index::merge_ivf_indices(*model, {model, other}, std::nullopt, target);
      ASSERT_FALSE(mixed.has_value());
      EXPECT_EQ(mixed.error().kind(), TorvoErrorKind::kIndex);
      EXPECT_FALSE(index_dirs(*t.dataset).contains(uuid));
    }
  }
}

// An index.idx of the older layout whose description names the one PQ stage of `index` (an
// IVF_PQ index of that layout), without its IVF stage: the framed message and the footer.
std::vector<uint8_t> pq_only_file(const IvfIndex& index) {
  const auto& q = index.legacy_quantizer();
  index::legacy::LegacyIvfPqMetadata meta;
  meta.name = "pq";
  meta.column = "vec";
  meta.dimension = kDim;
  meta.distance_type = index.distance_type();
  meta.ivf = index.ivf_model();
  meta.num_bits = q.pq.num_bits;
  meta.num_sub_vectors = q.pq.num_sub_vectors;
  meta.pq_dimension = q.pq.dimension;
  meta.codebook = q.pq.codebook;
  auto message = index::legacy::legacy_ivf_pq_index_message(meta).value();
  auto* stages = message.mutable_vector_index()->mutable_stages();
  for (int i = stages->size() - 1; i >= 0; --i) {
    if (stages->Get(i).has_ivf()) stages->DeleteSubrange(i, 1);
  }
  EXPECT_EQ(stages->size(), 1);
  const std::string bytes = message.SerializeAsString();
  std::vector<uint8_t> out;
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
  for (int i = 0; i < 8; ++i) out.push_back(0);  // the message starts at byte 0
  for (uint8_t b : {0, 0, 1, 0}) out.push_back(b);
  for (char c : std::string("TORV")) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// A PQ index alone opens and describes itself; what needs partitions (a search, a remap) is
// refused by name.
TEST(LegacyVectorIndexTest, AnIndexOfTheOlderLayoutWithoutAnIvfStageOpensAsAPqIndex) {
  Table t;
  t.append(0, 800, 7);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 5;
  const auto legacy =
      replace_with_older_layout(t, build(t, "pq", params({ivf(2), pq}, DistanceType::kCosine)));
  const auto bytes = pq_only_file(*open_entry(*t.dataset, legacy));
  table::IndexMetadata alone = legacy;
  alone.uuid = table::new_uuid();
  const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(alone.uuid));
  ASSERT_OK(t.dataset->store()->put(dir.child(std::string(layout::kIndexFile)), bytes));
  alone.files = std::vector<table::IndexFile>{{std::string(layout::kIndexFile), bytes.size()}};
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::commit_index_entries(t.dataset, {alone}, {legacy}));
  const std::string uuid = table::uuid_to_string(alone.uuid);

  ASSERT_OK_AND_ASSIGN(auto opened, dsindex::open_index_by_id(*t.dataset, "vec", uuid, nullptr));
  ASSERT_OK_AND_ASSIGN(auto stats, opened.statistics());
  EXPECT_EQ(stats,
            "{\"dimension\":16,\"index_type\":\"PQ\",\"metric_type\":\"cosine\",\"nbits\":8,"
            "\"num_sub_vectors\":4}");
  ASSERT_OK(opened.prewarm());
  ASSERT_OK_AND_ASSIGN(auto vector, opened.as_vector_index());
  EXPECT_TRUE(vector->is_pq_only());
  EXPECT_EQ(vector->total_partitions(), 1u);
  EXPECT_EQ(vector->num_rows(), 0u);
  EXPECT_EQ(vector->index_type_number(), 100u);
  EXPECT_TRUE(vector->component_kinds().has_value());

  const std::string refusal = "not implemented: only for IVF";
  scan::ScanRequest req;
  req.columns = {"id"};
  ASSERT_TRUE(scan::set_vector_query(req, *t.dataset, "vec",
                                     arrow::Float32Array::from_values(t.vectors.at(3)), 5));
  auto searched = scan::scan_all(t.dataset, req);
  ASSERT_FALSE(searched.has_value());
  EXPECT_NE(searched.error().to_string().find(refusal), std::string::npos)
      << searched.error().to_string();
  const table::Uuid new_uuid = table::new_uuid();
  auto remapped = remap_vector_index(*t.dataset, "vec", alone, new_uuid, {{3, std::nullopt}});
  ASSERT_FALSE(remapped.has_value());
  EXPECT_EQ(remapped.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(remapped.error().to_string().find("existing index is not IVF index"),
            std::string::npos)
      << remapped.error().to_string();
  EXPECT_FALSE(index_dirs(*t.dataset).contains(table::uuid_to_string(new_uuid)));
}

using PlacedById = std::map<int64_t, std::pair<size_t, std::string>>;

// Id to (partition, stored bytes) of every row the partitions hold.
PlacedById placed_by_id(const Table& t,
                        const std::vector<std::map<uint64_t, std::string>>& parts) {
  const auto id_of = t.ids_by_row();
  PlacedById out;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) out[id_of.at(rid)] = {p, bytes};
  }
  return out;
}

// After the rows of id % 5 = 0 were deleted and the table compacted: every other row of
// `before` once, under its new row id, in its partition with its codes.
void expect_remapped_without_every_fifth(const Table& t,
                                         const std::vector<std::map<uint64_t, std::string>>& parts,
                                         const PlacedById& before) {
  const auto id_of = t.ids_by_row();
  size_t held = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) {
      ASSERT_TRUE(id_of.contains(rid)) << "row " << rid << " is not live";
      const int64_t id = id_of.at(rid);
      EXPECT_NE(id % 5, 0);
      EXPECT_EQ(before.at(id), std::make_pair(p, bytes)) << "id " << id;
      ++held;
    }
  }
  size_t want = 0;
  for (const auto& [id, where] : before) want += id % 5 != 0;
  EXPECT_EQ(held, want);
}

TEST(LegacyVectorIndexTest, CompactionRemapsTheOlderLayoutKeepingEveryLiveRowAndItsCodes) {
  Table t;
  t.append(0, 1600, 8);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const auto legacy = replace_with_older_layout(t, build(t, "pq", params({ivf(4), pq})));
  // Id to (partition, codes) before the rewrite.
  const PlacedById before = placed_by_id(t, legacy_partitions(*open_entry(*t.dataset, legacy)));
  std::vector<float> key = t.vectors.at(321);
  for (auto& x : key) x += 0.1f;
  const auto wide = table_nearest(t, key, 40, 4);

  auto deleted = delete_rows(t.dataset, "id % 5 = 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  t.dataset = deleted->new_dataset;
  auto counts = optimize::compact_dataset(t.dataset, optimize::CompactionSettings{});
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  const auto entries = entries_named(*t.dataset, "pq");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].uuid, legacy.uuid);
  ASSERT_TRUE(is_older_layout(*t.dataset, entries[0]));

  // Every live indexed row once, under its new row id, in its partition with its codes.
  ASSERT_NO_FATAL_FAILURE(expect_remapped_without_every_fifth(
      t, legacy_partitions(*open_entry(*t.dataset, entries[0])), before));

  // The search answers the old answers without the deleted rows.
  std::vector<std::pair<float, int64_t>> expected;
  for (const auto& hit : wide) {
    if (hit.second % 5 != 0 && expected.size() < 10) expected.push_back(hit);
  }
  const auto got = table_nearest(t, key, 10, 4);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].second, expected[j].second);
    EXPECT_NEAR(got[j].first, expected[j].first, 1e-4);
  }
}

// An older-layout build beside a current one: a table of four clusters, its current IVF_PQ
// index "current" of four partitions, and that index's centroids and codebook as build stages.
// Optimizes adjust no layout while it lives.
struct BesideCurrentBuild {
  ThresholdsFor keep_layout{kNoAdjustment};
  Table t;
  index::PQBuildParams pq;  // 4 sub-vectors, 10 iterations
  std::shared_ptr<const IvfIndex> current;
  index::IvfBuildParams given;  // four partitions at the current index's centroids
  index::PQBuildParams same;    // pq with the current index's codebook

  BesideCurrentBuild(int64_t rows, uint32_t seed) {
    t.append(0, rows, seed);
    pq.num_sub_vectors = 4;
    pq.max_iters = 10;
    current = open_entry(t, build(t, "current", params({ivf(4), pq})));
    given = ivf(4);
    given.centroids = current->ivf_model().centroids;
    same = pq;
    same.codebook = current->storage().pq_metadata().codebook->values();
  }
};

// Parameters of an index of the older single-file layout.
std::shared_ptr<VectorIndexParameters> older_params(std::vector<index::BuildStage> stages) {
  auto p = params(std::move(stages));
  p->index_file_version = 0;
  return p;
}

TEST(LegacyVectorIndexTest, AnIndexFileVersionOtherThanOneBuildsTheOlderLayout) {
  BesideCurrentBuild b(1500, 9);
  Table& t = b.t;

  // Given the current index's centroids and codebook, the older layout holds every row where
  // the current one does, under the same codes.
  const auto legacy = build(t, "legacy", older_params({b.given, b.same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  ASSERT_TRUE(legacy.files.has_value());
  EXPECT_EQ(legacy.files->size(), 1u);
  EXPECT_EQ(legacy_partitions(*open_entry(*t.dataset, legacy)), partitions(*b.current));

  // Trained from the table, it finds the nearest rows of a brute-force search.
  Table u;
  u.append(0, 1500, 9);
  const auto own = build(u, "own", older_params({ivf(4), b.pq}));
  ASSERT_TRUE(is_older_layout(*u.dataset, own));
  auto index = open_entry(*u.dataset, own);
  std::map<uint64_t, const std::vector<float>*> live;
  for (const auto& [rid, id] : u.ids_by_row()) {
    auto v = u.vectors.find(id);
    if (v != u.vectors.end()) live[rid] = &v->second;
  }
  EXPECT_EQ(index->num_rows(), live.size());
  double found = 0;
  const std::vector<int64_t> probes = {3, 100, 777, 1001, 1400};
  for (int64_t probe : probes) {
    std::vector<float> key = u.vectors.at(probe);
    for (auto& x : key) x += 0.05f;
    Hits want;
    for (const auto& [rid, v] : live) want.emplace_back(static_cast<float>(l2(key, *v)), rid);
    std::sort(want.begin(), want.end());
    want.resize(10);
    found += recall(search_all(*index, key, 10), want);
  }
  EXPECT_GE(found / probes.size(), 0.5);

  // The layout keeps one byte per code.
  index::PQBuildParams four_bits = b.pq;
  four_bits.num_bits = 4;
  CreateIndexBuilder refused(u.dataset, {"vec"}, IndexType::kVector,
                             older_params({ivf(4), four_bits}));
  refused.name = "four";
  auto result = refused.execute();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(entries_named(*refused.dataset, "four").size(), 0u);
}

// Rows of even id placed where a partition file says (id / 2 % 4, mostly not their nearest
// centroid); odd ids are not named, so they stay out of the index.
struct EvenRowsPlaced {
  std::vector<uint64_t> named;
  std::vector<uint32_t> where;
  std::map<uint64_t, uint32_t> want;  // the named rows that have a usable vector
  testing::ScratchDir scratch{"partfile"};

  explicit EvenRowsPlaced(const Table& t) {
    for (const auto& [rid, id] : t.ids_by_row()) {
      if (id % 2 != 0) continue;
      named.push_back(rid);
      where.push_back(static_cast<uint32_t>(id / 2 % 4));
      if (t.vectors.contains(id)) want[rid] = where.back();
    }
  }
  // A table of the named rows: "row_id" and `column` holding `parts`; returns its uri.
  std::string write(const std::string& name, const std::string& column,
                    const std::vector<uint32_t>& parts) const {
    auto table = testing::local_table((scratch.path() / name).string());
    auto schema = arrow::Schema::make({arrow::Field("row_id", arrow::DataType::uint64(), false),
                                       arrow::Field(column, arrow::DataType::uint32(), false)});
    auto batch = arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(named),
                                                   arrow::UInt32Array::from_values(parts)})
                     .value();
    EXPECT_TRUE(table.append({batch}).has_value());
    return table.uri;
  }
};

// Partition of every stored row, by row id.
std::map<uint64_t, uint32_t> placement(const std::vector<std::map<uint64_t, std::string>>& parts) {
  std::map<uint64_t, uint32_t> out;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) out[rid] = static_cast<uint32_t>(p);
  }
  return out;
}

TEST(LegacyVectorIndexTest, APrecomputedPartitionFilePlacesTheRowsItNamesAndLeavesOutTheRest) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const EvenRowsPlaced placed(t);
  const std::string good = placed.write("parts", "partition", placed.where);
  const std::string bad = placed.write("wrong", "part", placed.where);

  index::IvfBuildParams given = b.given;
  given.precomputed_partitions_file = good;
  const auto legacy = build(t, "legacy", older_params({given, b.same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  EXPECT_EQ(placement(legacy_partitions(*open_entry(*t.dataset, legacy))), placed.want);

  // Refusals: no centroids to place against, a file without the partition column.
  index::IvfBuildParams no_centroids = ivf(4);
  no_centroids.precomputed_partitions_file = good;
  index::IvfBuildParams malformed = given;
  malformed.precomputed_partitions_file = bad;
  const std::vector<std::pair<index::IvfBuildParams, std::string>> refused = {
      {no_centroids, "precomputed_partitions_file requires centroids to be set"},
      {malformed, "malformed partition file: missing partition column"}};
  for (const auto& [ivf_params, text] : refused) {
    SCOPED_TRACE(text);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector,
                               older_params({ivf_params, b.same}));
    builder.name = "refused";
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(text), std::string::npos) << result.error().to_string();
    EXPECT_EQ(entries_named(*builder.dataset, "refused").size(), 0u);
  }
}

// Temporary folders (the builds' spill folders) are made under a scratch folder while it lives.
class SpillRoot {
 public:
  SpillRoot() : scratch_("spillroot") {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  ~SpillRoot() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  bool empty() const { return std::filesystem::is_empty(scratch_.path()); }

 private:
  testing::ScratchDir scratch_;
  std::optional<std::string> old_;
};

TEST(LegacyVectorIndexTest, ABuildSpilledOverManyRangesPutsEveryRowInItsNearestPartition) {
  BesideCurrentBuild b(1500, 9);
  Table& t = b.t;
  const auto& current = b.current;

  // One scanned batch per spill range: the rows span several sorted spill files.
  SpillRoot root;
  index::IvfBuildParams given = b.given;
  given.shuffle_partition_batches = 1;
  given.shuffle_partition_concurrency = 3;
  const auto legacy = build(t, "spilled", older_params({given, b.same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  const auto parts = legacy_partitions(*open_entry(*t.dataset, legacy));
  EXPECT_EQ(parts, partitions(*current));
  EXPECT_TRUE(root.empty());

  // Brute force: each live row once, in the partition of its nearest centroid.
  const auto where = partition_of_rows(parts);
  size_t live = 0;
  for (const auto& [rid, id] : t.ids_by_row()) {
    auto v = t.vectors.find(id);
    if (v == t.vectors.end()) continue;
    ++live;
    size_t nearest = 0;
    for (size_t p = 1; p < 4; ++p) {
      if (l2(v->second, centroid_of(*current, p)) < l2(v->second, centroid_of(*current, nearest))) {
        nearest = p;
      }
    }
    ASSERT_TRUE(where.contains(rid)) << rid;
    EXPECT_EQ(where.at(rid), nearest) << rid;
  }
  EXPECT_EQ(where.size(), live);
}

// The rows of partitions `which` of `parts` (row id to its 4 code bytes) as one batch of a
// shuffle buffer: "_rowid" (or `id_name`), "__ivf_part_id" and "__pq_code"; `signed_ids` stores
// Int64 ids.
arrow::RecordBatch coded_buffer(const std::vector<std::map<uint64_t, std::string>>& parts,
                                const std::vector<size_t>& which, bool signed_ids = false,
                                const std::string& id_name = "_rowid") {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> where;
  std::vector<uint8_t> codes;
  for (size_t p : which) {
    for (const auto& [rid, bytes] : parts[p]) {
      ids.push_back(rid);
      where.push_back(static_cast<uint32_t>(p));
      codes.insert(codes.end(), bytes.begin(), bytes.end());
    }
  }
  auto list = index::fixed_size_list_from_values<uint8_t>(codes, 4).value();
  arrow::ArrayRef id_column = arrow::UInt64Array::from_values(ids);
  if (signed_ids) {
    id_column = arrow::Int64Array::from_values(std::vector<int64_t>(ids.begin(), ids.end()));
  }
  auto schema = arrow::Schema::make({arrow::Field(id_name, id_column->type(), true),
                                     arrow::Field("__ivf_part_id", DataType::uint32(), false),
                                     arrow::Field("__pq_code", list->type(), false)});
  return arrow::RecordBatch::make(schema,
                                  {id_column, arrow::UInt32Array::from_values(where), list})
      .value();
}

// Buffers may name their row id column "row_id": it is read as "_rowid".
TEST(LegacyVectorIndexTest, ShuffleBuffersWithARowIdColumnAreReadByThoseRowIds) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const auto want_all = partitions(*b.current);
  testing::ScratchDir dir("buffers");
  const std::string at = dir.path().string();
  ASSERT_TRUE(write_legacy_spill_file(
      at + "/a.buf", std::vector{coded_buffer(want_all, {0, 1, 2}, false, "row_id")}));
  index::IvfBuildParams given = b.given;
  given.precomputed_shuffle_buffers = {at, {"a.buf"}};
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({given, b.same}));
  builder.name = "buffered";
  auto entry = builder.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  t.dataset = builder.dataset;
  auto want = want_all;
  want[3].clear();
  EXPECT_EQ(partitions(*open_entry(*t.dataset, *entry)), want);
}

TEST(LegacyVectorIndexTest, PrecomputedShuffleBuffersAreReadInsteadOfTheTable) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const auto want_all = partitions(*b.current);

  // The caller's buffers: partitions 0 and 1 in one file, partition 2 in another; partition 3's
  // rows are in none, so they must not be indexed although the table holds them.
  testing::ScratchDir dir("buffers");
  auto buffer = [&](std::vector<size_t> which, bool signed_ids = false) {
    return coded_buffer(want_all, which, signed_ids);
  };
  const std::string at = dir.path().string();
  ASSERT_TRUE(write_legacy_spill_file(at + "/a.buf", std::vector{buffer({0}), buffer({1})}));
  ASSERT_TRUE(write_legacy_spill_file(at + "/b.buf", std::vector{buffer({2})}));
  ASSERT_TRUE(write_legacy_spill_file(at + "/bad.buf", std::vector{buffer({0, 1}, true)}));

  SpillRoot root;
  index::IvfBuildParams given = b.given;
  given.precomputed_shuffle_buffers = {at, {"a.buf", "b.buf"}};
  const index::PQBuildParams& same = b.same;
  const auto legacy = build(t, "buffered", older_params({given, same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  auto want = want_all;
  want[3].clear();
  EXPECT_EQ(legacy_partitions(*open_entry(*t.dataset, legacy)), want);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.buf"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "b.buf"));
  EXPECT_TRUE(root.empty());

  // Refusals, checked in this order before anything is read, and a buffer that breaks the
  // merge's contract: nothing is committed and no folder is left.
  index::IvfBuildParams no_centroids = given;
  no_centroids.centroids = nullptr;
  index::IvfBuildParams both = given;
  both.precomputed_partitions_file = at + "/parts";
  index::IvfBuildParams both_without_centroids = both;
  both_without_centroids.centroids = nullptr;
  index::IvfBuildParams damaged = given;
  damaged.precomputed_shuffle_buffers = {at, {"a.buf", "bad.buf"}};
  index::IvfBuildParams damaged_apart = damaged;
  damaged_apart.shuffle_partition_batches = 1;
  const index::PQBuildParams& no_codebook = b.pq;
  struct Refused {
    index::IvfBuildParams ivf;
    index::PQBuildParams pq;
    TorvoErrorKind kind;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {both_without_centroids, same, TorvoErrorKind::kIndex,
       "precomputed_partitions_file requires centroids to be set"},
      {no_centroids, same, TorvoErrorKind::kIndex,
       "precomputed_shuffle_buffers requires centroids to be set"},
      {both, no_codebook, TorvoErrorKind::kIndex,
       "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"},
      {given, no_codebook, TorvoErrorKind::kIndex,
       "precomputed_shuffle_buffers requires codebooks to be set"},
      {damaged, same, TorvoErrorKind::kIndex, "spilled batches of one shuffle have different schemas"},
      {damaged_apart, same, TorvoErrorKind::kIndex, "row id column is"},
  };
  const auto dirs_before = index_dirs(*t.dataset);
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, older_params({r.ivf, r.pq}));
    builder.name = "refused";
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), r.kind) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(r.text), std::string::npos)
        << result.error().to_string();
    EXPECT_EQ(entries_named(*builder.dataset, "refused").size(), 0u);
    EXPECT_EQ(index_dirs(*t.dataset), dirs_before);
    EXPECT_TRUE(root.empty());
  }
}

// A build with `p` fails with an Index error holding `text` and commits no entry.
void expect_build_refused(Table& t, std::shared_ptr<VectorIndexParameters> p,
                          const std::string& text) {
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, std::move(p));
  builder.name = "refused";
  auto result = builder.execute();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_NE(result.error().to_string().find(text), std::string::npos)
      << result.error().to_string();
  EXPECT_EQ(entries_named(*builder.dataset, "refused").size(), 0u);
}

TEST(LegacyVectorIndexTest, AGivenCodebookOfAnyFloatTypeCodesTheRows) {
  BesideCurrentBuild b(1500, 9);
  Table& t = b.t;
  // Double precision holds the trained Float32 codebook exactly: the same codes as the current
  // index; half precision is near enough to code every row.
  struct Case {
    const char* name;
    arrow::DataType type;
    bool same_codes;
  };
  const Case kCases[] = {{"f64", arrow::DataType::float64(), true},
                         {"f16", arrow::DataType::float16(), false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    index::PQBuildParams given_book = b.same;
    auto cast = arrow_ext::cast_array(b.same.codebook, c.type);
    ASSERT_TRUE(cast.has_value());
    given_book.codebook = *cast;
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector,
                               older_params({b.given, given_book}));
    builder.name = c.name;
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    t.dataset = builder.dataset;
    ASSERT_TRUE(is_older_layout(*t.dataset, *entry));
    auto opened = open_entry(*t.dataset, *entry);
    EXPECT_EQ(opened->num_rows(), b.current->num_rows());
    if (c.same_codes) {
      EXPECT_EQ(legacy_partitions(*opened), partitions(*b.current));
    }
  }
  index::PQBuildParams ints = b.same;
  ints.codebook = *arrow_ext::cast_array(b.same.codebook, arrow::DataType::int32());
  expect_build_refused(t, older_params({b.given, ints}), "Wrong codebook data type: ");
}

TEST(LegacyVectorIndexTest, ACommitRecomputesTheFragmentsOfAVectorIndexWithoutARecordOfThem) {
  Table t;
  t.append(0, 400, 3);
  t.append(400, 400, 4);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 5;
  struct Case {
    const char* name;
    std::shared_ptr<VectorIndexParameters> params;
  };
  const Case kCases[] = {{"older", older_params({ivf(2), pq})}, {"current", params({ivf(2), pq})}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto entry = build(t, c.name, c.params);
    ASSERT_TRUE(entry.fragment_bitmap);
    // An entry written without its fragments: any later commit restates them from the index.
    table::IndexMetadata bare = entry;
    bare.fragment_bitmap = nullptr;
    auto committed = testing::commit_index_entries(t.dataset, {bare}, {entry});
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    t.dataset = *committed;
    const auto entries = entries_named(*t.dataset, c.name);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].fragment_bitmap);
    EXPECT_EQ(*entries[0].fragment_bitmap, *entry.fragment_bitmap);
    EXPECT_EQ(entries[0].fragment_bitmap->cardinality(), 2u);
  }
}

TEST(VectorIndexBuildTest, APrecomputedPartitionFilePlacesTheRowsOfTheCurrentLayout) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const EvenRowsPlaced placed(t);
  const std::string good = placed.write("parts", "partition", placed.where);
  std::vector<uint32_t> past_the_end = placed.where;
  past_the_end.back() = 4;
  const std::string bad = placed.write("past", "partition", past_the_end);

  struct Case {
    std::string what;
    std::vector<index::BuildStage> stages;
  };
  index::IvfBuildParams given = b.given;
  given.precomputed_partitions_file = good;
  index::PQBuildParams trained = b.pq;
  const std::vector<Case> cases = {
      {"IVF_FLAT", {given}},
      {"IVF_PQ, trained codebook", {given, trained}},
      {"IVF_RQ", {given, index::RQBuildParams{}}},
      {"IVF_HNSW_SQ", {given, index::HnswBuildParams{}, index::SQBuildParams{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entry = build(t, "placed_" + std::to_string(&c - cases.data()), params(c.stages));
    auto index = open_entry(*t.dataset, entry);
    EXPECT_EQ(placement(partitions(*index)), placed.want);
  }

  // Refusals, nothing built: no centroids, and a partition id past the last partition.
  index::IvfBuildParams no_centroids = ivf(4);
  no_centroids.precomputed_partitions_file = good;
  index::IvfBuildParams out_of_range = given;
  out_of_range.precomputed_partitions_file = bad;
  const std::vector<std::pair<index::IvfBuildParams, std::string>> refused = {
      {no_centroids, "precomputed_partitions_file requires centroids to be set"},
      {out_of_range, "precomputed partition 4 of row " + std::to_string(placed.named.back()) +
                         " is not one of the 4 partitions"}};
  for (const auto& [ivf_params, text] : refused) {
    SCOPED_TRACE(text);
    expect_build_refused(t, params({ivf_params}), text);
  }
}

TEST(VectorIndexBuildTest, PrecomputedShuffleBuffersFillTheCurrentLayout) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const auto want_all = partitions(*b.current);

  // Partitions 0 and 1 in one file, partition 2 in another: partition 3's rows are in none.
  testing::ScratchDir dir("currentbuffers");
  auto buffer = [&](std::vector<size_t> which) { return coded_buffer(want_all, which); };
  const std::string at = dir.path().string();
  ASSERT_TRUE(write_legacy_spill_file(at + "/a.buf", std::vector{buffer({0}), buffer({1})}));
  ASSERT_TRUE(write_legacy_spill_file(at + "/b.buf", std::vector{buffer({2})}));

  index::IvfBuildParams given = b.given;
  given.precomputed_shuffle_buffers = {at, {"a.buf", "b.buf"}};
  const auto entry = build(t, "buffered", params({given, b.same}));
  auto want = want_all;
  want[3].clear();
  EXPECT_EQ(partitions(*open_entry(*t.dataset, entry)), want);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.buf"));

  // Buffers written elsewhere may name the row ids "row_id"; they fill the same partitions.
  testing::ScratchDir named_dir("rowidbuffers");
  const std::string named_at = named_dir.path().string();
  auto named = [&](std::vector<size_t> which) {
    return coded_buffer(want_all, which, false, "row_id");
  };
  ASSERT_TRUE(write_legacy_spill_file(named_at + "/a.buf", std::vector{named({0}), named({1})}));
  ASSERT_TRUE(write_legacy_spill_file(named_at + "/b.buf", std::vector{named({2})}));
  index::IvfBuildParams named_given = b.given;
  named_given.precomputed_shuffle_buffers = {named_at, {"a.buf", "b.buf"}};
  const auto named_entry = build(t, "buffered_row_id", params({named_given, b.same}));
  EXPECT_EQ(partitions(*open_entry(*t.dataset, named_entry)), want);

  // Codes made earlier need the quantizer they were made with, and centroids to place against.
  index::IvfBuildParams no_centroids = given;
  no_centroids.centroids = nullptr;
  index::IvfBuildParams both = given;
  both.precomputed_partitions_file = at + "/parts";
  const std::vector<std::pair<std::vector<index::BuildStage>, std::string>> refused = {
      {{no_centroids, b.same}, "precomputed_shuffle_buffers requires centroids to be set"},
      {{both, b.same},
       "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"},
      {{given, b.pq}, "precomputed_shuffle_buffers requires codebooks to be set"},
      {{given, index::SQBuildParams{}}, "precomputed_shuffle_buffers requires codebooks to be set"},
  };
  for (const auto& [stages, text] : refused) {
    SCOPED_TRACE(text);
    expect_build_refused(t, params(stages), text);
  }
}

// ---- IVF_HNSW indexes of the older two-file layout ----

// Copies `entry`'s index (current layout) into the older two-file layout and commits the copy
// in the entry's place. Returns the new entry.
table::IndexMetadata replace_with_older_hnsw_layout(Table& t, const table::IndexMetadata& entry) {
  auto current = open_entry(*t.dataset, entry);
  table::IndexMetadata legacy = entry;
  legacy.uuid = table::new_uuid();
  const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(legacy.uuid));
  auto written = dsindex::write_legacy_ivf_hnsw_files(*t.dataset->store(), dir, *current);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  std::vector<table::IndexFile> files;
  for (std::string_view name : {layout::kIndexFile, layout::kAuxiliaryFile}) {
    auto size = t.dataset->store()->size(dir.child(std::string(name)));
    EXPECT_TRUE(size.has_value());
    files.push_back({std::string(name), size.value_or(0)});
  }
  legacy.files = std::move(files);
  auto committed = testing::commit_index_entries(t.dataset, {legacy}, {entry});
  EXPECT_TRUE(committed.has_value()) << committed.error().to_string();
  t.dataset = *committed;
  return legacy;
}

bool is_older_hnsw_layout(const Dataset& ds, const table::IndexMetadata& entry) {
  auto version = dsindex::vector_index_file_version(ds, entry).value();
  return version == std::pair<uint16_t, uint16_t>{0, 2} &&
         dsindex::has_auxiliary_file(ds, entry).value();
}

// The schema metadata of one of the entry's files, read as a legacy data file.
arrow::Metadata file_metadata(const Dataset& ds, const table::IndexMetadata& entry,
                              std::string_view name) {
  const auto dir = dsindex::index_dir(ds, entry).value();
  auto file = table::open_self_described(*ds.store(), dir.child(std::string(name)), nullptr);
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  return file ? (*file)->schema().metadata : arrow::Metadata{};
}

std::map<uint64_t, const std::vector<float>*> live_vectors(const Table& t) {
  std::map<uint64_t, const std::vector<float>*> live;
  for (const auto& [rid, id] : t.ids_by_row()) {
    auto v = t.vectors.find(id);
    if (v != t.vectors.end()) live[rid] = &v->second;
  }
  return live;
}

// Mean recall@10 of searches of every partition against a brute-force search of `live` by the
// index's own distance, over twenty live rows' vectors a little off. A quantized index's recall
// varies from build to build with its trained codebook: twenty searches keep the mean's own
// spread well inside the bounds the tests set.
double brute_force_recall(const IvfIndex& index,
                          const std::map<uint64_t, const std::vector<float>*>& live) {
  const auto distance = linalg::distance_func<float>(index.distance_type()).value();
  constexpr size_t kProbes = 20;
  const size_t stride = std::max<size_t>(live.size() / kProbes, 1);
  double found = 0;
  size_t probes = 0, at = 0;
  for (const auto& [probe, vector] : live) {
    if (at++ % stride != 0 || probes == kProbes) continue;
    std::vector<float> key = *vector;
    for (auto& x : key) x += 0.05f;
    Hits want;
    for (const auto& [rid, v] : live) want.emplace_back(distance(key, *v), rid);
    std::sort(want.begin(), want.end());
    want.resize(std::min<size_t>(10, want.size()));
    found += recall(search_all(index, key, 10), want);
    ++probes;
  }
  return found / static_cast<double>(probes);
}

index::HnswBuildParams own_hnsw_params() {
  index::HnswBuildParams hnsw;
  hnsw.m = 12;
  hnsw.ef_construction = 90;
  hnsw.max_level = 5;
  return hnsw;
}

TEST(LegacyHnswIndexTest, AnIndexOfTheOlderTwoFileLayoutHoldsAndFindsWhatTheCurrentOneDoes) {
  struct Case {
    std::string name;
    std::vector<index::BuildStage> stages;
    DistanceType dt;
    std::string type, quantizer, quantizer_key;
  };
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const std::vector<Case> cases = {
      {"pq_l2", {ivf(4), own_hnsw_params(), pq}, DistanceType::kL2, "IVF_HNSW_PQ", "PQ",
       "torvo:pq"},
      {"pq_cosine", {ivf(4), own_hnsw_params(), pq}, DistanceType::kCosine, "IVF_HNSW_PQ", "PQ",
       "torvo:pq"},
      {"sq_l2", {ivf(3), own_hnsw_params(), index::SQBuildParams{}}, DistanceType::kL2,
       "IVF_HNSW_SQ", "SQ", "torvo:sq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.append(0, 1500, 7);
    const auto current = build(t, c.name, params(c.stages, c.dt));
    const size_t nlist = open_entry(*t.dataset, current)->total_partitions();
    const std::vector<int64_t> probes = {1, 50, 333, 999, 1003, 1499};
    std::vector<std::vector<std::pair<float, int64_t>>> before;
    for (int64_t probe : probes) {
      std::vector<float> key = t.vectors.at(probe);
      for (auto& x : key) x += 0.1f;
      before.push_back(table_nearest(t, key, 10, nlist));
      ASSERT_EQ(before.back().size(), 10u);
    }
    const auto legacy = replace_with_older_hnsw_layout(t, current);
    ASSERT_TRUE(is_older_hnsw_layout(*t.dataset, legacy));

    // The records the files describe themselves with.
    const std::string distance(linalg::to_string(c.dt));
    const auto main_md = file_metadata(*t.dataset, legacy, layout::kIndexFile);
    EXPECT_EQ(main_md.at("torvo:index"),
              "{\"distance_type\":\"" + distance + "\",\"type\":\"" + c.type + "\"}");
    const auto graphs = nlohmann::json::parse(main_md.at("torvo:ivf:partition"));
    ASSERT_TRUE(graphs.is_array());
    EXPECT_EQ(graphs.size(), nlist);
    EXPECT_EQ(graphs.dump(), main_md.at("torvo:ivf:partition"));  // compact, keys sorted
    for (const auto& g : graphs) {
      EXPECT_EQ(g.at("params").at("m"), 12u);
      EXPECT_EQ(g.at("params").at("ef_construction"), 90u);
      EXPECT_TRUE(g.contains("entry_point") && g.contains("level_offsets"));
    }
    EXPECT_TRUE(main_md.contains("torvo:ivf"));
    const auto aux_md = file_metadata(*t.dataset, legacy, layout::kAuxiliaryFile);
    EXPECT_EQ(aux_md.at("torvo:index"),
              "{\"distance_type\":\"" + distance + "\",\"type\":\"" + c.quantizer + "\"}");
    const auto quantizer = nlohmann::json::parse(aux_md.at(c.quantizer_key));
    EXPECT_EQ(quantizer.dump(), aux_md.at(c.quantizer_key));
    if (c.quantizer == "PQ") {
      // The codebook is the first record of the file.
      EXPECT_EQ(quantizer.at("codebook_position"), 0u);
      EXPECT_EQ(quantizer.at("codebook_tensor"), nlohmann::json::array());
      EXPECT_EQ(quantizer.at("num_sub_vectors"), 4u);
      EXPECT_EQ(quantizer.at("transposed"), true);
    } else {
      EXPECT_TRUE(quantizer.at("bounds").contains("start") && quantizer.at("bounds").contains("end"));
    }

    // The same rows in the same partitions under the same codes, and the same graphs.
    auto opened = open_entry(*t.dataset, legacy);
    auto current_index = open_entry(*t.dataset, current);
    ASSERT_TRUE(opened->is_legacy_hnsw());
    // The index weighs the two legacy files it keeps open, once within one measurement.
    DeepSizeContext walk;
    const uint64_t first_time = opened->deep_size_within(walk);
    EXPECT_GE(first_time - opened->deep_size_within(walk),
              2 * (sizeof(dsindex::LegacyDataFile) + sizeof(file::legacy::LegacyFileReader) +
                   sizeof(file::legacy::Metadata) + sizeof(file::legacy::LegacyPageTable)));
    DeepSizeContext other;
    EXPECT_EQ(current_index->deep_size_within(other), current_index->deep_size_within(other));
    EXPECT_EQ(partitions(*opened), partitions(*current_index));
    EXPECT_EQ(opened->num_rows(), current_index->num_rows());
    for (size_t p = 0; p < nlist; ++p) {
      auto a = opened->load_partition(p, false, nullptr).value()->graph->to_batch().value();
      auto b = current_index->load_partition(p, false, nullptr).value()->graph->to_batch().value();
      ASSERT_EQ(a.num_columns(), b.num_columns());
      for (int col = 0; col < a.num_columns(); ++col) {
        EXPECT_TRUE(a.column(col)->equals(*b.column(col))) << "partition " << p << " column " << col;
      }
      EXPECT_EQ(a.schema()->metadata(), b.schema()->metadata()) << "partition " << p;
    }

    // The table's search now goes through the older layout and answers the same.
    for (size_t i = 0; i < probes.size(); ++i) {
      std::vector<float> key = t.vectors.at(probes[i]);
      for (auto& x : key) x += 0.1f;
      const auto after = table_nearest(t, key, 10, nlist);
      ASSERT_EQ(after.size(), before[i].size());
      for (size_t j = 0; j < after.size(); ++j) {
        EXPECT_EQ(after[j].second, before[i][j].second) << "probe " << probes[i] << " rank " << j;
        EXPECT_NEAR(after[j].first, before[i][j].first, 1e-4);
      }
    }
    if (c.dt == DistanceType::kL2) {
      EXPECT_GE(brute_force_recall(*opened, live_vectors(t)), c.quantizer == "SQ" ? 0.8 : 0.5);
    }
    auto vector = dsindex::open_vector_index_by_uuid(*t.dataset, "vec",
                                                     table::uuid_to_string(legacy.uuid), nullptr);
    ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
    EXPECT_TRUE((*vector)->is_legacy_hnsw());
    auto stats = (*vector)->statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_NE(stats->find("\"index_file_version\":\"Legacy\""), std::string::npos) << *stats;
    EXPECT_NE(stats->find("\"index_type\":\"" + c.type + "\""), std::string::npos) << *stats;
    EXPECT_NE(stats->find("\"sub_index\":{\"distance_type\":\"" + distance +
                          "\",\"index_type\":\"HNSW\"}"),
              std::string::npos)
        << *stats;
  }
}

// What the two-file layout records of each quantizer kind: its name, code column and width, the
// key and text of its metadata record; both flat kinds alike.
TEST(LegacyHnswIndexTest, EveryQuantizerKindHasItsRecords) {
  index::ProductQuantizer pq;
  pq.num_sub_vectors = 4;
  pq.num_bits = 8;
  pq.dimension = 16;
  index::ScalarQuantizer sq;
  sq.dim = 16;
  sq.num_bits = 8;
  sq.lo = -1.5;
  sq.hi = std::numeric_limits<double>::infinity();
  index::ScalarQuantizer nan_sq = sq;
  nan_sq.lo = std::nan("");
  nan_sq.hi = 2.25;
  index::RabitQuantizer matrix;
  matrix.rotation_type = index::RabitRotationType::kMatrix;
  matrix.rotate_mat_position = 3;
  matrix.rotate_mat =
      index::fixed_size_list_from_values<float>(std::vector<float>(64 * 64, 0.0f), 64).value();
  index::RabitQuantizer fast;
  fast.code_dim = 16;
  fast.num_bits = 1;
  fast.fast_rotation_signs = std::vector<uint8_t>{1, 255, 0, 7, 8, 9, 10, 11};
  fast.packed = true;  // replaced by the details' flag
  index::RabitQuantizer none;  // no matrix, no width
  using Details = std::optional<dsindex::LegacyQuantizationDetails>;
  const Details pq_at_0 = dsindex::LegacyQuantizationDetails{0, true};
  const Details packed = dsindex::LegacyQuantizationDetails{std::nullopt, true};
  struct Case {
    std::string name;
    index::Quantizer quantizer;
    Details details;
    std::string quantization, column;
    uint64_t width;
    std::string key, json;
  };
  const std::vector<Case> cases = {
      {"flat", index::FlatQuantizer{8, DistanceType::kL2}, std::nullopt, "FLAT", "flat", 8, "flat",
       R"({"dim":8})"},
      {"flat_bin", index::FlatBinQuantizer{8, DistanceType::kHamming}, std::nullopt, "FLAT",
       "flat", 8, "flat", R"({"dim":8})"},
      {"pq", pq, pq_at_0, "PQ", "__pq_code", 4, "torvo:pq",
       R"({"codebook_position":0,"codebook_tensor":[],"dimension":16,"nbits":8,)"
       R"("num_sub_vectors":4,"transposed":true})"},
      {"sq_infinite", sq, std::nullopt, "SQ", "__sq_code", 16, "torvo:sq",
       R"({"bounds":{"end":null,"start":-1.5},"dim":16,"num_bits":8})"},
      {"sq_nan", nan_sq, std::nullopt, "SQ", "__sq_code", 16, "torvo:sq",
       R"({"bounds":{"end":2.25,"start":null},"dim":16,"num_bits":8})"},
      {"rq_matrix", matrix, std::nullopt, "RQ", "_rabit_codes", 64, "torvo:rabit",
       R"({"code_dim":0,"fast_rotation_signs":null,"num_bits":1,"packed":false,)"
       R"("rotate_mat_position":3,"rotation_type":"matrix"})"},
      {"rq_fast_packed", fast, packed, "RQ", "_rabit_codes", 16, "torvo:rabit",
       R"({"code_dim":16,"fast_rotation_signs":[1,255,0,7,8,9,10,11],"num_bits":1,)"
       R"("packed":true,"rotate_mat_position":null,"rotation_type":"fast"})"},
      {"rq_no_details", fast, std::nullopt, "RQ", "_rabit_codes", 16, "torvo:rabit",
       R"({"code_dim":16,"fast_rotation_signs":[1,255,0,7,8,9,10,11],"num_bits":1,)"
       R"("packed":false,"rotate_mat_position":null,"rotation_type":"fast"})"},
      {"rq_without_matrix", none, std::nullopt, "RQ", "_rabit_codes", 0, "torvo:rabit",
       R"({"code_dim":0,"fast_rotation_signs":null,"num_bits":1,"packed":false,)"
       R"("rotate_mat_position":null,"rotation_type":"fast"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = dsindex::legacy_quantizer_record(c.quantizer);
    EXPECT_EQ(record.quantization, c.quantization);
    EXPECT_EQ(record.column, c.column);
    EXPECT_EQ(record.code_dim, c.width);
    EXPECT_EQ(record.metadata_key, c.key);
    auto json = dsindex::legacy_quantizer_metadata_json(c.quantizer, c.details);
    ASSERT_TRUE(json.has_value()) << json.error().to_string();
    EXPECT_EQ(*json, c.json);
    // Both files' type records, the index file's naming the graph too.
    EXPECT_EQ(dsindex::legacy_index_type_record("IVF_HNSW_" + c.quantization, DistanceType::kDot),
              R"({"distance_type":"dot","type":"IVF_HNSW_)" + c.quantization + R"("})");
    EXPECT_EQ(dsindex::legacy_index_type_record(c.quantization, DistanceType::kCosine),
              R"({"distance_type":"cosine","type":")" + c.quantization + R"("})");
  }
  // The PQ record points at its codebook: without its position there is none to write.
  auto no_position = dsindex::legacy_quantizer_metadata_json(pq, packed);
  ASSERT_FALSE(no_position.has_value());
  EXPECT_EQ(no_position.error().kind(), TorvoErrorKind::kIndex);
}

// An IVF_HNSW index over unquantized vectors is refused by the older two-file writer, with nothing
// written.
TEST(LegacyHnswIndexTest, TheOlderTwoFileWriterRefusesAGraphOverFlatVectors) {
  Table t;
  t.append(0, 300, 4);
  const auto entry = build(t, "flat", params({ivf(2), own_hnsw_params()}));
  auto current = open_entry(*t.dataset, entry);
  ASSERT_EQ(current->index_type_name(), "IVF_HNSW_FLAT");
  const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(table::new_uuid()));
  auto written = dsindex::write_legacy_ivf_hnsw_files(*t.dataset->store(), dir, *current);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(written.error().message(), "Flat quantizer is not supported for IVF_HNSW");
  EXPECT_FALSE(t.dataset->store()->exists(dir.child(std::string(layout::kIndexFile))).value());
}

// 600 rows in an IVF_HNSW_PQ index of five partitions: the four cluster centres and one far from
// every row, which holds none.
table::IndexMetadata build_with_a_partition_no_row_is_near(Table& t) {
  t.append(0, 600, 3);
  std::vector<float> centres;
  for (int c = 0; c < 5; ++c) {
    for (int j = 0; j < kDim; ++j) centres.push_back(c == 4 ? 1000.0f : (j % 4 == c ? 3.0f : 0.0f));
  }
  index::IvfBuildParams given = ivf(5);
  given.centroids = index::fixed_size_list_from_values<float>(centres, kDim).value();
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  return build(t, "hnsw", params({given, own_hnsw_params(), pq}));
}

// A partition no row falls into holds no rows in either file and is described by the default
// graph record, whatever parameters the other partitions' graphs were built with.
TEST(LegacyHnswIndexTest, AnEmptyPartitionOfTheOlderTwoFileLayoutHoldsTheDefaultRecord) {
  Table t;
  const auto current = build_with_a_partition_no_row_is_near(t);
  ASSERT_EQ(open_entry(*t.dataset, current)->partition_size(4), 0u);
  const auto legacy = replace_with_older_hnsw_layout(t, current);
  const auto main_md = file_metadata(*t.dataset, legacy, layout::kIndexFile);
  const auto graphs = nlohmann::json::parse(main_md.at("torvo:ivf:partition"));
  ASSERT_EQ(graphs.size(), 5u);
  EXPECT_EQ(graphs[4].dump(),
            R"({"entry_point":0,"level_offsets":[0,0,0,0,0,0,0],)"
            R"("params":{"ef_construction":150,"m":20,"max_level":7,"prefetch_distance":2}})");
  for (size_t p = 0; p < 4; ++p) EXPECT_EQ(graphs[p].at("params").at("m"), 12u) << p;
  auto opened = open_entry(*t.dataset, legacy);
  EXPECT_EQ(opened->ivf_model().lengths.at(4), 0u);
  EXPECT_EQ(opened->partition_size(4), 0u);
  index::NoPrefilter all;
  index::VectorQuery query;
  query.column = "vec";
  query.key = index::make_values(std::vector<float>(kDim, 1000.0f));
  query.k = 5;
  auto hits = opened->search_in_partition(4, query, all, nullptr);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_EQ(hits->num_rows(), 0);
}

// An IVF_HNSW_PQ index over 1600 rows, copied into the older two-file layout, then the rows of
// id % 5 = 0 deleted: the built and the copied entries, and where each row lay in the copy.
struct OlderHnswLayout {
  table::IndexMetadata current;
  table::IndexMetadata legacy;
  PlacedById before;
};
OlderHnswLayout older_hnsw_layout_with_every_fifth_deleted(Table& t) {
  t.append(0, 1600, 8);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  OlderHnswLayout out;
  out.current = build(t, "hnsw", params({ivf(4), own_hnsw_params(), pq}));
  out.legacy = replace_with_older_hnsw_layout(t, out.current);
  out.before = placed_by_id(t, partitions(*open_entry(*t.dataset, out.legacy)));
  auto deleted = delete_rows(t.dataset, "id % 5 = 0");
  EXPECT_TRUE(deleted.has_value()) << deleted.error().to_string();
  if (deleted) t.dataset = deleted->new_dataset;
  return out;
}

TEST(LegacyHnswIndexTest, CompactionRemapsTheOlderTwoFileLayoutKeepingEveryLiveRowAndItsCodes) {
  Table t;
  const auto [current, legacy, before] = older_hnsw_layout_with_every_fifth_deleted(t);
  auto counts = optimize::compact_dataset(t.dataset, optimize::CompactionSettings{});
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  const auto entries = entries_named(*t.dataset, "hnsw");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].uuid, legacy.uuid);
  ASSERT_TRUE(is_older_hnsw_layout(*t.dataset, entries[0]));
  // No scratch directory is left behind: only the built, the copied and the remapped index.
  EXPECT_EQ(index_dirs(*t.dataset),
            (std::set<std::string>{table::uuid_to_string(current.uuid),
                                   table::uuid_to_string(legacy.uuid),
                                   table::uuid_to_string(entries[0].uuid)}));

  // Every live indexed row once, under its new row id, in its partition with its codes.
  auto remapped = open_entry(*t.dataset, entries[0]);
  ASSERT_NO_FATAL_FAILURE(expect_remapped_without_every_fifth(t, partitions(*remapped), before));
  // The graphs keep the index's parameters and find what a brute-force search finds.
  for (const auto& text : remapped->sub_index_metadata()) {
    const auto g = nlohmann::json::parse(text);
    EXPECT_EQ(g.at("params").at("m"), 12u);
    EXPECT_EQ(g.at("params").at("max_level"), 5u);
  }
  EXPECT_GE(brute_force_recall(*remapped, live_vectors(t)), 0.5);
}

// A compaction that leaves the remap to the fragment-reuse index keeps the older two-file index
// as it was written, its graphs over every row they were built on: the index opened with the
// table reads back every live row once under its new row id with its codes, and its searches
// find what a brute-force search of the live rows finds.
TEST(LegacyHnswIndexTest, DeferredRemapKeepsTheOlderTwoFileLayoutSearchable) {
  Table t;
  const auto [current, legacy, before] = older_hnsw_layout_with_every_fifth_deleted(t);
  optimize::CompactionSettings deferred;
  deferred.defer_index_remap = true;
  auto counts = optimize::compact_dataset(t.dataset, deferred);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  ASSERT_GT(counts->fragments_replaced, 0u);
  const auto entries = entries_named(*t.dataset, "hnsw");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uuid, legacy.uuid);

  ASSERT_OK_AND_ASSIGN(auto opened, dsindex::open_vector_index_by_uuid(
                                        *t.dataset, "vec", table::uuid_to_string(legacy.uuid),
                                        nullptr));
  ASSERT_TRUE(opened->is_legacy_hnsw());
  std::vector<std::map<uint64_t, std::string>> read_back;
  for (size_t p = 0; p < opened->total_partitions(); ++p) {
    ASSERT_OK_AND_ASSIGN(auto rows, opened->partition_reader(p, true, nullptr));
    ASSERT_OK_AND_ASSIGN(rows, index::row_major_partition_rows(opened->storage(), rows));
    auto& part = read_back.emplace_back();
    if (rows.num_rows() == 0) continue;
    const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < rows.num_rows(); ++i) {
      EXPECT_TRUE(part.emplace(ids.value(i), row_bytes(rows, i)).second) << ids.value(i);
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_remapped_without_every_fifth(t, read_back, before));
  EXPECT_GE(brute_force_recall(*opened, live_vectors(t)), 0.5);
}

// An optimize of an index of an older layout (IVF_PQ in one file, IVF_HNSW_PQ in two) folds the
// new rows in and keeps the layout: a fresh build with the same centroids and codebook puts every
// row in the same partition under the same codes, and searches find what the fresh build finds.
// Without a count of deltas to merge it folds the newest one in as well: the older layouts never
// split or join, so merging none would only pile up a delta per optimize.
TEST(LegacyVectorIndexTest, OptimizeFoldsNewRowsIntoTheOlderLayoutAsAFreshBuildCodesThem) {
  const struct {
    bool graph;
    const char* count;
    IndexOptimizeOptions options;
    DistanceType dt = DistanceType::kL2;
  } kCases[] = {{false, "the newest delta", merge_newest()},
                {true, "the newest delta", merge_newest()},
                {false, "no count given", IndexOptimizeOptions{}},
                {true, "no count given", IndexOptimizeOptions{}},
                {true, "the newest delta, cosine", merge_newest(), DistanceType::kCosine}};
  for (const auto& c : kCases) {
    const bool graph = c.graph;
    SCOPED_TRACE(std::string(graph ? "IVF_HNSW_PQ, two files, " : "IVF_PQ, one file, ") + c.count);
    ThresholdsFor keep_layout(kNoAdjustment);  // the fresh build to compare with adjusts nothing
    Table t;
    t.append(0, 1000, 5);
    index::PQBuildParams pq;
    pq.num_sub_vectors = 4;
    pq.max_iters = 10;
    const auto stages = [&](index::IvfBuildParams ivf_stage, index::PQBuildParams pq_stage) {
      return graph ? params({ivf_stage, own_hnsw_params(), pq_stage}, c.dt)
                   : params({ivf_stage, pq_stage}, c.dt);
    };
    const auto current = build(t, "older", stages(ivf(4), pq));
    const auto legacy =
        graph ? replace_with_older_hnsw_layout(t, current) : replace_with_older_layout(t, current);
    t.append(1000, 200, 6);  // 20% more rows, not indexed yet

    ASSERT_OK(optimize_index_deltas(t.dataset, c.options, merge_vector_index_deltas));
    const auto after = entries_named(*t.dataset, "older");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].uuid, legacy.uuid);
    EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
    ASSERT_TRUE(graph ? is_older_hnsw_layout(*t.dataset, after[0])
                      : is_older_layout(*t.dataset, after[0]));
    auto optimized = open_entry(*t.dataset, after[0]);
    const auto parts = graph ? partitions(*optimized) : legacy_partitions(*optimized);

    // Each row once, new rows in their nearest partition.
    auto old_index = open_entry(*t.dataset, current);
    index::IvfBuildParams given = ivf(4);
    given.centroids = old_index->ivf_model().centroids;
    index::PQBuildParams same = pq;
    same.codebook = old_index->storage().pq_metadata().codebook->values();
    const auto fresh = open_entry(t, build(t, "fresh", stages(given, same)));
    EXPECT_EQ(parts, partitions(*fresh));
    size_t held = 0;
    for (const auto& p : parts) held += p.size();
    const auto live = live_vectors(t);
    EXPECT_EQ(held, live.size());
    // The graphs keep the build's parameters.
    EXPECT_EQ(optimized->sub_index_metadata().empty(), !graph);
    for (const auto& text : optimized->sub_index_metadata()) {
      const auto g = nlohmann::json::parse(text);
      EXPECT_EQ(g.at("params").at("m"), 12u);
      EXPECT_EQ(g.at("params").at("ef_construction"), 90u);
    }
    const double got = brute_force_recall(*optimized, live);
    EXPECT_GE(got, 0.5);
    EXPECT_NEAR(got, brute_force_recall(*fresh, live), 0.1);
  }
}

// After a compaction that left the remap to the fragment-reuse index, an optimize of the older
// two-file layout takes every row of the merged index under the id it has now, leaves the
// deleted ones out, and builds each graph over the rows' vectors: every live row once, the old
// ones with the codes they had, and searches find what a brute-force search finds.
TEST(LegacyHnswIndexTest, AnOptimizeAfterADeferredRemapHoldsEveryLiveRowUnderItsIdNow) {
  Table t;
  const auto [current, legacy, before] = older_hnsw_layout_with_every_fifth_deleted(t);
  optimize::CompactionSettings deferred;
  deferred.defer_index_remap = true;
  ASSERT_OK(optimize::compact_dataset(t.dataset, deferred));
  t.append(1600, 300, 9);
  ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "hnsw");
  ASSERT_EQ(after.size(), 1u);
  ASSERT_TRUE(is_older_hnsw_layout(*t.dataset, after[0]));
  auto optimized = open_entry(*t.dataset, after[0]);
  const auto parts = partitions(*optimized);
  const auto id_of = t.ids_by_row();
  const auto live = live_vectors(t);
  size_t held = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) {
      ASSERT_TRUE(live.contains(rid)) << "row " << rid << " is not live";
      const int64_t id = id_of.at(rid);
      if (id < 1600) {
        EXPECT_EQ(before.at(id), std::make_pair(p, bytes)) << "id " << id;
      }
      ++held;
    }
  }
  EXPECT_EQ(held, live.size());
  // Each graph describes its own partition's rows with the index's parameters.
  ASSERT_EQ(optimized->sub_index_metadata().size(), parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    const auto g = nlohmann::json::parse(optimized->sub_index_metadata()[p]);
    EXPECT_EQ(g.at("params").at("m"), 12u);
    EXPECT_EQ(g.at("params").at("max_level"), 5u);
    auto part = optimized->load_partition(p, false, nullptr).value();
    EXPECT_EQ(part->graph->node_count(), parts[p].size()) << p;
  }
  // The bound of every product-quantized index here: builds of this table reach 0.6 to 0.8, a
  // search over rows under the wrong ids next to nothing.
  EXPECT_GE(brute_force_recall(*optimized, live), 0.5);
}

// The graph record of a partition that holds no row.
constexpr std::string_view kDefaultGraphRecord =
    R"({"entry_point":0,"level_offsets":[0,0,0,0,0,0,0],)"
    R"("params":{"ef_construction":150,"m":20,"max_level":7,"prefetch_distance":2}})";

// A partition that gets no row in an optimize keeps none in either file and is described by the
// default record, whatever parameters the index was built with.
TEST(LegacyHnswIndexTest, APartitionThatGetsNoRowHoldsTheDefaultRecordInTheMergedFiles) {
  const std::string kDefault(kDefaultGraphRecord);
  Table t;
  const auto current = build_with_a_partition_no_row_is_near(t);
  replace_with_older_hnsw_layout(t, current);
  t.append(600, 100, 4);
  ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "hnsw");
  ASSERT_EQ(after.size(), 1u);
  const auto main_md = file_metadata(*t.dataset, after[0], layout::kIndexFile);
  const auto graphs = nlohmann::json::parse(main_md.at("torvo:ivf:partition"));
  ASSERT_EQ(graphs.size(), 5u);
  EXPECT_EQ(graphs[4].dump(), kDefault);
  for (size_t p = 0; p < 4; ++p) EXPECT_EQ(graphs[p].at("params").at("m"), 12u) << p;
  auto opened = open_entry(*t.dataset, after[0]);
  EXPECT_EQ(opened->ivf_model().lengths.at(4), 0u);
  EXPECT_EQ(opened->partition_size(4), 0u);
  EXPECT_EQ(opened->num_rows(), live_vectors(t).size());
}

// An optimize that merges no delta and finds no new row writes an index of the older two-file
// layout with every partition empty: both files finished, each partition described by the
// default record and of length 0. The table answers its searches as before, and a later optimize
// takes the empty index in like any other delta.
TEST(LegacyHnswIndexTest, AnOptimizeThatMergesNothingAndFindsNothingNewWritesAnEmptyIndex) {
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const struct {
    const char* name;
    index::BuildStage quantizer;
  } kCases[] = {{"IVF_HNSW_PQ", pq}, {"IVF_HNSW_SQ", index::SQBuildParams{}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.append(0, 600, 5);
    replace_with_older_hnsw_layout(
        t, build(t, "hnsw", params({ivf(4), own_hnsw_params(), c.quantizer})));
    t.append(600, 100, 6);
    IndexOptimizeOptions none;
    none.merge_count = 0;
    ASSERT_OK(optimize_index_deltas(t.dataset, none, merge_vector_index_deltas));
    std::set<std::string> earlier;
    for (const auto& e : entries_named(*t.dataset, "hnsw")) {
      earlier.insert(table::uuid_to_string(e.uuid));
    }
    ASSERT_EQ(earlier.size(), 2u);
    const std::vector<int64_t> probes = {3, 250, 599, 601, 690};
    const auto before = table_nearest_to(t, probes, 10, 4);
    for (const auto& answer : before) ASSERT_EQ(answer.size(), 10u);

    ASSERT_OK(optimize_index_deltas(t.dataset, none, merge_vector_index_deltas));
    const auto after = entries_named(*t.dataset, "hnsw");
    ASSERT_EQ(after.size(), 3u);
    const table::IndexMetadata* empty = nullptr;
    for (const auto& e : after) {
      if (!earlier.contains(table::uuid_to_string(e.uuid))) empty = &e;
    }
    ASSERT_NE(empty, nullptr);
    ASSERT_TRUE(is_older_hnsw_layout(*t.dataset, *empty));
    const auto main_md = file_metadata(*t.dataset, *empty, layout::kIndexFile);
    const auto graphs = nlohmann::json::parse(main_md.at("torvo:ivf:partition"));
    ASSERT_EQ(graphs.size(), 4u);
    for (const auto& g : graphs) EXPECT_EQ(g.dump(), kDefaultGraphRecord);
    EXPECT_TRUE(file_metadata(*t.dataset, *empty, layout::kAuxiliaryFile).contains("torvo:ivf"));
    auto opened = open_entry(*t.dataset, *empty);
    ASSERT_TRUE(opened->is_legacy_hnsw());
    EXPECT_EQ(opened->num_rows(), 0u);
    EXPECT_EQ(opened->ivf_model().lengths, std::vector<uint32_t>(4, 0));
    for (size_t p = 0; p < 4; ++p) EXPECT_EQ(opened->partition_size(p), 0u) << p;

    EXPECT_EQ(table_nearest_to(t, probes, 10, 4), before);

    IndexOptimizeOptions every;
    every.merge_count = 3;
    ASSERT_OK(optimize_index_deltas(t.dataset, every, merge_vector_index_deltas));
    const auto merged = entries_named(*t.dataset, "hnsw");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(open_entry(*t.dataset, merged[0])->num_rows(), live_vectors(t).size());
  }
}

// One partition's build: a flat quantizer is refused, codes that do not match the row ids one
// for one fail, and rows the table no longer holds leave the partition with their codes.
TEST(LegacyHnswIndexTest, APartitionBuildTakesItsVectorsBackByRowId) {
  const auto aux_schema = arrow::Schema::make(
      {arrow::Field("_rowid", arrow::DataType::uint64(), true),
       arrow::Field("__pq_code",
                    arrow::DataType::fixed_size_list(
                        arrow::Field("item", arrow::DataType::uint8(), true), 2),
                    false)});
  const std::vector<std::vector<float>> table = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {5, 5}};
  size_t asked = 0;
  // Row 3 is gone from the table.
  index::IvfRowTake take = [&](const std::vector<uint64_t>& ids) -> Result<index::IvfRowVectors> {
    ++asked;
    index::IvfRowVectors out;
    std::vector<float> values;
    for (uint64_t id : ids) {
      if (id == 3) continue;
      out.ids.push_back(id);
      values.insert(values.end(), table[id].begin(), table[id].end());
    }
    out.vectors = index::fixed_size_list_from_values<float>(values, 2).value();
    return out;
  };
  auto rows = [](std::vector<uint64_t> ids, std::vector<uint8_t> codes) {
    dsindex::HnswPartitionRows r;
    r.row_ids.push_back(arrow::UInt64Array::from_values(ids));
    r.codes.push_back(index::fixed_size_list_from_values<uint8_t>(codes, 2).value());
    return r;
  };
  index::ProductQuantizer pq;
  pq.num_sub_vectors = 2;
  pq.num_bits = 8;
  pq.dimension = 2;
  const index::HnswBuildParams hnsw;

  auto flat = dsindex::build_hnsw_partition(index::FlatQuantizer{2, DistanceType::kL2},
                                            rows({0}, {1, 2}), take, hnsw, DistanceType::kL2,
                                            aux_schema);
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_NE(flat.error().to_string().find("Flat quantizer is not supported for IVF_HNSW"),
            std::string::npos);
  auto short_codes = dsindex::build_hnsw_partition(index::Quantizer(pq), rows({0, 1}, {1, 2}),
                                                   take, hnsw, DistanceType::kL2, aux_schema);
  ASSERT_FALSE(short_codes.has_value());
  EXPECT_EQ(asked, 0u);

  // Two arrays: the first's rows, then the second's; row 3 and its code 7,8 are left out.
  dsindex::HnswPartitionRows two = rows({4, 3}, {9, 10, 7, 8});
  dsindex::HnswPartitionRows more = rows({0, 2}, {1, 2, 5, 6});
  two.row_ids.push_back(more.row_ids[0]);
  two.codes.push_back(more.codes[0]);
  ASSERT_OK_AND_ASSIGN(auto built,
                       dsindex::build_hnsw_partition(index::Quantizer(pq), std::move(two), take,
                                                     hnsw, DistanceType::kL2, aux_schema));
  EXPECT_EQ(built.num_rows, 3u);
  const auto& ids = built.codes.column(0)->as<arrow::UInt64Array>();
  ASSERT_EQ(ids.length(), 3);
  EXPECT_EQ(std::vector<uint64_t>({ids.value(0), ids.value(1), ids.value(2)}),
            (std::vector<uint64_t>{4, 0, 2}));
  // Stored transposed: first sub-vector of every row, then the second.
  const auto& codes = built.codes.column(1)->as<arrow::FixedSizeListArray>();
  const auto bytes = index::primitive_values<uint8_t>(*codes.values());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<uint8_t>{9, 1, 5, 10, 2, 6}));
  // The graph is over the taken vectors: its nearest node to (5, 5) is the first row.
  ASSERT_OK_AND_ASSIGN(index::HNSW graph, index::HNSW::load(built.graph));
  EXPECT_EQ(graph.node_count(), 3u);
  EXPECT_NE(built.metadata.find("\"entry_point\""), std::string::npos);
  auto storage =
      index::FlatFloatStorage::from_vectors(
          index::fixed_size_list_from_values<float>({5, 5, 0, 0, 0, 1}, 2).value(),
          DistanceType::kL2)
          .value();
  const auto key = index::make_values(std::vector<float>{4, 4});
  auto eval = storage->dist_calculator_for_query(*key, std::nullopt).value();
  const auto nearest = graph.search_nodes(*eval, 1, 8);
  ASSERT_EQ(nearest.size(), 1u);
  EXPECT_EQ(nearest[0].id, 0u);
}

// New rows of which none has a usable vector (null, or holding a NaN) are placed nowhere: an
// optimize of the older single-file layout folds them in as no rows, keeping every indexed row
// where it was and covering the new fragment, rather than failing on a spill of no rows.
TEST(LegacyVectorIndexTest, OptimizeOverNewRowsWithoutUsableVectorsKeepsTheIndexAsItWas) {
  const auto unusable = [](int64_t first, int64_t n, bool nan) {
    std::map<int64_t, std::vector<float>> ignored;
    const auto batch = make_batch(first, n, 8, &ignored);
    std::vector<float> values(static_cast<size_t>(n * kDim), 1.0f);
    for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i * kDim + i % kDim)] = NAN;
    std::optional<arrow::NullBuffer> nulls;
    if (!nan) nulls = arrow::NullBuffer::all_null(n);
    auto vec = arrow::FixedSizeListArray::make(arrow::Field("item", DataType::float32(), true),
                                               kDim, index::make_values(values), nulls)
                   .value();
    return arrow::RecordBatch::make(batch.schema(), {batch.column(0), vec}).value();
  };
  for (const bool nan : {false, true}) {
    SCOPED_TRACE(nan ? "NaN vectors" : "null vectors");
    Table t;
    t.append(0, 600, 5);
    index::PQBuildParams pq;
    pq.num_sub_vectors = 4;
    const auto first = build(t, "older", older_params({ivf(4), pq}));
    ASSERT_TRUE(is_older_layout(*t.dataset, first));
    const auto before = legacy_partitions(*open_entry(*t.dataset, first));
    auto appended = testing::append_table(t.dataset, {unusable(600, 50, nan)}, 400);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    t.dataset = *appended;

    ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
    const auto after = entries_named(*t.dataset, "older");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].uuid, first.uuid);
    EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
    ASSERT_TRUE(is_older_layout(*t.dataset, after[0]));
    EXPECT_EQ(legacy_partitions(*open_entry(*t.dataset, after[0])), before);
  }
}

// The deltas folded into an index of an older layout (the single-file IVF_PQ or the two-file
// IVF_HNSW one) must all be of that layout, also when a current one shares its model.
TEST(LegacyVectorIndexTest, OptimizeRefusesADeltaOfTheCurrentLayoutUnderAnOlderOne) {
  struct Case {
    std::string name;
    bool hnsw;
    table::IndexMetadata (*older)(Table&, const table::IndexMetadata&);
  };
  const std::vector<Case> cases = {
      {"ivf_pq", false, replace_with_older_layout},
      {"ivf_hnsw_pq", true, replace_with_older_hnsw_layout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    index::PQBuildParams pq;
    pq.num_sub_vectors = 4;
    auto stages = [&](const index::IvfBuildParams& ivf_stage,
                      const index::PQBuildParams& pq_stage) {
      return c.hnsw ? params({ivf_stage, index::HnswBuildParams{}, pq_stage})
                    : params({ivf_stage, pq_stage});
    };
    Table t;
    t.append(0, 600, 5);
    const auto first = build(t, "older", stages(ivf(4), pq));
    // The delta is built with the older index's centroids and codebook.
    auto model = open_entry(*t.dataset, first);
    index::IvfBuildParams given = ivf(4);
    given.centroids = model->ivf_model().centroids;
    index::PQBuildParams same = pq;
    same.codebook = model->storage().pq_metadata().codebook->values();
    c.older(t, first);
    t.append(600, 100, 6);
    // A delta of the current layout over the new fragment, under the same name.
    const auto current = build(t, "current", stages(given, same));
    table::IndexMetadata delta = current;
    delta.name = "older";
    const auto fragments = t.dataset->fragment_bitmap();
    delta.fragment_bitmap =
        std::make_shared<const RoaringBitmap>(RoaringBitmap::bitmapOf(1, fragments.maximum()));
    auto committed = testing::commit_index_entries(t.dataset, {delta}, {current});
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    t.dataset = *committed;

    IndexOptimizeOptions both;
    both.merge_count = 2;
    auto optimized = optimize_index_deltas(t.dataset, both, merge_vector_index_deltas);
    ASSERT_FALSE(optimized.has_value());
    EXPECT_EQ(optimized.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_NE(optimized.error().to_string().find("optimizing vector index: it is not a IVF index"),
              std::string::npos)
        << optimized.error().to_string();
  }
}

// The merged indexes of the older two-file layout keep their codes, so they must all be
// partitioned and coded as the first one: a delta of another partition count is refused.
TEST(LegacyHnswIndexTest, AnOptimizeRefusesDeltasOfTheOlderTwoFileLayoutThatCodeOtherwise) {
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  Table t;
  t.append(0, 600, 5);
  replace_with_older_hnsw_layout(t, build(t, "older", params({ivf(4), own_hnsw_params(), pq})));
  t.append(600, 100, 6);
  table::IndexMetadata delta = replace_with_older_hnsw_layout(
      t, build(t, "delta", params({ivf(3), own_hnsw_params(), pq})));
  table::IndexMetadata renamed = delta;
  renamed.name = "older";
  const auto fragments = t.dataset->fragment_bitmap();
  renamed.fragment_bitmap =
      std::make_shared<const RoaringBitmap>(RoaringBitmap::bitmapOf(1, fragments.maximum()));
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::commit_index_entries(t.dataset, {renamed}, {delta}));
  IndexOptimizeOptions both;
  both.merge_count = 2;
  auto optimized = optimize_index_deltas(t.dataset, both, merge_vector_index_deltas);
  ASSERT_FALSE(optimized.has_value());
  EXPECT_EQ(optimized.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_NE(optimized.error().to_string().find(
                "the merged indexes of the older layout disagree on their partitions or quantizer"),
            std::string::npos)
      << optimized.error().to_string();
}

// A legacy data file read with its schema metadata replaced.
class EditedLegacyFile final : public dsindex::LegacyDataFile {
 public:
  EditedLegacyFile(std::shared_ptr<const file::legacy::LegacyFileReader> file, arrow::Metadata md)
      : LegacyDataFile(std::move(file)), md_(std::move(md)) {}
  const arrow::Metadata& schema_metadata() const override { return md_; }

 private:
  arrow::Metadata md_;
};

TEST(LegacyHnswIndexTest, DamagedDescriptionsAreRefusedWithTheirTexts) {
  Table t;
  t.append(0, 600, 3);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 5;
  const auto legacy =
      replace_with_older_hnsw_layout(t, build(t, "hnsw", params({ivf(2), own_hnsw_params(), pq})));
  const auto dir = dsindex::index_dir(*t.dataset, legacy).value();
  auto open_file = [&](std::string_view name) {
    return table::open_self_described(*t.dataset->store(), dir.child(std::string(name)), nullptr)
        .value();
  };
  const auto main = open_file(layout::kIndexFile);
  const auto aux = open_file(layout::kAuxiliaryFile);
  struct Case {
    std::string name;
    std::function<void(arrow::Metadata& main_md, arrow::Metadata& aux_md)> edit;
    bool fails_at_open;
    TorvoErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"as it is", [](arrow::Metadata&, arrow::Metadata&) {}, false, TorvoErrorKind::kIndex, ""},
      {"a flat graph index",
       [](arrow::Metadata& m, arrow::Metadata&) {
         m["torvo:index"] = "{\"distance_type\":\"l2\",\"type\":\"IVF_HNSW_FLAT\"}";
       },
       true, TorvoErrorKind::kIndex, "Unsupported index type: IVF_HNSW_FLAT"},
      {"the type in lower case",
       [](arrow::Metadata& m, arrow::Metadata&) {
         m["torvo:index"] = "{\"distance_type\":\"l2\",\"type\":\"ivf_hnsw_pq\"}";
       },
       true, TorvoErrorKind::kIndex, "Unsupported index type: ivf_hnsw_pq"},
      {"no graph descriptions",
       [](arrow::Metadata& m, arrow::Metadata&) { m.erase("torvo:ivf:partition"); }, false,
       TorvoErrorKind::kIndex, "No partition metadata found"},
      // What a key no reader lists holds is not read, in the graph descriptions and the IVF record.
      {"keys no reader lists",
       [](arrow::Metadata& m, arrow::Metadata& a) {
         auto add = [](arrow::Metadata& md, const char* key, const char* member) {
           auto it = md.find(key);
           ASSERT_TRUE(it != md.end() && it->second.find('{') != std::string::npos) << key;
           it->second.insert(it->second.find('{') + 1, member);
         };
         add(m, "torvo:ivf:partition", R"("x":1e400,"y":{"a":1,"a":2},)");
         for (arrow::Metadata* md : {&m, &a}) {
           if (md->contains("torvo:ivf")) add(*md, "torvo:ivf", R"("z":[-1e999],"z":{"b":1,"b":2},)");
         }
       },
       false, TorvoErrorKind::kIndex, ""},
      // The metric is read before the type: a record naming neither well is refused for it.
      {"an unknown metric and type",
       [](arrow::Metadata& m, arrow::Metadata&) {
         m["torvo:index"] = R"({"distance_type":"bogus","type":"ivf_hnsw_pq"})";
       },
       true, TorvoErrorKind::kArrow, "Metric type 'bogus' is not supported"},
      {"graph descriptions not JSON",
       [](arrow::Metadata& m, arrow::Metadata&) { m["torvo:ivf:partition"] = "[{"; }, true,
       TorvoErrorKind::kArrow, "EOF while parsing an object at line 1 column 2"},
      {"graph descriptions not a list",
       [](arrow::Metadata& m, arrow::Metadata&) { m["torvo:ivf:partition"] = "{}"; }, true,
       TorvoErrorKind::kArrow, "invalid type: map, expected a sequence"},
      {"no IVF record", [](arrow::Metadata& m, arrow::Metadata&) { m.erase("torvo:ivf"); }, true,
       TorvoErrorKind::kIndex, "torvo:ivf not found during search"},
      {"the IVF record's position as a list",
       [](arrow::Metadata& m, arrow::Metadata& a) {
         for (auto* md : {&m, &a}) {
           const auto doc = nlohmann::json::parse((*md)["torvo:ivf"]);
           (*md)["torvo:ivf"] = "[" + doc["pb_position"].dump() + "]";
         }
       },
       false, TorvoErrorKind::kIndex, ""},
      {"an IVF record position not JSON",
       [](arrow::Metadata& m, arrow::Metadata&) { m["torvo:ivf"] = "{\"pb_position\": x"; }, true,
       TorvoErrorKind::kIndex, "Failed to parse IVF metadata: "},
      {"an IVF record position given twice",
       [](arrow::Metadata&, arrow::Metadata& a) {
         const auto doc = nlohmann::json::parse(a["torvo:ivf"]);
         const std::string at = doc["pb_position"].dump();
         a["torvo:ivf"] = "{\"pb_position\":" + at + ",\"pb_position\":" + at + "}";
       },
       true, TorvoErrorKind::kIndex, "Failed to parse IVF metadata: duplicate field `pb_position`"},
      {"a graph description that is no graph's",
       [](arrow::Metadata& m, arrow::Metadata&) {
         auto list = nlohmann::json::parse(m["torvo:ivf:partition"]);
         list.back().erase("params");
         m["torvo:ivf:partition"] = list.dump();
       },
       true, TorvoErrorKind::kArrow, "missing field `params`"},
      {"an IVF record position below zero",
       [](arrow::Metadata&, arrow::Metadata& a) { a["torvo:ivf"] = "{\"pb_position\":-4}"; }, true,
       TorvoErrorKind::kIndex, "Failed to parse IVF metadata: "},
      {"no storage description",
       [](arrow::Metadata&, arrow::Metadata& a) { a.erase("torvo:index"); }, true,
       TorvoErrorKind::kIndex, "Reading quantization storage: index key torvo:index not found"},
      {"a storage description not JSON",
       [](arrow::Metadata&, arrow::Metadata& a) { a["torvo:index"] = "{\"type\": PQ"; }, true,
       TorvoErrorKind::kIndex, "Failed to parse index metadata: {\"type\": PQ"},
      {"distances disagree",
       [](arrow::Metadata&, arrow::Metadata& a) {
         a["torvo:index"] = "{\"distance_type\":\"dot\",\"type\":\"PQ\"}";
       },
       false, TorvoErrorKind::kIndex, ""},
  };
  TorvoCache cache = TorvoCache::with_capacity(1 << 24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::Metadata main_md = main->schema().metadata, aux_md = aux->schema().metadata;
    c.edit(main_md, aux_md);
    auto opened = IvfIndex::open_legacy_hnsw(std::make_shared<EditedLegacyFile>(main, main_md),
                                             std::make_shared<EditedLegacyFile>(aux, aux_md),
                                             c.name, "u", nullptr, cache.with_key_prefix(c.name));
    Result<void> result = {};
    if (!opened) {
      result = fail(opened.error());
    } else {
      EXPECT_FALSE(c.fails_at_open);
      // Each file keeps the distance it names.
      EXPECT_EQ((*opened)->distance_type(), DistanceType::kL2);
      EXPECT_EQ((*opened)->storage().distance_type(),
                c.name == "distances disagree" ? DistanceType::kDot : DistanceType::kL2);
      auto part = (*opened)->load_partition(0, false, nullptr);
      if (!part) result = fail(part.error());
    }
    if (c.text.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_NE(result.error().to_string().find(c.text), std::string::npos)
        << result.error().to_string();
  }
}

// ---- Whole graph files of the older two-file IVF_HNSW layout ----

// An index of one partition, copied into the older two-file layout: its index.idx is the graph
// of partition 0 alone.
struct OnePartitionOlderHnsw {
  table::IndexMetadata current;
  table::IndexMetadata legacy;
  io::ObjectPath dir;
};
OnePartitionOlderHnsw one_partition_older_hnsw(Table& t, index::BuildStage storage,
                                               DistanceType dt) {
  t.append(0, 700, 11);
  OnePartitionOlderHnsw out;
  out.current = build(t, "hnsw", params({ivf(1), own_hnsw_params(), storage}, dt));
  out.legacy = replace_with_older_hnsw_layout(t, out.current);
  out.dir = dsindex::index_dir(*t.dataset, out.legacy).value();
  return out;
}

index::PQBuildParams small_pq() {
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  return pq;
}

// The graph's hits for `key` over the partition's own storage, nearest first.
Hits graph_hits(const index::IvfPartition& part, const std::vector<float>& key) {
  index::HnswQueryParams q;
  q.ef = 100;
  auto hits =
      part.graph->search(*arrow::Float32Array::from_values(key), 10, q, *part.storage, nullptr);
  EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
  Hits out;
  if (!hits) return out;
  const auto& d = hits->column_by_name("_distance")->as<arrow::Float32Array>();
  const auto& r = hits->column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < hits->num_rows(); ++i) out.emplace_back(d.value(i), r.value(i));
  return out;
}

TEST(LegacyHnswIndexTest, AWholeGraphFileLoadsAsItsPartitionDoesWhateverRangeIsGiven) {
  struct Case {
    std::string name;
    index::BuildStage storage;
    DistanceType dt;
  };
  const std::vector<Case> cases = {
      {"pq_l2", small_pq(), DistanceType::kL2},
      {"pq_cosine", small_pq(), DistanceType::kCosine},
      {"sq_l2", index::SQBuildParams{}, DistanceType::kL2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    const auto fixture = one_partition_older_hnsw(t, c.storage, c.dt);
    auto opened = open_entry(*t.dataset, fixture.legacy);
    ASSERT_TRUE(opened->is_legacy_hnsw());
    ASSERT_EQ(opened->total_partitions(), 1u);
    auto reader =
        t.dataset->store()->open_reader(fixture.dir.child(std::string(layout::kIndexFile)));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // The range given is not looked at: the file is read whole each time.
    auto whole = opened->load_from_reader(*reader, 0, 0);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    auto again = opened->load_from_reader(*reader, 12345, 3);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    auto part = opened->load_partition(0, false, nullptr);
    ASSERT_TRUE(part.has_value()) << part.error().to_string();

    const auto want = (*part)->graph->to_batch().value();
    ASSERT_GT(want.num_rows(), 0);
    for (const auto& loaded : {*whole, *again}) {
      ASSERT_TRUE(loaded->graph && loaded->storage);
      const auto got = loaded->graph->to_batch().value();
      ASSERT_EQ(got.num_columns(), want.num_columns());
      for (int col = 0; col < want.num_columns(); ++col) {
        EXPECT_TRUE(got.column(col)->equals(*want.column(col))) << "column " << col;
      }
      EXPECT_EQ(got.schema()->metadata(), want.schema()->metadata());
      EXPECT_EQ(loaded->storage->vector_count(), (*part)->storage->vector_count());
    }
    for (int64_t probe : {2, 90, 345, 699}) {
      std::vector<float> key = t.vectors.at(probe);
      for (auto& x : key) x += 0.05f;
      const Hits expected = graph_hits(**part, key);
      ASSERT_EQ(expected.size(), 10u);
      EXPECT_EQ(graph_hits(**whole, key), expected) << "probe " << probe;
      EXPECT_EQ(graph_hits(**again, key), expected) << "probe " << probe;
    }
  }
}

TEST(LegacyHnswIndexTest, TheGraphColumnsAWholeFileLoadAsksForAreTheStoredOnesInOrder) {
  Table t;
  const auto fixture = one_partition_older_hnsw(t, small_pq(), DistanceType::kL2);
  auto stored = table::open_self_described(
      *t.dataset->store(), fixture.dir.child(std::string(layout::kIndexFile)), nullptr);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  const auto projection = IvfIndex::legacy_hnsw_graph_projection();
  ASSERT_TRUE(projection.has_value()) << projection.error().to_string();
  EXPECT_TRUE(projection->metadata.empty());
  const auto arrow_schema = projection->to_arrow().value();
  ASSERT_EQ(arrow_schema.num_fields(), 2);
  EXPECT_EQ(arrow_schema.field(0).name(), "__vector_id");
  EXPECT_EQ(arrow_schema.field(0).type().id(), arrow::TypeId::kUInt32);
  EXPECT_TRUE(arrow_schema.field(0).nullable());
  EXPECT_EQ(arrow_schema.field(1).name(), "__neighbors");
  ASSERT_EQ(arrow_schema.field(1).type().id(), arrow::TypeId::kList);
  EXPECT_TRUE(arrow_schema.field(1).nullable());
  // Each column as the writer stored it, under the same field ids, so the file's pages of
  // these fields are the ones read.
  ASSERT_GE((*stored)->schema().fields.size(), 2u);
  for (size_t f = 0; f < 2; ++f) {
    const auto& want = (*stored)->schema().fields[f];
    const auto& got = projection->fields[f];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(field_ids_pre_order({got}), field_ids_pre_order({want}));
  }
  EXPECT_TRUE(arrow_schema.field(1) == (*stored)->schema().to_arrow().value().field(1));
  EXPECT_TRUE(arrow_schema.field(0) == (*stored)->schema().to_arrow().value().field(0));
}

TEST(LegacyHnswIndexTest, AWholeGraphFileLoadPassesEachStepsFailureOn) {
  Table t;
  const auto fixture = one_partition_older_hnsw(t, small_pq(), DistanceType::kL2);
  const auto& store = *t.dataset->store();
  const auto main_path = fixture.dir.child(std::string(layout::kIndexFile));
  auto main = table::open_self_described(store, main_path, nullptr).value();
  auto aux = table::open_self_described(
                 store, fixture.dir.child(std::string(layout::kAuxiliaryFile)), nullptr)
                 .value();
  auto open_edited = [&](std::function<void(arrow::Metadata&)> edit) {
    arrow::Metadata md = main->schema().metadata;
    edit(md);
    auto opened =
        IvfIndex::open_legacy_hnsw(std::make_shared<EditedLegacyFile>(main, md),
                                   std::make_shared<EditedLegacyFile>(aux, aux->schema().metadata),
                                   "edited", "u", nullptr, TorvoCache::with_capacity(1 << 20));
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    return *opened;
  };
  // Graph files written beside the index: no bytes of the format, the graph without its
  // distances, and the graph columns without any row.
  const auto garbage_path = fixture.dir.child("garbage.idx");
  const std::string garbage(200, 'x');
  ASSERT_TRUE(store
                  .put(garbage_path,
                       std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()))
                  .has_value());
  // The graph's columns of `schema`, of its first `rows` rows, as the one batch of a new file.
  auto write_graph_file = [&](const std::string& name, const arrow::SchemaRef& schema,
                              int64_t rows) {
    const auto path = fixture.dir.child(name);
    auto writer = file::legacy::LegacyFileWriter::create(
        store, path, Schema::try_from_arrow(*schema).value(), {}, table::write_schema_manifest);
    EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
    const auto stored = main->read_range(0, main->num_rows(), main->schema()).value();
    std::vector<arrow::ArrayRef> columns;
    for (const auto& f : schema->fields()) {
      columns.push_back(stored.column_by_name(f.name())->slice(0, rows));
    }
    const auto batch = arrow::RecordBatch::make(schema, columns).value();
    auto written = writer->write(std::span<const arrow::RecordBatch>(&batch, 1));
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    auto finished = writer->finish();
    EXPECT_TRUE(finished.has_value()) << finished.error().to_string();
    return path;
  };
  const auto& graph_schema = index::HNSW::schema();
  const auto no_distances_path = write_graph_file(
      "no_distances.idx", arrow::Schema::make({graph_schema->field(0), graph_schema->field(1)}),
      static_cast<int64_t>(main->num_rows()));
  const auto empty_path = write_graph_file(
      "empty.idx", std::make_shared<const arrow::Schema>(graph_schema->with_metadata({})), 0);
  // What opening the format itself says of the garbage.
  const auto garbage_open = file::legacy::LegacyFileReader::open_with_reader(
      store.open_reader(garbage_path).value(), nullptr,
      IvfIndex::legacy_hnsw_graph_projection().value(), 0, 0, 2, nullptr);
  ASSERT_FALSE(garbage_open.has_value());

  const auto legacy = open_entry(*t.dataset, fixture.legacy);
  struct Case {
    std::string name;
    std::shared_ptr<const IvfIndex> index;
    io::ObjectPath graph_file;
    std::optional<TorvoErrorKind> kind;  // none: the load succeeds
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the index file itself", legacy, main_path, std::nullopt, ""},
      {"an index of the current layout", open_entry(*t.dataset, fixture.current), main_path,
       TorvoErrorKind::kIndex, "Flat index does not support load"},
      {"no legacy data file", legacy, garbage_path, garbage_open.error().kind(),
       garbage_open.error().to_string()},
      {"no graph descriptions",
       open_edited([](arrow::Metadata& m) { m.erase("torvo:ivf:partition"); }), main_path,
       TorvoErrorKind::kIndex, "torvo:hnsw not found"},
      {"no distances stored", legacy, no_distances_path, TorvoErrorKind::kIO, "_distance"},
      {"no graph rows", legacy, empty_path, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = store.open_reader(c.graph_file);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto loaded = c.index->load_from_reader(*reader, 0, 0);
    if (!c.kind) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      EXPECT_TRUE((*loaded)->graph && (*loaded)->storage);
      EXPECT_EQ((*loaded)->storage->vector_count(), c.index->partition_size(0));
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), *c.kind) << loaded.error().to_string();
    EXPECT_NE(loaded.error().to_string().find(c.text), std::string::npos)
        << loaded.error().to_string();
  }
  // A graph file of no rows is an empty graph over partition 0's rows.
  auto empty = legacy->load_from_reader(store.open_reader(empty_path).value(), 0, 0).value();
  EXPECT_EQ(empty->graph->node_count(), 0u);
}

}  // namespace
}  // namespace torvo
