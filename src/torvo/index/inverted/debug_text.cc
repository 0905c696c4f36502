#include "torvo/index/inverted/debug_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>

namespace torvo::index {

DebugValue DebugValue::atom(std::string text) {
  DebugValue v;
  v.text = std::move(text);
  return v;
}

DebugValue DebugValue::record(std::string name,
                              std::vector<std::pair<std::string, DebugValue>> fields) {
  DebugValue v;
  v.kind = Kind::kRecord;
  v.text = std::move(name);
  v.fields = std::move(fields);
  return v;
}

DebugValue DebugValue::list(std::vector<DebugValue> items) {
  DebugValue v;
  v.kind = Kind::kList;
  v.items = std::move(items);
  return v;
}

DebugValue DebugValue::tuple(std::string name, std::vector<DebugValue> items) {
  DebugValue v;
  v.kind = Kind::kTuple;
  v.text = std::move(name);
  v.items = std::move(items);
  return v;
}

DebugValue DebugValue::map(std::vector<std::pair<std::string, DebugValue>> entries) {
  DebugValue v;
  v.kind = Kind::kMap;
  v.fields = std::move(entries);
  return v;
}

DebugValue DebugValue::optional(std::optional<DebugValue> value) {
  if (!value) return atom("None");
  return tuple("Some", {std::move(*value)});
}

namespace {

// The length of the valid UTF-8 sequence at `s[i]`, or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t min = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

DebugValue DebugValue::quoted(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(bytes.substr(i, n));
    } else {
      const char c = bytes[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          } else {
            out += c;
          }
      }
    }
    i += n;
  }
  out += '"';
  return atom(std::move(out));
}

DebugValue DebugValue::float32(float value) {
  if (std::isnan(value)) return atom("NaN");
  if (std::isinf(value)) return atom(value > 0 ? "inf" : "-inf");
  char buf[64];
  const float magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-4f && magnitude < 1e16f)) {
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
    std::string text(buf, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return atom(std::move(text));
  }
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string text(buf, end);
  // "1.5e-07" -> "1.5e-7", "1e+20" -> "1e20".
  const size_t e = text.find('e');
  const int exponent = std::stoi(text.substr(e + 1));
  return atom(text.substr(0, e) + "e" + std::to_string(exponent));
}

std::string DebugValue::render(bool alternate) const {
  std::string out;
  render_into(out, alternate, 0);
  return out;
}

void DebugValue::render_into(std::string& out, bool alternate, size_t indent) const {
  const std::string inner(indent + 4, ' ');
  const std::string outer(indent, ' ');
  // Items between `open` and `close`: ", " apart on one line, or one a line with a comma each.
  auto sequence = [&](const char* open, const char* close, size_t count, auto&& item) {
    out += open;
    if (count == 0) {
      out += close;
      return;
    }
    if (alternate) out += '\n';
    for (size_t i = 0; i < count; ++i) {
      if (alternate) {
        out += inner;
        item(i, indent + 4);
        out += ",\n";
      } else {
        if (i > 0) out += ", ";
        item(i, indent);
      }
    }
    if (alternate) out += outer;
    out += close;
  };
  switch (kind) {
    case Kind::kAtom:
      out += text;
      return;
    case Kind::kRecord:
      out += text;
      if (fields.empty()) return;
      out += ' ';
      sequence(alternate ? "{" : "{ ", alternate ? "}" : " }", fields.size(),
               [&](size_t i, size_t at) {
                 out += fields[i].first + ": ";
                 fields[i].second.render_into(out, alternate, at);
               });
      return;
    case Kind::kList:
      sequence("[", "]", items.size(),
               [&](size_t i, size_t at) { items[i].render_into(out, alternate, at); });
      return;
    case Kind::kTuple:
      out += text;
      sequence("(", ")", items.size(),
               [&](size_t i, size_t at) { items[i].render_into(out, alternate, at); });
      return;
    case Kind::kMap:
      sequence("{", "}", fields.size(), [&](size_t i, size_t at) {
        out += fields[i].first + ": ";
        fields[i].second.render_into(out, alternate, at);
      });
      return;
  }
}

