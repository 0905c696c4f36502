/*
 * Computes the null count and value bounds of a page and gathers such rows per field into one
 * statistics batch. statistics_from_arrays checks that the arrays share a type, then dispatches on
 * it to a helper for integers, floats, booleans or bytes. A collector built from the schema hands
 * out one builder per qualifying field id; append takes one row per page and normalises its bounds
 * before storing them. finish joins each builder's pages into a struct column, so by then all
 * builders must hold the same number of rows. Bounds can be wider than the values they cover.
 */
#include "torvo/file/legacy/statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/utf8.h"

namespace torvo::file::legacy {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

// Must list the same types as the switch in statistics_from_arrays: a type accepted only here
// would get a builder, yet its pages would fail with an error. Structs are absent because
// StatisticsCollector::make descends into them instead of keeping an entry for them.
bool supports_statistics(const DataType& type) {
  switch (type.id()) {
    case TypeId::kBoolean:
    case TypeId::kInt8:
    case TypeId::kInt16:
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kUInt8:
    case TypeId::kUInt16:
    case TypeId::kUInt32:
    case TypeId::kUInt64:
    case TypeId::kFloat32:
    case TypeId::kFloat64:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kDecimal128:
      return true;
    default:
      return false;
  }
}

namespace {

// `type` travels beside the value because A alone does not settle it: a decimal also has a
// precision and a scale.
template <class A, class C>
ArrayRef one(const DataType& type, C value) {
  std::vector<C> v{value};
  return A::from_values(std::span<const C>(v), type);
}

// Folds values[0..n) into [min, max], in four lanes so that the comparisons of neighbouring
// values do not wait on one another. A value moves a bound only when it compares below the
// minimum or above the maximum, so NaN never does; which of two equal values (-0 and +0) ends
// up a bound depends on the order, and the callers settle zeros afterwards.
template <class C>
void lane_bounds(const C* values, int64_t n, C& min, C& max) {
  // Each lane starts from the incoming bounds, so calls can be chained over several arrays and a
  // lane that moves nothing is harmless in the final merge. With n = 10 the main loop takes
  // indices 0 to 7 and the tail puts 8 and 9 into lane 0.
  C lo[4] = {min, min, min, min}, hi[4] = {max, max, max, max};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const C v = values[i + k];
      if (v < lo[k]) lo[k] = v;
      if (hi[k] < v) hi[k] = v;
    }
  }
  for (; i < n; ++i) {
    if (values[i] < lo[0]) lo[0] = values[i];
    if (hi[0] < values[i]) hi[0] = values[i];
  }
  for (int k = 0; k < 4; ++k) {
    if (lo[k] < min) min = lo[k];
    if (max < hi[k]) max = hi[k];
  }
}

