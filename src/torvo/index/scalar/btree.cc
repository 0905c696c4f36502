#include "torvo/index/scalar/btree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <span>
#include <unordered_set>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/sort.h"
#include "platform/query/physical/expr.h"
#include "torvo/file/small_read.h"
#include "torvo/index/checksum.h"
#include "torvo/index/dense_row_addr_map.h"
#include "torvo/index/training_data.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/rechunk.h"
#include "torvo/sql/session.h"

namespace torvo::index {

namespace {

constexpr std::string_view kBatchSizeKey = "batch_size";
constexpr std::string_view kRangePartitionedKey = "range_partitioned";
constexpr std::string_view kPagesPerPartitionKey = "page_num_per_range_partition";
constexpr std::string_view kLookupChecksumKey = "torvo:lookup_checksum";

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

TorvoError corrupt(const IndexStore& store, std::string message) {
  return TorvoError::corrupt_file(store.debug_string(), std::move(message));
}

arrow::SchemaRef page_schema(const arrow::DataType& type) {
  return arrow::Schema::make(
      {arrow::Field("values", type, true), arrow::Field("ids", arrow::DataType::uint64(), false)});
}

arrow::SchemaRef lookup_schema(const arrow::DataType& type) {
  return arrow::Schema::make({arrow::Field("min", type, true), arrow::Field("max", type, true),
                              arrow::Field("null_count", arrow::DataType::uint32(), false),
                              arrow::Field("page_idx", arrow::DataType::uint32(), false),
                              arrow::Field("checksum", arrow::DataType::uint64(), false)});
}

Result<arrow::ArrayRef> scalars_to_array(const arrow::DataType& type,
                                         const std::vector<query::ScalarValue>& values) {
  if (values.empty()) return arrow::new_empty_array(type);
  auto array = query::ScalarValue::to_array_of(values);
  if (!array) return std::unexpected(TorvoError::arrow(array.error().to_string()));
  return *array;
}

Result<query::ScalarValue> scalar_at(const arrow::Array& array, int64_t row) {
  auto v = query::ScalarValue::from_array(array, row);
  if (!v) return std::unexpected(TorvoError::arrow(v.error().to_string()));
  return *v;
}

bool is_float_zero(const query::ScalarValue& v) {
  if (v.is_null()) return false;
  switch (v.data_type().id()) {
    case arrow::TypeId::kFloat32:
      return v.value<arrow::Float32Type>() == 0.0f;
    case arrow::TypeId::kFloat64:
      return v.value<arrow::Float64Type>() == 0.0;
    default:
      return false;
  }
}

// A float ordered alike by the lookup's total order and by comparisons, against any value that
// is not NaN: a value of the column's type that is neither NaN nor a zero.
bool orders_as_compared(const query::ScalarValue& v, const arrow::DataType& type) {
  if (v.is_null() || v.data_type() != type) return false;
  switch (type.id()) {
    case arrow::TypeId::kFloat32: {
      const float x = v.value<arrow::Float32Type>();
      return !std::isnan(x) && x != 0.0f;
    }
    case arrow::TypeId::kFloat64: {
      const double x = v.value<arrow::Float64Type>();
      return !std::isnan(x) && x != 0.0;
    }
    default:
      return false;
  }
}

bool is_float_nan(const query::ScalarValue& v) {
  if (v.is_null()) return false;
  switch (v.data_type().id()) {
    case arrow::TypeId::kFloat32:
      return std::isnan(v.value<arrow::Float32Type>());
    case arrow::TypeId::kFloat64:
      return std::isnan(v.value<arrow::Float64Type>());
    default:
      return false;
  }
}

query::ScalarValue signed_zero(const arrow::DataType& type, bool negative) {
  if (type.id() == arrow::TypeId::kFloat32) {
    return query::ScalarValue::from<arrow::Float32Type>(negative ? -0.0f : 0.0f, type);
  }
  return query::ScalarValue::float64(negative ? -0.0 : 0.0);
}

bool same_value(const query::ScalarValue& a, const query::ScalarValue& b) {
  if (a.is_null() || b.is_null()) return false;
  auto c = OrderableScalarValue::cmp(a, b);
  return c && *c == 0;
}

// Consecutive row ids of one fragment, first and last included.
struct IdRun {
  uint64_t first, last;
};

// Long runs of consecutive ids go to `runs`, the other ids to `rest`. A page of one value in an
// index over a column that follows row order is one run, so its ids are never copied one by one.
void split_id_runs(std::span<const uint64_t> ids, std::vector<IdRun>& runs,
                   std::vector<uint64_t>& rest) {
  constexpr size_t kMinRun = 32;
  // An id one past a fragment's last offset is the next fragment's offset 0: not a run.
  auto follows = [](uint64_t prev, uint64_t id) {
    return id == prev + 1 && row_addr_offset(id) != 0;
  };
  for (size_t at = 0; at < ids.size();) {
    size_t end = at + 1;
    while (end < ids.size() && follows(ids[end - 1], ids[end])) ++end;
    if (end - at < kMinRun) {
      rest.insert(rest.end(), ids.begin() + static_cast<ptrdiff_t>(at),
                  ids.begin() + static_cast<ptrdiff_t>(end));
    } else if (!runs.empty() && follows(runs.back().last, ids[at])) {
      runs.back().last = ids[end - 1];
    } else {
      runs.push_back({ids[at], ids[end - 1]});
    }
    at = end;
  }
}

// The lookup orders floats by total order, where -0 < +0, while comparisons treat them as
// equal: a zero bound is widened to cover both zeros so no page holding the other one is missed.
RangeBound widen_zero(const RangeBound& b, bool lower) {
  if (!b.bounded() || !is_float_zero(b.value)) return b;
  return RangeBound::included(signed_zero(b.value.data_type(), lower));
}

// The rows of a page that a range selects, found by two binary searches: a page holds its
// values in order, so they are the rows from the first that passes the lower bound up to the
// first past the upper one. `probes` counts the values compared. Only for a page of plain
// numbers without nulls whose bounds are of the page's type and compare as they order (no NaN
// and no zero for floats), with no NaN at either end (NaN orders at the ends, so then none lies
// between): there the page's order and the comparisons agree. Nullopt otherwise.
template <class Arrow>
std::optional<std::pair<size_t, size_t>> rows_in_range(const arrow::PrimitiveArray<Arrow>& array,
                                                       const SargableQuery::Range& range,
                                                       uint64_t& probes) {
  using T = typename Arrow::c_type;
  const std::span<const T> values = array.values();
  const auto bound = [](const RangeBound& b) { return b.value.template value<Arrow>(); };
  if constexpr (std::is_floating_point_v<T>) {
    if (!values.empty() && (std::isnan(values.front()) || std::isnan(values.back()))) {
      return std::nullopt;
    }
  }
  size_t first = 0, end = values.size();
  if (range.lower.bounded()) {
    const T low = bound(range.lower);
    const bool included = range.lower.kind == RangeBound::Kind::kIncluded;
    first = static_cast<size_t>(std::partition_point(values.begin(), values.end(),
                                                     [&](T v) {
                                                       ++probes;
                                                       return included ? v < low : v <= low;
                                                     }) -
                                values.begin());
  }
  if (range.upper.bounded()) {
    const T high = bound(range.upper);
    const bool included = range.upper.kind == RangeBound::Kind::kIncluded;
    end = static_cast<size_t>(std::partition_point(values.begin() + static_cast<ptrdiff_t>(first),
                                                   values.end(),
                                                   [&](T v) {
                                                     ++probes;
                                                     return included ? v <= high : v < high;
                                                   }) -
                              values.begin());
  }
  return std::pair{first, end};
}

// The rows of a page that a range or a list of values selects, as ascending spans, by binary
// searches (rows_in_range) under the same conditions: a page of plain numbers without nulls, and
// bounds or values that are not null, are of the page's type and compare as they order. Nullopt
// otherwise.
using RowSpans = std::vector<std::pair<size_t, size_t>>;
std::optional<RowSpans> sorted_rows_of(const SargableQuery& query, const arrow::Array& values,
                                       uint64_t& probes) {
  if (values.null_count() != 0) return std::nullopt;
  const arrow::DataType& type = values.type();
  const auto plain = [&](const query::ScalarValue& v) {
    return !v.is_null() && v.data_type() == type &&
           (!type.is_floating() || orders_as_compared(v, type));
  };
  // A range query is searched in place; a list's values become one range each.
  std::vector<SargableQuery::Range> listed;
  std::span<const SargableQuery::Range> ranges;
  if (const auto* range = std::get_if<SargableQuery::Range>(&query.variant())) {
    for (const RangeBound* b : {&range->lower, &range->upper}) {
      if (b->bounded() && !plain(b->value)) return std::nullopt;
    }
    ranges = std::span(range, 1);
  } else if (const auto* in = std::get_if<SargableQuery::IsIn>(&query.variant())) {
    // A null in the list makes every other row's answer null, which the searches cannot give.
    for (const auto& v : in->values) {
      if (!plain(v)) return std::nullopt;
      listed.push_back({RangeBound::included(v), RangeBound::included(v)});
    }
    ranges = listed;
  } else {
    return std::nullopt;
  }
  const auto spans = [&](const auto& array) -> std::optional<RowSpans> {
    RowSpans out;
    for (const auto& r : ranges) {
      auto rows = rows_in_range(array, r, probes);
      if (!rows) return std::nullopt;
      if (rows->first < rows->second) out.push_back(*rows);
    }
    // Spans of distinct values are disjoint; a value listed twice gives the same span twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  switch (type.id()) {
    case arrow::TypeId::kInt8:
      return spans(values.as<arrow::Int8Array>());
    case arrow::TypeId::kInt16:
      return spans(values.as<arrow::Int16Array>());
    case arrow::TypeId::kInt32:
      return spans(values.as<arrow::Int32Array>());
    case arrow::TypeId::kInt64:
      return spans(values.as<arrow::Int64Array>());
    case arrow::TypeId::kUInt8:
      return spans(values.as<arrow::UInt8Array>());
    case arrow::TypeId::kUInt16:
      return spans(values.as<arrow::UInt16Array>());
    case arrow::TypeId::kUInt32:
      return spans(values.as<arrow::UInt32Array>());
    case arrow::TypeId::kUInt64:
      return spans(values.as<arrow::UInt64Array>());
    case arrow::TypeId::kFloat32:
      return spans(values.as<arrow::Float32Array>());
    case arrow::TypeId::kFloat64:
      return spans(values.as<arrow::Float64Array>());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string partition_file_name(uint64_t id, std::string_view base) {
  return fmt::format("part_{}_{}", id, base);
}

Result<uint64_t> parse_partition_id(std::string_view name) {
  if (name.size() < 5 || !name.starts_with("part_")) {
    return std::unexpected(
        TorvoError::internal(fmt::format("Invalid partition file name format: {}", name)));
  }
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t pos = name.find('_', start);
    pieces.push_back(name.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (pieces.size() < 3) {
    return std::unexpected(
        TorvoError::internal(fmt::format("Invalid partition file name format: {}", name)));
  }
  auto id = parse_u64(pieces[1]);
  if (!id) {
    return std::unexpected(
        TorvoError::internal(fmt::format("Failed to parse partition ID from filename: {}", name)));
  }
  return *id;
}

// ---- lookup -----------------------------------------------------------------------------------

Result<BTreeLookup> BTreeLookup::from_lookup_batch(const arrow::RecordBatch& batch) {
  BTreeLookup out;
  if (batch.num_rows() == 0) {
    out.bounds_->made.store(true, std::memory_order_release);
    return out;
  }
  if (batch.num_columns() < 4 || batch.column(2)->type().id() != arrow::TypeId::kUInt32 ||
      batch.column(3)->type().id() != arrow::TypeId::kUInt32) {
    return std::unexpected(
        TorvoError::corrupt_file("page_lookup.torvo", "not a B-tree lookup file"));
  }
  const auto& mins = *batch.column(0);
  const auto& maxs = *batch.column(1);
  const auto& null_counts = batch.column(2)->as<arrow::UInt32Array>();
  const auto& pages = batch.column(3)->as<arrow::UInt32Array>();
  if (batch.num_columns() > 4 && batch.column(4)->type().id() == arrow::TypeId::kUInt64) {
    out.sums_ = batch.column(4);
    out.page_checksums_ = out.sums_->as<arrow::UInt64Array>().values();
  }
  const std::span<const uint32_t> page_ids = pages.values();
  const std::span<const uint32_t> nulls = null_counts.values();
  const size_t rows = static_cast<size_t>(batch.num_rows());
  // One pass without branches over the page numbers and null counts (a lookup has a row per
  // page); the rows are looked at one by one only where something is off.
  uint64_t misnumbered = 0;
  uint32_t any_nulls = 0;
  for (size_t i = 0; i < rows; ++i) {
    misnumbered |= page_ids[i] ^ static_cast<uint64_t>(i);
    any_nulls |= nulls[i];
  }
  if (misnumbered != 0) {
    const size_t row = static_cast<size_t>(
        std::find_if(page_ids.begin(), page_ids.end(),
                     [&, i = size_t{0}](uint32_t page) mutable { return page != i++; }) -
        page_ids.begin());
    // Pages are numbered in row order; anything else means the lookup doesn't describe the
    // page file(s) it sits beside.
    return std::unexpected(TorvoError::corrupt_file(
        "page_lookup.torvo", fmt::format("lookup row {} describes page {}", row, page_ids[row])));
  }
  const bool any_null_max = maxs.null_count() > 0;
  for (size_t i = 0; (any_nulls != 0 || any_null_max) && i < rows; ++i) {
    const auto page = static_cast<uint32_t>(i);
    if (any_null_max && maxs.is_null(static_cast<int64_t>(i))) {
      out.all_null_pages_.push_back(page);
    } else if (nulls[i] > 0) {
      out.null_pages_.push_back(page);
    }
  }
  out.num_pages_ = static_cast<uint64_t>(batch.num_rows());
  if (mins.type() == arrow::DataType::int64() && maxs.type() == arrow::DataType::int64() &&
      mins.null_count() == 0 && maxs.null_count() == 0) {
    const auto firsts = mins.as<arrow::Int64Array>().values();
    const auto lasts = maxs.as<arrow::Int64Array>().values();
    if (std::is_sorted(firsts.begin(), firsts.end()) && lasts.back() >= firsts.back()) {
      out.int_firsts_ = firsts;
      out.int_lasts_ = lasts;
      out.firsts_ = batch.column(0);
      out.lasts_ = batch.column(1);
      return out;
    }
  }
  const Result<void> made = make_bounds(mins, maxs, *out.bounds_);
  out.bounds_->made.store(true, std::memory_order_release);
  TRY(made);
  return out;
}

Result<void> BTreeLookup::make_bounds(const arrow::Array& mins, const arrow::Array& maxs,
                                      Bounds& out) {
  for (int64_t i = 0; i < mins.length(); ++i) {
    const auto page = static_cast<uint32_t>(i);
    TRY_ASSIGN(auto max, scalar_at(maxs, i));
    TRY_ASSIGN(auto first, scalar_at(mins, i));
    out.pages.emplace_back(std::move(first), max);
    if (max.is_null()) continue;
    OrderableScalarValue min(out.pages.back().first);
    // Pages come in value order, so a page's first value mostly starts a new key at the end
    // of the tree or repeats the last one: both are found without a search.
    auto it = out.tree.end();
    if (!out.tree.empty() && !OrderableLess{}(std::prev(it)->first, min)) {
      it = std::prev(it);
      if (OrderableLess{}(min, it->first)) it = out.tree.try_emplace(std::move(min)).first;
    } else {
      it = out.tree.emplace_hint(it, std::move(min), std::vector<PageRecord>{});
    }
    it->second.push_back({OrderableScalarValue(std::move(max)), page});
  }
  TRY_ASSIGN(auto last, scalar_at(maxs, mins.length() - 1));
  out.tree.try_emplace(OrderableScalarValue(std::move(last)));
  return {};
}

const BTreeLookup::Bounds& BTreeLookup::bounds() const {
  // Only integer lookups come here unmade, and their values always convert.
  if (!bounds_->made.load(std::memory_order_acquire)) {
    std::lock_guard lock(bounds_->mu);
    if (!bounds_->made.load(std::memory_order_relaxed)) {
      if (firsts_) (void)make_bounds(*firsts_, *lasts_, *bounds_);
      bounds_->made.store(true, std::memory_order_release);
    }
  }
  return *bounds_;
}

std::pair<query::ScalarValue, query::ScalarValue> BTreeLookup::page_bound(uint32_t page) const {
  if (!int_firsts_.empty()) {
    return {query::ScalarValue::int64(int_firsts_[page]),
            query::ScalarValue::int64(int_lasts_[page])};
  }
  return bounds().pages[page];
}

// The tree's search over the arrays: its keys are the distinct first values, then the last
// page's last value when no page starts there; each key lists its pages in page order.
std::vector<PageCandidate> BTreeLookup::int_pages_in_range(const RangeBound& l,
                                                           const RangeBound& u) const {
  const auto& firsts = int_firsts_;
  const auto& lasts = int_lasts_;
  const size_t pages = firsts.size();
  const bool last_is_key = lasts.back() > firsts.back();
  const int64_t lower = l.bounded() ? l.value.value<arrow::Int64Type>() : 0;
  const int64_t upper = u.bounded() ? u.value.value<arrow::Int64Type>() : 0;
  auto first_page_from = [&](int64_t v) {
    return static_cast<size_t>(std::lower_bound(firsts.begin(), firsts.end(), v) - firsts.begin());
  };
  std::vector<PageCandidate> out;
  size_t start = 0;
  if (l.bounded() && firsts.front() < lower) {
    // The search starts at the key before the first key >= lower.
    const size_t at = first_page_from(lower);
    int64_t key;
    if (at < pages) {
      key = firsts[at - 1];
    } else if (last_is_key && lasts.back() < lower) {
      key = lasts.back();  // no key >= lower: the last key, which starts no page
    } else {
      key = firsts.back();
    }
    if (u.bounded() && key > upper) return out;
    start = key > firsts.back() ? pages : first_page_from(key);
  }
  for (size_t p = start; p < pages; ++p) {
    const int64_t first = firsts[p];
    if (u.bounded() && first > upper) break;
    bool pass = true;
    if (l.kind == RangeBound::Kind::kIncluded) pass = pass && first >= lower;
    if (l.kind == RangeBound::Kind::kExcluded) pass = pass && first > lower;
    if (u.kind == RangeBound::Kind::kIncluded) pass = pass && lasts[p] <= upper;
    if (u.kind == RangeBound::Kind::kExcluded) pass = pass && lasts[p] < upper;
    out.push_back({pass, static_cast<uint32_t>(p)});
  }
  return out;
}

std::vector<PageCandidate> BTreeLookup::candidate_pages_in_range(const RangeBound& l,
                                                                 const RangeBound& u) const {
  auto int_bound = [](const RangeBound& b) {
    return !b.bounded() || (!b.value.is_null() && b.value.data_type() == arrow::DataType::int64());
  };
  if (!int_firsts_.empty() && int_bound(l) && int_bound(u)) return int_pages_in_range(l, u);
  const Tree& tree_ = tree();
  std::vector<PageCandidate> out;
  auto start = tree_.begin();
  if (l.bounded()) {
    auto it = tree_.lower_bound(OrderableScalarValue(l.value));  // first key >= L
    if (it != tree_.begin()) {
      start = std::prev(it);
      if (u.bounded()) {
        auto c = OrderableScalarValue::cmp(start->first.value(), u.value);
        if (c && *c > 0) return out;
      }
    } else {
      start = tree_.begin();
    }
  }
  auto cmp = [](const query::ScalarValue& a, const query::ScalarValue& b) {
    auto c = OrderableScalarValue::cmp(a, b);
    return c ? *c : 0;
  };
  for (auto it = start; it != tree_.end(); ++it) {
    const auto& key = it->first.value();
    if (u.bounded() && cmp(key, u.value) > 0) break;
    for (const PageRecord& r : it->second) {
      if (key.is_null() || r.max.is_null()) {
        out.push_back({false, r.page_number});
        continue;
      }
      bool pass = true;
      if (l.kind == RangeBound::Kind::kIncluded) pass = pass && cmp(key, l.value) >= 0;
      if (l.kind == RangeBound::Kind::kExcluded) pass = pass && cmp(key, l.value) > 0;
      if (u.kind == RangeBound::Kind::kIncluded) pass = pass && cmp(r.max.value(), u.value) <= 0;
      if (u.kind == RangeBound::Kind::kExcluded) pass = pass && cmp(r.max.value(), u.value) < 0;
      out.push_back({pass, r.page_number});
    }
  }
  return out;
}

std::vector<PageCandidate> BTreeLookup::candidate_pages_equal(const query::ScalarValue& v) const {
  if (v.is_null()) return candidate_pages_null();
  return candidate_pages_in_range(RangeBound::included(v), RangeBound::excluded(v));
}

std::vector<PageCandidate> BTreeLookup::candidate_pages_null() const {
  std::vector<PageCandidate> out;
  for (uint32_t p : null_pages_) out.push_back({false, p});
  for (uint32_t p : all_null_pages_) out.push_back({true, p});
  return out;
}

// ---- training ---------------------------------------------------------------------------------

namespace {

// Rows held by rewrites of whole indexes, and the most there were at once.
std::atomic<int64_t> g_rows_held{0};
std::atomic<int64_t> g_peak_rows_held{0};

// The rows one rewrite holds: added as they are read or handed in, taken off as they are
// dropped or written. Whatever is left when the rewrite ends (it failed) goes with it.
class RowGauge {
 public:
  RowGauge() = default;
  RowGauge(const RowGauge&) = delete;
  RowGauge& operator=(const RowGauge&) = delete;
  ~RowGauge() { g_rows_held.fetch_sub(held_.load(), std::memory_order_relaxed); }
  void add(int64_t rows) {
    held_.fetch_add(rows, std::memory_order_relaxed);
    const int64_t now = g_rows_held.fetch_add(rows, std::memory_order_relaxed) + rows;
    int64_t peak = g_peak_rows_held.load(std::memory_order_relaxed);
    while (now > peak && !g_peak_rows_held.compare_exchange_weak(peak, now)) {
    }
  }
  void drop(int64_t rows) {
    held_.fetch_sub(rows, std::memory_order_relaxed);
    g_rows_held.fetch_sub(rows, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> held_{0};  // an engine node may read an input on a thread of its own
};

// Writes pages of `batch_size` rows as rows arrive in page order, and the lookup at the end.
// Holds less than one page besides the batch it is given.
class PageWriter {
 public:
  PageWriter(IndexStore& store, uint64_t batch_size, std::optional<uint64_t> range_id,
             std::optional<bool> range_partitioned, RowGauge* gauge)
      : store_(store),
        batch_size_(batch_size),
        range_id_(range_id),
        range_partitioned_(range_partitioned.value_or(range_id.has_value())),
        gauge_(gauge) {}

  // Rows `values` / `ids` of one batch, after the rows given before.
  Result<void> add(const arrow::ArrayRef& values, const arrow::ArrayRef& ids) {
    TRY(set_type(values->type()));
    const int64_t n = values->length();
    for (int64_t at = 0; at < n;) {
      const int64_t take =
          std::min<int64_t>(n - at, static_cast<int64_t>(batch_size_) - pending_rows_);
      pending_values_.push_back(values->slice(at, take));
      pending_ids_.push_back(ids->slice(at, take));
      pending_rows_ += take;
      at += take;
      if (pending_rows_ == static_cast<int64_t>(batch_size_)) TRY(flush());
    }
    return {};
  }

  Result<void> set_type(const arrow::DataType& type) {
    if (!type_) {
      type_ = type;
    } else if (*type_ != type) {
      return std::unexpected(TorvoError::invalid_input(fmt::format(
          "B-tree training rows change type from {} to {}", type_->to_string(), type.to_string())));
    }
    return {};
  }

  Result<void> finish() {
    if (!type_) {
      return std::unexpected(TorvoError::invalid_input("Index training data missing value column"));
    }
    TRY(flush());
    TRY(open_pages());
    TRY(pages_writer_->finish());
    const arrow::DataType& type = *type_;
    TRY_ASSIGN(auto min_array, scalars_to_array(type, mins_));
    TRY_ASSIGN(auto max_array, scalars_to_array(type, maxs_));
    TRY_ASSIGN(auto lookup, arrow::RecordBatch::make(
                                lookup_schema(type),
                                {min_array, max_array, arrow::UInt32Array::from(null_counts_),
                                 arrow::UInt32Array::from(page_numbers_),
                                 arrow::UInt64Array::from_values(checksums_)}));
    TRY_ASSIGN(auto lookup_writer,
               store_.new_index_file(name(kBTreeLookupFile), lookup_schema(type)));
    if (lookup.num_rows() > 0) TRY(lookup_writer->write_record_batch(lookup));
    TRY(lookup_writer->finish(
        {{std::string(kBatchSizeKey), std::to_string(batch_size_)},
         {std::string(kRangePartitionedKey), range_partitioned_ ? "true" : "false"},
         {std::string(kLookupChecksumKey),
          std::to_string(checksum_rows(lookup.columns(), 0, lookup.num_rows()))}}));
    return {};
  }

 private:
  std::string name(std::string_view base) const {
    return range_id_ ? partition_file_name(*range_id_, base) : std::string(base);
  }

  Result<void> open_pages() {
    if (!pages_writer_) {
      TRY_ASSIGN(pages_writer_, store_.new_index_file(name(kBTreePagesFile), page_schema(*type_)));
    }
    return {};
  }

  Result<void> flush() {
    if (pending_rows_ == 0) return {};
    if (page_numbers_.size() >= std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(
          TorvoError::invalid_input("B-tree index would need more than 2^32 pages"));
    }
    TRY(open_pages());
    arrow::ArrayRef values = pending_values_[0];
    arrow::ArrayRef ids = pending_ids_[0];
    if (pending_values_.size() > 1) {
      TRY_ASSIGN(values, arrow::compute::concat(pending_values_));
      TRY_ASSIGN(ids, arrow::compute::concat(pending_ids_));
    }
    const int64_t len = pending_rows_;
    pending_values_.clear();
    pending_ids_.clear();
    pending_rows_ = 0;
    TRY_ASSIGN(auto batch, arrow::RecordBatch::make(page_schema(*type_), {values, ids}));
    TRY(pages_writer_->write_page(batch));
    checksums_.push_back(checksum_rows(batch.columns(), 0, len));
    TRY_ASSIGN(auto min, scalar_at(*values, 0));
    TRY_ASSIGN(auto max, scalar_at(*values, len - 1));
    mins_.push_back(std::move(min));
    maxs_.push_back(std::move(max));
    null_counts_.push_back(static_cast<uint32_t>(values->null_count()));
    page_numbers_.push_back(static_cast<uint32_t>(page_numbers_.size()));
    if (gauge_) gauge_->drop(len);
    return {};
  }

  IndexStore& store_;
  uint64_t batch_size_;
  std::optional<uint64_t> range_id_;
  bool range_partitioned_;
  RowGauge* gauge_;
  std::optional<arrow::DataType> type_;
  std::unique_ptr<IndexWriter> pages_writer_;
  std::vector<arrow::ArrayRef> pending_values_, pending_ids_;
  int64_t pending_rows_ = 0;
  // One entry per page written.
  std::vector<query::ScalarValue> mins_, maxs_;
  std::vector<std::optional<uint32_t>> null_counts_, page_numbers_;
  std::vector<uint64_t> checksums_;
};

// Trains from `sorted` as its batches come: pages are written as they fill.
Result<void> write_btree(BatchStream& sorted, IndexStore& store, uint64_t batch_size,
                         std::optional<uint64_t> range_id, std::optional<bool> range_partitioned,
                         RowGauge* gauge) {
  if (batch_size == 0 || batch_size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        TorvoError::invalid_input(fmt::format("B-tree page size must be between 1 and {}, got {}",
                                              std::numeric_limits<uint32_t>::max(), batch_size)));
  }
  PageWriter writer(store, batch_size, range_id, range_partitioned, gauge);
  if (auto schema = sorted.schema(); schema) {
    if (auto i = schema->index_of(kValueColumn); i) TRY(writer.set_type(schema->field(*i).type()));
  }
  while (true) {
    auto item = sorted.next();
    if (!item) return std::unexpected(sql::from_query_error(item.error()));
    if (!*item) break;
    const arrow::RecordBatch& batch = **item;
    auto v = batch.schema()->index_of(kValueColumn);
    auto r = batch.schema()->index_of(kRowIdColumn);
    if (!v || !r) return std::unexpected(TorvoError::internal("Expected option to have value"));
    const arrow::ArrayRef& ids = batch.column(*r);
    if (ids->type().id() != arrow::TypeId::kUInt64) {
      return std::unexpected(
          TorvoError::invalid_input("Index training data _rowid must be UInt64"));
    }
    if (ids->null_count() > 0) {
      return std::unexpected(TorvoError::invalid_input("Index training data has null row ids"));
    }
    TRY(writer.add(batch.column(*v), ids));
  }
  return writer.finish();
}

}  // namespace

uint64_t btree_rewrite_peak_rows() {
  return static_cast<uint64_t>(std::max<int64_t>(g_peak_rows_held.load(), 0));
}

void reset_btree_rewrite_peak_rows() { g_peak_rows_held.store(g_rows_held.load()); }

Result<void> train_btree(BatchStream& sorted, IndexStore& store, uint64_t batch_size,
                         std::optional<uint64_t> range_id, std::optional<bool> range_partitioned) {
  return write_btree(sorted, store, batch_size, range_id, range_partitioned, nullptr);
}

Result<void> train_btree_index(BatchStream& data, IndexStore& store, uint64_t batch_size) {
  TRY_ASSIGN(auto columns, collect_training_columns(data));
  TRY_ASSIGN(auto sorted, sort_training_columns(columns));
  auto stream = training_stream(sorted);
  return train_btree(*stream, store, batch_size);
}

namespace {

struct LookupSettings {
  uint64_t batch_size = kDefaultBTreeBatchSize;
  bool range_partitioned = false;
};

LookupSettings lookup_settings(const arrow::Schema& schema) {
  LookupSettings out;
  for (const auto& [k, v] : schema.metadata()) {
    if (k == kBatchSizeKey) out.batch_size = parse_u64(v).value_or(kDefaultBTreeBatchSize);
    if (k == kRangePartitionedKey) out.range_partitioned = v == "true";
  }
  // A page of no rows holds nothing: taken as the default rather than losing every row.
  if (out.batch_size == 0) out.batch_size = kDefaultBTreeBatchSize;
  return out;
}

// One range-partitioned lookup over the partitions' page files, partitions in ascending id.
Result<void> concat_partition_lookups(IndexStore& store,
                                      std::vector<std::pair<uint64_t, std::string>> lookups,
                                      uint64_t batch_size) {
  std::sort(lookups.begin(), lookups.end());
  std::vector<arrow::RecordBatch> parts;
  nlohmann::json pages = nlohmann::json::array();
  uint64_t offset = 0;
  for (const auto& [id, name] : lookups) {
    TRY_ASSIGN(auto reader, store.open_index_file(name));
    TRY_ASSIGN(auto batch, reader->read_range(0, reader->num_rows()));
    if (lookup_settings(*reader->schema()).batch_size != batch_size) {
      return std::unexpected(TorvoError::invalid_input("B-tree partitions differ in page size"));
    }
    if (batch.num_columns() != 5 || batch.column(3)->type().id() != arrow::TypeId::kUInt32) {
      return std::unexpected(
          TorvoError::internal("Failed to downcast 'page_idx' column to UInt32Array"));
    }
    const auto& local = batch.column(3)->as<arrow::UInt32Array>();
    std::vector<uint32_t> global;
    for (int64_t i = 0; i < local.length(); ++i) {
      if (offset + local.value(i) >= (uint64_t{1} << 32)) {
        return std::unexpected(
            TorvoError::invalid_input("B-tree partitions hold more than 2^32 pages"));
      }
      global.push_back(static_cast<uint32_t>(offset + local.value(i)));
    }
    auto columns = batch.columns();
    columns[3] = arrow::UInt32Array::from_values(global);
    TRY_ASSIGN(auto renumbered, arrow::RecordBatch::make(batch.schema(), columns));
    parts.push_back(std::move(renumbered));
    pages.push_back({id, batch.num_rows()});
    offset += static_cast<uint64_t>(batch.num_rows());
  }
  const auto schema = arrow::Schema::make(parts[0].schema()->fields());
  TRY_ASSIGN(auto merged, arrow::compute::concat_batches(schema, parts));
  TRY_ASSIGN(auto writer, store.new_index_file(std::string(kBTreeLookupFile), schema));
  if (merged.num_rows() > 0) TRY(writer->write_record_batch(merged));
  TRY(writer->finish({{std::string(kBatchSizeKey), std::to_string(batch_size)},
                      {std::string(kRangePartitionedKey), "true"},
                      {std::string(kPagesPerPartitionKey), pages.dump()},
                      {std::string(kLookupChecksumKey),
                       std::to_string(checksum_rows(merged.columns(), 0, merged.num_rows()))}}));
  // Only now that the merged lookup exists may the partition lookups go; a failed delete
  // leaves a stray file, not a broken index.
  for (const auto& [_, name] : lookups) (void)store.delete_index_file(name);
  return {};
}

// The schema old rows travel in: `value` of the index's type, `_rowid` never null.
arrow::SchemaRef old_row_schema(const arrow::DataType& type) {
  return arrow::Schema::make(
      {arrow::Field(std::string(kValueColumn), type, true),
       arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), false)});
}

// The pages of one partition in the order of its lookup's rows, each checked against the
// lookup's checksum, as `value` / `_rowid` batches of one page each.
class PartitionPageStream final : public BatchStream {
 public:
  PartitionPageStream(std::shared_ptr<IndexFileReader> pages, arrow::RecordBatch lookup,
                      uint64_t batch_size, const IndexStore& store, RowGauge* gauge)
      : pages_(std::move(pages)),
        lookup_(std::move(lookup)),
        schema_(old_row_schema(pages_->schema()->field(0).type())),
        batch_size_(batch_size),
        store_(store),
        gauge_(gauge) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    if (row_ >= lookup_.num_rows()) return std::nullopt;
    auto page = read(row_++);
    if (!page) return std::unexpected(sql::to_query_error(page.error()));
    return std::optional<arrow::RecordBatch>(std::move(*page));
  }

 private:
  Result<arrow::RecordBatch> read(int64_t row) {
    const uint32_t number = lookup_.column(3)->as<arrow::UInt32Array>().value(row);
    TRY_ASSIGN(auto page, pages_->read_batch(number, batch_size_));
    if (page.num_rows() == 0 || page.num_columns() != 2 ||
        lookup_.column(4)->as<arrow::UInt64Array>().value(row) !=
            checksum_rows(page.columns(), 0, page.num_rows())) {
      return std::unexpected(corrupt(
          store_,
          fmt::format("B-tree page {} of {} does not match its lookup", number, pages_->path())));
    }
    if (gauge_) gauge_->add(page.num_rows());
    TRY_ASSIGN(auto out, arrow::RecordBatch::make(schema_, {page.column(0), page.column(1)}));
    return out;
  }

  std::shared_ptr<IndexFileReader> pages_;
  arrow::RecordBatch lookup_;
  arrow::SchemaRef schema_;
  uint64_t batch_size_;
  const IndexStore& store_;
  RowGauge* gauge_;
  int64_t row_ = 0;
};

// Merges sorted inputs (`value` / `_rowid`, each in value order) by value and writes them as
// the pages of a new plain index, page by page: the merge holds one batch of each input.
Result<void> merge_sorted_into_btree(std::vector<query::exec::ExecutionPlanRef> inputs,
                                     IndexStore& dest, uint64_t batch_size, RowGauge& gauge,
                                     bool spill) {
  auto from_query = [](const query::QueryError& e) { return sql::from_query_error(e); };
  auto united = query::exec::UnionExec::make(std::move(inputs));
  if (!united) return std::unexpected(from_query(united.error()));
  query::exec::LexOrdering by_value = {
      {query::column_expr(std::string(kValueColumn), 0), false, true}};
  auto merged = query::exec::SortPreservingMergeExec::make(by_value, *united);
  if (!merged) return std::unexpected(from_query(merged.error()));
  sql::PlanExecutionOptions options;
  options.use_spilling = spill;
  TRY_ASSIGN(auto stream, sql::execute_plan(*merged, std::move(options)));
  auto pages = sql::rechunk_stream(std::move(stream), batch_size);
  return write_btree(*pages, dest, batch_size, std::nullopt, std::nullopt, &gauge);
}

// Every partition's rows, checked against its lookup, merged by value into one plain index.
Result<void> merge_partition_pages(IndexStore& store,
                                   const std::vector<std::pair<uint64_t, std::string>>& lookups,
                                   const std::map<uint64_t, std::string>& page_files,
                                   uint64_t batch_size) {
  RowGauge gauge;
  std::vector<query::exec::ExecutionPlanRef> inputs;
  std::optional<arrow::DataType> type;
  for (const auto& [id, name] : lookups) {
    auto page_file = page_files.find(id);
    if (page_file == page_files.end()) {
      return std::unexpected(
          TorvoError::internal(fmt::format("Page file not found for partition ID: {}", id)));
    }
    // A partition's lookup holds a row per page: small beside its pages, which stream.
    TRY_ASSIGN(auto lookup_reader, store.open_index_file(name));
    TRY_ASSIGN(auto lookup, lookup_reader->read_range(0, lookup_reader->num_rows()));
    TRY_ASSIGN(auto pages, store.open_index_file(page_file->second));
    if (lookup.num_columns() != 5 || lookup.column(3)->type().id() != arrow::TypeId::kUInt32 ||
        lookup.column(4)->type().id() != arrow::TypeId::kUInt64 ||
        pages->schema()->num_fields() != 2 ||
        pages->schema()->field(1).type().id() != arrow::TypeId::kUInt64) {
      return std::unexpected(corrupt(store, "not a B-tree partition: " + name));
    }
    if (type && pages->schema()->field(0).type() != *type) {
      return std::unexpected(TorvoError::invalid_input("B-tree partitions differ in value type"));
    }
    type = pages->schema()->field(0).type();
    inputs.push_back(std::make_shared<sql::OneShotExec>(std::make_unique<PartitionPageStream>(
        std::move(pages), std::move(lookup), batch_size, store, &gauge)));
  }
  if (!type) return std::unexpected(corrupt(store, "B-tree partition without a value type"));
  TRY(merge_sorted_into_btree(std::move(inputs), store, batch_size, gauge, false));
  for (const auto& [_, name] : lookups) (void)store.delete_index_file(name);
  for (const auto& [_, name] : page_files) (void)store.delete_index_file(name);
  return {};
}

}  // namespace

Result<void> merge_btree_partitions(IndexStore& store, const std::vector<std::string>& page_names,
                                    const std::vector<std::string>& lookup_names) {
  if (page_names.empty() || lookup_names.empty()) {
    return std::unexpected(TorvoError::internal("No partition files provided for merging"));
  }
  if (page_names.size() != lookup_names.size()) {
    return std::unexpected(TorvoError::internal(fmt::format(
        "Number of partition lookup files ({}) does not match number of partition page files ({})",
        lookup_names.size(), page_names.size())));
  }
  std::map<uint64_t, std::string> page_files;
  for (const auto& name : page_names) {
    TRY_ASSIGN(auto id, parse_partition_id(name));
    page_files[id] = name;
  }
  std::vector<std::pair<uint64_t, std::string>> lookups;
  for (const auto& name : lookup_names) {
    TRY_ASSIGN(auto id, parse_partition_id(name));
    if (!page_files.contains(id)) {
      return std::unexpected(TorvoError::internal(fmt::format(
          "No corresponding page file found for lookup file: {} (partition_id: {})", name, id)));
    }
    lookups.emplace_back(id, name);
  }
  TRY_ASSIGN(auto first, store.open_index_file(lookup_names.front()));
  if (first->schema()->num_fields() == 0) {
    return std::unexpected(corrupt(store, "B-tree partition lookup without fields"));
  }
  const auto settings = lookup_settings(*first->schema());
  if (settings.range_partitioned) {
    return concat_partition_lookups(store, std::move(lookups), settings.batch_size);
  }
  return merge_partition_pages(store, lookups, page_files, settings.batch_size);
}

Result<void> merge_btree_partitions(IndexStore& store) {
  TRY_ASSIGN(auto files, store.list_files_with_sizes());
  std::vector<std::string> pages, lookups;
  for (const auto& f : files) {
    if (!f.path.starts_with("part_")) continue;
    if (f.path.ends_with("_page_lookup.torvo")) lookups.push_back(f.path);
    if (f.path.ends_with("_page_data.torvo")) pages.push_back(f.path);
  }
  return merge_btree_partitions(store, pages, lookups);
}

// ---- loading ----------------------------------------------------------------------------------

Result<std::shared_ptr<BTreeIndex>> BTreeIndex::load(IndexStoreRef store, const TorvoCache& cache) {
  TRY_ASSIGN(auto reader, store->open_index_file_read_whole(std::string(kBTreeLookupFile), false));
  // The lookup is a few plain columns, mostly held whole since its open: read straight from
  // those bytes where it can be, else by the general read, which reports what is wrong.
  std::optional<arrow::RecordBatch> held = file::read_held_file(*reader->file(), *reader->schema());
  arrow::RecordBatch batch;
  if (held) {
    batch = std::move(*held);
  } else {
    TRY_ASSIGN(batch, reader->read_range(0, reader->num_rows()));
  }
  auto index = std::shared_ptr<BTreeIndex>(new BTreeIndex());
  const auto& metadata = reader->schema()->metadata();
  auto find = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : metadata) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  if (auto text = find(kBatchSizeKey)) {
    auto parsed = parse_u64(*text);
    if (parsed && *parsed == 0) {
      // A page size of 0 would make every page empty and every query silently match nothing.
      return std::unexpected(corrupt(*store, "B-tree lookup has a page size of 0"));
    }
    index->batch_size_ = parsed.value_or(kDefaultBTreeBatchSize);
  }
  if (find(kRangePartitionedKey) == "true") {
    auto text = find(kPagesPerPartitionKey);
    if (!text) {
      return std::unexpected(TorvoError::invalid_input(
          "Range-partitioned Btree lookup file must have page-number-per-range-file metadata!"));
    }
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) {
      return std::unexpected(
          TorvoError::arrow(fmt::format("invalid {} metadata: {}", kPagesPerPartitionKey, *text)));
    }
    std::map<uint32_t, PartitionRange> ranges;
    uint64_t next = 0;  // 64-bit so that a sum beyond 2^32 pages is caught, not wrapped
    for (const auto& pair : json) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
          !pair[1].is_number_unsigned() ||
          pair[1].get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(TorvoError::arrow(
            fmt::format("invalid {} metadata: {}", kPagesPerPartitionKey, *text)));
      }
      const auto id = pair[0].get<uint64_t>();
      const auto count = pair[1].get<uint64_t>();
      if (count == 0) continue;  // an empty partition owns no page numbers
      if (next + count > (uint64_t{1} << 32)) {
        return std::unexpected(corrupt(*store, "B-tree partitions hold more than 2^32 pages"));
      }
      ranges[static_cast<uint32_t>(next)] = {partition_file_name(id, kBTreePagesFile),
                                             static_cast<uint32_t>(next),
                                             static_cast<uint32_t>(count)};
      next += count;
    }
    index->ranges_to_files_ = std::move(ranges);
  }
  if (batch.num_columns() < 4) {
    return std::unexpected(corrupt(*store, "not a B-tree lookup file"));
  }
  if (auto text = find(kLookupChecksumKey)) {
    auto want = parse_u64(*text);
    if (!want || *want != checksum_rows(batch.columns(), 0, batch.num_rows())) {
      return std::unexpected(corrupt(*store, "B-tree lookup checksum mismatch"));
    }
  }
  TRY_ASSIGN(index->lookup_, BTreeLookup::from_lookup_batch(batch));
  if (index->ranges_to_files_) {
    uint64_t pages = 0;
    for (const auto& [_, r] : *index->ranges_to_files_) pages += r.pages;
    if (pages != index->lookup_.num_pages()) {
      return std::unexpected(
          corrupt(*store, fmt::format("B-tree partitions hold {} pages but the lookup lists {}",
                                      pages, index->lookup_.num_pages())));
    }
  }
  index->data_type_ = batch.column(0)->type();
  TorvoCache prefixed = cache;
  if (auto* torvo_store = dynamic_cast<TorvoIndexStore*>(store.get())) {
    prefixed = cache.with_key_prefix(torvo_store->index_dir());
  }
  index->index_cache_ = WeakTorvoCache::from_cache(prefixed);
  index->store_ = std::move(store);
  return index;
}

