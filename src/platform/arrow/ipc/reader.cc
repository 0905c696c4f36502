/*
 * Turns Arrow IPC bytes back into record batches, either message by message from a stream or by
 * index from a file with a footer. Both readers pass their messages to a shared state object,
 * which holds the schema and the current dictionaries. That object has an array loader rebuild
 * each column from the flat lists of nodes and buffers in the message body. Order matters: the
 * schema must be set before a dictionary can be typed, and a dictionary must be stored before a
 * batch with non-null indices into it is loaded. The stream reader meets dictionaries between
 * batches, while the file reader loads them all on opening, so its batches can then be read in any
 * order.
 */
#include "platform/arrow/ipc/reader.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/compression.h"
#include "platform/arrow/ipc/metadata.h"

namespace arrow::ipc {
namespace internal {
namespace {

std::unexpected<ArrowError> ipc_error(std::string message) {
  return fail(ArrowError::ipc(std::move(message)));
}

// The flatbuffers verifier checks only the length word of a vector of structs; a crafted buffer
// can misplace the 8-byte structs themselves.
template <class T>
Result<void> check_aligned(const flatbuffers::Vector<const T*>* v, std::string_view what) {
  // Tests the address of the first struct; the rest follow at multiples of the struct size, so
  // they are aligned if it is. With 8-byte alignment, data at an address ending in 0x4 is refused.
  // A null or empty vector passes because there is no struct to read.
  if (v != nullptr && v->size() > 0 && reinterpret_cast<uintptr_t>(v->Data()) % alignof(T) != 0) {
    return ipc_error(fmt::format("misaligned {} vector in the metadata", what));
  }
  return {};
}

// Whether the body is compressed; refuses codecs and methods this reader cannot decode.
Result<bool> body_is_compressed(const fb::RecordBatch& batch) {
  // An absent compression table means plain buffers. The method is tested before the codec, and
  // both before a buffer is touched, so a body that cannot be decoded fails as a whole with one
  // clear error.
  const fb::BodyCompression* c = batch.compression();
  if (c == nullptr) return false;
  if (c->method() != fb::BodyCompressionMethod_BUFFER) {
    return ipc_error(
        fmt::format("unknown body compression method {}", static_cast<int>(c->method())));
  }
  if (c->codec() == fb::CompressionType_ZSTD) return true;
  if (c->codec() == fb::CompressionType_LZ4_FRAME) {
    return fail(ArrowError::not_yet_implemented("LZ4 body compression is not supported"));
  }
  return ipc_error(fmt::format("unknown body compression codec {}", static_cast<int>(c->codec())));
}

// Rebuilds arrays from the nodes and buffers of one record batch body, in schema pre-order.
class ArrayLoader {
 public:
  // Keeps references to the batch and the dictionary map, so both must outlive the loader. One
  // loader serves one body: its two cursors only move forward, and columns must be loaded in
  // schema order.
  ArrayLoader(const fb::RecordBatch& batch, BufferRef body, bool compressed,
              const std::map<int64_t, ArrayDataRef>& dictionaries)
      : batch_(batch),
        body_(std::move(body)),
        compressed_(compressed),
        dictionaries_(dictionaries) {}

