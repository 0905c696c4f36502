/*
 * Summarises zones of rows by their bounds and null and NaN counts, stores the summaries as one
 * row per zone, and uses them to rule zones out of a search. Training puts the rows in address
 * order and lets a ZoneTrainer drive the ZoneMapProcessor; write_zone_map_index then writes the
 * finished zones, and load reads them all back into memory. A search runs candidate() on each zone
 * and adds the whole row range of those that pass, so its answer can include rows that don't match
 * and has to be checked against the data. An update trains only the new rows and writes them after
 * the kept zones to another store, leaving the loaded index as it was.
 */
#include "torvo/index/scalar/zonemap.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/min_max.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/utf8.h"
#include "torvo/index/orderable_scalar.h"
#include "torvo/index/scalar/btree.h"

namespace torvo::index {

namespace {

using query::ScalarValue;

// Zeros of either sign compare equal here, as comparisons of rows treat them: the zone's total
// order would otherwise put -0 below a query's +0 and rule out matching rows.
ScalarValue canonical(const ScalarValue& v) {
  // Only the compared copy is changed. The stored bounds keep their sign, since process_chunk
  // orders them without this step.
  return is_float_zero(v) ? float_zero(v.data_type(), false) : v;
}

// -1, 0, 1, or nullopt for values that don't compare: values of two types, Utf8 and LargeUtf8
// included, even where the index's key order would compare them by their bytes.
std::optional<int> zcmp(const ScalarValue& a, const ScalarValue& b) {
  // The types are checked before the values, so the comparison below only sees pairs of one type
  // id.
  if (a.data_type().id() != b.data_type().id()) return std::nullopt;
  auto c = OrderableScalarValue::cmp(canonical(a), canonical(b));
  if (!c) return std::nullopt;
  return *c;
}
// False also when the two don't compare, so the negation of le(a, b) does not mean that a is
// greater. The same holds for lt.
bool le(const ScalarValue& a, const ScalarValue& b) {
  auto c = zcmp(a, b);
  return c && *c <= 0;
}
bool lt(const ScalarValue& a, const ScalarValue& b) {
  auto c = zcmp(a, b);
  return c && *c < 0;
}

Result<ScalarValue> to_scalar(const arrow::compute::Scalar& s) {
  // Goes through an array because ScalarValue reads its value from an array slot; slot 0 is the
  // one that holds the scalar.
  TRY_ASSIGN(auto array, s.to_array());
  auto v = ScalarValue::from_array(*array, 0);
  if (!v) return std::unexpected(TorvoError::arrow(v.error().to_string()));
  return *v;
}

// Gives a null that still carries the column's type, and turns the error into a TorvoError so that
// TRY_ASSIGN can pass it on.
Result<ScalarValue> null_of(const arrow::DataType& type) {
  auto v = ScalarValue::null_of(type);
  if (!v) return std::unexpected(TorvoError::arrow(v.error().to_string()));
  return *v;
}

// Tells whether a zone may hold a matching row. A wrong true only costs extra rows to check, while
// a wrong false loses matches, so a doubtful case has to return true.
bool candidate(const ZoneMapStatistics& z, const SargableQuery& q) {
  if (std::holds_alternative<SargableQuery::IsNull>(q.variant())) return z.null_count > 0;
  if (const auto* e = std::get_if<SargableQuery::Equals>(&q.variant())) {
    if (e->value.is_null()) return z.null_count > 0;
    // The counter decides here because the bounds can't: a NaN maximum hides the largest ordinary
    // number, and a NaN need not show up in the minimum.
    if (is_float_nan(e->value)) return z.nan_count > 0;
    // A zone from 2 to 9 stays for 5 and goes for 12. With a NaN maximum the upper test is waived,
    // so only the minimum can rule the zone out.
    return le(z.min, e->value) && (is_float_nan(z.max) || le(e->value, z.max));
  }
  if (const auto* in = std::get_if<SargableQuery::IsIn>(&q.variant())) {
    // No NaN-maximum pass here: in total order a NaN maximum is either +NaN, above every value
    // already, or -NaN, which a zone has only when it holds nothing but -NaN and nulls, so no
    // element other than a NaN or a null can match a row of it.
    for (const auto& x : in->values) {
      // One passing element is enough to keep the zone. For a zone from 2 to 9 without nulls, the
      // list 1, 12 rules it out, while 1, 5 keeps it.
      const bool passes = x.is_null()       ? z.null_count > 0
                          : is_float_nan(x) ? z.nan_count > 0
                                            : le(z.min, x) && le(x, z.max);
      if (passes) return true;
    }
    return false;
  }
  if (const auto* r = std::get_if<SargableQuery::Range>(&q.variant())) {
    // Stays true for an unbounded lower end, so that the upper bound alone decides.
    bool lower_ok = true;
    const auto& l = r->lower;
    if (l.kind == RangeBound::Kind::kIncluded) {
      // NaN sorts above the numbers, so only NaN rows can reach a lower bound of NaN, and the
      // upper bound is not looked at.
      if (is_float_nan(l.value)) return z.nan_count > 0;
      lower_ok = is_float_nan(z.max) || le(l.value, z.max);
    } else if (l.kind == RangeBound::Kind::kExcluded) {
      // Nothing sorts above NaN, so a range that starts after it is empty whatever its upper end.
      if (is_float_nan(l.value)) return false;
      // Strict, unlike the included case: a zone whose maximum is 10 goes for "above 10" but stays
      // for "10 or above".
      lower_ok = lt(l.value, z.max);
    }
    const auto& u = r->upper;
    if (u.kind == RangeBound::Kind::kIncluded) {
      // An upper end of NaN doesn't limit the numbers. `lower_ok` plays no part here, so a zone
      // from 1 to 9 stays even for a range from 50 to NaN; that widens the answer but loses no
      // row.
      if (is_float_nan(u.value)) return z.nan_count > 0 || le(z.min, u.value);
      return lower_ok && le(z.min, u.value);
    }
    if (u.kind == RangeBound::Kind::kExcluded) {
      // Numbers all lie below NaN, so the zone is kept without a look at its bounds or at
      // `lower_ok`.
      if (is_float_nan(u.value)) return true;
      return lower_ok && lt(z.min, u.value);
    }
    return lower_ok;
  }
  if (const auto* like = std::get_if<SargableQuery::LikePrefix>(&q.variant())) {
    const auto id = like->value.data_type().id();
    // Without a usable text prefix there is nothing to compare with the bounds, so the zone is
    // kept.
    if (like->value.is_null() || (id != arrow::TypeId::kUtf8 && id != arrow::TypeId::kLargeUtf8) ||
        like->value.bytes().empty()) {
      return true;
    }
    // Matches lie from the prefix itself up to, but excluding, its successor. For "ab" with the
    // successor "ac", a zone from "aa" to "ab1" stays, one ending at "aa" goes here, and one
    // starting at "ad" goes at the last test.
    auto c = zcmp(z.max, like->value);
    if (!c || *c < 0) return false;
    auto next = prefix_successor(like->value.bytes());
    // A prefix without a successor has no upper limit, so passing the lower test is enough.
    if (!next) return true;
    auto upper = ScalarValue::from_bytes(*next, like->value.data_type());
    return !upper || lt(z.min, *upper);
  }
  return true;
}

// The NaN value slots of a float array, null slots included; 0 for other types.
uint32_t count_nans(const arrow::Array& values) {
  // Counting a NaN that lies under a null slot can only raise the count, and candidate() merely
  // asks whether it is above zero, so the worst outcome is a zone kept needlessly.
  uint32_t n = 0;
  switch (values.type().id()) {
    case arrow::TypeId::kFloat16:
      for (arrow::Float16 v : values.as<arrow::Float16Array>().values()) n += v.is_nan() ? 1 : 0;
      break;
    case arrow::TypeId::kFloat32:
      for (float v : values.as<arrow::Float32Array>().values()) n += std::isnan(v) ? 1 : 0;
      break;
    case arrow::TypeId::kFloat64:
      for (double v : values.as<arrow::Float64Array>().values()) n += std::isnan(v) ? 1 : 0;
      break;
    default:
      break;
  }
  return n;
}

// Accepts an optional "+" and then digits up to the end: "+8192" gives 8192, while "8192x", a lone
// "+" and a number beyond 64 bits give nullopt. from_chars takes no "+" itself, hence the removal.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Has to run before the first chunk of each zone, or the bounds and counts of the zone before
// would carry over. The bounds become typed nulls, so a zone without values still writes nulls of
// the column's type.
Result<void> ZoneMapProcessor::reset() {
  TRY_ASSIGN(min_, null_of(type_));
  TRY_ASSIGN(max_, null_of(type_));
  nulls_ = nans_ = 0;
  return {};
}

// Can be called several times for one zone, as it merges each chunk into the running state. The
// chunks 5, null, 2 and then 9 leave a minimum of 2, a maximum of 9 and one null.
Result<void> ZoneMapProcessor::process_chunk(const arrow::ArrayRef& values) {
  nulls_ += static_cast<uint32_t>(values->null_count());
  nans_ += count_nans(*values);
  TRY_ASSIGN(auto lo, arrow::compute::min(*values));
  TRY_ASSIGN(auto hi, arrow::compute::max(*values));
  TRY_ASSIGN(auto lo_v, to_scalar(lo));
  TRY_ASSIGN(auto hi_v, to_scalar(hi));
  // The minimum is null when the chunk has no non-null value; the bounds so far must then stay as
  // they are.
  if (!lo_v.is_null()) {
    TRY_ASSIGN(int c, OrderableScalarValue::cmp(lo_v, min_));
    // While `min_` is still null the comparison result is ignored and the first real value is
    // taken; without that test, a null ordered below the values would never be replaced.
    if (min_.is_null() || c < 0) min_ = lo_v;
  }
  if (!hi_v.is_null()) {
    TRY_ASSIGN(int c, OrderableScalarValue::cmp(hi_v, max_));
    if (max_.is_null() || c > 0) max_ = hi_v;
  }
  return {};
}

// Copies the state out without clearing it, so the next zone depends on reset().
Result<ZoneMapStatistics> ZoneMapProcessor::finish_zone(const ZoneBound& bound) {
  return ZoneMapStatistics{min_, max_, nulls_, nans_, bound};
}

Result<void> write_zone_map_index(const std::vector<ZoneMapStatistics>& zones,
                                  const arrow::DataType& type, uint64_t rows_per_zone,
                                  IndexStore& store) {
  std::vector<ScalarValue> mins, maxs;
  // Optional only because the array builder takes optionals; no entry is ever null, in line with
  // the non-nullable fields below.
  std::vector<std::optional<uint32_t>> nulls, nans;
  std::vector<uint64_t> fragments, starts, lengths;
  for (const auto& z : zones) {
    mins.push_back(z.min);
    maxs.push_back(z.max);
    nulls.push_back(z.null_count);
    nans.push_back(z.nan_count);
    fragments.push_back(z.bound.fragment_id);
    starts.push_back(z.bound.start);
    lengths.push_back(z.bound.length);
  }
  auto to_array = [&](const std::vector<ScalarValue>& v) -> Result<arrow::ArrayRef> {
    // An empty list has no value to take a type from, so the type comes from the caller.
    if (v.empty()) return arrow::new_empty_array(type);
    auto a = ScalarValue::to_array_of(v);
    if (!a) return std::unexpected(TorvoError::arrow(a.error().to_string()));
    return *a;
  };
  TRY_ASSIGN(auto min_array, to_array(mins));
  TRY_ASSIGN(auto max_array, to_array(maxs));
  // The bounds are nullable because a zone of nothing but nulls has none. The arrays below must
  // follow this field order, while load() looks the columns up by name.
  auto schema =
      arrow::Schema::make({arrow::Field("min", type, true), arrow::Field("max", type, true),
                           arrow::Field("null_count", arrow::DataType::uint32(), false),
                           arrow::Field("nan_count", arrow::DataType::uint32(), false),
                           arrow::Field("fragment_id", arrow::DataType::uint64(), false),
                           arrow::Field("zone_start", arrow::DataType::uint64(), false),
                           arrow::Field("zone_length", arrow::DataType::uint64(), false)});
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(
                             schema, {min_array, max_array, arrow::UInt32Array::from(nulls),
                                      arrow::UInt32Array::from(nans),
                                      arrow::UInt64Array::from_values(fragments),
                                      arrow::UInt64Array::from_values(starts),
                                      arrow::UInt64Array::from_values(lengths)}));
  TRY_ASSIGN(auto writer, store.new_index_file(std::string(kZoneMapFile), schema));
  // With no zones the batch is skipped, but the file is still finished with its schema and
  // metadata, so that an empty index can be opened too.
  if (batch.num_rows() > 0) TRY(writer->write_record_batch(batch));
  TRY(writer->finish({{"rows_per_zone", std::to_string(rows_per_zone)}}));
  return {};
}

Result<void> train_zone_map_index(BatchStream& data, IndexStore& store, uint64_t rows_per_zone) {
  // The trainer first: a zone size it refuses is refused before any row is read.
  const arrow::DataType type = data.schema()->field(0).type();
  ZoneMapProcessor processor(type);
  TRY_ASSIGN(auto trainer, ZoneTrainer<ZoneMapStatistics>::make(processor, rows_per_zone));
  // Zones describe ranges of row addresses, so the rows must reach the trainer in that order.
  TRY_ASSIGN(auto ordered, in_address_order(data));
  TRY_ASSIGN(auto zones, trainer.train(*ordered));
  return write_zone_map_index(zones, type, rows_per_zone, store);
}

Result<std::shared_ptr<ZoneMapIndex>> ZoneMapIndex::load(IndexStoreRef store,
                                                        const TorvoCache& cache) {
  TRY_ASSIGN(auto reader, store->open_index_file(std::string(kZoneMapFile)));
  TRY_ASSIGN(auto batch, reader->read_range(0, reader->num_rows()));
  auto index = std::make_shared<ZoneMapIndex>();
  TorvoCache prefixed = cache;
  // Only a TorvoIndexStore has a directory to offer as a key prefix; with another store the cache
  // handle goes in unprefixed.
  if (auto* torvo_store = dynamic_cast<TorvoIndexStore*>(store.get())) {
    prefixed = cache.with_key_prefix(torvo_store->index_dir());
  }
  index->index_cache_ = WeakTorvoCache::from_cache(prefixed);
  index->store_ = store;
  for (const auto& [k, v] : reader->schema()->metadata()) {
    // A missing entry leaves the member's default, and an unreadable one falls back to the same
    // 8192, so neither makes the load fail.
    if (k == "rows_per_zone") index->rows_per_zone_ = parse_u64(v).value_or(kDefaultRowsPerZone);
  }
  // Fetches a column by name and, where a type is given, checks it. The as<> casts in the loop
  // below rely on that check. min and max pass no type, as theirs is the type of the indexed
  // column.
  auto column = [&](std::string_view name,
                    std::optional<arrow::TypeId> type) -> Result<arrow::ArrayRef> {
    auto i = batch.schema()->index_of(name);
    if (!i) {
      return std::unexpected(
          TorvoError::invalid_input(fmt::format("ZoneMapIndex: missing '{}' column", name)));
    }
    if (type && batch.column(*i)->type().id() != *type) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("ZoneMapIndex: '{}' column is not {}", name,
                      *type == arrow::TypeId::kUInt32 ? "UInt32" : "UInt64")));
    }
    return batch.column(*i);
  };
  TRY_ASSIGN(auto mins, column("min", std::nullopt));
  TRY_ASSIGN(auto maxs, column("max", std::nullopt));
  TRY_ASSIGN(auto nulls, column("null_count", arrow::TypeId::kUInt32));
  TRY_ASSIGN(auto nans, column("nan_count", arrow::TypeId::kUInt32));
  TRY_ASSIGN(auto lengths, column("zone_length", arrow::TypeId::kUInt64));
  TRY_ASSIGN(auto fragments, column("fragment_id", arrow::TypeId::kUInt64));
  TRY_ASSIGN(auto starts, column("zone_start", arrow::TypeId::kUInt64));
  // Kept even when there are no zones, since update() trains and writes with this type.
  index->data_type_ = mins->type();
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    auto lo = ScalarValue::from_array(*mins, i);
    auto hi = ScalarValue::from_array(*maxs, i);
    if (!lo || !hi)
      return std::unexpected(TorvoError::arrow("ZoneMapIndex: unreadable min or max"));
    index->zones_.push_back(
        {*lo,
         *hi,
         nulls->as<arrow::UInt32Array>().value(i),
         nans->as<arrow::UInt32Array>().value(i),
         {fragments->as<arrow::UInt64Array>().value(i), starts->as<arrow::UInt64Array>().value(i),
          lengths->as<arrow::UInt64Array>().value(i)}});
  }
  return index;
}

