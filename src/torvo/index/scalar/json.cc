/*
 * Lets an ordinary scalar index serve one path inside a binary JSON column, by pulling out the
 * values at that path, giving them a single column type and leaving storage and search to a target
 * index. Training runs extract_typed_json, then convert_json_values, then the target plugin's
 * train, and wraps the result in details that hold the path beside the target's own details.
 * Loading and query parsing decode those details, find the target plugin in the registry by its
 * details URL and wrap what it returns. The parser packs the target's search into a JsonQuery and
 * JsonIndex::search unpacks it again, so the two have to change together.
 */
#include "torvo/index/scalar/json.h"

#include <limits>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "platform/jsonb/jsonb.h"
#include "torvo/core/json_text.h"
#include "torvo/core/utf8.h"
#include "torvo/index/inverted/debug_text.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/index/params_json.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/training_data.h"
#include "torvo/index/zoned.h"
#include "torvo/sql/json_decode.h"
#include "torvo/sql/json_functions.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

namespace {

// ---- protocol-buffer wire form ------------------------------------------------------------------

void put_varint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the high bit set while more follow: 300 is
  // written as 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  // Zero skips the loop and still gives one byte, 0x00, so the length of an empty field is written
  // too.
  out.push_back(static_cast<char>(v));
}

// The key is the field number shifted over the three bits of the wire type, 2 for
// length-delimited: field 1 gives 0x0A and field 2 gives 0x12.
void put_bytes(std::string& out, uint32_t field, std::string_view bytes) {
  put_varint(out, (uint64_t{field} << 3) | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Walks a message front to back without copying it. pos_ moves only after a bounds check and so
// never passes the end, which is why `bytes_.size() - pos_` can't wrap below zero. The views it
// returns point into the caller's buffer and are good only as long as that buffer lives.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }

  Result<uint64_t> varint() {
    uint64_t v = 0;
    // Shifts run 0, 7, up to 63, so at most ten bytes are read; a tenth byte that still has its
    // high bit set ends in the error below.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) return fail("truncated varint");
      const auto byte = static_cast<uint8_t>(bytes_[pos_++]);
      v |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return fail("varint longer than ten bytes");
  }
  Result<std::string_view> length_delimited() {
    TRY_ASSIGN(uint64_t n, varint());
    // The length is compared with the bytes left, not added to pos_: a length near the top of
    // uint64_t would overflow the sum and pass the check.
    if (n > bytes_.size() - pos_) return fail("length past the end of the message");
    auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Moves past a field the caller doesn't want, using only its wire type, so unknown fields don't
  // stop the walk. Types 1 and 5 have a fixed width of eight and four bytes; the group types 3 and
  // 4 are refused with the rest.
  Result<void> skip(uint32_t wire_type) {
    switch (wire_type) {
      case 0:
        TRY(varint());
        return {};
      case 1:
        return advance(8);
      case 2:
        TRY(length_delimited());
        return {};
      case 5:
        return advance(4);
      default:
        return fail(fmt::format("invalid wire type {}", wire_type));
    }
  }

 private:
  Result<void> advance(size_t n) {
    if (n > bytes_.size() - pos_) return fail("truncated fixed-width field");
    pos_ += n;
    return {};
  }
  static std::unexpected<TorvoError> fail(std::string_view what) {
    return std::unexpected(
        TorvoError::io(fmt::format("failed to decode Protobuf message: {}", what)));
  }
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Fields 1 and 2 as length-delimited texts; other fields skipped.
Result<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>> two_fields(
    std::string_view bytes) {
  WireReader reader(bytes);
  std::pair<std::optional<std::string_view>, std::optional<std::string_view>> out;
  // A field given twice keeps its last value, and field 1 or 2 with another wire type is skipped
  // as if unknown. The views in the result borrow from `bytes`.
  while (!reader.done()) {
    TRY_ASSIGN(uint64_t tag, reader.varint());
    const auto field = tag >> 3;
    const auto wire_type = static_cast<uint32_t>(tag & 7);
    if ((field == 1 || field == 2) && wire_type == 2) {
      TRY_ASSIGN(auto value, reader.length_delimited());
      (field == 1 ? out.first : out.second) = value;
    } else {
      TRY(reader.skip(wire_type));
    }
  }
  return out;
}

// Every length-delimited occurrence of field `number`, one after another; none when it is absent.
// A message field given twice is merged, which for messages of plain fields is the parse of
// the occurrences joined.
Result<std::optional<std::string>> joined_field(std::string_view bytes, uint64_t number) {
  WireReader reader(bytes);
  std::optional<std::string> out;
  while (!reader.done()) {
    TRY_ASSIGN(uint64_t tag, reader.varint());
    const auto wire_type = static_cast<uint32_t>(tag & 7);
    if (tag >> 3 == number && wire_type == 2) {
      TRY_ASSIGN(auto value, reader.length_delimited());
      // An occurrence of zero length still turns the empty optional into an empty string, which is
      // how a field that is present but empty stays apart from one that is absent.
      out = out.value_or("").append(value);
    } else {
      TRY(reader.skip(wire_type));
    }
  }
  return out;
}

// One error for whatever has to be there and isn't: the registry, the target details, or a needed
// input column.
TorvoError missing_value() { return TorvoError::internal("Expected option to have value"); }

// ---- conversion of extracted values -------------------------------------------------------------

std::expected<jsonb::Value, std::string> read_value(std::string_view bytes) {
  // The value makes a round trip through JSON text, so anything the text can't carry exactly has
  // to be read from the bytes themselves; whole_decimal, stored_double and special_double are
  // there for that. Bytes that fail validation are never turned into text here.
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!jsonb::is_valid_binary_json(raw)) return std::unexpected("invalid binary JSON");
  auto value = jsonb::parse_json_text(jsonb::binary_json_to_text(raw));
  if (!value) return std::unexpected(value.error().to_string());
  return *value;
}

// A stored decimal that is a whole number within the Int64 range, read from its digits. Its text
// holds the nearest double, which for 9007199254740993 would put 9007199254740992 in the index.
std::optional<int64_t> whole_decimal(std::string_view bytes) {
  namespace json = sql::json;
  // A scalar is laid out as a four-byte header, a four-byte entry and then the payload from offset
  // 8, so nine bytes are the least that can hold a payload byte.
  if (bytes.size() < 9 || (json::get_u32(bytes, 0) & json::kKindMask) != json::kScalarKind) {
    return std::nullopt;
  }
  const uint32_t entry = json::get_u32(bytes, 4);
  // The low bits of the entry give the payload's length. If they claim more than is there, substr
  // cuts the view at the end of the bytes.
  const std::string_view payload = bytes.substr(8, entry & json::kLengthMask);
  // Bits 28 to 30 of the entry must say number, and the first payload byte must be 0x70 before the
  // payload is handed to the decimal decoder.
  if (((entry >> 28) & 0x7) != 2 || payload.empty() || static_cast<uint8_t>(payload[0]) != 0x70) {
    return std::nullopt;
  }
  auto decimal = json::decode_decimal(payload);
  // A fraction or a number outside the Int64 range gives no value, and the caller goes on to judge
  // the parsed text instead.
  return decimal ? json::decimal_whole_int64(*decimal) : std::nullopt;
}

// Whether the bytes are a scalar number stored as a double. The extraction tags a whole one
// (1.0, 1e2, -0.0) as reading as an integer, which it does in SQL, but the Int64 conversion
// takes only integers and whole decimals: typed by that tag the column could not be converted
// at its very first value. Such a number types the column as any other number, Float64.
bool stored_double(std::string_view bytes) {
  namespace json = sql::json;
  if (bytes.size() < 9 || (json::get_u32(bytes, 0) & json::kKindMask) != json::kScalarKind) {
    return false;
  }
  const uint32_t entry = json::get_u32(bytes, 4);
  // The length test makes sure that byte 8 belongs to the payload and isn't just a byte that
  // follows an empty one.
  return ((entry >> 28) & 0x7) == 2 && (entry & json::kLengthMask) >= 1 &&
         static_cast<uint8_t>(bytes[8]) == 0x60;
}

// A stored scalar NaN or infinity (JSON text such as 1e400 is stored so), read from its tag: its
// text form is null, which would turn a float the column holds into a refusal.
std::optional<double> special_double(std::string_view bytes) {
  namespace json = sql::json;
  // These values are a lone tag byte with no digits after it, so the total size must be exactly 9
  // and the entry's length exactly 1. An ordinary double is longer and is left to read_value.
  if (bytes.size() != 9 || (json::get_u32(bytes, 0) & json::kKindMask) != json::kScalarKind) {
    return std::nullopt;
  }
  const uint32_t entry = json::get_u32(bytes, 4);
  if (((entry >> 28) & 0x7) != 2 || (entry & json::kLengthMask) != 1) return std::nullopt;
  switch (static_cast<uint8_t>(bytes[8])) {
    case 0x10:
      return std::numeric_limits<double>::quiet_NaN();
    case 0x20:
      return std::numeric_limits<double>::infinity();
    case 0x30:
      return -std::numeric_limits<double>::infinity();
    default:
      return std::nullopt;
  }
}

// Words for error messages only. Int64, UInt64 and double all fall to the default, since the
// reader of the message needs to know just that a number was found.
std::string_view kind_name(jsonb::Value::Kind kind) {
  switch (kind) {
    case jsonb::Value::Kind::kNull:
      return "null";
    case jsonb::Value::Kind::kBool:
      return "boolean";
    case jsonb::Value::Kind::kString:
      return "string";
    case jsonb::Value::Kind::kArray:
      return "array";
    case jsonb::Value::Kind::kObject:
      return "object";
    default:
      return "number";
  }
}

// Turns stored JSON values into one typed array. The column must already be a LargeBinaryArray,
// which convert_json_values checks before the call. Null rows stay null, because the output starts
// as empty optionals and such rows are passed over. In the strict types a single value that
// doesn't fit fails the whole column instead of becoming null.
Result<arrow::ArrayRef> convert_column(const arrow::ArrayRef& column, const arrow::DataType& type) {
  const auto& values = column->as<arrow::LargeBinaryArray>();
  const int64_t n = values.length();
  // The row reported is the position within this batch's column, not a row id and not a position
  // in the whole stream.
  auto fail = [](std::string_view what, int64_t row, const std::string& text) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("Failed to deserialize JSONB to {} at index {}: {}", what, row, text)));
  };
  auto wrong = [](const jsonb::Value& v, std::string_view want) {
    return fmt::format("expected {}, found {}", want, kind_name(v.kind()));
  };
  switch (type.id()) {
    case arrow::TypeId::kBoolean: {
      std::vector<std::optional<bool>> out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        if (values.is_null(i)) continue;
        auto v = read_value(values.value(i));
        if (!v) return fail("bool", i, v.error());
        if (v->kind() != jsonb::Value::Kind::kBool) return fail("bool", i, wrong(*v, "a boolean"));
        out[static_cast<size_t>(i)] = v->as_bool();
      }
      return arrow::BooleanArray::from(out);
    }
    case arrow::TypeId::kInt64: {
      std::vector<std::optional<int64_t>> out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        if (values.is_null(i)) continue;
        auto v = read_value(values.value(i));
        if (!v) return fail("i64", i, v.error());
        // Tried ahead of the parsed kinds because the parsed number has already been rounded. It
        // comes after read_value so that malformed bytes are reported before their header is
        // picked apart.
        if (auto whole = whole_decimal(values.value(i))) {
          out[static_cast<size_t>(i)] = *whole;
        } else if (v->kind() == jsonb::Value::Kind::kInt64) {
          // Integers parsed as signed or unsigned are both taken, the unsigned ones only up to
          // 9223372036854775807; one more than that is refused instead of wrapping to a negative
          // number.
          out[static_cast<size_t>(i)] = v->as_int64();
        } else if (v->kind() == jsonb::Value::Kind::kUInt64 &&
                   v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
          out[static_cast<size_t>(i)] = static_cast<int64_t>(v->as_uint64());
        } else {
          // A value such as 1.5 ends here, even when the column was typed Int64 by an earlier row
          // holding 1.
          return fail("i64", i, wrong(*v, "a signed 64-bit integer"));
        }
      }
      return arrow::Int64Array::from(out);
    }
    case arrow::TypeId::kFloat64: {
      std::vector<std::optional<double>> out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        if (values.is_null(i)) continue;
        // Has to come before read_value: the null it would get from the text has no numeric kind
        // and would fall into the default case below.
        if (auto special = special_double(values.value(i))) {
          out[static_cast<size_t>(i)] = *special;
          continue;
        }
        auto v = read_value(values.value(i));
        if (!v) return fail("f64", i, v.error());
        switch (v->kind()) {
          case jsonb::Value::Kind::kInt64:
            // Integers beyond 2^53 may lose their last digits here: 9007199254740993 becomes
            // 9007199254740992. A Float64 column can't hold them more exactly.
            out[static_cast<size_t>(i)] = static_cast<double>(v->as_int64());
            break;
          case jsonb::Value::Kind::kUInt64:
            out[static_cast<size_t>(i)] = static_cast<double>(v->as_uint64());
            break;
          case jsonb::Value::Kind::kDouble:
            out[static_cast<size_t>(i)] = v->as_double();
            break;
          default:
            return fail("f64", i, wrong(*v, "a number"));
        }
      }
      return arrow::Float64Array::from(out);
    }
    case arrow::TypeId::kUtf8: {
      // `out` holds views into these strings. The vector gets its full size at once and never
      // grows, since growing would move the string objects, and with them the characters of short
      // strings kept inside the object.
      std::vector<std::string> texts(static_cast<size_t>(n));
      std::vector<std::optional<std::string_view>> out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        if (values.is_null(i)) continue;
        auto bytes = values.value(i);
        auto v = read_value(bytes);
        auto& text = texts[static_cast<size_t>(i)];
        // No kind of value is refused in a text column. A string goes in without its JSON quotes
        // and anything else as its JSON text, so the number 12 and the string "12" both become the
        // text 12.
        if (v && v->kind() == jsonb::Value::Kind::kString) {
          text = v->as_string();
        } else {
          text = jsonb::binary_json_to_text(
              {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        }
        out[static_cast<size_t>(i)] = text;
      }
      return arrow::StringArray::from(out);
    }
    // Arrays and objects are indexed by their stored bytes, so the same array is handed back with
    // nothing to convert.
    case arrow::TypeId::kLargeBinary:
      return column;
    default:
      return std::unexpected(
          TorvoError::invalid_input("Unsupported target type: " + type.to_string()));
  }
}

