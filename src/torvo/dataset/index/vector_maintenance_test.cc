// Vector index maintenance: remapping row ids after compaction and optimizing new rows and
// deltas into an index, checked partition by partition against the old index and by brute
// force against the table's vectors.
#include "torvo/dataset/index/vector_maintenance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "platform/arrow/test_util.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index/remap.h"
#include "torvo/dataset/index/statistics.h"
#include "torvo/dataset/index/vector_build.h"
#include "torvo/dataset/index/vector_maintenance_test_util.h"
#include "torvo/dataset/index_lookup/legacy_hnsw.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/io/test_util.h"
#include "torvo/table/deletion.h"
#include "torvo/table/legacy_file.h"

namespace torvo {
namespace {

// Searching every partition near a few of the table's vectors gives the ten nearest of `live`
// (row id to vector), with their distances.
void expect_brute_force_answers(const IvfIndex& index,
                                const std::map<uint64_t, const std::vector<float>*>& live,
                                const std::map<int64_t, std::vector<float>>& vectors) {
  // `vectors.at` throws for an id without a vector, so a caller's table needs vectors for these
  // four ids and hence at least 1,002 rows. The ids need not be live: 100 may have been deleted
  // from the table and still serves as a query point, since only `live` decides the expected
  // answer.
  for (int64_t probe : {3, 100, 777, 1001}) {
    std::vector<float> key = vectors.at(probe);
    // The shift moves the key off the stored vector, so that even the probe's own row is found at
    // a real, nonzero distance and the comparison below checks computed distances.
    for (auto& x : key) x += 0.05f;
    Hits want;
    for (const auto& [rid, v] : live) want.emplace_back(static_cast<float>(l2(key, *v)), rid);
    // Hits are pairs of distance and row id, so the sort goes by distance and breaks ties by the
    // lower id. The cut to ten assumes at least ten live rows; with fewer, `resize` would pad the
    // expectation with zero pairs that no search returns.
    std::sort(want.begin(), want.end());
    want.resize(10);
    const Hits got = search_all(index, key, 10);
    // An ASSERT rather than an EXPECT, because the loop below indexes `want` by the length of
    // `got`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Ids must agree exactly and in order, while distances get a tolerance, as the index and the
      // test may add up the same float terms differently.
      EXPECT_EQ(got[i].second, want[i].second);
      EXPECT_NEAR(got[i].first, want[i].first, 1e-3);
    }
  }
}

// The entry `name` as older writers left it (testing::rewrite_as_older_writer), the table opened
// afresh from that version, as such a table is.
void rewrite_as_older_writer(Table& t, const std::string& name, bool files, bool coverage) {
  // The ASSERTs here return from this helper only. The calling test goes on after a failure, with
  // `t.dataset` possibly still the old version.
  ASSERT_OK_AND_ASSIGN(auto rewritten,
                       testing::rewrite_as_older_writer(t.dataset, {name}, files, coverage));
  // The session holds the caches, so a new one makes sure that nothing read of the entry before
  // the rewrite can answer for it afterwards.
  OpenOptions fresh;
  fresh.session = Session::make_default();
  ASSERT_OK_AND_ASSIGN(t.dataset, t.table.open(fresh));
  // Opening takes the newest version of the table. The equality proves that this is the rewritten
  // one, and that no other commit came between.
  ASSERT_EQ(t.dataset->version(), rewritten->version());
}

// One kind of index to remap. `stages` lists the IVF stage first, then the graph if there is one,
// then the quantizer. `name` is also the index's name on the table that all cases share, so it
// must be unique, and the prefix "hnsw" turns on the graph checks.
struct RemapCase {
  std::string name;
  std::vector<index::BuildStage> stages;
  DistanceType dt;
};

// Each case builds an index, remaps it directly, and compares the stored bytes of each row per
// partition before and after. It then takes the same mapping through `remap_single_index` and
// expects identical partitions. The table is shared by the cases, so each one adds its own index
// beside the earlier ones.
TEST(VectorIndexRemapTest, EveryKindKeepsItsCodesUnderTheMappedIdsAndDropsDeletedRows) {
  Table t;
  t.append(0, 1200, 7);
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  hnsw.max_level = 5;
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const std::vector<RemapCase> cases = {
      {"flat", {ivf(4)}, DistanceType::kL2},
      {"flat_cos", {ivf(3)}, DistanceType::kCosine},
      {"pq", {ivf(4), pq}, DistanceType::kL2},
      {"sq", {ivf(4), index::SQBuildParams{}}, DistanceType::kL2},
      {"rq", {ivf(4), index::RQBuildParams{}}, DistanceType::kL2},
      {"hnsw_flat", {ivf(2), hnsw}, DistanceType::kL2},
      {"hnsw_pq", {ivf(2), hnsw, pq}, DistanceType::kCosine},
      {"hnsw_sq", {ivf(2), hnsw, index::SQBuildParams{}}, DistanceType::kL2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = build(t, c.name, params(c.stages, c.dt));
    auto old_index = open_entry(*t.dataset, entry);
    // The contents are read into plain maps from row id to stored bytes, one per partition. They
    // are what the remapped index is measured against, and also where the mapping takes its ids
    // from, so that each mapped id is one the index holds.
    const auto before = partitions(*old_index);

    // Partition 0 loses every row; elsewhere every 7th row goes, every 3rd moves.
    index::RowIdMapping mapping;
    // Outside partition 0, id 21 is dropped (21 % 7 = 0), id 9 becomes 9 + 2^40, and id 10 is left
    // out of the mapping and so must stay as it is. The offset of 2^40 lies far above the ids of
    // this small table, so a moved row cannot land on the id of one that stayed.
    for (size_t p = 0; p < before.size(); ++p) {
      for (const auto& [rid, bytes] : before[p]) {
        if (p == 0 || rid % 7 == 0)
          mapping[rid] = std::nullopt;
        else if (rid % 3 == 0)
          mapping[rid] = rid + (uint64_t{1} << 40);
      }
    }
    mapping[999'999'999] = 5;  // an id the index never held changes nothing

    // Counted only here because the reads above may fill the cache themselves. The remap opens the
    // old index for rewriting, which must add no entry: its partitions are read as stored, before
    // any fragment-reuse remap, and are not what a search should find cached.
    const uint64_t cached = t.dataset->index_cache().entry_count();
    const table::Uuid new_uuid = table::new_uuid();
    ASSERT_OK_AND_ASSIGN(auto files,
                         remap_vector_index(*t.dataset, "vec", entry, new_uuid, mapping));
    EXPECT_EQ(t.dataset->index_cache().entry_count(), cached);
    // The list is sorted by name, which puts the auxiliary file first. The entry assembled below
    // records it unchanged.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "auxiliary.idx");
    EXPECT_EQ(files[1].path, "index.idx");

    // The remap commits nothing, so the test makes the new entry by hand. The directory follows
    // from the uuid and the file list describes that directory, so both have to be replaced
    // together.
    table::IndexMetadata remapped = entry;
    remapped.uuid = new_uuid;
    remapped.files = files;
    auto new_index = open_entry(*t.dataset, remapped);
    EXPECT_EQ(new_index->index_type_name(), old_index->index_type_name());
    EXPECT_EQ(new_index->distance_type(), old_index->distance_type());
    ASSERT_EQ(new_index->total_partitions(), old_index->total_partitions());
    // With the same centroids in the same order, partition p means the same region in both
    // indexes, and the comparison by partition number below is valid. The storage metadata must
    // match too, since the stored codes can only be read with the quantizer parameters they were
    // made with.
    EXPECT_TRUE(new_index->ivf_model().centroids->equals(*old_index->ivf_model().centroids));
    EXPECT_EQ(new_index->storage().metadata_json(), old_index->storage().metadata_json());

    const auto after = partitions(*new_index);
    // The partition that lost all its rows is still there, only empty. Removing it would shift the
    // numbers of the partitions after it away from their centroids.
    EXPECT_TRUE(after[0].empty());
    for (size_t p = 0; p < before.size(); ++p) {
      // The expectation is built from the old contents: unmapped rows keep id and bytes, moved
      // rows keep their bytes under the new id, dropped rows are absent. As `after[p]` is compared
      // whole, a row too many or in another partition fails as well.
      std::map<uint64_t, std::string> want;
      for (const auto& [rid, bytes] : before[p]) {
        auto it = mapping.find(rid);
        if (it == mapping.end())
          want[rid] = bytes;
        else if (it->second)
          want[*it->second] = bytes;
      }
      EXPECT_EQ(after[p], want) << "partition " << p;
    }
    // The same remap reached as a compaction reaches it, for the entry as older writers left
    // it (no details): it opens as the vector index it is and is rewritten as one.
    rewrite_as_older_writer(t, c.name, true, true);
    // The same pairs in the container type that `remap_single_index` takes. The foreign id is
    // taken out here; as it changed nothing in the direct remap, the result must still equal
    // `after`.
    index::RowAddrMapping moved(mapping.begin(), mapping.end());
    moved.erase(999'999'999);
    // This call finds the entry by uuid in the dataset's current version, unlike the direct one,
    // which is handed the entry. The older form of the entry therefore had to be committed and the
    // table reopened before it.
    ASSERT_OK_AND_ASSIGN(auto outcome, dsindex::remap_single_index(*t.dataset, entry.uuid, moved));
    ASSERT_EQ(outcome.kind, dsindex::IndexRemapOutcome::Kind::kRewritten);
    // The rewritten entry regains the details that the older form lacked, so that later readers
    // recognise it without having to look at its files.
    EXPECT_EQ(outcome.rewritten->new_index_details.type_url, "/torvo.table.VectorIndexDetails");
    table::IndexMetadata through_remap = entry;
    through_remap.uuid = outcome.rewritten->new_id;
    through_remap.files = outcome.rewritten->new_index_files;
    EXPECT_EQ(partitions(*open_entry(*t.dataset, through_remap)), after);
    if (c.name.starts_with("hnsw")) {
      ASSERT_OK_AND_ASSIGN(auto kept, index::stored_hnsw_params(*new_index));
      EXPECT_EQ(kept, hnsw);
      // Partition 0 is empty and left out. In the others the graph must have exactly one node for
      // each stored row: a node left over from a dropped row would lead a search to a row that is
      // no longer stored.
      for (size_t p = 1; p < after.size(); ++p) {
        ASSERT_OK_AND_ASSIGN(auto part, new_index->load_partition(p, false, nullptr));
        ASSERT_TRUE(part->graph);
        EXPECT_EQ(part->graph->node_count(), after[p].size());
      }
    }
  }
}

// Checks the remapped index through searches rather than stored bytes. Flat storage keeps the
// vectors themselves, so probing every partition must give exactly the brute-force answer over the
// surviving rows under their new ids.
TEST(VectorIndexRemapTest, FlatSearchOverEveryPartitionEqualsBruteForceOverTheMappedRows) {
  Table t;
  t.append(0, 1200, 11);
  const auto entry = build(t, "flat", params({ivf(4)}));
  const auto id_of = t.ids_by_row();
  index::RowIdMapping mapping;
  std::map<uint64_t, const std::vector<float>*> live;  // new row id to vector
  for (const auto& [rid, id] : id_of) {
    auto v = t.vectors.find(id);
    // Rows with a null vector are not in the index, so they belong neither in the mapping nor
    // among the expected rows.
    if (v == t.vectors.end()) continue;
    if (id % 5 == 0) {
      mapping[rid] = std::nullopt;
    } else {
      // The new id is computed from the `id` column, so it is unique and easy to trace: id 7 moves
      // to 1,000,014, id 10 is dropped as a multiple of five. All indexed rows are mapped one way
      // or the other, so no old row id may turn up in an answer.
      const uint64_t moved = 1'000'000 + static_cast<uint64_t>(id) * 2;
      mapping[rid] = moved;
      // `live` points into `t.vectors` without copying. The map must outlive the comparison, and
      // its entries must not be erased before then.
      live[moved] = &v->second;
    }
  }
  const table::Uuid new_uuid = table::new_uuid();
  ASSERT_OK_AND_ASSIGN(auto files, remap_vector_index(*t.dataset, "vec", entry, new_uuid, mapping));
  table::IndexMetadata remapped = entry;
  remapped.uuid = new_uuid;
  remapped.files = files;
  auto index = open_entry(*t.dataset, remapped);
  EXPECT_EQ(index->num_rows(), live.size());
  expect_brute_force_answers(*index, live, t.vectors);
}

// Covers both ends of a remap: one whose source cannot be opened, and then one with nothing to
// change. Both use the same new uuid, so the second also shows that the failed attempt left
// nothing that gets in the way.
TEST(VectorIndexRemapTest, AFailedRemapLeavesNoDirectoryAndTheOldIndexUntouched) {
  Table t;
  t.append(0, 800, 3);
  const auto entry = build(t, "hnsw", params({ivf(2), index::HnswBuildParams{}}));
  auto store = t.dataset->store();
  const auto old_dir = dsindex::index_dir(*t.dataset, entry).value();
  ASSERT_OK_AND_ASSIGN(auto old_size, store->size(old_dir.child("auxiliary.idx")));
  // A fresh uuid points at a directory that was never written, and without a file list there is
  // nothing else to find the index by. The remap therefore fails while opening the old index.
  table::IndexMetadata missing = entry;
  missing.uuid = table::new_uuid();
  missing.files.reset();
  const table::Uuid new_uuid = table::new_uuid();
  EXPECT_FALSE(remap_vector_index(*t.dataset, "vec", missing, new_uuid, {}).has_value());
  const auto new_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(new_uuid));
  EXPECT_FALSE(store->size(new_dir.child("index.idx")).has_value());
  // An empty mapping copies every row.
  ASSERT_OK_AND_ASSIGN(auto files, remap_vector_index(*t.dataset, "vec", entry, new_uuid, {}));
  table::IndexMetadata copy = entry;
  copy.uuid = new_uuid;
  copy.files = files;
  // An id missing from the mapping is kept, so an empty mapping amounts to a plain copy. The
  // comparison covers row ids, stored bytes and the partition each row is in.
  EXPECT_EQ(partitions(*open_entry(*t.dataset, copy)), partitions(*open_entry(*t.dataset, entry)));
  ASSERT_OK_AND_ASSIGN(auto still, store->size(old_dir.child("auxiliary.idx")));
  EXPECT_EQ(still, old_size);
}

// After a compaction, a vector index whose files cannot be read is dropped rather than failing
// the remap of the other indexes; a negative index version is refused by name.
TEST(VectorIndexRemapTest, AnUnreadableIndexIsDroppedAndANegativeVersionIsRefused) {
  Table t;
  t.append(0, 800, 5);
  const auto entry = build(t, "flat", params({ivf(2)}));
  // Only one row is affected, by its address (fragment 0, offset 1). The first remap shows that
  // this mapping works on a sound index, so the different outcomes below come from the entries and
  // not from the mapping.
  const index::RowAddrMapping mapping = {{make_row_addr(0, 1), std::nullopt}};
  ASSERT_OK_AND_ASSIGN(auto remapped, dsindex::remap_single_index(*t.dataset, entry.uuid, mapping));
  EXPECT_EQ(remapped.kind, dsindex::IndexRemapOutcome::Kind::kRewritten);

  table::IndexMetadata negative = entry;
  negative.uuid = table::new_uuid();
  negative.name = "negative";
  negative.index_version = -1;
  // The unreadable entry has no files; a commit refuses an entry that lists files not there.
  table::IndexMetadata unreadable = entry;
  unreadable.uuid = table::new_uuid();
  unreadable.name = "unreadable";
  unreadable.files.reset();
  // The negative entry gets a copy of the first index's files, so that it opens.
  const auto store = t.dataset->store();
  const auto from = dsindex::index_dir(*t.dataset, table::uuid_to_string(entry.uuid));
  const auto to = dsindex::index_dir(*t.dataset, table::uuid_to_string(negative.uuid));
  ASSERT_OK_AND_ASSIGN(auto names, store->list_dir(from));
  // The copy has to come before the commit: the negative entry still lists the files of the index
  // it was derived from, and those must exist in its own directory to be accepted.
  for (const auto& name : names) ASSERT_OK(store->copy(from.child(name), to.child(name)));
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::commit_index_entries(t.dataset, {negative, unreadable}));
  ASSERT_OK_AND_ASSIGN(auto dropped,
                       dsindex::remap_single_index(*t.dataset, unreadable.uuid, mapping));
  // A dropped index is a successful result with its own kind, not an error, which lets the caller
  // go on to the next index. The negative version below comes back as an error instead.
  EXPECT_EQ(dropped.kind, dsindex::IndexRemapOutcome::Kind::kDropped);
  auto refused = dsindex::remap_single_index(*t.dataset, negative.uuid, mapping);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(refused.error().message(), "Invalid vector index version -1 on index negative");
}

