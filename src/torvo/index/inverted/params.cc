/*
 * Holds the settings of an inverted index and moves them between their forms: JSON text, the
 * protobuf-style details record, tokenizer options and finally a tokenizer. JSON input is narrowed
 * to the listed keys, parsed once to learn its kind, then walked again so that each fault can be
 * reported at its place in the caller's text. The details path goes from bytes through the wire
 * check and field decoding to a parameter record, and back through the matching encoder. The
 * tokenizers at the end turn documents and queries into terms, with JSON terms spelled as path,
 * type and value so that both sides meet.
 */
#include "torvo/index/inverted/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/base/utf8.h"
#include "torvo/core/json_reader.h"
#include "torvo/core/utf8.h"
#include "torvo/encoding/proto/wire_check.h"

namespace torvo::index {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The two zeros stand where a position would go. Within `from_json`, `at` takes just the message
// of such an error and lets `located` work out the real position, so the helpers below need not
// know where their value sat in the text.
TorvoError json_error(std::string text) { return TorvoError::from_json(text, 0, 0); }

// The order is a contract: `set_field` switches on the index into this table, the array form of a
// record assigns elements by it, and the required positions in `from_json` (0, 1, 2, 4, 8) refer
// to it. A key inserted in the middle shifts all three. The alias `worker_memory_limit_mb` is not
// here; `field_of_key` maps it to `memory_limit` before a lookup.
constexpr std::string_view kKeys[] = {
    "torvo_tokenizer", "base_tokenizer",    "language",          "with_position",
    "max_token_length", "lower_case",       "stem",              "remove_stop_words",
    "custom_stop_words", "ascii_folding",   "min_ngram_length",  "max_ngram_length",
    "prefix_only",       "memory_limit",    "num_workers",
};

std::string language_names() {
  std::string out;
  for (int i = 0; i < tokenize::kLanguageCount; ++i) {
    out += fmt::format("{}`{}`", i ? ", " : "", language_name(static_cast<Language>(i)));
  }
  return out;
}

// Takes two spellings of a language: a plain string such as "English", or an object with one
// member whose value is null, such as {"English": null}, where the key is the name. The size test
// comes before `begin()` is read, so an empty object ends in the type error.
Result<Language> read_language(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::unexpected(json_error("invalid type for language, expected a language name"));
  }
  auto l = tokenize::language_from_name(name);
  if (!l) {
    return std::unexpected(json_error(
        fmt::format("unknown variant `{}`, expected one of {}", name, language_names())));
  }
  return *l;
}

// The language of a details record: the JSON text of its name, one string with nothing but
// spaces, tabs and line breaks around it. Refusals say where reading stopped.
Result<Language> language_of_details(std::string_view text) {
  json::JsonReader r(text);
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  // The first character decides which error is given: 5 or null is described as a wrong type,
  // while an opening quote commits to reading a string, whose own failures are then reported by
  // the reader.
  if (r.peek() != '"') {
    TRY_ASSIGN(std::string what, r.describe_value());
    return std::unexpected(
        r.error(fmt::format("invalid type: {}, expected a language name", what)));
  }
  TRY_ASSIGN(std::string name, r.string("EOF while parsing a string"));
  auto l = tokenize::language_from_name(name);
  if (!l) {
    return std::unexpected(
        r.error(fmt::format("unknown variant `{}`, expected one of {}", name, language_names())));
  }
  r.skip_space();
  if (!r.at_end()) {
    // Steps over the first surplus character before the error is built, so the reported position
    // lies just past it. With a second word after the closing quote, that is one character into
    // the second word.
    r.advance();
    return std::unexpected(r.error("trailing characters"));
  }
  return *l;
}

Result<bool> read_bool(const Json& v, std::string_view key) {
  if (!v.is_boolean()) {
    return std::unexpected(json_error(fmt::format("invalid type for {}, expected a boolean", key)));
  }
  return v.get<bool>();
}

// Null gives an empty optional, which differs from a stored 0. The library keeps a non-negative
// integer as unsigned, and the signed branch covers values held as signed. A number written with a
// fraction, such as 3.0, is a float to the library, fails both tests and is refused rather than
// rounded.
Result<std::optional<uint64_t>> read_opt_u64(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<uint64_t>();
  if (v.is_number_unsigned()) return std::optional<uint64_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    return std::optional<uint64_t>(static_cast<uint64_t>(v.get<int64_t>()));
  }
  return std::unexpected(json_error(fmt::format("invalid value for {}, expected u64", key)));
}

// The range is tested on the 64-bit value before narrowing: 4294967295 passes, while 4294967296 is
// refused instead of wrapping to 0. Unlike `read_opt_u64`, null is an error here, since the fields
// it fills have no unset state.
Result<uint32_t> read_u32(const Json& v, std::string_view key) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(v.get<int64_t>());
  }
  return std::unexpected(json_error(fmt::format("invalid value for {}, expected u32", key)));
}

Result<std::optional<std::string>> read_opt_string(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) {
    return std::unexpected(json_error(fmt::format("invalid type for {}, expected a string", key)));
  }
  return std::optional<std::string>(v.get<std::string>());
}

