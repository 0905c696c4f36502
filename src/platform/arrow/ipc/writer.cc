/*
 * Turns record batches into IPC messages on an output stream, with one writer class serving both
 * formats and a flag choosing between them. For a batch, the columns are first flattened into a
 * list of nodes, a list of buffer positions and the buffers themselves; the metadata built from
 * those lists goes out first and the buffers follow. Dictionaries precede the batch whose keys
 * refer to them, and the last one written for an id is remembered to decide whether to write
 * again. The schema message has to come first and finishing happens once. Failures travel back as
 * Result values.
 */
#include "platform/arrow/ipc/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/ipc/compression.h"
#include "platform/arrow/ipc/metadata.h"

namespace arrow::ipc {
namespace {

using internal::fb::Block;
namespace fb = internal::fb;

std::unexpected<ArrowError> ipc_error(std::string message) {
  return fail(ArrowError::ipc(std::move(message)));
}

// Rounds a non-negative size up to a multiple of the alignment: with 64, 65 gives 128, while 64
// and 0 stay as they are.
int64_t round_up(int64_t n, int64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

// The bits [offset, offset + length) of a bitmap, starting at bit 0.
BufferRef rebased_bitmap(const BufferRef& bits, int64_t offset, int64_t length) {
  const int64_t bytes = bit_util::bytes_for_bits(length);
  // A byte slice can start only on a whole byte. Offset 16 becomes a slice from byte 2, while
  // offset 3 lies inside a byte, so the bits have to be shifted into a new buffer.
  if (offset % 8 == 0) return bits->slice(offset / 8, bytes);
  return bit_util::copy_bitmap_to_buffer(bits->data(), offset, length);
}

// Offsets of slots [offset, offset + length] rebased to start at 0; the covered value range is
// returned in `start` / `end`.
template <class O>
BufferRef rebased_offsets(const ArrayData& d, int64_t& start, int64_t& end) {
  // An empty array still gets one offset, 0, and its offsets buffer is not touched, so it may be
  // absent. The equal start and end tell the caller that there are no values to write.
  if (d.length == 0) {
    start = end = 0;
    return Buffer::from_vector(std::vector<O>{0});
  }
  const O* off = d.buffers[1]->data_as<O>() + d.offset;
  start = static_cast<int64_t>(off[0]);
  end = static_cast<int64_t>(off[d.length]);
  // Offsets that already begin at 0 need no arithmetic, only a slice of length + 1 entries.
  if (start == 0) {
    return d.buffers[1]->slice(d.offset * static_cast<int64_t>(sizeof(O)),
                               (d.length + 1) * static_cast<int64_t>(sizeof(O)));
  }
  // Offsets 5, 8, 12 become 0, 3, 7 with start 5 and end 12; the caller must then cut the values
  // to that same range. The loop includes d.length because n slots have n + 1 offsets.
  TypedBufferBuilder<O> out(d.length + 1);
  for (int64_t i = 0; i <= d.length; ++i) out.append(static_cast<O>(off[i] - off[0]));
  return out.finish();
}

// Flattens arrays into the nodes and buffers of one record batch body.
class BodyWriter {
 public:
  explicit BodyWriter(const IpcWriteOptions& options) : options_(options) {}

  // Appends the node of an array before those of its children, and its own buffers before theirs.
  // Entries carry no names, so a reader matches them to the schema by position alone; changing the
  // order or leaving out an empty entry would shift all that follow.
  Result<void> add_array(const ArrayData& d) {
    nodes_.emplace_back(d.length, d.null_count);
    const DataType& t = d.type;
    switch (t.id()) {
      case TypeId::kNull:
        // A null array has a node but no buffers, not even an empty validity entry.
        return {};
      case TypeId::kBoolean:
        TRY(add_validity(d));
        return add_buffer(d.buffers[1] ? rebased_bitmap(d.buffers[1], d.offset, d.length)
                                       : nullptr);
      case TypeId::kUtf8:
      case TypeId::kBinary:
        return add_binary<int32_t>(d);
      case TypeId::kLargeUtf8:
      case TypeId::kLargeBinary:
        return add_binary<int64_t>(d);
      case TypeId::kList:
      case TypeId::kMap:
        return add_list<int32_t>(d);
      case TypeId::kLargeList:
        return add_list<int64_t>(d);
      case TypeId::kFixedSizeList: {
        TRY(add_validity(d));
        const int64_t size = t.list_size();
        // Child slots are counted in elements, not lists: with list size 3, offset 2 and length 4,
        // the child slice starts at 6 and has 12 slots.
        return add_array(*d.children[0]->slice(d.offset * size, d.length * size));
      }
      case TypeId::kStruct:
        TRY(add_validity(d));
        // The struct's offset is not yet applied to its children, so each one is cut to the same
        // rows as the parent.
        for (const auto& child : d.children) TRY(add_array(*child->slice(d.offset, d.length)));
        return {};
      case TypeId::kDictionary:
        TRY(add_validity(d));
        // Just the keys go into this body. The dictionary values travel in a message of their own,
        // sent by write_dictionary.
        return add_fixed(d, *t.dictionary_key_type().value_byte_width());
      default:
        if (auto width = t.value_byte_width(); width && t.is_supported()) {
          TRY(add_validity(d));
          return add_fixed(d, *width);
        }
        return fail(ArrowError::not_yet_implemented(
            fmt::format("IPC writer: unsupported data type: {}", t.to_string())));
    }
  }

  const std::vector<fb::FieldNode>& nodes() const { return nodes_; }
  const std::vector<fb::Buffer>& buffers() const { return buffers_; }
  int64_t body_length() const { return length_; }

  // Must emit exactly the layout that add_buffer recorded, with the same rounding, or the offsets
  // in the metadata would point at the wrong bytes.
  Result<void> write_to(OutputStream& out) const {
    static constexpr uint8_t kZeros[64] = {};
    for (const BufferRef& piece : pieces_) {
      if (!piece || piece->size() == 0) continue;
      TRY(out.write(piece));
      // Padding goes out in chunks of at most 64 zeros: a 100-byte buffer at alignment 4096 needs
      // 3996, which is 62 full chunks and one of 28.
      for (int64_t pad = round_up(piece->size(), options_.alignment) - piece->size(); pad > 0;
           pad -= 64) {
        TRY(out.write(kZeros, std::min<int64_t>(pad, 64)));
      }
    }
    return {};
  }

 private:
  // Records the position before advancing it. The entry holds the size without padding, while the
  // running length includes it: at alignment 64, buffers of 10 and 100 bytes are listed as (0, 10)
  // and (64, 100), and the length ends at 192.
  Result<void> add_buffer(BufferRef b) {
    // Compression comes before the size is taken, since the metadata describes the bytes as
    // stored. Empty buffers bypass it and stay at size 0.
    if (b && b->size() > 0 && options_.compression == Compression::kZstd) {
      TRY_ASSIGN(b, internal::compress_zstd_buffer(*b, options_.zstd_level));
    }
    const int64_t size = b ? b->size() : 0;
    buffers_.emplace_back(length_, size);
    pieces_.push_back(std::move(b));
    length_ += round_up(size, options_.alignment);
    return {};
  }

  Result<void> add_validity(const ArrayData& d) {
    // Without nulls the bitmap is dropped, but its entry remains with size 0 to keep the buffer
    // positions right.
    if (d.null_count == 0 || !d.buffers[0]) return add_buffer(nullptr);
    return add_buffer(rebased_bitmap(d.buffers[0], d.offset, d.length));
  }

  Result<void> add_fixed(const ArrayData& d, int64_t width) {
    if (!d.buffers[1] || d.length == 0) return add_buffer(nullptr);
    return add_buffer(d.buffers[1]->slice(d.offset * width, d.length * width));
  }

  template <class O>
  Result<void> add_binary(const ArrayData& d) {
    TRY(add_validity(d));
    int64_t start, end;
    TRY(add_buffer(rebased_offsets<O>(d, start, end)));
    if (end == start || !d.buffers[2]) return add_buffer(nullptr);
    return add_buffer(d.buffers[2]->slice(start, end - start));
  }

  template <class O>
  Result<void> add_list(const ArrayData& d) {
    TRY(add_validity(d));
    int64_t start, end;
    TRY(add_buffer(rebased_offsets<O>(d, start, end)));
    // The child is cut to the range the offsets covered, so that the rebased offsets index it from
    // 0. Its own nodes and buffers follow recursively.
    return add_array(*d.children[0]->slice(start, end - start));
  }

  // Held by reference, so the options must outlive this object; write_body passes the writer's own
  // copy.
  const IpcWriteOptions& options_;
  std::vector<fb::FieldNode> nodes_;
  std::vector<fb::Buffer> buffers_;
  std::vector<BufferRef> pieces_;
  // Body length so far, padding included; it is a multiple of the alignment between calls and so
  // is also the offset of the next buffer.
  int64_t length_ = 0;
};

// Marks a body as a dictionary: which id it belongs to, and whether it extends the earlier values
// or stands as a whole dictionary.
struct DictionaryTarget {
  int64_t id;
  bool is_delta;
};

// start() must succeed before write() is called, because it sets the base position and sizes the
// dictionary slots; open_writer sees to that.
class IpcWriter final : public RecordBatchWriter {
 public:
  IpcWriter(std::shared_ptr<OutputStream> sink, SchemaRef schema, const IpcWriteOptions& options,
            bool file)
      : sink_(std::move(sink)), schema_(std::move(schema)), options_(options), file_(file) {}

  Result<void> start() {
    // The sink may already hold other bytes, so block offsets are counted from here rather than
    // from the sink's beginning.
    base_ = sink_->position();
    if (file_) {
      static constexpr uint8_t kZeros[4096] = {};
      TRY(sink_->write(internal::kFileMagic, 6));
      // The six magic bytes count towards the header: 8 leaves 2 zeros to write, 64 leaves 58. The
      // zero array covers the largest alignment open_writer accepts.
      const int32_t header = options_.pad_magic_to_alignment ? options_.alignment : 8;
      TRY(sink_->write(kZeros, header - 6));
    }
    flatbuffers::FlatBufferBuilder fbb;
    TRY_ASSIGN(auto schema, internal::write_schema(fbb, *schema_));
    fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_Schema,
                                 schema.Union(), 0));
    TRY(internal::write_message_metadata(*sink_, fbb, base_, options_.alignment));
    int count = 0;
    internal::for_each_dictionary_field(*schema_, [&](const Field&) { ++count; });
    // One slot per dictionary field, indexed by id. write() uses positions in the result of
    // collect_dictionaries as ids, so both walks over the schema have to agree in number and
    // order.
    written_dictionaries_.resize(static_cast<size_t>(count));
    return {};
  }

