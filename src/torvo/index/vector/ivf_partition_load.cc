// Loads of an IVF index's partitions: their stored rows, the graph of each, and what is kept of
// them in the index cache.
#include "torvo/index/vector/ivf_index.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "torvo/index/vector/ivf_index_internal.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/rabitq_storage.h"

namespace torvo::index {

namespace layout = ivf_layout;
using namespace ivf_detail;

namespace {

uint64_t graph_bytes(const HNSW& graph) {
  uint64_t total = sizeof(HNSW);
  for (uint32_t i = 0; i < graph.node_count(); ++i) {
    const auto& n = graph.node(i);
    for (const auto& r : n.ranked) total += r.capacity() * sizeof(ScoredNode) + sizeof(r);
    for (const auto& ids : n.ids) {
      if (ids) total += ids->capacity() * sizeof(uint32_t) + 32;
    }
  }
  return total;
}

}  // namespace

Result<std::shared_ptr<const IvfPartition>> IvfIndex::read_partition(size_t id) const {
  auto entry = std::make_shared<IvfPartition>();
  if (is_legacy()) {
    TRY_ASSIGN(auto part,
               legacy::LegacyPqPartition::load(*legacy_reader_, *legacy_quantizer_,
                                               ivf_.offsets[id], ivf_.lengths[id],
                                               legacy_reuse_.get()));
    entry->bytes = part.deep_size();
    entry->legacy = std::make_shared<const legacy::LegacyPqPartition>(std::move(part));
    return std::shared_ptr<const IvfPartition>(std::move(entry));
  }
  TRY(check_stored_partition(id));
  // The flat sub-index keeps nothing of its rows in index.idx, so only the graph's are read.
  // The graph is read before the quantized storage in both layouts, so an older IVF_HNSW file
  // and a current one report the same fault first when both are damaged. An older file's
  // partition is loaded as every other partition (graph and storage of this one IVF index),
  // not as a sub-index object of its own: the IVF index answers the operations of both, with
  // the graph's texts ("HNSW(max_layers: N)", its statistics) given from the graph.
  if (sub_index_ == SubIndexType::kHnsw) {
    if (legacy_index_file_ && sub_index_metadata_.empty()) {
      return fail(TorvoError::index("No partition metadata found"));
    }
    if (id >= ivf_.lengths.size() || id >= sub_index_metadata_.size()) {
      return fail(TorvoError::index("partition " + std::to_string(id) + " has no entry in " +
                                    std::string(layout::kIndexFile)));
    }
    const uint64_t start = ivf_.offsets[id], len = ivf_.lengths[id];
    const arrow::SchemaRef& stored = legacy_index_file_ ? HNSW::schema() : reader_->schema();
    arrow::Metadata md = stored->metadata();
    md[std::string(layout::kHnswKey)] = sub_index_metadata_[id];
    auto schema = std::make_shared<const arrow::Schema>(stored->with_metadata(md));
    arrow::RecordBatch rows = arrow::RecordBatch::make_empty(schema);
    if (len > 0) {
      TRY_ASSIGN(auto read, legacy_index_file_ ? legacy_index_file_->read_range(start, start + len)
                                               : reader_->read_range(start, start + len));
      if (static_cast<uint64_t>(read.num_rows()) != len) {
        return fail(TorvoError::io("partition " + std::to_string(id) + " of " +
                                   std::string(layout::kIndexFile) + ": read " +
                                   std::to_string(read.num_rows()) + " of " +
                                   std::to_string(len) + " rows"));
      }
      TRY_ASSIGN(rows, arrow::RecordBatch::make(schema, read.columns()));
    }
    TRY_ASSIGN(HNSW graph, HNSW::load(rows));
    entry->graph = std::make_shared<const HNSW>(std::move(graph));
  }
  TRY_ASSIGN(const uint64_t graph_storage_bytes, read_partition_storage(id, *entry));
  TRY(finish_partition(id, *entry, graph_storage_bytes));
  return std::shared_ptr<const IvfPartition>(std::move(entry));
}

Result<void> IvfIndex::check_stored_partition(size_t id) const {
  const size_t stored = storage_.ivf().lengths.size();
  if (id >= stored) {
    return fail(TorvoError::index("partition id " + std::to_string(id) + " is out of range of " +
                                  std::to_string(stored) + " partitions of " +
                                  std::string(layout::kAuxiliaryFile)));
  }
  return {};
}

Result<uint64_t> IvfIndex::read_partition_storage(size_t id, IvfPartition& entry) const {
  TRY_ASSIGN(const arrow::RecordBatch stored, storage_.read_partition(id));
  TRY_ASSIGN(entry.rows, storage_.remap_rows(stored, false));
  uint64_t graph_storage_bytes = 0;
  if (sub_index_ == SubIndexType::kHnsw && storage_.remaps_rows()) {
    // The graph names its nodes by their positions among the stored rows: its storage keeps a
    // slot for every one, the removed ones left to the search to pass over.
    TRY_ASSIGN(const arrow::RecordBatch kept, storage_.remap_rows(stored, true));
    const auto* ids = kept.num_rows() > 0 ? kept.column_by_name(layout::kRowIdColumn)
                                                ->try_as<arrow::UInt64Array>()
                                          : nullptr;
    for (int64_t i = 0; ids != nullptr && i < ids->length(); ++i) {
      if (ids->value(i) == FragReuseIndex::kRemovedRow) ++entry.removed;
    }
    graph_storage_bytes = static_cast<uint64_t>(kept.memory_size());
    TRY_ASSIGN(entry.storage, storage_.make_storage(kept));
  } else {
    TRY_ASSIGN(entry.storage, storage_.make_storage(entry.rows));
  }
  return graph_storage_bytes;
}

Result<void> IvfIndex::finish_partition(size_t id, IvfPartition& entry,
                                        uint64_t graph_storage_bytes) const {
  if (entry.graph && entry.graph->node_count() > entry.storage->vector_count()) {
    return fail(TorvoError::index("partition " + std::to_string(id) + ": the graph has " +
                                  std::to_string(entry.graph->node_count()) + " nodes over " +
                                  std::to_string(entry.storage->vector_count()) +
                                  " stored vectors"));
  }
  entry.bytes = static_cast<uint64_t>(entry.rows.memory_size()) + graph_storage_bytes +
                (entry.graph ? graph_bytes(*entry.graph) : 0);
  // Storages that copy their codes hold them a second time.
  if (storage_.kind() == StorageKind::kPq) entry.bytes *= 2;
  // A RaBitQ partition weighs its rotation too: every search of it rotates the query by it.
  if (const auto* rq = dynamic_cast<const RabitQuantizationStorage*>(entry.storage.get())) {
    const RabitQuantizer& q = rq->quantizer();
    if (q.rotate_mat) entry.bytes += static_cast<uint64_t>(q.rotate_mat->memory_size());
    if (q.fast_rotation_signs) entry.bytes += q.fast_rotation_signs->size();
  }
  // Residual codes (L2 and cosine) keep the partition's half of the split table with them.
  const bool residual_pq =
      distance_type_ == DistanceType::kL2 || distance_type_ == DistanceType::kCosine;
  // Without the partition's centroid row the search takes the path of unsplit tables, which
  // reports the missing row.
  const std::span<const float> centroid =
      ivf_.centroids ? centroid_row(*ivf_.centroids, id, dimension_) : std::span<const float>();
  if (residual_pq && splits_pq_tables() && !centroid.empty()) {
    const auto* pq = dynamic_cast<const ProductQuantizationStorage*>(entry.storage.get());
    if (pq && pq->quantizer().splits_tables() && pq->quantizer().dimension == dimension_) {
      entry.pq_centroid_terms = pq->quantizer().centroid_terms(centroid);
      entry.bytes += entry.pq_centroid_terms.size() * sizeof(float);
    }
  }
  return {};
}

Result<std::shared_ptr<const IvfPartition>> IvfIndex::load_partition(
    size_t id, bool write_cache, IndexSearchMetrics* metrics) const {
  if (pq_only_) return fail(only_for_ivf());
  const std::string key = "ivf-" + std::to_string(id);
  if (auto hit = index_cache_->get<IvfPartition>(key)) return hit;
  if (metrics) metrics->add_part_loaded();
  const size_t n = total_partitions();
  if (id >= n) {
    return fail(TorvoError::index("partition id " + std::to_string(id) + " is out of range of " +
                                  std::to_string(n) + " partitions"));
  }
  // A plain lock per partition, held across the read: reads here are blocking calls, so a
  // second search of the partition waits on the lock rather than reading it again, then finds
  // it cached. One cache entry type serves every sub-index and quantizer: the entry is built by
  // this index, and the index's own key prefix keeps it apart from another index's.
  std::lock_guard lock(partition_locks_[id]);
  if (auto hit = index_cache_->get<IvfPartition>(key)) return hit;
  TRY_ASSIGN(auto entry, read_partition(id));
  if (write_cache) index_cache_->insert(key, entry);
  return entry;
}

// The partition's rows as one batch: they are loaded whole to be searched, so a stream of one
// item would add only a wrapper.
Result<arrow::RecordBatch> IvfIndex::partition_reader(size_t id, bool with_vector,
                                                      IndexSearchMetrics* metrics) const {
  TRY_ASSIGN(auto entry, load_partition(id, false, metrics));
  if (entry->legacy) return entry->legacy->to_batch(with_vector);
  // Under a fragment-reuse index the rows carry the row ids a search of the partition reports,
  // and the rows compaction removed are left out.
  const arrow::RecordBatch& rows = entry->rows;
  if (with_vector) return rows;
  auto column = rows.schema()->find_index(layout::kRowIdColumn);
  if (!column) return fail(TorvoError::arrow("Schema error: no field named _rowid"));
  return rows.project({*column});
}

Result<void> IvfIndex::prewarm() const {
  if (pq_only_) return {};  // nothing of a PQ index alone is read ahead of a search
  const size_t n = total_partitions();
  // Each load in flight is a thread of its own here, not a task interleaved on the caller's, so
  // "no limit" (io_parallelism 0) is the machine's thread count rather than one thread per
  // partition (thousands for a large index). A failure stops new loads; the ones in flight are
  // waited for, since a thread cannot be abandoned, and the first error is reported.
  const size_t unlimited = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t workers = std::max<size_t>(
      1, std::min<size_t>(io_parallelism_ == 0 ? unlimited : io_parallelism_, n));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<TorvoError> error;
  auto run = [&] {
    while (!failed.load()) {
      const size_t id = next.fetch_add(1);
      if (id >= n) return;
      auto loaded = load_partition(id, true, nullptr);
      if (!loaded) {
        std::lock_guard lock(error_mutex);
        if (!error) error = loaded.error();
        failed = true;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  if (error) return fail(std::move(*error));
  return {};
}

// Answered rather than refused for every layout: the manifest migration asks each index whose
// entry lacks a fragment bitmap for it, and a vector index's answer is plain from its row ids.
Result<RoaringBitmap> IvfIndex::calculate_included_frags() const {
  RoaringBitmap out;
  if (pq_only_) return out;  // a PQ index alone holds no partition
  // Partitions of a graph are read through their stored rows as any other: the fragments they
  // cover do not depend on the sub-index.
  for (size_t p = 0; p < total_partitions(); ++p) {
    TRY_ASSIGN(auto entry, load_partition(p, false, nullptr));
    if (entry->legacy) {
      out |= entry->legacy->included_frags();
      continue;
    }
    if (entry->rows.num_rows() == 0) continue;
    const auto ids = entry->rows.column_by_name(layout::kRowIdColumn);
    const auto* values = ids ? ids->try_as<arrow::UInt64Array>() : nullptr;
    if (values == nullptr) {
      return fail(TorvoError::index("partition " + std::to_string(p) + " has no _rowid column"));
    }
    for (int64_t i = 0; i < values->length(); ++i) {
      out.add(static_cast<uint32_t>(values->value(i) >> 32));
    }
  }
  return out;
}

}  // namespace torvo::index
