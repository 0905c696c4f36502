/*
 * Translates schemas to and from their flatbuffer form and moves framed messages through byte
 * streams. Writing goes from write_schema into SchemaWriter, which descends field by field and
 * numbers the dictionaries as it meets them; the collecting functions walk in the same order, so
 * position and id agree. Reading starts with read_message, which strips the framing and has
 * decode_message verify the flatbuffer before its fields are used; read_schema then rebuilds the
 * fields recursively. Verification covers structure, not meaning, so the readers check values
 * themselves and answer bad ones with an error. The caller keeps the Framing value between calls
 * to read_message.
 */
#include "platform/arrow/ipc/metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace arrow::ipc::internal {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using KeyValueVector = flatbuffers::Vector<Offset<fb::KeyValue>>;

// For input that breaks the format or contradicts itself. Input that may be valid but isn't
// handled here goes through unsupported(), so callers can tell the two apart by error kind.
std::unexpected<ArrowError> ipc_error(std::string message) {
  return fail(ArrowError::ipc(std::move(message)));
}
std::unexpected<ArrowError> unsupported(std::string message) {
  return fail(ArrowError::not_yet_implemented(std::move(message)));
}

// ---- writing --------------------------------------------------------------------------------

Offset<KeyValueVector> write_metadata(FlatBufferBuilder& fbb, const Metadata& metadata) {
  // A zero offset leaves the field out of the table, and read_metadata_into takes a missing vector
  // as empty metadata.
  if (metadata.empty()) return 0;
  std::vector<Offset<fb::KeyValue>> kvs;
  kvs.reserve(metadata.size());
  for (const auto& [k, v] : metadata) {
    kvs.push_back(fb::CreateKeyValue(fbb, fbb.CreateString(k), fbb.CreateString(v)));
  }
  return fbb.CreateVector(kvs);
}

fb::TimeUnit to_fb(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond:
      return fb::TimeUnit_SECOND;
    case TimeUnit::kMillisecond:
      return fb::TimeUnit_MILLISECOND;
    case TimeUnit::kMicrosecond:
      return fb::TimeUnit_MICROSECOND;
    case TimeUnit::kNanosecond:
      return fb::TimeUnit_NANOSECOND;
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when an enumerator is added and not handled.
  return fb::TimeUnit_SECOND;
}

// Serves both plain integer columns and the index type of a dictionary.
Offset<fb::Int> write_int(FlatBufferBuilder& fbb, const DataType& t) {
  return fb::CreateInt(fbb, t.bit_width(), t.is_signed_integer());
}

// Depth-first search through the type and its children. It stops at the first dictionary, so it
// doesn't look into that dictionary's values.
bool contains_dictionary(const DataType& t) {
  if (t.is_dictionary()) return true;
  for (const Field& f : t.fields()) {
    if (contains_dictionary(f.type())) return true;
  }
  return false;
}

// Writes the fields of one schema. The id counter runs across the whole schema, so one instance
// must serve all of its fields. Flatbuffers can't build a table while another is open, which is
// why strings, vectors and child tables are finished before the table that refers to them.
struct SchemaWriter {
  FlatBufferBuilder& fbb;
  // Ids follow the order of the walk and take no account of an id already set on a Field.
  int64_t next_dictionary_id = 0;

