// The reader and writer interfaces through which every file of the engine is read and written,
// whatever the store behind it.
//
// RangeReader: shared and thread-safe; any number of reads may run at once. Its operations fail
// with the object-store client's error (ClientError); callers turn it into TorvoError::IO.
// PositionedWriter: one owner at a time. write/flush/close fail with a WriteError; tell and
// shutdown with a TorvoError. All calls block until done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "torvo/core/error.h"
#include "torvo/io/bytes.h"
#include "torvo/io/client_store.h"

namespace google::protobuf {
class MessageLite;
}

namespace torvo::io {

class RangeReader {
 public:
  virtual ~RangeReader() = default;
  virtual std::string debug_string() const = 0;
  // Bytes this reader accounts for in memory-bounded caches, including what it holds.
  virtual std::size_t deep_size() const { return deep_size_of_children() + record_size(); }
  // The part of deep_size held outside the reader record.
  virtual std::size_t deep_size_of_children() const { return 0; }
  virtual const ObjectPath& path() const = 0;
  virtual std::uint64_t block_size() const = 0;
  virtual std::uint64_t io_parallelism() const = 0;
  virtual ClientResult<std::uint64_t> size() = 0;
  // Exactly the bytes of [range.start, range.end).
  virtual ClientResult<Bytes> read_range(ByteRange range) = 0;
  virtual ClientResult<Bytes> read_all() = 0;
  // Exactly the bytes of `range` into `parts`, one after another: their sizes add up to the
  // range's length. One read of the range, as read_range; by default read_range and a copy.
  virtual ClientResult<void> read_range_into(ByteRange range,
                                             std::span<const std::span<std::uint8_t>> parts);
  // A small read costs less than handing it to another thread (a local pread).
  virtual bool reads_small_ranges_inline() const { return false; }

 protected:
  virtual std::size_t record_size() const = 0;
};

// An I/O error of a writer's byte sink.
struct WriteError {
  enum class Kind { kOther, kWriteZero, kConnectionReset, kNotFound };
  Kind kind = Kind::kOther;
  std::string message;

  static WriteError other(std::string m) { return {Kind::kOther, std::move(m)}; }
  std::string to_string() const { return message; }
};

template <class T>
using WriteResultOr = base::Result<T, WriteError>;

struct WriteResult {
  std::uint64_t size = 0;
  std::optional<std::string> e_tag;
  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

class PositionedWriter {
 public:
  virtual ~PositionedWriter() = default;
  // Takes some of `data` (at least one byte unless `data` is empty) and answers how many.
  virtual WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  virtual WriteResultOr<void> flush() = 0;
  virtual WriteResultOr<void> close() = 0;
  // Writes the first non-empty slice of `slices` (an empty slice when all are empty).
  WriteResultOr<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> slices);
  bool is_write_vectored() const { return false; }
  // Bytes accepted so far.
  virtual Result<std::uint64_t> tell() = 0;
  // Finishes the object; a second call answers the same result.
  virtual Result<WriteResult> shutdown() = 0;
};

// Offers `data` to write() until all of it is taken. A write that takes nothing of a non-empty
// piece is a "write zero" error; a writer that answers more bytes than it was offered is refused.
WriteResultOr<void> write_all(PositionedWriter& writer, std::span<const std::uint8_t> data);

// The longest message a file frames: the readers' decoder takes an int size, so a longer one,
// though its length would fit the 4 bytes, would be written and never read back.
inline constexpr std::uint64_t kMaxFramedLength = 0x7FFFFFFFull;
// Refuses a message of `size` encoded bytes that kMaxFramedLength does not hold, naming its type.
Result<void> check_framed_length(const google::protobuf::MessageLite& message, std::size_t size);

// Encodes a message whose ByteSizeLong() was just called into `out` (that many bytes), its map
// entries in key order: the same message always gives the same bytes, where the runtime's own
// order of map entries may differ from one process to the next.
void serialize_in_order(const google::protobuf::MessageLite& message, std::uint8_t* out,
                        std::size_t size);

// A 4-byte little-endian length, then the encoded message. Answers the position of the length;
// a message longer than kMaxFramedLength is refused before any byte is written.
Result<std::uint64_t> write_message(PositionedWriter& writer,
                                    const google::protobuf::MessageLite& message);
// The same for a message whose ByteSizeLong() was just called and answered `size` (its cached
// sizes are used, not worked out again).
Result<std::uint64_t> write_sized_message(PositionedWriter& writer,
                                          const google::protobuf::MessageLite& message,
                                          std::size_t size);
// An engine record converted by its to_proto() and written with write_message.
template <class Record>
Result<std::uint64_t> write_record(PositionedWriter& writer, const Record& record) {
  return write_message(writer, record.to_proto());
}
// position (u64 LE), major and minor version (u16 LE each), then the magic bytes.
[[nodiscard]] Result<void> write_footer(PositionedWriter& writer, std::uint64_t position,
                                        std::uint16_t major_version, std::uint16_t minor_version,
                                        std::span<const std::uint8_t> magic);

// The framed message whose length prefix is at `position`, decoded into `message`: one range
// request when prefix and message fit in one block from `position`, two otherwise. Every
// failure (store, truncation, decoding) is an IO error.
[[nodiscard]] Result<void> read_message(RangeReader& reader, std::uint64_t position,
                                        google::protobuf::MessageLite& message);
// A check of a message's bytes (those after the length prefix) before they are decoded.
using MessageCheck = Result<void> (*)(std::span<const std::uint8_t> bytes);
// As above, with `check` refusing bytes before the decoder sees them.
[[nodiscard]] Result<void> read_message(RangeReader& reader, std::uint64_t position,
                                        google::protobuf::MessageLite& message,
                                        MessageCheck check);
template <class Message>
Result<Message> read_message(RangeReader& reader, std::uint64_t position,
                             MessageCheck check = nullptr) {
  Message message;
  TRY(read_message(reader, position, message, check));
  return message;
}
// The bytes of the framed message that starts at the first byte of `bytes` (those after its
// 4-byte length), when the length is one a message can have and `bytes` hold them all; an IO
// error otherwise.
[[nodiscard]] Result<std::span<const std::uint8_t>> framed_message(
    std::span<const std::uint8_t> bytes);
// The framed message that starts at the first byte of `bytes`, decoded into `message`.
[[nodiscard]] Result<void> read_message_from_buffer(std::span<const std::uint8_t> bytes,
                                                    google::protobuf::MessageLite& message,
                                                    MessageCheck check = nullptr);
template <class Message>
Result<Message> read_message_from_buffer(std::span<const std::uint8_t> bytes,
                                         MessageCheck check = nullptr) {
  Message message;
  TRY(read_message_from_buffer(bytes, message, check));
  return message;
}
// The object's last block_size() bytes, at least 16 (all of it when smaller), in one request. Store errors
// come back as they are.
ClientResult<Bytes> read_last_block(RangeReader& reader);
// The metadata position of a footer, from a buffer ending with the file's last 16 bytes.
Result<std::uint64_t> read_metadata_offset(std::span<const std::uint8_t> tail);
// (major, minor) of a footer, from a buffer ending with the file's last 8 bytes.
Result<std::pair<std::uint16_t, std::uint16_t>> read_version(std::span<const std::uint8_t> tail);

}  // namespace torvo::io
