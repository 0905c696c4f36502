// Text form of the encoding messages, as error messages embed them:
//   Flat { bits_per_value: 32, buffer: Some(Buffer { buffer_index: 0, buffer_type: Page }),
//          compression: None }
// Fields in declaration order; message fields and optional scalars as None / Some(...); a oneof as
// one field named after it, holding Member(...) (a message without fields renders as its bare
// name, google.protobuf.Empty as ()); enums by value name or number; bytes as b"..." with
// escapes; repeated fields as [a, b]. The multi-line form puts each field, list item and
// wrapped value on a line of its own, indented by four per level, each followed by a comma:
//   Flat {
//       bits_per_value: 32,
//       buffer: Some(
//           Buffer {
//   ...
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "torvo/core/debug_text.h"

namespace torvo::encoding {

std::string debug_text(const google::protobuf::Message& message, bool pretty = false);

// The same as a value that other texts embed (and render on one line or many with theirs).
DebugValue debug_value(const google::protobuf::Message& message);

// The set member of the message's (first) oneof alone, as "ZoneIndex(ZoneIndex { ... })" or
// "Values(())"; "None" when no member is set.
std::string member_debug_text(const google::protobuf::Message& message);

}  // namespace torvo::encoding
