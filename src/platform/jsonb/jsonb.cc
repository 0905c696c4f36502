/*
 * Converts a tree of JSON values to a compact binary layout and turns such bytes back into JSON
 * text. Writer appends to one growing buffer: it reserves a container's header and entries, writes
 * the data behind them, then patches the lengths in. Renderer walks the same layout over a
 * borrowed span, adding up entry lengths to find where data starts. Writer reports trouble through
 * an error string and Renderer through an ok flag, and output gathered before a failure is
 * dropped. Value's copy, comparison and destructor use an explicit work list, whereas the two byte
 * walks recurse and are bounded by kMaxDepth.
 */
#include "platform/jsonb/jsonb.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/base/utf8.h"

namespace jsonb {

namespace {

// Container kinds sit in the top three bits of a header and leave 29 bits for the count, so [1,2]
// starts with 0x80000002.
constexpr uint32_t kScalar = 0x20000000;
constexpr uint32_t kObject = 0x40000000;
constexpr uint32_t kArray = 0x80000000;
constexpr uint32_t kKindMask = 0xE0000000;
constexpr uint32_t kCountMask = 0x1FFFFFFF;
// Type and length share one entry word: 0x20000002 is a number with two bytes of data. Bit 31 lies
// outside both masks, so the reader ignores it.
constexpr uint32_t kTypeMask = 0x70000000;
constexpr uint32_t kLengthMask = 0x0FFFFFFF;

constexpr uint32_t kNullEntry = 0x00000000;
constexpr uint32_t kStringEntry = 0x10000000;
constexpr uint32_t kNumberEntry = 0x20000000;
constexpr uint32_t kFalseEntry = 0x30000000;
constexpr uint32_t kTrueEntry = 0x40000000;
constexpr uint32_t kContainerEntry = 0x50000000;

// First byte of a number's data. Zero, NaN and the infinities are this one byte alone; the other
// tags are followed by a payload whose width comes from the entry length.
constexpr uint8_t kNumZero = 0x00;
constexpr uint8_t kNumNaN = 0x10;
constexpr uint8_t kNumPosInf = 0x20;
constexpr uint8_t kNumNegInf = 0x30;
constexpr uint8_t kNumInt = 0x40;
constexpr uint8_t kNumUInt = 0x50;
constexpr uint8_t kNumDouble = 0x60;
constexpr uint8_t kNumDecimal = 0x70;

// Overwrites four bytes that must already exist, high byte first, whatever the byte order of the
// host.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 24);
  out[at + 1] = static_cast<uint8_t>(v >> 16);
  out[at + 2] = static_cast<uint8_t>(v >> 8);
  out[at + 3] = static_cast<uint8_t>(v);
}

void append_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must have made sure that b holds at + 4 bytes.
uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

// Builds one encoding per instance. Positions are kept as indexes into out, not as pointers,
// because appending data may reallocate the buffer. Once error is set, out no longer holds a
// usable encoding.
class Writer {
 public:
  std::optional<std::string> error;
  std::vector<uint8_t> out;

  void top(const Value& v) {
    using K = Value::Kind;
    if (v.kind() == K::kArray || v.kind() == K::kObject) {
      container(v, 0);
      return;
    }
    // A lone scalar still gets a header, with count 0, and one entry. The eight bytes are reserved
    // first so that its data starts at offset 8; for 1 the data is 50 01, and the entry becomes 20
    // 00 00 02.
    out.resize(8);
    put_u32(out, 0, kScalar);
    size_t start = out.size();
    uint32_t type = element(v, 0);
    finish_entry(4, type, start);
  }

