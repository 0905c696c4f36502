// IPC metadata (internal to the readers and writers): schemas to and from flatbuffers, message
// framing, and the walk that numbers dictionary-encoded fields.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/arrow/array_data.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"
#include "platform/arrow/ipc/File_generated.h"
#include "platform/arrow/ipc/Message_generated.h"
#include "platform/arrow/ipc/io.h"
#include "platform/arrow/type.h"

namespace arrow::ipc::internal {

namespace fb = org::apache::arrow::flatbuf;

inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
inline constexpr char kFileMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
// Deepest nesting of fields accepted from untrusted metadata.
inline constexpr int kMaxNesting = 64;
// Longest array accepted from untrusted metadata (keeps size arithmetic far from overflow).
inline constexpr int64_t kMaxArrayLength = int64_t{1} << 40;

// Dictionary-encoded fields in schema pre-order; the writer numbers them 0, 1, ... in this order
// and finds their dictionaries by walking the batch the same way.
void for_each_dictionary_field(const Schema& schema, const std::function<void(const Field&)>& f);
// The dictionaries of a batch's columns, in the order of for_each_dictionary_field.
std::vector<ArrayDataRef> collect_dictionaries(const Schema& schema,
                                               const std::vector<ArrayDataRef>& columns);

// Schema -> flatbuffers; dictionary ids are assigned in pre-order. Errors on types the format
// cannot carry here.
Result<flatbuffers::Offset<fb::Schema>> write_schema(flatbuffers::FlatBufferBuilder& fbb,
                                                     const Schema& schema);
// Flatbuffers -> schema; fields keep the dictionary ids of the wire.
Result<SchemaRef> read_schema(const fb::Schema* schema);
// Dictionary id -> value type, from a decoded schema.
Result<std::map<int64_t, DataType>> dictionary_value_types(const Schema& schema);

// A verified message: its metadata (owned, aligned copy) and body.
struct RawMessage {
  BufferRef metadata;
  const fb::Message* message = nullptr;
  BufferRef body;
};

// Verifies the metadata flatbuffer (copied into aligned memory) and the version.
Result<RawMessage> decode_message(const uint8_t* metadata, int64_t size);

enum class Framing { kUnknown, kCurrent, kLegacy };
// The next message of a stream, nullopt at the end-of-stream marker or a clean end of input.
Result<std::optional<RawMessage>> read_message(InputStream& in, Framing& framing);

// Writes marker, metadata length, the finished flatbuffer and padding so that the body starts at
// a multiple of `alignment` counted from `stream_start`. Returns the bytes written (the block's
// metaDataLength).
Result<int32_t> write_message_metadata(OutputStream& out, const flatbuffers::FlatBufferBuilder& fbb,
                                       int64_t stream_start, int32_t alignment);

std::string_view header_name(fb::MessageHeader header);

}  // namespace arrow::ipc::internal