  // Takes one field node, then the buffers its type calls for, then recurses into children, which
  // take theirs from the same cursors. A struct of an int32 and a utf8 uses 3 nodes and 1 + 2 + 3
  // = 6 buffers. Taking one too many or too few would shift everything after it.
  Result<ArrayDataRef> load(const Field& field, int depth) {
    // Bounds the recursion, since the nesting follows from metadata that comes with the data.
    if (depth > kMaxNesting) return ipc_error("arrays nested too deeply");
    const DataType& t = field.type();
    TRY_ASSIGN(auto node, next_node());
    const auto [length, nulls] = node;
    switch (t.id()) {
      case TypeId::kNull:
        // A null array has a node but no buffers in the body, so the buffer cursor must stay put.
        // Its null count is set to the length, whatever the node says.
        return ArrayData::make_unchecked(t, length, {nullptr}, {}, nullptr, 0, length);
      case TypeId::kUtf8:
      case TypeId::kBinary:
        return load_binary<int32_t>(t, length, nulls);
      case TypeId::kLargeUtf8:
      case TypeId::kLargeBinary:
        return load_binary<int64_t>(t, length, nulls);
      case TypeId::kList:
      case TypeId::kMap:
        return load_list<int32_t>(t, length, nulls, depth);
      case TypeId::kLargeList:
        return load_list<int64_t>(t, length, nulls, depth);
      case TypeId::kFixedSizeList: {
        int64_t total;
        // Checks that the slot count times the list size fits in 64 bits. The length limit alone
        // does not ensure it: 2^40 slots of 2^23 values make 2^63, one more than int64_t can hold.
        if (__builtin_mul_overflow(length, static_cast<int64_t>(t.list_size()), &total)) {
          return ipc_error(
              fmt::format("fixed-size list of {} slots of {} overflows", length, t.list_size()));
        }
        TRY_ASSIGN(BufferRef validity, next_validity(nulls));
        // The child has its own node, which comes after the parent's validity buffer; its length
        // is read from there, not derived from the parent's.
        TRY_ASSIGN(ArrayDataRef child, load(t.value_field(), depth + 1));
        return ArrayData::make_unchecked(t, length, {validity}, {child}, nullptr, 0, nulls);
      }
      case TypeId::kStruct: {
        TRY_ASSIGN(BufferRef validity, next_validity(nulls));
        std::vector<ArrayDataRef> children;
        // Children are loaded in field order, each taking its whole subtree of nodes and buffers
        // before the next one starts.
        for (const Field& f : t.fields()) {
          TRY_ASSIGN(ArrayDataRef child, load(f, depth + 1));
          children.push_back(std::move(child));
        }
        return ArrayData::make_unchecked(t, length, {validity}, std::move(children), nullptr, 0,
                                         nulls);
      }
      case TypeId::kDictionary: {
        TRY_ASSIGN(BufferRef validity, next_validity(nulls));
        // The body carries just the indices; the values come from the map, filled by earlier
        // dictionary messages under the field's id from the wire.
        TRY_ASSIGN(BufferRef indices, next_buffer());
        ArrayDataRef dictionary;
        if (auto it = dictionaries_.find(field.dict_id()); it != dictionaries_.end()) {
          // Takes the dictionary as it stands now. A later delta or replacement assigns a new
          // value to the map entry.
          dictionary = it->second;
        } else if (nulls == length) {
          // An all-null column may come before its dictionary.
          dictionary = new_empty_array(t.dictionary_value_type())->data();
        } else {
          return ipc_error(
              fmt::format("no dictionary with id {} before its first use (field \"{}\")",
                          field.dict_id(), field.name()));
        }
        return ArrayData::make_unchecked(t, length, {validity, indices}, {}, dictionary, 0, nulls);
      }
      case TypeId::kBoolean:
      default: {
        // What is left must be a fixed-width type with a validity and a values buffer. Boolean is
        // exempt from the width test because its values are packed as bits and have no width in
        // bytes.
        if (!t.is_supported() || (t.id() != TypeId::kBoolean && !t.value_byte_width())) {
          return fail(ArrowError::not_yet_implemented(
              fmt::format("IPC reader: unsupported data type {}", t.to_string())));
        }
        if (t.id() == TypeId::kFixedSizeBinary) {
          int64_t total;
          // Same guard as for fixed-size lists: the byte size of the values must fit in 64 bits.
          if (__builtin_mul_overflow(length, static_cast<int64_t>(t.byte_width()), &total)) {
            return ipc_error(fmt::format("fixed-size binary of {} slots of {} bytes overflows",
                                         length, t.byte_width()));
          }
        }
        TRY_ASSIGN(BufferRef validity, next_validity(nulls));
        TRY_ASSIGN(BufferRef values, next_buffer());
        return ArrayData::make_unchecked(t, length, {validity, values}, {}, nullptr, 0, nulls);
      }
    }
  }