// Field `index` (0-based, declaration order) from its JSON value.
Result<void> set_field(InvertedIndexParams& p, size_t index, const Json& v) {
  const std::string_view key = kKeys[index];
  switch (index) {
    case 0: {
      TRY_ASSIGN(p.torvo_tokenizer, read_opt_string(v, key));
      break;
    }
    case 1:
      if (!v.is_string()) {
        return std::unexpected(json_error("invalid type for base_tokenizer, expected a string"));
      }
      p.base_tokenizer = v.get<std::string>();
      break;
    case 2: {
      TRY_ASSIGN(p.language, read_language(v));
      break;
    }
    case 3: {
      TRY_ASSIGN(p.with_position, read_bool(v, key));
      break;
    }
    case 4: {
      TRY_ASSIGN(p.max_token_length, read_opt_u64(v, key));
      break;
    }
    case 5: {
      TRY_ASSIGN(p.lower_case, read_bool(v, key));
      break;
    }
    case 6: {
      TRY_ASSIGN(p.stem, read_bool(v, key));
      break;
    }
    case 7: {
      TRY_ASSIGN(p.remove_stop_words, read_bool(v, key));
      break;
    }
    case 8:
      // Null clears the list, while an empty array passes `all_of` and leaves a present but empty
      // list. `analyzer_options` tells the two apart: no list means the built-in words of the
      // language, an empty list means no words at all.
      if (v.is_null()) {
        p.custom_stop_words.reset();
      } else if (v.is_array() && std::all_of(v.begin(), v.end(),
                                             [](const Json& w) { return w.is_string(); })) {
        // The list is created after all elements have been checked, so a list with one non-string,
        // such as ["a", 1], leaves the record's previous words untouched.
        p.custom_stop_words.emplace();
        for (const auto& w : v) p.custom_stop_words->push_back(w.get<std::string>());
      } else {
        return std::unexpected(
            json_error("invalid type for custom_stop_words, expected a list of strings"));
      }
      break;
    case 9: {
      TRY_ASSIGN(p.ascii_folding, read_bool(v, key));
      break;
    }
    case 10: {
      TRY_ASSIGN(p.min_ngram_length, read_u32(v, key));
      break;
    }
    case 11: {
      TRY_ASSIGN(p.max_ngram_length, read_u32(v, key));
      break;
    }
    case 12: {
      TRY_ASSIGN(p.prefix_only, read_bool(v, key));
      break;
    }
    case 13: {
      TRY_ASSIGN(p.memory_limit_mb, read_opt_u64(v, key));
      break;
    }
    case 14: {
      TRY_ASSIGN(p.num_workers, read_opt_u64(v, key));
      break;
    }
  }
  return {};
}

// Where in the text a failure found after parsing is reported: where a strict reader that read
// the record field by field would have stopped on it.
struct Place {
  enum Kind {
    kAfterKey,       // the `occurrence`-th key naming `field` (an alias counts as its field)
    kAfterValue,     // the value of that key
    kBeforeElement,  // element `index` of the array, not yet read
    kAfterElement,   // element `index`, read
    kAtEnd,          // the whole value, read
  } kind;
  std::string_view field = {};
  // Counted from 1, because `located` raises its counter before comparing. A duplicate key is
  // reported with 2, the second time the field is named.
  int occurrence = 1;
  size_t index = 0;
};

// The view returned may point into `key`, so it lives no longer than the key passed in. Callers
// that keep a field name beyond that take it from `kKeys` or copy it.
std::string_view field_of_key(std::string_view key) {
  return key == "worker_memory_limit_mb" ? std::string_view("memory_limit") : key;
}

// `message` with the line and column of `place` in `text` (a text that parsed).
TorvoError located(std::string_view text, std::string message, const Place& place) {
  json::JsonReader r(text);
  r.skip_space();
  std::optional<TorvoError> found;
  // Stopping works by returning an error out of the reader's callback, which ends the walk. The
  // error is also kept in `found`, so that a planned stop can be told from a walk that ended for
  // another reason.
  const auto stop = [&]() -> Result<void> {
    found = r.error(message);
    return std::unexpected(*found);
  };
  int seen = 0;
  Result<void> walked;
  if (!r.at_end() && r.peek() == '[') {
    walked = r.read_elements([&](size_t i) -> Result<void> {
      if (place.kind == Place::kBeforeElement && i == place.index) return stop();
      TRY(r.skip_value());
      if (place.kind == Place::kAfterElement && i == place.index) return stop();
      return {};
    });
  } else if (!r.at_end() && r.peek() == '{') {
    walked = r.read_members([&](std::string key) -> Result<void> {
      // The counter moves only when the key names the wanted field, since `&&` evaluates left to
      // right. For `memory_limit` with occurrence 2, a text naming `memory_limit`, `stem` and then
      // `worker_memory_limit_mb` counts 1, skips `stem`, and stops at the third key.
      const bool named = (place.kind == Place::kAfterKey || place.kind == Place::kAfterValue) &&
                         field_of_key(key) == place.field && ++seen == place.occurrence;
      if (named && place.kind == Place::kAfterKey) return stop();
      TRY(r.colon());
      TRY(r.skip_value());
      if (named) return stop();
      return {};
    });
  } else {
    // A scalar has no members to stop at, so it is skipped whole and the error below is placed at
    // its end. `kAtEnd` gets there too for arrays and objects, because none of the tests above
    // match it.
    walked = r.skip_value();
  }
  if (found) return *found;
  // Not met on the way (or the walk failed, which a parsed text does not): the end of the value.
  return r.error(message);
}

// Where the first listed member (or element) of a text that passed the listing ends whose value
// the general JSON library cannot take (a number past double range); the end of the text when
// none is found.
Place unreadable_value_place(std::string_view text) {
  // Asks the general library about one value's raw text at a time. The reader can skip a number
  // such as 1e400 by its syntax, while the library has to store it as a double and refuses it.
  const auto unreadable = [](std::string_view raw) { return !Json::accept(raw); };
  json::JsonReader r(text);
  r.skip_space();
  std::optional<Place> found;
  const auto value = [&](Place place, bool listed) -> Result<void> {
    r.skip_space();
    const size_t from = r.offset();
    TRY(r.skip_value());
    if (listed && unreadable(r.since(from))) {
      found = place;
      // The text of this error is not used; returning it merely ends the walk once `found` is set.
      return std::unexpected(json_error("found"));
    }
    return {};
  };
  if (!r.at_end() && r.peek() == '[') {
    (void)r.read_elements([&](size_t i) { return value({Place::kAfterElement, {}, 1, i}, true); });
  } else if (!r.at_end() && r.peek() == '{') {
    std::vector<std::pair<std::string_view, int>> seen;
    (void)r.read_members([&](std::string key) -> Result<void> {
      TRY(r.colon());
      // `listed` points into the static `kKeys`, and its view is what goes into `seen` and the
      // result. A view of `key` would dangle as soon as the callback returns.
      const auto listed = std::find(std::begin(kKeys), std::end(kKeys), field_of_key(key));
      if (listed == std::end(kKeys)) return value({Place::kAtEnd}, false);
      auto counted = std::find_if(seen.begin(), seen.end(),
                                  [&](const auto& s) { return s.first == *listed; });
      if (counted == seen.end()) counted = seen.insert(seen.end(), {*listed, 0});
      // Counts occurrences per field with the alias included, the same way `located` does, so that
      // the place found here leads that function to the same value. If `stem` appears twice and
      // the second value is the bad one, the place carries occurrence 2.
      return value({Place::kAfterValue, *listed, ++counted->second}, true);
    });
  }
  return found.value_or(Place{Place::kAtEnd});
}