// Flattens the partitions of one index into a set of row ids and checks on the way that no row is
// stored twice. The check is an EXPECT, so each duplicate is named and the set is still returned
// for the caller's comparison.
std::set<uint64_t> all_row_ids(const std::vector<std::map<uint64_t, std::string>>& parts) {
  std::set<uint64_t> out;
  for (const auto& p : parts) {
    for (const auto& [rid, bytes] : p) EXPECT_TRUE(out.insert(rid).second) << "row " << rid;
  }
  return out;
}

// Builds over 1,000 rows, appends 200, and optimizes. The result is checked three ways: each row
// with a vector is present once, each is in its nearest partition, and the stored codes equal
// those of a build over all 1,200 rows with the same model.
TEST(VectorIndexOptimizeTest, NewRowsGoOnceIntoTheirNearestPartitionAsAFreshBuildWouldPutThem) {
  // Four small partitions would be joined; this test is about folding new rows in.
  ThresholdsFor keep_layout(kNoAdjustment);
  Table t;
  t.append(0, 1000, 5);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const auto first = build(t, "pq", params({ivf(4), pq}));
  t.append(1000, 200, 6);  // 20% more rows, not indexed yet
  // An append leaves the index as it was; until the optimize runs, the new fragment is simply
  // uncovered.
  ASSERT_EQ(entries_named(*t.dataset, "pq").size(), 1u);

  ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "pq");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].uuid, first.uuid);
  // The new entry covers all the table's fragments, the old ones through the merged delta and the
  // new ones through the rows read from the table. A fragment missing here would be taken as
  // unindexed and folded in again by the next optimize.
  EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
  auto optimized = open_entry(*t.dataset, after[0]);
  const auto parts = partitions(*optimized);

  // Every live vector once.
  const auto id_of = t.ids_by_row();
  // Rows with a null vector are live in the table but have no place in the index, so they are left
  // out of the expected set.
  std::set<uint64_t> want;
  for (const auto& [rid, id] : id_of) {
    if (t.vectors.contains(id)) want.insert(rid);
  }
  EXPECT_EQ(all_row_ids(parts), want);

  // Each in its nearest partition.
  const auto centroids = index::list_values<float>(*optimized->ivf_model().centroids);
  // The centroids lie one after another in a flat array, kDim values each, so centroid p occupies
  // the values from p * kDim up to (p + 1) * kDim.
  auto centroid = [&](size_t p) {
    return std::vector<float>(centroids.begin() + static_cast<long>(p * kDim),
                              centroids.begin() + static_cast<long>((p + 1) * kDim));
  };
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) {
      const auto& v = t.vectors.at(id_of.at(rid));
      for (size_t q = 0; q < parts.size(); ++q) {
        // The small slack lets a row lying almost midway between two centroids pass, since the
        // test's arithmetic and the index's may round such a tie differently.
        EXPECT_LE(l2(v, centroid(p)), l2(v, centroid(q)) + 1e-3) << "row " << rid;
      }
    }
  }

  // A fresh build with the same centroids and codebook codes every row the same way.
  auto old_index = open_entry(*t.dataset, first);
  // Giving the centroids and the codebook leaves nothing to train, so the two indexes can only
  // differ in how rows were assigned and coded. The old index can still be opened for this: the
  // optimize replaced its entry but left its files in place.
  index::IvfBuildParams given = ivf(4);
  given.centroids = old_index->ivf_model().centroids;
  index::PQBuildParams same = pq;
  same.codebook = old_index->storage().pq_metadata().codebook->values();
  const auto fresh_entry = build(t, "fresh", params({given, same}));
  auto fresh = open_entry(*t.dataset, fresh_entry);
  EXPECT_EQ(partitions(*fresh), parts);
  // Both sums collect the recall of one index over the same probes and are divided by the number
  // of probes at the end. Ids 1003 and 1150 come from the appended rows, so the queries also reach
  // the part that the optimize added.
  double got = 0, base = 0;
  const std::vector<int64_t> probes = {1, 50, 333, 999, 1003, 1150};
  for (int64_t probe : probes) {
    std::vector<float> key = t.vectors.at(probe);
    for (auto& x : key) x += 0.1f;
    Hits exact;
    for (const auto& [rid, id] : id_of) {
      auto v = t.vectors.find(id);
      if (v != t.vectors.end()) exact.emplace_back(static_cast<float>(l2(key, v->second)), rid);
    }
    std::sort(exact.begin(), exact.end());
    // The exact list is cut to the ten nearest, the same number the searches ask for, so that a
    // recall of one is attainable.
    exact.resize(10);
    got += recall(search_all(*optimized, key, 10), exact);
    base += recall(search_all(*fresh, key, 10), exact);
  }
  EXPECT_NEAR(got / probes.size(), base / probes.size(), 0.01);
}

// Every live row with a vector is indexed once, in one of the entries or another.
void expect_each_vector_row_indexed_once(const Table& t,
                                         const std::vector<table::IndexMetadata>& entries) {
  // The set is shared by all entries: `all_row_ids` catches a row stored twice within one delta,
  // and the insert here catches a row held by two deltas, which a search over all of them would
  // return twice.
  std::set<uint64_t> rows;
  for (const auto& entry : entries) {
    for (uint64_t rid : all_row_ids(partitions(*open_entry(*t.dataset, entry)))) {
      EXPECT_TRUE(rows.insert(rid).second) << rid;
    }
  }
  // Comparing whole sets fails on a lost row and also on an extra one, such as a deleted row that
  // an index still holds.
  std::set<uint64_t> want;
  for (const auto& [rid, id] : t.ids_by_row()) {
    if (t.vectors.contains(id)) want.insert(rid);
  }
  EXPECT_EQ(rows, want);
}

