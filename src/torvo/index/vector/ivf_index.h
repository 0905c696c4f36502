// An opened IVF vector index: the IVF model of index.idx, the quantized storage of auxiliary.idx,
// and the partitions, loaded on demand through the index cache and searched one at a time.
//
//   TRY_ASSIGN(auto index, IvfIndex::open(store, uuid, SubIndexType::kHnsw, StorageKind::kPq,
//                                         nullptr, cache.with_key_prefix(uuid)));
//   TRY_ASSIGN(auto ranked, index->find_partitions(query));          // nearest partitions
//   for (uint32_t p : ranked.first) {
//     TRY_ASSIGN(auto hits, index->search_in_partition(p, query, prefilter, &metrics));
//   }
//
// One implementation serves every (sub-index, storage) pair: the pair decides the stored columns,
// the residual rule and whether a graph or a scan searches a partition.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/index/index_store.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/scalar_index.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/ivf.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/index/vector/legacy_storage.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/storage.h"
#include "torvo/index/vector/storage_metadata.h"

namespace torvo::index {

class CandidateHeap;

// The k x refine_factor nearest candidates found so far by the searches of one query's
// partitions, shared by searches running on several threads at once. A search passes over every
// row farther than the largest held (a tie is kept) and adds its own hits when it is done. A row
// passed over has at least k x refine_factor found rows before it, so the query's merged answer
// (nearest first, ties by row id) is the same whatever the searches' order.
class SharedCandidates {
 public:
  explicit SharedCandidates(uint64_t cap) : cap_(cap) {}
  // The distance_key of the largest held once `cap` are held; above every key until then.
  int64_t bound() const { return bound_.load(std::memory_order_relaxed); }
  // Adds the hits ("_distance", "_rowid").
  void add(const arrow::RecordBatch& hits);

 private:
  std::mutex mu_;
  uint64_t cap_;
  std::vector<std::pair<int32_t, uint64_t>> held_;  // a max-heap by (distance key, row id)
  std::atomic<int64_t> bound_{std::numeric_limits<int64_t>::max()};
};

// A nearest-neighbour query of one vector column.
struct VectorQuery {
  std::string column;
  arrow::ArrayRef key;  // the query vector: dimension-many values
  size_t k = 10;
  std::optional<float> lower_bound;
  std::optional<float> upper_bound;
  size_t minimum_nprobes = 20;
  std::optional<size_t> maximum_nprobes;
  std::optional<size_t> ef;
  std::optional<uint32_t> refine_factor;
  std::optional<DistanceType> metric_type;
  bool use_index = true;
  // Distance from the query to the searched partition's centroid (RaBitQ scores with it);
  // computed from the centroid when absent.
  std::optional<float> dist_q_c;
};

// How the vectors of the partitions are kept.
enum class StorageKind : uint8_t { kFlatFloat, kFlatBin, kPq, kSq, kRq };
// The quantizer kind of an index type: 0 "FLAT", 1 "PQ", 2 "SQ", 3 "RQ".
enum class QuantizerKind : uint8_t { kFlat = 0, kPq = 1, kSq = 2, kRq = 3 };
QuantizerKind quantizer_kind(StorageKind kind);
std::string_view quantizer_kind_name(QuantizerKind kind);
// "IVF_" or "IVF_HNSW_", then the quantizer's name: "IVF_PQ", "IVF_HNSW_SQ", ...
std::string ivf_index_type_name(SubIndexType sub_index, QuantizerKind quantizer);
// 101 IVF_FLAT, 102 IVF_SQ, 103 IVF_PQ, 104 IVF_HNSW_SQ, 105 IVF_HNSW_PQ, 106 IVF_HNSW_FLAT,
// 107 IVF_RQ; 0 for a pair that has no number.
uint32_t ivf_index_type_number(SubIndexType sub_index, StorageKind storage);

// The "torvo:index" record of index.idx.
struct IvfIndexMetadata {
  std::string type;
  std::string distance_type;
};
// A JSON object with string members "type" and "distance_type" (others ignored), or the array
// of those two strings.
Result<IvfIndexMetadata> parse_ivf_index_metadata(std::string_view text);
// The IVF model an index file keeps in its global buffer `number`, from that buffer's bytes.
Result<IvfModel> decode_ivf_model(std::span<const uint8_t> bytes, uint32_t number);
// The pair an index type name and the column's vector element type choose. `column_type`, the
// column's whole type, is what a refusal names (the element type when it is not given).
// This is the one parse of an IVF type name: no enumeration of the supported types is parsed from
// the text first, since the name alone cannot choose between the flat and the binary flat
// storage (the element type does), and a second table of the same names could drift from this.
Result<std::pair<SubIndexType, StorageKind>> ivf_pair_for(
    std::string_view type, const arrow::DataType& element_type,
    const arrow::DataType* column_type = nullptr);

// The vectors of one loaded partition and, for the HNSW sub-index, its graph. One type for
// every (sub-index, quantizer) pair, cached under the index's own key prefix: one index holds
// one pair, so no two pairs ever meet under a key.
struct IvfPartition {
  std::shared_ptr<const HNSW> graph;  // null for the flat sub-index
  std::shared_ptr<const VectorStorage> storage;
  // The partition's rows of auxiliary.idx, under a fragment-reuse index remapped: the rows
  // compaction removed left out, the others under their new ids (codes in the stored layout).
  arrow::RecordBatch rows;
  // Slots the storage keeps for rows compaction removed (HNSW only: the graph names its nodes by
  // position); they answer FragReuseIndex::kRemovedRow and no search returns them.
  uint64_t removed = 0;
  // A partition of an index.idx of the older single-file layout (no storage, no rows).
  std::shared_ptr<const legacy::LegacyPqPartition> legacy;
  // The partition's half of the split PQ distance table (ProductQuantizer::centroid_terms of
  // its centroid) when its flat search scores residual codes through split tables; else empty.
  std::vector<float> pq_centroid_terms;
  uint64_t bytes = 0;  // what the entry holds, as the cache weighs it

