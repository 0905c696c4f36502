// Data types, fields and schemas of the columnar library.
//
// Main entry points:
//   DataType::int32(), utf8(), timestamp(TimeUnit::kMicrosecond, "UTC"), list(DataType::int32()),
//   fixed_size_list(field, 4), struct_({fields}), map(key, value), dictionary(key, value), ...
//   type.id() (TypeId), parameters (time_unit(), timezone(), precision(), scale(), byte_width(),
//   list_size(), fields(), value_field(), dictionary_key_type(), dictionary_value_type() ...),
//   type == other, type.hash(), type.to_string(), type.layout(), type.value_byte_width().
//   Field(name, type, nullable, metadata); Schema(fields, metadata), schema.index_of(name).
//
// Text form (display and debug are the same, and stable; also used as a lookup key):
//   simple types by name: Null Boolean Int8 .. Int64 UInt8 .. UInt64 Float16 Float32 Float64
//     Utf8 LargeUtf8 Binary LargeBinary Utf8View BinaryView Date32 Date64
//   Timestamp(Microsecond, None)  Timestamp(Nanosecond, Some("UTC"))  Time32(Millisecond)
//   Time64(Nanosecond)  Duration(Second)  Interval(YearMonth|DayTime|MonthDayNano)
//   FixedSizeBinary(16)  Decimal128(38, 10)  Decimal256(76, -2)  Decimal32(9, 2)  Decimal64(18, 2)
//   List(Field { name: "item", data_type: Int32, nullable: true })   (same for LargeList,
//     ListView, LargeListView; a field's metadata is appended as `, metadata: {"k": "v"}` when
//     present)
//   FixedSizeList(Field { ... }, 4)  Struct([Field { ... }, Field { ... }])
//   Map(Field { name: "entries", ... }, false)  Dictionary(Int32, Utf8)
//   Union([Field { ... }], [0, 1], Sparse)  RunEndEncoded(Field { ... }, Field { ... })
//
// DataType, Field and Schema are immutable values; copies share nested parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/error.h"

namespace arrow {

enum class TypeId : uint8_t {
  kNull,
  kBoolean,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat16,
  kFloat32,
  kFloat64,
  kUtf8,
  kLargeUtf8,
  kBinary,
  kLargeBinary,
  kFixedSizeBinary,
  kDate32,
  kDate64,
  kTime32,
  kTime64,
  kTimestamp,
  kDuration,
  kInterval,
  kDecimal128,
  kDecimal256,
  kList,
  kLargeList,
  kFixedSizeList,
  kStruct,
  kMap,
  kDictionary,
  // Type-only kinds: constructible and printable; arrays exist only as plain ArrayData.
  kUtf8View,
  kBinaryView,
  kListView,
  kLargeListView,
  kUnion,
  kRunEndEncoded,
  kDecimal32,
  kDecimal64,
};
inline constexpr int kNumTypeIds = static_cast<int>(TypeId::kDecimal64) + 1;

enum class TimeUnit : uint8_t { kSecond, kMillisecond, kMicrosecond, kNanosecond };
enum class IntervalUnit : uint8_t { kYearMonth, kDayTime, kMonthDayNano };
enum class UnionMode : uint8_t { kSparse, kDense };

std::string_view to_string(TimeUnit unit);      // "Second" ...
std::string_view to_string(IntervalUnit unit);  // "YearMonth" ...
std::string_view to_string(UnionMode mode);     // "Sparse" / "Dense"
// Name of the type id as the text form uses it ("Int32", "Timestamp", "Struct" ...).
std::string_view type_id_name(TypeId id);

// Field and schema metadata. Sorted by key, so equality and printing are stable.
using Metadata = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
inline constexpr std::string_view kExtensionMetadataKey = "ARROW:extension:metadata";

class Field;
namespace detail {
struct TypeParams;
}

// What one ArrayData buffer slot of a type holds.
struct BufferSpec {
  enum Kind : uint8_t {
    kBitmap,      // bit-packed (validity, boolean values)
    kFixedWidth,  // byte_width bytes per slot (values, offsets, type ids, views)
    kVariable,    // bytes addressed by offsets (string/binary data)
    kAlwaysNull,  // slot exists in ArrayData but is always nullptr (and is not sent by IPC)
  };
  Kind kind;
  int32_t byte_width = 0;  // kFixedWidth only
  bool operator==(const BufferSpec&) const = default;
};

// Physical layout of a type: the ArrayData buffer slots in order (slot 0 is always validity or
// kAlwaysNull), and whether variadic data buffers follow (view types).
struct DataTypeLayout {
  std::vector<BufferSpec> buffers;
  bool variadic = false;
  // Buffers that IPC sends for this type (the slots that are not kAlwaysNull).
  int num_ipc_buffers() const;
};

class DataType {
 public:
  DataType() = default;  // Null

