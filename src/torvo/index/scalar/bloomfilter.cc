/*
 * Trains, stores, loads and searches an index that keeps one bloom filter per zone of rows.
 * Training puts rows in address order, a zone trainer works through BloomFilterProcessor to get a
 * filter per zone, and the writer stores one row per zone with the parameters as schema metadata.
 * Loading turns those rows back into checked zones; a search hashes the query values and selects
 * every row of each zone that may match. Trained and queried values must reach the hash as
 * identical bytes, which is what the two byte functions ensure. An update trains zones for the new
 * rows and writes them after the kept ones.
 */
#include "torvo/index/scalar/bloomfilter.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "platform/base/overloaded.h"
#include "torvo/core/debug_text.h"
#include "torvo/index/settings.h"

namespace torvo::index {

namespace {

// Metadata keys shared by the writer and load. If only one side changed, load would find no
// parameters and silently take the process defaults instead.
constexpr std::string_view kItemsKey = "bloomfilter_item";
constexpr std::string_view kProbabilityKey = "bloomfilter_probability";

// An expression for a column with no qualifier. Inside BloomFilterIndex::load a local lambda of
// the same name hides this helper.
query::ExprRef column(const std::string& name) {
  return query::make(query::Column{std::nullopt, name});
}

// Bytes per value for types hashed straight from the values buffer, or 0 for types without such a
// width here. Callers use 0 as "not fixed width", so a type added here is at once accepted in
// training and in queries. Booleans stay at 0: Arrow packs them as bits, so a row has no byte
// address of its own.
int fixed_width(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::kInt8:
    case arrow::TypeId::kUInt8:
      return 1;
    case arrow::TypeId::kInt16:
    case arrow::TypeId::kUInt16:
      return 2;
    case arrow::TypeId::kInt32:
    case arrow::TypeId::kUInt32:
    case arrow::TypeId::kDate32:
    case arrow::TypeId::kTime32:
    case arrow::TypeId::kFloat32:
      return 4;
    case arrow::TypeId::kInt64:
    case arrow::TypeId::kUInt64:
    case arrow::TypeId::kDate64:
    case arrow::TypeId::kTime64:
    case arrow::TypeId::kTimestamp:
    case arrow::TypeId::kFloat64:
      return 8;
    default:
      return 0;
  }
}

// Types hashed by their content alone. The list must agree with the switch in bloom_value_bytes,
// because process_chunk uses it to decide whether a column type still needs to be probed for an
// error.
bool is_bytes(arrow::TypeId id) {
  return id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8 ||
         id == arrow::TypeId::kBinary || id == arrow::TypeId::kLargeBinary;
}

// The shortest text that reads back to `v`, written without an exponent (0.00001, not 1e-05).
std::string shortest(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // 400 characters hold any finite double in fixed form: the largest takes 309 digits, and the
  // smallest positive one, 5e-324, takes 326 characters ("0.", 323 zeros and a 5).
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(text, end);
}

}  // namespace

