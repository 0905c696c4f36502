// Integer fields of protocol-buffer records: found through each record's descriptor, down
// through nested messages, repeated fields, Any values and the byte fields that hold messages,
// and set to a value.
#include <google/protobuf/dynamic_message.h>

#include <map>

#include "torvo/dataset/difftest/boundary.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/scalar/json.h"
#include "torvo/table/proto/table.pb.h"

namespace boundary {
namespace {

constexpr uint64_t kEdges[] = {0,
                               1,
                               (1ull << 31) - 1,
                               1ull << 31,
                               (1ull << 32) - 1,
                               1ull << 32,
                               // A count of 8-byte and of 4-byte values whose bytes are 2^64.
                               1ull << 61,
                               1ull << 62,
                               (1ull << 63) - 1,
                               1ull << 63,
                               ~0ull};

pb::DynamicMessageFactory& factory() {
  static auto* f = new pb::DynamicMessageFactory(pb::DescriptorPool::generated_pool());
  return *f;
}

// The message type an Any's URL names: a generated type, or one of the index details whose
// descriptors the index package builds itself.
const pb::Descriptor* type_of_url(const std::string& url) {
  const std::string name = url.substr(url.rfind('/') + 1);
  if (const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name)) return d;
  // The system indexes' URLs name their package without the ".pb" of the generated types.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string generated = name.substr(0, dot) + ".pb" + name.substr(dot);
    if (const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(generated)) {
      return d;
    }
  }
  for (const pb::Descriptor* d : {&torvo::index::InvertedIndexDetails::message_type(),
                                  &torvo::index::JsonIndexDetails::message_type()}) {
    if (d->full_name() == name) return d;
  }
  return nullptr;
}

// Byte fields that hold a message of their own.
const pb::Descriptor* embedded_type(const pb::FieldDescriptor& field) {
  static const std::map<std::string, const pb::Descriptor*> kinds = {
      {"torvo.table.pb.DataFragment.inline_row_ids", torvo::table::pb::RowIdSequence::descriptor()},
      {"torvo.table.pb.DataFragment.inline_last_updated_at_versions",
       torvo::table::pb::RowDatasetVersionSequence::descriptor()},
      {"torvo.table.pb.DataFragment.inline_created_at_versions",
       torvo::table::pb::RowDatasetVersionSequence::descriptor()},
      {"torvo.file.pb.DirectEncoding.encoding", pb::Any::descriptor()},
  };
  auto it = kinds.find(field.full_name());
  return it == kinds.end() ? nullptr : it->second;
}

bool integer_field(const pb::FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool wide_field(const pb::FieldDescriptor& f) {
  return f.cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64 ||
         f.cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT64;
}

std::unique_ptr<pb::Message> parse_as(const pb::Descriptor& type, const Bytes& bytes) {
  std::unique_ptr<pb::Message> m(factory().GetPrototype(&type)->New());
  if (!m->ParseFromString(bytes)) return nullptr;
  return m;
}

namespace {

// Repeated elements looked at: the first three and the last.
std::vector<int> elements(int size) {
  std::vector<int> out;
  for (int i = 0; i < size && i < 3; ++i) out.push_back(i);
  if (size > 3) out.push_back(size - 1);
  return out;
}

}  // namespace

namespace {

// The paths of `m` that `what` asks for: its integer fields, or its message-typed members that
// are present and may be absent (a singular message field, a oneof's message member included).
enum class Wanted { kIntegers, kMembers };

void field_paths(const pb::Message& m, Wanted what, FieldPath& prefix, std::vector<FieldPath>& out,
                 int depth) {
  if (depth > 12) return;
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  const bool any = d.full_name() == "google.protobuf.Any";
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    if (f.is_map()) continue;
    if (integer_field(f)) {
      if (what != Wanted::kIntegers) continue;
      if (f.is_repeated()) {
        for (int e : elements(r.FieldSize(m, &f))) {
          prefix.push_back({&f, e, nullptr});
          out.push_back(prefix);
          prefix.pop_back();
        }
      } else if (r.HasField(m, &f) || f.real_containing_oneof() == nullptr) {
        prefix.push_back({&f, -1, nullptr});
        out.push_back(prefix);
        prefix.pop_back();
      }
      continue;
    }
    if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f.is_repeated()) {
        for (int e : elements(r.FieldSize(m, &f))) {
          prefix.push_back({&f, e, nullptr});
          field_paths(r.GetRepeatedMessage(m, &f, e), what, prefix, out, depth + 1);
          prefix.pop_back();
        }
      } else if (r.HasField(m, &f)) {
        prefix.push_back({&f, -1, nullptr});
        if (what == Wanted::kMembers) out.push_back(prefix);
        field_paths(r.GetMessage(m, &f), what, prefix, out, depth + 1);
        prefix.pop_back();
      }
      continue;
    }
    if (f.cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING || f.is_repeated()) continue;
    const pb::Descriptor* inner = embedded_type(f);
    if (any && f.name() == "value") {
      inner = type_of_url(r.GetString(m, d.FindFieldByName("type_url")));
    }
    if (inner == nullptr || !r.HasField(m, &f)) continue;
    auto sub = parse_as(*inner, r.GetString(m, &f));
    if (!sub) continue;
    prefix.push_back({&f, -1, inner});
    field_paths(*sub, what, prefix, out, depth + 1);
    prefix.pop_back();
  }
}

}  // namespace