// What a JSON text omits: no token length limit, everything else as the default record.
InvertedIndexParams absent_key_defaults() {
  InvertedIndexParams p;
  p.max_token_length.reset();
  return p;
}

// Writes seven bits per byte, lowest group first, with the top bit set on each byte that has a
// successor. 300 is 0b10'0101100: the first byte is 0x2C | 0x80 = 0xAC, the second 0x02. Zero
// skips the loop and still writes one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The tag is the field number shifted left by three with wire type 2 in the low bits, followed by
// the byte length and the bytes. Field 1 holding "raw" becomes 0x0A, 0x03 and the three letters.
void put_string(std::string& out, uint32_t field, std::string_view s) {
  put_varint(out, field << 3 | 2);
  put_varint(out, s.size());
  out.append(s);
}

// Wire type 0 leaves the low three bits of the tag clear. Field 9 with the value 3 is written as
// 0x48 0x03, as 9 << 3 is 72.
void put_uint(std::string& out, uint32_t field, uint64_t v) {
  put_varint(out, field << 3);
  put_varint(out, v);
}

}  // namespace

Result<std::string> InvertedIndexParams::known_members(std::string_view text) {
  // Built once, on the first call, from `kKeys` plus one more slot for the alias. A key added to
  // the table is therefore listed without a change here, whereas a further alias needs its own
  // slot and a matching case in `field_of_key`.
  static const auto kListed = [] {
    std::array<json::ListedKey, std::size(kKeys) + 1> listed;
    for (size_t i = 0; i < std::size(kKeys); ++i) listed[i] = {kKeys[i]};
    listed.back() = {"worker_memory_limit_mb"};
    return listed;
  }();
  return json::listed_members(text, kListed);
}

Result<InvertedIndexParams> InvertedIndexParams::from_json(std::string_view text) {
  // Failures are still placed in the text as given.
  TRY_ASSIGN(const std::string known, known_members(text));
  // `doc` serves two purposes: its parse brings out listed values the library cannot hold, and its
  // kind (array, object or other) steers the code below. The field values themselves are parsed
  // again, one by one, from the raw text gathered in `members`.
  Json doc;
  try {
    doc = Json::parse(known.begin(), known.end());
  } catch (const Json::exception& e) {
    // A listed number past double range, placed like every other failure.
    return std::unexpected(located(text, e.what(), unreadable_value_place(text)));
  }
  // The failures below are found on the parsed value; each says where in the text it lies.
  const auto at = [&](const TorvoError& e, const Place& place) {
    return std::unexpected(located(text, e.message(), place));
  };
  InvertedIndexParams p = absent_key_defaults();
  // The members (or elements) as the text holds them, each with its value's own text: faults
  // are reported in the order the text meets them, as a reader taking the record field by field
  // stops at the first.
  std::vector<std::pair<std::string, std::string_view>> members;
  {
    json::JsonReader r(text);
    r.skip_space();
    const auto value = [&](std::string key) -> Result<void> {
      const size_t from = r.offset();
      TRY(r.skip_value());
      members.emplace_back(std::move(key), r.since(from));
      return {};
    };
    if (doc.is_array()) {
      TRY(r.read_elements([&](size_t) { return value({}); }));
    } else if (doc.is_object()) {
      TRY(r.read_members([&](std::string key) -> Result<void> {
        TRY(r.colon());
        // Space after the colon has to go before the offset is taken, so that the raw text begins
        // with the value's own first character. The minus test in `element` looks at exactly that
        // character.
        r.skip_space();
        return value(std::move(key));
      }));
    }
  }
  // A number field takes no minus sign, "-0" included: it holds no negative number.
  const auto element = [&](size_t field, std::string_view raw) -> Result<void> {
    Json v = Json::parse(raw);
    // The library parses "-0" as the signed integer 0, which would pass the `>= 0` tests of
    // `read_u32` and `read_opt_u64`. Replacing it with -1 makes those tests fail. Fields that take
    // no number refuse it by type either way.
    if (raw.starts_with('-') && v.is_number()) v = Json(-1);
    return set_field(p, field, v);
  };
  if (doc.is_array()) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (i == std::size(kKeys)) {
        // A record of 15 fields reads no further element.
        return at(json_error("trailing characters"), {Place::kBeforeElement, {}, 1, i});
      }
      if (auto set = element(i, members[i].second); !set) {
        return at(set.error(), {Place::kAfterElement, {}, 1, i});
      }
    }
    // These positions are `torvo_tokenizer`, `base_tokenizer`, `language`, `max_token_length` and
    // `custom_stop_words`, so an array needs at least nine elements, and later fields keep their
    // defaults. The number in the message is the first required position not reached: five
    // elements satisfy 0, 1, 2 and 4 and stop at 8.
    for (size_t required : {0u, 1u, 2u, 4u, 8u}) {
      if (members.size() <= required) {
        return at(json_error(fmt::format(
                      "invalid length {}, expected struct InvertedIndexParams with 15 elements",
                      required)),
                  {Place::kAtEnd});
      }
    }
    return p;
  }
  if (!doc.is_object()) {
    return at(json_error("invalid type, expected struct InvertedIndexParams"), {Place::kAtEnd});
  }
  std::unordered_set<std::string> seen;
  for (const auto& [key, raw] : members) {
    std::string field(field_of_key(key));
    const auto* known = std::find(std::begin(kKeys), std::end(kKeys), field);
    // Members outside the table are passed over before their value is parsed. That order matters:
    // such a value may be a number the library cannot hold, and parsing it in `element` would
    // throw outside the `try` above.
    if (known == std::end(kKeys)) continue;
    // The set holds field names after alias mapping, so `memory_limit` together with
    // `worker_memory_limit_mb` counts as a duplicate. The test comes before the value is read,
    // hence a repeated key is reported even if its value is bad as well.
    if (!seen.insert(field).second) {
      return at(json_error(fmt::format("duplicate field `{}`", field)),
                {Place::kAfterKey, field, 2});
    }
    if (auto set = element(static_cast<size_t>(known - std::begin(kKeys)), raw); !set) {
      return at(set.error(), {Place::kAfterValue, *known});
    }
  }
  // The object form demands just these two; any other absent key keeps what `absent_key_defaults`
  // gave it. This is checked after all members are read, so a faulty value is reported ahead of a
  // missing field.
  for (const char* required : {"base_tokenizer", "language"}) {
    if (!seen.contains(required)) {
      return at(json_error(fmt::format("missing field `{}`", required)), {Place::kAtEnd});
    }
  }
  return p;
}