// Serves dates and decimals as well as plain integers. A page without values gets the type's whole
// range instead of nulls: an Int8 page of nulls gives -128 and 127.
template <class A>
std::pair<ArrayRef, ArrayRef> integer_bounds(const DataType& type,
                                             std::span<const ArrayRef> arrays) {
  using C = typename A::c_type;
  C lo, hi;
  if constexpr (std::is_same_v<C, arrow::i128>) {
    // 2^127 - 1 is computed unsigned because the signed subtraction would start from -2^127 and
    // overflow. These are the limits of the 128-bit storage, not of the decimal's precision.
    hi = static_cast<arrow::i128>((static_cast<unsigned __int128>(1) << 127) - 1);
    lo = -hi - 1;
  } else {
    lo = std::numeric_limits<C>::min();
    hi = std::numeric_limits<C>::max();
  }
  // The bounds start inverted so that the first value sets both. For the arrays [5, null] and [2]
  // they go from 5 and 5 to 2 and 5.
  C min = hi, max = lo;
  bool any = false;
  for (const auto& a : arrays) {
    // True for an empty array too (0 == 0), so `any` is set only when a real value follows.
    if (a->null_count() == a->length()) continue;
    any = true;
    const auto& typed = a->as<A>();
    if constexpr (requires { typed.raw_values(); }) {
      if (a->null_count() == 0) {
        // No validity to consult: one plain pass over the values.
        lane_bounds(typed.raw_values(), typed.length(), min, max);
        continue;
      }
    }
    for (int64_t i = 0; i < typed.length(); ++i) {
      if (!typed.is_valid(i)) continue;
      C v = typed.value(i);
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
  // Without a value the bounds are still inverted, with the minimum above the maximum, so they are
  // replaced by the full range.
  if (!any) {
    min = lo;
    max = hi;
  }
  return {one<A>(type, min), one<A>(type, max)};
}

// NaN is a value, not a null: it is missing from the null count and leaves no trace in the bounds
// either.
template <class A>
std::pair<ArrayRef, ArrayRef> float_bounds(const DataType& type, std::span<const ArrayRef> arrays) {
  using C = typename A::c_type;
  const C inf = std::numeric_limits<C>::infinity();
  C min = inf, max = -inf;
  for (const auto& a : arrays) {
    if (a->null_count() == a->length()) continue;
    const auto& typed = a->as<A>();
    if (a->null_count() == 0) {
      lane_bounds(typed.raw_values(), typed.length(), min, max);
      continue;
    }
    for (int64_t i = 0; i < typed.length(); ++i) {
      if (!typed.is_valid(i)) continue;
      C v = typed.value(i);
      if (max < v) max = v;
      if (v < min) min = v;
    }
  }
  // Both bounds still at their start means an empty page, only nulls, or only NaN. Testing one of
  // them would not do: a page holding just +inf leaves min at inf but moves max to inf, and keeps
  // those bounds.
  if (max == -inf && min == inf) {
    min = -inf;
    max = inf;
  }
  // Either zero compares equal to 0, so both signs are caught here. A minimum of -0 and a maximum
  // of +0 also hold for a reader that orders zeros by sign.
  if (min == 0) min = -C(0);
  if (max == 0) max = C(0);
  return {one<A>(type, min), one<A>(type, max)};
}

// Only whether each value occurs matters: trues alone give true and true, falses alone give false
// and false, and both give false and true.
std::pair<ArrayRef, ArrayRef> boolean_bounds(std::span<const ArrayRef> arrays) {
  bool seen_true = false, seen_false = false;
  for (const auto& a : arrays) {
    if (seen_true && seen_false) break;
    if (a->null_count() == a->length()) continue;
    const auto& b = a->as<arrow::BooleanArray>();
    for (int64_t i = 0; i < b.length(); ++i) {
      if (!b.is_valid(i)) continue;
      (b.value(i) ? seen_true : seen_false) = true;
    }
  }
  // Nothing seen gives the widest bounds, false and true.
  bool min = seen_true && !seen_false;
  bool max = seen_true || !seen_false;
  return {arrow::BooleanArray::from_values({min}), arrow::BooleanArray::from_values({max})};
}

// The longest prefix of at most 64 bytes that ends on a character boundary.
std::string_view string_prefix(std::string_view v) {
  if (v.size() <= kStatisticsPrefixBytes) return v;
  // v[end] is the first byte left out, and it exists because v is longer than the limit. If it
  // starts a character, the cut already falls on a boundary and the loop does not run.
  size_t end = kStatisticsPrefixBytes;
  // Step back over continuation bytes to the start of the character that crosses the limit.
  while (end > 0 && (static_cast<uint8_t>(v[end]) & 0xC0) == 0x80) --end;
  return v.substr(0, end);
}

// Finds a string of the same byte length that sorts above every string starting with `s`. From the
// last byte back, it tries each higher value until the whole is valid UTF-8. Bytes after the
// raised one can stay, since the order is settled before them. "az" becomes "a{". None when no
// byte can be raised.
std::optional<std::string> raise_string(std::string s) {
  for (size_t p = s.size(); p > 0; --p) {
    char& at = s[p - 1];
    uint8_t b = static_cast<uint8_t>(at);
    if (b == 0xFF) continue;
    for (unsigned next = b + 1u; next <= 0xFF; ++next) {
      at = static_cast<char>(next);
      if (arrow::validate_utf8(s)) return s;
    }
    // The byte is put back before moving left. Otherwise a 0xFF would stay here and no later
    // candidate could be valid UTF-8.
    at = static_cast<char>(b);
  }
  return std::nullopt;
}

// Adds one to `s` read as a big-endian number: trailing 0xFF bytes turn to 0 and carry left, so 61
// FF becomes 62 00. When every byte is 0xFF the carry runs off the front and there is no bound.
std::optional<std::string> raise_binary(std::string s) {
  for (size_t p = s.size(); p > 0; --p) {
    char& at = s[p - 1];
    uint8_t b = static_cast<uint8_t>(at);
    if (b != 0xFF) {
      at = static_cast<char>(b + 1);
      return s;
    }
    at = 0;
  }
  return std::nullopt;
}

template <class A>
std::pair<ArrayRef, ArrayRef> bytes_bounds(std::span<const ArrayRef> arrays, bool is_string) {
  bool cut = false, any = false;
  // Views into the arrays' own bytes; a string is copied only once the whole page has been seen.
  std::string_view min, max;
  for (const auto& a : arrays) {
    if (a->null_count() == a->length()) continue;
    const auto& typed = a->as<A>();
    for (int64_t i = 0; i < typed.length(); ++i) {
      if (!typed.is_valid(i)) continue;
      std::string_view v = typed.value(i);
      if (v.size() > kStatisticsPrefixBytes) {
        cut = true;
        v = is_string ? string_prefix(v) : v.substr(0, kStatisticsPrefixBytes);
      }
      // The first value has to set both bounds, as no string sorts above all others and could
      // serve as a start.
      if (!any) {
        min = max = v;
        any = true;
        continue;
      }
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
  // Text has no greatest value that could stand for "unbounded", so a page without values gets
  // null bounds, unlike the numeric and boolean helpers.
  if (!any) return {A::from({std::nullopt}), A::from({std::nullopt})};
  std::optional<std::string> upper(std::string{max});
  // A cut prefix sorts below the value it came from, so the maximum must be raised to stay an
  // upper bound. `cut` covers the whole page: a short maximum is raised as well when some other
  // value was cut, which only loosens the bound. A maximum that cannot be raised is stored as
  // null. The minimum needs no such step, since a prefix never sorts above its value.
  if (cut) upper = is_string ? raise_string(std::string(max)) : raise_binary(std::string(max));
  ArrayRef hi = upper ? A::from({std::string_view(*upper)}) : A::from({std::nullopt});
  return {A::from({min}), hi};
}

}  // namespace

Result<PageStatisticsRow> statistics_from_arrays(std::span<const ArrayRef> arrays) {
  if (arrays.empty()) {
    return fail(TorvoError::invalid_input("No arrays to collect statistics from"));
  }
  const DataType& type = arrays.front()->type();
  PageStatisticsRow row;
  for (const auto& a : arrays) {
    // The helpers cast every array to the class chosen from the first one's type, so a mismatch
    // has to end here.
    if (a->type() != type) {
      return fail(TorvoError::invalid_input("the arrays of one page must share their type, found " +
                                            type.to_string() + " and " + a->type().to_string()));
    }
    row.null_count += a->null_count();
  }
  std::pair<ArrayRef, ArrayRef> bounds;
  switch (type.id()) {
    case TypeId::kBoolean:
      bounds = boolean_bounds(arrays);
      break;
    case TypeId::kInt8:
      bounds = integer_bounds<arrow::Int8Array>(type, arrays);
      break;
    case TypeId::kInt16:
      bounds = integer_bounds<arrow::Int16Array>(type, arrays);
      break;
    case TypeId::kInt32:
      bounds = integer_bounds<arrow::Int32Array>(type, arrays);
      break;
    case TypeId::kInt64:
      bounds = integer_bounds<arrow::Int64Array>(type, arrays);
      break;
    case TypeId::kUInt8:
      bounds = integer_bounds<arrow::UInt8Array>(type, arrays);
      break;
    case TypeId::kUInt16:
      bounds = integer_bounds<arrow::UInt16Array>(type, arrays);
      break;
    case TypeId::kUInt32:
      bounds = integer_bounds<arrow::UInt32Array>(type, arrays);
      break;
    case TypeId::kUInt64:
      bounds = integer_bounds<arrow::UInt64Array>(type, arrays);
      break;
    case TypeId::kDate32:
      bounds = integer_bounds<arrow::Date32Array>(type, arrays);
      break;
    case TypeId::kDate64:
      bounds = integer_bounds<arrow::Date64Array>(type, arrays);
      break;
    case TypeId::kDecimal128:
      bounds = integer_bounds<arrow::Decimal128Array>(type, arrays);
      break;
    case TypeId::kFloat32:
      bounds = float_bounds<arrow::Float32Array>(type, arrays);
      break;
    case TypeId::kFloat64:
      bounds = float_bounds<arrow::Float64Array>(type, arrays);
      break;
    case TypeId::kUtf8:
      bounds = bytes_bounds<arrow::StringArray>(arrays, true);
      break;
    case TypeId::kLargeUtf8:
      bounds = bytes_bounds<arrow::LargeStringArray>(arrays, true);
      break;
    case TypeId::kBinary:
      bounds = bytes_bounds<arrow::BinaryArray>(arrays, false);
      break;
    case TypeId::kLargeBinary:
      bounds = bytes_bounds<arrow::LargeBinaryArray>(arrays, false);
      break;
    default:
      return fail(TorvoError::invalid_input("no page statistics are kept for " + type.to_string()));
  }
  row.min_value = std::move(bounds.first);
  row.max_value = std::move(bounds.second);
  return row;
}

namespace {

// A bound as the builder of `type` stores it. A Boolean bound missing or null widens to the
// whole range (false below, true above), so a reader never takes it for a page without values;
// a text or bytes bound of another kind than the field's (a LargeUtf8 one for a Utf8 field, say)
// is kept as no bound, a null, instead of failing the whole batch when the bounds are joined.
ArrayRef stored_bound(const DataType& type, ArrayRef bound, bool upper) {
  // A missing, empty or null bound counts as no value. Longer arrays are sliced below to their
  // first element, so that a page adds exactly one row.
  const bool has_value = bound && bound->length() > 0 && bound->is_valid(0);
  switch (type.id()) {
    case TypeId::kBoolean: {
      const auto* b = has_value ? bound->try_as<arrow::BooleanArray>() : nullptr;
      if (b != nullptr) return bound->length() == 1 ? bound : bound->slice(0, 1);
      return arrow::BooleanArray::from_values({upper});
    }
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
      if (has_value && bound->type().id() == type.id()) {
        return bound->length() == 1 ? bound : bound->slice(0, 1);
      }
      return arrow::new_null_array(type, 1);
    default:
      // Numeric, date and decimal bounds pass through unchecked: the caller must give one element
      // of the field's own type, or the join in finish will not line up.
      return bound;
  }
}

}  // namespace

void FieldStatisticsBuilder::append(PageStatisticsRow row) {
  // A row without a bound (none given) keeps a null one, as a page without values does.
  if (!row.min_value) row.min_value = arrow::new_null_array(type_, 1);
  if (!row.max_value) row.max_value = arrow::new_null_array(type_, 1);
  // The three vectors grow together, so index i means the same page in each.
  null_counts_.push_back(row.null_count);
  mins_.push_back(stored_bound(type_, std::move(row.min_value), false));
  maxes_.push_back(stored_bound(type_, std::move(row.max_value), true));
}

std::optional<StatisticsCollector> StatisticsCollector::make(const std::vector<Field>& fields) {
  StatisticsCollector c;
  std::vector<const Field*> stack;
  // Pushed in reverse so that fields pop in declaration order. When an id occurs twice, the field
  // visited later therefore replaces the earlier one.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const Field* f = stack.back();
    stack.pop_back();
    auto type = f->data_type();
    // A field whose type cannot be resolved is passed over together with its children.
    if (!type) continue;
    if (type->id() == TypeId::kStruct) {
      for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
      continue;
    }
    if (supports_statistics(*type)) {
      c.entries_.insert_or_assign(f->id, Entry{*f, FieldStatisticsBuilder(*type)});
    }
  }
  if (c.entries_.empty()) return std::nullopt;
  return c;
}

// The pointer leads into this collector's own map and must not outlive it. Null for an id without
// an entry, such as that of a struct or an unsupported type.
FieldStatisticsBuilder* StatisticsCollector::get_builder(int32_t field_id) {
  auto it = entries_.find(field_id);
  return it == entries_.end() ? nullptr : &it->second.builder;
}

Result<arrow::RecordBatch> StatisticsCollector::finish() {
  std::vector<arrow::Field> columns;
  std::vector<ArrayRef> arrays;
  std::optional<int64_t> rows;
  for (auto& [id, entry] : entries_) {
    auto& b = entry.builder;
    const int64_t n = static_cast<int64_t>(b.null_counts_.size());
    // Compared before the storable test, so even a field that is then left out must have the same
    // number of pages as the others.
    if (rows && *rows != n) {
      return fail(TorvoError::arrow(
          "Schema error: all columns in a record batch must have the same length"));
    }
    rows = n;
    // A non-nullable field whose bounds came out null (a page without values, or a maximum
    // that could not be raised) cannot hold them under its non-nullable children: such a field
    // keeps no statistics rather than giving a batch that breaks its own schema.
    bool storable = true;
    if (!entry.field.nullable) {
      for (int64_t i = 0; i < n && storable; ++i) {
        storable = b.mins_[static_cast<size_t>(i)]->null_count() == 0 &&
                   b.maxes_[static_cast<size_t>(i)]->null_count() == 0;
      }
    }
    if (!storable) continue;
    // With no pages there is nothing to join, and these empty arrays still give the column its
    // type.
    ArrayRef mins = arrow::new_empty_array(b.type_), maxes = arrow::new_empty_array(b.type_);
    if (n > 0) {
      TRY_ASSIGN(mins, arrow::compute::concat(b.mins_));
      TRY_ASSIGN(maxes, arrow::compute::concat(b.maxes_));
    }
    std::vector<arrow::Field> children{arrow::Field("null_count", DataType::int64(), false),
                                       arrow::Field("min_value", b.type_, entry.field.nullable),
                                       arrow::Field("max_value", b.type_, entry.field.nullable)};
    TRY_ASSIGN(auto st, arrow::StructArray::make(
                            children, {arrow::Int64Array::from_values(b.null_counts_), mins, maxes},
                            n, std::nullopt));
    // The map iterates by number, so ids 2 and 10 come in that order although their names are
    // text.
    columns.emplace_back(std::to_string(id), DataType::struct_(children), false);
    arrays.push_back(std::move(st));
  }
  auto schema = std::make_shared<const arrow::Schema>(std::move(columns));
  arrow::RecordBatchOptions options;
  // Given explicitly because every field may have been left out, and a batch without columns has
  // no array to take its length from.
  options.row_count = rows.value_or(0);
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(schema, std::move(arrays), options));
  return batch;
}

}  // namespace torvo::file::legacy