// ---- the plugin ---------------------------------------------------------------------------------

using JsonIndexParameters = JsonIndexParameterText;

// Carries the parsed parameters from new_training_request to train. The criteria are the target's
// own, so the data arrives in the order and with the row columns that the target asks for.
struct JsonTrainingRequest final : TrainingRequest {
  TrainingCriteria criteria() const override { return target_request->criteria(); }
  JsonIndexParameters params;
  std::unique_ptr<TrainingRequest> target_request;
};

// Keeps no index data of its own. The target plugin is looked up in the registry on each call: by
// type name when training, when only the parameters are known, and by details URL afterwards.
class JsonIndexPlugin final : public ScalarIndexPlugin {
 public:
  std::string debug_name() const override { return "JsonIndexPlugin"; }

  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string& params, const arrow::Field& field) const override {
    const auto id = field.type().id();
    if (id != arrow::TypeId::kBinary && id != arrow::TypeId::kLargeBinary) {
      return std::unexpected(TorvoError::invalid_input(
          "A JSON index can only be created on a Binary or LargeBinary field."));
    }
    TRY_ASSIGN(auto parsed, parse_json_index_parameters(params));
    // The path is kept with the index's details and written back into its parameters' JSON.
    TRY(check_utf8_text(parsed.path, "JSON index path"));
    TRY_ASSIGN(auto registry, attached_registry());
    TRY_ASSIGN(auto target, registry->get_by_name(parsed.target_index_type));
    // The type of the values isn't known until the data is read, so a nullable Utf8 field stands
    // in for it. This request serves to check the target's parameters and to supply its criteria;
    // train builds a second one with the real type.
    TRY_ASSIGN(auto target_request,
               target->new_training_request(parsed.target_index_parameters.value_or("{}"),
                                            arrow::Field("", arrow::DataType::utf8(), true)));
    auto request = std::make_unique<JsonTrainingRequest>();
    request->params = std::move(parsed);
    request->target_request = std::move(target_request);
    return std::unique_ptr<TrainingRequest>(std::move(request));
  }

  Result<IndexBuildResult> train(
      BatchStream& data, IndexStore& store, const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragments,
      const std::shared_ptr<IndexBuildProgress>& progress) const override {
    // The path and the target's parameters live only in this plugin's own request type, so a
    // request made by another plugin can't be used.
    const auto* r = dynamic_cast<const JsonTrainingRequest*>(&request);
    if (r == nullptr) {
      return std::unexpected(TorvoError::invalid_input(
          "must provide training request created by new_training_request"));
    }
    TRY_ASSIGN(auto extracted, extract_typed_json(data, r->params.path));
    TRY_ASSIGN(auto converted, convert_json_values(extracted));
    TRY_ASSIGN(auto registry, attached_registry());
    TRY_ASSIGN(auto target, registry->get_by_name(r->params.target_index_type));
    // Made anew, since the request kept in `r` was built for a Utf8 field and the extracted values
    // may be, say, Int64.
    TRY_ASSIGN(auto target_request,
               target->new_training_request(r->params.target_index_parameters.value_or("{}"),
                                            arrow::Field("", extracted.value_type, true)));
    // The schema is taken before the batches are moved into the stream. front() has an element to
    // give, because convert_json_values returns an error when there are no batches.
    auto schema = converted.front().schema();
    auto stream = query::exec::MemoryStream::make(std::move(schema), std::move(converted));
    TRY_ASSIGN(auto built, target->train(*stream, store, *target_request, fragments, progress));
    return wrap_json_result(r->params.path, std::move(built), store);
  }

  std::string_view name() const override { return "Json"; }
  bool is_exact() const override { return true; }
  uint32_t version() const override { return 0; }

  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails& details) const override {
    // Details this build can't read leave the index out of the plan.
    auto registry = attached_registry();
    // Each failure on this path returns a null parser, where load_index reports an error for the
    // same cause: a query can still be answered without the index, but a load that was asked for
    // can't be.
    if (!registry) return nullptr;
    auto decoded = JsonIndexDetails::decode(details.value);
    if (!decoded || !decoded->target_details) return nullptr;
    auto target = (*registry)->get_by_details_url(*decoded->target_details);
    if (!target) return nullptr;
    auto parser = (*target)->new_query_parser(index_name, *decoded->target_details);
    if (!parser) return nullptr;
    return std::make_shared<JsonQueryParser>(decoded->path, std::move(parser));
  }

  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails& details,
                                    const TorvoCache& cache) const override {
    TRY_ASSIGN(auto registry, attached_registry());
    TRY_ASSIGN(auto decoded, JsonIndexDetails::decode(details.value));
    if (!decoded.target_details) return std::unexpected(missing_value());
    TRY_ASSIGN(auto target, registry->get_by_details_url(*decoded.target_details));
    TRY_ASSIGN(auto index, target->load_index(std::move(store), *decoded.target_details, cache));
    // Ties the loaded target to its path. The path is needed again in JsonIndex::update, to pull
    // the same values out of new documents.
    return std::make_shared<JsonIndex>(std::move(index), std::move(decoded.path));
  }

  void set_registry(std::shared_ptr<const IndexPluginRegistry> registry) override {
    std::lock_guard lock(mu_);
    // The shared handle is let go when the call returns, and the member keeps only the weak one.
    // The caller must keep the registry alive for as long as the plugin is used.
    registry_ = registry;
  }

  Result<std::string> details_json(const IndexDetails& details) const override {
    TRY_ASSIGN(auto registry, attached_registry());
    TRY_ASSIGN(auto decoded, JsonIndexDetails::decode(details.value));
    if (!decoded.target_details) return std::unexpected(missing_value());
    TRY_ASSIGN(auto target, registry->get_by_details_url(*decoded.target_details));
    TRY_ASSIGN(auto target_text, target->details_json(*decoded.target_details));
    // With exceptions switched off the parser returns a discarded value for bad text, which the
    // next check turns into an error that quotes the text.
    auto target_json = nlohmann::json::parse(target_text, nullptr, false);
    if (target_json.is_discarded()) {
      return std::unexpected(TorvoError::internal("target details are not JSON: " + target_text));
    }
    // A description: a stored path that is not UTF-8 is shown with U+FFFD, not refused.
    return display_json_text(
        nlohmann::json{{"path", decoded.path}, {"target_details", target_json}});
  }

 private:
  // The registry owns this plugin, so only a weak handle is kept: a shared one would keep both
  // alive forever.
  Result<std::shared_ptr<const IndexPluginRegistry>> attached_registry() const {
    // Returns a shared handle, so the registry can't go away while the caller works with it, even
    // though the lock is released on return. Before set_registry is called, or after the registry
    // is gone, the weak handle yields nothing and this is an error.
    std::lock_guard lock(mu_);
    auto registry = registry_.lock();
    if (!registry) return std::unexpected(missing_value());
    return registry;
  }

  mutable std::mutex mu_;  // guards registry_; held only to copy or replace it
  std::weak_ptr<const IndexPluginRegistry> registry_;
};

}  // namespace

