/*
 * Builds, compares, hashes and prints the types, fields and schemas that describe columnar data.
 * The factories put small parameters directly in the DataType and put children, dictionary types,
 * union ids and time zones in a TypeParams block behind a shared pointer to const. Copies of a
 * type share that block, so it must not change once a factory has attached it. Comparison, hashing
 * and printing recurse between DataType and Field to walk nested types. layout() and the width
 * queries derive physical storage from the id and parameters, while Schema adds lookup and
 * projection over an ordered field list.
 */
#include "platform/arrow/type.h"

#include <fmt/format.h>

#include <cassert>

#include "platform/base/intended_wrap.h"

namespace arrow {
namespace {

// fields() returns a reference, so a type without parameters needs an empty vector that outlives
// the call. The function-local static provides one.
const std::vector<Field>& no_fields() {
  static const std::vector<Field> kEmpty;
  return kEmpty;
}

std::shared_ptr<detail::TypeParams> new_params() { return std::make_shared<detail::TypeParams>(); }

// A hash mix: the sums and shifts are meant to wrap modulo 2^64.
KEV_INTENDED_WRAP size_t hash_combine(size_t seed, size_t v) {
  // The seed is shifted but v is not, so the order in which parts are mixed matters and swapped
  // children normally hash differently. The added constant lets zero parts count too: seed 0 with
  // v 0 gives the constant, not 0.
  return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// Escapes only the double quote and the backslash, so a"b prints as "a\"b". Control characters and
// other bytes pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Entries appear in the iteration order of m, for example {"a": "1", "b": "2"}, and empty metadata
// gives {}.
std::string metadata_text(const Metadata& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += quote(k) + ": " + quote(v);
  }
  return out + "}";
}

std::string fields_text(const std::vector<Field>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].to_string();
  }
  return out + "]";
}

// Compares children position by position, so order matters in both modes. With names true, Field
// equality applies, which includes metadata. With names false, only nullability and the recursive
// type shape count, so differences in metadata are ignored along with the names.
bool fields_equal(const std::vector<Field>& a, const std::vector<Field>& b, bool names) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (names) {
      if (!(a[i] == b[i])) return false;
    } else if (a[i].nullable() != b[i].nullable() ||
               !a[i].type().equals_ignoring_field_names(b[i].type())) {
      return false;
    }
  }
  return true;
}

// Compares just the parameters that have a meaning for the id. A new parameter on a type must be
// added here, or types that differ only in it will compare equal.
bool same_params(const DataType& a, const DataType& b, bool names) {
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration:
      return a.time_unit() == b.time_unit();
    case TypeId::kTimestamp:
      return a.time_unit() == b.time_unit() && a.timezone() == b.timezone();
    case TypeId::kInterval:
      return a.interval_unit() == b.interval_unit();
    case TypeId::kFixedSizeBinary:
      return a.byte_width() == b.byte_width();
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return a.precision() == b.precision() && a.scale() == b.scale();
    case TypeId::kFixedSizeList:
      return a.list_size() == b.list_size() && fields_equal(a.fields(), b.fields(), names);
    case TypeId::kMap:
      return a.keys_sorted() == b.keys_sorted() && fields_equal(a.fields(), b.fields(), names);
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kListView:
    case TypeId::kLargeListView:
    case TypeId::kStruct:
    case TypeId::kRunEndEncoded:
      return fields_equal(a.fields(), b.fields(), names);
    case TypeId::kUnion:
      return a.union_mode() == b.union_mode() && a.union_type_ids() == b.union_type_ids() &&
             fields_equal(a.fields(), b.fields(), names);
    case TypeId::kDictionary:
      return a.dictionary_key_type() == b.dictionary_key_type() &&
             (names ? a.dictionary_value_type() == b.dictionary_value_type()
                    : a.dictionary_value_type().equals_ignoring_field_names(
                          b.dictionary_value_type()));
    // The remaining ids have no parameters, so the id match above already decides the answer. A
    // new parameterized type needs its own case, because here it would equal every type with the
    // same id.
    default:
      return true;
  }
}

}  // namespace

std::string_view to_string(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond:
      return "Second";
    case TimeUnit::kMillisecond:
      return "Millisecond";
    case TimeUnit::kMicrosecond:
      return "Microsecond";
    case TimeUnit::kNanosecond:
      return "Nanosecond";
  }
  // Reached only when the value is none of the enumerators, for instance after a cast from a raw
  // integer. The switch has no default, so a compiler with switch warnings on can point out an
  // enumerator that lacks a name.
  return "?";
}