  // Returns the union tag together with the untyped offset of its table; the two must go into the
  // Field as a pair. Children aren't written here but in write_field, so a list or struct table
  // holds only its own parameters. A dictionary type must be unwrapped to its value type first, or
  // it ends in the default case.
  Result<std::pair<fb::Type, Offset<void>>> write_type(const DataType& t) {
    switch (t.id()) {
      case TypeId::kNull:
        return std::pair{fb::Type_Null, fb::CreateNull(fbb).Union()};
      case TypeId::kBoolean:
        return std::pair{fb::Type_Bool, fb::CreateBool(fbb).Union()};
      case TypeId::kInt8:
      case TypeId::kInt16:
      case TypeId::kInt32:
      case TypeId::kInt64:
      case TypeId::kUInt8:
      case TypeId::kUInt16:
      case TypeId::kUInt32:
      case TypeId::kUInt64:
        return std::pair{fb::Type_Int, write_int(fbb, t).Union()};
      case TypeId::kFloat16:
        return std::pair{fb::Type_FloatingPoint,
                         fb::CreateFloatingPoint(fbb, fb::Precision_HALF).Union()};
      case TypeId::kFloat32:
        return std::pair{fb::Type_FloatingPoint,
                         fb::CreateFloatingPoint(fbb, fb::Precision_SINGLE).Union()};
      case TypeId::kFloat64:
        return std::pair{fb::Type_FloatingPoint,
                         fb::CreateFloatingPoint(fbb, fb::Precision_DOUBLE).Union()};
      case TypeId::kUtf8:
        return std::pair{fb::Type_Utf8, fb::CreateUtf8(fbb).Union()};
      case TypeId::kLargeUtf8:
        return std::pair{fb::Type_LargeUtf8, fb::CreateLargeUtf8(fbb).Union()};
      case TypeId::kBinary:
        return std::pair{fb::Type_Binary, fb::CreateBinary(fbb).Union()};
      case TypeId::kLargeBinary:
        return std::pair{fb::Type_LargeBinary, fb::CreateLargeBinary(fbb).Union()};
      case TypeId::kFixedSizeBinary:
        return std::pair{fb::Type_FixedSizeBinary,
                         fb::CreateFixedSizeBinary(fbb, t.byte_width()).Union()};
      case TypeId::kDate32:
        return std::pair{fb::Type_Date, fb::CreateDate(fbb, fb::DateUnit_DAY).Union()};
      case TypeId::kDate64:
        return std::pair{fb::Type_Date, fb::CreateDate(fbb, fb::DateUnit_MILLISECOND).Union()};
      case TypeId::kTime32:
        // The bit width is stored beside the unit although the unit implies it; read_type rejects
        // a pair that disagrees.
        return std::pair{fb::Type_Time, fb::CreateTime(fbb, to_fb(t.time_unit()), 32).Union()};
      case TypeId::kTime64:
        return std::pair{fb::Type_Time, fb::CreateTime(fbb, to_fb(t.time_unit()), 64).Union()};
      case TypeId::kTimestamp: {
        // Without a timezone the offset stays zero and the field is absent. The reader takes an
        // empty string to mean the same.
        Offset<flatbuffers::String> tz = 0;
        if (t.timezone()) tz = fbb.CreateString(*t.timezone());
        return std::pair{fb::Type_Timestamp,
                         fb::CreateTimestamp(fbb, to_fb(t.time_unit()), tz).Union()};
      }
      case TypeId::kDuration:
        return std::pair{fb::Type_Duration, fb::CreateDuration(fbb, to_fb(t.time_unit())).Union()};
      case TypeId::kInterval: {
        // Starts from year-month and is overridden for the other two units.
        fb::IntervalUnit unit = fb::IntervalUnit_YEAR_MONTH;
        if (t.interval_unit() == IntervalUnit::kDayTime) unit = fb::IntervalUnit_DAY_TIME;
        if (t.interval_unit() == IntervalUnit::kMonthDayNano)
          unit = fb::IntervalUnit_MONTH_DAY_NANO;
        return std::pair{fb::Type_Interval, fb::CreateInterval(fbb, unit).Union()};
      }
      case TypeId::kDecimal128:
      case TypeId::kDecimal256:
        return std::pair{fb::Type_Decimal,
                         fb::CreateDecimal(fbb, t.precision(), t.scale(),
                                           t.id() == TypeId::kDecimal128 ? 128 : 256)
                             .Union()};
      case TypeId::kList:
        return std::pair{fb::Type_List, fb::CreateList(fbb).Union()};
      case TypeId::kLargeList:
        return std::pair{fb::Type_LargeList, fb::CreateLargeList(fbb).Union()};
      case TypeId::kFixedSizeList:
        return std::pair{fb::Type_FixedSizeList,
                         fb::CreateFixedSizeList(fbb, t.list_size()).Union()};
      case TypeId::kStruct:
        return std::pair{fb::Type_Struct_, fb::CreateStruct_(fbb).Union()};
      case TypeId::kMap:
        return std::pair{fb::Type_Map, fb::CreateMap(fbb, t.keys_sorted()).Union()};
      // Types with no case above end here, Utf8View among them, so the schema is refused before
      // its batches are written.
      default:
        return unsupported(fmt::format("IPC writer: unsupported data type: {}", t.to_string()));
    }
  }