  uint64_t deep_size_within(DeepSizeContext&) const { return bytes; }
  static uint64_t cache_entry_size(const IvfPartition& p) { return 64 + p.bytes; }
  // "PartitionEntry { index: HNSW(max_layers: 3), storage: ... }", for diagnostics; the flat
  // sub-index shows as "FlatIndex".
  std::string debug_string() const;
};

// auxiliary.idx opened: its distance type, its IVF model (where each partition's rows lie) and
// the quantizer's stored state.
class IvfQuantizationStorage {
 public:
  static Result<IvfQuantizationStorage> open(std::shared_ptr<const IndexFileReader> reader,
                                             StorageKind kind,
                                             std::shared_ptr<const FragReuseIndex> frag_reuse);
  // auxiliary.idx of the older two-file layout, a legacy data file: "torvo:index" names the
  // distance, "torvo:ivf" the byte position of the Ivf record, "torvo:pq" or "torvo:sq" the
  // quantizer (the PQ codebook a framed Tensor record at its codebook_position).
  static Result<IvfQuantizationStorage> open_legacy(
      std::shared_ptr<const LegacyFileReader> reader, StorageKind kind,
      std::shared_ptr<const FragReuseIndex> frag_reuse);

  StorageKind kind() const { return kind_; }
  DistanceType distance_type() const { return distance_type_; }
  const IvfModel& ivf() const { return ivf_; }
  uint64_t num_rows() const;
  // Fails unless the partitions, between them, hold each of the file's rows exactly once. The
  // open checks only that each lies within the file; a rewrite that reads every partition to
  // carry the rows over checks this first, or rows outside every partition would be dropped.
  Result<void> check_partitions_cover_rows() const;
  // The stored rows of one partition; REQUIRES: id < ivf().num_partitions().
  Result<arrow::RecordBatch> read_partition(size_t id) const;
  // The partition's storage over rows remap_rows gave (it applies no remap of its own).
  Result<std::shared_ptr<const VectorStorage>> make_storage(const arrow::RecordBatch& rows) const;
  // A partition's stored rows passed through the fragment-reuse index (as they are without one):
  // row ids renamed, and the rows compaction removed left out or, with keep_positions, kept in
  // place under FragReuseIndex::kRemovedRow. The codes stay in the stored layout.
  Result<arrow::RecordBatch> remap_rows(const arrow::RecordBatch& stored,
                                        bool keep_positions) const;
  bool remaps_rows() const { return frag_reuse_ != nullptr; }
  // Stored rows with their codes in row-major order (transposed PQ and packed RaBitQ codes
  // undone), and such rows laid out as stored again.
  Result<arrow::RecordBatch> row_major_rows(const arrow::RecordBatch& stored) const;
  Result<arrow::RecordBatch> stored_layout_rows(const arrow::RecordBatch& row_major) const;

