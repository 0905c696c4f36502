#include "torvo/encoding/proto/wire_check.h"

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include <cstdlib>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/fork.h"
#include "torvo/core/utf8.h"

namespace torvo::encoding {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr std::string_view kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// The wire type that a field's values take when written one key per value.
WireType value_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// What the walk needs of a message type, by field number, worked out once per type.
struct Layout;
struct Slot {
  const FieldDescriptor* field = nullptr;
  WireType wire = kVarint;  // of one value
  bool packable = false;    // a repeated numeric field, also read as a packed run
  bool utf8 = false;        // a string
  bool map = false;
  const Layout* nested = nullptr;  // a message field's (or map entry's) type
  std::string_view context;        // the field name the error names: a oneof's is the oneof's
};
constexpr size_t kDenseNumbers = 1024;
struct Layout {
  const Descriptor* type = nullptr;
  std::vector<Slot> slots;  // by field number
  std::vector<Slot> far;    // fields numbered kDenseNumbers and above
  const Slot* find(uint32_t number) const {
    if (number < slots.size()) return slots[number].field != nullptr ? &slots[number] : nullptr;
    for (const Slot& slot : far) {
      if (slot.field->number() == static_cast<int>(number)) return &slot;
    }
    return nullptr;
  }
};

class Layouts {
 public:
  const Layout& of(const Descriptor& type) {
    std::lock_guard lock(mutex_);
    return build(type);
  }

 private:
  const Layout& build(const Descriptor& type) {
    auto [at, added] = layouts_.try_emplace(&type);
    if (!added) return *at->second;
    at->second = std::make_unique<Layout>();
    Layout& layout = *at->second;
    layout.type = &type;
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor& field = *type.field(i);
      const auto number = static_cast<size_t>(field.number());
      // Field numbers are mostly small and dense; a high one is kept apart.
      Slot* at_number = nullptr;
      if (number < kDenseNumbers) {
        if (number >= layout.slots.size()) layout.slots.resize(number + 1);
        at_number = &layout.slots[number];
      } else {
        at_number = &layout.far.emplace_back();
      }
      Slot& slot = *at_number;
      slot.field = &field;
      slot.wire = value_wire_type(field);
      slot.packable =
          field.is_repeated() && slot.wire != kLengthDelimited && slot.wire != kStartGroup;
      slot.utf8 = field.type() == FieldDescriptor::TYPE_STRING;
      slot.map = field.is_map();
      const auto* oneof = field.real_containing_oneof();
      slot.context = oneof ? oneof->name() : field.name();
      // Errors name a schema field's type by its raw identifier, as the format's readers do.
      if (type.name() == "Field" && field.name() == "type") slot.context = "r#type";
    }
    // Slots are all in place before the nested types are built, as a type may hold itself.
    for (auto* slots : {&layout.slots, &layout.far}) {
      for (Slot& slot : *slots) {
        if (slot.field != nullptr && slot.field->type() == FieldDescriptor::TYPE_MESSAGE) {
          slot.nested = &build(*slot.field->message_type());
        }
      }
    }
    return layout;
  }

  // A child forked while another thread built a layout builds them again.
  void renew_after_fork() {
    if (!runtime::free_at_fork(mutex_)) {
      new (&layouts_) std::unordered_map<const Descriptor*, std::unique_ptr<Layout>>;
    }
  }

  std::mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<Layout>> layouts_;
  runtime::ForkRenewal renewal_{[this] { renew_after_fork(); }};
};

Layouts& layouts() {
  static Layouts* all = new Layouts();  // types live as long as the process
  return *all;
}