  // A dictionary-encoded field is stored as its value type plus a DictionaryEncoding that holds
  // the id, the index type and the ordering. The type and children written here therefore come
  // from the value type, and read_field puts the two parts together again.
  Result<Offset<fb::Field>> write_field(const Field& field) {
    const DataType& type = field.type();
    const DataType& value_type = type.is_dictionary() ? type.dictionary_value_type() : type;
    Offset<fb::DictionaryEncoding> dictionary = 0;
    if (type.is_dictionary()) {
      if (!type.dictionary_key_type().is_integer()) {
        return unsupported(fmt::format("IPC writer: dictionary keys of type {}",
                                       type.dictionary_key_type().to_string()));
      }
      // The search covers the value type's children too, so a dictionary of lists of dictionaries
      // is refused. The collecting functions rely on this, as they don't look below a dictionary.
      if (contains_dictionary(value_type)) {
        return unsupported(fmt::format(
            "IPC writer: dictionary values may not be dictionary-encoded (field \"{}\")",
            field.name()));
      }
    }
    std::vector<Offset<fb::Field>> children;
    for (const Field& child : value_type.fields()) {
      TRY_ASSIGN(auto c, write_field(child));
      children.push_back(c);
    }
    if (type.is_dictionary()) {
      // The id is taken after the children are written, but the check above ensures that those
      // children used none. Ids thus follow the depth-first order of the fields: a struct holding
      // one dictionary, then a dictionary column, then a list of dictionaries get 0, 1 and 2.
      const auto index = write_int(fbb, type.dictionary_key_type());
      dictionary =
          fb::CreateDictionaryEncoding(fbb, next_dictionary_id++, index, field.dict_is_ordered());
    }
    TRY_ASSIGN(auto type_offset, write_type(value_type));
    const auto name = fbb.CreateString(field.name());
    const auto child_vector = fbb.CreateVector(children);
    const auto metadata = write_metadata(fbb, field.metadata());
    return fb::CreateField(fbb, name, field.nullable(), type_offset.first, type_offset.second,
                           dictionary, child_vector, metadata);
  }
};

// Visits in the order in which SchemaWriter hands out ids and stops at a dictionary, because its
// values can't contain another one.
void visit_dictionary_fields(const Field& field, const std::function<void(const Field&)>& f) {
  if (field.type().is_dictionary()) {
    f(field);
    return;
  }
  for (const Field& child : field.type().fields()) visit_dictionary_fields(child, f);
}

// Walks the field tree and the array data side by side, so the dictionaries come out in the order
// of visit_dictionary_fields. The loop stops at the shorter of the two child lists, so a mismatch
// can't index past the end.
void collect_from(const Field& field, const ArrayData& data, std::vector<ArrayDataRef>& out) {
  if (field.type().is_dictionary()) {
    out.push_back(data.dictionary);
    return;
  }
  const auto& fields = field.type().fields();
  for (size_t i = 0; i < fields.size() && i < data.children.size(); ++i) {
    collect_from(fields[i], *data.children[i], out);
  }
}

// ---- reading --------------------------------------------------------------------------------

Result<TimeUnit> read_time_unit(fb::TimeUnit unit) {
  // Flatbuffer verification doesn't check that an enum holds a known value, so an unknown unit
  // falls out of the switch and becomes an error.
  switch (unit) {
    case fb::TimeUnit_SECOND:
      return TimeUnit::kSecond;
    case fb::TimeUnit_MILLISECOND:
      return TimeUnit::kMillisecond;
    case fb::TimeUnit_MICROSECOND:
      return TimeUnit::kMicrosecond;
    case fb::TimeUnit_NANOSECOND:
      return TimeUnit::kNanosecond;
  }
  return ipc_error(fmt::format("unknown time unit {}", static_cast<int>(unit)));
}

Result<DataType> read_int(const fb::Int* t) {
  // The type tag and its table are separate fields, so a verified message can still claim Int and
  // carry no table.
  if (t == nullptr) return ipc_error("Int type without its table");
  const bool s = t->is_signed();
  switch (t->bitWidth()) {
    case 8:
      return s ? DataType::int8() : DataType::uint8();
    case 16:
      return s ? DataType::int16() : DataType::uint16();
    case 32:
      return s ? DataType::int32() : DataType::uint32();
    case 64:
      return s ? DataType::int64() : DataType::uint64();
    default:
      return ipc_error(fmt::format("Int type of bit width {}", t->bitWidth()));
  }
}

void read_metadata_into(const KeyValueVector* kvs, Metadata& out) {
  // Adds to what `out` already holds, which lets read_field merge two sources. An entry without a
  // key is dropped, and one without a value gets an empty string.
  if (kvs == nullptr) return;
  for (const fb::KeyValue* kv : *kvs) {
    if (kv == nullptr || kv->key() == nullptr) continue;
    // Duplicate keys: the first one wins, as the map keeps one value per key.
    out.emplace(kv->key()->str(), kv->value() ? kv->value()->str() : std::string());
  }
}