// Puts the bytes to hash for one row into `out`, replacing what it held, so a caller can reuse one
// string over many rows. Nulls are not checked here: the caller must skip them, since the slot
// under a null holds no meaningful value.
Result<void> bloom_value_bytes(const arrow::Array& array, int64_t row, std::string& out) {
  const auto id = array.type().id();
  // A time column's width follows its unit: 32 bits hold only seconds and milliseconds of a day,
  // 64 bits the finer units. A pairing outside these is refused rather than hashed at a width
  // that another writer of the same values would not use.
  if (id == arrow::TypeId::kTime32 || id == arrow::TypeId::kTime64) {
    const arrow::TimeUnit unit = array.type().time_unit();
    const bool coarse = unit == arrow::TimeUnit::kSecond || unit == arrow::TimeUnit::kMillisecond;
    // Equality of the two flags means a valid pairing. Time32 in microseconds gives coarse = false
    // against true and is refused; Time64 in seconds gives true against false and is refused as
    // well.
    if (coarse != (id == arrow::TypeId::kTime32)) {
      return std::unexpected(TorvoError::invalid_input(
          std::string(id == arrow::TypeId::kTime32 ? "Unsupported Time32 unit: "
                                                   : "Unsupported Time64 unit: ") +
          std::string(arrow::to_string(unit))));
    }
  }
  if (const int width = fixed_width(id); width > 0) {
    // In Arrow's layout buffer 0 is the validity bitmap and buffer 1 the values. The buffer
    // ignores slicing, so the array's offset has to be added: row 3 of an Int32 slice with offset
    // 2 starts at byte (2 + 3) * 4 = 20.
    const uint8_t* base = array.data()->buffers[1]->data();
    out.assign(reinterpret_cast<const char*>(base) + (array.offset() + row) * width,
               static_cast<size_t>(width));
    return {};
  }
  // Only the content is taken, without length or offsets, so the same text gives the same bytes
  // whether the column is Utf8 or LargeUtf8.
  switch (id) {
    case arrow::TypeId::kUtf8:
      out = array.as<arrow::StringArray>().value(row);
      return {};
    case arrow::TypeId::kLargeUtf8:
      out = array.as<arrow::LargeStringArray>().value(row);
      return {};
    case arrow::TypeId::kBinary:
      out = array.as<arrow::BinaryArray>().value(row);
      return {};
    case arrow::TypeId::kLargeBinary:
      out = array.as<arrow::LargeBinaryArray>().value(row);
      return {};
    default:
      return std::unexpected(TorvoError::invalid_input("Bloom filter does not support data type: " +
                                                       array.type().to_string()));
  }
}

// The query-side counterpart of bloom_value_bytes. No cast is made: an Int32 7 yields 4 bytes and
// an Int64 7 yields 8, which hash differently, so a query value needs the column's own type to
// find its matches.
Result<std::string> bloom_scalar_bytes(const query::ScalarValue& value) {
  const auto id = value.data_type().id();
  if (fixed_width(id) > 0) {
    // Going through a one-row array reuses the training code, including its check of time units,
    // so the two sides can't drift apart. If the conversion to an array fails, control drops to
    // the error at the end.
    auto array = value.to_array();
    if (array) {
      std::string out;
      TRY(bloom_value_bytes(**array, 0, out));
      return out;
    }
  } else if (is_bytes(id)) {
    return std::string(value.bytes());
  }
  return std::unexpected(TorvoError::invalid_input("Unsupported data type in bloom filter query: " +
                                                   value.debug_string()));
}

// ---- query --------------------------------------------------------------------------------------

std::string BloomFilterQuery::debug_string() const {
  return std::visit(
      base::Overloaded{[](const Equals& e) { return "Equals(" + e.value.debug_string() + ")"; },
                       [](const IsNull&) { return std::string("IsNull"); },
                       [](const IsIn& in) {
                         std::string out = "IsIn([";
                         for (size_t i = 0; i < in.values.size(); ++i) {
                           out += (i ? ", " : "") + in.values[i].debug_string();
                         }
                         return out + "])";
                       }},
      v_);
}

std::string BloomFilterQueryParser::debug_string() const {
  return fmt::format("BloomFilterQueryParser {{ index_name: {:?}, needs_recheck: {} }}",
                     index_name_, needs_recheck_);
}

// Values are joined by a comma without a space, unlike in debug_string: the values 1 and 2 on
// column x read as x IN [1,2], provided they print as 1 and 2.
std::string BloomFilterQuery::format_for_column(const std::string& c) const {
  return std::visit(base::Overloaded{[&](const Equals& e) { return c + " = " + e.value.to_string(); },
                                     [&](const IsNull&) { return c + " IS NULL"; },
                                     [&](const IsIn& in) {
                                       std::string out = c + " IN [";
                                       for (size_t i = 0; i < in.values.size(); ++i) {
                                         out += (i ? "," : "") + in.values[i].to_string();
                                       }
                                       return out + "]";
                                     }},
                    v_);
}

query::ExprRef BloomFilterQuery::to_sql_expr(const std::string& c) const {
  return std::visit(
      base::Overloaded{
          [&](const Equals& e) {
            return query::binary(column(c), query::Operator::kEq, query::lit(e.value));
          },
          [&](const IsNull&) { return query::unary(query::UnaryKind::kIsNull, column(c)); },
          [&](const IsIn& in) {
            std::vector<query::ExprRef> list;
            for (const auto& v : in.values) list.push_back(query::lit(v));
            return query::in_list(column(c), std::move(list), false);
          }},
      v_);
}

