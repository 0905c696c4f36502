// The search of an IVF index: the partitions nearest a query, and the scan of each.
#include "torvo/index/vector/ivf_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "torvo/index/vector/fields.h"
#include "torvo/index/vector/ivf_index_internal.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"
#include "platform/base/checked.h"

namespace torvo::index {

namespace layout = ivf_layout;
using arrow::TypeId;
using namespace ivf_detail;

// The `cap` nearest candidates offered, ordered by distance (the total order of distances),
// then by row id, so that the rows kept do not depend on the order in which they are offered:
// of candidates tied with the farthest one kept, the lower row id stays, not the one offered
// first (partitions are searched side by side, in no fixed order).
// Candidates are gathered up to twice `cap`, then cut to the `cap` nearest in one selection,
// whose largest becomes the bound that later candidates must come before: a constant cost per
// candidate where a heap of `cap` pays a sift of log(cap) steps for each one it admits.
// With `shared`, a candidate farther than the largest the query's other searches hold is passed
// over too.
class CandidateHeap {
 public:
  explicit CandidateHeap(size_t cap, const SharedCandidates* shared = nullptr)
      : cap_(cap), shared_(shared) {}
  // Whether offer(d, ...) may keep the candidate (a tie with the bound's distance is decided by
  // the row id).
  bool admits(float d) const {
    const int32_t key = distance_key(d);
    return cap_ != 0 && (shared_ == nullptr || key <= shared_->bound()) &&
           (!bounded_ || key <= bound_.key);
  }
  void offer(float d, uint64_t row) {
    if (cap_ == 0) return;
    const Item item{distance_key(d), d, row};
    if (shared_ != nullptr && item.key > shared_->bound()) return;
    if (bounded_ && !before(item, bound_)) return;
    items_.push_back(item);
    if (items_.size() >= cap_ && items_.size() - cap_ >= cap_) cut();  // twice cap, unbounded
  }
  // The candidates in no particular order.
  Result<arrow::RecordBatch> finish() {
    if (items_.size() > cap_) cut();
    return to_batch(items_);
  }
  // The candidates nearest first.
  Result<arrow::RecordBatch> finish_sorted() {
    if (items_.size() > cap_) cut();
    std::sort(items_.begin(), items_.end(), before);
    return to_batch(items_);
  }

 private:
  struct Item {
    int32_t key;  // distance_key(d), worked out once
    float d;
    uint64_t row;
  };
  static bool before(const Item& a, const Item& b) {
    return a.key < b.key || (a.key == b.key && a.row < b.row);
  }
  // Keeps the `cap` nearest; the farthest of them bounds what may still be kept.
  void cut() {
    const auto last = items_.begin() + static_cast<std::ptrdiff_t>(cap_ - 1);
    std::nth_element(items_.begin(), last, items_.end(), before);
    items_.resize(cap_);
    bound_ = items_.back();
    bounded_ = true;
  }
  static Result<arrow::RecordBatch> to_batch(const std::vector<Item>& items) {
    std::vector<float> d;
    std::vector<uint64_t> r;
    d.reserve(items.size());
    r.reserve(items.size());
    for (const auto& it : items) {
      d.push_back(it.d);
      r.push_back(it.row);
    }
    return arrow::RecordBatch::make(
        flat_result_schema(), {arrow::Float32Array::from_values(d), arrow::UInt64Array::from_values(r)});
  }
  size_t cap_;
  const SharedCandidates* shared_;
  std::vector<Item> items_;
  bool bounded_ = false;
  Item bound_{};
};

void SharedCandidates::add(const arrow::RecordBatch& hits) {
  if (cap_ == 0 || hits.num_rows() == 0) return;
  const auto& d = hits.column(0)->as<arrow::Float32Array>();
  const auto& r = hits.column(1)->as<arrow::UInt64Array>();
  std::lock_guard lock(mu_);
  for (int64_t i = 0; i < hits.num_rows(); ++i) {
    const std::pair<int32_t, uint64_t> item{distance_key(d.value(i)), r.value(i)};
    if (held_.size() < cap_) {
      held_.push_back(item);
      std::push_heap(held_.begin(), held_.end());
    } else if (item < held_.front()) {
      std::pop_heap(held_.begin(), held_.end());
      held_.back() = item;
      std::push_heap(held_.begin(), held_.end());
    }
  }
  if (held_.size() >= cap_) bound_.store(held_.front().first, std::memory_order_relaxed);
}

// ---- The index ----

// A search of one query visits many partitions, often on several threads at once; each needs
// the query's half of the split PQ table. The halves of the last few queries are kept here, found
// by the query's values. A query that is no longer kept builds its half again, the same table,
// so answers never depend on what is kept.
struct IvfIndex::QueryTables {
  static constexpr size_t kSlots = 32;
  struct Slot {
    uint64_t hash = 0;
    std::vector<float> key;
    std::shared_ptr<const std::vector<float>> table;
  };

