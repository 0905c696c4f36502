/*
 * Turns path text into component names, walks a field tree along them, and writes components back
 * out as text. Parsing is the common ground: the lookup uses it for any path that holds a dot or a
 * backtick, and the normalizer uses it to find the pieces it quotes again. The writers differ in
 * how much they quote, and the unquoted forms may not parse back to the same components. No state
 * is kept between calls.
 */
#include "torvo/core/field_path.h"

#include <fmt/format.h>

#include "torvo/core/schema.h"
#include "torvo/core/utf8.h"

namespace torvo {

namespace {

// Doubling inner backticks keeps the parser from taking one as the closing quote: a`b is written
// `a``b` and reads back as a`b.
std::string quote_component(std::string_view component) {
  std::string out = "`";
  for (char c : component) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  out.push_back('`');
  return out;
}

bool needs_no_quotes(std::string_view component) {
  for (char32_t cp : decode_utf8(component)) {
    if (cp == '_' || is_unicode_alphanumeric(cp)) continue;
    return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> parse_field_path(std::string_view path) {
  if (path.empty()) return fail(TorvoError::schema("Field path cannot be empty"));
  auto invalid = [&](std::string_view why, Location loc = Location::current()) {
    return fail(TorvoError::schema(fmt::format("Invalid field path '{}'{}", path, why), loc));
  };
  std::vector<std::string> components;
  std::string current;
  bool quoted = false;
  // Backticks and dots are ASCII, so a byte walk sees the same characters as a scalar walk.
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A quote may open only at the start of a component, so ab`c` is refused.
    if (c == '`' && !quoted) {
      if (!current.empty()) return invalid(": unexpected quote in the middle of field name");
      quoted = true;
    } else if (c == '`') {
      // This test must come before closing the quote; skipping the second backtick keeps it from
      // being read as the end.
      if (i + 1 < path.size() && path[i + 1] == '`') {
        current.push_back('`');
        ++i;
      } else {
        quoted = false;
        if (i + 1 < path.size() && path[i + 1] != '.') {
          return invalid(": expected '.' or end of string after closing quote");
        }
      }
    } else if (c == '.' && !quoted) {
      if (current.empty()) return invalid(": empty field name");
      components.push_back(std::move(current));
      // A moved-from string has unspecified contents, and the quote and dot checks rely on this
      // being empty.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (quoted) return invalid(": unclosed quote");
  if (!current.empty()) {
    components.push_back(std::move(current));
    return components;
  }
  // "a." ends here, with one component stored and nothing after the dot; "``" stores none and gets
  // the plain message.
  if (!components.empty()) return invalid(": trailing dot");
  return invalid("");
}

const Field* resolve_field_path(const std::vector<Field>& fields, std::string_view path) {
  if (!path.empty() && path.find_first_of(".`") == std::string_view::npos) {
    // A plain name is a path of that one component: found without parsing it.
    for (const auto& f : fields) {
      if (f.name == path) return &f;
    }
    return nullptr;
  }
  auto components = parse_field_path(path);
  if (!components) return nullptr;
  const Field* current = nullptr;
  // With duplicate names the first field wins, as in the shortcut above.
  for (const auto& f : fields) {
    if (f.name == components->front()) {
      current = &f;
      break;
    }
  }
  for (size_t i = 1; current != nullptr && i < components->size(); ++i) {
    current = current->child((*components)[i]);
  }
  return current;
}

std::string format_field_path(std::span<const std::string> components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += needs_no_quotes(components[i]) ? components[i] : quote_component(components[i]);
  }
  return out;
}

std::string join_field_path(std::span<const std::string> components) {
  // One dotted component switches the whole path to quoting: {"a b", "c"} gives a b.c, but {"a b",
  // "c.d"} gives `a b`.`c.d`.
  for (const auto& c : components) {
    if (c.find('.') != std::string::npos) return format_field_path(components);
  }
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += components[i];
  }
  return out;
}

std::string normalize_field_path(std::string_view text) {
  if (text == "*") return std::string(text);
  auto parsed = parse_field_path(text);
  // "a.b" becomes `a`.`b`, while "a..b" fails to parse and becomes `a..b`.
  std::vector<std::string> components =
      parsed ? std::move(*parsed) : std::vector<std::string>{std::string(text)};
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += quote_component(components[i]);
  }
  return out;
}

std::vector<std::string> all_field_paths(const std::vector<Field>& fields) {
  std::vector<std::string> paths;
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    // The chain is looked up by id, so the ids must be assigned and distinct for each path to name
    // its own field.
    auto chain = field_ancestry(fields, f->id);
    if (!chain) continue;
    std::string path;
    for (size_t i = 0; i < chain->size(); ++i) {
      if (i > 0) path.push_back('.');
      path += (*chain)[i]->name;
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace torvo
