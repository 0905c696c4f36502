/*
 * Turns the in-memory parts of a full-text index into DebugValue trees and renders those trees as
 * text. The debug_value overloads build the trees bottom up: numbers, floats and quoted tokens
 * become atoms, and lists and records are assembled around them. The debug_text overloads and
 * partitions_debug_text then call render once on the finished tree, so the choice between one line
 * and the alternate form is made at the very end. The code keeps no state of its own and takes the
 * index objects by const reference.
 */
#include "torvo/index/inverted/debug_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>

#include "platform/base/utf8.h"
#include "torvo/core/debug_text.h"

namespace torvo::index {

namespace {

// None, or Some(value).
DebugValue optional_value(std::optional<DebugValue> value) {
  if (!value) return DebugValue::atom("None");
  return DebugValue::tuple("Some", {std::move(*value)});
}

// Code points past ASCII a printed text shows as \u{...}: the C1 controls and the invisible
// format characters.
bool unprintable(char32_t c) {
  // Asked only about characters of more than one byte. ASCII controls never get here, because
  // quoted_debug_text escapes them in its own switch.
  return (c >= 0x80 && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff ||
         (c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff;
}

}  // namespace

// Walks the bytes one decoded character at a time. Each branch must advance i by the decoded
// length, since the loop header has no increment.
std::string quoted_debug_text(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    // A malformed sequence's longest valid prefix becomes one U+FFFD, as a lossy decoder reads it.
    const base::Utf8Char decoded = base::decode_utf8_at(bytes, i);
    const size_t n = decoded.length;
    if (!decoded.valid) {
      out += "\xEF\xBF\xBD";
      i += n;
      continue;
    }
    // A valid sequence longer than one byte is non-ASCII. It is copied through unchanged unless it
    // would be invisible in print.
    if (n > 1) {
      if (unprintable(decoded.code_point)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(decoded.code_point));
      } else {
        out.append(bytes.substr(i, n));
      }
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
  return out;
}

// Shortest digits that read back as `v`, laid out by hand: plain notation for zero and
// magnitudes in [1e-4, 1e16) (always with a digit after the point; 1e15f is "1000000000000000.0",
// not the exact "999999986991104"), exponent notation otherwise ("1e16", "2.5e-7").
std::string float32_debug_text(float v) {
  // NaN and the infinities have no decimal digits, so they must return before shortest_digits is
  // called.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const DecimalDigits d = shortest_digits(v);
  const float magnitude = std::fabs(v);
  // Zero is excluded explicitly because it is below 1e-4 and would otherwise get an exponent. The
  // lower bound itself stays in plain notation, so 0.0001f prints as "0.0001".
  if (magnitude != 0 && (magnitude < 1e-4f || magnitude >= 1e16f)) {
    // The first digit stands alone before the point and the rest follow it. 2.5e-7f has digits
    // "25" and exponent -7, giving "2" + ".5" + "e-7"; a single digit gets no point, as in "1e16".
    std::string out = (d.negative ? "-" : "") + d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
  }
  return plain_decimal_text(d);
}

std::string_view debug_text(TokenSetFormat format) {
  return format == TokenSetFormat::kFst ? "Fst" : "Arrow";
}

namespace {

DebugValue number(uint64_t v) { return DebugValue::atom(std::to_string(v)); }

// Every element is widened to uint64_t by number(), so this suits integer vectors only. Floats
// would lose their fraction here, which is why max_scores builds its own list.
template <class T>
DebugValue numbers(const std::vector<T>& values) {
  std::vector<DebugValue> items;
  items.reserve(values.size());
  for (T v : values) items.push_back(number(v));
  return DebugValue::list(std::move(items));
}

}  // namespace

// Shows whichever representation the set holds. An FST prints its pairs in the order the walk
// yields them, while a hash map is first sorted by id. When fst_map() is null, hash_map() is
// dereferenced without a check, so one of the two must be present.
DebugValue debug_value(const TokenSet& tokens) {
  DebugValue map;
  if (const auto* fst = tokens.fst_map()) {
    std::vector<DebugValue> pairs;
    // A map that cannot be walked shows the pairs read before the damage.
    (void)fst->for_each([&](std::string_view key, uint64_t id) {
      pairs.push_back(DebugValue::tuple("", {DebugValue::atom(quoted_debug_text(key)), number(id)}));
      return true;
    });
    map = DebugValue::tuple("Fst", {DebugValue::tuple("Map", {DebugValue::list(std::move(pairs))})});
  } else {
    // Sorting by id makes the text independent of the map's iteration order. The views borrow the
    // keys held by tokens, and the id comes first in the pair so that it drives the sort.
    std::vector<std::pair<uint32_t, std::string_view>> by_id;
    for (const auto& [k, v] : *tokens.hash_map()) by_id.emplace_back(v, k);
    std::sort(by_id.begin(), by_id.end());
    std::vector<std::pair<DebugValue, DebugValue>> entries;
    for (const auto& [id, k] : by_id) {
      entries.emplace_back(DebugValue::atom(quoted_debug_text(k)), number(id));
    }
    map = DebugValue::tuple("HashMap", {DebugValue::map(std::move(entries))});
  }
  return DebugValue::record("TokenSet", {{"tokens", std::move(map)},
                                         {"next_id", number(tokens.next_id())},
                                         {"total_length", number(tokens.total_length())}});
}

// The position of an entry in row_ids and num_tokens is its document id, while inv lists (row id,
// document id) pairs. Rows 7, 3, 5 therefore show inv as [(3, 1), (5, 2), (7, 0)]. A set loaded as
// legacy has an empty inv.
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

// A table the reader does not have prints as None, which keeps it distinct from a table that is
// there but empty, printed as Some([]).
DebugValue debug_value(const InvertedListReader& reader) {
  std::optional<DebugValue> offsets;
  if (reader.offsets()) offsets = numbers(*reader.offsets());
  std::optional<DebugValue> scores;
  if (const auto stored = reader.max_scores()) {
    std::vector<DebugValue> items;
    for (float s : *stored) items.push_back(DebugValue::atom(float32_debug_text(s)));
    scores = DebugValue::list(std::move(items));
  }
  return DebugValue::record("InvertedListReader",
                            {{"offsets", optional_value(std::move(offsets))},
                             {"max_scores", optional_value(std::move(scores))}});
}

// The index is passed along because the store and the token-set format are read from it and not
// from the partition. A null store prints as None, but postings is dereferenced directly and must
// be set.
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

// Up to 15 values are listed one by one; from 16 on only the count and the two inclusive bounds
// are shown, which keeps a large bitmap short. An empty bitmap takes the listing path, so
// minimum() and maximum() are not asked of it.
std::string roaring_debug_text(const RoaringBitmap& bitmap) {
  const uint64_t n = bitmap.cardinality();
  if (n > 15) {
    return fmt::format("RoaringBitmap<{} values between {} and {}>", n, bitmap.minimum(),
                       bitmap.maximum());
  }
  std::string out = "RoaringBitmap<[";
  bool first = true;
  for (uint32_t v : bitmap) {
    out += fmt::format("{}{}", first ? "" : ", ", v);
    first = false;
  }
  return out + "]>";
}

// Partitions go through the same debug_value overload as in partitions_debug_text, so the one-line
// list embedded here equals that function's output. The bitmap text is a single atom and is not
// broken up in the alternate form.
std::string debug_text(const InvertedIndex& index, bool alternate) {
  std::vector<DebugValue> parts;
  for (const auto& p : index.partitions()) parts.push_back(debug_value(index, *p));
  return DebugValue::record(
             "InvertedIndex",
             {{"params", DebugValue::atom(index.params().debug_string())},
              {"token_set_format",
               DebugValue::atom(std::string(debug_text(index.token_set_format())))},
              {"partitions", DebugValue::list(std::move(parts))},
              {"deleted_fragments", DebugValue::atom(roaring_debug_text(index.deleted_fragments()))}})
      .render(alternate);
}

// Uses the default for alternate, so the text is the one-line form.
std::string InvertedIndex::debug_string() const { return debug_text(*this); }

std::string partitions_debug_text(const InvertedIndex& index, bool alternate) {
  std::vector<DebugValue> parts;
  for (const auto& p : index.partitions()) parts.push_back(debug_value(index, *p));
  return DebugValue::list(std::move(parts)).render(alternate);
}

}  // namespace torvo::index