  Result<void> write(const RecordBatch& batch) override {
    if (finished_) return ipc_error("write after finish");
    if (!(*batch.schema() == *schema_)) {
      return fail(ArrowError::invalid_argument(
          fmt::format("batch schema {} does not match the writer's schema {}",
                      batch.schema()->to_string(), schema_->to_string())));
    }
    std::vector<ArrayDataRef> columns;
    columns.reserve(batch.columns().size());
    for (const ArrayRef& c : batch.columns()) columns.push_back(c->data());
    const auto dictionaries = internal::collect_dictionaries(*schema_, columns);
    for (size_t id = 0; id < dictionaries.size(); ++id) TRY(write_dictionary(id, dictionaries[id]));
    return write_body(columns, batch.num_rows(), std::nullopt, record_batch_blocks_);
  }

  Result<void> finish() override {
    if (finished_) return ipc_error("finish called twice");
    // Set before anything is written, so a finish that fails part way cannot be repeated and later
    // writes are refused too.
    finished_ = true;
    // The end marker is a continuation word followed by a metadata length of zero. In a file it
    // stands between the last message and the footer.
    const uint32_t eos[2] = {internal::kContinuation, 0};
    TRY(sink_->write(eos, 8));
    if (file_) TRY(write_footer());
    return sink_->close();
  }

