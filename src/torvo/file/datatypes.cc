#include "torvo/file/datatypes.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/utf8.h"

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
  for (const auto& [key, value] : field.metadata) (*m.mutable_metadata())[key] = value;
  if (auto it = field.metadata.find(kExtensionNameKey); it != field.metadata.end()) {
    m.set_extension_name(it->second);
  }
  if (field.unenforced_primary_key_position) {
    m.set_unenforced_primary_key(true);
    m.set_unenforced_primary_key_position(*field.unenforced_primary_key_position);
  }
  for (const torvo::Field& child : field.children) append_pre_order(child, add);
}

// Depth-first, children in order: the first field with `id` among `fields` and their descendants.
torvo::Field* find_by_id(std::vector<torvo::Field>& fields, int32_t id) {
  for (torvo::Field& f : fields) {
    if (f.id == id) return &f;
    if (torvo::Field* found = find_by_id(f.children, id)) return found;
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

pb::Schema schema_to_pb(const torvo::Schema& schema) {
  pb::Schema out;
  fields_to_pb(schema.fields, *out.mutable_fields());
  for (const auto& [key, value] : schema.metadata) (*out.mutable_metadata())[key] = value;
  return out;
}

torvo::Field field_from_pb(const pb::Field& m) {
  torvo::Field field;
  field.name = m.name();
  field.id = m.id();
  field.parent_id = m.parent_id();
  field.logical_type = LogicalType(m.logical_type());
  field.nullable = m.nullable();
  field.encoding = encoding_from_pb(m.encoding());
  if (m.has_dictionary()) {
    field.dictionary = Dictionary{
        .offset = m.dictionary().offset(), .length = m.dictionary().length(), .values = nullptr};
  }
  for (const auto& [key, value] : m.metadata()) field.metadata[key] = utf8_lossy(value);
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

Result<std::vector<torvo::Field>> fields_from_pb(
    const google::protobuf::RepeatedPtrField<pb::Field>& fields) {
  std::vector<torvo::Field> top;
  top.reserve(static_cast<size_t>(std::count_if(
      fields.begin(), fields.end(), [](const pb::Field& m) { return m.parent_id() == -1; })));
  for (const pb::Field& m : fields) {
    torvo::Field field = field_from_pb(m);
    if (m.parent_id() == -1) {
      top.push_back(std::move(field));
      continue;
    }
    torvo::Field* parent = find_by_id(top, m.parent_id());
    if (parent == nullptr) {
      return fail(TorvoError::io(fmt::format(
          "corrupt schema: field \"{}\" (id {}) names parent id {}, which does not precede it",
          m.name(), m.id(), m.parent_id())));
    }
    parent->children.push_back(std::move(field));
  }
  return top;
}

Result<torvo::Schema> schema_from_pb(pb::Schema message) {
  return schema_from_pb(message.fields(), message.metadata());
}

Result<torvo::Schema> schema_from_pb(
    const google::protobuf::RepeatedPtrField<pb::Field>& fields,
    const google::protobuf::Map<std::string, std::string>& metadata) {
  torvo::Schema schema;
  TRY_ASSIGN(schema.fields, fields_from_pb(fields));
  for (const auto& [key, value] : metadata) schema.metadata[key] = utf8_lossy(value);
  return schema;
}

}  // namespace torvo::file