// Without a count the partition check decides: a split merges every delta (none may keep the
// old layout), an unchanged layout merges none; merge_all merges them all.
TEST(VectorIndexOptimizeTest, WithoutACountOnlyAChangedLayoutMergesTheDeltas) {
  // `entries` counts the deltas after the optimize. It is 3 when nothing is merged, the two from
  // the setup plus the new one, and 1 when all of them were folded together.
  struct Case {
    std::string what;
    index::IvfAdjustThresholds thresholds;
    bool merge_all;
    size_t entries;
    size_t partitions;  // of the newest entry
  };
  // 1,000 rows in 4 partitions: at least one holds more than 200.
  const std::vector<Case> cases = {
      {"layout kept", kNoAdjustment, false, 3, 4},
      {"merge all", kNoAdjustment, true, 1, 4},
      {"a partition split", {200, 0}, false, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    t.append(0, 600, 1);
    build(t, "flat", params({ivf(4)}));
    IndexOptimizeOptions only_new;
    // A count of zero merges no existing delta, so the setup ends with two: one for the first 600
    // rows and one for the next 200. The last 200 rows stay unindexed for the optimize under test.
    only_new.merge_count = 0;
    t.append(600, 200, 2);
    ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
    ASSERT_EQ(entries_named(*t.dataset, "flat").size(), 2u);
    t.append(800, 200, 3);
    // Put in force only after the setup, so that the deltas under test are made without these
    // bounds. They hold until the end of the loop body, so the final optimize runs under them.
    ThresholdsFor thresholds(c.thresholds);
    IndexOptimizeOptions options;
    options.merge_all = c.merge_all;
    ASSERT_OK(optimize_index_deltas(t.dataset, options, merge_vector_index_deltas));
    const auto entries = entries_named(*t.dataset, "flat");
    ASSERT_EQ(entries.size(), c.entries);
    expect_each_vector_row_indexed_once(t, entries);
    // The newest entry comes last. In the unmerged case the older deltas are still the original
    // ones, and only this entry was written by the optimize under test.
    EXPECT_EQ(open_entry(*t.dataset, entries.back())->total_partitions(), c.partitions);
  }
}

// A partition's size for the split decision counts its rows in every delta and among the new
// rows: with a partition per cluster, about 150 + 100 in the deltas and 100 new ones each, so that
// a bound of 300 is passed only by the sum.
TEST(VectorIndexOptimizeTest, APartitionIsSplitByItsRowsInEveryDeltaAndTheNewRows) {
  // Centre c has 3 in each dimension j with j % 4 = c and 0 elsewhere; for c = 1 that is 0, 3, 0,
  // 0, 0, 3 and so on. Fixed centres give the partitions predictable sizes, which trained
  // centroids would not.
  std::vector<float> centres;
  for (int c = 0; c < 4; ++c) {
    for (int j = 0; j < kDim; ++j) centres.push_back(j % 4 == c ? 3.0f : 0.0f);
  }
  index::IvfBuildParams given = ivf(4);
  given.centroids = index::fixed_size_list_from_values<float>(centres, kDim).value();
  // Each partition has about 350 rows in all. A bound of 300 is passed, so everything is merged
  // into one entry; a bound of 400 is not, so three entries stay. In the first case all four
  // partitions are over the bound, yet five are expected: one optimize adds a single partition and
  // leaves the rest to later runs.
  struct Case {
    uint64_t split_above;
    size_t entries, partitions;
  };
  for (const Case& c : {Case{300, 1, 5}, Case{400, 3, 4}}) {
    SCOPED_TRACE(c.split_above);
    Table t;
    t.append(0, 600, 1);
    build(t, "flat", params({given}));
    IndexOptimizeOptions only_new;
    only_new.merge_count = 0;
    t.append(600, 400, 2);
    ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
    t.append(1000, 400, 3);
    // The setup builds its two deltas before the bound applies. The options are empty on purpose:
    // without a merge count, it is the partition check alone that decides whether the old deltas
    // are merged.
    ThresholdsFor thresholds({c.split_above, 0});
    ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
    const auto entries = entries_named(*t.dataset, "flat");
    ASSERT_EQ(entries.size(), c.entries);
    EXPECT_EQ(open_entry(*t.dataset, entries.back())->total_partitions(), c.partitions);
  }
}

// A build whose scan leaves no usable vector to shuffle still records the loss of the rows it
// shuffled: 0.0, whichever shuffler sorted them.
TEST(VectorIndexOptimizeTest, AnIndexOfNoUsableVectorHasALossOfZero) {
  std::vector<float> centres;
  for (int c = 0; c < 2; ++c) {
    for (int j = 0; j < kDim; ++j) centres.push_back(j % 4 == c ? 3.0f : 0.0f);
  }
  index::IvfBuildParams given = ivf(2);
  given.centroids = index::fixed_size_list_from_values<float>(centres, kDim).value();
  // The two values choose the shuffler: with the variable unset the rows go through sorted runs,
  // with "1" through partition files. Both have to end in the same recorded loss.
  for (const std::optional<std::string>& legacy : {std::optional<std::string>(), {"1"}}) {
    SCOPED_TRACE(legacy ? "partition files" : "sorted runs");
    Table t;
    t.append(5, 1, 1);  // the row of id 5 holds a null vector
    table::IndexMetadata built;
    {
      // The variable changes the whole process, so the inner block restores it as soon as the
      // build is done, before the index is opened and before the next pass.
      io::testing::ScopedEnv shuffler("TORVO_LEGACY_SHUFFLER", legacy);
      built = build(t, "flat", params({given}));
    }
    const auto index = open_entry(*t.dataset, built);
    EXPECT_EQ(index->num_rows(), 0u);
    // The comparison is with an engaged optional, so an index that records no loss at all fails
    // here just as one with a wrong value does.
    EXPECT_EQ(index->ivf_model().loss, std::optional<double>(0.0));
  }
}

// A delta's loss is that of the rows it holds: one made of new rows alone, the deltas left as
// they are, does not carry theirs too.
TEST(VectorIndexOptimizeTest, TheLossOfADeltaIsThatOfItsOwnRows) {
  std::vector<float> centres;
  for (int c = 0; c < 4; ++c) {
    for (int j = 0; j < kDim; ++j) centres.push_back(j % 4 == c ? 3.0f : 0.0f);
  }
  index::IvfBuildParams given = ivf(4);
  given.centroids = index::fixed_size_list_from_values<float>(centres, kDim).value();
  // The bounds rule out a split or join, and the optimize below gives no count. Both are needed
  // for the second delta to hold the new rows alone; a merge would leave one entry whose loss
  // covers all the rows.
  ThresholdsFor keep(kNoAdjustment);
  Table t;
  t.append(0, 600, 1);
  const auto first = build(t, "flat", params({given}));
  t.append(600, 200, 2);
  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  const auto deltas = entries_named(*t.dataset, "flat");
  ASSERT_EQ(deltas.size(), 2u);
  ASSERT_EQ(deltas[0].uuid, first.uuid);
  const auto old_loss = open_entry(*t.dataset, deltas[0])->ivf_model().loss;
  const auto new_loss = open_entry(*t.dataset, deltas[1])->ivf_model().loss;
  // Every row against the same centroids, in one build.
  const auto whole = open_entry(t, build(t, "whole", params({given})))->ivf_model().loss;
  // All three are optional and are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(old_loss && new_loss && whole);
  EXPECT_GT(*old_loss, 0.0);
  // The tolerance is relative to the whole loss, because summing the same terms in other groups
  // changes the rounding in proportion to the total.
  EXPECT_NEAR(*new_loss, *whole - *old_loss, 1e-6 * *whole);
}

// A count past the deltas there are merges them all, and merge_all merges them all whatever the
// count; the layout is kept, so only the count and merge_all decide.
TEST(VectorIndexOptimizeTest, ACountPastTheDeltasOrMergeAllMergesEveryDelta) {
  struct Case {
    std::string what;
    std::optional<uint64_t> count;
    bool merge_all;
    size_t entries;  // after the optimize: the deltas left and the new one
  };
  // Three deltas exist before the optimize. A count of nine takes all three and leaves 1 entry,
  // and so does a count of two once merge_all is set. A count of one merges the newest, so two old
  // deltas and the new one make 3.
  const std::vector<Case> cases = {{"nine of three", 9, false, 1},
                                   {"two, with merge_all", 2, true, 1},
                                   {"one of three", 1, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ThresholdsFor keep(kNoAdjustment);
    Table t;
    t.append(0, 600, 1);
    build(t, "flat", params({ivf(4)}));
    IndexOptimizeOptions only_new;
    only_new.merge_count = 0;
    // Each pass appends 200 rows and indexes them into a delta of their own. With the build before
    // the loop that makes three deltas, in the order of the rows they cover.
    for (int64_t first : {600, 800}) {
      t.append(first, 200, static_cast<uint32_t>(first));
      ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
    }
    ASSERT_EQ(entries_named(*t.dataset, "flat").size(), 3u);
    t.append(1000, 100, 4);
    IndexOptimizeOptions options;
    options.merge_count = c.count;
    options.merge_all = c.merge_all;
    ASSERT_OK(optimize_index_deltas(t.dataset, options, merge_vector_index_deltas));
    const auto entries = entries_named(*t.dataset, "flat");
    ASSERT_EQ(entries.size(), c.entries);
    expect_each_vector_row_indexed_once(t, entries);
  }
}

// Makes three deltas, merges the newest two together with newly appended rows, and checks that the
// oldest entry stays as it was. The merged entry must have exactly the rest of the fragments and
// the rest of the rows.
TEST(VectorIndexOptimizeTest, ExactlyTheNewestKDeltasAreMerged) {
  Table t;
  t.append(0, 600, 1);
  const auto first = build(t, "flat", params({ivf(4)}));
  IndexOptimizeOptions only_new;
  only_new.merge_count = 0;
  t.append(600, 200, 2);
  ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
  t.append(800, 200, 3);
  ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
  const auto deltas = entries_named(*t.dataset, "flat");
  ASSERT_EQ(deltas.size(), 3u);
  // The oldest delta comes first and keeps its uuid, which shows that a count of zero leaves
  // existing entries alone.
  EXPECT_EQ(deltas[0].uuid, first.uuid);
  // A delta built from new rows alone holds just them.
  EXPECT_EQ(open_entry(*t.dataset, deltas[1])->num_rows(), 198u);

  t.append(1000, 100, 4);
  IndexOptimizeOptions two;
  two.merge_count = 2;
  ASSERT_OK(optimize_index_deltas(t.dataset, two, merge_vector_index_deltas));
  const auto merged = entries_named(*t.dataset, "flat");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].uuid, first.uuid);
  RoaringBitmap want_fragments = *deltas[1].fragment_bitmap;
  want_fragments |= *deltas[2].fragment_bitmap;
  RoaringBitmap all = t.dataset->fragment_bitmap();
  // Together the two entries must cover the whole table, and the next check requires that they
  // share no fragment. Both rules matter: an uncovered fragment counts as unindexed, and one
  // covered twice would have its rows indexed twice.
  EXPECT_EQ(*merged[1].fragment_bitmap | *first.fragment_bitmap, all);
  EXPECT_TRUE((*merged[1].fragment_bitmap & *first.fragment_bitmap).isEmpty());
  auto index = open_entry(*t.dataset, merged[1]);
  const auto rows = all_row_ids(partitions(*index));
  std::set<uint64_t> want;
  for (const auto& [rid, id] : t.ids_by_row()) {
    // Ids below 600 belong to the first delta, which was not merged. Seeing one of them here would
    // mean that the optimize took a delta too many.
    if (id >= 600 && t.vectors.contains(id)) want.insert(rid);
  }
  EXPECT_EQ(rows, want);

  // No deltas selected and no new rows: still one new index, of nothing merged.
  IndexOptimizeOptions none;
  none.merge_count = 0;
  ASSERT_OK(optimize_index_deltas(t.dataset, none, merge_vector_index_deltas));
  const auto again = entries_named(*t.dataset, "flat");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(open_entry(*t.dataset, again[2])->num_rows(), 0u);
}

// A row address has the fragment in its upper 32 bits and the offset in the lower 32, so fragment
// 1, offset 2 is 2^32 + 2 = 4,294,967,298. The shift binds tighter than the `|`, and an offset of
// 2^32 or more would spill into the fragment number.
uint64_t addr(uint64_t fragment, uint64_t offset) { return fragment << 32 | offset; }