// ---- details ------------------------------------------------------------------------------------

std::string JsonIndexDetails::encode() const {
  // Empty strings are left out, as proto3 does with default values. The path $.a alone gives the
  // bytes 0A 03 24 2E 61.
  std::string out;
  if (!path.empty()) put_bytes(out, 1, path);
  if (target_details) {
    // The nested message is built first because its length has to be written ahead of it. It is
    // written even when both parts are empty, as field 2 with length 0, so decode can tell empty
    // target details from none.
    std::string any;
    if (!target_details->type_url.empty()) put_bytes(any, 1, target_details->type_url);
    if (!target_details->value.empty()) put_bytes(any, 2, target_details->value);
    put_bytes(out, 2, any);
  }
  return out;
}

// The schema that decode checks bytes against. Its field numbers and types must match what encode
// writes and what two_fields and joined_field look for. It is built on the first call and kept for
// the life of the program; initialization of a local static runs once even when threads race to
// it.
const google::protobuf::Descriptor& JsonIndexDetails::message_type() {
  static const google::protobuf::Descriptor& type = encoding::described_type(
      R"(name: "torvo/index/json_index_details.proto" package: "torvo.index.pb" syntax: "proto3"
         dependency: "google/protobuf/any.proto"
         message_type {
           name: "JsonIndexDetails"
           field { name: "path" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
           field { name: "target_details" number: 2 type: TYPE_MESSAGE label: LABEL_OPTIONAL
                   type_name: ".google.protobuf.Any" }
         })",
      "torvo.index.pb.JsonIndexDetails");
  return type;
}