  template <class Build>
  std::shared_ptr<const std::vector<float>> get(std::span<const float> key, Build&& build) {
    const uint64_t hash = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size_bytes()));
    auto same = [&](const Slot& slot) {
      return slot.table && slot.hash == hash && slot.key.size() == key.size() &&
             std::memcmp(slot.key.data(), key.data(), key.size_bytes()) == 0;
    };
    {
      std::lock_guard lock(mu);
      for (const Slot& slot : slots) {
        if (same(slot)) return slot.table;
      }
    }
    auto table = std::make_shared<const std::vector<float>>(build());
    std::lock_guard lock(mu);
    Slot& slot = slots[next++ % kSlots];
    slot.hash = hash;
    slot.key.assign(key.begin(), key.end());
    slot.table = table;
    return table;
  }

  std::mutex mu;
  std::array<Slot, kSlots> slots;
  size_t next = 0;
};

IvfIndex::IvfIndex() : query_tables_(std::make_unique<QueryTables>()) {}
IvfIndex::~IvfIndex() = default;

bool IvfIndex::splits_pq_tables() const {
  if (is_legacy() || storage_.kind() != StorageKind::kPq || sub_index_ != SubIndexType::kFlat) {
    return false;
  }
  const auto& md = storage_.pq_metadata();
  return md.nbits == 8 && ivf_.centroids && ivf_.centroids->value_type().id() == TypeId::kFloat32;
}

// The key is checked and taken into the index's own form here, once for the whole search,
// rather than left to the partition ranking to refuse: its errors name the query, and a key of
// floats of another width is converted (the ranking and every storage measure in single
// precision), not refused for its width.
// The query vector is checked before any partition is loaded, as the caller's input: a vector
// with nulls or of another length could never be searched, and refusing it first reads nothing
// and names what is wrong with it rather than a failed computation.
Result<arrow::ArrayRef> IvfIndex::prepare_key(const arrow::Array& key) const {
  if (key.null_count() != 0) return fail(TorvoError::invalid_input("the query vector holds nulls"));
  if (static_cast<size_t>(key.length()) != dimension_) {
    return fail(TorvoError::invalid_input("the query vector has " + std::to_string(key.length()) +
                                          " values, the index's vectors " +
                                          std::to_string(dimension_)));
  }
  if (storage_.kind() == StorageKind::kFlatBin) {
    if (key.type_id() != TypeId::kUInt8) {
      return fail(TorvoError::invalid_input("the query of a binary index must be UInt8, got " +
                                            key.type().to_string()));
    }
    auto v = primitive_values<uint8_t>(key);
    return arrow::ArrayRef(arrow::UInt8Array::from_values(std::vector<uint8_t>(v.begin(), v.end())));
  }
  if (key.type_id() != TypeId::kFloat16 && key.type_id() != TypeId::kFloat32 &&
      key.type_id() != TypeId::kFloat64) {
    // The quantizers' and storages' own words for a key they cannot score.
    return fail(TorvoError::index("unsupported data type: " + key.type().to_string()));
  }
  // Taken in single precision once for every partition: the storages score and return 32-bit
  // distances, a Float16 key widens exactly, and the partitions are ranked in the centroids' own
  // type (find_partitions).
  std::vector<float> q = float_values(key);
  if (distance_type_ == DistanceType::kCosine) {
    // The index normalises the query itself rather than leaving it to each caller: the ranking
    // and every storage then take the unit vector the build placed and coded its rows as, and
    // a query that comes in normalised already is left as it is.
    const float norm = linalg::norm_l2(std::span<const float>(q));
    // A zero query has no direction: every distance is NaN and nothing is returned.
    for (float& x : q) x /= norm;
  }
  return arrow::ArrayRef(arrow::Float32Array::from_values(q));
}

