#include "torvo/io/traits.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/endian.h"
#include "torvo/core/debug_text.h"

namespace torvo::io {

ClientResult<void> RangeReader::read_range_into(ByteRange range,
                                                std::span<const std::span<std::uint8_t>> parts) {
  auto bytes = read_range(range);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::size_t room = 0;
  for (const auto& part : parts) room += part.size();
  if (bytes->size() != range.length() || room != range.length()) {
    return std::unexpected(ClientError::generic(
        "reader",
        fmt::format("a read of {} bytes at {} answered {} bytes into {} bytes of buffers",
                    range.length(), range.start, bytes->size(), room),
        std::make_error_code(std::errc::io_error)));
  }
  const std::uint8_t* from = bytes->data();
  for (const auto& part : parts) {
    std::copy_n(from, part.size(), part.data());
    from += part.size();
  }
  return {};
}

WriteResultOr<std::size_t> PositionedWriter::write_vectored(
    std::span<const std::span<const std::uint8_t>> slices) {
  for (const auto& s : slices)
    if (!s.empty()) return write(s);
  return write(std::span<const std::uint8_t>());
}

WriteResultOr<void> write_all(PositionedWriter& writer, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    TRY_ASSIGN(std::size_t n, writer.write(data));
    if (n == 0)
      return std::unexpected(
          WriteError{WriteError::Kind::kWriteZero, "failed to write whole buffer"});
    // A writer cannot have taken more than it was offered; trusting such a count would step
    // past the end of the buffer.
    if (n > data.size()) {
      return std::unexpected(WriteError{
          WriteError::Kind::kOther,
          fmt::format("writer claims {} bytes written of the {} offered", n, data.size())});
    }
    data = data.subspan(n);
  }
  return {};
}

namespace {
// A failure names the step that wrote the piece, not this helper.
Result<void> write_piece(PositionedWriter& writer, std::span<const std::uint8_t> data,
                         Location loc = Location::current()) {
  auto r = write_all(writer, data);
  if (!r) return fail(TorvoError::io(box_error(std::move(r).error()), loc));
  return {};
}
}  // namespace

Result<std::uint64_t> write_message(PositionedWriter& writer,
                                    const google::protobuf::MessageLite& message) {
  return write_sized_message(writer, message, message.ByteSizeLong());
}

Result<void> check_framed_length(const google::protobuf::MessageLite& message, std::size_t size) {
  if (size > kMaxFramedLength) {
    return fail(TorvoError::invalid_input(
        fmt::format("{} of {} bytes is too large to store", message.GetTypeName(), size)));
  }
  return {};
}

void serialize_in_order(const google::protobuf::MessageLite& message, std::uint8_t* out,
                        std::size_t size) {
  // The stream counts in int: a message past that is encoded as the runtime orders it.
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    message.SerializeWithCachedSizesToArray(out);
    return;
  }
  google::protobuf::io::ArrayOutputStream stream(out, static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
}

Result<std::uint64_t> write_sized_message(PositionedWriter& writer,
                                          const google::protobuf::MessageLite& message,
                                          std::size_t size) {
  // Refused before anything is written: the length field would hold the size cut to 32 bits.
  TRY(check_framed_length(message, size));
  TRY_ASSIGN(std::uint64_t position, writer.tell());
  // The length and the message in one piece, encoded with the sizes just worked out: one write
  // where two would put the same bytes at the same place (a store request fewer), so a failure
  // of either is named by this one step.
  // The room handed to the operation may be larger than asked for (the string's grown capacity,
  // with this standard library): the length set is the one asked for, never that room.
  std::string framed;
  framed.resize_and_overwrite(4 + size, [&](char* out, std::size_t) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(out);
    base::store_le<std::uint32_t>(bytes, static_cast<std::uint32_t>(size));
    serialize_in_order(message, bytes + 4, size);
    return 4 + size;
  });
  TRY(write_piece(
      writer, std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size())));
  return position;
}

Result<void> write_footer(PositionedWriter& writer, std::uint64_t position,
                          std::uint16_t major_version, std::uint16_t minor_version,
                          std::span<const std::uint8_t> magic) {
  std::uint8_t head[12];
  base::store_le<std::uint64_t>(head, position);
  base::store_le<std::uint16_t>(head + 8, major_version);
  base::store_le<std::uint16_t>(head + 10, minor_version);
  // Each piece is written in full before the next, as readers of partial footers expect.
  TRY(write_piece(writer, std::span(head, 8)));
  TRY(write_piece(writer, std::span(head + 8, 2)));
  TRY(write_piece(writer, std::span(head + 10, 2)));
  TRY(write_piece(writer, magic));
  return {};
}