  // Every node and buffer must have been used.
  Result<void> finish() const {
    // Called after the last column. Leftover nodes or buffers mean that the body was laid out for
    // another schema, even if each column happened to load. An absent vector counts as 0.
    const auto nodes = batch_.nodes() ? batch_.nodes()->size() : 0;
    const auto buffers = batch_.buffers() ? batch_.buffers()->size() : 0;
    if (node_ != nodes || buffer_ != buffers) {
      return ipc_error(
          fmt::format("record batch has {} nodes and {} buffers, but its schema uses {} and {}",
                      nodes, buffers, node_, buffer_));
    }
    return {};
  }

 private:
  // Returns length and null count of the next node and moves the cursor. Callers can rely on 0 <=
  // nulls <= length <= kMaxArrayLength.
  Result<std::pair<int64_t, int64_t>> next_node() {
    const auto* nodes = batch_.nodes();
    if (nodes == nullptr || node_ >= nodes->size()) {
      return ipc_error("record batch has fewer field nodes than its schema needs");
    }
    // The cursor moves here, so the error below subtracts 1 to name the node just read.
    const fb::FieldNode* n = nodes->Get(node_++);
    if (n->length() < 0 || n->length() > kMaxArrayLength || n->null_count() < 0 ||
        n->null_count() > n->length()) {
      return ipc_error(fmt::format("field node {} has length {} and null count {}", node_ - 1,
                                   n->length(), n->null_count()));
    }
    return std::pair{n->length(), n->null_count()};
  }

  // Returns the next buffer, decompressed if need be and at an address that is a multiple of 8.
  // The bytes may be a slice of the body or a fresh copy.
  Result<BufferRef> next_buffer() {
    const auto* buffers = batch_.buffers();
    if (buffers == nullptr || buffer_ >= buffers->size()) {
      return ipc_error("record batch has fewer buffers than its schema needs");
    }
    const fb::Buffer* b = buffers->Get(buffer_++);
    const int64_t offset = b->offset();
    const int64_t length = b->length();
    // Compares by subtraction, since offset + length could overflow. The test of the offset comes
    // first and keeps the difference from going negative. In a body of 100 bytes, offset 96 with
    // length 8 fails because 8 > 4.
    if (offset < 0 || length < 0 || offset > body_->size() || length > body_->size() - offset) {
      return ipc_error(
          fmt::format("buffer {} (offset {}, length {}) lies outside the body of {} "
                      "bytes",
                      buffer_ - 1, offset, length, body_->size()));
    }
    // Must come before decompression: an empty buffer is sent as zero bytes even in a compressed
    // body, so there is nothing to decode.
    if (length == 0) return Buffer::empty();
    BufferRef bytes = body_->slice(offset, length);
    if (compressed_) {
      TRY_ASSIGN(bytes, decompress_zstd_buffer(bytes));
    }
    // Tests the address rather than the offset, as the body itself may start anywhere in memory.
    if (reinterpret_cast<uintptr_t>(bytes->data()) % 8 != 0) {
      return Buffer::copy(bytes->data(), bytes->size());  // keep typed reads aligned
    }
    return bytes;
  }

  // The validity buffer is taken from the list even when there are no nulls, or the next buffer
  // would be mistaken for it. With a null count of 0 the bitmap is dropped and null stands for
  // "all valid".
  Result<BufferRef> next_validity(int64_t nulls) {
    TRY_ASSIGN(BufferRef bits, next_buffer());
    return nulls > 0 ? bits : nullptr;
  }