 private:
  // Writes nothing if the dictionary is the same object as last time or has equal contents.
  // Otherwise a stream gets the new one whole, while a file accepts only growth at the end.
  Result<void> write_dictionary(size_t id, const ArrayDataRef& dictionary) {
    ArrayDataRef& last = written_dictionaries_[id];
    const auto target = [&](bool delta) {
      return std::optional<DictionaryTarget>(DictionaryTarget{static_cast<int64_t>(id), delta});
    };
    if (!last) {
      TRY(write_body({dictionary}, dictionary->length, target(false), dictionary_blocks_));
    } else if (last != dictionary) {
      const ArrayRef before = make_array(last);
      const ArrayRef now = make_array(dictionary);
      if (before->equals(*now)) return {};
      if (!file_) {
        TRY(write_body({dictionary}, dictionary->length, target(false), dictionary_blocks_));
      } else if (now->length() > before->length() &&
                 now->range_equals(*before, 0, 0, before->length())) {
        // If the file already holds [a, b] and the new dictionary is [a, b, c], only [c] is sent.
        const ArrayDataRef delta =
            dictionary->slice(before->length(), now->length() - before->length());
        TRY(write_body({delta}, delta->length, target(true), dictionary_blocks_));
      } else {
        return fail(ArrowError::invalid_argument(fmt::format(
            "the IPC file format cannot replace dictionary {} (a new dictionary must extend the "
            "previous one)",
            id)));
      }
    }
    // Keeps the full dictionary even after a delta, so the next comparison covers everything
    // written for this id. A failed write returns earlier and leaves the slot unchanged.
    last = dictionary;
    return {};
  }