// ---- pages ------------------------------------------------------------------------------------

Result<std::shared_ptr<IndexFileReader>> BTreeIndex::reader_for(uint32_t page,
                                                                uint32_t* local_page) {
  std::string name(kBTreePagesFile);
  *local_page = page;
  if (ranges_to_files_) {
    auto it = ranges_to_files_->upper_bound(page);
    if (it == ranges_to_files_->begin() ||
        page - std::prev(it)->second.first_page >= std::prev(it)->second.pages) {
      return std::unexpected(TorvoError::internal(
          fmt::format("Unexpected page index, index {} is out of range.", page)));
    }
    --it;
    name = it->second.file;
    *local_page = page - it->second.first_page;
  }
  std::lock_guard lock(readers_mu_);
  auto& slot = readers_[name];
  if (!slot) {
    // A search reads a few pages: each page's record is checked when it is first read.
    // The page file must hold exactly the pages its lookup describes. A file of one page is
    // read whole by the page read that follows.
    const uint64_t pages = ranges_to_files_
                               ? std::prev(ranges_to_files_->upper_bound(page))->second.pages
                               : lookup_.num_pages();
    TRY_ASSIGN(auto reader, pages == 1 ? store_->open_index_file_read_whole(name, true)
                                       : store_->open_paged_index_file(name));
    const uint64_t rows = reader->num_rows();
    if (rows > pages * batch_size_ || rows <= (pages - 1) * batch_size_) {
      return std::unexpected(corrupt(
          *store_, fmt::format("B-tree page file {} holds {} rows, its lookup describes {} pages "
                               "of {} rows",
                               name, rows, pages, batch_size_)));
    }
    slot = std::move(reader);
  }
  return slot;
}