Result<std::pair<std::vector<uint32_t>, std::vector<float>>> IvfIndex::find_partitions(
    const VectorQuery& query) const {
  if (pq_only_) return fail(only_for_ivf());
  if (!query.key) return fail(TorvoError::invalid_input("the query has no vector"));
  if (!ivf_.centroids) return fail(TorvoError::index("the IVF model has no centroids"));
  TRY_ASSIGN(auto key, prepare_key(*query.key));
  // Centroids trained on half or double precision vectors keep that type: the query is ranked
  // against them in it.
  const TypeId centroid_type = ivf_.centroids->value_type().id();
  if (key->type_id() == TypeId::kFloat32 && centroid_type != TypeId::kFloat32) {
    const auto q = primitive_values<float>(*key);
    if (centroid_type == TypeId::kFloat16) {
      std::vector<linalg::f16> half;
      for (float x : q) half.push_back(linalg::f16::from_float(x));
      key = make_values(half);
    } else if (centroid_type == TypeId::kFloat64) {
      key = make_values(std::vector<double>(q.begin(), q.end()));
    }
  }
  const size_t n = query.maximum_nprobes.value_or(total_partitions());
  const DistanceType rank =
      distance_type_ == DistanceType::kCosine ? DistanceType::kL2 : distance_type_;
  return index::find_partitions(*ivf_.centroids, *key, n, rank);
}

namespace {

// The positions, with the first of their vectors asked of memory ahead of scoring: the few rows
// a selective filter passes lie far apart, and each would otherwise wait for its own load.
std::vector<uint64_t> prefetched(const DistanceEvaluator& eval, std::vector<uint64_t> positions) {
  constexpr size_t kAhead = 64;
  for (size_t i = 0; i < positions.size() && i < kAhead; ++i) {
    eval.prefetch_vector(static_cast<uint32_t>(positions[i]));
  }
  return positions;
}

}  // namespace