// Fails when a table-carrying type comes without its table.
template <class T>
Result<const T*> need(const T* table, std::string_view what) {
  if (table == nullptr) return ipc_error(fmt::format("{} type without its table", what));
  return table;
}

// Declared early because read_field and read_children call each other.
Result<Field> read_field(const fb::Field* field, int depth);

// `depth` is the parent's level; children are read one level deeper, which is what the limit in
// read_field counts. A missing vector means no children.
Result<std::vector<Field>> read_children(const fb::Field* field, int depth) {
  std::vector<Field> children;
  if (field->children() == nullptr) return children;
  children.reserve(field->children()->size());
  for (const fb::Field* c : *field->children()) {
    if (c == nullptr) return ipc_error("null child field");
    TRY_ASSIGN(Field child, read_field(c, depth + 1));
    children.push_back(std::move(child));
  }
  return children;
}

// Takes the children already built and moves them into the type. The child count is checked first,
// so indexing children[0] is valid where it is used. Types without parameters, such as Utf8 or
// List, don't look at their table, so its absence goes unnoticed.
Result<DataType> read_type(const fb::Field* field, std::vector<Field> children) {
  // Refers to `children` by reference, so it has to be called before they are moved away.
  const auto want_children = [&](size_t n, std::string_view what) -> Result<void> {
    if (children.size() != n) {
      return ipc_error(fmt::format("{} field \"{}\" has {} children, expected {}", what,
                                   field->name() ? field->name()->str() : "", children.size(), n));
    }
    return {};
  };
  switch (field->type_type()) {
    case fb::Type_NONE:
      return ipc_error("field without a type");
    case fb::Type_Null:
      TRY(want_children(0, "Null"));
      return DataType::null();
    case fb::Type_Bool:
      TRY(want_children(0, "Bool"));
      return DataType::boolean();
    case fb::Type_Int:
      TRY(want_children(0, "Int"));
      return read_int(field->type_as_Int());
    case fb::Type_FloatingPoint: {
      TRY(want_children(0, "FloatingPoint"));
      TRY_ASSIGN(auto t, need(field->type_as_FloatingPoint(), "FloatingPoint"));
      switch (t->precision()) {
        case fb::Precision_HALF:
          return DataType::float16();
        case fb::Precision_SINGLE:
          return DataType::float32();
        case fb::Precision_DOUBLE:
          return DataType::float64();
      }
      return ipc_error(fmt::format("unknown float precision {}", static_cast<int>(t->precision())));
    }
    case fb::Type_Utf8:
      TRY(want_children(0, "Utf8"));
      return DataType::utf8();
    case fb::Type_LargeUtf8:
      TRY(want_children(0, "LargeUtf8"));
      return DataType::large_utf8();
    case fb::Type_Binary:
      TRY(want_children(0, "Binary"));
      return DataType::binary();
    case fb::Type_LargeBinary:
      TRY(want_children(0, "LargeBinary"));
      return DataType::large_binary();
    case fb::Type_FixedSizeBinary: {
      TRY(want_children(0, "FixedSizeBinary"));
      TRY_ASSIGN(auto t, need(field->type_as_FixedSizeBinary(), "FixedSizeBinary"));
      // Rejects negative widths only; zero is accepted.
      if (t->byteWidth() < 0) {
        return ipc_error(fmt::format("FixedSizeBinary of negative width {}", t->byteWidth()));
      }
      return DataType::fixed_size_binary(t->byteWidth());
    }
    case fb::Type_Date: {
      TRY(want_children(0, "Date"));
      TRY_ASSIGN(auto t, need(field->type_as_Date(), "Date"));
      if (t->unit() == fb::DateUnit_DAY) return DataType::date32();
      if (t->unit() == fb::DateUnit_MILLISECOND) return DataType::date64();
      return ipc_error(fmt::format("unknown date unit {}", static_cast<int>(t->unit())));
    }
    case fb::Type_Time: {
      TRY(want_children(0, "Time"));
      TRY_ASSIGN(auto t, need(field->type_as_Time(), "Time"));
      TRY_ASSIGN(TimeUnit unit, read_time_unit(t->unit()));
      // Seconds and milliseconds are stored in 32 bits, microseconds and nanoseconds in 64. A
      // microsecond time declared with 32 bits is rejected, because the buffers would be read at
      // the wrong width.
      const bool small = unit == TimeUnit::kSecond || unit == TimeUnit::kMillisecond;
      if (t->bitWidth() != (small ? 32 : 64)) {
        return ipc_error(
            fmt::format("Time of unit {} with bit width {}", to_string(unit), t->bitWidth()));
      }
      return small ? DataType::time32(unit) : DataType::time64(unit);
    }
    case fb::Type_Timestamp: {
      TRY(want_children(0, "Timestamp"));
      TRY_ASSIGN(auto t, need(field->type_as_Timestamp(), "Timestamp"));
      TRY_ASSIGN(TimeUnit unit, read_time_unit(t->unit()));
      std::optional<std::string> tz;
      // An empty timezone counts as none, matching the writer, which omits the field when there is
      // none.
      if (t->timezone() != nullptr && t->timezone()->size() > 0) tz = t->timezone()->str();
      return DataType::timestamp(unit, std::move(tz));
    }
    case fb::Type_Duration: {
      TRY(want_children(0, "Duration"));
      TRY_ASSIGN(auto t, need(field->type_as_Duration(), "Duration"));
      TRY_ASSIGN(TimeUnit unit, read_time_unit(t->unit()));
      return DataType::duration(unit);
    }
    case fb::Type_Interval: {
      TRY(want_children(0, "Interval"));
      TRY_ASSIGN(auto t, need(field->type_as_Interval(), "Interval"));
      switch (t->unit()) {
        case fb::IntervalUnit_YEAR_MONTH:
          return DataType::interval(IntervalUnit::kYearMonth);
        case fb::IntervalUnit_DAY_TIME:
          return DataType::interval(IntervalUnit::kDayTime);
        case fb::IntervalUnit_MONTH_DAY_NANO:
          return DataType::interval(IntervalUnit::kMonthDayNano);
      }
      return ipc_error(fmt::format("unknown interval unit {}", static_cast<int>(t->unit())));
    }
    case fb::Type_Decimal: {
      TRY(want_children(0, "Decimal"));
      TRY_ASSIGN(auto t, need(field->type_as_Decimal(), "Decimal"));
      // 38 and 76 are the most decimal digits that fit in full in signed 128-bit and 256-bit
      // integers. Zero marks any other width, which is reported as unsupported, not as malformed.
      const int max_precision = t->bitWidth() == 128 ? 38 : t->bitWidth() == 256 ? 76 : 0;
      if (max_precision == 0) {
        return unsupported(fmt::format("Decimal of bit width {} is not supported", t->bitWidth()));
      }
      // Must come before the casts below, which narrow to 8 bits: a scale of 200 would otherwise
      // turn silently into -56.
      if (t->precision() < 1 || t->precision() > max_precision || t->scale() < -128 ||
          t->scale() > 127) {
        return ipc_error(fmt::format("Decimal{}({}, {}) is out of range", t->bitWidth(),
                                     t->precision(), t->scale()));
      }
      const auto p = static_cast<uint8_t>(t->precision());
      const auto s = static_cast<int8_t>(t->scale());
      return t->bitWidth() == 128 ? DataType::decimal128(p, s) : DataType::decimal256(p, s);
    }
    case fb::Type_List:
      TRY(want_children(1, "List"));
      return DataType::list(std::move(children[0]));
    case fb::Type_LargeList:
      TRY(want_children(1, "LargeList"));
      return DataType::large_list(std::move(children[0]));
    case fb::Type_FixedSizeList: {
      TRY(want_children(1, "FixedSizeList"));
      TRY_ASSIGN(auto t, need(field->type_as_FixedSizeList(), "FixedSizeList"));
      if (t->listSize() < 0) {
        return ipc_error(fmt::format("FixedSizeList of negative size {}", t->listSize()));
      }
      return DataType::fixed_size_list(std::move(children[0]), t->listSize());
    }
    case fb::Type_Struct_:
      // A struct may have any number of children, including none, so there is no count to check.
      return DataType::struct_(std::move(children));
    case fb::Type_Map: {
      TRY(want_children(1, "Map"));
      // Refers into `children`, so the entries are inspected before children[0] is moved into the
      // map type.
      const Field& entries = children[0];
      if (entries.type().id() != TypeId::kStruct || entries.type().num_fields() != 2) {
        return ipc_error("Map entries must be a struct of a key and a value");
      }
      // A missing table isn't an error here; the keys are then taken as unsorted.
      const fb::Map* t = field->type_as_Map();
      return DataType::map(std::move(children[0]), t != nullptr && t->keysSorted());
    }
    case fb::Type_Union:
    case fb::Type_RunEndEncoded:
    case fb::Type_BinaryView:
    case fb::Type_Utf8View:
    case fb::Type_ListView:
    case fb::Type_LargeListView:
      // These tags are known but have no reader, so the message can give the name. A tag outside
      // the switch ends below and is reported by number.
      return unsupported(fmt::format("IPC reader: unsupported data type {}",
                                     fb::EnumNameType(field->type_type())));
  }
  return unsupported(
      fmt::format("IPC reader: unknown type tag {}", static_cast<int>(field->type_type())));
}

