#include "torvo/io/traits.h"

#include <google/protobuf/message_lite.h>

#include <string>

#include "platform/base/endian.h"

namespace torvo::io {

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
    data = data.subspan(n);
  }
  return {};
}

namespace {
Result<void> write_piece(PositionedWriter& writer, std::span<const std::uint8_t> data) {
  auto r = write_all(writer, data);
  if (!r) return fail(TorvoError::io(box_error(std::move(r).error())));
  return {};
}
}  // namespace

Result<std::uint64_t> write_message(PositionedWriter& writer,
                                    const google::protobuf::MessageLite& message) {
  TRY_ASSIGN(std::uint64_t position, writer.tell());
  std::string encoded = message.SerializeAsString();
  std::uint8_t len[4];
  base::store_le<std::uint32_t>(len, static_cast<std::uint32_t>(encoded.size()));
  TRY(write_piece(writer, len));
  TRY(write_piece(
      writer, std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size())));
  return position;
}

Result<void> write_footer(PositionedWriter& writer, std::uint64_t position,
                          std::int16_t major_version, std::int16_t minor_version,
                          std::span<const std::uint8_t> magic) {
  std::uint8_t head[12];
  base::store_le<std::uint64_t>(head, position);
  base::store_le<std::uint16_t>(head + 8, static_cast<std::uint16_t>(major_version));
  base::store_le<std::uint16_t>(head + 10, static_cast<std::uint16_t>(minor_version));
  // Each piece is written in full before the next, as readers of partial footers expect.
  TRY(write_piece(writer, std::span(head, 8)));
  TRY(write_piece(writer, std::span(head + 8, 2)));
  TRY(write_piece(writer, std::span(head + 10, 2)));
  TRY(write_piece(writer, magic));
  return {};
}

}  // namespace torvo::io