  // Parameterless types.
  static DataType null() { return DataType(TypeId::kNull); }
  static DataType boolean() { return DataType(TypeId::kBoolean); }
  static DataType int8() { return DataType(TypeId::kInt8); }
  static DataType int16() { return DataType(TypeId::kInt16); }
  static DataType int32() { return DataType(TypeId::kInt32); }
  static DataType int64() { return DataType(TypeId::kInt64); }
  static DataType uint8() { return DataType(TypeId::kUInt8); }
  static DataType uint16() { return DataType(TypeId::kUInt16); }
  static DataType uint32() { return DataType(TypeId::kUInt32); }
  static DataType uint64() { return DataType(TypeId::kUInt64); }
  static DataType float16() { return DataType(TypeId::kFloat16); }
  static DataType float32() { return DataType(TypeId::kFloat32); }
  static DataType float64() { return DataType(TypeId::kFloat64); }
  static DataType utf8() { return DataType(TypeId::kUtf8); }
  static DataType large_utf8() { return DataType(TypeId::kLargeUtf8); }
  static DataType binary() { return DataType(TypeId::kBinary); }
  static DataType large_binary() { return DataType(TypeId::kLargeBinary); }
  static DataType utf8_view() { return DataType(TypeId::kUtf8View); }
  static DataType binary_view() { return DataType(TypeId::kBinaryView); }
  static DataType date32() { return DataType(TypeId::kDate32); }
  static DataType date64() { return DataType(TypeId::kDate64); }
  // A type made from an id alone, for generic code and tests. Defaults: Time32(Millisecond),
  // Time64/Timestamp/Duration(Nanosecond), Interval(YearMonth), Decimal128(38, 10),
  // Decimal256(76, 10), Decimal32(9, 2), Decimal64(18, 2), width 0, no children.
  static DataType from_id(TypeId id);

  // Temporal types. The time zone text is kept verbatim; nullopt = no time zone.
  static DataType time32(TimeUnit unit);  // Second or Millisecond
  static DataType time64(TimeUnit unit);  // Microsecond or Nanosecond
  static DataType timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
  static DataType duration(TimeUnit unit);
  static DataType interval(IntervalUnit unit);

  static DataType fixed_size_binary(int32_t byte_width);
  static DataType decimal128(uint8_t precision, int8_t scale);
  static DataType decimal256(uint8_t precision, int8_t scale);
  static DataType decimal32(uint8_t precision, int8_t scale);
  static DataType decimal64(uint8_t precision, int8_t scale);