// Answers at zone granularity: a zone that passes adds its full range, and rows that are null for
// the query are not reported apart.
Result<SearchResult> ZoneMapIndex::search(const ScalarQuery& query, IndexSearchMetrics* metrics) {
  const auto* q = dynamic_cast<const SargableQuery*>(&query);
  SearchResult result;
  result.kind = SearchResult::Kind::kAtMost;
  if (metrics) metrics->add_comparisons(zones_.size());
  // Comes before the query is examined, so an index without zones gives an empty answer even to a
  // query that would be refused below.
  if (zones_.empty()) return result;
  if (q == nullptr || std::holds_alternative<SargableQuery::FullTextSearch>(q->variant())) {
    return std::unexpected(
        TorvoError::not_supported("full text search is not supported for zonemap indexes"));
  }
  for (const auto& z : zones_) {
    if (candidate(z, *q)) z.bound.add_to(result.rows.selected);
  }
  return result;
}

uint64_t ZoneMapIndex::deep_size_within(DeepSizeContext&) const {
  // Uses capacity, not size, because reserved but unused slots occupy memory too.
  uint64_t total = zones_.capacity() * sizeof(ZoneMapStatistics);
  for (const auto& zone : zones_) total += zone.min.heap_size() + zone.max.heap_size();
  return total;
}

