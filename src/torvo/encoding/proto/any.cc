#include "torvo/encoding/proto/any.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/proto/encodings21.pb.h"
#include "torvo/encoding/proto/wire_check.h"

namespace torvo::encoding {
namespace {

TorvoError decode_error(std::string detail, Location loc) {
  return io_error(IoErrorKind::kInvalidData, "failed to decode Protobuf message: " + detail, loc);
}

// Whether the message or one it holds kept fields its type does not define. Asking allocates
// nothing, where discarding gives every message it visits a store for such fields.
bool holds_unknown_fields(const google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) return true;
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) return true;  // rare here: let the discard walk it
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        if (holds_unknown_fields(reflection->GetRepeatedMessage(message, field, i))) return true;
      }
    } else if (holds_unknown_fields(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

// The type URL of the messages a data file stores, known without their descriptors: the first
// descriptor asked for in a process builds those of its whole .proto file, which costs a small
// file's first write more than writing it.
std::string_view stored_type_url(const google::protobuf::Message& message) {
  if (dynamic_cast<const encodings::ColumnEncoding*>(&message)) return kColumnEncodingTypeUrl;
  if (dynamic_cast<const encodings::ArrayEncoding*>(&message)) return kArrayEncodingTypeUrl;
  if (dynamic_cast<const encodings21::PageLayout*>(&message)) return kPageLayoutTypeUrl;
  return {};
}

}  // namespace

google::protobuf::Any pack_any(const google::protobuf::Message& message) {
  google::protobuf::Any any;
  const std::string_view stored = stored_type_url(message);
  any.set_type_url(stored.empty() ? "/" + message.GetDescriptor()->full_name()
                                  : std::string(stored));
  any.set_value(message.SerializeAsString());
  return any;
}

std::string_view type_name_of_url(std::string_view type_url) {
  const size_t slash = type_url.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view name = type_url.substr(slash + 1);
  if (name.starts_with('.')) return {};
  return name;
}

Result<void> read_message(std::span<const uint8_t> bytes, google::protobuf::Message* out) {
  out->Clear();
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return fail(decode_error(fmt::format("{}: input of {} bytes is too large",
                                         out->GetDescriptor()->name(), bytes.size()),
                             Location::current()));
  }
  // The runtime parse files a known field of another wire type away as unknown (a damaged
  // description would read as one missing that field): the walk refuses it first, and names
  // where any other fault lies.
  TRY(check_wire(bytes, *out->GetDescriptor(), kDecodeRecursionLimit));
  google::protobuf::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kDecodeRecursionLimit);
  // A parse that stops early (bad tag, wrong wire type, overrun, nesting) leaves bytes unread.
  if (!out->MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage() ||
      in.CurrentPosition() != static_cast<int>(bytes.size())) {
    out->Clear();
    return fail(decode_error(fmt::format("{}: malformed, truncated or too deeply nested input",
                                         out->GetDescriptor()->name()),
                             Location::current()));
  }
  return {};
}

Result<void> decode_message(std::span<const uint8_t> bytes, google::protobuf::Message* out) {
  TRY(read_message(bytes, out));
  // Fields a message does not define are skipped, not carried into a re-encoding.
  if (holds_unknown_fields(*out)) out->DiscardUnknownFields();
  return {};
}

namespace {

// The bytes an Any holds when it holds the message named `expected`.
Result<std::span<const uint8_t>> any_value_of(const google::protobuf::Any& any,
                                              std::string_view expected) {
  const std::string_view found = type_name_of_url(any.type_url());
  if (found.empty() || found != expected) {
    return fail(decode_error(
        fmt::format("expected type URL: \"/{}\" (got: \"{}\")", expected, any.type_url()),
        Location::current()));
  }
  const std::string& value = any.value();
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

}  // namespace

Result<void> unpack_any(const google::protobuf::Any& any, google::protobuf::Message* out) {
  TRY_ASSIGN(const std::span<const uint8_t> value,
             any_value_of(any, out->GetDescriptor()->full_name()));
  return decode_message(value, out);
}

std::string encode_as_any(const google::protobuf::Message& message) {
  // The Any's wire form written at once: its type URL (field 1), then the message as its value
  // (field 2), each left out when empty as the Any's own encoding does, with the message encoded
  // once into place rather than into a string the Any copies and encodes again.
  const std::string_view stored = stored_type_url(message);
  const std::string named = stored.empty() ? "/" + message.GetDescriptor()->full_name() : "";
  const std::string_view url = stored.empty() ? std::string_view(named) : stored;
  const size_t value_size = message.ByteSizeLong();
  using google::protobuf::io::CodedOutputStream;
  const auto field_size = [](size_t n) {
    return n == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(n) + n;
  };
  std::string out;
  out.resize(field_size(url.size()) + field_size(value_size));
  auto* at = reinterpret_cast<uint8_t*>(out.data());
  if (!url.empty()) {
    *at++ = 0x0a;
    at = CodedOutputStream::WriteVarint64ToArray(url.size(), at);
    at = std::copy(url.begin(), url.end(), at);
  }
  if (value_size != 0) {
    *at++ = 0x12;
    at = CodedOutputStream::WriteVarint64ToArray(value_size, at);
    message.SerializeWithCachedSizesToArray(at);
  }
  return out;
}

Result<void> decode_from_any(std::span<const uint8_t> bytes, google::protobuf::Message* out) {
  google::protobuf::Any any;
  TRY(decode_message(bytes, &any));
  return unpack_any(any, out);
}

Result<void> read_from_any(std::span<const uint8_t> bytes, std::string_view type_url,
                           google::protobuf::Message* out) {
  google::protobuf::Any any;
  TRY(read_message(bytes, &any));
  TRY_ASSIGN(const std::span<const uint8_t> value, any_value_of(any, type_name_of_url(type_url)));
  return read_message(value, out);
}

}  // namespace torvo::encoding