  // Nested types. The DataType overloads make a nullable element field named "item".
  static DataType list(Field item);
  static DataType list(DataType item);
  static DataType large_list(Field item);
  static DataType large_list(DataType item);
  static DataType fixed_size_list(Field item, int32_t size);
  static DataType fixed_size_list(DataType item, int32_t size);
  static DataType list_view(Field item);
  static DataType large_list_view(Field item);
  static DataType struct_(std::vector<Field> fields);
  // `entries` must be a Struct field with two children (key, value).
  static DataType map(Field entries, bool keys_sorted = false);
  // Entries "entries" (non-nullable struct) of "key" (non-nullable) and "value" (nullable).
  static DataType map(DataType key, DataType value, bool keys_sorted = false);
  static DataType dictionary(DataType key, DataType value);
  // type_ids empty: codes 0..n-1.
  static DataType union_(std::vector<Field> fields, std::vector<int8_t> type_ids, UnionMode mode);
  static DataType run_end_encoded(Field run_ends, Field values);

  TypeId id() const { return id_; }

  // Parameters. Each is meaningful only for the kinds named.
  TimeUnit time_unit() const { return static_cast<TimeUnit>(unit_); }  // time/timestamp/duration
  IntervalUnit interval_unit() const { return static_cast<IntervalUnit>(unit_); }
  UnionMode union_mode() const { return static_cast<UnionMode>(unit_); }
  const std::optional<std::string>& timezone() const;  // Timestamp
  int32_t byte_width() const { return width_; }        // FixedSizeBinary
  int32_t list_size() const { return width_; }         // FixedSizeList
  uint8_t precision() const { return precision_; }     // decimals
  int8_t scale() const { return scale_; }              // decimals
  bool keys_sorted() const { return flag_; }           // Map
  const std::vector<int8_t>& union_type_ids() const;   // Union (filled with 0..n-1 when omitted)

  // Child fields: list/FSL/view element (1), struct members, map entries (1), union members,
  // run-end encoded (run_ends, values). Empty for other kinds.
  const std::vector<Field>& fields() const;
  int num_fields() const;
  const Field& field(int i) const;
  const Field& value_field() const;    // list kinds and FSL: element; Map: entries
  const DataType& value_type() const;  // list kinds and FSL: element type; Dictionary: values
  const DataType& dictionary_key_type() const;    // Dictionary
  const DataType& dictionary_value_type() const;  // Dictionary
  const Field& map_key_field() const;             // Map: entries' first child
  const Field& map_value_field() const;           // Map: entries' second child

  // Classification.
  bool is_null() const { return id_ == TypeId::kNull; }
  bool is_integer() const { return id_ >= TypeId::kInt8 && id_ <= TypeId::kUInt64; }
  bool is_signed_integer() const { return id_ >= TypeId::kInt8 && id_ <= TypeId::kInt64; }
  bool is_unsigned_integer() const { return id_ >= TypeId::kUInt8 && id_ <= TypeId::kUInt64; }
  bool is_floating() const { return id_ >= TypeId::kFloat16 && id_ <= TypeId::kFloat64; }
  bool is_numeric() const { return is_integer() || is_floating(); }
  bool is_decimal() const;
  bool is_temporal() const;  // Date32/64, Time32/64, Timestamp, Duration, Interval
  bool is_string() const { return id_ == TypeId::kUtf8 || id_ == TypeId::kLargeUtf8; }
  bool is_binary_like() const;  // Utf8, LargeUtf8, Binary, LargeBinary
  bool is_list_like() const;    // List, LargeList, FixedSizeList, Map
  bool is_nested() const;       // list kinds, FSL, Struct, Map, Union, RunEndEncoded
  bool is_dictionary() const { return id_ == TypeId::kDictionary; }
  // Types whose arrays the library fully supports (everything but the type-only kinds).
  bool is_supported() const { return id_ < TypeId::kUtf8View; }

  // Layout: bytes per value for fixed-width types (Boolean: none, it is bits); nullopt for
  // variable-size, nested, dictionary and Null types.
  std::optional<int32_t> value_byte_width() const;
  // Bits per value for fixed-width types incl. Boolean (1); 0 otherwise.
  int32_t bit_width() const;
  // Required alignment of the values buffer in bytes (1 for bitmaps and bytes).
  int32_t value_alignment() const;
  DataTypeLayout layout() const;