  template <class O>
  Result<BufferRef> next_offsets(int64_t length) {
    // An array of n slots has n + 1 offsets, so even an empty one needs a single zero: 4 or 8
    // bytes, depending on O. A missing offsets buffer for a non-empty array is passed on as it is
    // and left to the full validation of the column.
    TRY_ASSIGN(BufferRef offsets, next_buffer());
    // Some producers send no offsets at all for an empty array.
    if (length == 0 && offsets->size() == 0) return Buffer::zeroed(sizeof(O));
    return offsets;
  }

  template <class O>
  Result<ArrayDataRef> load_binary(const DataType& t, int64_t length, int64_t nulls) {
    // These three calls must keep this order, which is that of the buffers in the body: validity,
    // offsets, data.
    TRY_ASSIGN(BufferRef validity, next_validity(nulls));
    TRY_ASSIGN(BufferRef offsets, next_offsets<O>(length));
    TRY_ASSIGN(BufferRef data, next_buffer());
    return ArrayData::make_unchecked(t, length, {validity, offsets, data}, {}, nullptr, 0, nulls);
  }

  template <class O>
  Result<ArrayDataRef> load_list(const DataType& t, int64_t length, int64_t nulls, int depth) {
    TRY_ASSIGN(BufferRef validity, next_validity(nulls));
    TRY_ASSIGN(BufferRef offsets, next_offsets<O>(length));
    // The list's own two buffers come before anything of its child, so the recursion has to be
    // last.
    TRY_ASSIGN(ArrayDataRef child, load(t.value_field(), depth + 1));
    return ArrayData::make_unchecked(t, length, {validity, offsets}, {child}, nullptr, 0, nulls);
  }

  // Both references are borrowed from the caller, and the cursors below index this batch's node
  // and buffer vectors.
  const fb::RecordBatch& batch_;
  BufferRef body_;
  bool compressed_;
  const std::map<int64_t, ArrayDataRef>& dictionaries_;
  flatbuffers::uoffset_t node_ = 0;
  flatbuffers::uoffset_t buffer_ = 0;
};

// Joins a dictionary and its delta in a new array, old values first, so existing indices keep
// their meaning. With 3 old and 2 new values, indices 0 to 2 are unchanged and 3 and 4 reach the
// new ones.
Result<ArrayDataRef> concat(const ArrayDataRef& a, const ArrayDataRef& b) {
  TRY_ASSIGN(auto builder, make_builder(a->type, a->length + b->length));
  TRY(builder->append_array(*make_array(a)));
  TRY(builder->append_array(*make_array(b)));
  TRY_ASSIGN(ArrayRef out, builder->finish());
  return out->data();
}

}  // namespace

// What a reader knows between messages: the schema and the current dictionaries.
struct ReaderState {
  SchemaRef schema;
  // Value type for each dictionary id in the schema. It is needed because a dictionary message
  // carries an id but not the type of its values.
  std::map<int64_t, DataType> dictionary_types;
  std::map<int64_t, ArrayDataRef> dictionaries;
  // Set by FileReader; makes replacing a dictionary an error, while a stream allows it.
  bool file = false;

  // Must succeed before a batch or dictionary is read. The second step works on the schema the
  // first has just stored.
  Result<void> set_schema(const fb::Schema* s) {
    TRY_ASSIGN(schema, read_schema(s));
    TRY_ASSIGN(dictionary_types, dictionary_value_types(*schema));
    return {};
  }