namespace {

// Offers the storage's rows that pass the prefilter and the range lower <= d < upper to `heap`,
// which may already hold candidates of other partitions: rows that cannot beat its largest are
// passed over without their row ids.
void flat_search_into(const VectorStorage& storage, const DistanceEvaluator& eval, size_t k,
                      std::optional<float> lower_bound, std::optional<float> upper_bound,
                      const IndexPrefilter& prefilter, uint64_t* comparisons,
                      CandidateHeap& heap) {
  const size_t n = storage.vector_count();
  if (comparisons) *comparisons += n;
  const bool ranged = lower_bound || upper_bound;
  const int32_t lo = distance_key(lower_bound.value_or(-3.4028235e38f));
  const int32_t hi = distance_key(upper_bound.value_or(3.4028235e38f));
  auto offer = [&](float d, uint64_t row) {
    // A NaN distance (a zero vector under cosine, a stored NaN) says nothing of nearness:
    // such a row is nobody's neighbour, not the last of them.
    if (std::isnan(d)) return;
    if (ranged && !(lo <= distance_key(d) && distance_key(d) < hi)) return;
    heap.offer(d, row);
  };
  const bool filtered = !prefilter.filters_nothing();
  const auto mask = filtered ? prefilter.mask() : nullptr;
  // Flat and scalar-quantized storages score one row exactly as they score all of them, so
  // under a filter only the passing rows are scored.
  const bool exact_per_row = dynamic_cast<const FlatFloatStorage*>(&storage) ||
                             dynamic_cast<const FlatBinStorage*>(&storage) ||
                             dynamic_cast<const ScalarQuantizationStorage*>(&storage);
  if (filtered && exact_per_row) {
    const RowIdList rows = storage.row_id_list();
    for (uint64_t p : prefetched(eval, prefilter.selected_positions(rows))) {
      offer(eval.distance_to(static_cast<uint32_t>(p)), rows[p]);
    }
    return;
  }
  // Otherwise every row is scored through the all-rows path, filtered or not, so that a filter
  // never changes a row's distance. The path may leave rows that cannot be among the k nearest
  // of all with an estimate only; when a filter or a range passes over the near rows, the rows
  // answered lie among those, so then every row is scored exactly.
  const size_t keep = filtered || ranged ? n : std::min(k, n);
  const std::vector<float> all = eval.distances_to_all(keep);
  for (size_t p = 0; p < n && p < all.size(); ++p) {
    // Most rows lose to the k kept so far: they need no row id.
    if (!heap.admits(all[p])) continue;
    const uint64_t row = storage.row_id_at(static_cast<uint32_t>(p));
    if (filtered && !mask->selected(row)) continue;
    offer(all[p], row);
  }
}

// The scan of a partition of 8-bit PQ codes through split tables: the query's half of the table
// plus the partition's own (none under dot), each row's distance (its m entries summed in
// sub-vector order, less `offset`, times `scale`) exactly as the storage's evaluator gives it.
// Eight rows are summed at once and offered to `heap` straight away: no table or distances are
// allocated, and a row that cannot beat the heap's largest needs no row id.
void split_pq_search_into(const ProductQuantizationStorage& pq, std::span<const float> query_terms,
                          std::span<const float> centroid_terms, float offset, float scale,
                          std::optional<float> lower_bound, std::optional<float> upper_bound,
                          const IndexPrefilter& prefilter, uint64_t* comparisons,
                          CandidateHeap& heap) {
  const size_t n = pq.vector_count(), m = pq.quantizer().num_sub_vectors;
  if (comparisons) *comparisons += n;
  if (n == 0) return;
  const uint8_t* codes = pq.codes().data();
  // A partition's codes are usually cold: m short runs, too short for the processor to see them
  // as streams. Each run is fetched two cache lines ahead of the rows being scored.
  for (size_t s = 0; s < m; ++s) {
    __builtin_prefetch(codes + s * n);
    __builtin_prefetch(codes + s * n + 64);
  }
  thread_local std::vector<float> scratch;
  scratch.resize(m * 256);
  float* table = scratch.data();
  if (centroid_terms.empty()) {
    std::copy(query_terms.begin(), query_terms.end(), table);
  } else {
    const float* a = query_terms.data();
    const float* b = centroid_terms.data();
    for (size_t i = 0; i < m * 256; ++i) table[i] = a[i] + b[i];
  }
  const bool ranged = lower_bound || upper_bound;
  const int32_t lo = distance_key(lower_bound.value_or(-3.4028235e38f));
  const int32_t hi = distance_key(upper_bound.value_or(3.4028235e38f));
  const bool filtered = !prefilter.filters_nothing();
  const auto mask = filtered ? prefilter.mask() : nullptr;
  auto offer = [&](float sum, size_t p) {
    const float d = (sum - offset) * scale;
    // Most rows lose to the k kept so far: they need no row id.
    if (!heap.admits(d)) return;
    const uint64_t row = pq.row_id_at(static_cast<uint32_t>(p));
    if (filtered && !mask->selected(row)) return;
    // A NaN distance (a zero vector under cosine, a stored NaN) says nothing of nearness:
    // such a row is nobody's neighbour, not the last of them.
    if (std::isnan(d)) return;
    if (ranged && !(lo <= distance_key(d) && distance_key(d) < hi)) return;
    heap.offer(d, row);
  };
  size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    if (r % 64 == 0 && r + 128 < n) {
      for (size_t s = 0; s < m; ++s) __builtin_prefetch(codes + s * n + r + 128);
    }
    float a[8] = {};
    for (size_t s = 0; s < m; ++s) {
      uint64_t w;
      std::memcpy(&w, codes + s * n + r, sizeof(w));
      const float* t = table + 256 * s;
      a[0] += t[w & 0xFF];
      a[1] += t[(w >> 8) & 0xFF];
      a[2] += t[(w >> 16) & 0xFF];
      a[3] += t[(w >> 24) & 0xFF];
      a[4] += t[(w >> 32) & 0xFF];
      a[5] += t[(w >> 40) & 0xFF];
      a[6] += t[(w >> 48) & 0xFF];
      a[7] += t[w >> 56];
    }
    for (size_t j = 0; j < 8; ++j) offer(a[j], r + j);
  }
  for (; r < n; ++r) {
    float sum = 0.0f;
    for (size_t s = 0; s < m; ++s) sum += table[256 * s + codes[s * n + r]];
    offer(sum, r);
  }
}

Result<arrow::RecordBatch> flat_search_with(const VectorStorage& storage,
                                            const DistanceEvaluator& eval, size_t k,
                                            std::optional<float> lower_bound,
                                            std::optional<float> upper_bound,
                                            const IndexPrefilter& prefilter,
                                            uint64_t* comparisons) {
  CandidateHeap heap(std::min<uint64_t>(k, storage.vector_count()));
  flat_search_into(storage, eval, k, lower_bound, upper_bound, prefilter, comparisons, heap);
  return heap.finish();
}

