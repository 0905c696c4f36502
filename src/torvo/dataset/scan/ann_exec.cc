#include "torvo/dataset/scan/ann_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/arrow/buffer.h"
#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/dataset/index_lookup/deletion_mask.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/knn_exec.h"
#include "torvo/dataset/take/filtered_row_ids.h"
#include "torvo/index/inverted/debug_text.h"
#include "torvo/linalg/normalize.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;
using linalg::DistanceType;

const arrow::SchemaRef& knn_partition_schema() {
  static const arrow::SchemaRef schema = arrow::Schema::make(
      {arrow::Field("__ivf_part_id",
                    arrow::DataType::list(arrow::Field("item", arrow::DataType::uint32(), false)),
                    false),
       arrow::Field("__dist_q_c",
                    arrow::DataType::list(arrow::Field("item", arrow::DataType::float32(), false)),
                    false),
       arrow::Field("__index_uuid", arrow::DataType::utf8(), false)});
  return schema;
}

index::VectorQuery to_index_query(const Query& query) {
  index::VectorQuery out;
  out.column = query.column;
  out.key = query.key;
  out.k = query.k;
  out.lower_bound = query.lower_bound;
  out.upper_bound = query.upper_bound;
  out.minimum_nprobes = query.minimum_nprobes;
  out.maximum_nprobes = query.maximum_nprobes;
  out.ef = query.ef;
  out.refine_factor = query.refine_factor;
  out.metric_type = query.metric_type;
  out.use_index = query.use_index;
  return out;
}

size_t initial_probe_count(const Query& query, std::span<const float> d) {
  size_t n = query.minimum_nprobes;
  if (!d.empty()) {
    const float f = query.k < 2 ? 0.6f : (query.k > 10 ? 81.0f : 7.0f);
    const float t = f * d[0];
    // NaN compares greater than everything here.
    const auto end = std::partition_point(d.begin(), d.end(),
                                          [t](float x) { return !std::isnan(x) && x <= t; });
    n = std::max(n, static_cast<size_t>(end - d.begin()));
  }
  // The maximum is applied last, over the minimum too: it is the caller's bound on the cost of
  // the search, and a minimum above it asks for more than the caller allowed.
  if (query.maximum_nprobes) n = std::min(n, *query.maximum_nprobes);
  return n;
}

namespace {

template <class T>
std::string maybe(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// The query vector is left out: its values would fill the line.
std::string query_text(const Query& query) {
  return fmt::format(
      "Query {{ column: \"{}\", k: {}, lower_bound: {}, upper_bound: {}, minimum_nprobes: {}, "
      "maximum_nprobes: {}, ef: {}, refine_factor: {}, metric_type: {}, use_index: {}, "
      "dist_q_c: {} }}",
      query.column, query.k, maybe(query.lower_bound), maybe(query.upper_bound),
      query.minimum_nprobes, maybe(query.maximum_nprobes), maybe(query.ef),
      maybe(query.refine_factor),
      query.metric_type ? fmt::format("Some({})", linalg::debug_name(*query.metric_type))
                        : std::string("None"),
      query.use_index, index::float32_debug_text(query.dist_q_c));
}

// A search node's output, its items unchanged. At its end, once, the time since the execution
// started is added to "elapsed_compute" and "end_timestamp" is set; a stream dropped before its
// end records neither. With `count_rows` the rows passed on are added to "output_rows" (the
// partition search counts its own rows where it finds them).
class SearchOutputStream final : public qe::RecordBatchStream {
 public:
  SearchOutputStream(arrow::SchemaRef schema, qe::SendableRecordBatchStream inner,
                     qe::BaselineMetrics baseline, std::chrono::steady_clock::time_point started,
                     bool count_rows)
      : schema_(std::move(schema)),
        inner_(std::move(inner)),
        baseline_(std::move(baseline)),
        started_(started),
        count_rows_(count_rows) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto item = inner_->next();
    if (item && *item && count_rows_) baseline_.output_rows()->add((*item)->num_rows());
    if (item && !*item && !ended_) {
      ended_ = true;
      baseline_.elapsed_compute()->add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - started_)
                                           .count());
      baseline_.done();
    }
    return item;
  }

 private:
  arrow::SchemaRef schema_;
  qe::SendableRecordBatchStream inner_;
  qe::BaselineMetrics baseline_;
  std::chrono::steady_clock::time_point started_;
  bool count_rows_;
  bool ended_ = false;
};

template <class T>
Result<arrow::ArrayRef> one_list(const std::vector<typename T::c_type>& values,
                                 arrow::DataType item) {
  std::vector<int32_t> offsets{0, static_cast<int32_t>(values.size())};
  TRY_ASSIGN(auto list, arrow::ListArray::make(arrow::Field("item", std::move(item), false),
                                               arrow::Buffer::from_vector(offsets),
                                               arrow::PrimitiveArray<T>::from_values(values)));
  return arrow::ArrayRef(list);
}

std::atomic<uint64_t> search_here_bytes{uint64_t{2} << 20};

}  // namespace

uint64_t partition_search_here_bytes() {
  return search_here_bytes.load(std::memory_order_relaxed);
}

void set_partition_search_here_bytes(uint64_t bytes) {
  search_here_bytes.store(bytes, std::memory_order_relaxed);
}