Result<std::string> ZoneMapIndex::statistics() {
  // The ordered type keeps insertion order, so three zones give
  // {"num_zones":3,"rows_per_zone":8192}, always with the keys in this sequence.
  nlohmann::ordered_json j;
  j["num_zones"] = zones_.size();
  j["rows_per_zone"] = rows_per_zone_;
  return j.dump();
}

std::string ZoneMapIndex::debug_string() const {
  std::string zones;
  for (size_t i = 0; i < zones_.size(); ++i) {
    const auto& z = zones_[i];
    zones += fmt::format(
        "{}ZoneMapStatistics {{ min: {}, max: {}, null_count: {}, nan_count: {}, bound: {} }}",
        i ? ", " : "", scalar_debug_string(z.min), scalar_debug_string(z.max), z.null_count,
        z.nan_count, z.bound.debug_string());
  }
  // Answers through a fragment-reuse index are rewritten above the index, which holds none.
  return fmt::format(
      "ZoneMapIndex {{ zones: [{}], data_type: {}, rows_per_zone: {}, store: {}, fri: None, "
      "index_cache: {} }}",
      zones, data_type_.to_string(), rows_per_zone_, store_ ? store_->debug_string() : "None",
      index_cache_.debug_string());
}

Result<RoaringBitmap> ZoneMapIndex::calculate_included_frags() {
  RoaringBitmap out;
  // Several zones of one fragment add the same id, which a bitmap holds once.
  for (const auto& z : zones_) out.add(static_cast<uint32_t>(z.bound.fragment_id));
  return out;
}