std::string_view to_string(IntervalUnit unit) {
  switch (unit) {
    case IntervalUnit::kYearMonth:
      return "YearMonth";
    case IntervalUnit::kDayTime:
      return "DayTime";
    case IntervalUnit::kMonthDayNano:
      return "MonthDayNano";
  }
  return "?";
}

std::string_view to_string(UnionMode mode) {
  return mode == UnionMode::kSparse ? "Sparse" : "Dense";
}

// The id is used directly as an index into the table, so the names must stand in the order of the
// TypeId enumerators. That is why Decimal32 and Decimal64 come last, apart from the other
// decimals.
std::string_view type_id_name(TypeId id) {
  static constexpr std::string_view kNames[] = {
      "Null",          "Boolean",    "Int8",          "Int16",     "Int32",       "Int64",
      "UInt8",         "UInt16",     "UInt32",        "UInt64",    "Float16",     "Float32",
      "Float64",       "Utf8",       "LargeUtf8",     "Binary",    "LargeBinary", "FixedSizeBinary",
      "Date32",        "Date64",     "Time32",        "Time64",    "Timestamp",   "Duration",
      "Interval",      "Decimal128", "Decimal256",    "List",      "LargeList",   "FixedSizeList",
      "Struct",        "Map",        "Dictionary",    "Utf8View",  "BinaryView",  "ListView",
      "LargeListView", "Union",      "RunEndEncoded", "Decimal32", "Decimal64"};
  // This catches a missing or surplus name but not a wrong order: swapping two enumerators would
  // still compile and would print the wrong names.
  static_assert(std::size(kNames) == kNumTypeIds);
  return kNames[static_cast<size_t>(id)];
}

// Leaves out the slots that never hold a buffer. A dense union lists three slots, the first always
// null, and so counts 2; Null counts 0 and Utf8 counts 3. The data buffers of view types are not
// in the list and must be added per array.
int DataTypeLayout::num_ipc_buffers() const {
  int n = 0;
  for (const auto& b : buffers) n += b.kind != BufferSpec::kAlwaysNull;
  return n;
}

DataType DataType::time32(TimeUnit unit) {
  DataType t(TypeId::kTime32);
  // unit_ is one byte shared by several meanings: a TimeUnit here, an IntervalUnit for intervals
  // and a UnionMode for unions. The id tells which one applies.
  t.unit_ = static_cast<uint8_t>(unit);
  return t;
}
DataType DataType::time64(TimeUnit unit) {
  DataType t(TypeId::kTime64);
  t.unit_ = static_cast<uint8_t>(unit);
  return t;
}
DataType DataType::timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  DataType t(TypeId::kTimestamp);
  t.unit_ = static_cast<uint8_t>(unit);
  // Without a zone no parameter block is allocated, and timezone() then answers from its static
  // empty optional.
  if (timezone) {
    auto p = new_params();
    p->timezone = std::move(timezone);
    t.params_ = std::move(p);
  }
  return t;
}
DataType DataType::duration(TimeUnit unit) {
  DataType t(TypeId::kDuration);
  t.unit_ = static_cast<uint8_t>(unit);
  return t;
}
DataType DataType::interval(IntervalUnit unit) {
  DataType t(TypeId::kInterval);
  t.unit_ = static_cast<uint8_t>(unit);
  return t;
}
DataType DataType::fixed_size_binary(int32_t byte_width) {
  DataType t(TypeId::kFixedSizeBinary);
  // width_ counts bytes here, but fixed_size_list() uses the same member for the number of items
  // per list.
  t.width_ = byte_width;
  return t;
}

// Stores precision and scale as given, with no range check, so callers must pass values that fit
// the chosen width. The scale is signed and may be negative.
#define KEV_DECIMAL_FACTORY(fn, id)                        \
  DataType DataType::fn(uint8_t precision, int8_t scale) { \
    DataType t(TypeId::id);                                \
    t.precision_ = precision;                              \
    t.scale_ = scale;                                      \
    return t;                                              \
  }
KEV_DECIMAL_FACTORY(decimal128, kDecimal128)
KEV_DECIMAL_FACTORY(decimal256, kDecimal256)
KEV_DECIMAL_FACTORY(decimal32, kDecimal32)
KEV_DECIMAL_FACTORY(decimal64, kDecimal64)
#undef KEV_DECIMAL_FACTORY