namespace {

TorvoError store_failure(ClientError error) { return TorvoError::io(box_error(std::move(error))); }

// The decoder takes an int size; a larger prefix is damage, not a message.
Result<void> check_length(std::uint32_t length) {
  if (length > static_cast<std::uint32_t>(INT32_MAX)) {
    return fail(TorvoError::io(fmt::format("a framed message cannot hold {} bytes", length)));
  }
  return {};
}

Result<void> decode_framed(std::span<const std::uint8_t> bytes, std::uint32_t length,
                           google::protobuf::MessageLite& message, MessageCheck check = nullptr) {
  if (check != nullptr) TRY(check(bytes.subspan(4, length)));
  // The message library does not say where its parse stopped, so this error names the type and
  // the size only; readers of records whose damage must be placed pass a check, whose wire walk
  // names the field it stopped at before the library parses.
  if (!message.ParseFromArray(bytes.data() + 4, static_cast<int>(length))) {
    return fail(TorvoError::io(
        fmt::format("failed to decode a {} message of {} bytes", message.GetTypeName(), length)));
  }
  return {};
}

TorvoError short_tail(std::span<const std::uint8_t> tail) {
  return TorvoError::io(fmt::format("does not have sufficient data, len: {}, bytes: {}",
                                    tail.size(),
                                    byte_string_literal(std::string_view(
                                        reinterpret_cast<const char*>(tail.data()), tail.size()))));
}

}  // namespace

Result<void> read_message(RangeReader& reader, std::uint64_t position,
                          google::protobuf::MessageLite& message) {
  return read_message(reader, position, message, nullptr);
}

Result<void> read_message(RangeReader& reader, std::uint64_t position,
                          google::protobuf::MessageLite& message, MessageCheck check) {
  auto size = reader.size();
  if (!size) return fail(store_failure(std::move(size).error()));
  const std::uint64_t object_size = *size;
  if (position > object_size) return fail(TorvoError::io("file size is too small"));
  // A block below 4 bytes could never hold the prefix.
  const std::uint64_t block = std::max<std::uint64_t>(reader.block_size(), 4);
  const std::uint64_t first_end = position + std::min(block, object_size - position);
  auto first = reader.read_range({position, first_end});
  if (!first) return fail(store_failure(std::move(first).error()));
  if (first->size() < 4) {
    return fail(TorvoError::io(fmt::format(
        "no message length at position {} of an object of {} bytes", position, object_size)));
  }
  const std::uint32_t length = base::load_le<std::uint32_t>(first->data());
  TRY(check_length(length));
  const std::uint64_t message_end = position + 4 + std::uint64_t{length};
  if (message_end <= first_end) {
    // The store may answer short: the decoder must not be handed bytes the read did not bring.
    if (first->size() < 4 + std::uint64_t{length}) {
      return fail(TorvoError::io(fmt::format(
          "the message of {} bytes at position {} was read short: {} of {} bytes", length,
          position, first->size(), 4 + std::uint64_t{length})));
    }
    return decode_framed(first->span(), length, message, check);
  }
  // A prefix that runs past the object's end is damage whatever the rest would hold: it is
  // refused here rather than after a second read that could only come back short.
  if (message_end > object_size) {
    return fail(TorvoError::io(
        fmt::format("the message of {} bytes at position {} runs past the end of the object ({} "
                    "bytes)",
                    length, position, object_size)));
  }
  auto rest = reader.read_range({first_end, message_end});
  if (!rest) return fail(store_failure(std::move(rest).error()));
  std::vector<std::uint8_t> joined(first->data(), first->data() + first->size());
  joined.insert(joined.end(), rest->data(), rest->data() + rest->size());
  if (joined.size() < 4 + std::uint64_t{length}) {
    return fail(TorvoError::io(
        fmt::format("the message of {} bytes at position {} was read short", length, position)));
  }
  return decode_framed(joined, length, message, check);
}

Result<std::span<const std::uint8_t>> framed_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) {
    return fail(TorvoError::io(
        fmt::format("a framed message needs 4 length bytes, the buffer holds {}", bytes.size())));
  }
  const std::uint32_t length = base::load_le<std::uint32_t>(bytes.data());
  TRY(check_length(length));
  if (bytes.size() - 4 < length) {
    return fail(TorvoError::io(
        fmt::format("the message of {} bytes runs past the end of a buffer of {} bytes", length,
                    bytes.size())));
  }
  return bytes.subspan(4, length);
}

Result<void> read_message_from_buffer(std::span<const std::uint8_t> bytes,
                                      google::protobuf::MessageLite& message, MessageCheck check) {
  TRY_ASSIGN(const std::span<const std::uint8_t> framed, framed_message(bytes));
  return decode_framed(bytes, static_cast<std::uint32_t>(framed.size()), message, check);
}

ClientResult<Bytes> read_last_block(RangeReader& reader) {
  TRY_ASSIGN(std::uint64_t size, reader.size());
  // At least a footer's 16 bytes, whatever block size the store was given.
  const std::uint64_t block = std::max<std::uint64_t>(reader.block_size(), 16);
  return reader.read_range({size > block ? size - block : 0, size});
}

Result<std::uint64_t> read_metadata_offset(std::span<const std::uint8_t> tail) {
  if (tail.size() < 16) return fail(short_tail(tail));
  return base::load_le<std::uint64_t>(tail.data() + tail.size() - 16);
}

Result<std::pair<std::uint16_t, std::uint16_t>> read_version(std::span<const std::uint8_t> tail) {
  if (tail.size() < 8) return fail(short_tail(tail));
  const std::uint8_t* p = tail.data() + tail.size() - 8;
  return std::pair{base::load_le<std::uint16_t>(p), base::load_le<std::uint16_t>(p + 2)};
}

}  // namespace torvo::io