Result<Field> read_field(const fb::Field* field, int depth) {
  // Top-level fields have depth 0, so kMaxNesting itself is still accepted. Testing before the
  // children are read bounds the recursion, and with it the stack that one message can use.
  if (depth > kMaxNesting) {
    return ipc_error(fmt::format("fields nested deeper than {} levels", kMaxNesting));
  }
  // Children come first because read_type consumes them to build the parent's type.
  TRY_ASSIGN(std::vector<Field> children, read_children(field, depth));
  TRY_ASSIGN(DataType type, read_type(field, std::move(children)));
  Metadata metadata;
  read_metadata_into(field->custom_metadata(), metadata);
  std::string name = field->name() ? field->name()->str() : std::string();
  const fb::DictionaryEncoding* encoding = field->dictionary();
  if (encoding == nullptr)
    return Field(std::move(name), std::move(type), field->nullable(), metadata);

  if (encoding->dictionaryKind() != fb::DictionaryKind_DenseArray) {
    return unsupported(
        fmt::format("dictionary kind {}", static_cast<int>(encoding->dictionaryKind())));
  }
  // The same restriction as in the writer: dictionaries don't nest.
  if (contains_dictionary(type)) {
    return unsupported(
        fmt::format("dictionary-encoded field \"{}\" has dictionary-encoded values", name));
  }
  // A missing index type means signed 32-bit keys.
  DataType index = DataType::int32();
  if (encoding->indexType() != nullptr) {
    TRY_ASSIGN(index, read_int(encoding->indexType()));
  }
  // Newer producers put the value type's metadata here; older ones on the field itself.
  read_metadata_into(encoding->custom_metadata(), metadata);
  // The type read above was that of the values. It is wrapped here with the index type, and the id
  // from the message is kept so that dictionary batches can be matched to the field.
  return Field(std::move(name), DataType::dictionary(index, std::move(type)), field->nullable(),
               std::move(metadata))
      .with_dict(encoding->id(), encoding->isOrdered());
}