// Three fragments of ten rows; rows 2 and 5 of fragment 1 deleted.
TEST(VectorIndexLiveRowsTest, OnlyIdsOfLiveRowsRemainInTheGivenOrderAndTheirVectorsAreTaken) {
  // Both ways of identifying rows run through the same cases, because they are resolved
  // differently: an address names its fragment directly, while a stable id has to be looked up in
  // the row-id index first.
  for (const bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    TestTable table = testing::memory_table("vec");
    // Set before the first append, since rows get their ids when they are written.
    table.stable_row_ids = stable;
    std::map<int64_t, std::vector<float>> vectors;
    ASSERT_OK(table.append({make_batch(0, 30, 3, &vectors)}, 10));
    ASSERT_OK(table.delete_rows(1, {2, 5}));
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<Dataset> ds, table.open());
    // The id of row `o` of fragment `f` (stable ids count up from 0 across the fragments).
    auto id = [stable](uint64_t f, uint64_t o) { return stable ? f * 10 + o : addr(f, o); };
    struct Case {
      std::string what;
      std::vector<uint64_t> given, live;
    };
    std::vector<Case> cases = {
        {"none", {}, {}},
        {"descending, a deleted row left out",
         {id(2, 3), id(1, 5), id(1, 4), id(0, 1)},
         {id(2, 3), id(1, 4), id(0, 1)}},
        {"repeats of a live and of a deleted row",
         {id(1, 4), id(1, 2), id(1, 4), id(1, 2)},
         {id(1, 4), id(1, 4)}},
        {"every row deleted", {id(1, 5), id(1, 2)}, {}},
    };
    if (stable) {
      // Id 7 is row 7 of fragment 0 and stays. The table's 30 rows have the ids 0 to 29, so 1000
      // and 2^31 name no row; they are left out without an error.
      cases.push_back({"ids the table never gave", {1000, 7, 1u << 31}, {7}});
    } else {
      // Fragments 0 to 2 exist, so 7 and 2^20 name none and are left out. Nothing is reported: an
      // index may well hold addresses of fragments that are gone from the table.
      cases.push_back({"a fragment that does not exist, below and above every fragment",
                       {addr(0, 0), addr(7, 1), addr(1, 9), addr(1u << 20, 0)},
                       {addr(0, 0), addr(1, 9)}});
      // Only fragments and deletions are consulted, not the row count.
      cases.push_back({"an offset past the fragment's rows", {addr(0, 50)}, {addr(0, 50)}});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_OK_AND_ASSIGN(auto live, retain_live_row_ids(*ds, c.given));
      EXPECT_EQ(live, c.live);
    }

    // The take: the live rows of every fragment, in ascending id order.
    std::vector<uint64_t> ids;
    // All 30 ids are asked for, including the two deleted rows. The take drops those itself, which
    // leaves 28, and the returned `ids` say which rows the vectors belong to.
    for (uint64_t f = 0; f < 3; ++f) {
      for (uint64_t o = 0; o < 10; ++o) ids.push_back(id(f, o));
    }
    auto taken = take_row_vectors(ds, "vec", ids);
    ASSERT_OK(taken);
    ASSERT_EQ(taken->ids.size(), 28u);
    ASSERT_EQ(taken->vectors->length(), 28);
    const auto values = index::list_values<float>(*taken->vectors);
    for (size_t i = 0; i < taken->ids.size(); ++i) {
      const uint64_t rid = taken->ids[i];
      // Turns an id back into the row's number in the batch. Address (1, 4) gives 1 * 10 + 4 = 14,
      // and a stable id already is that number. By the same sum the deleted rows are 12 and 15,
      // which must not appear below.
      const int64_t row = stable ? static_cast<int64_t>(rid)
                                 : static_cast<int64_t>((rid >> 32) * 10 + (rid & 0xffffffff));
      EXPECT_NE(row, 12);
      EXPECT_NE(row, 15);
      auto want = vectors.find(row);
      if (want == vectors.end()) {
        // A live row with a null vector keeps its slot as a null instead of being dropped.
        // Position i of the vectors therefore still belongs to position i of the ids, which the
        // splitting of partitions relies on.
        EXPECT_TRUE(taken->vectors->is_null(static_cast<int64_t>(i)));
        continue;
      }
      EXPECT_EQ(std::vector<float>(values.begin() + static_cast<long>(i * kDim),
                                   values.begin() + static_cast<long>((i + 1) * kDim)),
                want->second)
          << "row " << row;
    }
  }
}

// A column the table lacks is refused by the projection before any row is read, with ids or
// without; a dotted name that resolves to nothing likewise.
TEST(VectorIndexLiveRowsTest, ATakeOfAColumnTheTableLacksIsRefused) {
  TestTable table = testing::memory_table("vec");
  std::map<int64_t, std::vector<float>> vectors;
  ASSERT_OK(table.append({make_batch(0, 20, 4, &vectors)}, 10));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<Dataset> ds, table.open());
  const std::vector<uint64_t> ids = {addr(0, 0), addr(0, 3), addr(1, 2)};
  struct Case {
    std::string column;
    std::vector<uint64_t> ids;
    TorvoErrorKind kind;
    std::string message;  // empty: only refused
  };
  // The second case has no ids at all and must still fail: a wrong column name should not pass
  // just because there happens to be nothing to read. `_rowid` is refused as well, since it is not
  // a field of the table's schema.
  const Case cases[] = {
      {"nope", ids, TorvoErrorKind::kFieldNotFound, "Field 'nope' not found."},
      {"nope", {}, TorvoErrorKind::kFieldNotFound, "Field 'nope' not found."},
      {"_rowid", ids, TorvoErrorKind::kFieldNotFound, "Field '_rowid' not found."},
      {"", ids, TorvoErrorKind::kSchema, "Field path cannot be empty"},
      {"vec.nope", ids, TorvoErrorKind::kSchema, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " over " + std::to_string(c.ids.size()) + " ids");
    auto taken = take_row_vectors(ds, c.column, c.ids);
    ASSERT_FALSE(taken.has_value());
    if (c.message.empty()) continue;
    EXPECT_EQ(taken.error().kind(), c.kind);
    EXPECT_NE(taken.error().to_string().find(c.message), std::string::npos)
        << taken.error().to_string();
  }
  // The same ids with the right column succeed, so the refusals above are due to the column names
  // alone.
  ASSERT_OK_AND_ASSIGN(auto known, take_row_vectors(ds, "vec", ids));
  EXPECT_EQ(known.ids, ids);
}

// Ten thousand ids are taken a store block (4,096 ids) at a time; the result is whole and in
// order.
TEST(VectorIndexLiveRowsTest, AManyBlockTakeKeepsEveryRowInOrder) {
  TestTable table = testing::memory_table("vec");
  std::map<int64_t, std::vector<float>> vectors;
  ASSERT_OK(table.append({make_batch(0, 10000, 4, &vectors)}, 3000));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<Dataset> ds, table.open());
  ASSERT_EQ(ds->store()->block_size, 4096u);
  std::vector<uint64_t> ids;
  // The files hold 3,000 rows, so row 3,000 is offset 0 of fragment 1 and row 9,999 is offset 999
  // of fragment 3. Fragment borders and block borders thus fall at different rows, and a block can
  // span two fragments.
  for (uint64_t i = 0; i < 10000; ++i) ids.push_back(addr(i / 3000, i % 3000));
  ASSERT_OK_AND_ASSIGN(auto taken, take_row_vectors(ds, "vec", ids));
  ASSERT_EQ(taken.ids, ids);
  ASSERT_EQ(taken.vectors->length(), 10000);
  const auto values = index::list_values<float>(*taken.vectors);
  // The rows on both sides of each block border are checked: 4,095 and 4,096, then 8,191 and
  // 8,192, plus the first and the last. A block put back in the wrong place or shifted by one
  // would show here.
  for (int64_t row : {0, 4095, 4096, 8191, 8192, 9999}) {
    if (!vectors.contains(row)) continue;
    EXPECT_EQ(std::vector<float>(values.begin() + row * kDim, values.begin() + (row + 1) * kDim),
              vectors.at(row))
        << "row " << row;
  }
}

// A split has to read vectors from the table and so must know which rows are deleted. The test
// overwrites the deletion file with garbage and expects the optimize to fail as a whole: if it
// took all rows for live, it would carry deleted ones into the new partitions.
TEST(VectorIndexAdjustTest, AnUnreadableDeletionFileFailsTheSplitAndCommitsNothing) {
  ClusterTable t({3100, 400, 400, 400});
  index::IvfBuildParams given = ivf(4);
  given.centroids = t.centres;
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const auto first = build_stages(t, "pq", params({given, pq}));
  // Deletes ids 7, 1007, 2007 and so on, which gives the first fragment a deletion file to damage.
  // The index itself is not changed by a delete.
  ASSERT_OK_AND_ASSIGN(auto outcome, delete_rows(t.dataset, "id % 1000 = 7"));
  const auto deleted = outcome.new_dataset;
  const table::Fragment& fragment = deleted->manifest().fragments->front();
  ASSERT_TRUE(fragment.deletion_file.has_value());
  ASSERT_OK_AND_ASSIGN(auto root, deleted->deletion_file_root(*fragment.deletion_file));
  const std::string garbage = "not a deletion file";
  ASSERT_OK(deleted->store()->put(
      table::deletion_file_path(root, fragment.id, *fragment.deletion_file),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())));

  // A new session: nothing about the deletions is cached.
  TestTable fresh = t.table;
  fresh.session = Session::make_default();
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<Dataset> ds, fresh.open());
  // The index directories are listed before the attempt, so that a directory left behind by the
  // failed optimize would show in the comparison afterwards.
  const auto dirs = index_dirs(*ds);
  {
    // The first cluster has 3,100 rows and passes the bound of 3,000, so a split is due. The inner
    // block ends the bound before the last optimize, which must run without a split.
    ThresholdsFor split(index::IvfAdjustThresholds{3000, 0});
    auto failed = optimize_index_deltas(ds, {}, merge_vector_index_deltas);
    ASSERT_FALSE(failed.has_value()) << "the split read no deletions";
  }
  // Opened again to see what is committed rather than what the failed call may have left in the
  // handle.
  ASSERT_OK_AND_ASSIGN(ds, fresh.open());
  const auto entries = entries_named(*ds, "pq");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uuid, first.uuid);
  EXPECT_EQ(index_dirs(*ds), dirs);
  // The count is still that of all 4,300 rows as built, deleted ones included, so neither the
  // delete nor the failed optimize has rewritten the index.
  EXPECT_EQ(open_entry(*ds, entries[0])->num_rows(), 4300u);
  ASSERT_FALSE(retain_live_row_ids(*ds, std::vector<uint64_t>{1, 2}).has_value());
  // Without a split nothing reads the deletions, and the optimize goes through.
  ThresholdsFor keep_layout(kNoAdjustment);
  ASSERT_OK(optimize_index_deltas(ds, {}, merge_vector_index_deltas));
}