std::string_view debug_text(TokenSetFormat format) {
  return format == TokenSetFormat::kFst ? "Fst" : "Arrow";
}

namespace {

DebugValue number(uint64_t v) { return DebugValue::atom(std::to_string(v)); }

template <class T>
DebugValue numbers(const std::vector<T>& values) {
  std::vector<DebugValue> items;
  items.reserve(values.size());
  for (T v : values) items.push_back(number(v));
  return DebugValue::list(std::move(items));
}

}  // namespace

DebugValue debug_value(const TokenSet& tokens) {
  DebugValue map;
  if (const auto* fst = tokens.fst_map()) {
    std::vector<DebugValue> pairs;
    // A map that cannot be walked shows the pairs read before the damage.
    (void)fst->for_each([&](std::string_view key, uint64_t id) {
      pairs.push_back(DebugValue::tuple("", {DebugValue::quoted(key), number(id)}));
      return true;
    });
    map = DebugValue::tuple("Fst", {DebugValue::tuple("Map", {DebugValue::list(std::move(pairs))})});
  } else {
    std::vector<std::pair<uint32_t, std::string_view>> by_id;
    for (const auto& [k, v] : *tokens.hash_map()) by_id.emplace_back(v, k);
    std::sort(by_id.begin(), by_id.end());
    std::vector<std::pair<std::string, DebugValue>> entries;
    for (const auto& [id, k] : by_id) entries.emplace_back(DebugValue::quoted(k).text, number(id));
    map = DebugValue::tuple("HashMap", {DebugValue::map(std::move(entries))});
  }
  return DebugValue::record("TokenSet", {{"tokens", std::move(map)},
                                         {"next_id", number(tokens.next_id())},
                                         {"total_length", number(tokens.total_length())}});
}

DebugValue debug_value(const DocSet& docs) {
  std::vector<DebugValue> inv;
  for (const auto& [row, doc] : docs.inverse()) {
    inv.push_back(DebugValue::tuple("", {number(row), number(doc)}));
  }
  return DebugValue::record("DocSet", {{"row_ids", numbers(docs.row_ids())},
                                       {"num_tokens", numbers(docs.token_counts())},
                                       {"inv", DebugValue::list(std::move(inv))},
                                       {"total_tokens", number(docs.total_tokens())}});
}

DebugValue debug_value(const InvertedListReader& reader) {
  std::optional<DebugValue> offsets;
  if (reader.offsets()) offsets = numbers(*reader.offsets());
  std::optional<DebugValue> scores;
  if (const auto stored = reader.max_scores()) {
    std::vector<DebugValue> items;
    for (float s : *stored) items.push_back(DebugValue::float32(s));
    scores = DebugValue::list(std::move(items));
  }
  return DebugValue::record("InvertedListReader",
                            {{"offsets", DebugValue::optional(std::move(offsets))},
                             {"max_scores", DebugValue::optional(std::move(scores))}});
}

DebugValue debug_value(const InvertedIndex& index, const InvertedIndex::Partition& partition) {
  return DebugValue::record(
      "InvertedPartition",
      {{"id", number(partition.id)},
       {"store", DebugValue::atom(index.store() ? index.store()->debug_string() : "None")},
       {"tokens", debug_value(partition.part.tokens)},
       {"inverted_list", debug_value(*partition.part.postings)},
       {"docs", debug_value(partition.part.docs)},
       {"token_set_format", DebugValue::atom(std::string(debug_text(index.token_set_format())))}});
}

std::string debug_text(const TokenSet& tokens, bool alternate) {
  return debug_value(tokens).render(alternate);
}
std::string debug_text(const DocSet& docs, bool alternate) {
  return debug_value(docs).render(alternate);
}
std::string debug_text(const InvertedListReader& reader, bool alternate) {
  return debug_value(reader).render(alternate);
}

std::string partitions_debug_text(const InvertedIndex& index, bool alternate) {
  std::vector<DebugValue> parts;
  for (const auto& p : index.partitions()) parts.push_back(debug_value(index, *p));
  return DebugValue::list(std::move(parts)).render(alternate);
}

}  // namespace torvo::index