Result<FlatPage> BTreeIndex::check_page(uint32_t page, uint32_t local, uint64_t file_rows,
                                        arrow::RecordBatch batch) const {
  // Every page but a file's last is full; a shorter page means the page file and the lookup
  // don't belong together.
  const bool last_in_file = static_cast<uint64_t>(local + 1) * batch_size_ >= file_rows;
  if (batch.num_rows() == 0 || batch.num_columns() != 2 ||
      batch.column(1)->type().id() != arrow::TypeId::kUInt64 ||
      batch.column(0)->type() != data_type_ ||
      (!last_in_file && static_cast<uint64_t>(batch.num_rows()) != batch_size_)) {
    return std::unexpected(
        corrupt(*store_, fmt::format("B-tree page {} does not match its lookup", page)));
  }
  // A page file that was replaced or rewritten without its lookup would give rows the lookup
  // never described; its first and last values and its checksum tell.
  const auto [min, max] = lookup_.page_bound(page);
  TRY_ASSIGN(auto first, scalar_at(*batch.column(0), 0));
  TRY_ASSIGN(auto last, scalar_at(*batch.column(0), batch.num_rows() - 1));
  auto same = [](const query::ScalarValue& a, const query::ScalarValue& b) {
    auto c = OrderableScalarValue::cmp(a, b);
    return c && *c == 0;
  };
  const auto& sums = lookup_.page_checksums();
  if (!same(first, min) || !same(last, max) ||
      (!sums.empty() && sums[page] != checksum_rows(batch.columns(), 0, batch.num_rows()))) {
    return std::unexpected(
        corrupt(*store_, fmt::format("B-tree page {} does not match its lookup", page)));
  }
  return FlatPage{std::move(batch)};
}