// Makes the build of one partition fail in the middle, once during a remap and once during a merge
// with new rows. Either way the error must reach the caller, neither index file may exist, and the
// old index must give the same hits as before.
TEST(VectorIndexRemapTest, AFailureInOnePartitionsBuildWritesNoIndexAndTheOldOneKeepsAnswering) {
  Table t;
  t.append(0, 800, 19);
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  const auto entry = build(t, "hnsw", params({ivf(4), hnsw, index::SQBuildParams{}}));
  t.append(800, 200, 20);
  auto old_index = open_entry(*t.dataset, entry);
  const std::vector<float> key = t.vectors.at(10);
  const Hits before = search_all(*old_index, key, 5);
  std::shared_ptr<const IvfIndex> handle = old_index;
  // Restricted to the newest fragment, which holds the rows appended after the build. The older
  // rows come into the merge through the old index, so reading them from the table as well would
  // add them twice.
  ASSERT_OK_AND_ASSIGN(auto new_rows,
                       vector_column_rows(t.dataset, "vec", std::vector<table::Fragment>{
                                                                t.dataset->manifest().fragments->back()}));
  for (const bool remap : {true, false}) {
    SCOPED_TRACE(remap ? "remap" : "merge with new rows");
    index::IvfRewriteTarget target;
    target.store = t.dataset->store();
    target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(table::new_uuid()));
    // Atomic because the hook may be called from several threads if partitions are built at the
    // same time.
    std::atomic<int> started{0};
    target.before_partition = [&started](uint64_t p) -> Result<void> {
      ++started;
      if (p == 2) return fail(TorvoError::io("partition 2 could not be built"));
      return {};
    };
    // The remap drops the row that was the best hit before. If it had any effect on the old index,
    // the search at the end of the loop would answer differently.
    auto failed = remap ? index::remap_ivf_index(*old_index, {{before[0].second, std::nullopt}},
                                                 target)
                        : index::merge_ivf_indices(*old_index, {handle}, new_rows, target);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("partition 2 could not be built"), std::string::npos);
    // Partitions 0, 1 and 2 were all begun, so the failure came when work was already under way
    // and there was something to give up.
    EXPECT_GE(started.load(), 3);
    for (std::string_view file : {layout::kAuxiliaryFile, layout::kIndexFile}) {
      EXPECT_FALSE(t.dataset->store()->size(target.index_dir.child(std::string(file))).has_value())
          << file;
    }
    EXPECT_EQ(search_all(*old_index, key, 5), before);
    EXPECT_EQ(entries_named(*t.dataset, "hnsw").size(), 1u);
  }
}

// Compaction rewrites the fragments while an optimize works from the version before it: the
// optimize is told to retry, and the index keeps only rows the table has now, each once.
TEST(VectorIndexOptimizeTest, AgainstACompactionTheOptimizeRetriesAndNoGoneRowIsIndexed) {
  Table t;
  t.append(0, 600, 31);
  t.append(600, 300, 32);
  build(t, "flat", params({ivf(4)}));
  auto deleted = delete_rows(t.dataset, "id % 4 = 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  t.dataset = deleted->new_dataset;
  t.append(900, 200, 33);  // not indexed yet
  // Both calls move the handle they are given on to the version they commit. The optimize and the
  // compaction therefore get separate copies, so that the optimize still starts from the version
  // before the rewrite.
  auto snapshot = std::make_shared<Dataset>(*t.dataset);

  auto compacting = std::make_shared<Dataset>(*t.dataset);
  ASSERT_OK(optimize::compact_dataset(compacting, optimize::CompactionSettings{}));
  const auto remapped = entries_named(*compacting, "flat");
  ASSERT_EQ(remapped.size(), 1u);

  // The compaction has replaced fragments and the index entry that this optimize read. Committing
  // its result would bring back row ids of fragments that are gone, so it must end in a conflict
  // the caller can retry.
  auto optimized = optimize_index_deltas(snapshot, {}, merge_vector_index_deltas);
  ASSERT_FALSE(optimized.has_value()) << "an optimize of the version before the rewrite committed";
  EXPECT_EQ(optimized.error().kind(), TorvoErrorKind::kRetryableCommitConflict)
      << optimized.error().to_string();
  t.dataset = *t.table.open();
  const auto entries = entries_named(*t.dataset, "flat");
  ASSERT_EQ(entries.size(), 1u);
  // The entry is still the one the compaction wrote, which shows that the failed optimize
  // committed nothing on top of it.
  EXPECT_EQ(entries[0].uuid, remapped[0].uuid);
  const auto live = t.ids_by_row();
  std::set<uint64_t> seen;
  for (const auto& part : partitions(*open_entry(*t.dataset, entries[0]))) {
    for (const auto& [rid, bytes] : part) {
      EXPECT_TRUE(seen.insert(rid).second) << "row " << rid << " twice";
      EXPECT_TRUE(live.contains(rid)) << "row " << rid << " is gone";
    }
  }

  // The retry, from the rewritten version, folds the new rows in.
  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "flat");
  // No merge count is given, so a single entry remains only because these small partitions are
  // joined, and a join merges every delta. With the layout kept there would be two entries here.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
}

// Indexes written by index::build_ivf_index over one share of the rows each, with the centroids
// and codebook they are given.
std::shared_ptr<const IvfIndex> build_shard(
    Table& t, const std::string& name, const std::set<uint64_t>& rows,
    std::shared_ptr<const arrow::FixedSizeListArray> centroids, arrow::ArrayRef codebook,
    table::IndexMetadata* entry) {
  // Without a list of fragments the whole column is described. The share is cut out by row id in
  // the scan below, so shards can interleave within a fragment.
  auto all = vector_column_rows(t.dataset, "vec", std::nullopt).value();
  index::IvfBuildSpec spec;
  spec.column = all.column;
  spec.shape = all.shape;
  spec.ivf = ivf(static_cast<uint64_t>(centroids->length()));
  spec.ivf.centroids = centroids;
  // Nothing is trained: the centroids and the codebook are given.
  spec.sample = [](uint64_t) -> Result<index::FslRef> {
    auto none = index::fixed_size_list_from_values<float>({}, kDim);
    if (!none) return fail(TorvoError(none.error()));
    return *none;
  };
  auto scan = all.scan;
  // `rows` and the underlying scan are captured by value, so the function stays valid on its own
  // and each call starts a new reader from the beginning.
  spec.scan = [scan, rows]() -> Result<index::BatchReaderPtr> {
    TRY_ASSIGN(auto reader, scan());
    std::vector<arrow::RecordBatch> kept;
    while (true) {
      auto next = reader->next();
      if (!next) return fail(TorvoError(next.error()));
      if (!*next) break;
      const auto& ids = (*next)->column_by_name("_rowid")->as<arrow::UInt64Array>();
      // Collects the positions of the shard's rows within this batch. A batch with none of them
      // gives an empty batch, which is kept and adds nothing.
      std::vector<uint32_t> take;
      for (int64_t i = 0; i < ids.length(); ++i) {
        if (rows.contains(ids.value(i))) take.push_back(static_cast<uint32_t>(i));
      }
      auto taken = torvo::arrow_ext::batch_take(**next, *arrow::UInt32Array::from_values(take));
      if (!taken) return fail(TorvoError(taken.error()));
      kept.push_back(std::move(*taken));
    }
    // The schema comes from the source reader and not from the kept batches, so it is known even
    // when the share is empty.
    return index::BatchReaderPtr(
        std::make_unique<arrow::VectorRecordBatchReader>(reader->schema(), std::move(kept)));
  };
  spec.store = t.dataset->store();
  entry->uuid = table::new_uuid();
  entry->name = name;
  entry->fields = {1};
  // The directory is derived from the uuid just put into `entry`, which is also how `open_entry`
  // finds the index below. Nothing is committed; the caller gets the entry through the pointer.
  spec.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(entry->uuid));
  auto quantizer = index::make_pq_quantizer([&] {
                     index::PQBuildParams pq;
                     pq.num_sub_vectors = 4;
                     pq.codebook = codebook;
                     return pq;
                   }())
                       .value();
  auto sub = index::make_flat_sub_index();
  auto built = index::build_ivf_index(spec, *quantizer, *sub);
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  return open_entry(*t.dataset, *entry);
}

// Splits the rows over four shards that share one model, merges them, and expects exactly the
// index that one build over all the rows gives. Then it makes the shards overlap or disagree and
// expects a refusal for each.
TEST(VectorIndexShardsTest,
     ShardsWithSharedCentroidsAndCodebookMergeIntoOneBuildAndMismatchesAreRefused) {
  Table t;
  t.append(0, 1200, 9);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const auto whole_entry = build(t, "whole", params({ivf(4), pq}));
  auto whole = open_entry(*t.dataset, whole_entry);
  const auto centroids = whole->ivf_model().centroids;
  const auto codebook = whole->storage().pq_metadata().codebook->values();

  std::vector<std::set<uint64_t>> shares(4);
  // The rows go to the shards in turn by row id, so each shard has rows from all over the table
  // and the merge has to bring together the parts of each partition from four places.
  for (const auto& [rid, id] : t.ids_by_row()) shares[rid % 4].insert(rid);
  std::vector<std::shared_ptr<const IvfIndex>> shards;
  for (size_t i = 0; i < 4; ++i) {
    table::IndexMetadata entry;
    shards.push_back(
        build_shard(t, "s" + std::to_string(i), shares[i], centroids, codebook, &entry));
  }
  const table::Uuid merged_uuid = table::new_uuid();
  index::IvfRewriteTarget target;
  target.store = t.dataset->store();
  target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(merged_uuid));
  // The first shard supplies the centroids and the codebook, and all four, itself included, supply
  // rows; there are no new rows to add. The last argument is the word that error messages use for
  // the inputs.
  ASSERT_OK_AND_ASSIGN(auto merged, index::merge_ivf_indices(*shards[0], shards, std::nullopt,
                                                             target, nullptr, "shards"));
  table::IndexMetadata merged_entry = whole_entry;
  merged_entry.uuid = merged_uuid;
  // The entry was copied from the whole build, whose file list does not describe the merged
  // directory, so it is cleared.
  merged_entry.files.reset();
  EXPECT_EQ(partitions(*open_entry(*t.dataset, merged_entry)), partitions(*whole));

  // The same shard twice overlaps.
  target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(table::new_uuid()));
  auto overlap = index::merge_ivf_indices(*shards[0], {shards[0], shards[1], shards[0]},
                                          std::nullopt, target, nullptr, "shards");
  ASSERT_FALSE(overlap.has_value());
  EXPECT_NE(overlap.error().message().find("more than one of the shards"), std::string::npos);

  // Other centroids, or another codebook, do not merge.
  std::vector<float> shifted(index::list_values<float>(*centroids).begin(),
                             index::list_values<float>(*centroids).end());
  // One coordinate differs by a thousandth, which is enough for a refusal. The other shard is
  // built from share 3, which has no row in common with shard 0, so an overlap cannot be the
  // reason.
  shifted[0] += 1e-3f;
  table::IndexMetadata other_entry;
  auto other = build_shard(t, "o", shares[3],
                           index::fixed_size_list_from_values<float>(shifted, kDim).value(),
                           codebook, &other_entry);
  auto refused = index::merge_ivf_indices(*shards[0], {shards[0], other}, std::nullopt, target,
                                          nullptr, "shards");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "IVF centroids mismatch across shards");
  std::vector<float> book(index::primitive_values<float>(*codebook).begin(),
                          index::primitive_values<float>(*codebook).end());
  // The centroids are the shared ones this time and only a single codebook value differs, so the
  // check of the quantizer has to find it.
  book[5] += 0.5f;
  auto other_book =
      build_shard(t, "b", shares[3], centroids, index::make_values(book), &other_entry);
  refused = index::merge_ivf_indices(*shards[0], {shards[0], other_book}, std::nullopt, target,
                                     nullptr, "shards");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "PQ codebook mismatch across shards");
}