  // The legacy data file of the older layout; null otherwise.
  const std::shared_ptr<const LegacyFileReader>& legacy_file() const { return legacy_reader_; }
  const FlatMetadata& flat_metadata() const { return flat_; }
  const ProductQuantizationMetadata& pq_metadata() const { return pq_; }
  const ScalarQuantizer& sq_metadata() const { return sq_; }
  const RabitQuantizer& rq_metadata() const { return rq_; }
  // The quantizer's stored record as JSON text (the codebook left out).
  std::string metadata_json() const;
  // "IvfQuantizationStorage { reader: ..., distance_type: l2, metadata: ..., ivf: IvfModel {
  // ... }, frag_reuse_index: None }", for diagnostics.
  std::string debug_string() const;

 private:
  std::shared_ptr<const IndexFileReader> reader_;
  std::shared_ptr<const LegacyFileReader> legacy_reader_;  // instead of reader_
  StorageKind kind_ = StorageKind::kFlatFloat;
  DistanceType distance_type_ = DistanceType::kL2;
  IvfModel ivf_;
  FlatMetadata flat_;
  ProductQuantizationMetadata pq_;
  ScalarQuantizer sq_;
  RabitQuantizer rq_;
  std::shared_ptr<const FragReuseIndex> frag_reuse_;
};

// One type for the current layout and both older ones (`open_legacy`, `open_legacy_hnsw`):
// they differ only in how a partition is read and what its rows hold, and every search, merge
// and remap above goes through the same partitions.
//
// The index offers no whole-index search, no loading as a sub-index of the older layout, no
// remap in place, no sub_index_batches and no stored_row_ids: the searches rank partitions
// and search them one by one, older layouts open through open_legacy and open_legacy_hnsw,
// remaps rewrite the index through the maintenance path, and the stored rows (row ids with
// them) are read a partition at a time through partition_reader, as only a sub-index object
// holds one batch set of its own and only an older IVF_HNSW index a list of row ids. Without
// those operations there is nothing to refuse with their texts. Fragment coverage it does
// offer (calculate_included_frags, every partition read) rather than refuse: the commit path
// recomputes from the index itself the coverage of an entry whose own record of it cannot be
// trusted (recompute_index_coverage), vector entries as well as scalar ones, and a refusal
// would fail that commit.
class IvfIndex {
 public:
  // Opens index.idx and auxiliary.idx of `store` (reads metadata and global buffers, no
  // partition). `index_cache` is the handle scoped to this index; the index holds it weakly.
  static Result<std::shared_ptr<const IvfIndex>> open(std::shared_ptr<IndexStore> store,
                                                      std::string uuid, SubIndexType sub_index,
                                                      StorageKind storage,
                                                      std::shared_ptr<const FragReuseIndex> reuse,
                                                      const TorvoCache& index_cache,
                                                      uint64_t io_parallelism = 16);

  // Opens an index.idx of the older single-file layout, an IVF stage over a PQ stage: the
  // description at the file's tail is read here, the partitions' blocks on demand. A PQ stage
  // alone opens as a PQ index (is_pq_only()).
  static Result<std::shared_ptr<const IvfIndex>> open_legacy(
      std::shared_ptr<io::RangeReader> reader, std::string uuid,
      std::shared_ptr<const FragReuseIndex> reuse, const TorvoCache& index_cache,
      uint64_t io_parallelism = 16);