Result<std::shared_ptr<const FlatPage>> BTreeIndex::load_page(uint32_t page,
                                                              IndexSearchMetrics* metrics) {
  if (page >= lookup_.num_pages()) {
    return std::unexpected(TorvoError::internal(
        fmt::format("Unexpected page index, index {} is out of range.", page)));
  }
  if (auto live = live_page(page)) return live;
  auto loaded =
      index_cache_.get_or_insert(BTreePageKey{page}.key_text(), [&]() -> Result<FlatPage> {
        if (metrics) metrics->add_part_loaded();
        uint32_t local = 0;
        TRY_ASSIGN(auto reader, reader_for(page, &local));
        TRY_ASSIGN(auto batch, reader->read_batch(local, batch_size_));
        return check_page(page, local, reader->num_rows(), std::move(batch));
      });
  if (loaded) keep_live(page, *loaded);
  return loaded;
}

std::shared_ptr<const FlatPage> BTreeIndex::live_page(uint32_t page) {
  std::lock_guard lock(live_mu_);
  const LivePage& slot = live_pages_[page % kLivePages];
  return slot.page == page ? slot.flat.lock() : nullptr;
}

void BTreeIndex::keep_live(uint32_t page, const std::shared_ptr<const FlatPage>& flat) {
  std::lock_guard lock(live_mu_);
  live_pages_[page % kLivePages] = {page, flat};
}