// Fields may share a dictionary id as long as their value types are equal. A conflict is put in
// `status` while the walk goes on, so after several conflicts the last one is reported.
void collect_value_types(const Field& field, std::map<int64_t, DataType>& out,
                         Result<void>& status) {
  if (field.type().is_dictionary()) {
    const DataType& value = field.type().dictionary_value_type();
    // emplace leaves an existing entry alone, so later fields are compared with the first type
    // seen for the id.
    auto [it, inserted] = out.emplace(field.dict_id(), value);
    if (!inserted && !(it->second == value)) {
      status = ipc_error(fmt::format("dictionary id {} is shared by fields of types {} and {}",
                                     field.dict_id(), it->second.to_string(), value.to_string()));
    }
    return;
  }
  for (const Field& child : field.type().fields()) collect_value_types(child, out, status);
}

}  // namespace

// Calls `f` depth-first in schema order, so the n-th call, counting from zero, is for the field
// that write_schema numbers n.
void for_each_dictionary_field(const Schema& schema, const std::function<void(const Field&)>& f) {
  for (const Field& field : schema.fields()) visit_dictionary_fields(field, f);
}

// Returns one entry per dictionary field, in the order of for_each_dictionary_field, provided the
// columns match the schema. Fields that share a dictionary each add an entry.
std::vector<ArrayDataRef> collect_dictionaries(const Schema& schema,
                                               const std::vector<ArrayDataRef>& columns) {
  std::vector<ArrayDataRef> out;
  for (size_t i = 0; i < columns.size() && i < schema.fields().size(); ++i) {
    collect_from(schema.fields()[i], *columns[i], out);
  }
  return out;
}

