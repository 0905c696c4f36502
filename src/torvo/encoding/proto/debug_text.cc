#include "torvo/encoding/proto/debug_text.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "torvo/core/debug_text.h"

namespace torvo::encoding {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// snake_case field name -> CamelCase member name.
std::string member_name(const std::string& field_name) {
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


std::string string_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string message_text(const Message& m);

// One value of a (non-repeated, or element of a repeated) field.
std::string value_text(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return fmt::format("{}", rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return fmt::format("{}", rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      const auto* value = f->enum_type()->FindValueByNumber(number);
      return value ? value->name() : std::to_string(number);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      return f->type() == FieldDescriptor::TYPE_BYTES ? byte_string_literal(s) : string_text(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return message_text(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return "?";
}

std::string field_text(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  if (f->is_repeated()) {
    std::string out = "[";
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      if (i) out += ", ";
      out += value_text(m, f, i);
    }
    return out + "]";
  }
  if (f->has_presence() && !r->HasField(m, f)) return "None";
  if (f->has_presence()) return "Some(" + value_text(m, f, -1) + ")";
  return value_text(m, f, -1);
}

std::string oneof_member_text(const Message& m, const google::protobuf::OneofDescriptor* oneof) {
  const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, oneof);
  if (set == nullptr) return "None";
  return member_name(set->name()) + "(" + value_text(m, set, -1) + ")";
}

std::string message_text(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  if (d->full_name() == "google.protobuf.Empty") return "()";
  if (d->field_count() == 0) return d->name();
  std::string out = d->name() + " { ";
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const auto* oneof = f->real_containing_oneof();
    if (oneof == nullptr) {
      separate();
      out += f->name() + ": " + field_text(m, f);
      continue;
    }
    if (oneof->field(0) != f) continue;  // the oneof renders once, at its first member
    separate();
    out += oneof->name() + ": ";
    const std::string member = oneof_member_text(m, oneof);
    out += member == "None" ? member : "Some(" + member + ")";
  }
  return out + " }";
}

}  // namespace

std::string debug_text(const Message& message) { return message_text(message); }

std::string member_debug_text(const Message& message) {
  const Descriptor* d = message.GetDescriptor();
  if (d->real_oneof_decl_count() == 0) return "None";
  return oneof_member_text(message, d->oneof_decl(0));
}

}  // namespace torvo::encoding