// Offers every row of the batch ("_distance", "_rowid") to the heap.
void offer_hits(const arrow::RecordBatch& hits, CandidateHeap& heap) {
  const auto& d = hits.column(0)->as<arrow::Float32Array>();
  const auto& r = hits.column(1)->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < hits.num_rows(); ++i) heap.offer(d.value(i), r.value(i));
}

}  // namespace

Result<arrow::RecordBatch> flat_search(const VectorStorage& storage, const arrow::Array& key,
                                       std::optional<float> dist_q_c, size_t k,
                                       std::optional<float> lower_bound,
                                       std::optional<float> upper_bound,
                                       const IndexPrefilter& prefilter, uint64_t* comparisons) {
  TRY_ASSIGN(auto eval, storage.dist_calculator_for_query(key, dist_q_c));
  return flat_search_with(storage, *eval, k, lower_bound, upper_bound, prefilter, comparisons);
}

Result<uint64_t> IvfIndex::rows_wanted(const VectorQuery& query) const {
  if (!query.key) return fail(TorvoError::invalid_input("the query has no vector"));
  // A search for no rows is refused here as the scanner refuses it, so that a direct caller of
  // the index gets the same answer as a scan.
  if (query.k == 0) return fail(TorvoError::invalid_input("k must be at least 1"));
  const uint64_t refine = query.refine_factor.value_or(1);
  uint64_t wanted = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(query.k), refine, &wanted)) {
    return fail(TorvoError::invalid_input("k " + std::to_string(query.k) + " times refine factor " +
                                          std::to_string(refine) + " overflows"));
  }
  return wanted;
}

Result<arrow::RecordBatch> IvfIndex::search_in_partition(size_t id, const VectorQuery& query,
                                                         IndexPrefilter& prefilter,
                                                         IndexSearchMetrics* metrics) const {
  return search_in_partition(id, query, prefilter, metrics, nullptr);
}

Result<arrow::RecordBatch> IvfIndex::search_in_partition(size_t id, const VectorQuery& query,
                                                         IndexPrefilter& prefilter,
                                                         IndexSearchMetrics* metrics,
                                                         SharedCandidates* shared) const {
  TRY_ASSIGN(const uint64_t wanted, rows_wanted(query));
  TRY_ASSIGN(auto key, prepare_key(*query.key));
  TRY_ASSIGN(auto entry, load_partition(id, true, metrics));
  TRY(prefilter.wait_for_ready());
  PartitionQuery part{query, key, wanted, query.dist_q_c, nullptr};
  Result<arrow::RecordBatch> hits = [&]() -> Result<arrow::RecordBatch> {
    if (entry->legacy || entry->graph) {
      TRY_ASSIGN(auto found, search_other_partition(id, *entry, part, prefilter, metrics));
      if (shared == nullptr) return found;
      CandidateHeap heap(static_cast<size_t>(found.num_rows()), shared);
      offer_hits(found, heap);
      return heap.finish();
    }
    CandidateHeap heap(std::min<uint64_t>(wanted, entry->storage->vector_count()), shared);
    TRY(search_flat_partition(id, *entry, part, prefilter, metrics, heap));
    return heap.finish();
  }();
  if (hits && shared != nullptr) shared->add(*hits);
  return hits;
}

Result<arrow::RecordBatch> IvfIndex::search_partitions(std::span<const uint32_t> ids,
                                                       std::span<const float> centroid_distances,
                                                       const VectorQuery& query,
                                                       IndexPrefilter& prefilter,
                                                       IndexSearchMetrics* metrics) const {
  TRY_ASSIGN(const uint64_t wanted, rows_wanted(query));
  TRY_ASSIGN(auto key, prepare_key(*query.key));
  TRY(prefilter.wait_for_ready());
  // The heap grows with what it is offered: a large k reserves nothing.
  CandidateHeap heap(wanted);
  std::shared_ptr<const std::vector<float>> pq_terms;
  for (size_t i = 0; i < ids.size(); ++i) {
    TRY_ASSIGN(auto entry, load_partition(ids[i], true, metrics));
    std::optional<float> dist_q_c = query.dist_q_c;
    if (i < centroid_distances.size()) dist_q_c = centroid_distances[i];
    PartitionQuery part{query, key, wanted, dist_q_c, &pq_terms};
    if (entry->legacy || entry->graph) {
      TRY_ASSIGN(auto hits, search_other_partition(ids[i], *entry, part, prefilter, metrics));
      offer_hits(hits, heap);
    } else {
      TRY(search_flat_partition(ids[i], *entry, part, prefilter, metrics, heap));
    }
  }
  return heap.finish_sorted();
}