Result<JsonIndexDetails> JsonIndexDetails::decode(std::string_view bytes) {
  // The walk below skips what it does not take: a path or target sent with another wire type
  // would read as absent, so the wire walk refuses such bytes first.
  TRY(encoding::check_wire(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), message_type()));
  // Only the path is taken from this result. Its second member would hold just the last occurrence
  // of the target details, so those are read again by joined_field.
  TRY_ASSIGN(auto fields, two_fields(bytes));
  // The target's details given more than once are merged, as the library reads them.
  TRY_ASSIGN(auto target, joined_field(bytes, 2));
  JsonIndexDetails out;
  if (fields.first) out.path = std::string(*fields.first);
  // Details without a target still decode; it is up to the callers to refuse them, since each
  // needs the target to go on.
  if (target) {
    TRY_ASSIGN(auto any, two_fields(*target));
    // A type URL or value missing from the nested message reads as empty, the reverse of encode
    // leaving empty ones out.
    out.target_details =
        IndexDetails{std::string(any.first.value_or("")), std::string(any.second.value_or(""))};
  }
  return out;
}

// ---- query and parser ---------------------------------------------------------------------------

std::string JsonQuery::debug_string() const {
  return fmt::format("JsonQuery {{ target_query: {}, path: {} }}", target_query_->debug_string(),
                     quoted_debug_text(path_));
}