// ---- ANNIvfPartitionExec ----

ANNIvfPartitionExec::ANNIvfPartitionExec(std::shared_ptr<const Dataset> dataset,
                                         std::vector<std::string> uuids, Query query)
    : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(knn_partition_schema()),
                                  qe::Partitioning::round_robin_batch(1),
                                  qe::EmissionType::kIncremental, qe::Boundedness::kBounded)),
      dataset_(std::move(dataset)),
      query_(std::move(query)),
      uuids_(std::move(uuids)) {}

Result<std::shared_ptr<const ANNIvfPartitionExec>> ANNIvfPartitionExec::try_new(
    std::shared_ptr<const Dataset> dataset, std::vector<std::string> index_uuids, Query query) {
  TRY(dsindex::vector_element_type_of_column(dataset->manifest().schema, query.column));
  if (index_uuids.empty()) {
    return fail(TorvoError::execution("ANNIVFPartitionExec node: no index found for query"));
  }
  return std::shared_ptr<const ANNIvfPartitionExec>(
      new ANNIvfPartitionExec(std::move(dataset), std::move(index_uuids), std::move(query)));
}

std::string ANNIvfPartitionExec::debug_string() const {
  return fmt::format(
      "ANNIvfPartitionExec {{ dataset: {}, query: {}, index_uuids: [{}], properties: {{ "
      "partitioning: {}, emission: Incremental, boundedness: Bounded }}, metrics: [{}] }}",
      dataset_->uri(), query_text(query_), fmt::join(uuids_, ", "),
      props_.output_partitioning().to_string(), metrics_.clone_inner().to_string());
}

std::string ANNIvfPartitionExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) {
    return fmt::format("ANNIvfPartition\nuuid={}\nminimum_nprobes={}\nmaximum_nprobes={}\ndeltas={}",
                       uuids_.front(), query_.minimum_nprobes,
                       maybe(query_.maximum_nprobes), uuids_.size());
  }
  return fmt::format("ANNIvfPartition: uuid={}, minimum_nprobes={}, maximum_nprobes={}, deltas={}",
                     uuids_.front(), query_.minimum_nprobes, maybe(query_.maximum_nprobes),
                     uuids_.size());
}

query::Result<qe::ExecutionPlanRef> ANNIvfPartitionExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("ANNIVFPartitionExec node does not accept children"));
  }
  return std::static_pointer_cast<const qe::ExecutionPlan>(shared_from_this());
}

query::Result<qe::Statistics> ANNIvfPartitionExec::statistics() const {
  auto out = qe::Statistics::new_unknown(*knn_partition_schema());
  // The first probes' rows, held to the largest count for a minimum from 2^63 up.
  out.num_rows = qe::Precision::exact(static_cast<int64_t>(
      std::min<uint64_t>(query_.minimum_nprobes, static_cast<uint64_t>(INT64_MAX))));
  return out;
}

query::Result<qe::Statistics> ANNIvfPartitionExec::partition_statistics(
    std::optional<int> partition) const {
  if (partition && *partition >= 1) {
    return std::unexpected(query::QueryError::internal(fmt::format(
        "Assertion failed: idx < partition_count: Invalid partition index: {}, the partition "
        "count is 1",
        *partition)));
  }
  return qe::Statistics::new_unknown(*knn_partition_schema());
}

namespace {

// Index code records into a plain set of atomics, not into this node's counters: the same opens
// and searches serve nodes of other metric sets and partitions, and callers that count nothing
// (they hand no record), so index code takes no node's registration. The node moves the counts
// over after each index open and when a search ends (however it ends), so its totals are exact
// once an operation is done; a snapshot taken while one runs lags by that operation's counts.
struct SearchCounters {
  qe::MetricRef indices_loaded, parts_loaded, comparisons;
  index::IndexSearchMetrics recorder;
  void flush() {
    indices_loaded->add(static_cast<int64_t>(recorder.indices_loaded.exchange(0)));
    parts_loaded->add(static_cast<int64_t>(recorder.parts_loaded.exchange(0)));
    comparisons->add(static_cast<int64_t>(recorder.index_comparisons.exchange(0)));
  }
};

}  // namespace