Result<std::map<uint32_t, std::shared_ptr<const FlatPage>>> BTreeIndex::load_pages(
    const std::vector<uint32_t>& pages, IndexSearchMetrics* metrics) {
  std::map<uint32_t, std::shared_ptr<const FlatPage>> out;
  // Pages missing from the cache, per file: one read each serves many pages.
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> missing;
  std::map<std::string, std::shared_ptr<IndexFileReader>> readers;
  for (uint32_t page : pages) {
    if (page >= lookup_.num_pages()) {
      return std::unexpected(TorvoError::internal(
          fmt::format("Unexpected page index, index {} is out of range.", page)));
    }
    if (auto live = live_page(page)) {
      out[page] = std::move(live);
      continue;
    }
    if (auto cached = index_cache_.get<FlatPage>(BTreePageKey{page}.key_text())) {
      keep_live(page, cached);
      out[page] = std::move(cached);
      continue;
    }
    uint32_t local = 0;
    TRY_ASSIGN(auto reader, reader_for(page, &local));
    readers[reader->path()] = reader;
    missing[reader->path()].emplace_back(page, local);
  }
  constexpr size_t kPagesPerRead = 256;
  for (auto& [path, list] : missing) {
    const auto& reader = readers[path];
    for (size_t at = 0; at < list.size(); at += kPagesPerRead) {
      const size_t n = std::min(kPagesPerRead, list.size() - at);
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      for (size_t i = at; i < at + n; ++i) {
        const uint64_t start = uint64_t{list[i].second} * batch_size_;
        if (start >= reader->num_rows()) {
          return std::unexpected(corrupt(
              *store_, fmt::format("B-tree page {} lies beyond its page file", list[i].first)));
        }
        ranges.emplace_back(start, std::min(reader->num_rows(), start + batch_size_));
      }
      TRY_ASSIGN(auto batches, reader->read_ranges(ranges));
      for (size_t i = 0; i < n; ++i) {
        const auto [page, local] = list[at + i];
        if (metrics) metrics->add_part_loaded();
        TRY_ASSIGN(auto flat, check_page(page, local, reader->num_rows(), std::move(batches[i])));
        auto shared = std::make_shared<const FlatPage>(std::move(flat));
        index_cache_.insert(BTreePageKey{page}.key_text(), shared);
        keep_live(page, shared);
        out[page] = std::move(shared);
      }
    }
  }
  return out;
}