namespace {

// One body for two JSON types: with `OrderedJson` the entries keep the order of the assignments
// below, with `Json` they are sorted by name. Reordering these lines therefore changes the text
// `to_json_text` produces. Memory limit and worker count are left out here; `to_creation_json`
// adds them.
template <class J>
J stored_entries(const InvertedIndexParams& p) {
  J j = J::object();
  j["torvo_tokenizer"] = p.torvo_tokenizer ? J(*p.torvo_tokenizer) : J(nullptr);
  j["base_tokenizer"] = p.base_tokenizer;
  j["language"] = std::string(language_name(p.language));
  j["with_position"] = p.with_position;
  j["max_token_length"] = p.max_token_length ? J(*p.max_token_length) : J(nullptr);
  j["lower_case"] = p.lower_case;
  j["stem"] = p.stem;
  j["remove_stop_words"] = p.remove_stop_words;
  if (p.custom_stop_words) {
    // The array is created before the loop so that an empty list is written as []. Without this
    // line an empty list would leave the member null, which `from_json` reads back as no list at
    // all.
    j["custom_stop_words"] = J::array();
    for (const auto& w : *p.custom_stop_words) j["custom_stop_words"].push_back(w);
  } else {
    j["custom_stop_words"] = nullptr;
  }
  j["ascii_folding"] = p.ascii_folding;
  j["min_ngram_length"] = p.min_ngram_length;
  j["max_ngram_length"] = p.max_ngram_length;
  j["prefix_only"] = p.prefix_only;
  return j;
}

}  // namespace

std::string InvertedIndexParams::to_json_text() const {
  return stored_entries<OrderedJson>(*this).dump();
}

Json InvertedIndexParams::to_json_value() const { return stored_entries<Json>(*this); }

// The reported parameters take the form every index kind's parameters are reported in (members
// sorted by name, as ScalarIndexParams holds them), so that the texts of two indexes of any kinds
// compare as texts; the stored form (to_json_text) keeps the declared order.
Json InvertedIndexParams::reported_json() const {
  InvertedIndexParams shown = *this;
  if (shown.base_tokenizer.empty()) shown.base_tokenizer = "simple";
  return shown.to_json_value();
}

// The two build settings are added when set, under the names `from_json` accepts, so the value can
// be read back into an equal setting. An unset one is omitted rather than written as null.
Json InvertedIndexParams::to_creation_json() const {
  Json j = to_json_value();
  if (memory_limit_mb) j["memory_limit"] = *memory_limit_mb;
  if (num_workers) j["num_workers"] = *num_workers;
  return j;
}