  Result<void> write_body(const std::vector<ArrayDataRef>& columns, int64_t length,
                          std::optional<DictionaryTarget> dictionary, std::vector<Block>& blocks) {
    // The body is laid out in memory first, because the metadata that precedes it needs the buffer
    // offsets and the total length.
    BodyWriter body(options_);
    for (const auto& c : columns) TRY(body.add_array(*c));
    flatbuffers::FlatBufferBuilder fbb;
    const auto nodes = fbb.CreateVectorOfStructs(body.nodes());
    const auto buffers = fbb.CreateVectorOfStructs(body.buffers());
    // A zero offset leaves the field out of the flatbuffer, which means an uncompressed body.
    flatbuffers::Offset<fb::BodyCompression> compression = 0;
    if (options_.compression == Compression::kZstd) {
      compression = fb::CreateBodyCompression(fbb, fb::CompressionType_ZSTD);
    }
    const auto batch = fb::CreateRecordBatch(fbb, length, nodes, buffers, compression);
    if (dictionary) {
      const auto header =
          fb::CreateDictionaryBatch(fbb, dictionary->id, batch, dictionary->is_delta);
      fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_DictionaryBatch,
                                   header.Union(), body.body_length()));
    } else {
      fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch,
                                   batch.Union(), body.body_length()));
    }
    // Taken before the metadata is written, so that the footer's block points at the start of the
    // message and not at its body.
    const int64_t offset = sink_->position() - base_;
    sink_->reserve(8 + static_cast<int64_t>(fbb.GetSize()) + options_.alignment +
                   body.body_length());
    TRY_ASSIGN(int32_t metadata_length,
               internal::write_message_metadata(*sink_, fbb, base_, options_.alignment));
    TRY(body.write_to(*sink_));
    blocks.emplace_back(offset, metadata_length, body.body_length());
    return {};
  }

  // The size and the magic come after the footer, so a reader can work back from the end: the last
  // 6 bytes are the magic and the 4 before them give the footer's length.
  Result<void> write_footer() {
    flatbuffers::FlatBufferBuilder fbb;
    TRY_ASSIGN(auto schema, internal::write_schema(fbb, *schema_));
    const auto dictionaries = fbb.CreateVectorOfStructs(dictionary_blocks_);
    const auto batches = fbb.CreateVectorOfStructs(record_batch_blocks_);
    fbb.Finish(fb::CreateFooter(fbb, fb::MetadataVersion_V5, schema, dictionaries, batches));
    const auto size = static_cast<int32_t>(fbb.GetSize());
    TRY(sink_->write(fbb.GetBufferPointer(), size));
    TRY(sink_->write(&size, 4));
    return sink_->write(internal::kFileMagic, 6);
  }

  std::shared_ptr<OutputStream> sink_;
  SchemaRef schema_;
  IpcWriteOptions options_;
  bool file_;
  bool finished_ = false;
  int64_t base_ = 0;
  // The latest full dictionary for each id; null until the first one is written.
  std::vector<ArrayDataRef> written_dictionaries_;
  std::vector<Block> dictionary_blocks_;
  std::vector<Block> record_batch_blocks_;
};