  // Exact equality: nested field names, nullability and metadata included.
  bool operator==(const DataType& other) const;
  // Equality that ignores the names and metadata of nested fields (element "item" vs "element").
  bool equals_ignoring_field_names(const DataType& other) const;
  size_t hash() const;
  std::string to_string() const;

 private:
  explicit DataType(TypeId id) : id_(id) {}

  TypeId id_ = TypeId::kNull;
  uint8_t unit_ = 0;   // TimeUnit / IntervalUnit / UnionMode
  bool flag_ = false;  // keys_sorted
  uint8_t precision_ = 0;
  int8_t scale_ = 0;
  int32_t width_ = 0;  // FixedSizeBinary byte width / FixedSizeList size
  std::shared_ptr<const detail::TypeParams> params_;  // children, time zone, dictionary types
};

class Field {
 public:
  Field(std::string name, DataType type, bool nullable, Metadata metadata = {})
      : name_(std::move(name)),
        type_(std::move(type)),
        nullable_(nullable),
        metadata_(std::move(metadata)) {}

  const std::string& name() const { return name_; }
  const DataType& type() const { return type_; }
  const DataType& data_type() const { return type_; }
  bool nullable() const { return nullable_; }
  const Metadata& metadata() const { return metadata_; }
  // Dictionary id and ordering, carried along for IPC (not part of equality).
  int64_t dict_id() const { return dict_id_; }
  bool dict_is_ordered() const { return dict_is_ordered_; }

  Field with_name(std::string name) const;
  Field with_type(DataType type) const;
  Field with_nullable(bool nullable) const;
  Field with_metadata(Metadata metadata) const;
  Field with_dict(int64_t dict_id, bool ordered) const;

  // Value of "ARROW:extension:name", when present.
  std::optional<std::string_view> extension_name() const;

  // Name, type, nullability and metadata.
  bool operator==(const Field& other) const;
  size_t hash() const;
  // Field { name: "x", data_type: Int32, nullable: true[, metadata: {"k": "v"}] }
  std::string to_string() const;

 private:
  std::string name_;
  DataType type_;
  bool nullable_;
  Metadata metadata_;
  int64_t dict_id_ = 0;
  bool dict_is_ordered_ = false;
};

class Schema;
using SchemaRef = std::shared_ptr<const Schema>;

class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<Field> fields, Metadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}
  static SchemaRef make(std::vector<Field> fields, Metadata metadata = {}) {
    return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
  }
  static SchemaRef empty();

  const std::vector<Field>& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const Field& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  const Metadata& metadata() const { return metadata_; }

  // First field with this name. The error (a schema error) names the field and lists the valid
  // names: Unable to get field named "x". Valid fields: ["a", "b"]
  Result<const Field*> field_with_name(std::string_view name) const;
  Result<int> index_of(std::string_view name) const;
  // Without an error: nullptr / nullopt on a miss.
  const Field* find_field(std::string_view name) const;
  std::optional<int> find_index(std::string_view name) const;

  // The fields at `indices` (in that order); metadata kept. Errors on an index out of range.
  Result<Schema> project(const std::vector<int>& indices) const;
  Schema with_metadata(Metadata metadata) const { return Schema(fields_, std::move(metadata)); }

  // Fields and schema metadata.
  bool operator==(const Schema& other) const;
  // Schema { fields: [Field { ... }, ...], metadata: {...} }
  std::string to_string() const;

 private:
  std::vector<Field> fields_;
  Metadata metadata_;
};

namespace detail {
struct TypeParams {
  std::vector<Field> fields;
  std::optional<std::string> timezone;
  std::vector<DataType> dictionary;  // key, value
  std::vector<int8_t> type_ids;
};
}  // namespace detail

}  // namespace arrow

template <>
struct std::hash<arrow::DataType> {
  size_t operator()(const arrow::DataType& t) const { return t.hash(); }
};
template <>
struct std::hash<arrow::Field> {
  size_t operator()(const arrow::Field& f) const { return f.hash(); }
};