// Optional values show as `Some(...)` or `None`, and strings go through the `{:?}` format, which
// quotes and escapes them. An empty base tokenizer thus stays visible as "", and a stop word
// containing a comma cannot be mistaken for two.
std::string InvertedIndexParams::debug_string() const {
  auto opt = [](const auto& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  std::string words = "None";
  if (custom_stop_words) {
    words = "Some([";
    for (size_t i = 0; i < custom_stop_words->size(); ++i) {
      words += fmt::format("{}{:?}", i ? ", " : "", (*custom_stop_words)[i]);
    }
    words += "])";
  }
  return fmt::format(
      "InvertedIndexParams {{ torvo_tokenizer: {}, base_tokenizer: {:?}, language: {}, "
      "with_position: {}, max_token_length: {}, lower_case: {}, stem: {}, remove_stop_words: {}, "
      "custom_stop_words: {}, ascii_folding: {}, min_ngram_length: {}, max_ngram_length: {}, "
      "prefix_only: {}, memory_limit_mb: {}, num_workers: {} }}",
      torvo_tokenizer ? fmt::format("Some({:?})", *torvo_tokenizer) : std::string("None"),
      base_tokenizer, language_name(language), with_position, opt(max_token_length), lower_case,
      stem, remove_stop_words, words, ascii_folding, min_ngram_length, max_ngram_length,
      prefix_only, opt(memory_limit_mb), opt(num_workers));
}

// The details record has no place for `torvo_tokenizer`, `custom_stop_words`, the memory limit or
// the worker count. After a trip through `to_details` and `from_details` those four hold the
// values of a default record.
Result<InvertedIndexDetails> InvertedIndexParams::to_details() const {
  InvertedIndexDetails d;
  d.base_tokenizer = base_tokenizer;
  // The language is kept as the JSON text of its name, quotes included: every stored details
  // record holds that form and `from_details` reads the language back as JSON, so the bare name
  // would be refused by this reader and by the readers of indexes already written.
  d.language = Json(std::string(language_name(language))).dump();
  d.with_position = with_position;
  if (max_token_length) {
    // The details hold 32 bits; a longer limit is kept as the largest they hold rather than cut
    // to its low bits, which would turn a limit of 2^32 + 5 into 5 and drop nearly every token
    // of the index's text on its next build or update; the two limits keep the same tokens.
    d.max_token_length = static_cast<uint32_t>(std::min<uint64_t>(*max_token_length, UINT32_MAX));
  }
  d.lower_case = lower_case;
  d.stem = stem;
  d.remove_stop_words = remove_stop_words;
  d.ascii_folding = ascii_folding;
  d.min_ngram_length = min_ngram_length;
  d.max_ngram_length = max_ngram_length;
  d.prefix_only = prefix_only;
  return d;
}

Result<InvertedIndexParams> InvertedIndexParams::from_details(const InvertedIndexDetails& d) {
  InvertedIndexParams p;
  // An absent base tokenizer leaves the default record's value in place, whereas a present but
  // empty one overwrites it with the empty string.
  if (d.base_tokenizer) p.base_tokenizer = *d.base_tokenizer;
  TRY_ASSIGN(p.language, language_of_details(d.language));
  p.with_position = d.with_position;
  // Assigned in both cases on purpose: a record without a limit means no limit, so the value a
  // default record starts with must not survive.
  p.max_token_length = d.max_token_length ? std::optional<uint64_t>(*d.max_token_length)
                                          : std::nullopt;
  p.lower_case = d.lower_case;
  p.stem = d.stem;
  p.remove_stop_words = d.remove_stop_words;
  p.ascii_folding = d.ascii_folding;
  p.min_ngram_length = d.min_ngram_length;
  p.max_ngram_length = d.max_ngram_length;
  p.prefix_only = d.prefix_only;
  return p;
}

// Turns the settings into what the analyzer needs and is where combinations are checked, as
// `from_json` looks at each field by itself. N-gram lengths are tested and passed on for the
// `ngram` base alone, so a minimum of 0 is accepted with "simple".
Result<tokenize::AnalyzerOptions> InvertedIndexParams::analyzer_options() const {
  // The words are kept with the index as JSON text, which holds UTF-8 only; they are kept even
  // when stop words are not removed.
  if (custom_stop_words) {
    for (const auto& word : *custom_stop_words) TRY(check_utf8_text(word, "Custom stop word"));
  }
  tokenize::AnalyzerOptions o;
  if (base_tokenizer == "raw") {
    o.base = tokenize::BaseTokenizer::kRaw;
  } else if (base_tokenizer == "simple") {
    o.base = tokenize::BaseTokenizer::kSimple;
  } else if (base_tokenizer == "whitespace") {
    o.base = tokenize::BaseTokenizer::kWhitespace;
  } else if (base_tokenizer == "ngram") {
    o.base = tokenize::BaseTokenizer::kNgram;
    if (min_ngram_length == 0) {
      return std::unexpected(TorvoError::invalid_input(
          "An invalid argument was passed: 'min_gram must be greater than 0'"));
    }
    if (max_ngram_length < min_ngram_length) {
      return std::unexpected(TorvoError::invalid_input(
          "An invalid argument was passed: 'min_gram must not be greater than max_gram'"));
    }
    o.min_gram = min_ngram_length;
    o.max_gram = max_ngram_length;
    o.prefix_only = prefix_only;
  } else {
    return std::unexpected(TorvoError::invalid_input("unknown base tokenizer " + base_tokenizer));
  }
  o.max_token_length = max_token_length;
  o.lower_case = lower_case;
  // The language reaches the options only when stemming is on. Apart from that it selects the
  // built-in stop words below.
  if (stem) o.stem = language;
  if (remove_stop_words) {
    // Custom words replace the built-in list instead of extending it. They also make removal
    // possible for a language without a built-in set, because the lookup that can come back empty
    // is then not reached.
    if (custom_stop_words) {
      o.stop_words = std::make_shared<const tokenize::StopWordSet>(custom_stop_words->begin(),
                                                                   custom_stop_words->end());
    } else {
      o.stop_words = tokenize::builtin_stop_word_set(language);
      if (!o.stop_words) {
        return std::unexpected(TorvoError::invalid_input(fmt::format(
            "removing stop words for language {} is not supported yet", language_name(language))));
      }
    }
  }
  o.ascii_folding = ascii_folding;
  return o;
}

// The options are checked first, so a bad base tokenizer is reported ahead of an unknown
// `torvo_tokenizer`. An unset `torvo_tokenizer` means "text".
Result<std::unique_ptr<TorvoTokenizer>> InvertedIndexParams::build_tokenizer() const {
  TRY_ASSIGN(auto options, analyzer_options());
  tokenize::Analyzer analyzer(std::move(options));
  if (!torvo_tokenizer || *torvo_tokenizer == "text") {
    return std::unique_ptr<TorvoTokenizer>(std::make_unique<TextTokenizer>(std::move(analyzer)));
  }
  if (*torvo_tokenizer == "json") {
    return std::unique_ptr<TorvoTokenizer>(std::make_unique<JsonTokenizer>(std::move(analyzer)));
  }
  return std::unexpected(TorvoError::invalid_input("unknown torvo tokenizer " + *torvo_tokenizer));
}

// ---- details record -----------------------------------------------------------------------------

std::string InvertedIndexDetails::encode() const {
  std::string out;
  // Follows the proto3 rule that a plain field at its default is left out, while the two optional
  // fields are written whenever they are set, even to "" or 0. `decode` relies on this to tell a
  // limit of 0 from no limit. The field numbers must agree with `message_type` and with the switch
  // in `decode`.
  if (base_tokenizer) put_string(out, 1, *base_tokenizer);
  if (!language.empty()) put_string(out, 2, language);
  if (with_position) put_uint(out, 3, 1);
  if (max_token_length) put_uint(out, 4, *max_token_length);
  if (lower_case) put_uint(out, 5, 1);
  if (stem) put_uint(out, 6, 1);
  if (remove_stop_words) put_uint(out, 7, 1);
  if (ascii_folding) put_uint(out, 8, 1);
  if (min_ngram_length) put_uint(out, 9, min_ngram_length);
  if (max_ngram_length) put_uint(out, 10, max_ngram_length);
  if (prefix_only) put_uint(out, 11, 1);
  return out;
}

namespace {

// A cursor over borrowed bytes. `pos` never passes `bytes.size()`, as each read checks what is
// left before moving; the subtractions `bytes.size() - pos` depend on that to stay free of
// wraparound.
struct Wire {
  std::string_view bytes;
  size_t pos = 0;
  Result<uint64_t> varint() {
    uint64_t v = 0;
    // At most ten bytes are read, for shifts 0 to 63. The bytes 0xAC 0x02 give 0x2C at shift 0 and
    // 2 at shift 7, so 44 + 256 = 300. A tenth byte with its continuation bit still set ends the
    // loop and is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= bytes.size()) return std::unexpected(TorvoError::io("buffer underflow"));
      const auto b = static_cast<uint8_t>(bytes[pos++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    return std::unexpected(TorvoError::io("invalid varint"));
  }
  Result<std::string_view> length_delimited() {
    TRY_ASSIGN(uint64_t n, varint());
    // The length is compared with the bytes left instead of adding it to `pos`, since a length
    // near 2^64 would wrap the sum and pass.
    if (n > bytes.size() - pos) return std::unexpected(TorvoError::io("buffer underflow"));
    auto s = bytes.substr(pos, n);
    pos += n;
    return s;
  }
  Result<void> skip(uint32_t wire_type, int depth) {
    switch (wire_type) {
      case 0: {
        TRY(varint());
        return {};
      }
      case 1:
        if (bytes.size() - pos < 8) return std::unexpected(TorvoError::io("buffer underflow"));
        pos += 8;
        return {};
      case 2: {
        TRY(length_delimited());
        return {};
      }
      // A group has no length, so its fields are skipped one after another until an end tag (wire
      // type 4) appears. Groups can nest, and `depth` caps the recursion at 100 so that input made
      // of start tags cannot exhaust the stack.
      case 3: {
        if (depth >= 100) return std::unexpected(TorvoError::io("recursion limit reached"));
        while (true) {
          TRY_ASSIGN(uint64_t key, varint());
          if ((key & 7) == 4) return {};
          if ((key >> 3) == 0) return std::unexpected(TorvoError::io("invalid tag value: 0"));
          TRY(skip(static_cast<uint32_t>(key & 7), depth + 1));
        }
      }
      case 5:
        if (bytes.size() - pos < 4) return std::unexpected(TorvoError::io("buffer underflow"));
        pos += 4;
        return {};
      // Wire type 4 lands here as well when it turns up outside a group, because the loop above
      // consumes the end tags that belong to one.
      default:
        return std::unexpected(TorvoError::io(fmt::format("invalid wire type value: {}", wire_type)));
    }
  }
};

}  // namespace

const google::protobuf::Descriptor& InvertedIndexDetails::message_type() {
  // Describes the same eleven fields that `encode` writes and `decode` reads; `check_wire` judges
  // incoming bytes by it. A new field has to be added here, in `encode`, and in `decode` with its
  // name table and its upper bound of 11. The descriptor is looked up once and then kept.
  static const google::protobuf::Descriptor& type = encoding::described_type(
      R"(name: "torvo/index/inverted_index_details.proto" package: "torvo.table" syntax: "proto3"
         message_type {
           name: "InvertedIndexDetails"
           field { name: "base_tokenizer" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
           field { name: "language" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
           field { name: "with_position" number: 3 type: TYPE_BOOL label: LABEL_OPTIONAL }
           field { name: "max_token_length" number: 4 type: TYPE_UINT32 label: LABEL_OPTIONAL }
           field { name: "lower_case" number: 5 type: TYPE_BOOL label: LABEL_OPTIONAL }
           field { name: "stem" number: 6 type: TYPE_BOOL label: LABEL_OPTIONAL }
           field { name: "remove_stop_words" number: 7 type: TYPE_BOOL label: LABEL_OPTIONAL }
           field { name: "ascii_folding" number: 8 type: TYPE_BOOL label: LABEL_OPTIONAL }
           field { name: "min_ngram_length" number: 9 type: TYPE_UINT32 label: LABEL_OPTIONAL }
           field { name: "max_ngram_length" number: 10 type: TYPE_UINT32 label: LABEL_OPTIONAL }
           field { name: "prefix_only" number: 11 type: TYPE_BOOL label: LABEL_OPTIONAL }
         })",
      "torvo.table.InvertedIndexDetails");
  return type;
}

Result<InvertedIndexDetails> InvertedIndexDetails::decode(std::string_view bytes) {
  // Damaged bytes are refused as every stored record's are: the walk names the field and the
  // reason (the reads below then meet only well-formed fields).
  TRY(encoding::check_wire(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), message_type()));
  // Indexed by field number. Slot 0 is a filler, since field 0 is refused before the table is
  // used, and numbers above 11 are skipped before they could index past its end.
  static constexpr std::string_view kNames[] = {
      "",           "base_tokenizer", "language",          "with_position",
      "max_token_length", "lower_case", "stem",             "remove_stop_words",
      "ascii_folding", "min_ngram_length", "max_ngram_length", "prefix_only"};
  InvertedIndexDetails d;
  Wire w{bytes};
  // Fields may come in any order, and a repeated one overwrites the earlier value, so the last
  // wins. A field that does not appear keeps what a new `InvertedIndexDetails` holds.
  while (w.pos < bytes.size()) {
    TRY_ASSIGN(uint64_t key, w.varint());
    const auto wire_type = static_cast<uint32_t>(key & 7);
    const uint64_t field = key >> 3;
    if (field == 0) return std::unexpected(TorvoError::io("invalid tag value: 0"));
    if (wire_type == 6 || wire_type == 7) {
      return std::unexpected(TorvoError::io(fmt::format("invalid wire type value: {}", wire_type)));
    }
    // Numbers beyond the known fields are stepped over by wire type instead of being refused,
    // which lets a record with additional fields still be read.
    if (field > 11) {
      TRY(w.skip(wire_type, 0));
      continue;
    }
    const bool text = field <= 2;
    auto field_error = [&](std::string what) {
      return std::unexpected(TorvoError::io(
          fmt::format("failed to decode InvertedIndexDetails.{}: {}", kNames[field], what)));
    };
    if (wire_type != (text ? 2u : 0u)) {
      return field_error(fmt::format("invalid wire type: {}", wire_type));
    }
    if (text) {
      auto s = w.length_delimited();
      if (!s) return field_error("buffer underflow");
      if (!base::is_valid_utf8(*s)) return field_error("invalid string value: data is not UTF-8 encoded");
      if (field == 1) {
        d.base_tokenizer = std::string(*s);
      } else {
        d.language = std::string(*s);
      }
      continue;
    }
    auto v = w.varint();
    if (!v) return field_error("invalid varint");
    switch (field) {
      case 3: d.with_position = *v != 0; break;
      // A 32-bit field arrives as a 64-bit varint and keeps its low 32 bits. For booleans any
      // non-zero value counts as true.
      case 4: d.max_token_length = static_cast<uint32_t>(*v); break;
      case 5: d.lower_case = *v != 0; break;
      case 6: d.stem = *v != 0; break;
      case 7: d.remove_stop_words = *v != 0; break;
      case 8: d.ascii_folding = *v != 0; break;
      case 9: d.min_ngram_length = static_cast<uint32_t>(*v); break;
      case 10: d.max_ngram_length = static_cast<uint32_t>(*v); break;
      case 11: d.prefix_only = *v != 0; break;
    }
  }
  return d;
}

Result<InvertedIndexDetails> InvertedIndexDetails::from_any(std::string_view type_url,
                                                            std::string_view value) {
  // Compares what follows the last slash, so two URLs with different prefixes but the same message
  // name are equal. A URL without a slash, or whose name begins with a dot, yields no name and is
  // refused. `*expected` relies on `kInvertedIndexDetailsUrl` itself having a proper name.
  auto name_of = [](std::string_view url) -> std::optional<std::string_view> {
    const auto slash = url.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto name = url.substr(slash + 1);
    if (name.starts_with('.')) return std::nullopt;
    return name;
  };
  auto expected = name_of(kInvertedIndexDetailsUrl);
  auto stored = name_of(type_url);
  if (!stored || *stored != *expected) {
    return std::unexpected(TorvoError::io(fmt::format(
        "unexpected type URL.type_url: expected type URL: \"{}\" (got: \"{}\")",
        kInvertedIndexDetailsUrl, type_url)));
  }
  return decode(value);
}

// Chains the three steps from stored bytes to JSON: type check and decoding, reading the language,
// listing the entries. Settings the details record does not carry appear with the values of a
// default record.
Result<Json> inverted_details_as_json(std::string_view type_url, std::string_view value) {
  TRY_ASSIGN(auto details, InvertedIndexDetails::from_any(type_url, value));
  TRY_ASSIGN(auto params, InvertedIndexParams::from_details(details));
  // The stored base tokenizer as it stands, empty too; only an absent one reads as "simple".
  return params.to_json_value();
}

// ---- tokenizers ---------------------------------------------------------------------------------

namespace {

std::vector<tokenize::Token> analyze(tokenize::Analyzer& a, std::string_view text) {
  std::vector<tokenize::Token> out;
  for (auto s = a.stream(text); s.advance();) out.push_back(s.token());
  return out;
}

void add_json_token(std::vector<tokenize::Token>& out, std::string text) {
  tokenize::Token t;
  t.text = std::move(text);
  // The position is the count of tokens so far, so positions run on through the whole document or
  // query instead of starting again for each string. Offsets into the source text are not filled
  // in here.
  t.position = out.size();
  out.push_back(std::move(t));
}

// Walks the document depth first and emits one term per scalar, or one per analyzed token of a
// string. {"a": {"b": ["x", 1]}} gives "a.b,str,x" (if the analyzer keeps "x" as it is) and
// "a.b,number,1": object keys are joined with dots, and array elements share the path of their
// array. Objects are visited in key order, as `Json` sorts its members, so positions follow that
// order and not the text's.
void flatten(const Json& v, const std::string& path, tokenize::Analyzer& a,
             std::vector<tokenize::Token>& out) {
  switch (v.type()) {
    case Json::value_t::object:
      for (const auto& [key, child] : v.items()) {
        flatten(child, path.empty() ? key : path + "." + key, a, out);
      }
      break;
    case Json::value_t::array:
      for (const auto& child : v) flatten(child, path, a, out);
      break;
    case Json::value_t::string:
      for (auto s = a.stream(v.get_ref<const std::string&>()); s.advance();) {
        add_json_token(out, path + ",str," + s.token().text);
      }
      break;
    case Json::value_t::null: add_json_token(out, path + ",null,null"); break;
    // Booleans and numbers are spelled as the library prints them, not as the document wrote them:
    // 1.50 becomes "1.5". `query_tokens` copies such triples unchanged, so a query matches when it
    // uses the printed spelling.
    case Json::value_t::boolean: add_json_token(out, path + ",bool," + v.dump()); break;
    default: add_json_token(out, path + ",number," + v.dump()); break;
  }
}

}  // namespace

Result<std::vector<tokenize::Token>> TextTokenizer::query_tokens(std::string_view text) {
  return analyze(analyzer_, text);
}
Result<std::vector<tokenize::Token>> TextTokenizer::document_tokens(std::string_view text) {
  return analyze(analyzer_, text);
}
// Gives tokens as views to avoid a string for each one. A view points into `text` when the
// analyzer left the token as it was, otherwise into `out.changed`. Both `text` and `out` must
// therefore stay alive and unmodified while the tokens are in use; the next call with the same
// `out` invalidates them.
Result<void> TextTokenizer::document_token_views(std::string_view text, DocumentTokens& out) {
  out.tokens.clear();
  out.changed.clear();
  out.changed_at.clear();
  // Addresses are compared as integers because ordering pointers into unrelated storage has no
  // dependable meaning in C++.
  const auto first = reinterpret_cast<uintptr_t>(text.data());
  for (auto s = analyzer_.stream(text); s.advance_view();) {
    const tokenize::TokenView& t = s.view();
    const auto at = reinterpret_cast<uintptr_t>(t.text.data());
    // The tests run in an order that keeps the subtractions from wrapping. With text at 1000 and
    // 10 bytes long, a 3-byte token at 1004 passes (4 <= 10, 3 <= 6), and one at 1008 fails (3 >
    // 2).
    const bool in_text =
        at >= first && at - first <= text.size() && t.text.size() <= text.size() - (at - first);
    // An empty token has no bytes to preserve, so its pointer is left alone.
    if (!t.text.empty() && !in_text) {
      // The stream's own storage: kept here until every token is out, then pointed at.
      out.changed_at.emplace_back(out.tokens.size(), out.changed.size());
      out.changed.append(t.text);
    }
    out.tokens.push_back(t);
  }
  // Pointing is put off until now because each append may move the buffer of `out.changed`;
  // offsets survive that, views do not. The stale view still has the right length: if "run" was
  // appended after 5 bytes, offset 5 and size 3 give its final view.
  for (const auto& [i, offset] : out.changed_at) {
    out.tokens[i].text = std::string_view(out.changed).substr(offset, out.tokens[i].text.size());
  }
  return {};
}

std::unique_ptr<TorvoTokenizer> TextTokenizer::clone() const {
  return std::make_unique<TextTokenizer>(analyzer_.clone());
}

// The general route for tokenizers that build their own strings: `held` owns the tokens and the
// views point into it. `held` must not change while the views are in use. `changed` and
// `changed_at` are emptied because nothing here fills them.
Result<void> TorvoTokenizer::document_token_views(std::string_view text, DocumentTokens& out) {
  TRY_ASSIGN(out.held, document_tokens(text));
  out.tokens.clear();
  out.changed.clear();
  out.changed_at.clear();
  for (const auto& t : out.held) {
    out.tokens.push_back({t.text, t.start, t.end, t.position, t.position_span});
  }
  return {};
}

Result<std::vector<tokenize::Token>> JsonTokenizer::document_tokens(std::string_view text) {
  bool too_deep = false;
  // `depth` is the number of containers around the event: the 128th nested array or object
  // opens at depth 127, so the limit is checked where a container opens (an empty one holds
  // no value to be seen deeper).
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start ||
                       event == Json::parse_event_t::array_start;
    // The flag is merely recorded and parsing goes on, since returning true keeps the value. It is
    // tested after the parse and before `flatten`, whose recursion follows the nesting and is
    // thereby bounded.
    if (opens && depth + 1 >= 128) too_deep = true;
    return true;
  };
  if (auto checked = json::check_json_text(text); !checked) {
    return std::unexpected(
        TorvoError::invalid_input("JSON parse error: " + checked.error().message()));
  }
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::exception& e) {
    // Also a number past double range ("1e400"), which the library reports apart from its parse
    // errors: a document it cannot hold is refused like one it cannot read.
    return std::unexpected(TorvoError::invalid_input(std::string("JSON parse error: ") + e.what()));
  }
  if (too_deep) {
    return std::unexpected(TorvoError::invalid_input("JSON parse error: recursion limit exceeded"));
  }
  std::vector<tokenize::Token> out;
  flatten(doc, "", analyzer_, out);
  return out;
}

// Reads a query of triples separated by semicolons, such as "a.b,str,Hello World;c,number,5". A
// string value goes through the same analyzer as the documents and may yield several terms; the
// other types become one term each. A single bad triple refuses the whole query.
Result<std::vector<tokenize::Token>> JsonTokenizer::query_tokens(std::string_view text) {
  std::vector<tokenize::Token> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(';', start);
    const std::string_view triple =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The first two commas split the triple, so the value may contain commas but the path may not.
    // A semicolon ends a triple wherever it stands. An empty query, or a semicolon at the very
    // end, leaves an empty triple and is refused.
    const size_t c1 = triple.find(',');
    const size_t c2 = c1 == std::string_view::npos ? c1 : triple.find(',', c1 + 1);
    if (c2 == std::string_view::npos) {
      return std::unexpected(
          TorvoError::invalid_input("Invalid triple format: " + std::string(triple)));
    }
    const auto path = triple.substr(0, c1), type = triple.substr(c1 + 1, c2 - c1 - 1),
               value = triple.substr(c2 + 1);
    if (type == "str") {
      for (auto s = analyzer_.stream(value); s.advance();) {
        add_json_token(out, std::string(path) + ",str," + s.token().text);
      }
    } else if (type == "null" || type == "bool" || type == "number") {
      add_json_token(out, std::string(triple));
    } else {
      return std::unexpected(
          TorvoError::invalid_input("Invalid triple type: " + std::string(type)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::unique_ptr<TorvoTokenizer> JsonTokenizer::clone() const {
  return std::make_unique<JsonTokenizer>(analyzer_.clone());
}

// True means a JSON column, false a text column or a list of text, and anything else is an error.
// A large binary column qualifies only through its extension name in the metadata; without it the
// bytes are not assumed to be JSON. For lists the element type alone decides.
Result<bool> json_column_kind(const arrow::Field& field) {
  const auto& type = field.type();
  switch (type.id()) {
    case arrow::TypeId::kLargeBinary: {
      auto it = field.metadata().find("ARROW:extension:name");
      if (it != field.metadata().end() && it->second == "torvo.json") return true;
      break;
    }
    case arrow::TypeId::kUtf8:
    case arrow::TypeId::kLargeUtf8: return false;
    case arrow::TypeId::kList:
    case arrow::TypeId::kLargeList: {
      const auto item = type.value_type().id();
      if (item == arrow::TypeId::kUtf8 || item == arrow::TypeId::kLargeUtf8) return false;
      break;
    }
    default: break;
  }
  return std::unexpected(TorvoError::invalid_input("field " + field.name() + " is not json"));
}

}  // namespace torvo::index
