#include "torvodb/table_definition.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace torvodb {

namespace {

using json = nlohmann::json;
using ParseResult = base::Result<ColumnDefinition, std::string>;

std::unexpected<std::string> bad(std::string text) { return std::unexpected(std::move(text)); }

// Arrays and objects nest at most this deep.
constexpr int kMaxDepth = 128;

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

base::Result<std::optional<std::string>, std::string> optional_string(const json& v,
                                                                      std::string_view field) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return bad(fmt::format("invalid type for `{}`, expected a string", field));
  return std::optional<std::string>(v.get<std::string>());
}

base::Result<EmbeddingDefinition, std::string> parse_embedding(const json& v) {
  EmbeddingDefinition def;
  if (v.is_array()) {
    if (v.size() != 3) {
      return bad(fmt::format(
          "invalid length {}, expected struct EmbeddingDefinition with 3 elements", v.size()));
    }
    if (!v[0].is_string() || !v[2].is_string()) {
      return bad("invalid type, expected a string in struct EmbeddingDefinition");
    }
    def.source_column = v[0].get<std::string>();
    TRY_ASSIGN(def.dest_column, optional_string(v[1], "dest_column"));
    def.embedding_name = v[2].get<std::string>();
    return def;
  }
  if (!v.is_object()) return bad("invalid type, expected struct EmbeddingDefinition");
  bool source = false, name = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "source_column") {
      if (!value.is_string()) return bad("invalid type for `source_column`, expected a string");
      def.source_column = value.get<std::string>();
      source = true;
    } else if (key == "dest_column") {
      TRY_ASSIGN(def.dest_column, optional_string(value, "dest_column"));
    } else if (key == "embedding_name") {
      if (!value.is_string()) return bad("invalid type for `embedding_name`, expected a string");
      def.embedding_name = value.get<std::string>();
      name = true;
    }
  }
  if (!source) return bad("missing field `source_column`");
  if (!name) return bad("missing field `embedding_name`");
  return def;
}

ParseResult parse_kind(const json& v) {
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (s == "Physical") return ColumnDefinition{PhysicalColumn{}};
    if (s == "Embedding") return bad("invalid type: unit variant, expected newtype variant");
    return bad(fmt::format("unknown variant `{}`, expected `Physical` or `Embedding`", s));
  }
  if (v.is_object() && v.size() == 1) {
    const std::string key = v.begin().key();
    const json& value = v.begin().value();
    if (key == "Physical") {
      if (!value.is_null()) return bad("invalid type, expected unit variant Physical");
      return ColumnDefinition{PhysicalColumn{}};
    }
    if (key == "Embedding") {
      TRY_ASSIGN(auto def, parse_embedding(value));
      return ColumnDefinition{std::move(def)};
    }
    return bad(fmt::format("unknown variant `{}`, expected `Physical` or `Embedding`", key));
  }
  return bad("invalid type, expected enum ColumnKind");
}

ParseResult parse_definition(const json& v) {
  if (v.is_array()) {
    if (v.size() != 1) {
      return bad(fmt::format("invalid length {}, expected struct ColumnDefinition with 1 element",
                             v.size()));
    }
    return parse_kind(v[0]);
  }
  if (!v.is_object()) return bad("invalid type, expected struct ColumnDefinition");
  auto it = v.find("kind");
  if (it == v.end()) return bad("missing field `kind`");
  return parse_kind(*it);
}

// Rejects repeated keys (the JSON library would keep the last one silently).
bool has_duplicate_keys(std::string_view text) {
  bool duplicate = false;
  std::vector<std::vector<std::string>> stack;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        stack.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        auto& seen = stack.back();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicate = true;
        seen.push_back(std::move(key));
        break;
      }
      default:
        break;
    }
    return true;
  };
  json ignored = json::parse(text, cb, /*allow_exceptions=*/false);
  (void)ignored;
  return duplicate;
}

}  // namespace

std::string column_definitions_to_json(const std::vector<ColumnDefinition>& definitions) {
  std::string out = "[";
  for (size_t i = 0; i < definitions.size(); ++i) {
    if (i) out += ',';
    if (const auto* e = std::get_if<EmbeddingDefinition>(&definitions[i].kind)) {
      out += R"({"kind":{"Embedding":{"source_column":)" + json(e->source_column).dump() +
             R"(,"dest_column":)" + (e->dest_column ? json(*e->dest_column).dump() : "null") +
             R"(,"embedding_name":)" + json(e->embedding_name).dump() + "}}}";
    } else {
      out += R"({"kind":"Physical"})";
    }
  }
  return out + "]";
}

base::Result<std::vector<ColumnDefinition>, std::string> column_definitions_from_json(
    std::string_view text) {
  if (too_deep(text)) return bad("recursion limit exceeded");
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return bad("the text is not valid JSON");
  if (has_duplicate_keys(text)) return bad("duplicate field");
  if (!doc.is_array()) return bad("invalid type, expected a sequence");
  std::vector<ColumnDefinition> defs;
  for (size_t i = 0; i < doc.size(); ++i) {
    auto def = parse_definition(doc[i]);
    if (!def) return bad(fmt::format("{} at element {}", def.error(), i));
    defs.push_back(std::move(*def));
  }
  return defs;
}

TableDefinition TableDefinition::from_physical_schema(arrow::Schema schema) {
  TableDefinition def;
  def.column_definitions.assign(static_cast<size_t>(schema.num_fields()),
                                ColumnDefinition{PhysicalColumn{}});
  def.schema = std::move(schema);
  return def;
}

arrow::Schema TableDefinition::to_schema() const {
  arrow::Metadata metadata = schema.metadata();
  metadata.insert_or_assign(std::string(kColumnDefinitionsKey),
                            column_definitions_to_json(column_definitions));
  return schema.with_metadata(std::move(metadata));
}

Result<TableDefinition> TableDefinition::from_schema(arrow::Schema schema) {
  auto it = schema.metadata().find(kColumnDefinitionsKey);
  if (it == schema.metadata().end()) return from_physical_schema(std::move(schema));
  auto defs = column_definitions_from_json(it->second);
  if (!defs) {
    return fail(Error::runtime("Failed to deserialize column definitions: " + defs.error()));
  }
  TableDefinition def;
  def.column_definitions = std::move(*defs);
  def.schema = std::move(schema);
  return def;
}

}  // namespace torvodb