Result<Offset<fb::Schema>> write_schema(FlatBufferBuilder& fbb, const Schema& schema) {
  // One writer for the whole schema, so that dictionary ids continue from field to field and don't
  // repeat.
  SchemaWriter writer{fbb};
  std::vector<Offset<fb::Field>> fields;
  for (const Field& f : schema.fields()) {
    TRY_ASSIGN(auto offset, writer.write_field(f));
    fields.push_back(offset);
  }
  const auto field_vector = fbb.CreateVector(fields);
  const auto metadata = write_metadata(fbb, schema.metadata());
  return fb::CreateSchema(fbb, fb::Endianness_Little, field_vector, metadata);
}

Result<SchemaRef> read_schema(const fb::Schema* schema) {
  if (schema == nullptr) return ipc_error("missing schema");
  // Buffers aren't byte-swapped, so big-endian data is refused before its fields are read.
  if (schema->endianness() != fb::Endianness_Little) {
    return ipc_error("the data is big-endian, which does not match this machine's byte order");
  }
  std::vector<Field> fields;
  // A missing field vector is read as a schema without columns.
  if (schema->fields() != nullptr) {
    fields.reserve(schema->fields()->size());
    for (const fb::Field* f : *schema->fields()) {
      if (f == nullptr) return ipc_error("null field in schema");
      TRY_ASSIGN(Field field, read_field(f, 0));
      fields.push_back(std::move(field));
    }
  }
  Metadata metadata;
  read_metadata_into(schema->custom_metadata(), metadata);
  return Schema::make(std::move(fields), std::move(metadata));
}

// Maps each dictionary id to the type of its values. Fails if two fields use one id for different
// types, since a single dictionary couldn't serve both.
Result<std::map<int64_t, DataType>> dictionary_value_types(const Schema& schema) {
  std::map<int64_t, DataType> out;
  Result<void> status;
  for (const Field& f : schema.fields()) collect_value_types(f, out, status);
  TRY(status);
  return out;
}

std::string_view header_name(fb::MessageHeader header) {
  // The lookup may give an empty name for a value outside the enum, so both null and empty become
  // "unknown".
  const char* name = fb::EnumNameMessageHeader(header);
  return name != nullptr && *name != '\0' ? name : "unknown";
}

// Checks message metadata in order: size, flatbuffer structure, version, body length. The body
// isn't read here; `body` is left for the caller to fill.
Result<RawMessage> decode_message(const uint8_t* metadata, int64_t size) {
  // Runs before the verifier is built, because flatbuffers puts an upper limit on the buffers it
  // can verify. This also rules out a negative size becoming huge in the cast to size_t.
  if (size <= 0 || size > int64_t{FLATBUFFERS_MAX_BUFFER_SIZE} - 1) {
    return ipc_error(fmt::format("message metadata of {} bytes", size));
  }
  RawMessage out;
  out.metadata = Buffer::copy(metadata, size);  // aligned for the flatbuffer's 8-byte scalars
  // The two limits bound the work one message can demand. The depth allowance exceeds kMaxNesting,
  // so fields slightly too deep still pass here and get the clearer error from read_field.
  flatbuffers::Verifier verifier(out.metadata->data(), static_cast<size_t>(size),
                                 /*max_depth=*/2 * kMaxNesting + 16, /*max_tables=*/1000000);
  if (!fb::VerifyMessageBuffer(verifier)) {
    return ipc_error("message metadata is not a valid flatbuffer");
  }
  // Points into out.metadata, so the message can be used only as long as that buffer is kept.
  out.message = fb::GetMessage(out.metadata->data());
  const int version = out.message->version();
  // The enum counts from zero, V4 being 3, hence the + 1 in both messages. Older versions are an
  // error, while newer ones are reported as unsupported.
  if (version < fb::MetadataVersion_V4) {
    return ipc_error(
        fmt::format("metadata version V{} is too old (V4 or newer is needed)", version + 1));
  }
  if (version > fb::MetadataVersion_V5) {
    return unsupported(fmt::format("metadata version V{}", version + 1));
  }
  // A negative length would slip through the upper-bound comparison in read_message and reach the
  // read of the body.
  if (out.message->bodyLength() < 0) {
    return ipc_error(fmt::format("negative message body length {}", out.message->bodyLength()));
  }
  return out;
}