Result<arrow::ArrayRef> IvfIndex::partition_key(size_t id, const PartitionQuery& part,
                                                std::optional<float>& dist_q_c) const {
  const StorageKind kind = storage_.kind();
  const bool residual =
      kind == StorageKind::kRq ||
      (kind == StorageKind::kPq &&
       (distance_type_ == DistanceType::kL2 || distance_type_ == DistanceType::kCosine));
  dist_q_c = part.dist_q_c;
  if (!residual) return part.key;
  if (!ivf_.centroids) {
    return fail(TorvoError::index("partition centroid " + std::to_string(id) + " does not exist"));
  }
  TRY_ASSIGN(const std::vector<float> centroid, centroid_floats(*ivf_.centroids, id));
  const std::span<const float> c(centroid);
  std::span<const float> q = primitive_values<float>(*part.key);
  // A scan refuses a key of another dimension before any index is searched; a direct caller gets
  // this Index error where an element-wise subtraction would report the array library's.
  if (q.size() != dimension_ || c.size() != dimension_) {
    return fail(TorvoError::index("a query of " + std::to_string(q.size()) +
                                  " values against a centroid of " + std::to_string(c.size())));
  }
  if (kind == StorageKind::kRq && !dist_q_c) {
    const DistanceType rank =
        distance_type_ == DistanceType::kCosine ? DistanceType::kL2 : distance_type_;
    TRY_ASSIGN(auto fn, linalg::distance_func<float>(rank));
    dist_q_c = fn(q, c);
  }
  std::vector<float> r(dimension_);
  for (size_t i = 0; i < dimension_; ++i) r[i] = q[i] - c[i];
  return arrow::ArrayRef(arrow::Float32Array::from_values(r));
}

namespace {

// What the search's prefilter (ready) lets through, less the slots a graph's storage keeps for
// rows compaction removed.
class LiveRowsPrefilter final : public IndexPrefilter {
 public:
  explicit LiveRowsPrefilter(const IndexPrefilter& inner) : inner_(inner) {}
  Result<void> wait_for_ready() override { return {}; }
  bool filters_nothing() const override { return false; }
  std::shared_ptr<const RowAddrMask> mask() const override {
    RowAddrMask out = *inner_.mask();
    // An allow list names live rows only.
    if (!out.is_allow_list()) out.rows().insert(FragReuseIndex::kRemovedRow);
    return std::make_shared<const RowAddrMask>(std::move(out));
  }
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const override {
    std::vector<uint64_t> out = inner_.selected_positions(row_ids);
    std::erase_if(out, [&](uint64_t p) { return row_ids[p] == FragReuseIndex::kRemovedRow; });
    return out;
  }

 private:
  const IndexPrefilter& inner_;
};

}  // namespace

Result<arrow::RecordBatch> IvfIndex::search_other_partition(size_t id, const IvfPartition& entry,
                                                            const PartitionQuery& part,
                                                            IndexPrefilter& prefilter,
                                                            IndexSearchMetrics* metrics) const {
  const VectorQuery& query = part.query;
  if (entry.legacy) {
    std::span<const float> q = primitive_values<float>(*part.key);
    std::vector<float> r(q.begin(), q.end());
    if (legacy_quantizer_->use_residual()) {
      TRY_ASSIGN(const std::vector<float> c, centroid_floats(*ivf_.centroids, id));
      if (c.size() != r.size()) {
        return fail(TorvoError::index("a query of " + std::to_string(r.size()) +
                                      " values against a centroid of " +
                                      std::to_string(c.size())));
      }
      for (size_t i = 0; i < r.size(); ++i) r[i] -= c[i];
    }
    uint64_t comparisons = 0;
    TRY_ASSIGN(auto hits, entry.legacy->search(r, query.k, query.refine_factor,
                                               query.lower_bound, query.upper_bound, prefilter,
                                               &comparisons));
    if (metrics) metrics->add_comparisons(comparisons);
    return hits;
  }
  std::optional<float> dist_q_c;
  TRY_ASSIGN(auto key, partition_key(id, part, dist_q_c));
  HnswQueryParams params;
  // Half again as many as wanted, held at the largest count: a wrapped breadth would come out
  // below the rows wanted and be refused for an ef the caller never gave.
  const uint64_t breadth = base::saturating_add(part.wanted, part.wanted / 2);
  params.ef = query.ef.value_or(breadth);
  params.lower_bound = query.lower_bound;
  params.upper_bound = query.upper_bound;
  if (entry.removed > 0) {
    LiveRowsPrefilter live(prefilter);
    return entry.graph->search(*key, static_cast<size_t>(part.wanted), params, *entry.storage,
                               &live);
  }
  return entry.graph->search(*key, static_cast<size_t>(part.wanted), params, *entry.storage,
                             &prefilter);
}

