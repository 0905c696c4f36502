/*
 * Walks a protobuf message through its descriptor and reflection, builds a DebugValue tree from
 * it, and renders that tree as text. message_value takes the fields in declaration order and sends
 * ordinary ones to field_value and oneofs to oneof_member. Both read the data through value_of,
 * which calls message_value again for a nested message, so the recursion is as deep as the
 * message. Rendering comes after the tree is complete, so one tree serves the one-line and the
 * multi-line form.
 */
#include "torvo/encoding/proto/debug_text.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <optional>
#include <utility>
#include <vector>

#include "torvo/core/debug_text.h"

namespace torvo::encoding {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// snake_case field name -> CamelCase member name.
std::string member_name(const std::string& field_name) {
  // An underscore is dropped and raises the next character if that is a lowercase letter; other
  // characters are copied as they are. bits_per_value becomes BitsPerValue.
  std::string out;
  bool upper = true;
  for (char c : field_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}


// Only the quote and the backslash are escaped here, so a"b gives "a\"b"; a newline goes through
// as it is. Bytes fields use byte_string_literal instead.
std::string string_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Declared ahead because value_of and message_value call each other.
DebugValue message_value(const Message& m);

// One value of a (non-repeated, or element of a repeated) field.
DebugValue value_of(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  // A negative index marks a singular field. Reflection has separate getters for singular and
  // repeated fields and aborts when the wrong kind is used, so callers must pass -1 for a singular
  // one.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return DebugValue::integer(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return DebugValue::integer(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return DebugValue::integer(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return DebugValue::integer(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return DebugValue::atom((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true"
                                                                                           : "false");
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return DebugValue::atom(
          fmt::format("{}", rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f)));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return DebugValue::atom(
          fmt::format("{}", rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // An open enum can hold a number that has no declared name. The lookup then gives null and
      // the number itself is printed.
      const auto* value = f->enum_type()->FindValueByNumber(number);
      return value ? DebugValue::atom(value->name()) : DebugValue::integer(number);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Strings and bytes share one C++ type, so the declared type decides the form.
      return DebugValue::atom(f->type() == FieldDescriptor::TYPE_BYTES ? byte_string_literal(s)
                                                                       : string_text(s));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return message_value(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return DebugValue::atom("?");
}

DebugValue field_value(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  // Repeated fields are handled first: they have no presence, and HasField may not be asked about
  // them.
  if (f->is_repeated()) {
    std::vector<DebugValue> items;
    for (int i = 0; i < r->FieldSize(m, f); ++i) items.push_back(value_of(m, f, i));
    return DebugValue::list(std::move(items));
  }
  if (f->has_presence() && !r->HasField(m, f)) return DebugValue::atom("None");
  if (f->has_presence()) return DebugValue::tuple("Some", {value_of(m, f, -1)});
  // A scalar without presence can't be told from an unset one, so its default is printed, such as
  // 0 or false.
  return value_of(m, f, -1);
}

// The set member as Member(value); nullopt when none is set.
std::optional<DebugValue> oneof_member(const Message& m,
                                       const google::protobuf::OneofDescriptor* oneof) {
  const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, oneof);
  if (set == nullptr) return std::nullopt;
  return DebugValue::tuple(member_name(set->name()), {value_of(m, set, -1)});
}

DebugValue message_value(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  // Tested before the field count, since Empty has no fields either and would otherwise print as
  // its bare name.
  if (d->full_name() == "google.protobuf.Empty") return DebugValue::atom("()");
  if (d->field_count() == 0) return DebugValue::atom(d->name());
  std::vector<std::pair<std::string, DebugValue>> members;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // An optional scalar sits in a synthetic oneof, which this call reports as null, so it goes to
    // field_value and prints as None or Some(...).
    const auto* oneof = f->real_containing_oneof();
    if (oneof == nullptr) {
      members.emplace_back(f->name(), field_value(m, f));
      continue;
    }
    if (oneof->field(0) != f) continue;  // the oneof renders once, at its first member
    auto member = oneof_member(m, oneof);
    members.emplace_back(oneof->name(), member ? DebugValue::tuple("Some", {std::move(*member)})
                                               : DebugValue::atom("None"));
  }
  return DebugValue::record(d->name(), std::move(members));
}

}  // namespace

DebugValue debug_value(const Message& message) { return message_value(message); }

std::string debug_text(const Message& message, bool pretty) {
  return message_value(message).render(pretty);
}

std::string member_debug_text(const Message& message) {
  const Descriptor* d = message.GetDescriptor();
  if (d->real_oneof_decl_count() == 0) return "None";
  // Descriptors list real oneofs before synthetic ones, so index 0 is a real oneof once the count
  // above is not zero.
  auto member = oneof_member(message, d->oneof_decl(0));
  return member ? member->render(false) : "None";
}

}  // namespace torvo::encoding