// The zone map and the bloom filter each copy their own zones here rather than through one
// shared routine: their zone records differ (bounds and counts here, filters there), and the
// copy is these few lines of each.
Result<void> ZoneMapIndex::update(BatchStream& new_data, IndexStore& dest,
                                  const RetainedRowFilter* retained) {
  // The index's own type, which the new zones are written beside the old ones in.
  ZoneMapProcessor processor(data_type_);
  // Keeps the zone size of the existing index, not the process default, as the file records a
  // single size for old and new zones.
  TRY_ASSIGN(auto trainer, ZoneTrainer<ZoneMapStatistics>::make(processor, rows_per_zone_));
  TRY_ASSIGN(auto ordered, in_address_order(new_data));
  TRY_ASSIGN(auto fresh, trainer.train(*ordered));
  // Works on a copy, so searches on this index go on seeing the old zones. New rows always get
  // zones of their own; a short last zone among the old ones is not topped up.
  auto zones = zones_;
  // Zones hold addresses: a zone of a fragment no longer covered goes whole.
  if (retained) {
    // With no filter every old zone is kept. Otherwise the fragment id alone decides, so a kept
    // fragment keeps all of its zones.
    std::erase_if(zones, [&](const auto& z) { return !retained->keeps_fragment(z.bound.fragment_id); });
  }
  for (auto& z : fresh) zones.push_back(std::move(z));
  return write_zone_map_index(zones, data_type_, rows_per_zone_, dest);
}