Result<void> IvfIndex::search_flat_partition(size_t id, const IvfPartition& entry,
                                             const PartitionQuery& part,
                                             IndexPrefilter& prefilter,
                                             IndexSearchMetrics* metrics,
                                             CandidateHeap& heap) const {
  const VectorQuery& query = part.query;
  const size_t wanted = static_cast<size_t>(part.wanted);
  uint64_t comparisons = 0;
  if (splits_pq_tables()) {
    const auto* pq = dynamic_cast<const ProductQuantizationStorage*>(entry.storage.get());
    const bool dot = distance_type_ == DistanceType::kDot;
    if (pq && pq->quantizer().splits_tables() && (dot || !entry.pq_centroid_terms.empty())) {
      const ProductQuantizer& quantizer = pq->quantizer();
      std::span<const float> q = primitive_values<float>(*part.key);
      std::shared_ptr<const std::vector<float>> query_terms;
      if (part.pq_terms && *part.pq_terms) query_terms = *part.pq_terms;
      if (!query_terms) {
        query_terms = query_tables_->get(q, [&]() -> std::vector<float> {
          if (!dot) return quantizer.query_terms(q);
          auto table = build_dot_distance_table<float>(list_values<float>(*quantizer.codebook),
                                                       quantizer.num_bits,
                                                       quantizer.num_sub_vectors, q);
          return table ? std::move(*table) : std::vector<float>{};
        });
        if (part.pq_terms) *part.pq_terms = query_terms;
      }
      float residual_norm = 0.0f;
      if (!dot) {
        const std::span<const float> c = centroid_row(*ivf_.centroids, id, dimension_);
        if (c.empty() || q.size() != c.size()) {
          return fail(TorvoError::index("a query of " + std::to_string(q.size()) +
                                        " values against a centroid of " +
                                        std::to_string(c.size())));
        }
        residual_norm = linalg::l2_distance(q, c);
      }
      const size_t size = quantizer.num_sub_vectors * 256;
      if (query_terms->size() != size ||
          (dot ? !entry.pq_centroid_terms.empty() : entry.pq_centroid_terms.size() != size)) {
        return fail(TorvoError::index("PQ storage: split tables of " +
                                      std::to_string(entry.pq_centroid_terms.size()) + " and " +
                                      std::to_string(query_terms->size()) + " entries, expected " +
                                      std::to_string(size)));
      }
      // Dot tables sum m terms of 1 - q.c: subtracting m - 1 gives 1 - q.x. Split L2 tables
      // leave out |q - c|^2: subtracting its negative adds it. Unit vectors' squared distance is
      // 2 (1 - cos).
      const float offset =
          dot ? static_cast<float>(quantizer.num_sub_vectors) - 1.0f : -residual_norm;
      const float scale = distance_type_ == DistanceType::kCosine ? 0.5f : 1.0f;
      split_pq_search_into(*pq, *query_terms, entry.pq_centroid_terms, offset, scale,
                           query.lower_bound, query.upper_bound, prefilter, &comparisons, heap);
      if (metrics) metrics->add_comparisons(comparisons);
      return {};
    }
  }
  std::optional<float> dist_q_c;
  TRY_ASSIGN(auto key, partition_key(id, part, dist_q_c));
  TRY_ASSIGN(auto eval, entry.storage->dist_calculator_for_query(*key, dist_q_c));
  flat_search_into(*entry.storage, *eval, wanted, query.lower_bound, query.upper_bound, prefilter,
                   &comparisons, heap);
  if (metrics) metrics->add_comparisons(comparisons);
  return {};
}

}  // namespace torvo::index