std::string JsonQuery::format_for_column(const std::string& column) const {
  return "Json(" + target_query_->format_for_column(column) + "->" + path_ + ")";
}

query::ExprRef JsonQuery::to_sql_expr(const std::string&) const {
  return query::lit(query::ScalarValue::boolean(std::nullopt));
}

// The path is part of the identity: the same target query on $.a and on $.b asks about different
// values and must not compare equal.
bool JsonQuery::query_equals(const ScalarQuery& other) const {
  const auto* o = dynamic_cast<const JsonQuery*>(&other);
  return o != nullptr && o->path_ == path_ && target_query_->query_equals(*o->target_query_);
}

std::string JsonQueryParser::debug_string() const {
  return fmt::format("JsonQueryParser {{ path: {:?}, target_parser: {} }}", path_,
                     target_parser_->debug_string());
}

std::optional<IndexedFilter> JsonQueryParser::wrap(std::optional<IndexedFilter> answer) const {
  // No answer, or one with only a residual filter, has no search to wrap and passes through as it
  // is.
  if (!answer || !answer->index_expr) return answer;
  const auto* search = std::get_if<ScalarIndexSearch>(&answer->index_expr->node);
  // Target parsers answer with one search; a combination can't be told apart per leaf here.
  if (search == nullptr) return std::nullopt;
  // Copying the whole search keeps its other members as the target parser set them; only the query
  // is replaced. The residual filter is carried over as well, since dropping it would lose
  // conditions that the index doesn't check.
  ScalarIndexSearch wrapped = *search;
  wrapped.query = std::make_shared<const JsonQuery>(search->query, path_);
  return IndexedFilter{std::make_shared<const ScalarIndexExpr>(ScalarIndexExpr{std::move(wrapped)}),
                       answer->residual_filter};
}

// Like the other parse methods below, this lets the target decide what it can answer and passes
// the result through wrap. A parse method that returned the target's answer unwrapped would
// produce a query that JsonIndex::search refuses.
std::optional<IndexedFilter> JsonQueryParser::parse_range(const std::string& column,
                                                          const RangeBound& lower,
                                                          const RangeBound& upper) const {
  return wrap(target_parser_->parse_range(column, lower, upper));
}
std::optional<IndexedFilter> JsonQueryParser::parse_in_list(
    const std::string& column, const std::vector<query::ScalarValue>& values) const {
  return wrap(target_parser_->parse_in_list(column, values));
}
std::optional<IndexedFilter> JsonQueryParser::parse_is_bool(const std::string& column,
                                                            bool value) const {
  return wrap(target_parser_->parse_is_bool(column, value));
}
std::optional<IndexedFilter> JsonQueryParser::parse_is_null(const std::string& column) const {
  return wrap(target_parser_->parse_is_null(column));
}
std::optional<IndexedFilter> JsonQueryParser::parse_comparison(const std::string& column,
                                                               const query::ScalarValue& value,
                                                               query::Operator op) const {
  return wrap(target_parser_->parse_comparison(column, value, op));
}
std::optional<IndexedFilter> JsonQueryParser::parse_function(
    const std::string& column, const arrow::DataType& data_type,
    const query::ScalarFunction& call) const {
  return wrap(target_parser_->parse_function(column, data_type, call));
}