Result<std::unique_ptr<RecordBatchWriter>> open_writer(std::shared_ptr<OutputStream> sink,
                                                       SchemaRef schema,
                                                       const IpcWriteOptions& options, bool file) {
  const int32_t a = options.alignment;
  // A power of two shares no bit with the number below it: 64 & 63 is 0, but 96 & 95 is 64, so 96
  // is refused.
  if (a < 8 || a > 4096 || (a & (a - 1)) != 0) {
    return fail(ArrowError::invalid_argument(
        fmt::format("IPC alignment must be a power of two from 8 to 4096, got {}", a)));
  }
  if (!sink) return fail(ArrowError::invalid_argument("IPC writer needs a sink"));
  auto writer = std::make_unique<IpcWriter>(std::move(sink), std::move(schema), options, file);
  // The schema goes out here, so a sink that cannot be written to already fails on open.
  TRY(writer->start());
  return std::unique_ptr<RecordBatchWriter>(std::move(writer));
}

Result<BufferRef> write_all(SchemaRef schema, const std::vector<RecordBatch>& batches,
                            const IpcWriteOptions& options, bool file) {
  auto sink = std::make_shared<BufferOutputStream>();
  TRY_ASSIGN(auto writer, open_writer(sink, std::move(schema), options, file));
  for (const RecordBatch& b : batches) TRY(writer->write(b));
  // The writer must finish before the sink gives up its buffer, as the end marker and a file's
  // footer are written at this point. The local shared pointer keeps the sink reachable after the
  // writer closes it.
  TRY(writer->finish());
  return sink->finish();
}

}  // namespace

Result<std::unique_ptr<RecordBatchWriter>> StreamWriter::open(std::shared_ptr<OutputStream> sink,
                                                              SchemaRef schema,
                                                              const IpcWriteOptions& options) {
  return open_writer(std::move(sink), std::move(schema), options, false);
}

Result<std::unique_ptr<RecordBatchWriter>> StreamWriter::open_file(const std::string& path,
                                                                   SchemaRef schema,
                                                                   const IpcWriteOptions& options) {
  TRY_ASSIGN(auto sink, FileOutputStream::open(path));
  return open_writer(std::move(sink), std::move(schema), options, false);
}

Result<std::unique_ptr<RecordBatchWriter>> FileWriter::open(std::shared_ptr<OutputStream> sink,
                                                            SchemaRef schema,
                                                            const IpcWriteOptions& options) {
  return open_writer(std::move(sink), std::move(schema), options, true);
}

Result<std::unique_ptr<RecordBatchWriter>> FileWriter::open_file(const std::string& path,
                                                                 SchemaRef schema,
                                                                 const IpcWriteOptions& options) {
  TRY_ASSIGN(auto sink, FileOutputStream::open(path));
  return open_writer(std::move(sink), std::move(schema), options, true);
}

Result<BufferRef> write_stream(SchemaRef schema, const std::vector<RecordBatch>& batches,
                               const IpcWriteOptions& options) {
  return write_all(std::move(schema), batches, options, false);
}

Result<BufferRef> write_file(SchemaRef schema, const std::vector<RecordBatch>& batches,
                             const IpcWriteOptions& options) {
  return write_all(std::move(schema), batches, options, true);
}

}  // namespace arrow::ipc