  // Columns of `fields` from one body; each checked in full.
  Result<std::vector<ArrayDataRef>> load_columns(const fb::RecordBatch* batch,
                                                 const BufferRef& body,
                                                 const std::vector<Field>& fields) {
    if (batch == nullptr) return ipc_error("message has no record batch");
    // Both vectors hold structs that the loader reads in place, so their alignment is checked
    // before the loader exists.
    TRY(check_aligned(batch->nodes(), "field node"));
    TRY(check_aligned(batch->buffers(), "buffer"));
    TRY_ASSIGN(bool compressed, body_is_compressed(*batch));
    if (batch->length() < 0 || batch->length() > kMaxArrayLength) {
      return ipc_error(fmt::format("record batch of {} rows", batch->length()));
    }
    ArrayLoader loader(*batch, body, compressed, dictionaries);
    std::vector<ArrayDataRef> columns;
    for (const Field& f : fields) {
      TRY_ASSIGN(ArrayDataRef column, loader.load(f, 0));
      // The node of a top-level column and the batch state the row count separately; they must
      // agree.
      if (column->length != batch->length()) {
        return ipc_error(fmt::format("column \"{}\" has {} rows, the batch {}", f.name(),
                                     column->length, batch->length()));
      }
      // The loader checks counts and buffer bounds but not what the buffers contain, such as
      // offsets or indices. This call covers that before the column goes any further.
      if (auto valid = column->validate_full(); !valid) {
        return ipc_error(
            fmt::format("invalid column \"{}\": {}", f.name(), valid.error().message()));
      }
      columns.push_back(std::move(column));
    }
    // Only now are the cursors final, since nodes and buffers are shared out over all the columns.
    TRY(loader.finish());
    return columns;
  }

  // Needs the schema, and the dictionaries the batch refers to, in place. The header type is
  // tested first because the typed accessor returns null for any other kind of message.
  Result<RecordBatch> read_batch(const RawMessage& m) {
    if (m.message->header_type() != fb::MessageHeader_RecordBatch) {
      return ipc_error(fmt::format("expected a record batch message, got {}",
                                   header_name(m.message->header_type())));
    }
    const fb::RecordBatch* batch = m.message->header_as_RecordBatch();
    TRY_ASSIGN(auto columns, load_columns(batch, m.body, schema->fields()));
    std::vector<ArrayRef> arrays;
    arrays.reserve(columns.size());
    for (auto& c : columns) arrays.push_back(make_array(std::move(c)));
    RecordBatchOptions options;
    // The row count is passed explicitly because a batch without columns has no array to take it
    // from.
    options.row_count = batch->length();
    return RecordBatch::make(schema, std::move(arrays), options);
  }