class Walker {
 public:
  Walker(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  // Fields until `limit`. Nested payloads are bounded by the whole input, not by their own
  // length, so a field that runs past its message is seen (and refused) after it is read.
  bool message(const Layout& type, const uint8_t* limit, int depth) {
    while (p_ < limit) {
      uint32_t number = 0;
      WireType wire = kVarint;
      if (!key(number, wire)) return false;
      const Slot* slot = type.find(number);
      if (slot == nullptr) {
        if (!skip(number, wire, depth)) return false;
        continue;
      }
      if (!value(*slot, wire, depth)) {
        context_.emplace_back(type.type->name(), slot->context);
        return false;
      }
    }
    return true;
  }

  std::string error_text() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : context_) {
      text += message;
      text += '.';
      text += field;
      text += ": ";
    }
    text += reason_;
    return text;
  }

 private:
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  bool varint(uint64_t& out) {
    if (p_ != end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) break;
      const uint8_t byte = *p_++;
      if (i == 9 && byte > 1) break;
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(uint32_t& number, WireType& wire) {
    uint64_t raw = 0;
    if (!varint(raw)) return false;
    if (raw > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", raw));
    if ((raw & 7) > 5) return fail(fmt::format("invalid wire type value: {}", raw & 7));
    wire = static_cast<WireType>(raw & 7);
    number = static_cast<uint32_t>(raw >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool advance(uint64_t length) {
    if (length > static_cast<uint64_t>(end_ - p_)) return fail("buffer underflow");
    p_ += length;
    return true;
  }

  // A declared length, checked against the rest of the input; `limit` is where the payload ends.
  bool delimited(const uint8_t*& limit) {
    uint64_t length = 0;
    if (!varint(length)) return false;
    if (length > static_cast<uint64_t>(end_ - p_)) return fail("buffer underflow");
    limit = p_ + length;
    return true;
  }

  bool ends_at(const uint8_t* limit) { return p_ == limit || fail("delimited length exceeded"); }

  // One value of a fixed-size or varint wire type.
  bool scalar(WireType wire) {
    if (wire != kVarint) return advance(wire == kSixtyFourBit ? 8 : 4);
    uint64_t ignored = 0;
    return varint(ignored);
  }

  // An unknown field, skipped by its wire type. Skipping takes the budget the field would have
  // been decoded with, so no field is read (or skipped) past the last level.
  bool skip(uint32_t number, WireType wire, int depth) {
    if (depth == 0) return fail("recursion limit reached");
    switch (wire) {
      case kVarint:
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return scalar(wire);
      case kLengthDelimited: {
        uint64_t length = 0;
        return varint(length) && advance(length);
      }
      case kStartGroup: {
        for (;;) {
          uint32_t inner = 0;
          WireType inner_wire = kVarint;
          if (!key(inner, inner_wire)) return false;
          if (inner_wire == kEndGroup) {
            return inner == number || fail("unexpected end group tag");
          }
          if (!skip(inner, inner_wire, depth - 1)) return false;
        }
      }
      case kEndGroup:
        break;
    }
    return fail("unexpected end group tag");
  }

  bool map_entry(const Layout& entry, int depth) {
    if (depth == 0) return fail("recursion limit reached");
    const uint8_t* limit = nullptr;
    if (!delimited(limit)) return false;
    // Key and value take no context of their own: a failure is the map's.
    while (p_ < limit) {
      uint32_t number = 0;
      WireType wire = kVarint;
      if (!key(number, wire)) return false;
      const Slot* slot = entry.find(number);
      if (!(slot ? value(*slot, wire, depth - 1) : skip(number, wire, depth - 1))) return false;
    }
    return ends_at(limit);
  }

  bool wire_type_is(WireType actual, WireType expected) {
    if (actual == expected) return true;
    return fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[actual],
                            kWireTypeNames[expected]));
  }

  // A run of packed values of one wire type.
  bool packed(WireType wire) {
    const uint8_t* limit = nullptr;
    if (!delimited(limit)) return false;
    while (p_ < limit) {
      if (!scalar(wire)) return false;
    }
    return ends_at(limit);
  }

  bool value(const Slot& slot, WireType wire, int depth) {
    // A map entry is taken only under LengthDelimited: the runtime parse files any other wire
    // type away as unknown, so reading a varint's bytes as an entry length would explain a
    // record the parse reads differently.
    if (slot.map) return wire_type_is(wire, kLengthDelimited) && map_entry(*slot.nested, depth);
    if (slot.packable && wire == kLengthDelimited) return packed(slot.wire);
    if (!wire_type_is(wire, slot.wire)) return false;
    switch (slot.wire) {
      case kVarint:
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return scalar(wire);
      case kStartGroup:
        return skip(static_cast<uint32_t>(slot.field->number()), wire, depth);
      case kEndGroup:
        break;
      case kLengthDelimited: {
        if (slot.nested != nullptr) {
          if (depth == 0) return fail("recursion limit reached");
          const uint8_t* limit = nullptr;
          return delimited(limit) && message(*slot.nested, limit, depth - 1) && ends_at(limit);
        }
        const uint8_t* limit = nullptr;
        if (!delimited(limit)) return false;
        const uint8_t* start = p_;
        p_ = limit;
        if (slot.utf8 && !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(start),
                                                         static_cast<size_t>(limit - start)))) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        return true;
      }
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* const end_;
  std::vector<std::pair<std::string_view, std::string_view>> context_;
  std::string reason_;
};

}  // namespace

Result<void> check_wire(std::span<const uint8_t> bytes, const Descriptor& message, int depth) {
  Walker walker(bytes.data(), bytes.data() + bytes.size());
  if (walker.message(layouts().of(message), bytes.data() + bytes.size(), depth)) return {};
  return fail(TorvoError::io(box_text(walker.error_text())));
}

namespace {

// Over the generated pool, so that a description can name the well-known types.
google::protobuf::DescriptorPool* new_described_pool() {
  google::protobuf::Any::descriptor();  // its file is in the generated pool from here on
  return new google::protobuf::DescriptorPool(google::protobuf::DescriptorPool::generated_pool());
}

struct Described {
  std::mutex mutex;
  google::protobuf::DescriptorPool* pool = new_described_pool();  // types live with the process
  // A child forked while another thread built a type builds its types again, in a pool of its
  // own; what the parent's threads built stays where it is.
  runtime::ForkRenewal renewal{[this] {
    if (!runtime::free_at_fork(mutex)) pool = new_described_pool();
  }};
};

}  // namespace

const Descriptor& described_type(std::string_view file, std::string_view name) {
  static auto* described = new Described();
  std::lock_guard lock(described->mutex);
  auto* pool = described->pool;
  if (const Descriptor* known = pool->FindMessageTypeByName(std::string(name))) return *known;
  google::protobuf::FileDescriptorProto proto;
  if (!google::protobuf::TextFormat::ParseFromString(std::string(file), &proto)) std::abort();
  const google::protobuf::FileDescriptor* built = pool->BuildFile(proto);
  const Descriptor* type = built ? pool->FindMessageTypeByName(std::string(name)) : nullptr;
  if (type == nullptr) std::abort();
  return *type;
}

}  // namespace torvo::encoding