 private:
  // Writes the element's data; returns its entry type bits. `depth` is that of the container
  // holding it, counted as the renderer counts it.
  uint32_t element(const Value& v, int depth) {
    using K = Value::Kind;
    // Null and the booleans add no data bytes, so their entries end up with length 0 and the type
    // bits carry the whole value.
    switch (v.kind()) {
      case K::kNull:
        return kNullEntry;
      case K::kBool:
        return v.as_bool() ? kTrueEntry : kFalseEntry;
      case K::kString:
        out.insert(out.end(), v.as_string().begin(), v.as_string().end());
        return kStringEntry;
      case K::kInt64:
        signed_number(v.as_int64());
        return kNumberEntry;
      case K::kUInt64:
        unsigned_number(v.as_uint64());
        return kNumberEntry;
      case K::kDouble:
        double_number(v.as_double());
        return kNumberEntry;
      case K::kArray:
      case K::kObject:
        container(v, depth + 1);
        return kContainerEntry;
    }
    return kNullEntry;
  }

  // Takes everything appended since data_start as the element's length, so it must run after the
  // element is complete and before the next one begins. For the string xyz the entry becomes
  // 0x10000003.
  void finish_entry(size_t entry_at, uint32_t type, size_t data_start) {
    size_t length = out.size() - data_start;
    if (length > kLengthMask) {
      // The first error is kept. The length is then zeroed so that its high bits cannot spill into
      // the type bits.
      if (!error) error = "JSON value too large to encode: an element exceeds 268435455 bytes";
      length = 0;
    }
    put_u32(out, entry_at, type | static_cast<uint32_t>(length));
  }

  void container(const Value& v, int depth) {
    // Deeper containers are refused before a byte of them is written: the renderer stops at
    // this depth, and the walk below recurses once per level.
    if (depth > kMaxDepth) {
      if (!error) {
        error = "JSON value nested too deeply to encode: more than " +
                std::to_string(kMaxDepth + 1) + " levels of arrays and objects";
      }
      return;
    }
    bool is_array = v.kind() == Value::Kind::kArray;
    size_t n = is_array ? v.items().size() : v.members().size();
    if (n > kCountMask) {
      if (!error) error = "JSON value too large to encode: a container exceeds 536870911 elements";
      n = 0;
    }
    // The index of this container's own header. For a nested container it is the end of the buffer
    // so far, since its bytes form part of the parent's data.
    size_t header_at = out.size();
    size_t entries = is_array ? n : 2 * n;
    // Header and entry slots are reserved in one go, before any data, so that the data lands right
    // behind them. An object with two members takes 4 + 4 * 4 = 20 bytes here.
    out.resize(out.size() + 4 + 4 * entries, 0);
    put_u32(out, header_at, (is_array ? kArray : kObject) | static_cast<uint32_t>(n));
    size_t entry_at = header_at + 4;
    if (is_array) {
      for (size_t i = 0; i < n; ++i) {
        size_t start = out.size();
        // The element may append a whole nested container; its entry is patched only afterwards,
        // when the size is known.
        uint32_t type = element(v.items()[i], depth);
        finish_entry(entry_at + 4 * i, type, start);
      }
      return;
    }
    // Keys go out in the order members() holds them. Nothing is sorted here: the ascending order
    // comes from Value::object.
    for (size_t i = 0; i < n; ++i) {
      size_t start = out.size();
      const std::string& key = v.members()[i].first;
      out.insert(out.end(), key.begin(), key.end());
      finish_entry(entry_at + 4 * i, kStringEntry, start);
    }
    for (size_t i = 0; i < n; ++i) {
      size_t start = out.size();
      uint32_t type = element(v.members()[i].second, depth);
      // Value entries follow the n key entries, so with two members the values use slots 2 and 3.
      finish_entry(entry_at + 4 * (n + i), type, start);
    }
  }

  void signed_number(int64_t v) {
    if (v == 0) {
      out.push_back(kNumZero);
      return;
    }
    out.push_back(kNumInt);
    // Picks the narrowest of 1, 2, 4 or 8 bytes that keeps the sign. -200 is below INT8_MIN and
    // takes two bytes, FF 38.
    int bytes = v >= INT8_MIN && v <= INT8_MAX     ? 1
                : v >= INT16_MIN && v <= INT16_MAX ? 2
                : v >= INT32_MIN && v <= INT32_MAX ? 4
                                                   : 8;
    // The cast to unsigned keeps the two's complement pattern, so the low bytes taken from it
    // still hold the sign bit at their top.
    append_be(out, static_cast<uint64_t>(v), bytes);
  }