namespace {
// The result reaches the caller through params, which points at the params_ of the caller's own
// type. The parameter t is a separate copy, and the factories ignore the one returned.
DataType with_children(DataType t, std::vector<Field> fields,
                       std::shared_ptr<const detail::TypeParams>* params) {
  auto p = std::make_shared<detail::TypeParams>();
  p->fields = std::move(fields);
  *params = std::move(p);
  return t;
}
// Default child for the overloads that take a bare type. The name takes part in full equality, so
// list(Int32) differs from a list whose child is called "element", though
// equals_ignoring_field_names() accepts the pair if both children are nullable.
Field item_field(DataType type) { return Field("item", std::move(type), true); }
}  // namespace

DataType DataType::list(Field item) {
  DataType t(TypeId::kList);
  with_children(t, {std::move(item)}, &t.params_);
  return t;
}
DataType DataType::list(DataType item) { return list(item_field(std::move(item))); }
DataType DataType::large_list(Field item) {
  DataType t(TypeId::kLargeList);
  with_children(t, {std::move(item)}, &t.params_);
  return t;
}
DataType DataType::large_list(DataType item) { return large_list(item_field(std::move(item))); }
DataType DataType::fixed_size_list(Field item, int32_t size) {
  DataType t(TypeId::kFixedSizeList);
  t.width_ = size;
  with_children(t, {std::move(item)}, &t.params_);
  return t;
}
DataType DataType::fixed_size_list(DataType item, int32_t size) {
  return fixed_size_list(item_field(std::move(item)), size);
}
DataType DataType::list_view(Field item) {
  DataType t(TypeId::kListView);
  with_children(t, {std::move(item)}, &t.params_);
  return t;
}
DataType DataType::large_list_view(Field item) {
  DataType t(TypeId::kLargeListView);
  with_children(t, {std::move(item)}, &t.params_);
  return t;
}
DataType DataType::struct_(std::vector<Field> fields) {
  DataType t(TypeId::kStruct);
  with_children(t, std::move(fields), &t.params_);
  return t;
}
// entries must be a field whose type is a struct with the key first and the value second, because
// map_key_field() and map_value_field() read those positions without checking.
DataType DataType::map(Field entries, bool keys_sorted) {
  DataType t(TypeId::kMap);
  t.flag_ = keys_sorted;
  with_children(t, {std::move(entries)}, &t.params_);
  return t;
}
// Wraps the pair in a non-null "entries" struct with a non-null key and a nullable value. These
// names and flags count in full equality, so a map built by hand must match them to compare equal.
DataType DataType::map(DataType key, DataType value, bool keys_sorted) {
  return map(
      Field("entries",
            struct_({Field("key", std::move(key), false), Field("value", std::move(value), true)}),
            false),
      keys_sorted);
}
DataType DataType::dictionary(DataType key, DataType value) {
  DataType t(TypeId::kDictionary);
  auto p = new_params();
  // The position is the contract: the accessors read the key type at index 0 and the value type at
  // index 1.
  p->dictionary = {std::move(key), std::move(value)};
  t.params_ = std::move(p);
  return t;
}
DataType DataType::union_(std::vector<Field> fields, std::vector<int8_t> type_ids, UnionMode mode) {
  DataType t(TypeId::kUnion);
  t.unit_ = static_cast<uint8_t>(mode);
  auto p = new_params();
  // Without explicit ids, children are numbered by position, so three fields get 0, 1, 2 and the
  // union equals one built with those ids spelled out. The loop needs fields.size() and must
  // therefore run before fields is moved below.
  if (type_ids.empty()) {
    for (size_t i = 0; i < fields.size(); ++i) type_ids.push_back(static_cast<int8_t>(i));
  }
  p->fields = std::move(fields);
  p->type_ids = std::move(type_ids);
  t.params_ = std::move(p);
  return t;
}
// Run ends are child 0 and values are child 1; to_string() prints them in that order.
DataType DataType::run_end_encoded(Field run_ends, Field values) {
  DataType t(TypeId::kRunEndEncoded);
  with_children(t, {std::move(run_ends), std::move(values)}, &t.params_);
  return t;
}

