#include "torvo/file/datatypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/base/utf8.h"
#include "torvo/encoding/data_block.h"
#include "torvo/encoding/proto/wire.h"

namespace torvo::file {
namespace {

constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";

pb::Field::ValueEncoding encoding_to_pb(const std::optional<Encoding>& encoding) {
  if (!encoding) return pb::Field::NONE;
  switch (*encoding) {
    case Encoding::kPlain:
      return pb::Field::PLAIN;
    case Encoding::kVarBinary:
      return pb::Field::VAR_BINARY;
    case Encoding::kDictionary:
      return pb::Field::DICTIONARY;
    case Encoding::kRLE:
      return pb::Field::RLE;
  }
  return pb::Field::NONE;
}

std::optional<Encoding> encoding_from_pb(int value) {
  switch (value) {
    case pb::Field::PLAIN:
      return Encoding::kPlain;
    case pb::Field::VAR_BINARY:
      return Encoding::kVarBinary;
    case pb::Field::DICTIONARY:
      return Encoding::kDictionary;
    case pb::Field::RLE:
      return Encoding::kRLE;
    default:
      return std::nullopt;
  }
}

// `add()` gives the next message to fill: a vector's or a repeated field's new element.
template <typename Add>
void append_pre_order(const torvo::Field& field, Add& add) {
  pb::Field& m = add();
  m.set_name(field.name);
  m.set_id(field.id);
  m.set_parent_id(field.parent_id);
  m.set_logical_type(field.logical_type.text());
  m.set_nullable(field.nullable);
  m.set_encoding(encoding_to_pb(field.encoding));
  if (field.dictionary) {
    m.mutable_dictionary()->set_offset(field.dictionary->offset);
    m.mutable_dictionary()->set_length(field.dictionary->length);
  }
  // The extension name stays among the metadata entries as well as in its own field: an empty
  // name is not written in that field, and its entry would otherwise be lost on the way back.
  for (const auto& [key, value] : field.metadata) {
    (*m.mutable_metadata())[key] = value;
    if (key == kExtensionNameKey) m.set_extension_name(value);
  }
  if (field.unenforced_primary_key_position) {
    m.set_unenforced_primary_key(true);
    m.set_unenforced_primary_key_position(*field.unenforced_primary_key_position);
  }
  for (const torvo::Field& child : field.children) append_pre_order(child, add);
}

// Depth-first, children in order: the first field with `id` among `fields` and their descendants,
// with its level in `found_depth` (`depth` for the fields of `fields` themselves).
torvo::Field* find_by_id(std::vector<torvo::Field>& fields, int32_t id, int depth,
                         int& found_depth) {
  for (torvo::Field& f : fields) {
    if (f.id == id) {
      found_depth = depth;
      return &f;
    }
    if (torvo::Field* found = find_by_id(f.children, id, depth + 1, found_depth)) return found;
  }
  return nullptr;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

std::vector<pb::Field> field_to_pb(const torvo::Field& field) {
  std::vector<pb::Field> out;
  auto add = [&]() -> pb::Field& { return out.emplace_back(); };
  append_pre_order(field, add);
  return out;
}

namespace {

std::size_t count_with_descendants(const std::vector<torvo::Field>& level) {
  std::size_t n = level.size();
  for (const torvo::Field& f : level) n += count_with_descendants(f.children);
  return n;
}

}  // namespace

std::vector<pb::Field> fields_to_pb(const std::vector<torvo::Field>& fields) {
  // Messages are costly to move, so the vector is sized once for every field and descendant.
  std::vector<pb::Field> out;
  out.reserve(count_with_descendants(fields));
  auto add = [&]() -> pb::Field& { return out.emplace_back(); };
  for (const torvo::Field& f : fields) append_pre_order(f, add);
  return out;
}

void fields_to_pb(const std::vector<torvo::Field>& fields,
                  google::protobuf::RepeatedPtrField<pb::Field>& out) {
  out.Reserve(out.size() + static_cast<int>(count_with_descendants(fields)));
  auto add = [&]() -> pb::Field& { return *out.Add(); };
  for (const torvo::Field& f : fields) append_pre_order(f, add);
}

// The records are serialized by the protocol buffer library, which writes both the key and the
// value of every map entry (also when one is empty) and writes a float or double field holding
// -0.0, where a writer that omits defaults would leave them out. Every reader decodes both forms
// alike, and the files and manifests already stored hold these bytes: they are kept.
pb::Schema schema_to_pb(const torvo::Schema& schema) {
  pb::Schema out;
  schema_to_pb(schema, out);
  return out;
}

void schema_to_pb(const torvo::Schema& schema, pb::Schema& out) {
  fields_to_pb(schema.fields, *out.mutable_fields());
  for (const auto& [key, value] : schema.metadata) (*out.mutable_metadata())[key] = value;
}

namespace {

// A stored field's conversion, from its message or from its wire form read apart (a type with
// the message's accessors).
template <class StoredField>
torvo::Field field_from(const StoredField& m) {
  torvo::Field field;
  field.name = m.name();
  field.id = m.id();
  field.parent_id = m.parent_id();
  field.logical_type = LogicalType(std::string(m.logical_type()));
  field.nullable = m.nullable();
  field.encoding = encoding_from_pb(m.encoding());
  if (m.has_dictionary()) {
    field.dictionary = Dictionary{
        .offset = m.dictionary().offset(), .length = m.dictionary().length(), .values = nullptr};
  }
  for (const auto& [key, value] : m.metadata())
    field.metadata[std::string(key)] = utf8_lossy(value);
  if (!m.extension_name().empty()) {
    field.metadata[std::string(kExtensionNameKey)] = m.extension_name();
  }
  if (m.unenforced_primary_key_position() != 0) {
    field.unenforced_primary_key_position = m.unenforced_primary_key_position();
  } else if (m.unenforced_primary_key()) {
    field.unenforced_primary_key_position = 0;
  }
  return field;
}

template <class StoredFields>
Result<std::vector<torvo::Field>> fields_from(const StoredFields& fields) {
  std::vector<torvo::Field> top;
  top.reserve(static_cast<size_t>(std::count_if(
      fields.begin(), fields.end(), [](const auto& m) { return m.parent_id() == -1; })));
  for (const auto& m : fields) {
    torvo::Field field = field_from(m);
    if (m.parent_id() == -1) {
      top.push_back(std::move(field));
      continue;
    }
    int parent_depth = 0;
    torvo::Field* parent = find_by_id(top, m.parent_id(), 0, parent_depth);
    if (parent == nullptr) {
      return fail(TorvoError::io(fmt::format(
          "corrupt schema: field \"{}\" (id {}) names parent id {}, which does not precede it",
          m.name(), m.id(), m.parent_id())));
    }
    // The tree is held as the conversion from Arrow holds it: every later walk over it recurses,
    // and a stored chain of parents deep enough would overflow the stack.
    if (parent_depth >= torvo::Field::kMaxNesting) {
      return fail(TorvoError::io(fmt::format(
          "corrupt schema: field \"{}\" (id {}) is nested deeper than {} levels", m.name(),
          m.id(), torvo::Field::kMaxNesting)));
    }
    parent->children.push_back(std::move(field));
  }
  return top;
}

template <class StoredFields, class StoredMetadata>
Result<torvo::Schema> schema_from(const StoredFields& fields, const StoredMetadata& metadata) {
  torvo::Schema schema;
  TRY_ASSIGN(schema.fields, fields_from(fields));
  for (const auto& [key, value] : metadata) schema.metadata[std::string(key)] = utf8_lossy(value);
  return schema;
}

// ---- the wire form of a schema ----

using encoding::Entries;

// A Field read from its wire form, with the message's accessors.
struct WireField {
  struct Dict {
    uint64_t offset_ = 0, length_ = 0;
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }
  };
  std::string_view name_, logical_type_, extension_name_;
  int32_t id_ = 0, parent_id_ = 0;
  bool nullable_ = false, has_dictionary_ = false, unenforced_primary_key_ = false;
  uint32_t encoding_ = 0, unenforced_primary_key_position_ = 0;
  Dict dictionary_;
  Entries metadata_;

  std::string_view name() const { return name_; }
  int32_t id() const { return id_; }
  int32_t parent_id() const { return parent_id_; }
  std::string_view logical_type() const { return logical_type_; }
  bool nullable() const { return nullable_; }
  int encoding() const { return static_cast<int>(encoding_); }
  bool has_dictionary() const { return has_dictionary_; }
  const Dict& dictionary() const { return dictionary_; }
  const Entries& metadata() const { return metadata_; }
  std::string_view extension_name() const { return extension_name_; }
  uint32_t unenforced_primary_key_position() const { return unenforced_primary_key_position_; }
  bool unenforced_primary_key() const { return unenforced_primary_key_; }

  bool read(std::span<const uint8_t> bytes) {
    using namespace encoding;
    return fields_once(
        bytes,
        [&](uint32_t field, uint32_t type, Wire& w) {
          uint32_t ignored = 0;
          std::span<const uint8_t> dict;
          switch (field) {
            case 1:  // its type, never written but as 0, and ignored
              return uint_field(w, type, ignored);
            case 2:
              return ascii_field(w, type, name_);
            case 3:
              return int32_field(w, type, id_);
            case 4:
              return int32_field(w, type, parent_id_);
            case 5:
              return ascii_field(w, type, logical_type_);
            case 6:
              return bool_field(w, type, nullable_);
            case 7:  // one of the encodings the enum names
              return uint_field(w, type, encoding_) && encoding_ <= pb::Field::RLE;
            case 8:
              has_dictionary_ = true;
              return message_field(w, type, dict) &&
                     fields_once(dict, [&](uint32_t f, uint32_t t, Wire& in) {
                       if (f == 1) return uint_field(in, t, dictionary_.offset_);
                       return f == 2 && uint_field(in, t, dictionary_.length_);
                     });
            case 9:
              return ascii_field(w, type, extension_name_);
            case 10:
              return map_entry(w, type, metadata_, false);
            case 12:
              return bool_field(w, type, unenforced_primary_key_);
            case 13:
              return uint_field(w, type, unenforced_primary_key_position_);
            default:
              return false;
          }
        },
        uint64_t{1} << 10);
  }
};

}  // namespace

torvo::Field field_from_pb(const pb::Field& m) { return field_from(m); }

Result<std::vector<torvo::Field>> fields_from_pb(
    const google::protobuf::RepeatedPtrField<pb::Field>& fields) {
  return fields_from(fields);
}

std::optional<std::pair<uint64_t, torvo::Schema>> descriptor_from_wire(
    std::span<const uint8_t> bytes) {
  using namespace encoding;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  uint64_t length = 0;
  std::span<const uint8_t> schema;
  bool has_schema = false;
  const bool ok = fields_once(bytes, [&](uint32_t field, uint32_t type, Wire& w) {
    if (field == 2) return uint_field(w, type, length);
    if (field != 1) return false;
    has_schema = true;
    return message_field(w, type, schema);
  });
  if (!ok || !has_schema) return std::nullopt;
  std::vector<WireField> fields;
  Entries metadata;
  const bool read = fields_once(
      schema,
      [&](uint32_t field, uint32_t type, Wire& w) {
        if (field == 5) return map_entry(w, type, metadata, false);
        std::span<const uint8_t> one;
        return field == 1 && message_field(w, type, one) && fields.emplace_back().read(one);
      },
      uint64_t{1} << 1 | uint64_t{1} << 5);
  if (!read) return std::nullopt;
  auto converted = schema_from(fields, metadata);
  if (!converted) return std::nullopt;  // the parse gives its error
  return std::pair{length, std::move(*converted)};
}

std::optional<torvo::Schema> schema_from_wire(std::span<const std::span<const uint8_t>> fields,
                                              const encoding::Entries& metadata) {
  std::vector<WireField> read(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!read[i].read(fields[i])) return std::nullopt;
  }
  auto converted = schema_from(read, metadata);
  if (!converted) return std::nullopt;  // the parse gives its error
  return std::move(*converted);
}

Result<torvo::Schema> schema_from_pb(pb::Schema message) {
  return schema_from_pb(message.fields(), message.metadata());
}

Result<torvo::Schema> schema_from_pb(
    const google::protobuf::RepeatedPtrField<pb::Field>& fields,
    const google::protobuf::Map<std::string, std::string>& metadata) {
  return schema_from(fields, metadata);
}

namespace {

Result<void> check_storable_type(std::string_view name, const arrow::DataType& type) {
  using arrow::TypeId;
  switch (type.id()) {
    case TypeId::kFixedSizeBinary:
      if (type.byte_width() == 0) {
        return fail(TorvoError::not_supported(fmt::format(
            "field {}: FixedSizeBinary(0) cannot be written: its values hold no bytes", name)));
      }
      return {};
    case TypeId::kStruct:
      for (const auto& child : type.fields()) TRY(check_storable_type(child.name(), child.type()));
      return {};
    case TypeId::kFixedSizeList:
      // No layout gives such a column back: the 2.1+ readers take no list of no items, and the
      // writers of the other layouts have no page for one.
      if (type.list_size() == 0) {
        return fail(TorvoError::not_supported(fmt::format(
            "field {}: a fixed-size list of size 0 cannot be written: its values hold no items",
            name)));
      }
      return check_storable_type(type.value_field().name(), type.value_field().type());
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap:
      return check_storable_type(type.value_field().name(), type.value_field().type());
    default:
      return {};
  }
}

// The bits of one value of a fixed-width `type` with a validity byte count for every list layer
// (as if each were nullable), and its items per value; nullopt for a type of no fixed width.
struct ValueWidth {
  unsigned __int128 bits = 0, items = 1;
};
std::optional<ValueWidth> structural_value_width(const arrow::DataType& type) {
  using arrow::TypeId;
  ValueWidth w;
  unsigned __int128 validity_bits = 0;
  const arrow::DataType* cur = &type;
  // The items multiply down the layers; capped once past every limit so nothing wraps.
  constexpr unsigned __int128 kPast = static_cast<unsigned __int128>(1) << 70;
  while (cur->id() == TypeId::kFixedSizeList) {
    if (cur->list_size() <= 0) return std::nullopt;
    w.items = std::min(kPast, w.items * static_cast<uint64_t>(cur->list_size()));
    validity_bits += 8 * ((w.items + 7) / 8);
    cur = &cur->value_type();
  }
  unsigned __int128 item_bits = 0;
  if (cur->id() == TypeId::kBoolean) {
    item_bits = 1;
  } else if (auto bytes = encoding::fixed_byte_width(*cur)) {
    item_bits = 8 * static_cast<unsigned __int128>(*bytes);
  } else {
    return std::nullopt;
  }
  w.bits = std::min(kPast, w.items * item_bits) + std::min(kPast, validity_bits);
  return w;
}

// A fixed-size list's layers are one description, each layer a few levels of its nesting
// budget of 100 (five at 2.0, two at 2.1+); these leave room for the page's wrappers and its
// items' compression.
int most_fixed_list_layers(encoding::TorvoFileVersion version) {
  return version == encoding::TorvoFileVersion::kV2_0 ? 16 : 40;
}

Result<void> check_page_limits(std::string_view name, const arrow::DataType& type,
                               encoding::TorvoFileVersion version) {
  using arrow::TypeId;
  switch (type.id()) {
    case TypeId::kStruct:
      for (const auto& child : type.fields()) {
        TRY(check_page_limits(child.name(), child.type(), version));
      }
      return {};
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap:
      return check_page_limits(type.value_field().name(), type.value_field().type(), version);
    case TypeId::kFixedSizeBinary:
    case TypeId::kFixedSizeList:
      break;
    default:
      return {};
  }
  int layers = 0;
  const arrow::DataType* below = &type;
  while (below->id() == TypeId::kFixedSizeList) {
    ++layers;
    below = &below->value_type();
  }
  // The columnar library counts a type's width in bits in 32 signed bits, and every reader
  // checks a page's values against that count.
  if (below->id() == TypeId::kFixedSizeBinary && below->byte_width() >= (1 << 28)) {
    return fail(TorvoError::not_supported(fmt::format(
        "field {}: {} cannot be written: an item of 2^31 bits or more is past the width a "
        "reader checks its values against",
        name, type.to_string())));
  }
  if (layers > most_fixed_list_layers(version)) {
    return fail(TorvoError::not_supported(fmt::format(
        "field {}: {} fixed-size lists nested in one another cannot be written at version {}: "
        "their description would nest deeper than a reader decodes (at most {})",
        name, layers, encoding::to_string(version), most_fixed_list_layers(version))));
  }
  const std::optional<ValueWidth> w = structural_value_width(type);
  if (!w || version < encoding::TorvoFileVersion::kV2_1) {
    // A fixed-size list of items of no fixed width (structs, strings) is stored item by item.
    return layers > 0 ? check_page_limits(name, *below, version) : Result<void>{};
  }
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 32;
  if (w->bits >= kLimit || w->items > kLimit) {
    return fail(TorvoError::not_supported(fmt::format(
        "field {}: {} cannot be written: one value of it is 2^32 bits or more (or holds more "
        "than 2^32 items), past what a page of this file version records",
        name, type.to_string())));
  }
  return {};
}

}  // namespace

Result<void> check_page_limits(const torvo::Schema& schema, encoding::TorvoFileVersion version) {
  for (const auto& field : schema.fields) {
    if (auto type = field.data_type()) TRY(check_page_limits(field.name, *type, version));
  }
  return {};
}

bool dictionary_names_a_null(const arrow::DictionaryArray& array) {
  if (array.dictionary()->null_count() == 0) return false;
  for (int64_t i = 0; i < array.length(); ++i) {
    if (array.is_valid(i) && array.dictionary()->is_null(array.key(i))) return true;
  }
  return false;
}

Result<void> check_storable_types(const torvo::Schema& schema) {
  for (const auto& field : schema.fields) {
    // A field whose type does not convert is left to the writer's own refusal.
    if (auto type = field.data_type()) TRY(check_storable_type(field.name, *type));
  }
  return {};
}

}  // namespace torvo::file