bool BloomFilterQuery::query_equals(const ScalarQuery& other) const {
  const auto* o = dynamic_cast<const BloomFilterQuery*>(&other);
  // Comparing the alternatives first is what makes the std::get calls below valid: they would
  // throw if the other query held a different kind.
  if (o == nullptr || o->v_.index() != v_.index()) return false;
  if (const auto* e = std::get_if<Equals>(&v_)) return e->value == std::get<Equals>(o->v_).value;
  // Lists are compared element by element in order, so IN (1, 2) and IN (2, 1) count as different
  // queries although they select the same rows.
  if (const auto* in = std::get_if<IsIn>(&v_)) return in->values == std::get<IsIn>(o->v_).values;
  // Only IsNull gets here; it carries no data, so equal kinds mean equal queries.
  return true;
}

// The parse methods build their results here, so that each leaf carries the same index name and
// recheck flag.
IndexedFilter BloomFilterQueryParser::leaf(const std::string& column,
                                           BloomFilterQuery::Variant v) const {
  return IndexedFilter::index_only(
      {column, index_name_, std::make_shared<BloomFilterQuery>(std::move(v)), needs_recheck_});
}

std::optional<IndexedFilter> BloomFilterQueryParser::parse_in_list(
    const std::string& column, const std::vector<query::ScalarValue>& values) const {
  return leaf(column, BloomFilterQuery::IsIn{values});
}
std::optional<IndexedFilter> BloomFilterQueryParser::parse_is_bool(const std::string& column,
                                                                   bool value) const {
  return leaf(column, BloomFilterQuery::Equals{query::ScalarValue::boolean(value)});
}
std::optional<IndexedFilter> BloomFilterQueryParser::parse_is_null(
    const std::string& column) const {
  return leaf(column, BloomFilterQuery::IsNull{});
}
std::optional<IndexedFilter> BloomFilterQueryParser::parse_comparison(
    const std::string& column, const query::ScalarValue& value, query::Operator op) const {
  // Ordering operators such as < get no index filter: a bloom filter answers whether a value may
  // be present, and its hashes keep nothing of the order.
  if (op != query::Operator::kEq && op != query::Operator::kNotEq) return std::nullopt;
  return leaf(column, BloomFilterQuery::Equals{value});
}

// ---- training -----------------------------------------------------------------------------------

namespace {

// Always returns an error. Sharing it gives the same message whether the limit is passed by the
// kept filters, while a zone is finished, or at writing.
Result<void> refuse_filters_past_the_column() {
  return std::unexpected(TorvoError::invalid_input(
      "bloom filters of one index must stay below 2 GiB; use fewer or smaller zones"));
}

}  // namespace

Result<std::unique_ptr<BloomFilterProcessor>> BloomFilterProcessor::make(uint64_t number_of_items,
                                                                         double probability,
                                                                         uint64_t kept_bytes) {
  auto p =
      std::unique_ptr<BloomFilterProcessor>(new BloomFilterProcessor(number_of_items, probability));
  p->kept_bytes_ = kept_bytes;
  // Checked before reset allocates a filter: if the kept filters alone pass the limit, no training
  // could bring the index back under it.
  if (kept_bytes > kMaxBloomFilterBytes) TRY(refuse_filters_past_the_column());
  // The first reset creates the filter, so a processor that make returns is ready for its first
  // chunk. Parameters that Sbbf rejects surface here as an error.
  TRY(p->reset());
  return p;
}

// Starts a zone with an empty filter and no null seen. kept_bytes_ is left alone on purpose of the
// limit: it sums over all zones of the index, and clearing it would reduce the check to one zone
// at a time.
Result<void> BloomFilterProcessor::reset() {
  TRY_ASSIGN(auto filter, Sbbf::with_items_and_probability(items_, probability_));
  filter_ = std::move(filter);
  has_null_ = false;
  return {};
}