  // Stores, extends or replaces the dictionary with the id in the message. An id that the schema
  // does not use is an error, as its values could not be typed.
  Result<void> read_dictionary(const RawMessage& m) {
    const fb::DictionaryBatch* d = m.message->header_as_DictionaryBatch();
    if (d == nullptr) return ipc_error("expected a dictionary batch message");
    const auto type = dictionary_types.find(d->id());
    if (type == dictionary_types.end()) {
      return ipc_error(fmt::format("dictionary batch for unknown id {}", d->id()));
    }
    // The values are loaded as a batch of one unnamed, nullable column. Dictionary-encoded fields
    // nested in them are looked up in the same map, so their dictionaries have to come earlier.
    TRY_ASSIGN(auto columns, load_columns(d->data(), m.body, {Field("", type->second, true)}));
    ArrayDataRef values = std::move(columns[0]);
    auto existing = dictionaries.find(d->id());
    // The first message for an id is stored as it is, even if it is marked as a delta, as there is
    // nothing to extend yet.
    if (existing == dictionaries.end()) {
      dictionaries.emplace(d->id(), std::move(values));
    } else if (d->isDelta()) {
      TRY_ASSIGN(existing->second, concat(existing->second, values));
    } else if (file) {
      return ipc_error(
          fmt::format("file replaces dictionary {} (only deltas are allowed)", d->id()));
    } else {
      // In a stream the new values apply to the batches that follow.
      existing->second = std::move(values);
    }
    return {};
  }
};

}  // namespace internal

namespace fb = internal::fb;
using internal::ipc_error;
using internal::RawMessage;

StreamReader::StreamReader() : state_(std::make_unique<internal::ReaderState>()) {}
StreamReader::~StreamReader() = default;

// Reads the first message at once, so a reader that is returned has its schema. An end of input
// before that message is an error here, whereas later it just ends the stream.
Result<std::unique_ptr<StreamReader>> StreamReader::open(std::unique_ptr<InputStream> input) {
  std::unique_ptr<StreamReader> reader(new StreamReader());
  reader->input_ = std::move(input);
  // The framing starts as unknown and is passed by reference to each read; what the first read
  // leaves in it is kept in framing_ for the later ones.
  auto framing = internal::Framing::kUnknown;
  TRY_ASSIGN(auto first, internal::read_message(*reader->input_, framing));
  reader->framing_ = static_cast<int>(framing);
  if (!first) return ipc_error("empty stream: no schema message");
  if (first->message->header_type() != fb::MessageHeader_Schema) {
    return ipc_error(fmt::format("the first message of a stream must be a schema, got {}",
                                 internal::header_name(first->message->header_type())));
  }
  TRY(reader->state_->set_schema(first->message->header_as_Schema()));
  return reader;
}

Result<std::unique_ptr<StreamReader>> StreamReader::open(BufferRef bytes) {
  return open(std::make_unique<BufferInputStream>(std::move(bytes)));
}

Result<std::unique_ptr<StreamReader>> StreamReader::open_file(const std::string& path) {
  TRY_ASSIGN(auto input, FileInputStream::open(path));
  return open(std::move(input));
}

SchemaRef StreamReader::schema() const { return state_->schema; }

// The first error is kept and returned by all later calls. After a failure the input may stand in
// the middle of a message, and reading on would take arbitrary bytes for a header.
Result<std::optional<RecordBatch>> StreamReader::next() {
  if (error_) return fail(*error_);
  auto batch = read_next();
  if (!batch) error_ = batch.error();
  return batch;
}

// Applies dictionary messages until a record batch turns up, so one call may consume several
// messages. Once the end is reached, done_ keeps later calls from touching the input.
Result<std::optional<RecordBatch>> StreamReader::read_next() {
  while (!done_) {
    auto framing = static_cast<internal::Framing>(framing_);
    TRY_ASSIGN(auto message, internal::read_message(*input_, framing));
    framing_ = static_cast<int>(framing);
    // Leaves the loop at the end of the stream; the break after a dictionary leaves just the
    // switch and goes on to the next message.
    if (!message) break;
    switch (message->message->header_type()) {
      case fb::MessageHeader_RecordBatch: {
        TRY_ASSIGN(RecordBatch batch, state_->read_batch(*message));
        return std::optional<RecordBatch>(std::move(batch));
      }
      case fb::MessageHeader_DictionaryBatch:
        TRY(state_->read_dictionary(*message));
        break;
      case fb::MessageHeader_Schema:
        return ipc_error("a stream may hold only one schema message");
      default:
        return fail(ArrowError::not_yet_implemented(
            fmt::format("IPC stream message {} is not supported",
                        internal::header_name(message->message->header_type()))));
    }
  }
  done_ = true;
  return std::nullopt;
}

FileReader::FileReader() : state_(std::make_unique<internal::ReaderState>()) {
  state_->file = true;
}
FileReader::~FileReader() = default;

namespace {

// Reads one message through its block from the footer: prefix, flatbuffer and padding fill
// metadata_length bytes, and the body follows directly. The caller must pass a metadata_length of
// at least 4, as the first word is read unchecked; the footer check in open guarantees 8.
Result<RawMessage> read_block(RandomAccessFile& file, int64_t offset, int32_t metadata_length,
                              int64_t body_length) {
  TRY_ASSIGN(BufferRef meta, file.read_at(offset, metadata_length));
  uint32_t first;
  std::memcpy(&first, meta->data(), 4);
  int32_t size;
  int64_t start;
  // Two prefixes are accepted: the continuation marker followed by the length, 8 bytes in all, or
  // the length alone in 4 bytes. In the second case the word already read is the length.
  if (first == internal::kContinuation) {
    if (metadata_length < 8) return ipc_error("block too short for its message prefix");
    std::memcpy(&size, meta->data() + 4, 4);
    start = 8;
  } else {
    std::memcpy(&size, &first, 4);
    start = 4;
  }
  // The flatbuffer may be shorter than the space left, the rest being padding. With the 8-byte
  // prefix, a block of 256 metadata bytes holds at most 248.
  if (size <= 0 || size > metadata_length - start) {
    return ipc_error(fmt::format("message metadata of {} bytes does not fit its block of {}", size,
                                 metadata_length));
  }
  TRY_ASSIGN(RawMessage message, internal::decode_message(meta->data() + start, size));
  // The body length is recorded in the footer and in the message. A mismatch means that the block
  // does not describe this message, so it is refused before the body is read.
  if (message.message->bodyLength() != body_length) {
    return ipc_error(fmt::format("block body length {} differs from the message's {}", body_length,
                                 message.message->bodyLength()));
  }
  TRY_ASSIGN(message.body, file.read_at(offset + metadata_length, body_length));
  return message;
}

}  // namespace

// Works from the end of the file backwards: the last 10 bytes give the footer length and the
// magic, and the footer gives the schema and the position of each block. Record batches are
// located here but not read.
Result<std::unique_ptr<FileReader>> FileReader::open(std::shared_ptr<RandomAccessFile> file) {
  std::unique_ptr<FileReader> reader(new FileReader());
  const int64_t size = file->size();
  // Padded magic at the start, a footer of at least one byte, its 4-byte length and the closing
  // magic: 19 bytes. This also keeps the two reads below inside the file.
  constexpr int64_t kMinSize = 8 + 1 + 4 + 6;
  if (size < kMinSize) {
    return ipc_error(fmt::format("not an Arrow IPC file: {} bytes is too small", size));
  }
  TRY_ASSIGN(BufferRef head, file->read_at(0, 6));
  if (std::memcmp(head->data(), internal::kFileMagic, 6) != 0) {
    return ipc_error("not an Arrow IPC file: wrong magic at the start");
  }
  TRY_ASSIGN(BufferRef tail, file->read_at(size - 10, 10));
  if (std::memcmp(tail->data() + 4, internal::kFileMagic, 6) != 0) {
    return ipc_error("not an Arrow IPC file: wrong magic at the end");
  }
  int32_t footer_length;
  std::memcpy(&footer_length, tail->data(), 4);
  // The 18 bytes are the 8 at the start and the 10 at the end. A file of 100 bytes can have a
  // footer of at most 82, which then starts at byte 8, so footer_start is never below 8.
  if (footer_length <= 0 || footer_length > size - 18) {
    return ipc_error(
        fmt::format("footer length {} does not fit in a file of {} bytes", footer_length, size));
  }
  const int64_t footer_start = size - 10 - footer_length;
  TRY_ASSIGN(BufferRef footer_bytes, file->read_at(footer_start, footer_length));
  footer_bytes = Buffer::copy(footer_bytes->data(), footer_length);  // aligned for flatbuffers
  // The last two arguments limit table depth, here 2 * 64 + 16 = 144, and the number of tables.
  // Verification must come before GetFooter, whose accessors follow offsets without checks.
  flatbuffers::Verifier verifier(footer_bytes->data(), static_cast<size_t>(footer_length),
                                 2 * internal::kMaxNesting + 16, 1000000);
  if (!fb::VerifyFooterBuffer(verifier)) return ipc_error("file footer is not a valid flatbuffer");
  const fb::Footer* footer = fb::GetFooter(footer_bytes->data());
  // The enum counts from 0 for V1, hence the + 1 in the message.
  if (footer->version() < fb::MetadataVersion_V4 || footer->version() > fb::MetadataVersion_V5) {
    return ipc_error(fmt::format("unsupported footer metadata version V{}", footer->version() + 1));
  }
  if (footer->schema() == nullptr) return ipc_error("file footer has no schema");
  TRY(reader->state_->set_schema(footer->schema()));

  // Converts a block list from the footer, checking that each block lies between the leading magic
  // and the footer. A missing list gives no blocks.
  const auto blocks =
      [&](const flatbuffers::Vector<const fb::Block*>* v) -> Result<std::vector<Block>> {
    std::vector<Block> out;
    if (v == nullptr) return out;
    TRY(internal::check_aligned(v, "block"));
    for (const fb::Block* b : *v) {
      const int64_t offset = b->offset();
      const int64_t meta = b->metaDataLength();
      const int64_t body = b->bodyLength();
      // Each subtraction relies on the tests before it, so none goes negative and no sum can
      // overflow. With the footer at 1000, a block at 800 with 120 bytes of metadata may have a
      // body of up to 80.
      if (offset < 8 || meta < 8 || body < 0 || offset > footer_start ||
          meta > footer_start - offset || body > footer_start - offset - meta) {
        return ipc_error(fmt::format(
            "block (offset {}, metadata {}, body {}) lies outside the file's {} message bytes",
            offset, meta, body, footer_start));
      }
      out.push_back({offset, b->metaDataLength(), body});
    }
    return out;
  };
  TRY_ASSIGN(auto dictionaries, blocks(footer->dictionaries()));
  TRY_ASSIGN(reader->batches_, blocks(footer->recordBatches()));
  // Must come before load_dictionaries, which reads through file_; the schema set above is needed
  // there as well.
  reader->file_ = std::move(file);
  TRY(reader->load_dictionaries(dictionaries));
  return reader;
}

Result<std::unique_ptr<FileReader>> FileReader::open(BufferRef bytes) {
  return open(std::make_shared<BufferReader>(std::move(bytes)));
}

Result<std::unique_ptr<FileReader>> FileReader::open_file(const std::string& path) {
  TRY_ASSIGN(auto file, ReadableFile::open(path));
  return open(std::shared_ptr<RandomAccessFile>(std::move(file)));
}

SchemaRef FileReader::schema() const { return state_->schema; }

// Blocks are applied in footer order, which matters because a delta extends what earlier blocks
// have stored. Since deltas only append, a batch written before one still finds its values at the
// same indices.
Result<void> FileReader::load_dictionaries(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    TRY_ASSIGN(RawMessage m, read_block(*file_, b.offset, b.metadata_length, b.body_length));
    if (m.message->header_type() != fb::MessageHeader_DictionaryBatch) {
      return ipc_error(fmt::format("dictionary block holds a {} message",
                                   internal::header_name(m.message->header_type())));
    }
    TRY(state_->read_dictionary(m));
  }
  return {};
}

Result<RecordBatch> FileReader::read_record_batch(int i) {
  // Refuses negative numbers before the cast to size_t, which would turn them into huge indices.
  if (i < 0 || i >= num_record_batches()) {
    return fail(ArrowError::invalid_argument(
        fmt::format("record batch {} requested from a file of {}", i, num_record_batches())));
  }
  const Block& b = batches_[static_cast<size_t>(i)];
  // Reads and decodes the block anew on each call; nothing is cached.
  TRY_ASSIGN(RawMessage m, read_block(*file_, b.offset, b.metadata_length, b.body_length));
  return state_->read_batch(m);
}

// Returns the batches in footer order. The first failure ends the call with its error, and the
// batches read so far are dropped.
Result<std::vector<RecordBatch>> FileReader::read_all() {
  std::vector<RecordBatch> out;
  out.reserve(batches_.size());
  for (int i = 0; i < num_record_batches(); ++i) {
    TRY_ASSIGN(RecordBatch b, read_record_batch(i));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace arrow::ipc