query::Result<qe::SendableRecordBatchStream> ANNIvfPartitionExec::execute(
    int partition, const qe::TaskContextRef& /*context*/) const {
  const auto started = std::chrono::steady_clock::now();
  TRY(qe::check_partition(*this, partition));
  qe::MetricBuilder metrics(metrics_, partition);
  auto counters = std::make_shared<SearchCounters>();
  counters->indices_loaded = metrics.counter("indices_loaded");
  counters->parts_loaded = metrics.counter("parts_loaded");
  counters->comparisons = metrics.counter("index_comparisons");
  auto ranked = metrics.counter("partitions_ranked");
  auto deltas = metrics.counter("deltas_searched");
  deltas->add(static_cast<int64_t>(uuids_.size()));
  const qe::BaselineMetrics baseline(metrics_, partition);
  auto self = std::static_pointer_cast<const ANNIvfPartitionExec>(shared_from_this());
  auto next = std::make_shared<size_t>(0);
  // The deltas are opened and ranked one at a time, as the stream is pulled: a ranking is a scan
  // of one delta's centroids, small beside a handoff to the pool, and the batches come out in
  // uuid order either way; a consumer that stops early opens no further delta.
  auto inner = std::make_unique<qe::FunctionStream>(
      knn_partition_schema(),
      [self, next, counters, ranked]() -> query::Result<std::optional<arrow::RecordBatch>> {
        if (*next >= self->uuids_.size()) return std::nullopt;
        const std::string& uuid = self->uuids_[(*next)++];
        auto opened = dsindex::open_vector_index_by_uuid(*self->dataset_, self->query_.column,
                                                         uuid, &counters->recorder);
        counters->flush();
        if (!opened) return std::unexpected(sql::to_query_error(opened.error()));
        // A cosine index ranks the unit query, which only a float key has; the index normalises
        // the key itself, so here the key is only checked.
        if ((*opened)->distance_type() == DistanceType::kCosine && self->query_.key) {
          auto unit = linalg::normalize_one_vector(*self->query_.key);
          if (!unit) return std::unexpected(query::QueryError::arrow(unit.error()));
        }
        ranked->add(static_cast<int64_t>((*opened)->total_partitions()));
        auto found = (*opened)->find_partitions(to_index_query(self->query_));
        if (!found) {
          return std::unexpected(query::QueryError::execution("Failed to find partitions: " +
                                                              found.error().to_string()));
        }
        auto ids = one_list<arrow::UInt32Type>(found->first, arrow::DataType::uint32());
        auto dists = one_list<arrow::Float32Type>(found->second, arrow::DataType::float32());
        if (!ids) return std::unexpected(sql::to_query_error(ids.error()));
        if (!dists) return std::unexpected(sql::to_query_error(dists.error()));
        return arrow::RecordBatch::make_unchecked(
            knn_partition_schema(), {*ids, *dists, arrow::StringArray::from_values({uuid})}, 1);
      });
  return qe::SendableRecordBatchStream(std::make_unique<SearchOutputStream>(
      knn_partition_schema(), std::move(inner), baseline, started, true));
}

// ---- SearchPrefilter ----

namespace {

// The loaded prefilters of one table version, by reuse key; the oldest goes first.
struct KeptPrefilters {
  static constexpr size_t kMaxKept = 16;
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::shared_ptr<const SearchPrefilter::Loaded>>>
      entries;
};

ObjectKeyedCache<table::Manifest, KeptPrefilters>& kept_prefilters() {
  // Never destroyed: entries may outlive, at exit, what their values point into.
  static auto& cache = *new ObjectKeyedCache<table::Manifest, KeptPrefilters>(16);
  return cache;
}

void keep_prefilter(const Dataset& dataset, const std::string& key,
                    std::shared_ptr<const SearchPrefilter::Loaded> loaded) {
  const auto manifest = dataset.manifest_ptr();
  auto& cache = kept_prefilters();
  auto kept = cache.find(manifest);
  if (!kept) {
    kept = std::make_shared<const KeptPrefilters>();
    cache.insert(manifest, kept);
  }
  std::lock_guard lock(kept->mu);
  std::erase_if(kept->entries, [&](const auto& e) { return e.first == key; });
  if (kept->entries.size() >= KeptPrefilters::kMaxKept) kept->entries.erase(kept->entries.begin());
  kept->entries.emplace_back(key, std::move(loaded));
}

}  // namespace

std::shared_ptr<const SearchPrefilter::Loaded> SearchPrefilter::find_kept(
    const Dataset& dataset, const std::string& reuse_key) {
  if (reuse_key.empty()) return nullptr;
  auto kept = kept_prefilters().find(dataset.manifest_ptr());
  if (!kept) return nullptr;
  std::lock_guard lock(kept->mu);
  for (const auto& [key, loaded] : kept->entries) {
    if (key == reuse_key) return loaded;
  }
  return nullptr;
}

SearchPrefilter::SearchPrefilter(std::shared_ptr<const Dataset> dataset,
                                 const std::vector<table::IndexMetadata>& indices,
                                 PrefilterKind kind, qe::SendableRecordBatchStream filter,
                                 std::string reuse_key)
    : dataset_(std::move(dataset)),
      has_filter_(filter != nullptr),
      kind_(kind),
      filter_(std::move(filter)),
      reuse_key_(has_filter_ && kind == PrefilterKind::kScalarIndexQuery ? std::move(reuse_key)
                                                                          : std::string()) {
  bool all = false;
  for (const auto& entry : indices) {
    if (!entry.fragment_bitmap) {
      all = true;
    } else {
      fragments_ |= *entry.fragment_bitmap;
    }
  }
  if (all) {
    // Deletions are masked over every fragment the table ever had, the last one included.
    fragments_ = RoaringBitmap();
    if (auto max = dataset_->manifest().max_fragment_id) fragments_.addRange(0, uint64_t{*max} + 1);
  }
  has_deletions_ = dsindex::plan_deletion_mask(dataset_, fragments_).has_value();
}

SearchPrefilter::SearchPrefilter(std::shared_ptr<const Loaded> loaded)
    : has_filter_(true), kind_(PrefilterKind::kScalarIndexQuery), loaded_(std::move(loaded)) {
  ready_.store(loaded_.get(), std::memory_order_release);
}