void integer_paths(const pb::Message& m, FieldPath& prefix, std::vector<FieldPath>& out,
                   int depth) {
  field_paths(m, Wanted::kIntegers, prefix, out, depth);
}

void member_paths(const pb::Message& m, FieldPath& prefix, std::vector<FieldPath>& out) {
  field_paths(m, Wanted::kMembers, prefix, out, 0);
}

std::string path_text(const FieldPath& path) {
  std::string out;
  for (const Step& s : path) {
    if (!out.empty()) out += '.';
    out += s.field->name();
    if (s.index >= 0) out += "[" + std::to_string(s.index) + "]";
    if (s.embedded != nullptr) out += "{" + s.embedded->name() + "}";
  }
  return out;
}

namespace {

void set_integer(pb::Message& m, const pb::FieldDescriptor& f, int index, uint64_t v) {
  const pb::Reflection& r = *m.GetReflection();
  const bool rep = index >= 0;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      rep ? r.SetRepeatedInt32(&m, &f, index, static_cast<int32_t>(v))
          : r.SetInt32(&m, &f, static_cast<int32_t>(v));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      rep ? r.SetRepeatedInt64(&m, &f, index, static_cast<int64_t>(v))
          : r.SetInt64(&m, &f, static_cast<int64_t>(v));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      rep ? r.SetRepeatedUInt32(&m, &f, index, static_cast<uint32_t>(v))
          : r.SetUInt32(&m, &f, static_cast<uint32_t>(v));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      rep ? r.SetRepeatedUInt64(&m, &f, index, v) : r.SetUInt64(&m, &f, v);
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      rep ? r.SetRepeatedEnumValue(&m, &f, index, static_cast<int>(v))
          : r.SetEnumValue(&m, &f, static_cast<int>(v));
      break;
    default:
      break;
  }
}

// `change` run on the message that holds the path's last field, the messages held in byte
// fields on the way written back.
void change_at(pb::Message& m, std::span<const Step> path,
               const std::function<void(pb::Message&, const Step&)>& change) {
  const Step& s = path.front();
  const pb::Reflection& r = *m.GetReflection();
  if (path.size() == 1) return change(m, s);
  if (s.embedded != nullptr) {
    auto sub = parse_as(*s.embedded, r.GetString(m, s.field));
    change_at(*sub, path.subspan(1), change);
    r.SetString(&m, s.field, sub->SerializeAsString());
    return;
  }
  pb::Message* sub = s.index >= 0 ? r.MutableRepeatedMessage(&m, s.field, s.index)
                                  : r.MutableMessage(&m, s.field);
  change_at(*sub, path.subspan(1), change);
}

}  // namespace

void apply(pb::Message& m, std::span<const Step> path, uint64_t v) {
  change_at(m, path, [v](pb::Message& at, const Step& s) { set_integer(at, *s.field, s.index, v); });
}

void drop(pb::Message& m, std::span<const Step> path) {
  change_at(m, path,
            [](pb::Message& at, const Step& s) { at.GetReflection()->ClearField(&at, s.field); });
}

// The values a field of its width takes: a 32-bit field takes the 32-bit edges (the wider
// values would be the same bits again).
std::vector<uint64_t> values_for(bool wide) {
  std::vector<uint64_t> out;
  for (uint64_t v : kEdges) {
    if (wide || v <= 0xFFFFFFFFull) out.push_back(v);
  }
  return out;
}

}  // namespace boundary