Result<SearchResult> BTreeIndex::search(const ScalarQuery& query, IndexSearchMetrics* metrics) {
  const auto* sq = dynamic_cast<const SargableQuery*>(&query);
  if (sq == nullptr || std::holds_alternative<SargableQuery::FullTextSearch>(sq->variant())) {
    return std::unexpected(TorvoError::invalid_input(
        "full text search is not supported for BTree index, build a inverted index for it"));
  }
  const auto* equals = std::get_if<SargableQuery::Equals>(&sq->variant());
  if (equals == nullptr) return search_pages(*sq, metrics);
  // Keys match by type and exact bits, so a repeat is the same search.
  {
    std::lock_guard lock(equals_mu_);
    for (const auto& a : equals_answers_) {
      if (a.key == equals->value) {
        if (metrics) metrics->add_comparisons(a.comparisons);
        return a.result;
      }
    }
  }
  IndexSearchMetrics counted;
  auto result = search_pages(*sq, &counted);
  const uint64_t comparisons = counted.index_comparisons.load();
  if (metrics) {
    metrics->parts_loaded.fetch_add(counted.parts_loaded.load(), std::memory_order_relaxed);
    metrics->add_comparisons(comparisons);
  }
  if (!result) return result;
  std::lock_guard lock(equals_mu_);
  const bool known = std::any_of(equals_answers_.begin(), equals_answers_.end(),
                                 [&](const EqualsAnswer& a) { return a.key == equals->value; });
  if (!known) {
    if (equals_answers_.size() >= kEqualsAnswersKept) {
      equals_answers_.erase(equals_answers_.begin());
    }
    equals_answers_.push_back({equals->value, *result, comparisons});
  }
  return result;
}