// Decides whether an expression reads exactly the values this index holds. The result is the type
// the call yields, which is the type its comparison will use; an empty result leaves the
// expression to be evaluated without this index.
std::optional<arrow::DataType> JsonQueryParser::resolve_reference(const query::Expr& expr,
                                                                  const arrow::DataType&) const {
  const auto* call = expr.as<query::ScalarFunction>();
  if (call == nullptr || call->args.size() != 2) return std::nullopt;
  // The key must be a non-null Utf8 literal. One computed per row could name a different member
  // each time, and the index covers a single path.
  const auto* path = query::unalias(call->args[1])->as<query::Literal>();
  if (path == nullptr || path->value.is_null() ||
      path->value.data_type().id() != arrow::TypeId::kUtf8) {
    return std::nullopt;
  }
  const std::string_view name = call->func->name();
  const std::string_view text = path->value.bytes();
  // json_extract gives the JSON text of the value (a string quoted, a number as digits), while
  // the target holds the typed values themselves: answered by the target it would miss rows or
  // compare text with numbers, so it is left to the scan.
  if (name == "json_extract") return std::nullopt;
  // The json_get_* functions take a key, not a path: the key k of a top-level member reads what
  // the path "$.k" selects. A key equal to the path text names another member, and a numeric key
  // may pick an array element, so neither is answered by the index.
  const bool plain_key =
      !text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_') &&
      std::all_of(text.begin(), text.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  // With the index on $.age the key age matches. An index on a nested path such as $.a.b is never
  // matched, because a key with a dot in it is not a plain key.
  if (!plain_key || path_ != "$." + std::string(text)) return std::nullopt;
  // The type follows from the function alone and may differ from what the index holds. That is not
  // refused here; JsonIndex::search compares the two types and falls back to candidate rows.
  if (name == "json_get_string") return arrow::DataType::utf8();
  if (name == "json_get_int") return arrow::DataType::int64();
  if (name == "json_get_bool") return arrow::DataType::boolean();
  if (name == "json_get_float") return arrow::DataType::float64();
  return std::nullopt;
}

// ---- extraction ---------------------------------------------------------------------------------

namespace {

// The positions of the row-identifier columns a batch carries: `_rowid` and `_rowaddr`, in that
// order, whichever are there. The zone-based targets train from row addresses and ask for no
// row ids, so either one alone is enough; a batch with neither can't be indexed.
std::vector<size_t> row_identifier_columns(const arrow::Schema& schema) {
  std::vector<size_t> out;
  for (auto name : {kRowIdColumn, kRowAddrColumn}) {
    if (auto i = schema.index_of(name)) out.push_back(*i);
  }
  return out;
}

}  // namespace

Result<ExtractedJson> extract_typed_json(BatchStream& input, const std::string& path) {
  // The schema is checked before any data is read, so a stream without the needed columns fails
  // early even if it has no batches.
  const auto schema = input.schema();
  if (!schema || !schema->index_of(kValueColumn) || row_identifier_columns(*schema).empty()) {
    return std::unexpected(missing_value());
  }
  const auto udf = sql::json_extract_with_type_udf();
  ExtractedJson out;
  std::optional<arrow::DataType> chosen;
  arrow::SchemaRef out_schema;
  while (true) {
    auto item = input.next();
    if (!item) return std::unexpected(sql::from_query_error(item.error()));
    if (!*item) break;
    const arrow::RecordBatch& batch = **item;
    auto v = batch.schema()->index_of(kValueColumn);
    // Column positions are looked up in each batch's own schema and not carried over from the
    // stream's schema.
    const auto ids = row_identifier_columns(*batch.schema());
    if (!v || ids.empty()) return std::unexpected(missing_value());
    const std::vector<query::ColumnarValue> args = {batch.column(*v),
                                                    query::ScalarValue::utf8(path)};
    auto result = udf->invoke(args, batch.num_rows());
    if (!result) return std::unexpected(sql::from_query_error(result.error()));
    auto array = query::to_array(*result, batch.num_rows());
    if (!array) return std::unexpected(sql::from_query_error(array.error()));
    std::vector<arrow::ArrayRef> columns = {*array};
    for (size_t id : ids) columns.push_back(batch.column(id));
    // The schema is made from the first batch and shared by all output batches, so later batches
    // must bring the same row-identifier columns.
    if (!out_schema) {
      std::vector<arrow::Field> fields = {arrow::Field("json_result", (*array)->type(), true)};
      for (size_t id : ids) fields.push_back(batch.schema()->field(id));
      out_schema = arrow::Schema::make(std::move(fields));
    }
    TRY_ASSIGN(auto extracted, arrow::RecordBatch::make(out_schema, std::move(columns)));
    // The first row with a deciding tag types the whole stream, and later rows and batches are no
    // longer looked at. Tags of null, 0, 3, 4 choose Float64 from the third row; the text in the
    // fourth then makes convert_column fail.
    if (!chosen) {
      const auto* result_struct = (*array)->try_as<arrow::StructArray>();
      auto tags_ref = result_struct ? result_struct->field_by_name("type_tag") : nullptr;
      const auto* tags = tags_ref ? tags_ref->try_as<arrow::UInt8Array>() : nullptr;
      auto values_ref = result_struct ? result_struct->field_by_name("value") : nullptr;
      const auto* values = values_ref ? values_ref->try_as<arrow::LargeBinaryArray>() : nullptr;
      for (int64_t i = 0; tags != nullptr && i < tags->length() && !chosen; ++i) {
        if (tags->is_null(i)) continue;
        switch (tags->value(i)) {
          // Tag 0 decides nothing; the search goes on with the next row.
          case 0:
            break;
          case 1:
            chosen = arrow::DataType::boolean();
            break;
          case 2:
            // An integer tag alone isn't enough: the stored bytes are looked at too, so a first
            // value of 1.0 chooses Float64 and a first value of 1 chooses Int64.
            chosen = values != nullptr && !values->is_null(i) && stored_double(values->value(i))
                         ? arrow::DataType::float64()
                         : arrow::DataType::int64();
            break;
          case 3:
            chosen = arrow::DataType::float64();
            break;
          case 4:
            chosen = arrow::DataType::utf8();
            break;
          case 5:
          case 6:
            chosen = arrow::DataType::large_binary();
            break;
          default:
            return std::unexpected(
                TorvoError::invalid_input(fmt::format("Invalid type tag: {}", tags->value(i))));
        }
      }
    }
    // All batches are kept until the stream ends, because the row that decides the type may come
    // in the last one. Memory use therefore grows with the whole input.
    out.batches.push_back(std::move(extracted));
  }
  if (out.batches.empty()) {
    return std::unexpected(TorvoError::invalid_input("No batches in stream"));
  }
  // Documents were read, but none had a deciding value at the path. The column is then typed as
  // text, unlike a stream without batches, which is an error.
  out.value_type = chosen.value_or(arrow::DataType::utf8());
  return out;
}

// Second half of the preparation: applies the one type chosen for the stream to every batch and
// replaces the struct column by plain values under kValueColumn, the form in which the target
// indexes are trained. It also serves update, which may have put another type into `extracted`.
Result<std::vector<arrow::RecordBatch>> convert_json_values(const ExtractedJson& extracted) {
  std::vector<arrow::RecordBatch> out;
  arrow::SchemaRef schema;
  for (const auto& batch : extracted.batches) {
    auto column = batch.schema()->index_of("json_result");
    if (!column) return std::unexpected(TorvoError::invalid_input("Missing json_result column"));
    const auto* result = batch.column(*column)->try_as<arrow::StructArray>();
    if (result == nullptr) {
      return std::unexpected(TorvoError::invalid_input("json_result is not a struct"));
    }
    auto value = result->field_by_name("value");
    if (!value) return std::unexpected(TorvoError::invalid_input("Missing value column in struct"));
    if (value->try_as<arrow::LargeBinaryArray>() == nullptr) {
      return std::unexpected(TorvoError::invalid_input("value is not LargeBinary"));
    }
    TRY_ASSIGN(auto converted, convert_column(value, extracted.value_type));
    const auto ids = row_identifier_columns(*batch.schema());
    if (ids.empty()) return std::unexpected(TorvoError::invalid_input("Missing row_id column"));
    // The order here, values first and then the identifiers, must be the order in which the fields
    // are listed below.
    std::vector<arrow::ArrayRef> columns = {converted};
    for (size_t id : ids) columns.push_back(batch.column(id));
    if (!schema) {
      std::vector<arrow::Field> fields = {
          arrow::Field(std::string(kValueColumn), extracted.value_type, true)};
      for (size_t id : ids) {
        // Identifier fields keep their name but are declared as non-null uint64, whatever the
        // input's schema said about them.
        fields.emplace_back(batch.schema()->field(id).name(), arrow::DataType::uint64(), false);
      }
      schema = arrow::Schema::make(std::move(fields));
    }
    TRY_ASSIGN(auto made, arrow::RecordBatch::make(schema, std::move(columns)));
    out.push_back(std::move(made));
  }
  if (out.empty()) return std::unexpected(TorvoError::invalid_input("No batches to convert"));
  return out;
}

// ---- index --------------------------------------------------------------------------------------

namespace {

// The type of the values a comparison names, when it names one.
std::optional<arrow::DataType> compared_type(const ScalarQuery& query) {
  const auto* sargable = dynamic_cast<const SargableQuery*>(&query);
  // Queries of other kinds name no type to compare, and search then passes them to the target
  // unchanged.
  if (sargable == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& q) -> std::optional<arrow::DataType> {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, SargableQuery::Range>) {
          // One bound is enough to tell the type, the lower one first. A range open at both ends
          // gives none, and neither does a null check, which reaches the last return.
          if (q.lower.bounded()) return q.lower.value.data_type();
          if (q.upper.bounded()) return q.upper.value.data_type();
        } else if constexpr (std::is_same_v<T, SargableQuery::IsIn>) {
          // Only the first value is looked at, so a list is taken to have one type throughout.
          if (!q.values.empty()) return q.values.front().data_type();
        } else if constexpr (std::is_same_v<T, SargableQuery::Equals> ||
                             std::is_same_v<T, SargableQuery::LikePrefix>) {
          return q.value.data_type();
        }
        return std::nullopt;
      },
      sargable->variant());
}

}  // namespace

