// A strict reader of small JSON texts into records (index parameters, tag files, column
// definitions): each field at most once, nothing but white space after the value, numbers that
// fit their fields, at most 128 arrays and objects open at once. Failures are Arrow errors whose
// message is the reader's text with the line and column where reading stopped, positioned like
// the JSON readers users know: line from 1, column the count of characters read on that line.
//
//   static const json::StructSpec spec{"struct P", {{"size", json::FieldKind::kU64, true}}, 0};
//   TRY_ASSIGN(auto values, json::read_struct(R"({"size": 4})", spec));   // values[0] == 4
//   json::read_struct(R"({"size": 1, "size": 2})", spec)
//       -> "duplicate field `size` at line 1 column 18"
//
// A record is an object naming fields by key (other keys are skipped with their values) or an
// array giving them in order. Callers reading other shapes walk the text with JsonReader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvo/core/error.h"

namespace torvo::json {

class JsonReader {
 public:
  // Arrays and objects open at once, at most. Values skipped unread count too: a stored record
  // nested deeper than any writer nests one is refused by name rather than walked without end.
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // An Arrow error of `what` at the current position.
  TorvoError error(std::string_view what) const {
    return TorvoError::from_json(what, line_, column_);
  }

  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  // The text from `from` up to the current position.
  std::string_view since(size_t from) const { return text_.substr(from, pos_ - from); }
  size_t offset() const { return pos_; }
  char peek() const { return text_[pos_]; }
  void advance();

  // An array or object opens at the current character (which is read); refused past kMaxDepth.
  Result<void> enter();
  void leave() { --depth_; }

  // A string at the current '"', unescaped. An escaped half of a surrogate pair without its
  // other half is refused: it is no character, so the string cannot become UTF-8 text.
  Result<std::string> string(std::string_view eof_what);
  // The four hex digits of a unicode escape.
  Result<uint32_t> hex4();
  // The text of a number at the current position, checked against the JSON grammar.
  Result<std::string_view> number();
  Result<void> word(std::string_view w);
  // Nothing but white space is left; else "trailing characters" at the first other character.
  Result<void> expect_end();
  // Any JSON value, read and dropped.
  Result<void> skip_value();
  Result<void> colon();
  // null, or an unsigned integer up to `max`; `type` names the field's width ("u64", "u32").
  Result<std::optional<uint64_t>> unsigned_or_null(uint64_t max, std::string_view type);
  // An unsigned integer up to `max`; null is refused like any other type.
  Result<uint64_t> unsigned_value(uint64_t max, std::string_view type);
  // What a value that is neither null nor a number is, read whole ("string \"x\"", "boolean
  // `true`", "map", "sequence").
  Result<std::string> describe_other();
  // What any value is, read whole: "null", "integer `5`", "floating point `1.5`", or as
  // describe_other.
  Result<std::string> describe_value();
  // Any JSON number as a double (integers converted); `type` names the field ("f64").
  Result<double> float_value(std::string_view type);

  // The object at the current '{', up to its '}': `member` is given each key as soon as it is
  // read and reads the colon and the value itself (skip_member skips both).
  Result<void> read_members(const std::function<Result<void>(std::string key)>& member);
  Result<void> skip_member();
  // The array at the current '[', up to its ']': `element` reads element `i` and may refuse
  // one more than the array may hold.
  Result<void> read_elements(const std::function<Result<void>(size_t i)>& element);
  // As read_elements, for an array that must stand at the current position (after white
  // space): any other value is "invalid type: <what it is>, expected <expected>".
  Result<void> read_sequence(std::string_view expected,
                             const std::function<Result<void>(size_t i)>& element);

 private:
  // What a string is read for: a value (unescaped, whole characters only), a member's key
  // (unescaped; a lone half of a pair is kept as its three bytes) or nothing (checked only).
  enum class StringUse { kRead, kKey, kSkip };
  Result<std::string> string_of(std::string_view eof_what, StringUse use);
  Result<void> skip_string();

  std::string_view text_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
  int depth_ = 0;
};

enum class FieldKind { kU64, kU32, kF64, kString };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool nullable;          // null means absent; otherwise null is a type error
  bool required = false;  // an object must name it
};

using FieldValue = std::optional<std::variant<uint64_t, double, std::string>>;

struct StructSpec {
  std::string_view name;  // "struct BTreeParameters"
  std::vector<FieldSpec> fields;
  size_t min_array = 0;  // fewest elements an array form may hold
};

// One field's value at the reader's position.
Result<FieldValue> read_field(JsonReader& r, const FieldSpec& f);
// The record at the reader's position: an object or an array as `spec` describes it, else an
// invalid-type error naming its struct. The values come in the order of its fields.
Result<std::vector<FieldValue>> read_record(JsonReader& r, const StructSpec& spec);
// The whole text as one record.
Result<std::vector<FieldValue>> read_struct(std::string_view text, const StructSpec& spec);

// The whole text as one JSON value, read and dropped: only spaces, tabs and line breaks may stand
// around it, so a leading byte-order mark or a NUL byte after the value is refused where it
// stands. A text that passes may be handed to a general JSON library, which takes both.
Result<void> check_json_text(std::string_view text);

// A key a stored record knows; an object under it is itself a record whose own keys are `inner`
// (empty: the value is kept whole).
struct ListedKey {
  std::string_view key;
  std::span<const ListedKey> inner = {};
};

// The object `text` with only the members whose keys `listed` names, each kept as written (in
// its order, repeated ones too, so that the caller still refuses them); every other member is
// read as JSON and dropped. A record skips the keys it does not know whatever their values hold
// (repeated keys, numbers no double holds), so a newer writer's field never makes it unreadable.
// A text that is not an object comes back whole; one that is not JSON is refused as
// check_json_text refuses it.
Result<std::string> listed_members(std::string_view text, std::span<const ListedKey> listed);
// The elements of the array `text`, each as written; anything but an array is "invalid type:
// <what it is>, expected a sequence".
Result<std::vector<std::string_view>> array_elements(std::string_view text);

}  // namespace torvo::json