// A changed layout builds each new partition from its source partition's rows less the leaving
// ones, then the arriving ones: a partition without a source holds exactly what arrives, a row
// that leaves and arrives again stays, a leaving id the source lacks removes nothing, and a
// partition all of whose rows leave is stored empty. The graphs cover what is stored.
TEST(VectorIndexShardsTest, ALayoutChangeTakesTheLeavingRowsOutOfTheSourceAndAddsTheArrivingOnes) {
  Table t;
  t.append(0, 400, 5);
  auto all = vector_column_rows(t.dataset, "vec", std::nullopt).value();
  std::vector<float> centres;
  for (int c = 0; c < 4; ++c) {
    for (int j = 0; j < kDim; ++j) centres.push_back(j % 4 == c ? 3.0f : 0.0f);
  }
  index::IvfBuildSpec spec;
  spec.column = all.column;
  spec.shape = all.shape;
  // Three centroids for data in four clusters: the rows of the fourth cluster start out in
  // whichever old partition is nearest, and the changed layout below adds the fourth centroid.
  spec.ivf = ivf(3);
  spec.ivf.centroids =
      index::fixed_size_list_from_values<float>(
          std::vector<float>(centres.begin(), centres.begin() + 3 * kDim), kDim)
          .value();
  spec.sample = [](uint64_t) -> Result<index::FslRef> {
    return converted(index::fixed_size_list_from_values<float>({}, kDim));
  };
  spec.scan = all.scan;
  spec.store = t.dataset->store();
  // Old partition p's row ids, and the rows of the partition whose ids `keep` accepts.
  std::vector<std::set<uint64_t>> old(3);
  // Copies the accepted rows batch by batch. Order is kept, and a batch with no accepted row
  // becomes an empty one.
  auto pick = [](const std::vector<arrow::RecordBatch>& batches,
                 const std::function<bool(uint64_t)>& keep) {
    std::vector<arrow::RecordBatch> out;
    for (const auto& b : batches) {
      const auto& ids = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
      std::vector<uint32_t> rows;
      for (int64_t i = 0; i < ids.length(); ++i) {
        if (keep(ids.value(i))) rows.push_back(static_cast<uint32_t>(i));
      }
      out.push_back(
          torvo::arrow_ext::batch_take(b, *arrow::UInt32Array::from_values(rows)).value());
    }
    return out;
  };
  std::set<uint64_t> first_half, back_again;
  // Called by the build once the rows are sorted into the old partitions and before the new ones
  // are written; `rows(p)` reads an old partition back. The lambda also records what it saw in
  // `old`, `first_half` and `back_again`, which the checks after the build compare with.
  spec.adjust = [&](const index::IvfModel&, const std::vector<uint64_t>&,
                    const index::IvfPartitionRows& rows)
      -> Result<std::optional<index::IvfLayoutChange>> {
    std::vector<std::vector<arrow::RecordBatch>> held(3);
    for (uint64_t p = 0; p < 3; ++p) {
      TRY_ASSIGN(held[p], rows(p));
      for (const auto& b : held[p]) {
        const auto& ids = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
        for (int64_t i = 0; i < ids.length(); ++i) old[p].insert(ids.value(i));
      }
    }
    // The change below needs partition 0 to fall into two non-empty parts, partition 1 to have a
    // row that returns and one that does not, and partition 2 to have something to lose. With
    // fewer rows the checks would pass without testing anything.
    if (old[0].size() < 2 || old[1].size() < 2 || old[2].empty()) {
      return fail(TorvoError::internal("the clusters did not fill the partitions"));
    }
    for (uint64_t id : old[0]) {
      // Takes the lowest ids up to half the count, rounded down: of 5 rows the first 2 go to new
      // partition 0 and the other 3 to partition 3.
      if (first_half.size() < old[0].size() / 2) first_half.insert(id);
    }
    back_again = {*old[1].begin()};
    index::IvfLayoutChange change;
    change.centroids = index::fixed_size_list_from_values<float>(centres, kDim).value();
    // New partitions 1 and 2 continue old ones; 0 and 3 start from nothing. Old partition 0 is
    // nobody's source, so its rows live on only where they are listed as arriving.
    change.source = {std::nullopt, 1, 2, std::nullopt};
    change.leaving.resize(4);
    change.arriving.resize(4);
    // All of old partition 1 leaves, including the row that arrives again. It survives only if the
    // leaving rows are taken out before the arriving ones are added.
    change.leaving[1].assign(old[1].begin(), old[1].end());
    change.leaving[1].push_back(999999);  // no row has it
    change.leaving[2].assign(old[2].begin(), old[2].end());
    auto in = [](const std::set<uint64_t>& s) { return [&s](uint64_t id) { return s.contains(id); }; };
    change.arriving[0] = pick(held[0], in(first_half));
    change.arriving[1] = pick(held[1], in(back_again));
    // What is left of old partitions 0 and 1, and all of old partition 2, arrives in partition 3.
    // Each old row thus ends up in exactly one new partition.
    for (auto& b : pick(held[0], [&](uint64_t id) { return !first_half.contains(id); })) {
      change.arriving[3].push_back(std::move(b));
    }
    for (auto& b : pick(held[1], [&](uint64_t id) { return !back_again.contains(id); })) {
      change.arriving[3].push_back(std::move(b));
    }
    for (const auto& b : held[2]) change.arriving[3].push_back(b);
    return std::optional<index::IvfLayoutChange>(std::move(change));
  };
  table::IndexMetadata entry;
  entry.uuid = table::new_uuid();
  entry.name = "changed";
  entry.fields = {1};
  spec.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(entry.uuid));
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  auto quantizer = index::make_flat_quantizer().value();
  auto sub = index::make_hnsw_sub_index(hnsw);
  ASSERT_OK_AND_ASSIGN(auto built, index::build_ivf_index(spec, *quantizer, *sub));
  EXPECT_EQ(built.partition_lengths.size(), 4u);

  auto index = open_entry(*t.dataset, entry);
  const auto stored = partitions(*index);
  ASSERT_EQ(stored.size(), 4u);
  auto ids_of = [](const std::map<uint64_t, std::string>& part) {
    std::set<uint64_t> out;
    for (const auto& [id, bytes] : part) out.insert(id);
    return out;
  };
  EXPECT_EQ(ids_of(stored[0]), first_half);
  EXPECT_EQ(ids_of(stored[1]), back_again);
  EXPECT_TRUE(stored[2].empty());
  std::set<uint64_t> rest;
  // Whatever neither moved to partition 0 nor returned to partition 1 must be in partition 3. Old
  // partition 2 adds all its rows, as it has none in either set.
  for (uint64_t p = 0; p < 3; ++p) {
    for (uint64_t id : old[p]) {
      if (!first_half.contains(id) && !back_again.contains(id)) rest.insert(id);
    }
  }
  EXPECT_EQ(ids_of(stored[3]), rest);
  // Each graph finds every row of its partition.
  const auto by_row = t.ids_by_row();
  // Partition 2 is empty and has nothing to find. For each of the others the row with the lowest
  // id is searched by its own vector, and the nearest hit must be that row.
  for (size_t p : {0, 1, 3}) {
    const auto [id, bytes] = *stored[p].begin();
    const auto hits = search_all(*index, t.vectors.at(by_row.at(id)), 1);
    ASSERT_FALSE(hits.empty()) << "partition " << p;
    EXPECT_EQ(hits[0].second, id) << "partition " << p;
  }
}

// Two races from one snapshot. An append in between does not stand in the way of the optimize; a
// second optimize works from an entry that is already replaced, and must not leave a second copy
// of the same rows in the table.
TEST(VectorIndexOptimizeTest, AgainstAnAppendBothCommitAndAgainstAnotherOptimizeOnlyOneCopyLives) {
  Table t;
  t.append(0, 600, 21);
  build(t, "flat", params({ivf(4)}));
  t.append(600, 200, 22);
  const auto snapshot = t.dataset;

  // An append lands after the optimize read its version.
  auto appended = testing::append_table(snapshot, {make_batch(800, 100, 23, &t.vectors)}, 400);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  // Each optimize gets a handle of its own, since a successful call moves the handle on to the
  // committed version, and the second one has to start from the old snapshot again.
  auto first = std::make_shared<Dataset>(*snapshot);
  auto optimized = optimize_index_deltas(first, {}, merge_vector_index_deltas);
  ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
  // 600 + 200 + 100 rows: the optimize was committed on top of the append and kept its rows.
  EXPECT_EQ(first->count_rows().value(), 900u);
  const auto entries = entries_named(*first, "flat");
  ASSERT_EQ(entries.size(), 1u);
  // The appended fragment stays unindexed; the rows the optimize saw are all in.
  const auto seen = std::count_if(t.vectors.begin(), t.vectors.end(),
                                  [](const auto& e) { return e.first < 800; });
  EXPECT_EQ(open_entry(*first, entries[0])->num_rows(), static_cast<uint64_t>(seen));

  // A second optimize of the same snapshot replaces the entry the first one already replaced.
  auto second = std::make_shared<Dataset>(*snapshot);
  auto again = optimize_index_deltas(second, {}, merge_vector_index_deltas);
  t.dataset = *t.table.open();
  const auto live = entries_named(*t.dataset, "flat");
  // Whether the second call commits or fails is left open and only goes into the message. What
  // counts is that the reopened table has one live entry.
  ASSERT_EQ(live.size(), 1u) << (again ? "second optimize committed" : again.error().to_string());
}

