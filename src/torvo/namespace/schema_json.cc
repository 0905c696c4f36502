/*
 * Turns an Arrow schema into plain records and, as a separate step, renders those records as
 * compact JSON text. The first step recurses from schema to field to type and back to field for
 * nested types, and a type it refuses at any depth fails the whole description. The second step
 * cannot fail with a Result: it appends to one string passed down through the helpers and relies
 * on the records being complete. Optional parts that are absent in the records are left out of the
 * text, not written as null.
 */
#include "torvo/namespace/schema_json.h"

#include <fmt/format.h>

namespace torvo::ns {

namespace {

using arrow::TypeId;

// Empty metadata becomes absent, so the writers leave out the "metadata" key instead of writing
// {}. The std::map also puts the keys in sorted order, whatever order the source had.
std::optional<std::map<std::string, std::string>> copy_metadata(const arrow::Metadata& m) {
  if (m.empty()) return std::nullopt;
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// Only builds the error; callers wrap it in fail(). The type's name is appended directly, so the
// text passed in has to end with its own separator.
TorvoError refused(std::string_view text, const arrow::DataType& type) {
  return TorvoError::namespace_error(std::string(text) + type.to_string());
}

DataTypeJson plain(std::string name) { return DataTypeJson{std::move(name), {}, {}}; }

// Packs both numbers into the one length field: precision 38 with scale 10 gives 38 * 1000 + 10 =
// 38010. For a scale from 0 to 999, dividing by 1000 gives back the precision and the remainder
// gives the scale.
int64_t decimal_length(const arrow::DataType& type) {
  return static_cast<int64_t>(type.precision()) * 1000 + static_cast<int64_t>(type.scale());
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_map(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    append_json_string(out, v);
  }
  out += '}';
}

// Declared ahead because append_type and append_field call each other for nested types.
void append_field(std::string& out, const FieldJson& f);

void append_type(std::string& out, const DataTypeJson& t) {
  out += "{\"type\":";
  append_json_string(out, t.type_name);
  // Tests presence, not value, so a length of 0 is still written. In the same way, a struct
  // without children gets "fields":[] while an int8 gets no "fields" at all.
  if (t.length) out += fmt::format(",\"length\":{}", *t.length);
  if (t.fields) {
    out += ",\"fields\":[";
    for (size_t i = 0; i < t.fields->size(); ++i) {
      if (i) out += ',';
      append_field(out, (*t.fields)[i]);
    }
    out += ']';
  }
  out += '}';
}

void append_field(std::string& out, const FieldJson& f) {
  out += "{\"name\":";
  append_json_string(out, f.name);
  out += ",\"type\":";
  // data_type must not be null here. describe_field_as_json always sets it; a FieldJson built by
  // hand has to do so too.
  append_type(out, *f.data_type);
  out += f.nullable ? ",\"nullable\":true" : ",\"nullable\":false";
  if (f.metadata) {
    out += ",\"metadata\":";
    append_map(out, *f.metadata);
  }
  out += '}';
}

}  // namespace

Result<DataTypeJson> describe_type_as_json(const arrow::DataType& type) {
  // A dictionary is described as its value type, so a dictionary of utf8 reads as "utf8" and the
  // encoding is not recorded. Everything below must use t, not type.
  const arrow::DataType* t = &type;
  while (t->id() == TypeId::kDictionary) t = &t->dictionary_value_type();
  // Stops at the first child that is refused and hands that error up. It reads t by reference,
  // after the dictionaries have been unwrapped.
  auto children = [&]() -> Result<std::vector<FieldJson>> {
    std::vector<FieldJson> out;
    for (const auto& f : t->fields()) {
      TRY_ASSIGN(auto d, describe_field_as_json(f));
      out.push_back(std::move(d));
    }
    return out;
  };
  switch (t->id()) {
    case TypeId::kNull: return plain("null");
    case TypeId::kBoolean: return plain("bool");
    case TypeId::kInt8: return plain("int8");
    case TypeId::kInt16: return plain("int16");
    case TypeId::kInt32: return plain("int32");
    case TypeId::kInt64: return plain("int64");
    case TypeId::kUInt8: return plain("uint8");
    case TypeId::kUInt16: return plain("uint16");
    case TypeId::kUInt32: return plain("uint32");
    case TypeId::kUInt64: return plain("uint64");
    case TypeId::kFloat16: return plain("float16");
    case TypeId::kFloat32: return plain("float32");
    case TypeId::kFloat64: return plain("float64");
    // Units and time zones are not carried: timestamps in seconds and in nanoseconds both give
    // "timestamp".
    case TypeId::kTimestamp: return plain("timestamp");
    case TypeId::kDate32: return plain("date32");
    case TypeId::kDate64: return plain("date64");
    case TypeId::kTime32: return plain("time32");
    case TypeId::kTime64: return plain("time64");
    case TypeId::kDuration: return plain("duration");
    case TypeId::kInterval: return plain("interval");
    case TypeId::kBinary: return plain("binary");
    case TypeId::kFixedSizeBinary:
      return DataTypeJson{"fixed_size_binary", static_cast<int64_t>(t->byte_width()), {}};
    case TypeId::kLargeBinary: return plain("large_binary");
    case TypeId::kUtf8: return plain("utf8");
    case TypeId::kLargeUtf8: return plain("large_utf8");
    case TypeId::kList: {
      TRY_ASSIGN(auto c, children());
      return DataTypeJson{"list", {}, std::move(c)};
    }
    case TypeId::kLargeList: {
      TRY_ASSIGN(auto c, children());
      return DataTypeJson{"large_list", {}, std::move(c)};
    }
    case TypeId::kFixedSizeList: {
      TRY_ASSIGN(auto c, children());
      return DataTypeJson{"fixed_size_list", static_cast<int64_t>(t->list_size()), std::move(c)};
    }
    case TypeId::kStruct: {
      TRY_ASSIGN(auto c, children());
      return DataTypeJson{"struct", {}, std::move(c)};
    }
    // Named only; the union's children do not appear in the description.
    case TypeId::kUnion: return plain("union");
    case TypeId::kDecimal32: return DataTypeJson{"decimal32", decimal_length(*t), {}};
    case TypeId::kDecimal64: return DataTypeJson{"decimal64", decimal_length(*t), {}};
    case TypeId::kDecimal128: return DataTypeJson{"decimal128", decimal_length(*t), {}};
    case TypeId::kDecimal256: return DataTypeJson{"decimal256", decimal_length(*t), {}};
    case TypeId::kMap: {
      if (t->keys_sorted()) {
        return fail(refused(
            "Map types with keys_sorted=true are not yet supported for JSON conversion: ", *t));
      }
      TRY_ASSIGN(auto c, children());
      return DataTypeJson{"map", {}, std::move(c)};
    }
    case TypeId::kUtf8View:
    case TypeId::kBinaryView:
      return fail(refused("View types are not yet supported for JSON conversion: ", *t));
    case TypeId::kListView:
    case TypeId::kLargeListView:
      return fail(refused("ListView types are not yet supported for JSON conversion: ", *t));
    case TypeId::kRunEndEncoded:
      return fail(refused("RunEndEncoded type is not yet supported for JSON conversion: ", *t));
    // Not reached, since the loop above unwraps dictionaries. Listing it in place of a default
    // label lets compiler warnings point out a TypeId that has no case.
    case TypeId::kDictionary: break;
  }
  return fail(TorvoError::internal("unreachable type in JSON conversion"));
}

Result<FieldJson> describe_field_as_json(const arrow::Field& field) {
  TRY_ASSIGN(auto type, describe_type_as_json(field.type()));
  return FieldJson{field.name(), std::make_shared<DataTypeJson>(std::move(type)), field.nullable(),
                   copy_metadata(field.metadata())};
}

Result<SchemaJson> describe_schema_as_json(const arrow::Schema& schema) {
  SchemaJson out;
  for (const auto& f : schema.fields()) {
    TRY_ASSIGN(auto d, describe_field_as_json(f));
    out.fields.push_back(std::move(d));
  }
  out.metadata = copy_metadata(schema.metadata());
  return out;
}

// A schema with one non-null int64 field id and no metadata gives
// {"fields":[{"name":"id","type":{"type":"int64"},"nullable":false}]}.
std::string schema_json_text(const SchemaJson& schema) {
  std::string out = "{\"fields\":[";
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (i) out += ',';
    append_field(out, schema.fields[i]);
  }
  out += ']';
  if (schema.metadata) {
    out += ",\"metadata\":";
    append_map(out, *schema.metadata);
  }
  out += '}';
  return out;
}

}  // namespace torvo::ns