  // Opens the older two-file IVF_HNSW layout ("IVF_HNSW_PQ" or "IVF_HNSW_SQ"), both files legacy
  // data files: index.idx holds every partition's graph rows back to back, its Ivf record (at
  // the byte position "torvo:ivf" names) the centroids and each partition's row range, and
  // "torvo:ivf:partition" a JSON array of one graph description per partition.
  static Result<std::shared_ptr<const IvfIndex>> open_legacy_hnsw(
      std::shared_ptr<const LegacyFileReader> index_file,
      std::shared_ptr<const LegacyFileReader> auxiliary_file, std::string uuid, std::string uri,
      std::shared_ptr<const FragReuseIndex> reuse, const TorvoCache& index_cache,
      uint64_t io_parallelism = 16);
  // An index of the older layout, whose partitions are legacy_partition()s of its one file.
  bool is_legacy() const { return legacy_quantizer_.has_value(); }
  // An index of the older two-file IVF_HNSW layout; it searches, merges and remaps as the
  // current layout does, only its files are read differently.
  bool is_legacy_hnsw() const { return legacy_index_file_ != nullptr; }
  // A PQ index of the older layout without an IVF stage: one partition counted, no rows, its
  // statistics those of the quantizer; every partition read or search, and the ranking of
  // partitions, fails "not implemented: only for IVF". It is also is_legacy().
  bool is_pq_only() const { return pq_only_; }
  // REQUIRES: is_legacy(). The older layout's stored codebook, which its own partition reads
  // and searches decode with; it is not offered as the index's quantizer (the current layout
  // rebuilds that from its storage metadata, the older one has none).
  const legacy::LegacyPqQuantizer& legacy_quantizer() const { return *legacy_quantizer_; }
  const std::string& legacy_index_name() const { return legacy_name_; }
  // The partition as stored (row ids before any fragment-reuse remap), not cached.
  Result<legacy::LegacyPqPartition> read_legacy_partition(size_t id) const;

  const std::string& uuid() const { return uuid_; }
  const std::string& uri() const { return uri_; }
  SubIndexType sub_index_type() const { return sub_index_; }
  StorageKind storage_kind() const { return is_legacy() ? StorageKind::kPq : storage_.kind(); }
  // 100 (a vector index of no IVF kind) for a PQ index alone.
  uint32_t index_type_number() const {
    return pq_only_ ? 100 : ivf_index_type_number(sub_index_, storage_kind());
  }
  std::string index_type_name() const {
    return ivf_index_type_name(sub_index_, quantizer_kind(storage_kind()));
  }
  // The (sub-index, quantizer) pair; an IVF index of the older layout has no such pair to give
  // (its partitions are PQ codes of one stored codebook, not sub-indexes), a PQ index alone does.
  Result<std::pair<SubIndexType, QuantizerKind>> component_kinds() const {
    if (is_legacy() && !pq_only_) {
      return fail(TorvoError::not_supported("not implemented: only for v2 IVFIndex"));
    }
    return std::pair{sub_index_, quantizer_kind(storage_kind())};
  }
  DistanceType distance_type() const { return distance_type_; }
  // A PQ-only index answers its (empty) model here and in the partition counts below instead of
  // failing "only for IVF" as its rankings and partition loads do: these are plain reads of what
  // the open found, which size estimates and maintenance take without first asking the layout,
  // and for a PQ-only index the answer (no centroids, no stored partition rows) is true.
  const IvfModel& ivf_model() const { return ivf_; }
  const IvfQuantizationStorage& storage() const { return storage_; }
  const std::vector<std::string>& sub_index_metadata() const { return sub_index_metadata_; }
  size_t dimension() const { return dimension_; }

  size_t total_partitions() const;
  // Rows of the partition in auxiliary.idx; 0 past the last partition.
  uint32_t partition_size(size_t id) const;
  // Indexed vectors (rows of auxiliary.idx).
  uint64_t num_rows() const;
  // About how many stored bytes a search of the listed partitions scores: their rows times the
  // width of one stored vector (its codes under a quantizer). Ids past the last partition count 0.
  uint64_t search_bytes(std::span<const uint32_t> ids) const;