// Reads one message with its body. An empty optional means the end, whether the input simply stops
// between messages or holds an end marker; stopping anywhere inside a message is an error.
// `framing` is settled by the first word seen and must be passed back unchanged on later calls, so
// that a switch of framing is noticed.
Result<std::optional<RawMessage>> read_message(InputStream& in, Framing& framing) {
  TRY_ASSIGN(BufferRef word, in.read(4));
  if (word->size() == 0) return std::nullopt;  // clean end of input
  if (word->size() < 4) return ipc_error("stream ends inside a message length");
  uint32_t first;
  std::memcpy(&first, word->data(), 4);
  int32_t size;
  // Current framing puts a marker before the length; legacy framing starts with the length itself,
  // so the first word tells them apart.
  if (first == kContinuation) {
    if (framing == Framing::kLegacy) return ipc_error("stream mixes legacy and current framing");
    framing = Framing::kCurrent;
    TRY_ASSIGN(word, in.read(4));
    if (word->size() < 4) return ipc_error("stream ends inside a message length");
    std::memcpy(&size, word->data(), 4);
  } else {
    // A bare zero is accepted as an end marker even in current framing; another value without the
    // marker in front is not.
    if (framing == Framing::kCurrent && first != 0) {
      return ipc_error("stream mixes legacy and current framing");
    }
    if (framing == Framing::kUnknown) framing = Framing::kLegacy;
    // The word already read is the length itself in legacy framing, so its bits are taken over as
    // a signed number.
    std::memcpy(&size, &first, 4);
  }
  if (size == 0) return std::nullopt;  // end-of-stream marker
  if (size < 0) return ipc_error(fmt::format("negative message metadata length {}", size));
  // Refuses an impossible length before asking the stream for that many bytes. If remaining() is
  // negative the test is skipped, and the short-read check after the read catches the problem
  // instead.
  if (in.remaining() >= 0 && size > in.remaining()) {
    return ipc_error(
        fmt::format("message metadata of {} bytes runs past the end of the stream", size));
  }
  TRY_ASSIGN(BufferRef meta, in.read(size));
  if (meta->size() < size) return ipc_error("stream ends inside message metadata");
  TRY_ASSIGN(RawMessage message, decode_message(meta->data(), size));
  const int64_t body_length = message.message->bodyLength();
  // The same early bound for the body, whose length comes from the metadata just decoded.
  if (in.remaining() >= 0 && body_length > in.remaining()) {
    return ipc_error(
        fmt::format("message body of {} bytes runs past the end of the stream", body_length));
  }
  TRY_ASSIGN(message.body, in.read(body_length));
  if (message.body->size() < body_length) return ipc_error("stream ends inside a message body");
  return message;
}

// Writes the marker, the length, the flatbuffer and zero padding, so that whatever follows starts
// on a multiple of `alignment`. Returns the bytes written, including the 8 of marker and length.
Result<int32_t> write_message_metadata(OutputStream& out, const FlatBufferBuilder& fbb,
                                       int64_t stream_start, int32_t alignment) {
  const auto fb_size = static_cast<int64_t>(fbb.GetSize());
  // Alignment counts from the start of the stream, which need not be the start of the sink.
  const int64_t pos = out.position() - stream_start;
  int64_t end = pos + 8 + fb_size;
  // Rounds the end up to the next multiple. With pos 8, a flatbuffer of 100 bytes and alignment
  // 64, the end moves from 116 to 128; the stored length is 112, the padding 12 and the result
  // 120.
  end = (end + alignment - 1) / alignment * alignment;
  const int64_t metadata_size = end - pos - 8;
  // The margin of 8 keeps the returned total, prefix included, within int32_t.
  if (metadata_size > std::numeric_limits<int32_t>::max() - 8) {
    return fail(ArrowError::ipc(fmt::format("message metadata of {} bytes", metadata_size)));
  }
  const uint32_t marker = kContinuation;
  const auto size32 = static_cast<int32_t>(metadata_size);
  TRY(out.write(&marker, 4));
  // The stored length includes the padding, so a reader that skips this many bytes lands on the
  // body.
  TRY(out.write(&size32, 4));
  TRY(out.write(fbb.GetBufferPointer(), fb_size));
  static constexpr uint8_t kZeros[64] = {};
  // Writes the padding in pieces of at most 64 bytes, so an alignment above 64 works too: 100
  // bytes go out as 64 and 36.
  for (int64_t pad = metadata_size - fb_size; pad > 0; pad -= 64) {
    TRY(out.write(kZeros, std::min<int64_t>(pad, 64)));
  }
  return static_cast<int32_t>(8 + metadata_size);
}

}  // namespace arrow::ipc::internal