// The same remap and optimize over element types other than 32-bit floats: half floats under L2,
// and bytes compared bit by bit under Hamming distance. Here only row ids and counts are checked,
// as the shared table's `vectors` map stays empty.
TEST(VectorIndexRemapTest, HalfFloatAndBitVectorColumnsRemapAndOptimize) {
  struct Case {
    DataType element;
    DistanceType dt;
  };
  for (const auto& c : {Case{DataType::float16(), DistanceType::kL2},
                        Case{DataType::uint8(), DistanceType::kHamming}}) {
    SCOPED_TRACE(c.element.to_string());
    TestTable table = testing::memory_table("vec");
    std::mt19937 rng(5);
    std::vector<int64_t> ids;
    std::vector<uint8_t> bits;
    std::vector<linalg::f16> halves;
    for (int64_t i = 0; i < 600; ++i) {
      ids.push_back(i);
      for (int j = 0; j < kDim; ++j) {
        const auto byte = static_cast<uint8_t>(rng() & 0xFF);
        // Both columns come from the same random bytes. For the half floats the byte is noise
        // below 1 on top of a cluster pattern: row 5, dimension 1 gets 3 plus byte / 256,
        // dimension 2 just byte / 256.
        bits.push_back(byte);
        halves.push_back(linalg::f16::from_float((j % 4 == i % 4 ? 3.0f : 0.0f) + byte / 256.0f));
      }
    }
    arrow::ArrayRef child = c.element.id() == arrow::TypeId::kUInt8
                                ? arrow::ArrayRef(index::make_values(bits))
                                : arrow::ArrayRef(index::make_values(halves));
    auto vec =
        arrow::FixedSizeListArray::make(arrow::Field("item", c.element, true), kDim, child).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
    auto batch =
        arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
    ASSERT_TRUE(table.append({batch}, 400).has_value());
    Table t;
    t.dataset = *table.open();
    const auto entry = build(t, "flat", params({ivf(3)}, c.dt));
    const table::Uuid new_uuid = table::new_uuid();
    // Of the 600 rows, row 3 is dropped, which leaves 599, and row 4 takes the id 10,000. No row
    // is null here, so the counts are exact.
    index::RowIdMapping mapping{{3, std::nullopt}, {4, 10'000}};
    ASSERT_OK_AND_ASSIGN(auto files,
                         remap_vector_index(*t.dataset, "vec", entry, new_uuid, mapping));
    table::IndexMetadata remapped = entry;
    remapped.uuid = new_uuid;
    remapped.files = files;
    const auto rows = all_row_ids(partitions(*open_entry(*t.dataset, remapped)));
    EXPECT_EQ(rows.size(), 599u);
    EXPECT_FALSE(rows.contains(3));
    EXPECT_TRUE(rows.contains(10'000));
    // The remapped index was not committed, so the table still has the original one with all 600
    // rows. Appending the same batch again therefore makes 1,200 after the optimize, not 1,199.
    auto more = testing::append_table(t.dataset, {batch}, 400);
    ASSERT_TRUE(more.has_value());
    t.dataset = *more;
    ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
    EXPECT_EQ(open_entry(*t.dataset, entries_named(*t.dataset, "flat")[0])->num_rows(), 1200u);
  }
}

// Builds one segment per fragment, as separate workers would, and merges them. The merged index
// must equal a single build over the whole table; after that come a lone segment, which is
// returned as it is, and the refusals.
TEST(VectorIndexShardsTest, FourSegmentsOfADistributedBuildMergeIntoOneBuildWithTheirModel) {
  Table t;
  t.append(0, 1600, 13);  // four fragments of 400 rows
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const auto whole_entry = build(t, "whole", params({ivf(4), pq}));
  auto whole = open_entry(*t.dataset, whole_entry);
  index::IvfBuildParams given = ivf(4);
  // All segments take their centroids and codebook from the whole build. Without a shared model
  // each would train its own, and codes from different segments could not stand in one index.
  given.centroids = whole->ivf_model().centroids;
  index::PQBuildParams same = pq;
  same.codebook = whole->storage().pq_metadata().codebook->values();
  std::vector<table::IndexMetadata> segments;
  for (const auto& fragment : *t.dataset->manifest().fragments) {
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({given, same}));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{static_cast<uint32_t>(fragment.id)};
    // Writes the segment's files and returns its entry without committing it, so the table shows
    // no "dist" index until the merged entry is committed below.
    ASSERT_OK_AND_ASSIGN(auto segment, builder.execute_uncommitted());
    segments.push_back(std::move(segment));
  }
  ASSERT_EQ(segments.size(), 4u);
  ASSERT_OK_AND_ASSIGN(auto merged, merge_vector_index_segments(*t.dataset, "vec", segments));
  for (const auto& s : segments) EXPECT_NE(merged.uuid, s.uuid);
  EXPECT_EQ(*merged.fragment_bitmap, t.dataset->fragment_bitmap());
  EXPECT_EQ(partitions(*open_entry(*t.dataset, merged)), partitions(*whole));
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::commit_index_entries(t.dataset, {merged}));
  EXPECT_EQ(entries_named(*t.dataset, "dist").size(), 1u);

  // A lone segment is its own index: its uuid and files are kept, nothing is written.
  const auto indices_dir = t.dataset->base().child(layout::kIndicesDir);
  // The listing is the baseline for the checks that follow: neither the lone segment nor a refused
  // merge may add a directory.
  ASSERT_OK_AND_ASSIGN(auto before, t.dataset->store()->list_dir(indices_dir));
  ASSERT_OK_AND_ASSIGN(auto alone, merge_vector_index_segments(*t.dataset, "vec", {segments[2]}));
  EXPECT_EQ(alone.uuid, segments[2].uuid);
  EXPECT_EQ(*alone.fragment_bitmap, *segments[2].fragment_bitmap);
  EXPECT_EQ(alone.files, segments[2].files);
  EXPECT_EQ(partitions(*open_entry(*t.dataset, alone)),
            partitions(*open_entry(*t.dataset, segments[2])));
  ASSERT_OK_AND_ASSIGN(auto after, t.dataset->store()->list_dir(indices_dir));
  EXPECT_EQ(after.size(), before.size());

  // A segment given twice, two segments over one fragment, a segment without fragments,
  // segments of different index versions and no segment at all are refused; nothing is
  // written for them.
  table::IndexMetadata again = segments[0];
  again.uuid = table::new_uuid();
  table::IndexMetadata bare = segments[1];
  bare.fragment_bitmap.reset();
  table::IndexMetadata newer = segments[1];
  newer.index_version = 2;
  struct Refusal {
    std::vector<table::IndexMetadata> segments;
    TorvoErrorKind kind;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{segments[0], segments[1], segments[0]},
       TorvoErrorKind::kIndex,
       "Distributed vector segment '" + table::uuid_to_string(segments[0].uuid) +
           "' was provided more than once"},
      {{segments[0], again},
       TorvoErrorKind::kIndex,
       "Distributed vector shards have overlapping fragment coverage"},
      {{segments[0], bare},
       TorvoErrorKind::kIndex,
       "Segment '" + table::uuid_to_string(bare.uuid) + "' is missing fragment coverage"},
      {{segments[0], newer},
       TorvoErrorKind::kIndex,
       "Distributed vector segments must all have the same index version"},
      {{},
       TorvoErrorKind::kInvalidInput,
       "IndexSegmentBuilder requires at least one segment; call with_segments(...) with "
       "execute_uncommitted() outputs"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    auto refused = merge_vector_index_segments(*t.dataset, "vec", r.segments);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), r.kind);
    // Looks for the message within the full error text, so whatever else that text adds does not
    // matter, while the kind is compared exactly.
    EXPECT_NE(refused.error().to_string().find(r.message), std::string::npos)
        << refused.error().to_string();
    ASSERT_OK_AND_ASSIGN(auto listed, t.dataset->store()->list_dir(indices_dir));
    EXPECT_EQ(listed.size(), before.size());
  }
}

// Segments can only be merged if they were coded with one codebook, so a PQ segment build must be
// given it and will not train its own. The test also covers the order of the checks and codebooks
// of the wrong size.
TEST(VectorIndexShardsTest, ASegmentCodedByProductQuantizationNeedsTheSharedCodebook) {
  Table t;
  t.append(0, 800, 17);  // two fragments of 400 rows
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  index::IvfBuildParams given = ivf(4);
  // The centroids are supplied in all cases, so that the missing codebook is the only thing left
  // to refuse.
  given.centroids = open_entry(t, build(t, "whole", params({ivf(4)})))->ivf_model().centroids;
  const std::vector<std::pair<std::string, std::vector<index::BuildStage>>> cases = {
      {"IVF_PQ", {given, pq}},
      {"IVF_HNSW_PQ", {given, index::HnswBuildParams{}, pq}},
  };
  for (const auto& [what, stages] : cases) {
    SCOPED_TRACE(what);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params(stages));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{0};
    auto result = builder.execute_uncommitted();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_EQ(result.error().message(),
              "Build Distributed Vector Index: missing precomputed PQ codebook; please provide "
              "PQBuildParams.codebook for distributed indexing");
  }
  // A segment of fragment 0 over `column` with the PQ stage `stage`.
  const auto segment = [&](const std::string& column, const index::PQBuildParams& stage) {
    CreateIndexBuilder builder(t.dataset, {column}, IndexType::kVector, params({given, stage}));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{0};
    return builder.execute_uncommitted();
  };
  // The column is looked up before the codebook is asked for: a column of no vectors is refused
  // for that, in the column lookup's words.
  auto result = segment("id", pq);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(result.error().to_string().find("Data type is not a vector"), std::string::npos)
      << result.error().to_string();
  // A codebook that does not cut into centroids of the column's dimension fails that cutting;
  // whole centroids, but one more than there are codes, are invalid input.
  const std::vector<std::pair<size_t, TorvoErrorKind>> books = {
      {256 * 16 + 1, TorvoErrorKind::kArrow}, {257 * 16, TorvoErrorKind::kInvalidInput}};
  // With 16 values to a centroid, 256 * 16 + 1 = 4,097 values leave one over and cannot be cut
  // evenly. 257 * 16 = 4,112 cut evenly into 257 centroids, but there are only 256 codes.
  for (const auto& [values, kind] : books) {
    index::PQBuildParams given_book = pq;
    given_book.codebook = arrow::Float32Array::from_values(std::vector<float>(values, 0.5f));
    auto refused = segment("vec", given_book);
    ASSERT_FALSE(refused.has_value()) << values;
    EXPECT_EQ(refused.error().kind(), kind) << refused.error().to_string();
  }
}

// A segment build names itself in its refusals; the older single-file IVF_PQ layout is refused
// before the codebook is asked for.
TEST(VectorIndexShardsTest, ASegmentBuildRefusesWithItsOwnLabel) {
  Table t;
  t.append(0, 800, 23);  // two fragments of 400 rows
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  index::IvfBuildParams given = ivf(4);
  // All four centroids are the same point. That does no harm, because the refusals come before any
  // row is assigned; the centroids only have to be present and of the right dimension.
  given.centroids =
      index::fixed_size_list_from_values<float>(std::vector<float>(4 * kDim, 1.0f), kDim).value();
  struct Case {
    std::string what;
    std::vector<index::BuildStage> stages;
    uint8_t file_version;
    std::string message;
  };
  // Each case breaks one requirement. The older layout is tried with centroids but without a
  // codebook, so its message also shows which check comes first.
  const std::vector<Case> cases = {
      {"older layout", {given, pq}, 0, "Distributed indexing does not support legacy IVF_PQ format"},
      {"ivf twice", {given, ivf(4)}, 1, "Build Distributed Vector Index: invalid index type: Vector"},
      {"pq first", {pq}, 1, "Build Distributed Vector Index: invalid stages: [PQ(PQBuildParams {"},
      {"no centroids",
       {ivf(4), pq},
       1,
       "Build Distributed Vector Index: missing precomputed IVF centroids; please provide "
       "IvfBuildParams.centroids for distributed segment build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = params(c.stages);
    request->index_file_version = c.file_version;
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, request);
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{0};
    auto result = builder.execute_uncommitted();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
    // Only the beginning is compared, because the message about invalid stages goes on to print
    // the parameters of the stage.
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message);
  }
  // A listed fragment the table does not have, at the top of the id range.
  auto request = params({given});
  request->index_file_version = 1;
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, request);
  builder.name = "dist";
  // Fragment 0 exists and the other does not, so the whole list is checked and not just its first
  // entry. The highest 32-bit value has to appear in the message in full, without wrapping round.
  builder.fragments = std::vector<uint32_t>{0, UINT32_MAX};
  auto unknown = builder.execute_uncommitted();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(unknown.error().to_string().find(
                "Build Distributed Vector Index: fragment 4294967295 does not exist"),
            std::string::npos)
      << unknown.error().to_string();
}