// Unwraps the target query and runs it on the target, after checking that both sides speak of the
// same type. The path in the query is not compared with path_.
Result<SearchResult> JsonIndex::search(const ScalarQuery& query, IndexSearchMetrics* metrics) {
  const auto* q = dynamic_cast<const JsonQuery*>(&query);
  if (q == nullptr) {
    return std::unexpected(TorvoError::internal("a JSON index answers only JSON queries"));
  }
  // Only the B-tree and bitmap indexes tell their value type here. For any other target this stays
  // empty and the type check is passed over.
  std::optional<arrow::DataType> held;
  if (const auto* btree = dynamic_cast<const BTreeIndex*>(target_index_.get())) {
    held = btree->data_type();
  } else if (const auto* bitmap = dynamic_cast<const BitmapIndex*>(target_index_.get())) {
    held = bitmap->value_type();
  }
  const auto compared = compared_type(*q->target_query());
  // For example, a first document with the string "12" makes the index hold text, while
  // json_get_int compares with an Int64. Text order would put "9" after "10", so asking the index
  // directly would give wrong rows.
  if (held && compared && *held != *compared) {
    // The first document with a value at the path typed what the index holds (text when none
    // had one), and the filter reads the values as another type: the index can't compare
    // them. Every row it holds may match, and the filter decides.
    TRY_ASSIGN(auto present, target_index_->search(
                                 *SargableQuery::range(RangeBound::unbounded(),
                                                       RangeBound::unbounded()),
                                 metrics));
    // The open range finds the rows with a value and this search the rows without one. Both are
    // needed, because a row left out of the result would never reach the filter.
    TRY_ASSIGN(auto absent,
               target_index_->search(SargableQuery(SargableQuery::IsNull{}), metrics));
    SearchResult out;
    // Marks the rows as a superset of the matches, so each must still be checked against the
    // filter. An exact result here would return every row in the index.
    out.kind = SearchResult::Kind::kAtMost;
    out.rows.selected = std::move(present.rows.selected);
    // Rows that the range search reports as null are added to the selected ones; a row that turns
    // up in more than one set is kept once.
    out.rows.selected.union_in_place(present.rows.nulls);
    out.rows.selected.union_in_place(absent.rows.selected);
    return out;
  }
  return target_index_->search(*q->target_query(), metrics);
}