  void unsigned_number(uint64_t v) {
    if (v == 0) {
      out.push_back(kNumZero);
      return;
    }
    out.push_back(kNumUInt);
    // There are no widths between these four: 70000 needs 17 bits and is stored in four bytes as
    // 00 01 11 70.
    int bytes = v <= UINT8_MAX ? 1 : v <= UINT16_MAX ? 2 : v <= UINT32_MAX ? 4 : 8;
    append_be(out, v, bytes);
  }

  void double_number(double v) {
    if (std::isnan(v)) {
      out.push_back(kNumNaN);
    } else if (std::isinf(v)) {
      out.push_back(v > 0 ? kNumPosInf : kNumNegInf);
    } else {
      // A double zero is stored in full rather than as kNumZero, which keeps the sign of -0.0 and
      // its text distinct from that of the integer 0.
      out.push_back(kNumDouble);
      append_be(out, std::bit_cast<uint64_t>(v), 8);
    }
  }
};

// Two's complement big-endian bytes as a double.
double twos_complement_to_double(std::span<const uint8_t> bytes) {
  // Needs at least one byte. A negative number is turned into its magnitude by inverting the bytes
  // and adding one: FF FB becomes 00 04, then 00 05, and the result is -5.
  bool negative = (bytes[0] & 0x80) != 0;
  std::vector<uint8_t> mag(bytes.begin(), bytes.end());
  if (negative) {
    for (auto& b : mag) b = static_cast<uint8_t>(~b);
    // Adds the one from the last byte upwards. A byte that wraps to 0 carries into the one before
    // it; the first that does not wrap ends the loop.
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  double v = 0;
  // The magnitude is read as unsigned, so the lowest value works too: 80 00 inverts and increments
  // to 80 00 again, which is 32768, and gives -32768.
  for (uint8_t b : mag) v = v * 256 + b;
  return negative ? -v : v;
}

// UTF-8 text with each maximal invalid sequence replaced by one U+FFFD.
void append_replacing_invalid(std::string& out, std::span<const uint8_t> bytes) {
  out += base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Renders one encoding to text and checks it on the way. A failure only clears ok and returns, so
// loops test the flag and callers must look at it before using out. The span is not copied, so the
// bytes must outlive the renderer.
class Renderer {
 public:
  explicit Renderer(std::span<const uint8_t> b) : bytes_(b) {}
  bool ok = true;
  std::string out;

  void top() {
    if (bytes_.size() < 4) return fail();
    uint32_t header = get_u32(bytes_, 0);
    switch (header & kKindMask) {
      case kScalar: {
        if (bytes_.size() < 8) return fail();
        uint32_t entry = get_u32(bytes_, 4);
        // Only a null, boolean, string or number may follow a scalar header. An outermost array or
        // object starts with its own header instead.
        if ((entry & kTypeMask) == kContainerEntry) return fail();
        element(entry, 8, 0);
        return;
      }
      case kObject:
      case kArray:
        container(0, bytes_.size(), 0);
        return;
      default:
        return fail();
    }
  }

 private:
  void fail() { ok = false; }

  void element(uint32_t entry, size_t at, int depth) {
    size_t length = entry & kLengthMask;
    // The start is compared first, so the subtraction on the right cannot wrap around. Adding at
    // and length is avoided in the same way.
    if (at > bytes_.size() || length > bytes_.size() - at) return fail();
    auto data = bytes_.subspan(at, length);
    switch (entry & kTypeMask) {
      case kNullEntry:
        out += "null";
        return;
      case kTrueEntry:
        out += "true";
        return;
      case kFalseEntry:
        out += "false";
        return;
      case kStringEntry:
        string(data);
        return;
      case kNumberEntry:
        number(data);
        return;
      case kContainerEntry:
        container(at, length, depth + 1);
        return;
      default:
        return fail();
    }
  }

  void container(size_t at, size_t length, int depth) {
    // The depth is tested before anything is read, which bounds the recursion through element, and
    // the length is tested so that the header can be read.
    if (depth > kMaxDepth || length < 4) return fail();
    auto data = bytes_.subspan(at, length);
    uint32_t header = get_u32(data, 0);
    uint32_t kind = header & kKindMask;
    if (kind != kObject && kind != kArray) return fail();
    uint64_t n = header & kCountMask;
    uint64_t entries = kind == kArray ? n : 2 * n;
    // Checks the claimed count against the room there is before any entry is read or memory
    // reserved. A 12-byte array has room for (12 - 4) / 4 = 2 entries, so a count of 3 fails.
    // Doubling n cannot overflow, as it has 64 bits and holds a 29-bit count.
    if (entries > (length - 4) / 4) return fail();
    size_t cursor = at + 4 + 4 * entries;
    // Entries store lengths but no offsets, so a start is known only by adding up the lengths
    // before it. The lambda must therefore be called once per entry and in ascending order, with
    // no gaps.
    auto next = [&](size_t i) {
      uint32_t entry = get_u32(bytes_, at + 4 + 4 * i);
      size_t here = cursor;
      cursor += entry & kLengthMask;
      return std::make_pair(entry, here);
    };
    if (kind == kArray) {
      out += '[';
      for (uint64_t i = 0; i < n && ok; ++i) {
        if (i > 0) out += ',';
        auto [entry, here] = next(i);
        // Limits the element to this container, not just to the buffer, so that it cannot reach
        // into a sibling's bytes. The cursor may already be past the end, hence the first
        // comparison ahead of the subtraction.
        if (here > at + length || (entry & kLengthMask) > at + length - here) return fail();
        element(entry, here, depth);
      }
      out += ']';
      return;
    }
    // Keys first: remember where each key lies, then walk the values.
    std::vector<std::pair<size_t, size_t>> keys;
    // The entry check above bounds n by the input's size, so the reservation stays in proportion
    // to it.
    keys.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      auto [entry, here] = next(i);
      if ((entry & kTypeMask) != kStringEntry) return fail();
      if (here > at + length || (entry & kLengthMask) > at + length - here) return fail();
      keys.emplace_back(here, entry & kLengthMask);
    }
    out += '{';
    for (uint64_t i = 0; i < n && ok; ++i) {
      if (i > 0) out += ',';
      string(bytes_.subspan(keys[i].first, keys[i].second));
      out += ':';
      // After the n key entries the cursor stands behind the last key byte, which is where the
      // first value's data begins.
      auto [entry, here] = next(n + i);
      if (here > at + length || (entry & kLengthMask) > at + length - here) return fail();
      element(entry, here, depth);
    }
    out += '}';
  }

  void string(std::span<const uint8_t> s) {
    out += '"';
    std::string raw;
    // Invalid UTF-8 is replaced before escaping, so the loop below can work byte by byte and pass
    // multi-byte characters through unchanged.
    append_replacing_invalid(raw, s);
    for (char ch : raw) {
      // As a signed char, a byte from 0x80 up would be negative and fall under the c < 0x20 test,
      // to be escaped as a control character.
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0A:
          out += "\\n";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x0D:
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }

  void number(std::span<const uint8_t> d) {
    if (d.empty()) return fail();
    uint8_t first = d[0];
    size_t payload = d.size() - 1;
    // The payload must have one of the four widths the writer uses, which also keeps the shift
    // below between 0 and 56.
    auto width_ok = [&] { return payload == 1 || payload == 2 || payload == 4 || payload == 8; };
    switch (first) {
      case kNumZero:
        if (payload != 0) return fail();
        out += '0';
        return;
      case kNumNaN:
      case kNumPosInf:
      case kNumNegInf:
        if (payload != 0) return fail();
        // JSON has no notation for these values, so they render as null and the text does not tell
        // them apart from a real null.
        out += "null";
        return;
      case kNumInt: {
        if (!width_ok()) return fail();
        uint64_t raw = 0;
        for (size_t i = 1; i < d.size(); ++i) raw = (raw << 8) | d[i];
        // Sign extension: the payload is moved to the top of the 64 bits and shifted back
        // arithmetically. For FF 38 the shift is 48, and 0xFF38 comes back as -200 rather than
        // 65336.
        int shift = static_cast<int>(64 - 8 * payload);
        int64_t v =
            shift == 0 ? static_cast<int64_t>(raw) : static_cast<int64_t>(raw << shift) >> shift;
        out += std::to_string(v);
        return;
      }
      case kNumUInt: {
        if (!width_ok()) return fail();
        uint64_t v = 0;
        for (size_t i = 1; i < d.size(); ++i) v = (v << 8) | d[i];
        out += std::to_string(v);
        return;
      }
      case kNumDouble: {
        if (payload != 8) return fail();
        uint64_t bits = 0;
        for (size_t i = 1; i < 9; ++i) bits = (bits << 8) | d[i];
        double v = std::bit_cast<double>(bits);
        // The writer gives NaN and infinities tags of their own, but the eight bytes may still
        // hold such a pattern.
        out += std::isfinite(v) ? format_double(v) : "null";
        return;
      }
      case kNumDecimal: {
        // The payload is an integer of 8, 16 or 32 bytes followed by one scale byte.
        if (payload != 9 && payload != 17 && payload != 33) return fail();
        double unscaled = twos_complement_to_double(d.subspan(1, payload - 1));
        // With payload counting the bytes after the tag, d[payload] is the last byte. It is
        // unsigned: an unscaled 12345 with scale 2 gives 123.45.
        const uint8_t scale = d[payload];
        double v = unscaled / std::pow(10.0, scale);
        out += std::isfinite(v) ? format_double(v) : "null";
        return;
      }
      default:
        return fail();
    }
  }

  std::span<const uint8_t> bytes_;
};

}  // namespace

// Like the factories below, starts from a null value and sets the kind with the one field that
// belongs to it. The other fields keep their defaults, so as_int64() on a boolean returns 0.
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(s);
  return v;
}
Value Value::int64(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.int_ = i;
  return v;
}
Value Value::uint64(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUInt64;
  v.uint_ = u;
  return v;
}
Value Value::float64(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.double_ = d;
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  // std::string compares its characters as unsigned bytes, which gives the key order the layout
  // wants. It also lets operator== compare members by position: {b, a} and {a, b} end up stored
  // alike.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  v.members_ = std::move(members);
  return v;
}

Value::Value(const Value& other)
    : kind_(other.kind_), bool_(other.bool_), int_(other.int_), uint_(other.uint_),
      double_(other.double_), string_(other.string_) {
  // Each node's own fields are copied as it is reached, its children made empty and queued.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // The children vector reaches its final size before pointers to its elements are queued.
    // Resizing it later would leave those pointers dangling.
    to->items_.resize(from->items_.size());
    for (size_t i = 0; i < from->items_.size(); ++i) {
      to->items_[i].copy_fields(from->items_[i]);
      pending.emplace_back(&from->items_[i], &to->items_[i]);
    }
    to->members_.resize(from->members_.size());
    for (size_t i = 0; i < from->members_.size(); ++i) {
      to->members_[i].first = from->members_[i].first;
      to->members_[i].second.copy_fields(from->members_[i].second);
      pending.emplace_back(&from->members_[i].second, &to->members_[i].second);
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is finished before the old contents are released, so assigning a value from one of
  // its own descendants works, and a copy that throws leaves this value as it was.
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  // Ends the work for leaves and for nodes whose children have been moved away; without children
  // there is nothing to flatten.
  if (items_.empty() && members_.empty()) return;
  // The children are moved out into one list and taken apart there, so that no destructor of
  // a child ever finds children of its own to destroy.
  std::vector<Value> pending;
  auto adopt = [&pending](Value& v) {
    for (Value& item : v.items_) pending.push_back(std::move(item));
    for (Member& member : v.members_) pending.push_back(std::move(member.second));
    // The moved-from children left in the vectors have no children themselves, so clearing ends in
    // the early return above.
    v.items_.clear();
    v.members_.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    // Moved out of the list first, because adopt appends to pending and may reallocate it under a
    // reference to its last element.
    Value last = std::move(pending.back());
    pending.pop_back();
    adopt(last);
  }
}

void Value::copy_fields(const Value& other) {
  kind_ = other.kind_;
  bool_ = other.bool_;
  int_ = other.int_;
  uint_ = other.uint_;
  double_ = other.double_;
  string_ = other.string_;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Kinds must match before values are looked at, so the signed 1 and the unsigned 1 are
    // different values.
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Value::Kind::kString:
        if (x->string_ != y->string_) return false;
        break;
      case Value::Kind::kInt64:
        if (x->int_ != y->int_) return false;
        break;
      case Value::Kind::kUInt64:
        if (x->uint_ != y->uint_) return false;
        break;
      case Value::Kind::kDouble:
        // Comparing bits makes a NaN equal to a NaN with the same bits, and 0.0 different from
        // -0.0, in line with what the encoding stores.
        if (std::bit_cast<uint64_t>(x->double_) != std::bit_cast<uint64_t>(y->double_)) {
          return false;
        }
        break;
      case Value::Kind::kArray:
        if (x->items_.size() != y->items_.size()) return false;
        for (size_t i = 0; i < x->items_.size(); ++i) {
          pending.emplace_back(&x->items_[i], &y->items_[i]);
        }
        break;
      case Value::Kind::kObject:
        if (x->members_.size() != y->members_.size()) return false;
        for (size_t i = 0; i < x->members_.size(); ++i) {
          if (x->members_[i].first != y->members_[i].first) return false;
          pending.emplace_back(&x->members_[i].second, &y->members_[i].second);
        }
        break;
    }
  }
  return true;
}