Result<SearchResult> BTreeIndex::search_pages(const SargableQuery& query,
                                              IndexSearchMetrics* metrics) {
  const auto* sq = &query;
  const bool floating = data_type_.is_floating();
  std::vector<PageCandidate> candidates;
  bool is_null_query = false;
  auto range = [&](const RangeBound& l, const RangeBound& u) {
    if (floating)
      return lookup_.candidate_pages_in_range(widen_zero(l, true), widen_zero(u, false));
    return lookup_.candidate_pages_in_range(l, u);
  };
  auto equal = [&](const query::ScalarValue& v) {
    if (v.is_null()) return lookup_.candidate_pages_null();
    return range(RangeBound::included(v), RangeBound::excluded(v));
  };
  if (const auto* r = std::get_if<SargableQuery::Range>(&sq->variant())) {
    candidates = range(r->lower, r->upper);
  } else if (const auto* e = std::get_if<SargableQuery::Equals>(&sq->variant())) {
    candidates = equal(e->value);
  } else if (const auto* in = std::get_if<SargableQuery::IsIn>(&sq->variant())) {
    std::vector<uint32_t> pages;
    for (const auto& v : in->values) {
      for (const auto& c : equal(v)) pages.push_back(c.page_number);
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (uint32_t p : pages) candidates.push_back({false, p});
  } else if (std::holds_alternative<SargableQuery::IsNull>(sq->variant())) {
    candidates = lookup_.candidate_pages_null();
    is_null_query = true;
  } else if (const auto* like = std::get_if<SargableQuery::LikePrefix>(&sq->variant())) {
    const auto id = like->value.data_type().id();
    if (!like->value.is_null() && (id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8)) {
      auto next = prefix_successor(like->value.bytes());
      RangeBound upper = RangeBound::unbounded();
      if (next) {
        upper =
            RangeBound::excluded(id == arrow::TypeId::kUtf8 ? query::ScalarValue::utf8(*next)
                                                            : *query::ScalarValue::from_bytes(
                                                                  *next, like->value.data_type()));
      }
      candidates = range(RangeBound::included(like->value), upper);
    } else {
      candidates = range(RangeBound::unbounded(), RangeBound::unbounded());
    }
  }
  if (floating) {
    // NaN and signed zeros order differently in the lookup than in comparisons, so a page is
    // taken whole on the lookup's word only for a range whose bounds are neither, over a page
    // whose first and last values are no NaN (so none lies between): there both orders agree.
    const auto* r = std::get_if<SargableQuery::Range>(&sq->variant());
    const bool plain_bounds =
        r != nullptr && (!r->lower.bounded() || orders_as_compared(r->lower.value, data_type_)) &&
        (!r->upper.bounded() || orders_as_compared(r->upper.value, data_type_));
    for (auto& c : candidates) {
      if (!c.full_match) continue;
      const auto [min, max] = lookup_.page_bound(c.page_number);
      c.full_match = plain_bounds && !is_float_nan(min) && !is_float_nan(max);
    }
  }
  if (const auto* e = std::get_if<SargableQuery::Equals>(&sq->variant())) {
    // A page whose first and last values both equal the key holds nothing else (pages are
    // sorted), so it is taken whole. Floats only for keys that order as they compare.
    const auto& v = e->value;
    if (!v.is_null() && v.data_type() == data_type_ &&
        (!floating || orders_as_compared(v, data_type_))) {
      for (auto& c : candidates) {
        const auto [min, max] = lookup_.page_bound(c.page_number);
        c.full_match = c.full_match || (same_value(min, v) && same_value(max, v));
      }
    }
  }
  // Pages holding nulls are searched too, for the nulls an answer must tell apart.
  if (!is_null_query && (!lookup_.null_pages().empty() || !lookup_.all_null_pages().empty())) {
    std::unordered_set<uint32_t> seen;
    for (const auto& c : candidates) seen.insert(c.page_number);
    for (const auto* list : {&lookup_.null_pages(), &lookup_.all_null_pages()}) {
      for (uint32_t p : *list) {
        if (!seen.contains(p)) candidates.push_back({false, p});
      }
    }
  }

  std::vector<uint32_t> wanted;
  wanted.reserve(candidates.size());
  for (const auto& c : candidates) wanted.push_back(c.page_number);
  TRY_ASSIGN(auto loaded, load_pages(wanted, metrics));

  // Row ids of every page are gathered first and turned into bitmaps once, in bulk: a page
  // holds ids in value order, so bitmaps built and merged page by page cost far more.
  std::vector<uint64_t> selected_ids, null_ids;
  std::vector<int64_t> sel_rows, null_rows;
  std::vector<IdRun> selected_runs;
  for (const PageCandidate& c : candidates) {
    const auto& page = loaded.at(c.page_number);
    const auto& values = *page->batch.column(0);
    const auto ids = page->batch.column(1)->as<arrow::UInt64Array>().values();
    const size_t first_selected = selected_ids.size();
    const size_t first_null = null_ids.size();
    if (c.full_match) {
      if (is_null_query || values.null_count() == 0) {
        split_id_runs(ids, selected_runs, selected_ids);
      } else {
        for (size_t i = 0; i < ids.size(); ++i) {
          (values.is_valid(static_cast<int64_t>(i)) ? selected_ids : null_ids).push_back(ids[i]);
        }
      }
    } else if (uint64_t probes = 0; auto spans = sorted_rows_of(*sq, values, probes)) {
      if (metrics) metrics->add_comparisons(probes);
      for (const auto& [first, end] : *spans) {
        selected_ids.insert(selected_ids.end(), ids.begin() + static_cast<ptrdiff_t>(first),
                            ids.begin() + static_cast<ptrdiff_t>(end));
      }
    } else {
      sel_rows.clear();
      null_rows.clear();
      TRY(evaluate_query(*sq, page->batch, "values", sel_rows, null_rows));
      if (metrics) metrics->add_comparisons(static_cast<uint64_t>(page->batch.num_rows()));
      for (int64_t r : sel_rows) selected_ids.push_back(ids[static_cast<size_t>(r)]);
      for (int64_t r : null_rows) null_ids.push_back(ids[static_cast<size_t>(r)]);
    }
    // A row id a page holds both as a match and as a null counts as neither for that page.
    if (first_selected < selected_ids.size() && first_null < null_ids.size()) {
      std::vector<uint64_t> page_nulls(null_ids.begin() + static_cast<ptrdiff_t>(first_null),
                                       null_ids.end());
      std::sort(page_nulls.begin(), page_nulls.end());
      selected_ids.erase(
          std::remove_if(selected_ids.begin() + static_cast<ptrdiff_t>(first_selected),
                         selected_ids.end(),
                         [&](uint64_t id) {
                           return std::binary_search(page_nulls.begin(), page_nulls.end(), id);
                         }),
          selected_ids.end());
    }
  }
  SearchResult result;
  if (std::is_sorted(selected_ids.begin(), selected_ids.end())) {
    result.rows.selected.insert_sorted(selected_ids);
  } else {
    result.rows.selected = RowAddrTreeMap::from_addrs(std::move(selected_ids));
  }
  for (const IdRun& r : selected_runs) {
    auto [it, _] = result.rows.selected.inner.try_emplace(
        row_addr_fragment(r.first), FragmentSelection::partial(RoaringBitmap()));
    it->second.bitmap().addRange(row_addr_offset(r.first), uint64_t{row_addr_offset(r.last)} + 1);
  }
  result.rows.nulls = RowAddrTreeMap::from_addrs(std::move(null_ids));
  result.rows.nulls.difference_in_place(result.rows.selected);
  result.kind = SearchResult::Kind::kExact;
  return result;
}

// ---- whole-index operations -------------------------------------------------------------------

std::vector<uint32_t> BTreeIndex::file_first_pages() const {
  std::vector<uint32_t> first_pages;
  if (ranges_to_files_) {
    for (const auto& [first, _] : *ranges_to_files_) first_pages.push_back(first);
  } else if (lookup_.num_pages() > 0) {
    first_pages.push_back(0);
  }
  return first_pages;
}

Result<void> BTreeIndex::for_each_page(
    const std::function<Result<void>(arrow::RecordBatch)>& visit) {
  for (uint32_t first : file_first_pages()) {
    uint32_t local = 0;
    TRY_ASSIGN(auto reader, reader_for(first, &local));
    IndexBatchStream pages(reader, batch_size_);
    while (true) {
      const auto at = static_cast<uint32_t>(pages.position());
      TRY_ASSIGN(auto batch, pages.next());
      if (!batch) break;
      TRY_ASSIGN(auto page, check_page(first + at, at, reader->num_rows(), std::move(*batch)));
      TRY(visit(std::move(page.batch)));
    }
  }
  return {};
}

// {"max", "min", "num_pages"}: the lookup tree's last and first keys as the engine displays
// them ("N/A" for an empty tree), and its key count (page minimums plus the closing maximum).
Result<std::string> BTreeIndex::statistics() {
  const auto& tree = lookup_.tree();
  const std::string min = tree.empty() ? "N/A" : tree.begin()->first.value().to_string();
  const std::string max = tree.empty() ? "N/A" : tree.rbegin()->first.value().to_string();
  nlohmann::json stats = {
      {"max", max}, {"min", min}, {"num_pages", static_cast<uint32_t>(tree.size())}};
  return stats.dump();
}

// Pages already cached are taken as they are (pages never change, so reading them again would
// cache the same rows); the others are read and cached.
Result<void> BTreeIndex::prewarm() {
  std::vector<uint32_t> pages(lookup_.num_pages());
  std::iota(pages.begin(), pages.end(), 0u);
  TRY_ASSIGN(auto loaded, load_pages(pages, nullptr));
  // A cache dropped since the index was loaded holds nothing: prewarming it cannot succeed.
  if (!loaded.empty() &&
      !index_cache_.insert(BTreePageKey{loaded.begin()->first}.key_text(), loaded.begin()->second)) {
    return std::unexpected(
        TorvoError::internal("Failed to prewarm index: cache is no longer available"));
  }
  return {};
}

Result<RoaringBitmap> BTreeIndex::calculate_included_frags() {
  RoaringBitmap out;
  TRY(for_each_page([&](arrow::RecordBatch page) -> Result<void> {
    const auto& ids = page.column(1)->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < ids.length(); ++i) out.add(row_addr_fragment(ids.value(i)));
    return {};
  }));
  return out;
}

namespace {

// The rows of `rows` (values, ids) that `retained` keeps, in their order.
Result<arrow::RecordBatch> retained_rows(const arrow::RecordBatch& rows,
                                         const RetainedRowFilter& retained) {
  const auto* ids = rows.column(1)->try_as<arrow::UInt64Array>();
  if (ids == nullptr) {
    return std::unexpected(TorvoError::internal("expected UInt64Array for row_id column"));
  }
  std::vector<uint32_t> keep;
  keep.reserve(static_cast<size_t>(ids->length()));
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (!ids->is_null(i) && retained.keeps(ids->value(i))) keep.push_back(static_cast<uint32_t>(i));
  }
  if (keep.size() == static_cast<size_t>(rows.num_rows())) return rows;
  auto indices = arrow::UInt32Array::from_values(keep);
  TRY_ASSIGN(auto values, arrow::compute::take(*rows.column(0), *indices));
  TRY_ASSIGN(auto kept_ids, arrow::compute::take(*rows.column(1), *indices));
  auto batch = arrow::RecordBatch::make(rows.schema(), {values, kept_ids});
  if (!batch) return std::unexpected(TorvoError::arrow(batch.error().to_string()));
  return *batch;
}

}  // namespace

namespace {

// The rows of `rows` with their ids moved by `mapping`, deleted rows dropped; values keep their
// order, so the rows stay in page order.
Result<TrainingColumns> remap_rows(const arrow::RecordBatch& rows, const DenseRowAddrMap& dense) {
  const auto& ids = rows.column(1)->as<arrow::UInt64Array>();
  std::vector<uint32_t> keep;
  std::vector<uint64_t> new_ids;
  keep.reserve(static_cast<size_t>(ids.length()));
  new_ids.reserve(static_cast<size_t>(ids.length()));
  for (int64_t i = 0; i < ids.length(); ++i) {
    uint64_t id = ids.value(i);
    if (dense.find(id, &id) == DenseRowAddrMap::Found::kDeleted) continue;
    keep.push_back(static_cast<uint32_t>(i));
    new_ids.push_back(id);
  }
  TrainingColumns remapped;
  auto indices = arrow::UInt32Array::from_values(keep);
  TRY_ASSIGN(remapped.values, arrow::compute::take(*rows.column(0), *indices));
  remapped.ids = arrow::UInt64Array::from_values(new_ids);
  return remapped;
}

}  // namespace

// The rows of page files of the index, page by page in page order, as `value` / `_rowid`
// batches of one page each: every page checked against the lookup, read straight from its file
// without the index cache. Rows the filter drops or the mapping deletes are left out (a page
// may come out without rows); the mapping moves the others.
class BTreeIndex::PageStream final : public BatchStream {
 public:
  PageStream(BTreeIndex& index, std::vector<uint32_t> first_pages,
             const RetainedRowFilter* retained, const DenseRowAddrMap* mapping, RowGauge* gauge)
      : index_(index),
        first_pages_(std::move(first_pages)),
        retained_(retained),
        mapping_(mapping),
        gauge_(gauge),
        schema_(old_row_schema(index.data_type_)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto page = read();
    if (!page) return std::unexpected(sql::to_query_error(page.error()));
    return std::move(*page);
  }