// Agrees with can_remap(), which returns false.
Result<void> ZoneMapIndex::remap(const RowAddrMapping&, IndexStore&) {
  return std::unexpected(TorvoError::invalid_input("ZoneMapIndex does not support remap"));
}

Result<ScalarIndexParams> ZoneMapIndex::parameters() const {
  // The doubled braces are escapes for fmt: a size of 8192 gives {"rows_per_zone":8192}.
  return ScalarIndexParams{"zonemap", fmt::format(R"({{"rows_per_zone":{}}})", rows_per_zone_)};
}

Result<uint64_t> parse_rows_per_zone_setting(const char* text) {
  // A value that is not UTF-8 text counts as unset.
  std::string_view s = text && arrow::validate_utf8(text) ? text : "8192";
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto refuse = [](std::string_view why) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("failed to parse TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE: {}", why)));
  };
  // Reached by a lone "+" as well, as the sign has already been removed.
  if (digits.empty()) return refuse("cannot parse integer from empty string");
  // Checking the digits first leaves overflow as the only way for from_chars to fail, so the last
  // message is accurate: "12a" and "-5" are refused here, and 18446744073709551616, one above the
  // 64-bit maximum, further down.
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return refuse("number too large to fit in target type");
  }
  return v;
}

Result<uint64_t> zonemap_default_rows_per_zone() {
  // Initialised on the first call, safely across threads. A failure is kept just like a number, so
  // changing the variable later in the process has no effect.
  static const Result<uint64_t> value =
      parse_rows_per_zone_setting(std::getenv("TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE"));
  return value;
}

}  // namespace torvo::index