// The mask is made by the first caller, under the lock, rather than by a task started with the
// prefilter: later callers wait on the lock and then get the kept mask or the kept failure, as
// waiters on a shared load would, and a prefilter that no search waits for reads nothing.
Result<void> SearchPrefilter::wait_for_ready() {
  std::lock_guard lock(mu_);
  if (failure_) return fail(*failure_);
  if (loaded_) return {};
  auto failed = [&](const TorvoError& e) -> Result<void> {
    failure_ = TorvoError::prerequisite_failed(e.to_string());
    return fail(*failure_);
  };
  RowAddrMask combined = RowAddrMask::block_list({});
  auto and_with = [&](const RowAddrMask& other) {
    const bool a = combined.is_allow_list(), b = other.is_allow_list();
    if (a && b) {
      combined = RowAddrMask::allow_list(RowAddrTreeMap::intersection(combined.rows(), other.rows()));
    } else if (a) {
      combined = RowAddrMask::allow_list(RowAddrTreeMap::difference(combined.rows(), other.rows()));
    } else if (b) {
      combined = RowAddrMask::allow_list(RowAddrTreeMap::difference(other.rows(), combined.rows()));
    } else {
      combined = RowAddrMask::block_list(RowAddrTreeMap::union_(combined.rows(), other.rows()));
    }
  };
  if (filter_) {
    if (kind_ == PrefilterKind::kScalarIndexQuery) {
      auto first = filter_->next();
      if (!first) return failed(sql::from_query_error(first.error()));
      if (!*first) {
        return failed(TorvoError::internal(
            "Selection vector source for prefilter did not yield any batches"));
      }
      auto result = (*first)->column_by_name("result");
      if (!result || result->type_id() != arrow::TypeId::kBinary) {
        return failed(TorvoError::internal(
            "Expected selection vector input to yield binary arrays but got " +
            (result ? result->type().to_string() : std::string("nothing"))));
      }
      auto mask = RowAddrMask::from_arrow(*result);
      if (!mask) return failed(mask.error());
      and_with(*mask);
    } else {
      auto rows = take::FilteredRowIdsLoader(std::move(filter_)).collect();
      if (!rows) return failed(rows.error());
      and_with(RowAddrMask::allow_list(std::move(*rows)));
    }
    filter_.reset();
  }
  if (auto pending = dsindex::plan_deletion_mask(dataset_, fragments_)) {
    auto deleted = (*pending)();
    if (!deleted) return failed(deleted.error());
    and_with(**deleted);
  }
  loaded_ = std::make_shared<const Loaded>(make_loaded(std::move(combined)));
  ready_.store(loaded_.get(), std::memory_order_release);
  if (!reuse_key_.empty()) keep_prefilter(*dataset_, reuse_key_, loaded_);
  return {};
}

SearchPrefilter::Loaded SearchPrefilter::make_loaded(RowAddrMask mask) {
  Loaded out;
  out.mask = std::make_shared<const RowAddrMask>(std::move(mask));
  // A bitmap costs a bit per offset up to the fragment's last listed one, and building it a
  // step per listed row: worth it below about a quarter million rows.
  constexpr uint64_t kMaxListed = uint64_t{1} << 18;
  uint64_t listed = 0;
  for (const auto& [fragment, selection] : out.mask->rows().inner) {
    if (!selection.is_full()) listed += selection.bitmap().cardinality();
  }
  if (listed > kMaxListed) return out;
  std::vector<uint32_t> offsets;
  for (const auto& [fragment, selection] : out.mask->rows().inner) {
    Loaded::DenseFragment d;
    d.fragment = fragment;
    d.full = selection.is_full();
    if (!d.full && !selection.bitmap().isEmpty()) {
      const auto& bitmap = selection.bitmap();
      d.bits.assign(static_cast<size_t>(bitmap.maximum() / 64) + 1, 0);
      offsets.resize(bitmap.cardinality());
      bitmap.toUint32Array(offsets.data());
      for (uint32_t o : offsets) d.bits[o / 64] |= uint64_t{1} << (o % 64);
    }
    out.dense.push_back(std::move(d));
  }
  out.dense_allow = out.mask->is_allow_list();
  out.has_dense = true;
  return out;
}

std::vector<uint64_t> SearchPrefilter::selected_positions(
    std::span<const uint64_t> row_ids) const {
  const Loaded* loaded = ready_.load(std::memory_order_acquire);
  if (!loaded || !loaded->has_dense) return index::IndexPrefilter::selected_positions(row_ids);
  const auto& dense = loaded->dense;
  const bool allow = loaded->dense_allow;
  std::vector<uint64_t> out;
  // A partition holds its rows in runs of one fragment: each run is looked up once.
  const size_t n = row_ids.size();
  for (size_t i = 0; i < n;) {
    const uint32_t fragment = row_addr_fragment(row_ids[i]);
    size_t end = i + 1;
    while (end < n && row_addr_fragment(row_ids[end]) == fragment) ++end;
    auto it = std::lower_bound(
        dense.begin(), dense.end(), fragment,
        [](const Loaded::DenseFragment& d, uint32_t f) { return d.fragment < f; });
    const Loaded::DenseFragment* at =
        it != dense.end() && it->fragment == fragment ? &*it : nullptr;
    if (!at || at->full) {
      // Every row of the run is listed (a full fragment) or none is (a fragment not listed).
      if ((at != nullptr) == allow) {
        for (size_t j = i; j < end; ++j) out.push_back(j);
      }
    } else {
      const uint64_t* bits = at->bits.data();
      const size_t words = at->bits.size();
      for (size_t j = i; j < end; ++j) {
        const uint32_t o = row_addr_offset(row_ids[j]);
        const bool listed = o / 64 < words && (bits[o / 64] >> (o % 64) & 1);
        if (listed == allow) out.push_back(j);
      }
    }
    i = end;
  }
  return out;
}

