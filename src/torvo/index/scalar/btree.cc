#include "torvo/index/scalar/btree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <span>
#include <unordered_set>

#include "torvo/core/cpu_pool.h"
#include "torvo/core/json_reader.h"
#include "torvo/core/json_text.h"
#include "torvo/file/small_read.h"
#include "torvo/index/checksum.h"
#include "torvo/index/scalar/btree_internal.h"
#include "torvo/index/training_data.h"

namespace torvo::index {

namespace btree_detail {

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

}  // namespace btree_detail

using namespace btree_detail;

namespace {

// A float ordered alike by the lookup's total order and by comparisons, against any value that
// is not NaN: a value of the column's type that is neither NaN nor a zero.
bool orders_as_compared(const query::ScalarValue& v, const arrow::DataType& type) {
  if (v.is_null() || v.data_type() != type || !type.is_floating()) return false;
  return !is_float_nan(v) && !is_float_zero(v);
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

// How a query compares with null: not at all; so that every row's answer is null, whatever its
// value; or so that some rows' answers may be null where their values are not.
enum class NullCompared { kNo, kEveryRow, kSomeRows };

NullCompared null_compared_of(const SargableQuery& query) {
  const auto& v = query.variant();
  if (const auto* e = std::get_if<SargableQuery::Equals>(&v)) {
    return e->value.is_null() ? NullCompared::kEveryRow : NullCompared::kNo;
  }
  if (const auto* r = std::get_if<SargableQuery::Range>(&v)) {
    const bool low = r->lower.bounded() && r->lower.value.is_null();
    const bool high = r->upper.bounded() && r->upper.value.is_null();
    // Between 2 and NULL is false below 2, not null: only a range whose every bound is null
    // is null on every row.
    if ((low || !r->lower.bounded()) && (high || !r->upper.bounded()) && (low || high)) {
      return NullCompared::kEveryRow;
    }
    return low || high ? NullCompared::kSomeRows : NullCompared::kNo;
  }
  if (const auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
    const bool listed = std::any_of(in->values.begin(), in->values.end(),
                                    [](const query::ScalarValue& x) { return x.is_null(); });
    return listed ? NullCompared::kSomeRows : NullCompared::kNo;
  }
  if (const auto* like = std::get_if<SargableQuery::LikePrefix>(&v)) {
    if (like->value.is_null()) return NullCompared::kEveryRow;
    // A prefix of another type than text has no range of keys to look up: every page is
    // searched as a filter would search its rows.
    const auto id = like->value.data_type().id();
    return id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8 ? NullCompared::kNo
                                                                         : NullCompared::kSomeRows;
  }
  return NullCompared::kNo;
}

// The lookup orders floats by total order, where -0 < +0, while comparisons treat them as
// equal: a zero bound is widened to cover both zeros so no page holding the other one is missed.
RangeBound widen_zero(const RangeBound& b, bool lower) {
  if (!b.bounded() || !is_float_zero(b.value)) return b;
  return RangeBound::included(float_zero(b.value.data_type(), lower));
}

// The rows of a page that a range selects, found by two binary searches: a page holds its
// values in order, so they are the rows from the first that passes the lower bound up to the
// first past the upper one. Only for a page of plain
// numbers without nulls whose bounds are of the page's type and compare as they order (no NaN
// and no zero for floats), with no NaN at either end (NaN orders at the ends, so then none lies
// between): there the page's order and the comparisons agree. Nullopt otherwise.
template <class Arrow>
std::optional<std::pair<size_t, size_t>> rows_in_range(const arrow::PrimitiveArray<Arrow>& array,
                                                       const SargableQuery::Range& range) {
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
std::optional<RowSpans> sorted_rows_of(const SargableQuery& query, const arrow::Array& values) {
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
      auto rows = rows_in_range(array, r);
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

// The page counts of a range-partitioned lookup: [[partition id, pages], ...], read strictly;
// a malformed text fails with the JSON reader's message and the position where it stopped.
Result<std::vector<std::pair<uint64_t, uint64_t>>> parse_pages_per_partition(
    std::string_view text) {
  json::JsonReader r(text);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  TRY(r.read_sequence("a sequence", [&](size_t) -> Result<void> {
    std::pair<uint64_t, uint64_t> pair;
    size_t count = 0;
    TRY(r.read_sequence("a tuple of size 2", [&](size_t i) -> Result<void> {
      if (i == 2) return std::unexpected(r.error("trailing characters"));
      if (i == 0) {
        TRY_ASSIGN(pair.first, r.unsigned_value(std::numeric_limits<uint64_t>::max(), "u64"));
      } else {
        TRY_ASSIGN(pair.second, r.unsigned_value(std::numeric_limits<uint32_t>::max(), "u32"));
      }
      count = i + 1;
      return {};
    }));
    if (count < 2) {
      return std::unexpected(
          r.error(fmt::format("invalid length {}, expected a tuple of size 2", count)));
    }
    out.push_back(pair);
    return {};
  }));
  TRY(r.expect_end());
  return out;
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

uint64_t BTreeLookup::deep_size_within(DeepSizeContext& ctx) const {
  if (!ctx.first_visit(this)) return 0;
  uint64_t total = (null_pages_.capacity() + all_null_pages_.capacity()) * sizeof(uint32_t);
  for (const arrow::ArrayRef& column : {firsts_, lasts_, sums_}) {
    if (column && ctx.first_visit(column.get())) {
      total += static_cast<uint64_t>(column->memory_size());
    }
  }
  if (!ctx.first_visit(bounds_.get())) return total;
  total += sizeof(Bounds);
  // Bounds made on demand later are not counted: the weight is taken when the index is cached.
  if (!bounds_->made.load(std::memory_order_acquire)) return total;
  constexpr uint64_t kTreeNode =
      deep_size_internal::kTreeNodeHeader + sizeof(std::pair<const OrderableScalarValue,
                                                             std::vector<PageRecord>>);
  for (const auto& [key, records] : bounds_->tree) {
    total += kTreeNode + key.value().heap_size() + records.capacity() * sizeof(PageRecord);
    for (const auto& record : records) total += record.max.value().heap_size();
  }
  total += bounds_->pages.capacity() * sizeof(bounds_->pages[0]);
  for (const auto& [first, last] : bounds_->pages) total += first.heap_size() + last.heap_size();
  return total;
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

// ---- loading ----------------------------------------------------------------------------------

Result<std::shared_ptr<BTreeIndex>> BTreeIndex::load(IndexStoreRef store, const TorvoCache& cache) {
  TRY_ASSIGN(auto reader, store->open_index_file_read_whole(std::string(kBTreeLookupFile), false));
  // The lookup is a few plain columns, mostly held whole since its open: read straight from
  // those bytes where it can be, else by the general read, which reports what is wrong.
  std::optional<arrow::RecordBatch> held;
  if (reader->file()) held = file::read_held_file(*reader->file(), *reader->schema());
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
    TRY_ASSIGN(auto pairs, parse_pages_per_partition(*text));
    std::map<uint32_t, PartitionRange> ranges;
    uint64_t next = 0;  // 64-bit so that a sum beyond 2^32 pages is caught, not wrapped
    for (const auto& [id, count] : pairs) {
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
  // A lookup without rows names no page, so only its first column (the keys' type) is read;
  // one with rows needs its four.
  if (batch.num_columns() == 0 || (batch.num_rows() > 0 && batch.num_columns() < 4)) {
    return std::unexpected(corrupt(*store, "not a B-tree lookup file"));
  }
  // The checksum this system's writers store (absent from other writers' files, which load
  // unchecked) catches a lookup changed since it was written before any page is chosen by it.
  if (auto text = find(kLookupChecksumKey)) {
    auto want = parse_u64(*text);
    if (!want || *want != checksum_rows(batch.columns(), 0, batch.num_rows())) {
      return std::unexpected(corrupt(*store, "B-tree lookup checksum mismatch"));
    }
  }
  TRY_ASSIGN(index->lookup_, BTreeLookup::from_lookup_batch(batch));
  // A damaged lookup is refused here rather than loaded: partitions that hold another number of
  // pages than the lookup lists would send page numbers to the wrong partition file or past
  // every range, and the search would fail or answer from rows the lookup never described.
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
  // Pages are cached under the index directory as well as the handle's prefix: a page's key
  // names only its number, and two indexes loaded through one cache handle (the table gives each
  // index a handle keyed by its id, but any caller may share one) would otherwise answer from
  // each other's pages. The same holds for every index kind that caches parts of its files.
  TorvoCache prefixed = cache;
  if (auto* torvo_store = dynamic_cast<TorvoIndexStore*>(store.get())) {
    prefixed = cache.with_key_prefix(torvo_store->index_dir());
  }
  index->index_cache_ = WeakTorvoCache::from_cache(prefixed);
  index->store_ = std::move(store);
  return index;
}

// ---- pages ------------------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_search_peak_pages{0};
}  // namespace

uint64_t btree_search_peak_pages() { return g_search_peak_pages.load(); }
void reset_btree_search_peak_pages() { g_search_peak_pages.store(0); }

Result<std::shared_ptr<IndexFileReader>> BTreeIndex::reader_for(uint32_t page,
                                                                uint32_t* local_page,
                                                                bool walking) {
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
  // One lock over the map and the open: a page file is opened once however many searches ask
  // for it at the same time, and a failed open leaves its slot empty for the next one to retry.
  // First opens of different partition files wait for each other; only each file's first read
  // pays that, since an opened reader is kept for the life of the index.
  std::lock_guard lock(readers_mu_);
  auto& slot = readers_[name];
  if (!slot) {
    // A search reads a few pages: each page's record is checked when it is first read.
    // The page file must hold exactly the pages its lookup describes. A file of one page is
    // read whole by the page read that follows.
    const uint64_t pages = ranges_to_files_
                               ? std::prev(ranges_to_files_->upper_bound(page))->second.pages
                               : lookup_.num_pages();
    auto opened = pages == 1 ? store_->open_index_file_read_whole(name, true)
                             : store_->open_paged_index_file(name);
    // A walk over every partition file names the file it could not open; a search that reaches
    // a page hands on the store's error as it stands.
    if (!opened) {
      if (!walking || !ranges_to_files_) return std::unexpected(std::move(opened).error());
      return std::unexpected(TorvoError::io(fmt::format("Cannot open page file {}.", name)));
    }
    auto reader = std::move(*opened);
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

// Pages claimed together are read together: a claim's loader claims the next page before it
// returns, and the last one reads every claimed page, one read per file.
struct BTreeIndex::PageClaims {
  struct Claimed {
    uint32_t page;
    uint32_t local;
    std::shared_ptr<IndexFileReader> reader;
  };
  std::span<const uint32_t> pages;  // ascending
  IndexSearchMetrics* metrics;
  std::vector<Claimed> claimed;
  std::map<uint32_t, FlatPage> read;
  std::map<uint32_t, std::shared_ptr<const FlatPage>>* out;
};

Result<std::map<uint32_t, std::shared_ptr<const FlatPage>>> BTreeIndex::load_pages(
    const std::vector<uint32_t>& pages, IndexSearchMetrics* metrics) {
  std::map<uint32_t, std::shared_ptr<const FlatPage>> out;
  std::vector<uint32_t> wanted;
  for (uint32_t page : pages) {
    if (page >= lookup_.num_pages()) {
      return std::unexpected(TorvoError::internal(
          fmt::format("Unexpected page index, index {} is out of range.", page)));
    }
    if (auto live = live_page(page)) {
      out[page] = std::move(live);
    } else {
      wanted.push_back(page);
    }
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Every page missing from the cache is claimed in the cache before it is read, so that
  // concurrent searches missing one page read it once: the others wait for that read. Pages are
  // claimed in ascending order, so that two searches never each hold a page the other waits
  // for. Each claim is a nested loader call, hence the bound on pages claimed at once.
  constexpr size_t kPagesPerRead = 256;
  for (size_t at = 0; at < wanted.size(); at += kPagesPerRead) {
    PageClaims claims{std::span(wanted).subspan(at, std::min(kPagesPerRead, wanted.size() - at)),
                      metrics,
                      {},
                      {},
                      &out};
    TRY(claim_pages(claims, 0));
  }
  return out;
}

Result<void> BTreeIndex::claim_pages(PageClaims& claims, size_t i) {
  if (i == claims.pages.size()) return read_claimed(claims);
  const uint32_t page = claims.pages[i];
  bool ran = false;
  auto got = index_cache_.get_or_insert(BTreePageKey{page}.key_text(), [&]() -> Result<FlatPage> {
    ran = true;
    if (claims.metrics) claims.metrics->add_part_loaded();
    uint32_t local = 0;
    TRY_ASSIGN(auto reader, reader_for(page, &local));
    claims.claimed.push_back({page, local, std::move(reader)});
    TRY(claim_pages(claims, i + 1));
    return std::move(claims.read.at(page));
  });
  if (!got) return std::unexpected(std::move(got).error());
  keep_live(page, *got);
  (*claims.out)[page] = std::move(*got);
  // A loader that ran has claimed the rest already.
  if (ran) return {};
  return claim_pages(claims, i + 1);
}

Result<void> BTreeIndex::read_claimed(PageClaims& claims) {
  std::map<std::string, std::vector<const PageClaims::Claimed*>> by_file;
  for (const auto& c : claims.claimed) by_file[c.reader->path()].push_back(&c);
  for (const auto& [path, list] : by_file) {
    const auto& reader = *list.front()->reader;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto* c : list) {
      const uint64_t start = uint64_t{c->local} * batch_size_;
      if (start >= reader.num_rows()) {
        return std::unexpected(corrupt(
            *store_, fmt::format("B-tree page {} lies beyond its page file", c->page)));
      }
      ranges.emplace_back(start, std::min(reader.num_rows(), start + batch_size_));
    }
    TRY_ASSIGN(auto batches, reader.read_ranges(ranges));
    for (size_t i = 0; i < list.size(); ++i) {
      TRY_ASSIGN(auto flat,
                 check_page(list[i]->page, list[i]->local, reader.num_rows(), std::move(batches[i])));
      claims.read.emplace(list[i]->page, std::move(flat));
    }
  }
  return {};
}

Result<SearchResult> BTreeIndex::search(const ScalarQuery& query, IndexSearchMetrics* metrics) {
  const auto* sq = dynamic_cast<const SargableQuery*>(&query);
  if (sq == nullptr || std::holds_alternative<SargableQuery::FullTextSearch>(sq->variant())) {
    return std::unexpected(TorvoError::invalid_input(
        "full text search is not supported for BTree index, build a inverted index for it"));
  }
  TRY(check_value_types(*sq, data_type_, "BTree"));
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
    metrics->add_parts_loaded(counted.parts_loaded.load());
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
    return range(RangeBound::included(v), RangeBound::excluded(v));
  };
  // A comparison with a null value is null on every row, not false, so a null key, bound or
  // listed value leaves every page part of the answer and none taken whole on the lookup's
  // word. Where nothing but that comparison decides (`= NULL`, a range bounded by null alone,
  // LIKE NULL) every row is null without looking at a value; otherwise every page is searched.
  // Filters never hand such a query to an index; a search answers it all the same.
  const NullCompared null_compared = null_compared_of(*sq);
  if (null_compared != NullCompared::kNo) {
    for (uint64_t p = 0; p < lookup_.num_pages(); ++p) {
      candidates.push_back({false, static_cast<uint32_t>(p)});
    }
  } else if (const auto* r = std::get_if<SargableQuery::Range>(&sq->variant())) {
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
    // A text prefix here (null_compared_of): the keys from it up to its successor.
    const auto id = like->value.data_type().id();
    auto next = prefix_successor(like->value.bytes());
    RangeBound upper = RangeBound::unbounded();
    if (next) {
      upper = RangeBound::excluded(id == arrow::TypeId::kUtf8
                                       ? query::ScalarValue::utf8(*next)
                                       : *query::ScalarValue::from_bytes(*next,
                                                                         like->value.data_type()));
    }
    candidates = range(RangeBound::included(like->value), upper);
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

  // Candidates are searched in windows of as many pages as there are CPU threads, in candidate
  // order, so the pages held at once stay bounded by that count. A window's pages missing from
  // the cache are read in ascending order through one claim, so that adjacent pages share
  // requests and concurrent searches never wait on each other crosswise; the pages' row ids
  // are gathered into bitmaps in one pass over every window below. A window's pages are
  // searched one after another on the caller's thread: a page's search is a few binary searches
  // or one comparison pass, far cheaper than handing it to another thread.
  TRY_ASSIGN(size_t window, cpu_thread_count());
  window = std::max<size_t>(window, 1);
  std::map<uint32_t, std::shared_ptr<const FlatPage>> loaded;

  // Row ids of every page are gathered first and turned into bitmaps once, in bulk: a page
  // holds ids in value order, so bitmaps built and merged page by page cost far more.
  std::vector<uint64_t> selected_ids, null_ids;
  std::vector<int64_t> sel_rows, null_rows;
  std::vector<IdRun> selected_runs;
  for (size_t at = 0; at < candidates.size(); ++at) {
    if (at % window == 0) {
      std::vector<uint32_t> wanted;
      for (size_t i = at; i < std::min(candidates.size(), at + window); ++i) {
        wanted.push_back(candidates[i].page_number);
      }
      loaded.clear();
      auto got = load_pages(wanted, metrics);
      if (!got) {
        // The claim fails at its first failing page in page order; the search reports the
        // first in candidate order, loading the window's pages again one by one until one fails.
        for (uint32_t page : wanted.size() > 1 ? wanted : std::vector<uint32_t>{}) {
          if (auto one = load_page(page, metrics); !one) {
            return std::unexpected(std::move(one).error());
          }
        }
        return std::unexpected(std::move(got).error());
      }
      loaded = std::move(*got);
      uint64_t peak = g_search_peak_pages.load();
      while (peak < loaded.size() &&
             !g_search_peak_pages.compare_exchange_weak(peak, loaded.size())) {
      }
    }
    const PageCandidate& c = candidates[at];
    const auto& page = loaded.at(c.page_number);
    const auto& values = *page->batch.column(0);
    const auto ids = page->batch.column(1)->as<arrow::UInt64Array>().values();
    const size_t first_selected = selected_ids.size();
    const size_t first_null = null_ids.size();
    if (null_compared == NullCompared::kEveryRow) {
      if (metrics) metrics->add_comparisons(static_cast<uint64_t>(page->batch.num_rows()));
      null_ids.insert(null_ids.end(), ids.begin(), ids.end());
    } else if (c.full_match) {
      if (is_null_query || values.null_count() == 0) {
        split_id_runs(ids, selected_runs, selected_ids);
      } else {
        for (size_t i = 0; i < ids.size(); ++i) {
          (values.is_valid(static_cast<int64_t>(i)) ? selected_ids : null_ids).push_back(ids[i]);
        }
      }
    } else if (auto spans = sorted_rows_of(*sq, values)) {
      // A searched page counts each of its rows as compared, however few values the binary
      // searches looked at: the figure is the same whichever way the page is searched.
      if (metrics) metrics->add_comparisons(static_cast<uint64_t>(page->batch.num_rows()));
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
    // A row id a page holds both as a match and as a null counts as neither for that page: it is
    // answered as a null, which neither the search nor its negation selects. Row ids repeat
    // only where an update was handed rows the index already held; such a row is answered from
    // all its values rather than failing every search of its page, as a read of sorted ids that
    // finds one twice would.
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
    add_offset_range(it->second.bitmap(), row_addr_offset(r.first),
                     uint64_t{row_addr_offset(r.last)} + 1);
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
    TRY_ASSIGN(auto reader, reader_for(first, &local, true));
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
// The keys are shown, not stored: a text key that is not UTF-8 shows U+FFFD for its bad bytes.
Result<std::string> BTreeIndex::statistics() {
  const auto& tree = lookup_.tree();
  const std::string min = tree.empty() ? "N/A" : tree.begin()->first.value().to_string();
  const std::string max = tree.empty() ? "N/A" : tree.rbegin()->first.value().to_string();
  nlohmann::json stats = {
      {"max", max}, {"min", min}, {"num_pages", static_cast<uint32_t>(tree.size())}};
  return display_json_text(stats);
}

// Pages already cached are taken as they are (pages never change, so reading them again would
// cache the same rows); the others are read and cached.
Result<void> BTreeIndex::prewarm() {
  const uint32_t num_pages = lookup_.num_pages();
  if (num_pages == 0) return {};
  // A cache dropped since the index was loaded holds nothing: prewarming it cannot succeed. The
  // first page is inserted alone, so that such a cache costs one page's read, not every page's.
  TRY_ASSIGN(auto first, load_pages({0}, nullptr));
  if (!index_cache_.insert(BTreePageKey{0}.key_text(), first.at(0))) {
    return std::unexpected(
        TorvoError::internal("Failed to prewarm index: cache is no longer available"));
  }
  std::vector<uint32_t> rest(num_pages - 1);
  std::iota(rest.begin(), rest.end(), 1u);
  TRY(load_pages(rest, nullptr));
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