  // The query's maximum_nprobes (else every) partitions nearest to its key, nearest first,
  // with their distances; cosine ranks the normalised key by L2.
  Result<std::pair<std::vector<uint32_t>, std::vector<float>>> find_partitions(
      const VectorQuery& query) const;
  // The partition, from the cache or read from both files (once however many ask at once).
  Result<std::shared_ptr<const IvfPartition>> load_partition(size_t id, bool write_cache,
                                                             IndexSearchMetrics* metrics) const;
  // A whole graph file of the older two-file IVF_HNSW layout as a partition, over the quantized
  // rows of partition 0 of auxiliary.idx and under partition 0's graph description: the file's
  // rows are read whole, whatever `offset` and `length` say. The index is left as it is and
  // nothing is cached. Only is_legacy_hnsw() indexes load this way.
  Result<std::shared_ptr<const IvfPartition>> load_from_reader(
      std::shared_ptr<io::RangeReader> reader, uint64_t offset, uint64_t length) const;
  // The graph columns such a load reads: "__vector_id" (UInt32), then "__neighbors" (a list of
  // UInt32), no metadata.
  static Result<Schema> legacy_hnsw_graph_projection();
  // The k x refine_factor nearest rows of the partition: "_distance", "_rowid"; a NaN distance
  // is never among them. The prefilter is made ready here.
  Result<arrow::RecordBatch> search_in_partition(size_t id, const VectorQuery& query,
                                                 IndexPrefilter& prefilter,
                                                 IndexSearchMetrics* metrics) const;
  // The same search, leaving out the rows farther than the k x refine_factor nearest `shared`
  // holds (the searches of the query's other partitions, perhaps still running), and adding its
  // hits to `shared`.
  Result<arrow::RecordBatch> search_in_partition(size_t id, const VectorQuery& query,
                                                 IndexPrefilter& prefilter,
                                                 IndexSearchMetrics* metrics,
                                                 SharedCandidates* shared) const;
  // The k x refine_factor nearest rows over the listed partitions, searched in turn on this
  // thread, nearest first and ties by row id: the rows search_in_partition would give for each,
  // merged. One candidate heap serves every partition, so a later partition only keeps the rows
  // that beat the k-th distance found so far. `centroid_distances` (as find_partitions ranks the
  // partitions; may be empty) stands for query.dist_q_c, partition by partition.
  Result<arrow::RecordBatch> search_partitions(std::span<const uint32_t> ids,
                                               std::span<const float> centroid_distances,
                                               const VectorQuery& query, IndexPrefilter& prefilter,
                                               IndexSearchMetrics* metrics) const;
  // The partition's stored rows (only "_rowid" unless with_vector); the cache is left as is.
  Result<arrow::RecordBatch> partition_reader(size_t id, bool with_vector,
                                              IndexSearchMetrics* metrics) const;
  // Loads every partition into the cache, at most io_parallelism at once.
  Result<void> prewarm() const;
  // The fragments whose rows the partitions hold (row ids as a search reports them), the
  // partitions read in turn and the cache left as is.
  Result<RoaringBitmap> calculate_included_frags() const;
  // JSON text, members sorted by name.
  Result<std::string> statistics() const;

  IvfIndex(const IvfIndex&) = delete;
  IvfIndex& operator=(const IvfIndex&) = delete;
  ~IvfIndex();

  uint64_t deep_size_within(DeepSizeContext&) const;

  // "IVFIndex { uri: ..., uuid: ..., ivf: ..., ..., _marker: <the pair's type name> }", for
  // diagnostics: every field in declaration order; the cache is shown as its weak handle, never
  // followed, and each partition lock as free or held without waiting for it.
  std::string debug_string() const;