const std::optional<std::string>& DataType::timezone() const {
  static const std::optional<std::string> kNone;
  return params_ ? params_->timezone : kNone;
}
const std::vector<int8_t>& DataType::union_type_ids() const {
  static const std::vector<int8_t> kNone;
  return params_ ? params_->type_ids : kNone;
}
// The reference points into the shared parameter block, so it stays valid only while some DataType
// still holds that block.
const std::vector<Field>& DataType::fields() const {
  return params_ ? params_->fields : no_fields();
}
int DataType::num_fields() const { return static_cast<int>(fields().size()); }
// There is no bounds check, so i must lie in 0 to num_fields() - 1. A negative i turns into a huge
// index.
const Field& DataType::field(int i) const { return fields()[static_cast<size_t>(i)]; }
// Gives the first child, whatever the type is. For lists that is the item and for maps the entries
// struct, but for a run-end encoded type it is the run ends, not the values. The type must have at
// least one child, which is only asserted.
const Field& DataType::value_field() const {
  assert(!fields().empty());
  return fields()[0];
}
const DataType& DataType::value_type() const {
  // A dictionary keeps its types outside fields(), so value_field() would find no child there.
  if (id_ == TypeId::kDictionary) return dictionary_value_type();
  return value_field().type();
}
const DataType& DataType::dictionary_key_type() const {
  assert(id_ == TypeId::kDictionary);
  return params_->dictionary[0];
}
const DataType& DataType::dictionary_value_type() const {
  assert(id_ == TypeId::kDictionary);
  return params_->dictionary[1];
}
const Field& DataType::map_key_field() const { return value_field().type().field(0); }
const Field& DataType::map_value_field() const { return value_field().type().field(1); }

bool DataType::is_decimal() const {
  return id_ == TypeId::kDecimal128 || id_ == TypeId::kDecimal256 || id_ == TypeId::kDecimal32 ||
         id_ == TypeId::kDecimal64;
}
bool DataType::is_temporal() const {
  switch (id_) {
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
    case TypeId::kInterval:
      return true;
    default:
      return false;
  }
}
// View types and FixedSizeBinary are excluded; the four types here share the layout of offsets
// followed by variable-length data.
bool DataType::is_binary_like() const {
  return id_ == TypeId::kUtf8 || id_ == TypeId::kLargeUtf8 || id_ == TypeId::kBinary ||
         id_ == TypeId::kLargeBinary;
}
// List views are excluded here although is_nested() includes them, so code that handles every list
// kind cannot rely on this test alone.
bool DataType::is_list_like() const {
  return id_ == TypeId::kList || id_ == TypeId::kLargeList || id_ == TypeId::kFixedSizeList ||
         id_ == TypeId::kMap;
}
bool DataType::is_nested() const {
  switch (id_) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kFixedSizeList:
    case TypeId::kListView:
    case TypeId::kLargeListView:
    case TypeId::kStruct:
    case TypeId::kMap:
    case TypeId::kUnion:
    case TypeId::kRunEndEncoded:
      return true;
    default:
      return false;
  }
}

// Empty for types whose values have no whole-byte width of their own: Boolean, variable-length,
// view, nested, dictionary and Null. For a dictionary, ask the key type instead.
std::optional<int32_t> DataType::value_byte_width() const {
  switch (id_) {
    case TypeId::kInt8:
    case TypeId::kUInt8:
      return 1;
    case TypeId::kInt16:
    case TypeId::kUInt16:
    case TypeId::kFloat16:
      return 2;
    case TypeId::kInt32:
    case TypeId::kUInt32:
    case TypeId::kFloat32:
    case TypeId::kDate32:
    case TypeId::kTime32:
    case TypeId::kDecimal32:
      return 4;
    case TypeId::kInt64:
    case TypeId::kUInt64:
    case TypeId::kFloat64:
    case TypeId::kDate64:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
    case TypeId::kDecimal64:
      return 8;
    case TypeId::kInterval:
      switch (interval_unit()) {
        case IntervalUnit::kYearMonth:
          return 4;
        case IntervalUnit::kDayTime:
          return 8;
        case IntervalUnit::kMonthDayNano:
          return 16;
      }
      return 16;
    case TypeId::kDecimal128:
      return 16;
    case TypeId::kDecimal256:
      return 32;
    case TypeId::kFixedSizeBinary:
      return width_;
    default:
      return std::nullopt;
  }
}

