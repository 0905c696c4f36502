// Reading of stored binary JSON documents for the SQL JSON functions: whole values decoded into
// a value tree, or items read where they lie in the stored bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/endian.h"
#include "platform/base/result.h"
#include "platform/jsonb/jsonb.h"

namespace torvo::sql::json {

using jsonb::Value;

// Failure kinds of binary JSON reading, shown by name in messages.
enum class JsonFault : uint8_t { kInvalidEOF, kInvalidJsonb, kInvalidCast, kInvalidJsonPath };

std::string_view fault_name(JsonFault f);

template <class T>
using JsonResult = std::expected<T, JsonFault>;

inline uint32_t get_u32(std::string_view b, size_t at) {
  return base::load_be<uint32_t>(b.data() + at);
}

inline constexpr uint32_t kKindMask = 0xE0000000;
inline constexpr uint32_t kScalarKind = 0x20000000;
inline constexpr uint32_t kObjectKind = 0x40000000;
inline constexpr uint32_t kArrayKind = 0x80000000;
inline constexpr uint32_t kCountMask = 0x1FFFFFFF;
inline constexpr uint32_t kLengthMask = 0x0FFFFFFF;

// A decimal number: its unscaled value's sign and decimal digits (magnitude, no leading zero;
// "0" for zero) and its scale.
struct Decimal {
  bool negative = false;
  std::string digits;
  uint8_t scale = 0;
};

// A decimal's payload after its tag: the unscaled value in 8, 16 or 32 bytes of big-endian
// two's complement, then the scale byte.
JsonResult<Decimal> decode_decimal(std::string_view d);
// The unscaled value divided by ten to the power of the scale, as the library's text form has it.
double decimal_to_double(const Decimal& d);
// The integer part, a point and exactly `scale` digits (no point for scale 0).
std::string decimal_to_text(const Decimal& d);
// Rounded at the scale, halves away from zero; nullopt outside the Int64 range.
std::optional<int64_t> decimal_to_int(const Decimal& d);
// The decimal's value when it is a whole number within the Int64 range (3.00 is 3), read from
// its digits: through a double, 9223372036854775807 would round out of range and
// 12345678901234567.5 to a whole number.
std::optional<int64_t> decimal_whole_int64(const Decimal& d);

// A number element's payload: its tag byte, then the value.
JsonResult<Value> decode_number(std::string_view d);

// The value tree of a stored document; short or malformed bytes are named like the reader does.
JsonResult<Value> decode(std::string_view bytes);

// The compact JSON text of a value ("null" when it cannot be written).
std::string json_text(const Value& v);

// An item of a stored document read where it lies: a whole encoded value (a document or a
// nested container, `entry` absent), or a scalar element of a container (its entry and payload).
struct RawItem {
  std::string_view data;
  std::optional<uint32_t> entry;
};

// The entries of a container read one at a time, each payload found from the lengths before it.
class RawEntries {
 public:
  // A scalar value, or a scalar element, has no entries.
  static JsonResult<RawEntries> of(const RawItem& item) {
    RawEntries out;
    if (item.entry) return out;
    const std::string_view bytes = item.data;
    if (bytes.size() < 4) return std::unexpected(JsonFault::kInvalidEOF);
    const uint32_t header = get_u32(bytes, 0);
    out.kind_ = header & kKindMask;
    if (out.kind_ == kScalarKind) return out;
    if (out.kind_ != kArrayKind && out.kind_ != kObjectKind) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    out.count_ = header & kCountMask;
    const uint64_t entries = out.kind_ == kArrayKind ? out.count_ : 2 * out.count_;
    if (entries > (bytes.size() - 4) / 4) return std::unexpected(JsonFault::kInvalidEOF);
    out.bytes_ = bytes;
    out.entries_ = entries;
    out.cursor_ = 4 + 4 * entries;
    return out;
  }

  bool is_array() const { return kind_ == kArrayKind; }
  bool is_object() const { return kind_ == kObjectKind; }
  // Elements of an array, members of an object.
  uint64_t count() const { return count_; }

  // The next entry as an item; nullopt past the last one.
  JsonResult<std::optional<RawItem>> next() {
    if (at_ >= entries_) return std::optional<RawItem>();
    const uint32_t entry = get_u32(bytes_, 4 + 4 * at_);
    const size_t len = entry & kLengthMask;
    if (cursor_ > bytes_.size() || len > bytes_.size() - cursor_) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    const std::string_view data = bytes_.substr(cursor_, len);
    cursor_ += len;
    ++at_;
    const uint32_t type = (entry >> 28) & 0x7;
    if (type == 5) return std::optional<RawItem>(RawItem{data, std::nullopt});
    // Type 6 is an extension value (a date, a timestamp...): a scalar element like the others.
    if (type == 7) return std::unexpected(JsonFault::kInvalidJsonb);
    return std::optional<RawItem>(RawItem{data, entry});
  }

 private:
  uint32_t kind_ = kScalarKind;
  uint64_t count_ = 0;
  std::string_view bytes_;
  uint64_t entries_ = 0;
  uint64_t at_ = 0;
  size_t cursor_ = 0;
};

// An item decoded whole into a value tree.
JsonResult<Value> decode_item(const RawItem& item);

// An object's members in order: (key, value) pairs.
template <class Fn>
JsonResult<void> for_each_member(RawEntries& entries, Fn fn) {
  std::vector<std::string_view> keys;
  keys.reserve(entries.count());
  for (uint64_t i = 0; i < entries.count(); ++i) {
    auto key = entries.next();
    if (!key) return std::unexpected(key.error());
    if (!*key || !(*key)->entry || (((**key).entry.value() >> 28) & 0x7) != 1) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    keys.push_back((*key)->data);
  }
  for (uint64_t i = 0; i < entries.count(); ++i) {
    auto value = entries.next();
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(JsonFault::kInvalidJsonb);
    TRY(fn(keys[i], **value));
  }
  return {};
}

}  // namespace torvo::sql::json