// Adds one chunk to the current zone. Filter and null flag accumulate, so a zone may arrive in
// several chunks.
Result<void> BloomFilterProcessor::process_chunk(const arrow::ArrayRef& values) {
  if (!filter_) {
    return std::unexpected(
        TorvoError::invalid_input("BloomFilterProcessor did not initialize bloom filter"));
  }
  std::string bytes;
  for (int64_t i = 0; i < values->length(); ++i) {
    if (values->is_null(i)) {
      // A null is recorded only in the flag and never hashed; search answers IS NULL and null
      // query values from that flag.
      has_null_ = true;
      continue;
    }
    TRY(bloom_value_bytes(*values, i, bytes));
    filter_->insert_hash(
        bloom_hash({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  }
  // A chunk of nothing but nulls never reaches bloom_value_bytes in the loop, so an unsupported
  // type would pass unnoticed. The probe brings out the type error; for such a type the row is not
  // read, so row 0 may be null.
  if (values->length() > 0 && !fixed_width(values->type().id()) && !is_bytes(values->type().id())) {
    std::string probe;
    TRY(bloom_value_bytes(*values, 0, probe));
  }
  return {};
}

Result<BloomFilterStatistics> BloomFilterProcessor::finish_zone(const ZoneBound& bound) {
  if (!filter_) {
    return std::unexpected(
        TorvoError::invalid_input("BloomFilterProcessor did not initialize bloom filter"));
  }
  // Counted as each zone is finished: a filter can take 128 MiB, so an index refused only once
  // every zone is trained would first hold them all (a table of a thousand fragments, 128 GiB).
  kept_bytes_ += filter_->byte_size();
  // A total equal to the limit still passes. With filters of 128 MiB, 15 zones fit, while the 16th
  // brings the sum to 2147483648, one byte over, and is refused.
  if (kept_bytes_ > kMaxBloomFilterBytes) TRY(refuse_filters_past_the_column());
  // The filter is copied out and the processor keeps its state, so reset must run before the next
  // zone's first chunk; otherwise that zone would also hold this one's values and nulls.
  return BloomFilterStatistics{*filter_, bound, has_null_};
}

// Writes the whole index from scratch: zone i becomes row i across five parallel columns. load
// finds the columns by name and type, so both must match what it asks for.
Result<void> write_bloom_filter_index(const std::vector<BloomFilterStatistics>& zones,
                                      uint64_t number_of_items, double probability,
                                      IndexStore& store) {
  std::vector<uint64_t> fragments, starts, lengths;
  std::vector<std::optional<bool>> nulls;
  std::vector<std::string> filters;
  uint64_t total = 0;
  for (const auto& z : zones) {
    fragments.push_back(z.bound.fragment_id);
    starts.push_back(z.bound.start);
    lengths.push_back(z.bound.length);
    nulls.push_back(z.has_null);
    auto bytes = z.bloom_filter.to_bytes();
    total += bytes.size();
    filters.emplace_back(bytes.begin(), bytes.end());
  }
  // Summed again here because the zones come from the caller and need not have passed through a
  // processor. It must precede building the binary array, whose 32-bit offsets could not address
  // more.
  if (total > kMaxBloomFilterBytes) TRY(refuse_filters_past_the_column());
  std::vector<arrow::Field> fields = {
      arrow::Field("fragment_id", arrow::DataType::uint64(), false),
      arrow::Field("zone_start", arrow::DataType::uint64(), false),
      arrow::Field("zone_length", arrow::DataType::uint64(), false),
      arrow::Field("has_null", arrow::DataType::boolean(), false),
      arrow::Field("bloom_filter_data", arrow::DataType::binary(), false)};
  auto schema = arrow::Schema::make(fields);
  TRY_ASSIGN(auto batch,
             arrow::RecordBatch::make(
                 schema,
                 {arrow::UInt64Array::from_values(fragments),
                  arrow::UInt64Array::from_values(starts), arrow::UInt64Array::from_values(lengths),
                  arrow::BooleanArray::from(nulls), arrow::BinaryArray::from_values(filters)}));
  TRY_ASSIGN(auto writer, store.new_index_file(std::string(kBloomFilterFile), schema));
  // With no zones the file is still created and finished, so an empty index keeps its parameters
  // and can be loaded.
  if (batch.num_rows() > 0) TRY(writer->write_record_batch(batch));
  TRY(writer->finish({{std::string(kItemsKey), std::to_string(number_of_items)},
                      {std::string(kProbabilityKey), shortest(probability)}}));
  return {};
}

Result<void> train_bloom_filter_index(BatchStream& data, IndexStore& store,
                                      uint64_t number_of_items, double probability) {
  TRY_ASSIGN(auto processor, BloomFilterProcessor::make(number_of_items, probability));
  // The number that sizes each filter is also the trainer's zone size, so a zone's distinct values
  // stay within what its filter was planned for.
  TRY_ASSIGN(auto trainer, ZoneTrainer<BloomFilterStatistics>::make(*processor, number_of_items));
  // A zone is stored as a fragment, a start and a length, so rows must come in address order for
  // one zone to cover neighbouring rows.
  TRY_ASSIGN(auto ordered, in_address_order(data));
  TRY_ASSIGN(auto zones, trainer.train(*ordered));
  return write_bloom_filter_index(zones, number_of_items, probability, store);
}

// ---- loaded index -------------------------------------------------------------------------------

uint64_t BloomFilterIndex::deep_size_within(DeepSizeContext&) const {
  // Capacity rather than size, since the vector's unused slots take memory too. The filters' own
  // blocks lie outside the slots and are added zone by zone.
  uint64_t total = zones_.capacity() * sizeof(BloomFilterStatistics);
  for (const auto& zone : zones_) total += zone.bloom_filter.heap_size();
  return total;
}

Result<std::shared_ptr<BloomFilterIndex>> BloomFilterIndex::load(IndexStoreRef store) {
  TRY_ASSIGN(auto reader, store->open_index_file(std::string(kBloomFilterFile)));
  TRY_ASSIGN(auto batch, reader->read_range(0, reader->num_rows()));
  auto index = std::make_shared<BloomFilterIndex>();
  std::optional<uint64_t> items;
  std::optional<double> probability;
  for (const auto& [k, v] : reader->schema()->metadata()) {
    if (k == kItemsKey) {
      // Text that doesn't parse leaves the value unset, so it is treated like a missing key and
      // replaced by the default below.
      if (auto n = parse_unsigned_text(v)) items = *n;
    } else if (k == kProbabilityKey) {
      if (auto p = parse_float_text(v)) probability = *p;
    }
  }
  // The process defaults are read only for what the file lacks: a bad default in the
  // environment does not stop an index that carries its own parameters from opening.
  if (!items) {
    TRY_ASSIGN(items, bloomfilter_default_number_of_items());
  }
  if (!probability) {
    TRY_ASSIGN(probability, bloomfilter_default_probability());
  }
  index->number_of_items_ = *items;
  index->probability_ = *probability;
  // An index without zones needs none of the columns, so they are neither looked up nor checked.
  if (batch.num_rows() > 0) {
    // Columns by name, each checked for its type before it is read.
    auto column = [&](std::string_view name, arrow::TypeId id,
                      std::string_view type_name) -> Result<const arrow::Array*> {
      const arrow::ArrayRef found = batch.column_by_name(std::string(name));
      if (found == nullptr) {
        return std::unexpected(TorvoError::invalid_input(
            fmt::format("BloomFilterIndex: missing '{}' column", name)));
      }
      if (found->type().id() != id) {
        return std::unexpected(TorvoError::invalid_input(
            fmt::format("BloomFilterIndex: '{}' column is not {}", name, type_name)));
      }
      // The raw pointer outlives `found`; it stays usable because `batch` holds the columns until
      // the loop below is done.
      return found.get();
    };
    using arrow::TypeId;
    TRY_ASSIGN(const auto* fragment_column, column("fragment_id", TypeId::kUInt64, "UInt64"));
    TRY_ASSIGN(const auto* start_column, column("zone_start", TypeId::kUInt64, "UInt64"));
    TRY_ASSIGN(const auto* length_column, column("zone_length", TypeId::kUInt64, "UInt64"));
    TRY_ASSIGN(const auto* filter_column, column("bloom_filter_data", TypeId::kBinary, "Binary"));
    TRY_ASSIGN(const auto* null_column, column("has_null", TypeId::kBoolean, "Boolean"));
    const auto& fragments = fragment_column->as<arrow::UInt64Array>();
    const auto& starts = start_column->as<arrow::UInt64Array>();
    const auto& lengths = length_column->as<arrow::UInt64Array>();
    const auto& nulls = null_column->as<arrow::BooleanArray>();
    const auto& filters = filter_column->as<arrow::BinaryArray>();
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      auto bytes = filters.value(i);
      auto filter =
          Sbbf::from_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      if (!filter) {
        return std::unexpected(TorvoError::invalid_input("Failed to deserialize bloom filter: " +
                                                         filter.error().to_string()));
      }
      // A filter without blocks can't tell anything apart: refuse it rather than guess.
      // A zone lies within a fragment's 2^32 row offsets; the bound is taken without a sum, which
      // a damaged start near 2^64 would wrap into range.
      constexpr uint64_t kOffsets = uint64_t{1} << 32;
      // The order of the two tests matters: once start is known to be at most 2^32, the unsigned
      // subtraction can't wrap. A start of 4294967290 leaves room for 6 rows, so length 6 is
      // accepted and 7 is refused.
      const bool outside = starts.value(i) > kOffsets || lengths.value(i) > kOffsets - starts.value(i);
      if (filter->num_blocks() == 0 || outside) {
        return std::unexpected(TorvoError::corrupt_file(
            reader->path(), fmt::format("bloom filter zone {} is damaged", i)));
      }
      index->zones_.push_back({std::move(*filter),
                               {fragments.value(i), starts.value(i), lengths.value(i)},
                               nulls.value(i)});
    }
  }
  return index;
}

// Collects the rows of every zone that may hold a match. A bloom filter can report a value that is
// absent but doesn't miss one that was inserted, hence kAtMost: the rows are candidates, not
// confirmed matches.
Result<SearchResult> BloomFilterIndex::search(const ScalarQuery& query,
                                              IndexSearchMetrics* metrics) {
  const auto* q = dynamic_cast<const BloomFilterQuery*>(&query);
  if (q == nullptr) {
    return std::unexpected(TorvoError::internal("bloom filter index got a query it can't answer"));
  }
  // Counts every zone once, whatever the number of values and whether or not it matches. `metrics`
  // may be null.
  if (metrics) metrics->add_comparisons(zones_.size());
  SearchResult result;
  result.kind = SearchResult::Kind::kAtMost;
  std::vector<std::optional<uint64_t>> hashes;  // nullopt: a null value
  std::vector<query::ScalarValue> values;
  bool is_null = false;
  if (const auto* e = std::get_if<BloomFilterQuery::Equals>(&q->variant())) values = {e->value};
  if (const auto* in = std::get_if<BloomFilterQuery::IsIn>(&q->variant())) values = in->values;
  if (std::holds_alternative<BloomFilterQuery::IsNull>(q->variant())) is_null = true;
  // Returns before the values are examined, so on an index without zones even a value of an
  // unsupported type gives an empty result rather than an error.
  if (zones_.empty()) return result;
  // Every value is checked and hashed once, before any zone: a value the index cannot answer
  // fails the search whatever the filters hold, rather than only when no earlier value of an
  // IN list happened to match (a false positive would otherwise hide the error).
  for (const auto& v : values) {
    if (v.is_null()) {
      hashes.emplace_back();
      continue;
    }
    TRY_ASSIGN(auto bytes, bloom_scalar_bytes(v));
    hashes.emplace_back(bloom_hash({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    // Filters hold the bits of a float, but 0.0 = -0.0: a zero is looked for under both signs
    // (the sign is the top bit of the last, little-endian, byte).
    const auto id = v.data_type().id();
    const bool zero = (id == arrow::TypeId::kFloat64 && v.value<arrow::Float64Type>() == 0.0) ||
                      (id == arrow::TypeId::kFloat32 && v.value<arrow::Float32Type>() == 0.0f);
    if (zero) {
      // Both signs end up in `hashes`: the bytes 00 00 00 00 of 0.0f are hashed above, then 00 00
      // 00 80 here. A query for -0.0 goes the other way round. The last byte exists because only
      // 4- and 8-byte floats get here.
      bytes.back() = static_cast<char>(static_cast<uint8_t>(bytes.back()) ^ 0x80u);
      hashes.emplace_back(
          bloom_hash({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    }
  }
  for (const auto& zone : zones_) {
    // IS NULL is settled by this line alone, as it leaves `hashes` empty. An IN with an empty list
    // also has no hashes but is_null is false, so it selects nothing.
    bool match = is_null && zone.has_null;
    for (const auto& h : hashes) {
      if (match) break;
      // One hit is enough for the zone. For IN [5, null] on a zone with nulls whose filter rejects
      // 5, the first hash gives false and the null entry then gives true.
      match = h ? zone.bloom_filter.check_hash(*h) : zone.has_null;
    }
    // The filter can't say which row matched, so the zone's full range is added.
    if (match) zone.bound.add_to(result.rows.selected);
  }
  return result;
}

Result<ScalarIndexParams> BloomFilterIndex::parameters() const {
  nlohmann::ordered_json j;
  j["number_of_items"] = number_of_items_;
  // JSON has no form for infinity or NaN, so such a probability is written as an explicit null.
  if (std::isfinite(probability_)) {
    j["probability"] = probability_;
  } else {
    j["probability"] = nullptr;
  }
  return ScalarIndexParams{"bloomfilter", j.dump()};
}

std::string BloomFilterIndex::debug_string() const {
  std::string zones;
  for (size_t i = 0; i < zones_.size(); ++i) {
    const auto& z = zones_[i];
    zones += fmt::format("{}BloomFilterStatistics {{ bound: {}, has_null: {}, bloom_filter: {} }}",
                         i ? ", " : "", z.bound.debug_string(), z.has_null,
                         z.bloom_filter.debug_string());
  }
  return fmt::format("BloomFilterIndex {{ zones: [{}], number_of_items: {}, probability: {} }}",
                     zones, number_of_items_, float64_debug_text(probability_));
}

Result<std::string> BloomFilterIndex::statistics() {
  // One bloom filter per zone: "num_blocks" counts the zones. A probability that is not finite
  // reads as null.
  nlohmann::json j = {{"num_blocks", zones_.size()},
                      {"number_of_items", number_of_items_},
                      {"probability", probability_},
                      {"type", "BloomFilter"}};
  return j.dump();
}

// Several zones of one fragment collapse into one entry. The bitmap holds 32-bit values, so
// fragment ids are expected to fit that width.
Result<RoaringBitmap> BloomFilterIndex::calculate_included_frags() {
  RoaringBitmap out;
  for (const auto& z : zones_) out.add(static_cast<uint32_t>(z.bound.fragment_id));
  return out;
}

// Works on a copy of the zones and writes the result to `dest`; this loaded index stays as it was.
// Without `retained`, all old zones are kept.
Result<void> BloomFilterIndex::update(BatchStream& new_data, IndexStore& dest,
                                      const RetainedRowFilter* retained) {
  auto zones = zones_;
  // Zones hold addresses: a zone of a fragment no longer covered goes whole.
  if (retained) {
    std::erase_if(zones, [&](const auto& z) { return !retained->keeps_fragment(z.bound.fragment_id); });
  }
  // Summed after the removal, so dropped filters don't count against the limit while the kept ones
  // and the new zones share it.
  uint64_t kept = 0;
  for (const auto& z : zones) kept += z.bloom_filter.byte_size();
  // The index's own parameters are used, not the process defaults, because the file stores a
  // single pair for old and new zones alike.
  TRY_ASSIGN(auto processor, BloomFilterProcessor::make(number_of_items_, probability_, kept));
  TRY_ASSIGN(auto trainer, ZoneTrainer<BloomFilterStatistics>::make(*processor, number_of_items_));
  TRY_ASSIGN(auto ordered, in_address_order(new_data));
  TRY_ASSIGN(auto fresh, trainer.train(*ordered));
  // New zones are appended and never merged into old ones, so a short last zone stays short and
  // later rows start a zone of their own.
  for (auto& z : fresh) zones.push_back(std::move(z));
  return write_bloom_filter_index(zones, number_of_items_, probability_, dest);
}

// Always refuses, in line with can_remap returning false.
Result<void> BloomFilterIndex::remap(const RowAddrMapping&, IndexStore&) {
  return std::unexpected(TorvoError::invalid_input("BloomFilter does not support remap"));
}

}  // namespace torvo::index