 private:
  Result<std::optional<arrow::RecordBatch>> read() {
    while (file_ < first_pages_.size()) {
      const uint32_t first = first_pages_[file_];
      if (!pages_) {
        uint32_t local = 0;
        TRY_ASSIGN(reader_, index_.reader_for(first, &local));
        pages_.emplace(reader_, index_.batch_size_);
      }
      const auto at = static_cast<uint32_t>(pages_->position());
      TRY_ASSIGN(auto batch, pages_->next());
      if (!batch) {
        pages_.reset();
        reader_.reset();
        ++file_;
        continue;
      }
      TRY_ASSIGN(auto page,
                 index_.check_page(first + at, at, reader_->num_rows(), std::move(*batch)));
      const int64_t rows = page.batch.num_rows();
      if (gauge_) gauge_->add(rows);
      arrow::RecordBatch kept = std::move(page.batch);
      if (retained_) {
        TRY_ASSIGN(kept, retained_rows(kept, *retained_));
      }
      arrow::ArrayRef values = kept.column(0), ids = kept.column(1);
      if (mapping_) {
        TRY_ASSIGN(auto moved, remap_rows(kept, *mapping_));
        values = std::move(moved.values);
        ids = std::move(moved.ids);
      }
      if (gauge_) gauge_->drop(rows - values->length());
      TRY_ASSIGN(auto out, arrow::RecordBatch::make(schema_, {values, ids}));
      return std::optional<arrow::RecordBatch>(std::move(out));
    }
    return std::optional<arrow::RecordBatch>();
  }

  BTreeIndex& index_;
  std::vector<uint32_t> first_pages_;
  const RetainedRowFilter* retained_;
  const DenseRowAddrMap* mapping_;
  RowGauge* gauge_;
  arrow::SchemaRef schema_;
  size_t file_ = 0;
  std::shared_ptr<IndexFileReader> reader_;
  std::optional<IndexBatchStream> pages_;
};

namespace {

// The new rows of an update as `value` / `_rowid` batches, counted as they are handed in.
class NewRowStream final : public BatchStream {
 public:
  NewRowStream(BatchStream& source, const arrow::DataType& type, RowGauge& gauge)
      : source_(source),
        schema_(arrow::Schema::make(
            {arrow::Field(std::string(kValueColumn), type, true),
             arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), true)})),
        gauge_(gauge) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    TRY_ASSIGN(auto item, source_.next());
    if (!item) return item;
    auto v = item->schema()->index_of(kValueColumn);
    auto r = item->schema()->index_of(kRowIdColumn);
    if (!v || !r) {
      return std::unexpected(
          sql::to_query_error(TorvoError::internal("Expected option to have value")));
    }
    if (item->column(*v)->type() != schema_->field(0).type() ||
        item->column(*r)->type().id() != arrow::TypeId::kUInt64) {
      return std::unexpected(sql::to_query_error(TorvoError::invalid_input(
          fmt::format("cannot update a B-tree index on {} with {} values and {} row ids",
                      schema_->field(0).type().to_string(), item->column(*v)->type().to_string(),
                      item->column(*r)->type().to_string()))));
    }
    gauge_.add(item->num_rows());
    auto out = arrow::RecordBatch::make(schema_, {item->column(*v), item->column(*r)});
    if (!out)
      return std::unexpected(sql::to_query_error(TorvoError::arrow(out.error().to_string())));
    return std::optional<arrow::RecordBatch>(std::move(*out));
  }

 private:
  BatchStream& source_;
  arrow::SchemaRef schema_;
  RowGauge& gauge_;
};

}  // namespace

// The kept old rows, read page by page, and the new rows, sorted, are merged by value as they
// stream into the new index's pages.
Result<void> BTreeIndex::update(BatchStream& new_data, IndexStore& dest,
                                const RetainedRowFilter* retained) {
  const auto declared = new_data.schema();
  std::optional<int> value_at;
  if (declared) {
    if (auto at = declared->index_of(kValueColumn); at) value_at = *at;
  }
  if (!value_at) {
    std::string fields;
    for (int i = 0; declared && i < declared->num_fields(); ++i) {
      fields += fmt::format("{}\"{}\"", i ? ", " : "", declared->field(i).name());
    }
    return std::unexpected(TorvoError::arrow(
        fmt::format("Schema error: Unable to get field named \"{}\". Valid fields: [{}]",
                    kValueColumn, fields)));
  }
  if (declared->field(*value_at).type() != data_type_) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("cannot update a B-tree index on {} with {} values", data_type_.to_string(),
                    declared->field(*value_at).type().to_string())));
  }
  RowGauge gauge;
  auto old_rows = std::make_shared<sql::OneShotExec>(
      std::make_unique<PageStream>(*this, file_first_pages(), retained, nullptr, &gauge));
  // The new rows are sorted here whatever order they come in: a merge of rows out of order
  // would write pages the lookup cannot find rows in.
  auto new_rows = std::make_shared<sql::OneShotExec>(
      std::make_unique<NewRowStream>(new_data, data_type_, gauge));
  auto sorted_new = query::exec::SortExec::make(
      {{query::column_expr(std::string(kValueColumn), 0), false, true}}, new_rows);
  if (!sorted_new) return std::unexpected(sql::from_query_error(sorted_new.error()));
  return merge_sorted_into_btree({old_rows, *sorted_new}, dest, batch_size_, gauge, true);
}

Result<void> BTreeIndex::remap(const RowAddrMapping& mapping, IndexStore& dest) {
  const DenseRowAddrMap dense(mapping);
  return remap_dense(dense, dest);
}

// Page file by page file: the rows of each, moved page by page, are trained as they stream.
Result<void> BTreeIndex::remap_dense(const DenseRowAddrMap& dense, IndexStore& dest) {
  RowGauge gauge;
  if (!ranges_to_files_) {
    PageStream rows(*this, file_first_pages(), nullptr, &dense, &gauge);
    return write_btree(rows, dest, batch_size_, std::nullopt, std::nullopt, &gauge);
  }
  // Partition by partition, renumbered 0, 1, ... in page order, then joined again.
  std::vector<std::string> page_names, lookup_names;
  uint64_t k = 0;
  for (const uint32_t first : file_first_pages()) {
    PageStream rows(*this, {first}, nullptr, &dense, &gauge);
    const uint64_t id = k++ << 32;
    TRY(write_btree(rows, dest, batch_size_, id, std::nullopt, &gauge));
    page_names.push_back(partition_file_name(id, kBTreePagesFile));
    lookup_names.push_back(partition_file_name(id, kBTreeLookupFile));
  }
  return merge_btree_partitions(dest, page_names, lookup_names);
}

// ---- text forms --------------------------------------------------------------------------------

std::string scalar_debug_string(const query::ScalarValue& value) {
  const arrow::DataType& type = value.data_type();
  if (value.is_null()) return fmt::format("{}(NULL)", type.to_string());
  if (type.is_string()) return fmt::format("{}({:?})", type.to_string(), value.bytes());
  return fmt::format("{}({})", type.to_string(), value.to_string());
}

namespace {

std::string orderable_debug_string(const OrderableScalarValue& v) {
  return fmt::format("OrderableScalarValue({})", scalar_debug_string(v.value()));
}

std::string pages_debug_string(const std::vector<uint32_t>& pages) {
  return fmt::format("[{}]", fmt::join(pages, ", "));
}

}  // namespace

std::string PageRecord::debug_string() const {
  return fmt::format("PageRecord {{ max: {}, page_number: {} }}", orderable_debug_string(max),
                     page_number);
}

std::string BTreeLookup::debug_string() const {
  std::string tree_text;
  for (const auto& [key, records] : tree()) {
    std::vector<std::string> texts;
    for (const auto& r : records) texts.push_back(r.debug_string());
    tree_text += fmt::format("{}{}: [{}]", tree_text.empty() ? "" : ", ",
                             orderable_debug_string(key), fmt::join(texts, ", "));
  }
  return fmt::format("BTreeLookup {{ tree: {{{}}}, null_pages: {}, all_null_pages: {} }}",
                     tree_text, pages_debug_string(null_pages_),
                     pages_debug_string(all_null_pages_));
}

std::string BTreeIndex::debug_string() const {
  std::string ranges = "None";
  if (ranges_to_files_) {
    std::string entries;
    for (const auto& [first, r] : *ranges_to_files_) {
      entries += fmt::format("{}{}..={}: ({:?}, {})", entries.empty() ? "" : ", ", first,
                             uint64_t{first} + r.pages - 1, r.file, r.first_page);
    }
    ranges = fmt::format("Some({{{}}})", entries);
  }
  // Answers through a fragment-reuse index are rewritten above the index, which holds none.
  return fmt::format(
      "BTreeIndex {{ page_lookup: {}, index_cache: {}, store: {}, data_type: {}, batch_size: {}, "
      "ranges_to_files: {}, frag_reuse_index: None }}",
      lookup_.debug_string(), index_cache_.debug_string(), store_->debug_string(),
      data_type_.to_string(), batch_size_, ranges);
}

Result<ScalarIndexParams> BTreeIndex::parameters() const {
  return ScalarIndexParams{"btree",
                           fmt::format(R"({{"range_id":null,"zone_size":{}}})", batch_size_)};
}

}  // namespace torvo::index
