// Binary JSON values: the value tree, its stored byte layout and the lenient JSON text grammar.
//
//   auto value = jsonb::parse_json_text(text);          // Value tree or a ParseError
//   std::vector<uint8_t> bytes = jsonb::write_binary_json(*value).value();
//   std::string text = jsonb::binary_json_to_text(bytes);   // compact JSON; never fails
//   jsonb::encode_json_text(text)                        // parse + write
//
// Byte layout (big-endian): a 4-byte header (kind in bits 29-31: scalar 001, object 010,
// array 100; count in bits 0-28), one 4-byte entry per element (type in bits 28-30, data length
// in bits 0-27), then the elements' data back to back. Objects list key entries, then value
// entries, then all key bytes, then all value data, keys in ascending byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jsonb {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kString, kInt64, kUInt64, kDouble, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  // Copying, comparing and destroying walk the tree with a heap stack of their own, so that a
  // tree built through this interface may be nested as deep as memory allows.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value string(std::string s);
  static Value int64(int64_t v);
  static Value uint64(uint64_t v);
  static Value float64(double v);
  static Value array(std::vector<Value> items);
  // Members are sorted by key here; keys must be unique.
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool as_bool() const { return bool_; }
  int64_t as_int64() const { return int_; }
  uint64_t as_uint64() const { return uint_; }
  double as_double() const { return double_; }
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  // This node's kind and scalar fields, not its children.
  void copy_fields(const Value& other);

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

enum class ParseCode : uint8_t {
  kInvalidEOF,
  kInvalidNumberValue,
  kInvalidStringValue,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kExpectedColon,
  kExpectedArrayCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kUnexpectedTrailingCharacters,
  kInvalidEscaped,
  kInvalidHex,
  kObjectDuplicateKey,
  kObjectKeyInvalidNumber,
  kObjectKeyInvalidCharacter,
  kRecursionLimitExceeded,
};

// A JSON text that does not parse: the code, the byte position (from 1) and, for some codes, the
// offending byte or key.
struct ParseError {
  ParseCode code;
  size_t position;
  uint8_t byte = 0;
  std::string key;

  std::string description() const;
  // "<description>, pos <position>"
  std::string to_string() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Arrays and objects nested deeper than this are refused rather than risk the stack.
inline constexpr int kMaxDepth = 128;

std::expected<Value, ParseError> parse_json_text(std::string_view text);

// Fails for an element longer than 2^28 - 1 bytes or a container of more than 2^29 - 1
// elements, which the layout cannot hold, and for containers nested more than kMaxDepth + 1
// deep, which binary_json_to_text would not render back.
std::expected<std::vector<uint8_t>, std::string> write_binary_json(const Value& value);

// Parse, then write. A value too large to store is reported as the error text.
std::expected<std::vector<uint8_t>, std::string> encode_json_text(std::string_view text);

// Compact JSON text. Bytes that are no valid encoding render as their own text (invalid UTF-8
// replaced), empty bytes as null.
std::string binary_json_to_text(std::span<const uint8_t> bytes);

// Whether the bytes are a complete, valid encoding.
bool is_valid_binary_json(std::span<const uint8_t> bytes);

// The text form of a double: shortest round-trip digits, plain for exponents -5..15 (integral
// values get ".0"), else d.ddde±x.
std::string format_double(double v);

}  // namespace jsonb
