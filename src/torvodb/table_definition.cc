/*
 * Turns a table's column definitions into JSON text and back, and carries that text in the
 * schema's metadata. Writing runs from to_schema through column_definitions_to_json, which builds
 * the text by hand in one fixed form. Reading runs from from_schema through
 * column_definitions_from_json into nested readers, one per level of the text, which share a
 * single JsonReader. Each of them has to leave the cursor just past the value it read, since the
 * next one goes on from there. The first error ends the whole read and comes out as message text,
 * which from_schema wraps in a runtime error.
 */
#include "torvodb/table_definition.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "torvo/core/json_reader.h"
#include "torvo/core/utf8.h"

namespace torvodb {

namespace {

using json = nlohmann::json;
using torvo::json::JsonReader;
using Kind = decltype(ColumnDefinition::kind);

// The record of an embedding column: an object of its three fields (others skipped), or an
// array of the three in order.
torvo::Result<EmbeddingDefinition> read_embedding(JsonReader& r) {
  using torvo::json::FieldKind;
  // The order of this list fixes the positions used below. Only dest_column is marked optional, so
  // only values[1] is tested before it is dereferenced.
  static const torvo::json::StructSpec spec{"struct EmbeddingDefinition",
                                            {{"source_column", FieldKind::kString, false, true},
                                             {"dest_column", FieldKind::kString, true},
                                             {"embedding_name", FieldKind::kString, false, true}},
                                            3};
  TRY_ASSIGN(auto values, torvo::json::read_record(r, spec));
  EmbeddingDefinition out;
  out.source_column = std::get<std::string>(*values[0]);
  if (values[1]) out.dest_column = std::get<std::string>(*values[1]);
  out.embedding_name = std::get<std::string>(*values[2]);
  return out;
}

// A column's kind: the variant's name as a string, or an object of one key, the variant's name,
// whose value is its content (null for Physical).
torvo::Result<Kind> read_kind(JsonReader& r) {
  auto unknown = [&](const std::string& name) {
    return std::unexpected(r.error(
        fmt::format("unknown variant `{}`, expected `Physical` or `Embedding`", name)));
  };
  r.skip_space();
  // The end is ruled out before every peek in this function, so text that is cut off gives an EOF
  // error.
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  if (r.peek() == '"') {
    TRY_ASSIGN(std::string name, r.string("EOF while parsing a string"));
    if (name == "Physical") return Kind(PhysicalColumn{});
    // The name is known but its fields are missing, so it gets its own message instead of the
    // unknown-variant one.
    if (name == "Embedding") {
      return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    }
    return unknown(name);
  }
  if (r.peek() != '{') {
    TRY_ASSIGN(std::string what, r.describe_value());
    return std::unexpected(r.error(fmt::format("invalid type: {}, expected enum ColumnKind", what)));
  }
  // Takes the opening brace; the matching leave comes after the closing brace has been taken by
  // advance.
  TRY(r.enter());
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing an object"));
  // An object without a variant.
  if (r.peek() == '}') return std::unexpected(r.error("expected value"));
  if (r.peek() != '"') return std::unexpected(r.error("key must be a string"));
  TRY_ASSIGN(std::string name, r.string("EOF while parsing a string"));
  if (name != "Physical" && name != "Embedding") return unknown(name);
  TRY(r.colon());
  Kind kind;
  if (name == "Physical") {
    r.skip_space();
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
    // describe_value also moves past the value, so the check for null leaves the cursor ready for
    // the closing brace.
    TRY_ASSIGN(std::string what, r.describe_value());
    if (what != "null") {
      return std::unexpected(r.error(fmt::format("invalid type: {}, expected unit", what)));
    }
    kind = PhysicalColumn{};
  } else {
    TRY_ASSIGN(kind, read_embedding(r));
  }
  // The variant is the object's only key.
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing an object"));
  if (r.peek() != '}') return std::unexpected(r.error("expected value"));
  r.advance();
  r.leave();
  return kind;
}

// One column's definition: an object whose "kind" is read (other keys are skipped with their
// values, whatever they hold), or an array of the kind alone.
torvo::Result<ColumnDefinition> read_definition(JsonReader& r) {
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  const char c = r.peek();
  // Optional because a default Kind is already a PhysicalColumn: a plain one could not tell a
  // missing "kind" from a physical column.
  std::optional<Kind> kind;
  if (c == '[') {
    // ["Physical"] gives a physical column, ["Physical", 1] fails at index 1 before that element
    // is read, and [] leaves kind empty and fails below.
    TRY(r.read_elements([&](size_t i) -> torvo::Result<void> {
      if (i == 1) return std::unexpected(r.error("trailing characters"));
      TRY_ASSIGN(kind, read_kind(r));
      return {};
    }));
    if (!kind) {
      return std::unexpected(
          r.error("invalid length 0, expected struct ColumnDefinition with 1 element"));
    }
    return ColumnDefinition{std::move(*kind)};
  }
  if (c != '{') {
    TRY_ASSIGN(std::string what, r.describe_value());
    return std::unexpected(
        r.error(fmt::format("invalid type: {}, expected struct ColumnDefinition", what)));
  }
  TRY(r.read_members([&](std::string key) -> torvo::Result<void> {
    if (key != "kind") return r.skip_member();
    // A repeated "kind" is refused as soon as it is read, before its value.
    if (kind) return std::unexpected(r.error("duplicate field `kind`"));
    TRY(r.colon());
    TRY_ASSIGN(kind, read_kind(r));
    return {};
  }));
  if (!kind) return std::unexpected(r.error("missing field `kind`"));
  return ColumnDefinition{std::move(*kind)};
}

torvo::Result<std::vector<ColumnDefinition>> read_definitions(std::string_view text) {
  JsonReader r(text);
  std::vector<ColumnDefinition> out;
  TRY(r.read_sequence("a sequence", [&](size_t) -> torvo::Result<void> {
    TRY_ASSIGN(ColumnDefinition definition, read_definition(r));
    out.push_back(std::move(definition));
    return {};
  }));
  // Anything but space after the closing bracket is an error, so a valid array followed by other
  // text is not accepted.
  TRY(r.expect_end());
  return out;
}

}  // namespace

// No definitions give "[]". A physical column followed by an embedding of "text" by "e" gives
// [{"kind":"Physical"},{"kind":{"Embedding":{"source_column":"text","dest_column":null,"embedding_name":"e"}}}].
Result<std::string> column_definitions_to_json(const std::vector<ColumnDefinition>& definitions) {
  // Each name is written as a JSON string, which holds UTF-8 only: other bytes are refused here,
  // named, before the table that would store them is created.
  const auto quoted = [](const std::string& text, std::string_view what) -> Result<std::string> {
    if (!torvo::is_valid_utf8(text)) {
      return fail(Error::invalid_input(torvo::not_utf8_message(text, what)));
    }
    // dump adds the quotes and escapes, and it throws on invalid UTF-8, so the check above has to
    // come first for the failure to be a Result.
    return json(text).dump();
  };
  std::string out = "[";
  for (size_t i = 0; i < definitions.size(); ++i) {
    if (i) out += ',';
    if (const auto* e = std::get_if<EmbeddingDefinition>(&definitions[i].kind)) {
      TRY_ASSIGN(const std::string source, quoted(e->source_column, "Embedding source column"));
      std::string dest = "null";
      if (e->dest_column) {
        TRY_ASSIGN(dest, quoted(*e->dest_column, "Embedding destination column"));
      }
      TRY_ASSIGN(const std::string name, quoted(e->embedding_name, "Embedding function name"));
      out += R"({"kind":{"Embedding":{"source_column":)" + source + R"(,"dest_column":)" + dest +
             R"(,"embedding_name":)" + name + "}}}";
    } else {
      out += R"({"kind":"Physical"})";
    }
  }
  return out + "]";
}

base::Result<std::vector<ColumnDefinition>, std::string> column_definitions_from_json(
    std::string_view text) {
  auto read = read_definitions(text);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

TableDefinition TableDefinition::from_physical_schema(arrow::Schema schema) {
  TableDefinition def;
  // The fields are counted before the schema is moved from below.
  def.column_definitions.assign(static_cast<size_t>(schema.num_fields()),
                                ColumnDefinition{PhysicalColumn{}});
  def.schema = std::move(schema);
  return def;
}

Result<arrow::Schema> TableDefinition::to_schema() const {
  TRY_ASSIGN(std::string text, column_definitions_to_json(column_definitions));
  arrow::Metadata metadata = schema.metadata();
  // Works on a copy of the metadata: other keys are kept, and a definitions text already there is
  // replaced.
  metadata.insert_or_assign(std::string(kColumnDefinitionsKey), std::move(text));
  return schema.with_metadata(std::move(metadata));
}

Result<TableDefinition> TableDefinition::from_schema(arrow::Schema schema) {
  auto it = schema.metadata().find(kColumnDefinitionsKey);
  if (it == schema.metadata().end()) return from_physical_schema(std::move(schema));
  // The iterator points into the schema's own metadata, so the text has to be parsed before the
  // schema is moved.
  auto defs = column_definitions_from_json(it->second);
  if (!defs) {
    return fail(Error::runtime("Failed to deserialize column definitions: " + defs.error()));
  }
  TableDefinition def;
  def.column_definitions = std::move(*defs);
  // The stored text stays in this schema's metadata; to_schema writes over it with the current
  // definitions.
  def.schema = std::move(schema);
  return def;
}

}  // namespace torvodb