 private:
  IvfIndex();
  Result<std::shared_ptr<const IvfPartition>> read_partition(size_t id) const;
  // The partition's rows of auxiliary.idx into entry.rows and its storage into entry.storage (a
  // slot kept for every removed row under the HNSW sub-index); the bytes of the kept rows that
  // storage holds beside entry.rows. The id is one check_stored_partition let through.
  Result<uint64_t> read_partition_storage(size_t id, IvfPartition& entry) const;
  // Refuses a partition id past the partitions of auxiliary.idx.
  Result<void> check_stored_partition(size_t id) const;
  // Checks the graph against the storage, weighs the entry and adds its split PQ table half.
  Result<void> finish_partition(size_t id, IvfPartition& entry, uint64_t graph_storage_bytes) const;
  // One query as the searches of its partitions share it: the prepared key, the rows wanted
  // (k x refine_factor) and, once built, the query's half of split PQ tables.
  struct PartitionQuery {
    const VectorQuery& query;
    arrow::ArrayRef key;
    uint64_t wanted;
    std::optional<float> dist_q_c;
    std::shared_ptr<const std::vector<float>>* pq_terms;  // may be null
  };
  Result<uint64_t> rows_wanted(const VectorQuery& query) const;
  // The key a partition's storage scores: the residual from its centroid where the storage
  // codes residuals; fills the query-to-centroid distance RaBitQ needs.
  Result<arrow::ArrayRef> partition_key(size_t id, const PartitionQuery& part,
                                        std::optional<float>& dist_q_c) const;
  // A flat partition's candidates, offered to `heap`.
  Result<void> search_flat_partition(size_t id, const IvfPartition& entry,
                                     const PartitionQuery& part, IndexPrefilter& prefilter,
                                     IndexSearchMetrics* metrics, CandidateHeap& heap) const;
  // The hits of a partition of the older layout or of the HNSW sub-index.
  Result<arrow::RecordBatch> search_other_partition(size_t id, const IvfPartition& entry,
                                                    const PartitionQuery& part,
                                                    IndexPrefilter& prefilter,
                                                    IndexSearchMetrics* metrics) const;
  // Whether partitions of this index are scored through split PQ tables (8-bit codes over a
  // Float32 codebook, flat sub-index).
  bool splits_pq_tables() const;
  // The key as this index's element type (Float32 or UInt8), checked against the dimension;
  // normalised under cosine.
  Result<arrow::ArrayRef> prepare_key(const arrow::Array& key) const;

  std::string uuid_;
  std::string uri_;
  SubIndexType sub_index_ = SubIndexType::kFlat;
  IvfModel ivf_;
  size_t dimension_ = 0;
  std::shared_ptr<const IndexFileReader> reader_;
  std::vector<std::string> sub_index_metadata_;
  IvfQuantizationStorage storage_;
  // One per partition (none for a model without partitions): a second load of a partition waits
  // for the first and then takes its entry from the cache. Thread mutexes, since a load reads its
  // partition on the calling thread and holds the lock until that read returns.
  std::unique_ptr<std::mutex[]> partition_locks_;
  DistanceType distance_type_ = DistanceType::kL2;
  std::optional<WeakTorvoCache> index_cache_;
  uint64_t io_parallelism_ = 16;
  std::optional<legacy::LegacyPqQuantizer> legacy_quantizer_;
  bool pq_only_ = false;
  std::string legacy_name_;
  std::shared_ptr<io::RangeReader> legacy_reader_;
  std::shared_ptr<const FragReuseIndex> legacy_reuse_;
  std::shared_ptr<const LegacyFileReader> legacy_index_file_;
  // The per-query halves of split PQ tables of the queries searched lately.
  struct QueryTables;
  std::unique_ptr<QueryTables> query_tables_;
};

// The flat sub-index search over one partition's storage: the k nearest rows that pass the
// prefilter and the range lower <= d < upper, in no particular order; NaN distances are never
// candidates. Counts every stored row as a comparison.
Result<arrow::RecordBatch> flat_search(const VectorStorage& storage, const arrow::Array& key,
                                       std::optional<float> dist_q_c, size_t k,
                                       std::optional<float> lower_bound,
                                       std::optional<float> upper_bound,
                                       const IndexPrefilter& prefilter, uint64_t* comparisons);

}  // namespace torvo::index