// Segments built with the same centroids but their own SQ bounds would score alike rows
// differently once merged: they are refused, and nothing is written. RaBitQ segments, each with
// its own random rotation, are refused when they are built.
TEST(VectorIndexShardsTest, SegmentsWhoseQuantizersDifferAreRefused) {
  Table t;
  t.append(0, 800, 41);  // two fragments of 400 rows
  const auto whole = open_entry(t, build(t, "whole", params({ivf(4)})));
  index::IvfBuildParams given = ivf(4);
  given.centroids = whole->ivf_model().centroids;
  // Builds an uncommitted segment of one fragment against the current `t.dataset`. The lambda
  // refers to `t`, so the version it trains on changes once the wider rows are appended.
  auto segment = [&](const index::BuildStage& quantizer, uint32_t fragment) {
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({given, quantizer}));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{fragment};
    auto built = builder.execute_uncommitted();
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return *built;
  };
  // Trained on the rows of this version.
  const auto early_sq = segment(index::SQBuildParams{}, 0);

  // A third fragment whose values reach further: SQ bounds trained after it differ.
  std::map<int64_t, std::vector<float>> unused;
  auto wide = make_batch(800, 400, 42, &unused);
  {
    auto values = index::list_values<float>(wide.column_by_name("vec")->as<arrow::FixedSizeListArray>());
    std::vector<float> scaled(values.begin(), values.end());
    // Tripling the values widens their range. The segments share the centroids, so the bounds of
    // the quantizer are the only thing that differs.
    for (auto& x : scaled) x *= 3.0f;
    auto list = index::fixed_size_list_from_values<float>(scaled, kDim).value();
    wide = torvo::arrow_ext::batch_replace_column_by_name(wide, "vec", list).value();
  }
  auto appended = testing::append_table(t.dataset, {wide}, 400);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  t.dataset = *appended;
  const auto fragments = *t.dataset->manifest().fragments;
  ASSERT_EQ(fragments.size(), 3u);
  const uint32_t f0 = static_cast<uint32_t>(fragments[0].id);
  const uint32_t f1 = static_cast<uint32_t>(fragments[1].id);
  const uint32_t f2 = static_cast<uint32_t>(fragments[2].id);
  struct Case {
    std::string what;
    std::vector<table::IndexMetadata> segments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SQ trained before and after wider values came",
       {early_sq, segment(index::SQBuildParams{}, f2)},
       "SQ bounds mismatch across shards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto indices_dir = t.dataset->base().child(layout::kIndicesDir);
    ASSERT_OK_AND_ASSIGN(auto before, t.dataset->store()->list_dir(indices_dir));
    auto refused = merge_vector_index_segments(*t.dataset, "vec", c.segments);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    ASSERT_OK_AND_ASSIGN(auto after, t.dataset->store()->list_dir(indices_dir));
    EXPECT_EQ(after.size(), before.size());
  }
  CreateIndexBuilder rq(t.dataset, {"vec"}, IndexType::kVector,
                        params({given, index::RQBuildParams{}}));
  rq.name = "dist";
  rq.fragments = std::vector<uint32_t>{f0};
  auto refused_rq = rq.execute_uncommitted();
  ASSERT_FALSE(refused_rq.has_value());
  EXPECT_EQ(refused_rq.error().message(),
            "Build Distributed Vector Index: invalid index type: IvfRq is not supported in "
            "distributed mode; skipping this shard");
  // Two SQ segments over rows of one range agree and merge.
  ASSERT_OK(merge_vector_index_segments(
      *t.dataset, "vec",
      {segment(index::SQBuildParams{}, f0), segment(index::SQBuildParams{}, f1)}));
}

TEST(VectorIndexRemapTest, ARemapThatFailsBeforeItsFilesAreFinishedLeavesTheOldIndexAnswering) {
  Table t;
  t.append(0, 800, 17);
  const auto entry = build(t, "flat", params({ivf(4)}));
  auto old_index = open_entry(*t.dataset, entry);
  const std::vector<float> key = t.vectors.at(10);
  const Hits before = search_all(*old_index, key, 5);
  // Fails the remap as it finishes the auxiliary file, and in the second round as it finishes the
  // index file, when the other may already be complete. Each round has its own new directory, so
  // nothing from the first can affect the second.
  for (std::string_view file : {layout::kAuxiliaryFile, layout::kIndexFile}) {
    SCOPED_TRACE(file);
    index::IvfRewriteTarget target;
    target.store = t.dataset->store();
    target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(table::new_uuid()));
    target.before_finish = [file](std::string_view finishing) -> Result<void> {
      if (finishing == file) return fail(TorvoError::io("disk full"));
      return {};
    };
    auto failed = index::remap_ivf_index(*old_index, {{before[0].second, std::nullopt}}, target);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("disk full"), std::string::npos);
    // The same hits with the same distances as before, and still one entry on the table: the
    // failure stayed within the new directory.
    EXPECT_EQ(search_all(*old_index, key, 5), before);
    EXPECT_EQ(entries_named(*t.dataset, "flat").size(), 1u);
  }
}

// Compaction moves rows into new fragments: the vector index follows them under their new row
// ids, deleted rows leave it, and searching every partition equals brute force over the live rows.
TEST(VectorIndexRemapTest, CompactionCarriesTheIndexOverToTheRewrittenRows) {
  Table t;
  t.append(0, 1200, 11);
  const auto entry = build(t, "flat", params({ivf(4)}));
  auto deleted = delete_rows(t.dataset, "id % 5 = 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  t.dataset = deleted->new_dataset;
  auto counts = optimize::compact_dataset(t.dataset, optimize::CompactionSettings{});
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  const auto entries = entries_named(*t.dataset, "flat");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].uuid, entry.uuid);
  auto index = open_entry(*t.dataset, entries[0]);
  std::map<uint64_t, const std::vector<float>*> live;  // row id now to vector
  for (const auto& [rid, id] : t.ids_by_row()) {
    auto v = t.vectors.find(id);
    // Checks the premise of the test: the compacted table has none of the deleted rows left, so
    // `live` is made up of survivors only.
    ASSERT_NE(id % 5, 0);
    if (v != t.vectors.end()) live[rid] = &v->second;
  }
  EXPECT_EQ(index->num_rows(), live.size());
  // Id 100 is among the deleted rows but still serves as a probe, because its vector is kept in
  // `t.vectors`. The row itself must not be in any answer.
  expect_brute_force_answers(*index, live, t.vectors);
}

// A vector index entry that older writers left without details (some without their file list or
// coverage either) opens as the vector index it is, and every maintenance of the table keeps it
// as one: a compaction remaps it, an optimize merges the new rows into it, a commit works out
// its coverage, and its statistics name its kind. Searching every partition of the index that
// results equals brute force over the rows it holds.
TEST(VectorIndexRemapTest, AnEntryWithoutDetailsIsMaintainedAsTheVectorIndexItOpensAs) {
  struct Case {
    std::string label;
    bool pq;        // IVF_PQ, else IVF_FLAT
    bool details;   // the entry as written; else as older writers left it, and then:
    bool files;     // it still lists its files
    bool coverage;  // it still lists the fragments it covers
    std::string op;
  };
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const std::vector<Case> cases = {
      {"as written, compaction", false, true, true, true, "compaction"},
      {"no details, compaction", false, false, true, true, "compaction"},
      {"pq, no details, compaction", true, false, true, true, "compaction"},
      {"no details or files, compaction", false, false, false, true, "compaction"},
      {"no details, files or coverage, compaction", false, false, false, false, "compaction"},
      {"as written, optimize", false, true, true, true, "optimize"},
      {"no details, optimize", false, false, true, true, "optimize"},
      {"no details or files, optimize", false, false, false, true, "optimize"},
      {"no details, files or coverage, append", false, false, false, false, "append"},
  };
  // Each case runs in a lambda called on the spot. A failed ASSERT, or the plain returns below,
  // then ends this case only and the others still run.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.label);
    Table t;
    t.append(0, 1200, 11);
    const auto entry = build(t, "v", params(c.pq ? std::vector<index::BuildStage>{ivf(4), pq}
                                                 : std::vector<index::BuildStage>{ivf(4)}));
    ASSERT_OK_AND_ASSIGN(auto deleted, delete_rows(t.dataset, "id % 5 = 0"));
    t.dataset = deleted.new_dataset;
    // Rows no entry covers yet, for an optimize to merge in or a commit to leave uncovered.
    if (c.op != "compaction") t.append(1200, 300, 12);
    // Done after the delete and the append, so that the version in the older form is the newest
    // one, and the operation under test starts from it.
    if (!c.details) rewrite_as_older_writer(t, "v", c.files, c.coverage);
    const std::string kind = c.pq ? "IVF_PQ" : "IVF_FLAT";
    // Only asked when the entry still records its coverage.
    if (c.coverage) {
      ASSERT_OK_AND_ASSIGN(auto stats, dsindex::index_statistics(t.dataset, "v"));
      EXPECT_EQ(dsindex::stated_index_type(stats), kind) << stats;
    }

    if (c.op == "compaction") {
      ASSERT_OK(optimize::compact_dataset(t.dataset, optimize::CompactionSettings{}));
    } else if (c.op == "optimize") {
      IndexOptimizeOptions options;
      options.merge_all = true;
      ASSERT_OK(dsindex::optimize_indices(t.dataset, options));
    } else {
      // Any further commit should do to restore the coverage. The entry keeps its uuid, as the
      // index is not rewritten, and its bitmap must be the original one: the rows appended since
      // the build are not in the index and may not be claimed as covered.
      t.append(1500, 100, 13);
      const auto entries = entries_named(*t.dataset, "v");
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].uuid, entry.uuid);
      ASSERT_TRUE(entries[0].fragment_bitmap);
      EXPECT_EQ(*entries[0].fragment_bitmap, *entry.fragment_bitmap);
      ASSERT_OK_AND_ASSIGN(auto stats, dsindex::index_statistics(t.dataset, "v"));
      EXPECT_EQ(dsindex::stated_index_type(stats), kind) << stats;
      return;
    }
    const auto entries = entries_named(*t.dataset, "v");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].uuid, entry.uuid);
    ASSERT_TRUE(entries[0].fragment_bitmap);
    // All present fragments must be covered. After a compaction that takes the new fragment ids in
    // place of the old ones, after an optimize the appended fragments as well.
    for (const auto& f : *t.dataset->manifest().fragments) {
      EXPECT_TRUE(entries[0].fragment_bitmap->contains(static_cast<uint32_t>(f.id))) << f.id;
    }
    ASSERT_OK_AND_ASSIGN(auto stats, dsindex::index_statistics(t.dataset, "v"));
    EXPECT_EQ(dsindex::stated_index_type(stats), kind) << stats;
    auto index = open_entry(*t.dataset, entries[0]);
    EXPECT_EQ(index->index_type_name(), kind);
    if (c.op == "compaction") {
      std::map<uint64_t, const std::vector<float>*> live;  // row id now to vector
      for (const auto& [rid, id] : t.ids_by_row()) {
        auto v = t.vectors.find(id);
        if (v != t.vectors.end()) live[rid] = &v->second;
      }
      EXPECT_EQ(index->num_rows(), live.size());
      // Product quantization gives approximate distances, so only flat storage can be held to the
      // exact answer. For PQ the row count and the kind have to do.
      if (!c.pq) expect_brute_force_answers(*index, live, t.vectors);
    }
    if (c.pq) return;
    // Through the table, every partition probed, the index answers as the exact search does.
    for (int64_t probe : std::vector<int64_t>{3, 777, c.op == "optimize" ? 1301 : 1101}) {
      std::vector<std::vector<int64_t>> answers;
      // The first pass goes through the index and the second scans the vectors themselves, so
      // `answers[0]` is compared with an exact search over the same table.
      for (bool use_index : {true, false}) {
        scan::ScanRequest r;
        r.columns = {"id"};
        ASSERT_OK(scan::set_vector_query(r, *t.dataset, "vec",
                                         index::make_values(t.vectors.at(probe)), 10));
        // The index has four partitions and all are probed, so with flat storage no neighbour can
        // be missed.
        r.nearest->minimum_nprobes = 4;
        r.nearest->use_index = use_index;
        ASSERT_OK_AND_ASSIGN(auto found, scan::scan_all(t.dataset, r));
        const auto& ids = found.column_by_name("id")->as<arrow::Int64Array>();
        std::vector<int64_t> got(ids.values().begin(), ids.values().end());
        // Sorted by id because only the set of the ten rows matters, not the order in which the
        // two ways return them.
        std::sort(got.begin(), got.end());
        answers.push_back(std::move(got));
      }
      EXPECT_EQ(answers[0].size(), 10u);
      EXPECT_EQ(answers[0], answers[1]) << "probe " << probe;
    }
  }();
}

}  // namespace
}  // namespace torvo