// Puts new documents through the same extraction as training and passes the typed values to the
// target. The type already held by the index wins over the one the new data would choose.
Result<void> JsonIndex::update(BatchStream& new_data, IndexStore& dest,
                               const RetainedRowFilter* retained) {
  std::optional<arrow::DataType> target_type;
  if (const auto* btree = dynamic_cast<const BTreeIndex*>(target_index_.get())) {
    target_type = btree->data_type();
  } else if (const auto* bitmap = dynamic_cast<const BitmapIndex*>(target_index_.get())) {
    target_type = bitmap->value_type();
  }
  // The stream can be read only once, and whether it is empty has to be known before extraction,
  // so it is collected in memory and replayed from there.
  auto batches = query::exec::collect_stream(new_data);
  if (!batches) return std::unexpected(sql::from_query_error(batches.error()));
  auto docs = query::exec::MemoryStream::make(new_data.schema(), std::move(*batches));
  // extract_typed_json fails on a stream without batches, but an update without new documents is
  // valid. The target still gets its call, with an empty stream of the type it holds, so that it
  // can write to `dest` and apply `retained`.
  if (docs->size_hint().first == 0) {
    if (!target_type) return target_index_->update(*docs, dest, retained);
    auto none = query::exec::MemoryStream::make(training_schema(*target_type), {});
    return target_index_->update(*none, dest, retained);
  }
  TRY_ASSIGN(auto extracted, extract_typed_json(*docs, path_));
  // If the index holds Int64 and the new documents begin with 1.5, extraction chooses Float64.
  // Keeping Int64 stops values of two types from mixing in one index; the conversion then fails on
  // 1.5.
  if (target_type) extracted.value_type = *target_type;
  TRY_ASSIGN(auto converted, convert_json_values(extracted));
  auto schema = converted.front().schema();
  auto values = query::exec::MemoryStream::make(std::move(schema), std::move(converted));
  return target_index_->update(*values, dest, retained);
}

std::string JsonIndex::debug_string() const {
  return fmt::format("JsonIndex {{ target_index: {}, path: {:?} }}", target_index_->debug_string(),
                     path_);
}

Result<std::string> JsonIndex::statistics() {
  return std::unexpected(TorvoError::not_supported("not yet implemented"));
}

Result<IndexBuildResult> wrap_json_result(const std::string& path, IndexBuildResult target,
                                          IndexStore& store) {
  // The target's details are nested whole inside the JSON index's details, from where load_index
  // and new_query_parser take them out to find the target again.
  JsonIndexDetails details{path, std::move(target.index_details)};
  // The files are listed from the store itself, so this has to run after the target has finished
  // writing them.
  TRY_ASSIGN(auto files, store.list_files_with_sizes());
  return IndexBuildResult{{std::string(kJsonDetailsUrl), details.encode()}, 0, std::move(files)};
}

// The plugin starts without a registry. Until set_registry is called, training and loading return
// an error and new_query_parser returns null.
ScalarIndexPluginRef make_json_index_plugin() { return std::make_shared<JsonIndexPlugin>(); }

}  // namespace torvo::index