// Boolean is handled first because it has no byte width. A result of 0 means no fixed width, as
// for Utf8, while Decimal128 gives 16 * 8 = 128.
int32_t DataType::bit_width() const {
  if (id_ == TypeId::kBoolean) return 1;
  auto w = value_byte_width();
  return w ? *w * 8 : 0;
}

int32_t DataType::value_alignment() const {
  // These cases must precede the fallback to the value width, which would ask for an alignment of
  // 5 for FixedSizeBinary(5) and of 32 for Decimal256.
  switch (id_) {
    case TypeId::kFixedSizeBinary:
      return 1;
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
    case TypeId::kInterval:
      return 8;  // read with memcpy or 8-byte limbs
    default: {
      auto w = value_byte_width();
      if (w) return *w;
      // With no value width, the alignment follows the offsets: 4 bytes for the normal variants
      // and 8 for the large ones. A dictionary stores keys, so it takes the alignment of its key
      // type.
      switch (id_) {
        case TypeId::kUtf8:
        case TypeId::kBinary:
        case TypeId::kList:
        case TypeId::kMap:
          return 4;
        case TypeId::kLargeUtf8:
        case TypeId::kLargeBinary:
        case TypeId::kLargeList:
          return 8;
        case TypeId::kDictionary:
          return dictionary_key_type().value_alignment();
        default:
          return 1;
      }
    }
  }
}

// Slot 0 is the place of the validity bitmap in each layout. Null, run-end encoded and union types
// have none and keep the slot as always null, so later buffers hold their positions. Children are
// not described here; a struct, for example, lists only its bitmap.
DataTypeLayout DataType::layout() const {
  const BufferSpec bitmap{BufferSpec::kBitmap};
  const BufferSpec none{BufferSpec::kAlwaysNull};
  auto fixed = [](int32_t w) { return BufferSpec{BufferSpec::kFixedWidth, w}; };
  DataTypeLayout l;
  switch (id_) {
    case TypeId::kNull:
    case TypeId::kRunEndEncoded:
      l.buffers = {none};
      break;
    case TypeId::kBoolean:
      l.buffers = {bitmap, bitmap};
      break;
    case TypeId::kUtf8:
    case TypeId::kBinary:
      l.buffers = {bitmap, fixed(4), BufferSpec{BufferSpec::kVariable}};
      break;
    case TypeId::kLargeUtf8:
    case TypeId::kLargeBinary:
      l.buffers = {bitmap, fixed(8), BufferSpec{BufferSpec::kVariable}};
      break;
    case TypeId::kUtf8View:
    case TypeId::kBinaryView:
      l.buffers = {bitmap, fixed(16)};
      // The 16-byte views may refer to any number of data buffers, which a fixed list cannot
      // express, so the flag announces them.
      l.variadic = true;
      break;
    case TypeId::kList:
    case TypeId::kMap:
      l.buffers = {bitmap, fixed(4)};
      break;
    case TypeId::kLargeList:
      l.buffers = {bitmap, fixed(8)};
      break;
    case TypeId::kListView:
      l.buffers = {bitmap, fixed(4), fixed(4)};
      break;
    case TypeId::kLargeListView:
      l.buffers = {bitmap, fixed(8), fixed(8)};
      break;
    case TypeId::kFixedSizeList:
    case TypeId::kStruct:
      l.buffers = {bitmap};
      break;
    case TypeId::kUnion:
      // Both modes store a one-byte type id per slot. Dense unions add a 4-byte offset into the
      // chosen child, which sparse unions do not need because their children are as long as the
      // union.
      if (union_mode() == UnionMode::kSparse) {
        l.buffers = {none, fixed(1)};
      } else {
        l.buffers = {none, fixed(1), fixed(4)};
      }
      break;
    case TypeId::kDictionary:
      // The key type must have a fixed byte width, since the optional is dereferenced unchecked.
      l.buffers = {bitmap, fixed(*dictionary_key_type().value_byte_width())};
      break;
    default:
      // Relies on every type without a byte width having its own case above. A new variable-width
      // or nested id that falls through to here would dereference an empty optional.
      l.buffers = {bitmap, fixed(*value_byte_width())};
      break;
  }
  return l;
}