std::shared_ptr<const RowAddrMask> SearchPrefilter::mask() const {
  if (const Loaded* loaded = ready_.load(std::memory_order_acquire)) return loaded->mask;
  // A search reads the mask only after waiting for it. Asking before (a caller's mistake, "mask
  // called without call to wait_for_ready") lets no row pass rather than bringing the process
  // down: a search that skipped the wait answers nothing, never a row the filter would drop.
  return std::make_shared<const RowAddrMask>(RowAddrMask::allow_list({}));
}

// ---- ANNIvfSubIndexExec ----

ANNIvfSubIndexExec::ANNIvfSubIndexExec(qe::ExecutionPlanRef input,
                                       std::shared_ptr<const Dataset> dataset,
                                       std::vector<table::IndexMetadata> indices, Query query,
                                       PrefilterSource prefilter)
    : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(knn_result_schema()),
                                  qe::Partitioning::round_robin_batch(1),
                                  qe::EmissionType::kFinal, qe::Boundedness::kBounded)),
      input_(std::move(input)),
      dataset_(std::move(dataset)),
      indices_(std::move(indices)),
      query_(std::move(query)),
      prefilter_(std::move(prefilter)) {}

Result<std::shared_ptr<const ANNIvfSubIndexExec>> ANNIvfSubIndexExec::try_new(
    qe::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
    std::vector<table::IndexMetadata> indices, Query query, PrefilterSource prefilter) {
  if (!input->schema()->find_field("__ivf_part_id")) {
    return fail(TorvoError::index(
        "ANNSubIndexExec node: input schema does not have \"__ivf_part_id\" column"));
  }
  if (indices.empty()) {
    return fail(TorvoError::execution("ANNSubIndexExec node: no index found for query"));
  }
  return std::shared_ptr<const ANNIvfSubIndexExec>(
      new ANNIvfSubIndexExec(std::move(input), std::move(dataset), std::move(indices),
                             std::move(query), std::move(prefilter)));
}

std::string ANNIvfSubIndexExec::debug_string() const {
  std::vector<std::string> indices;
  for (const auto& entry : indices_) {
    indices.push_back(fmt::format("{{ name: \"{}\", uuid: {} }}", entry.name,
                                  table::uuid_to_string(entry.uuid)));
  }
  return fmt::format(
      "ANNIvfSubIndexExec {{ input: {}, dataset: {}, indices: [{}], query: {}, "
      "prefilter_source: {}, properties: {{ partitioning: {}, emission: Final, boundedness: "
      "Bounded }}, metrics: [{}] }}",
      input_->debug_string(), dataset_->uri(), fmt::join(indices, ", "), query_text(query_),
      prefilter_source_debug_text(prefilter_), props_.output_partitioning().to_string(),
      metrics_.clone_inner().to_string());
}

std::string ANNIvfSubIndexExec::fmt_as(qe::DisplayFormatType format) const {
  // The same count the statistics give: held to the largest, never wrapped.
  const size_t k = fetch_count(query_.k, query_.refine_factor.value_or(1));
  const std::string metric =
      query_.metric_type ? std::string(linalg::debug_name(*query_.metric_type)) : "default";
  const std::string& name = indices_.front().name;
  if (format == qe::DisplayFormatType::kTreeRender) {
    return fmt::format("ANNSubIndex\nname={}\nk={}\ndeltas={}\nmetric={}", name, k,
                       indices_.size(), metric);
  }
  return fmt::format("ANNSubIndex: name={}, k={}, deltas={}, metric={}", name, k, indices_.size(),
                     metric);
}

std::vector<qe::ExecutionPlanRef> ANNIvfSubIndexExec::children() const {
  if (prefilter_.kind == PrefilterKind::kNone) return {input_};
  return {input_, prefilter_.plan};
}

