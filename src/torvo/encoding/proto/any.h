// Encoding messages wrapped in a protobuf Any, as a data file stores them, and message decoding
// with the engine's error.
//
//   pack_any(message)              Any { type_url = "/" + full name, value = encoded message }
//   unpack_any(any, &message)      decodes `value` when the type name after the last '/' matches
//   decode_message(bytes, &m)      parses under the nesting budget; IO error on malformed bytes
//   read_message(bytes, &m)        the same for a message converted and let go (no discard)
//   kColumnEncodingTypeUrl, kArrayEncodingTypeUrl, kPageLayoutTypeUrl
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "torvo/core/error.h"

namespace torvo::encoding {

inline constexpr std::string_view kColumnEncodingTypeUrl = "/torvo.encodings.ColumnEncoding";
inline constexpr std::string_view kArrayEncodingTypeUrl = "/torvo.encodings.ArrayEncoding";
inline constexpr std::string_view kPageLayoutTypeUrl = "/torvo.encodings21.PageLayout";

// Nesting budget for every decode of a stored encoding.
inline constexpr int kDecodeRecursionLimit = 100;

google::protobuf::Any pack_any(const google::protobuf::Message& message);

// The message name of a type URL: the text after its last '/'; empty when there is no '/' or the
// name begins with '.'.
std::string_view type_name_of_url(std::string_view type_url);

// Decodes `any.value` into `out` when the Any holds `out`'s message type; otherwise, or when the
// bytes are malformed, an IO error "failed to decode Protobuf message: ...".
Result<void> unpack_any(const google::protobuf::Any& any, google::protobuf::Message* out);

// Parses `bytes` into `out` (cleared first) under kDecodeRecursionLimit; fields the message does
// not define are dropped. The bytes pass check_wire first: a known field of another wire type,
// or nesting past the budget, is refused with the fields it sits in.
Result<void> decode_message(std::span<const uint8_t> bytes, google::protobuf::Message* out);

// decode_message for a message that is converted and let go, never encoded again: fields it does
// not define stay where the parser put them.
Result<void> read_message(std::span<const uint8_t> bytes, google::protobuf::Message* out);

// decode_from_any the same way, for a message converted and let go: the Any must hold the type
// of `type_url` (one of the k...TypeUrl above, `out`'s own).
Result<void> read_from_any(std::span<const uint8_t> bytes, std::string_view type_url,
                           google::protobuf::Message* out);

// Serialised form of pack_any(message), as stored in a data file's encoding records.
std::string encode_as_any(const google::protobuf::Message& message);

// Decodes serialised Any bytes and unpacks them into `out`.
Result<void> decode_from_any(std::span<const uint8_t> bytes, google::protobuf::Message* out);

}  // namespace torvo::encoding