// Fills in a default unit or precision where the id alone is not enough, so the result need not
// equal the type a caller started from. Nested and dictionary ids come back without children or
// key types, and accessors that need those, such as value_field() and dictionary_key_type(), must
// not be called on them.
DataType DataType::from_id(TypeId id) {
  switch (id) {
    case TypeId::kTime32:
      return time32(TimeUnit::kMillisecond);
    case TypeId::kTime64:
      return time64(TimeUnit::kNanosecond);
    case TypeId::kTimestamp:
      return timestamp(TimeUnit::kNanosecond);
    case TypeId::kDuration:
      return duration(TimeUnit::kNanosecond);
    case TypeId::kInterval:
      return interval(IntervalUnit::kYearMonth);
    case TypeId::kDecimal128:
      return decimal128(38, 10);
    case TypeId::kDecimal256:
      return decimal256(76, 10);
    case TypeId::kDecimal32:
      return decimal32(9, 2);
    case TypeId::kDecimal64:
      return decimal64(18, 2);
    default:
      return DataType(id);
  }
}

bool DataType::operator==(const DataType& other) const {
  if (id_ != other.id_) return false;
  // Shortcut for copies, which share one parameter block, and for types that have no block at all.
  // A mismatch here proves nothing: two lists built separately hold different blocks and still
  // need the deep comparison below.
  if (params_ == other.params_ && unit_ == other.unit_ && width_ == other.width_ &&
      precision_ == other.precision_ && scale_ == other.scale_ && flag_ == other.flag_) {
    return true;
  }
  return same_params(*this, other, true);
}

bool DataType::equals_ignoring_field_names(const DataType& other) const {
  return same_params(*this, other, false);
}

// Equal types must hash alike, yet every inline member is mixed in whatever the id. A factory must
// therefore set only members that same_params() compares; a stray width_ on a List would give
// equal types different hashes. Child names are hashed too, so this does not fit a table keyed by
// equals_ignoring_field_names().
size_t DataType::hash() const {
  size_t h = std::hash<int>()(static_cast<int>(id_));
  h = hash_combine(h, unit_);
  h = hash_combine(h, static_cast<size_t>(width_));
  h = hash_combine(h, precision_);
  h = hash_combine(h, static_cast<size_t>(static_cast<uint8_t>(scale_)));
  h = hash_combine(h, flag_);
  if (params_) {
    if (params_->timezone) h = hash_combine(h, std::hash<std::string>()(*params_->timezone));
    for (const auto& f : params_->fields) h = hash_combine(h, f.hash());
    for (const auto& t : params_->dictionary) h = hash_combine(h, t.hash());
    for (int8_t id : params_->type_ids) h = hash_combine(h, static_cast<size_t>(id));
  }
  return h;
}

std::string DataType::to_string() const {
  switch (id_) {
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration:
      // The namespace is spelled out because the member to_string() hides the free overloads
      // inside this class.
      return fmt::format("{}({})", type_id_name(id_), arrow::to_string(time_unit()));
    case TypeId::kTimestamp: {
      const auto& tz = timezone();
      return fmt::format("Timestamp({}, {})", arrow::to_string(time_unit()),
                         tz ? "Some(" + quote(*tz) + ")" : std::string("None"));
    }
    case TypeId::kInterval:
      return fmt::format("Interval({})", arrow::to_string(interval_unit()));
    case TypeId::kFixedSizeBinary:
      return fmt::format("FixedSizeBinary({})", width_);
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return fmt::format("{}({}, {})", type_id_name(id_), precision_, scale_);
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kListView:
    case TypeId::kLargeListView:
      return fmt::format("{}({})", type_id_name(id_), value_field().to_string());
    case TypeId::kFixedSizeList:
      return fmt::format("FixedSizeList({}, {})", value_field().to_string(), width_);
    case TypeId::kStruct:
      return fmt::format("Struct({})", fields_text(fields()));
    case TypeId::kMap:
      return fmt::format("Map({}, {})", value_field().to_string(), flag_ ? "true" : "false");
    case TypeId::kDictionary:
      return fmt::format("Dictionary({}, {})", dictionary_key_type().to_string(),
                         dictionary_value_type().to_string());
    case TypeId::kUnion: {
      // The closing bracket is in the format string below, so ids 0 and 1 come out as [0, 1].
      std::string ids = "[";
      for (size_t i = 0; i < union_type_ids().size(); ++i) {
        if (i) ids += ", ";
        ids += std::to_string(union_type_ids()[i]);
      }
      return fmt::format("Union({}, {}], {})", fields_text(fields()), ids,
                         arrow::to_string(union_mode()));
    }
    case TypeId::kRunEndEncoded:
      return fmt::format("RunEndEncoded({}, {})", field(0).to_string(), field(1).to_string());
    default:
      return std::string(type_id_name(id_));
  }
}