query::Result<qe::ExecutionPlanRef> ANNIvfSubIndexExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.empty() || children.size() > 2) {
    return std::unexpected(query::QueryError::internal(
        "ANNSubIndexExec node must have exactly one or two (prefilter) child"));
  }
  PrefilterSource prefilter = prefilter_;
  if (children.size() == 2 && prefilter.kind != PrefilterKind::kNone) {
    prefilter.plan = children[1];
  }
  auto node = try_new(children[0], dataset_, indices_, query_, std::move(prefilter));
  if (!node) return std::unexpected(sql::to_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

query::Result<qe::Statistics> ANNIvfSubIndexExec::statistics() const {
  return qe::Statistics::new_unknown(*knn_result_schema());
}

query::Result<qe::Statistics> ANNIvfSubIndexExec::partition_statistics(
    std::optional<int> partition) const {
  TRY_ASSIGN(auto in, input_->partition_statistics(partition));
  auto out = qe::Statistics::new_unknown(*knn_result_schema());
  const int64_t rows = in.num_rows.value().value_or(1);
  // k times the refine factor, times the input's rows: held to the largest count rather than
  // wrapped, for a k near the largest size a caller may ask.
  const auto per_row = static_cast<int64_t>(fetch_count(query_.k, query_.refine_factor.value_or(1)));
  int64_t total = 0;
  if (__builtin_mul_overflow(per_row, rows, &total)) total = INT64_MAX;
  out.num_rows = qe::Precision::exact(total);
  return out;
}

namespace {

// One index delta's ranked partitions and centroid distances: views into the list values of the
// ranking's batch, which the delta keeps alive rather than copying.
struct Delta {
  arrow::ArrayRef id_values, dist_values;
  std::span<const uint32_t> partitions;
  std::span<const float> distances;
  std::string uuid;
};

// Reads the partition ranking's rows.
query::Result<std::vector<Delta>> read_deltas(qe::RecordBatchStream& input) {
  std::vector<Delta> out;
  while (true) {
    TRY_ASSIGN(auto item, input.next());
    if (!item) break;
    const auto ids = item->column_by_name("__ivf_part_id");
    const auto dists = item->column_by_name("__dist_q_c");
    const auto uuids = item->column_by_name("__index_uuid");
    for (const auto& [c, name] : {std::pair{ids, "__ivf_part_id"}, std::pair{dists, "__dist_q_c"},
                                  std::pair{uuids, "__index_uuid"}}) {
      if (!c) {
        return std::unexpected(query::QueryError::execution(
            fmt::format("ANNSubIndexExec: input missing {} column", name)));
      }
    }
    const auto& id_lists = ids->as<arrow::ListArray>();
    const auto& dist_lists = dists->as<arrow::ListArray>();
    const auto& uuid_text = uuids->as<arrow::StringArray>();
    const auto& id_values = id_lists.values()->as<arrow::UInt32Array>();
    const auto& dist_values = dist_lists.values()->as<arrow::Float32Array>();
    const auto entry = [](const auto& lists, const auto& values, int64_t r) {
      const auto first = static_cast<size_t>(lists.value_offset(r));
      const auto last = static_cast<size_t>(lists.value_offset(r + 1));
      return std::span(values.raw_values() + first, last - first);
    };
    for (int64_t r = 0; r < item->num_rows(); ++r) {
      Delta d;
      d.id_values = id_lists.values();
      d.dist_values = dist_lists.values();
      d.partitions = entry(id_lists, id_values, r);
      d.distances = entry(dist_lists, dist_values, r);
      d.uuid = std::string(uuid_text.value(r));
      out.push_back(std::move(d));
    }
  }
  return out;
}

// A filter admitting at most this many rows is searched on the calling thread alone.
constexpr uint64_t kSearchHereAllowedRows = 1 << 14;

// Searches the partitions at positions [begin, end) of the delta, up to `width` at once, in
// list order, handing each result to `on_batch`; no further partition starts once `stop` says so.
// Every search reads the k x refine_factor nearest found so far from `shared` (null: none kept)
// and leaves out the rows beyond them. A wave whose partitions hold little to score is searched
// on this thread, partition after partition: the same partitions, each with its own result.
template <class Stop, class OnBatch>
query::Result<void> search_partitions(const std::shared_ptr<const index::IvfIndex>& ivf,
                                      const Delta& delta, const Query& query, size_t begin,
                                      size_t end, size_t width,
                                      const std::shared_ptr<SearchPrefilter>& prefilter,
                                      const std::shared_ptr<index::SharedCandidates>& shared,
                                      index::IndexSearchMetrics* recorder, const Stop& stop,
                                      const OnBatch& on_batch) {
  size_t next = begin;
  auto search = [&](size_t i) {
    index::VectorQuery q = to_index_query(query);
    q.dist_q_c =
        i < delta.distances.size() ? std::optional<float>(delta.distances[i]) : std::nullopt;
    return [ivf, part = delta.partitions[i], q = std::move(q), prefilter, shared,
            recorder]() -> Result<arrow::RecordBatch> {
      return ivf->search_in_partition(part, q, *prefilter, recorder, shared.get());
    };
  };
  auto deliver = [&](Result<arrow::RecordBatch> batch) -> query::Result<void> {
    if (!batch) {
      return std::unexpected(
          query::QueryError::execution("Failed to calculate KNN: " + batch.error().to_string()));
    }
    on_batch(std::move(*batch));
    return {};
  };
  const std::span<const uint32_t> ids = delta.partitions;
  while (next < end) {
    const bool all_here =
        width == 1 || ivf->search_bytes(ids.subspan(next, std::min(end - next, width))) <=
                          partition_search_here_bytes();
    // Otherwise all but the last partition of a wave go to the CPU pool; the last is searched
    // here, so that a search of one partition costs no thread hand-off.
    std::vector<CpuTask<arrow::RecordBatch>> wave;
    std::vector<size_t> here;
    while (next < end && wave.size() + here.size() < width) {
      if (stop()) break;
      const size_t i = next++;
      if (!all_here && next != end && wave.size() + 2 <= width) {
        wave.push_back(spawn_cpu(search(i)));
        continue;
      }
      here.push_back(i);
      if (!all_here) break;
    }
    if (wave.empty() && here.empty()) break;
    std::vector<Result<arrow::RecordBatch>> local;
    for (size_t i : here) local.push_back(search(i)());
    // A failed search returns only once the rest of its wave has ended: each search counts its
    // work into `recorder`, which the caller owns and may free as soon as the error reaches it.
    std::optional<query::QueryError> failed;
    for (auto& task : wave) {
      auto batch = task.get();
      if (failed) continue;
      if (auto delivered = deliver(std::move(batch)); !delivered) {
        failed = std::move(delivered).error();
      }
    }
    if (failed) return std::unexpected(std::move(*failed));
    for (auto& batch : local) TRY(deliver(std::move(batch)));
  }
  return {};
}

// Every delta's first partitions; then, while they found fewer than k rows between them, the
// further partitions of each delta until enough rows are found.
//
// The whole search runs at the output's first poll, delta after delta, and its batches are
// handed out after; the deltas do not stream their batches as each becomes ready. The searches
// of all deltas share the bound of the k x refine_factor nearest rows found so far, so a later
// partition skips the rows that cannot beat it, and the further partitions are searched only
// once every delta's first ones are done, which needs them all first anyway. The rows answered
// are the same either way (the output is unordered, and the plan above sorts and cuts it after
// the whole stream); only the moment each batch is handed out differs. A partition whose search
// fails fails the whole search, rather than taking its place in the output while the others go
// on: the rows found elsewhere would then stand for the k nearest without that partition's.
query::Result<std::vector<arrow::RecordBatch>> run_search(
    const std::shared_ptr<const Dataset>& dataset, const Query& query,
    qe::RecordBatchStream& input, const std::shared_ptr<SearchPrefilter>& prefilter,
    SearchCounters& counters, const qe::MetricRef& searched, const qe::MetricRef& output_rows) {
  // The counts reach the node's metrics however the search ends: a search that fails part way
  // has still loaded and scored what it counted.
  struct FlushAtEnd {
    SearchCounters& counters;
    ~FlushAtEnd() { counters.flush(); }
  } flush_at_end{counters};
  TRY_ASSIGN(auto deltas, read_deltas(input));
  // Made ready here, on this thread: a search on the CPU pool then never waits for a read that
  // would need the pool itself.
  if (auto ready = prefilter->wait_for_ready(); !ready) {
    return std::unexpected(
        query::QueryError::execution("Failed to calculate KNN: " + ready.error().to_string()));
  }
  auto threads = cpu_thread_count();
  size_t width = threads ? std::max<size_t>(1, *threads) : 1;
  // Under a filter that admits few rows, the partitions together score at most those rows:
  // less work than handing a partition to another thread, so they are searched here in turn.
  if (!prefilter->filters_nothing()) {
    const auto mask = prefilter->mask();
    if (mask->is_allow_list()) {
      if (auto m = mask->rows().len(); m && *m <= kSearchHereAllowedRows) width = 1;
    }
  }
  struct Opened {
    std::shared_ptr<const index::IvfIndex> ivf;
    size_t n = 0;
  };
  // The searches of every delta's partitions share the nearest rows found so far. A row left
  // out for them has k x refine_factor found rows before it, and only the rows a search
  // returns are counted below, so what is searched and answered does not change.
  std::shared_ptr<index::SharedCandidates> shared;
  if (uint64_t wanted = 0; !__builtin_mul_overflow(static_cast<uint64_t>(query.k),
                                                   uint64_t{query.refine_factor.value_or(1)},
                                                   &wanted)) {
    shared = std::make_shared<index::SharedCandidates>(wanted);
  }
  std::vector<Opened> opened;
  std::vector<arrow::RecordBatch> out;
  uint64_t found = 0;
  auto never = [] { return false; };
  for (const auto& delta : deltas) {
    Opened o;
    o.n = initial_probe_count(query, delta.distances);
    auto ivf = dsindex::open_vector_index_by_uuid(*dataset, query.column, delta.uuid,
                                                  &counters.recorder);
    counters.flush();
    if (!ivf) return std::unexpected(sql::to_query_error(ivf.error()));
    o.ivf = *ivf;
    const size_t early = std::min(o.n, delta.partitions.size());
    searched->add(static_cast<int64_t>(early));
    Query q = query;
    q.minimum_nprobes = o.n;
    auto take = [&](arrow::RecordBatch b) {
      output_rows->add(b.num_rows());
      found += static_cast<uint64_t>(b.num_rows());
      out.push_back(std::move(b));
    };
    const std::span<const uint32_t> first(delta.partitions.data(), early);
    if (width == 1 || o.ivf->search_bytes(first) <= partition_search_here_bytes()) {
      // Little to score: the partitions are searched here in turn with one heap, which gives
      // the k x refine_factor nearest of their rows, as the searches one by one would.
      const std::span<const float> d = delta.distances;
      auto hits = o.ivf->search_partitions(first, d.first(std::min(early, d.size())),
                                           to_index_query(q), *prefilter, &counters.recorder);
      if (!hits) {
        return std::unexpected(
            query::QueryError::execution("Failed to calculate KNN: " + hits.error().to_string()));
      }
      take(std::move(*hits));
    } else {
      TRY(search_partitions(o.ivf, delta, q, 0, early, width, prefilter, shared,
                            &counters.recorder, never, take));
    }
    opened.push_back(std::move(o));
  }
  uint64_t found_count = std::min<uint64_t>(found, query.k);
  // A filter admitting at most k rows gets no batch of the admitted rows not found yet at an
  // infinite distance: such a batch would answer rows with a distance they do not have. The
  // further partitions are searched instead until those rows are found with their distances.
  if (found_count < query.k) {
    uint64_t target = query.k;
    const auto mask = prefilter->mask();
    if (mask->is_allow_list()) {
      if (auto m = mask->rows().len()) target = std::min<uint64_t>(target, *m);
    }
    for (size_t d = 0; d < deltas.size(); ++d) {
      const auto& delta = deltas[d];
      const size_t p = delta.partitions.size();
      const size_t end = query.maximum_nprobes ? std::min(*query.maximum_nprobes, p) : p;
      const size_t start = std::min(opened[d].n, end);
      Query q = query;
      q.minimum_nprobes = opened[d].n;
      TRY(search_partitions(
          opened[d].ivf, delta, q, start, end, width, prefilter, shared, &counters.recorder,
          [&] {
            if (found_count >= target) return true;
            searched->add(1);
            return false;
          },
          [&](arrow::RecordBatch b) {
            output_rows->add(b.num_rows());
            found_count += static_cast<uint64_t>(b.num_rows());
            out.push_back(std::move(b));
          }));
    }
  }
  return out;
}

}  // namespace

query::Result<qe::SendableRecordBatchStream> ANNIvfSubIndexExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  qe::MetricBuilder metrics(metrics_, partition);
  auto counters = std::make_shared<SearchCounters>();
  counters->indices_loaded = metrics.counter("indices_loaded");
  counters->parts_loaded = metrics.counter("parts_loaded");
  counters->comparisons = metrics.counter("index_comparisons");
  auto searched = metrics.counter("partitions_searched");
  // The baseline set, of which the search counts the rows it finds into "output_rows" and the
  // output's end sets "elapsed_compute" (from here) and "end_timestamp".
  const qe::BaselineMetrics baseline(metrics_, partition);
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<SearchPrefilter> prefilter;
  std::string reuse_key;
  if (prefilter_.kind == PrefilterKind::kScalarIndexQuery && !prefilter_.reuse_key.empty()) {
    // The deletions masked depend on the fragments the deltas cover.
    reuse_key = dataset_->uri() + '\n';
    for (const auto& entry : indices_) reuse_key += table::uuid_to_string(entry.uuid) + ',';
    reuse_key += '\n' + prefilter_.reuse_key;
    if (auto kept = SearchPrefilter::find_kept(*dataset_, reuse_key)) {
      prefilter = std::make_shared<SearchPrefilter>(std::move(kept));
    }
  }
  if (!prefilter) {
    qe::SendableRecordBatchStream filter;
    if (prefilter_.kind != PrefilterKind::kNone) {
      TRY_ASSIGN(filter, prefilter_.plan->execute(partition, context));
    }
    prefilter = std::make_shared<SearchPrefilter>(dataset_, indices_, prefilter_.kind,
                                                  std::move(filter), std::move(reuse_key));
  }
  const qe::MetricRef& output_rows = baseline.output_rows();
  auto input_stream = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
  auto results = std::make_shared<std::optional<std::vector<arrow::RecordBatch>>>();
  auto pos = std::make_shared<size_t>(0);
  auto inner = std::make_unique<qe::FunctionStream>(
      knn_result_schema(),
      [dataset = dataset_, query = query_, input_stream, prefilter, counters, searched,
       output_rows, results, pos]() -> query::Result<std::optional<arrow::RecordBatch>> {
        if (!*results) {
          TRY_ASSIGN(auto batches, run_search(dataset, query, *input_stream, prefilter, *counters,
                                              searched, output_rows));
          *results = std::move(batches);
        }
        if (*pos >= (*results)->size()) return std::nullopt;
        return (**results)[(*pos)++];
      });
  return qe::SendableRecordBatchStream(std::make_unique<SearchOutputStream>(
      knn_result_schema(), std::move(inner), baseline, started, false));
}

Result<qe::ExecutionPlanRef> build_ann_search_plan(
    std::shared_ptr<const Dataset> dataset, const std::vector<table::IndexMetadata>& indices,
    const Query& query, PrefilterSource prefilter) {
  std::vector<std::string> uuids;
  uuids.reserve(indices.size());
  for (const auto& entry : indices) uuids.push_back(table::uuid_to_string(entry.uuid));
  TRY_ASSIGN(auto ranking, ANNIvfPartitionExec::try_new(dataset, std::move(uuids), query));
  TRY_ASSIGN(auto search, ANNIvfSubIndexExec::try_new(std::move(ranking), std::move(dataset),
                                                      indices, query, std::move(prefilter)));
  return qe::ExecutionPlanRef(std::move(search));
}

}  // namespace torvo::scan