std::expected<std::vector<uint8_t>, std::string> write_binary_json(const Value& value) {
  Writer w;
  w.top(value);
  if (w.error) return std::unexpected(*w.error);
  return std::move(w.out);
}

std::string binary_json_to_text(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "null";
  Renderer r(bytes);
  // The input size is only a first guess at the text size; the string grows when escapes or digits
  // need more.
  r.out.reserve(bytes.size());
  r.top();
  if (r.ok) return std::move(r.out);
  // The partial text is dropped and the whole input is shown instead: the bytes 7B 7D are too
  // short for a header and come out as {}.
  std::string raw;
  append_replacing_invalid(raw, bytes);
  return raw;
}

// Validity is defined as rendering without a failure, so it costs a full rendering whose text is
// thrown away. Empty input is not valid here, although binary_json_to_text renders it as null.
bool is_valid_binary_json(std::span<const uint8_t> bytes) {
  Renderer r(bytes);
  r.top();
  return r.ok;
}

// Expects a finite value, which Renderer tests before both of its calls: the code below relies on
// finding an exponent in the digits. std::to_chars ignores the locale, so the separator is a
// point.
std::string format_double(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // Splits the number into bare digits and an exponent, the point belonging after the first digit.
  // 12345600 arrives as 1.23456e+07 and gives the digits 123456 with exponent 7.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = negative ? "-" : "";
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // The first digit stands at decimal place -exponent, so one zero fewer goes before it: 1e-05
      // gets four zeros and becomes 0.00001.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      out += digits;
      // The integer part has exponent + 1 digits. For 123456 with exponent 7 that is 8, so two
      // zeros are added, then .0 to mark the value as a double.
      out.append(static_cast<size_t>(exponent + 1) - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12345 with exponent 2 splits after three digits into
      // 123.45.
      out += digits.substr(0, static_cast<size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exponent + 1));
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  // Rewriting the exponent from an integer drops the leading zero of to_chars, so 1e-06 becomes
  // 1e-6.
  out += std::to_string(std::abs(exponent));
  return out;
}

// Two kinds of failure end up as plain text here: a parse error, with its position, and a refusal
// by the writer.
std::expected<std::vector<uint8_t>, std::string> encode_json_text(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(value.error().to_string());
  return write_binary_json(*value);
}

}  // namespace jsonb