// Like the other with_ methods, works on a copy: the original stays as it was and all remaining
// attributes carry over, so calls can be chained.
Field Field::with_name(std::string name) const {
  Field f = *this;
  f.name_ = std::move(name);
  return f;
}
Field Field::with_type(DataType type) const {
  Field f = *this;
  f.type_ = std::move(type);
  return f;
}
Field Field::with_nullable(bool nullable) const {
  Field f = *this;
  f.nullable_ = nullable;
  return f;
}
Field Field::with_metadata(Metadata metadata) const {
  Field f = *this;
  f.metadata_ = std::move(metadata);
  return f;
}
// Neither the dictionary id nor the ordered flag takes part in equality, hash() or to_string(), so
// a change here cannot be detected by comparing fields.
Field Field::with_dict(int64_t dict_id, bool ordered) const {
  Field f = *this;
  f.dict_id_ = dict_id;
  f.dict_is_ordered_ = ordered;
  return f;
}

// The view points into this field's metadata and must not outlive the field or a change to that
// entry.
std::optional<std::string_view> Field::extension_name() const {
  auto it = metadata_.find(kExtensionNameKey);
  if (it == metadata_.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool Field::operator==(const Field& other) const {
  return name_ == other.name_ && nullable_ == other.nullable_ && type_ == other.type_ &&
         metadata_ == other.metadata_;
}

// Mixes the same four attributes that operator== compares. An attribute added here but not there
// would let equal fields hash differently.
size_t Field::hash() const {
  size_t h = std::hash<std::string>()(name_);
  h = hash_combine(h, type_.hash());
  h = hash_combine(h, nullable_);
  for (const auto& [k, v] : metadata_) {
    h = hash_combine(h, std::hash<std::string>()(k));
    h = hash_combine(h, std::hash<std::string>()(v));
  }
  return h;
}

std::string Field::to_string() const {
  std::string out = fmt::format("Field {{ name: {}, data_type: {}, nullable: {}", quote(name_),
                                type_.to_string(), nullable_ ? "true" : "false");
  if (!metadata_.empty()) out += ", metadata: " + metadata_text(metadata_);
  return out + " }";
}

SchemaRef Schema::empty() {
  static const SchemaRef kEmpty = std::make_shared<const Schema>();
  return kEmpty;
}

// Scans in order, so with duplicate names the first field wins. The pointer refers into this
// schema and is null when nothing matches.
const Field* Schema::find_field(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

std::optional<int> Schema::find_index(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name() == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Same lookup as find_index(), but a miss becomes a schema error that lists the existing names,
// such as Valid fields: ["a", "b"].
Result<int> Schema::index_of(std::string_view name) const {
  if (auto i = find_index(name)) return *i;
  std::string valid = "[";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) valid += ", ";
    valid += quote(fields_[i].name());
  }
  valid += "]";
  return fail(ArrowError::schema(
      fmt::format("Unable to get field named {}. Valid fields: {}", quote(name), valid)));
}

Result<const Field*> Schema::field_with_name(std::string_view name) const {
  // On a miss this returns the error from index_of() at once, so the line below sees only a valid
  // index.
  TRY_ASSIGN(int i, index_of(name));
  return &fields_[static_cast<size_t>(i)];
}

// The output follows the order of indices and repeats a field as often as it is listed: {2, 0, 2}
// yields three fields. Schema metadata is kept, and an empty list gives a schema without fields.
// The first index outside 0 to num_fields() - 1 fails the whole call.
Result<Schema> Schema::project(const std::vector<int>& indices) const {
  std::vector<Field> out;
  out.reserve(indices.size());
  for (int i : indices) {
    if (i < 0 || i >= num_fields()) {
      return fail(ArrowError::schema(
          fmt::format("project index {} out of bounds, max field {}", i, num_fields())));
    }
    out.push_back(fields_[static_cast<size_t>(i)]);
  }
  return Schema(std::move(out), metadata_);
}

// Field order counts: the same fields in another order make a different schema.
bool Schema::operator==(const Schema& other) const {
  return fields_ == other.fields_ && metadata_ == other.metadata_;
}

std::string Schema::to_string() const {
  return fmt::format("Schema {{ fields: {}, metadata: {} }}", fields_text(fields_),
                     metadata_text(metadata_));
}

}  // namespace arrow
