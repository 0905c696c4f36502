#include "torvo/file/layout_writer.h"

#include <fmt/format.h>

#include <array>

#include "torvo/file/datatypes.h"

namespace torvo::file {
namespace {

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

pb::Encoding direct_encoding(std::string any_bytes) {
  pb::Encoding encoding;
  encoding.mutable_direct()->set_encoding(std::move(any_bytes));
  return encoding;
}

}  // namespace

Result<size_t> MemorySink::write(std::span<const uint8_t> bytes) {
  if (complete_) return fail(io_error(IoErrorKind::kOther, "write after shutdown"));
  bytes_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return bytes.size();
}

Result<void> MemorySink::shutdown() {
  complete_ = true;
  return {};
}

FileLayoutWriter::FileLayoutWriter(std::unique_ptr<ByteSink> sink,
                                   std::optional<TorvoFileVersion> version, uint32_t num_columns)
    : sink_(std::move(sink)), version_(version), columns_(num_columns) {}

Result<void> FileLayoutWriter::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    TRY_ASSIGN(size_t accepted, sink_->write(bytes));
    if (accepted == 0)
      return fail(io_error(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(std::min(accepted, bytes.size()));
  }
  return {};
}

Result<uint64_t> FileLayoutWriter::write_padded(std::span<const uint8_t> bytes) {
  static constexpr std::array<uint8_t, kPageBufferAlignment> kPad = [] {
    std::array<uint8_t, kPageBufferAlignment> pad{};
    pad.fill(kPadByte);
    return pad;
  }();
  TRY_ASSIGN(uint64_t position, sink_->tell());
  TRY(write_all(bytes));
  TRY(write_all(std::span(kPad).first(pad_length(bytes.size()))));
  return position;
}

Result<void> FileLayoutWriter::write_page(uint32_t column,
                                          std::span<const std::span<const uint8_t>> buffers,
                                          uint64_t num_rows, uint64_t priority,
                                          std::string encoding_any) {
  if (column >= columns_.size()) {
    return fail(TorvoError::internal(
        fmt::format("page for column {} of a file with {} columns", column, columns_.size())));
  }
  pb::Page page;
  for (std::span<const uint8_t> buffer : buffers) {
    TRY_ASSIGN(uint64_t position, write_padded(buffer));
    page.add_buffer_offsets(position);
    page.add_buffer_sizes(buffer.size());
  }
  page.set_length(num_rows);
  page.set_priority(priority);
  *page.mutable_encoding() = direct_encoding(std::move(encoding_any));
  *columns_[column].add_pages() = std::move(page);
  return {};
}

Result<void> FileLayoutWriter::finish_column(uint32_t column,
                                             std::span<const std::span<const uint8_t>> buffers,
                                             std::string encoding_any) {
  if (column >= columns_.size()) {
    return fail(TorvoError::internal(
        fmt::format("column {} of a file with {} columns", column, columns_.size())));
  }
  pb::ColumnMetadata& record = columns_[column];
  for (std::span<const uint8_t> buffer : buffers) {
    TRY_ASSIGN(uint64_t position, write_padded(buffer));
    record.add_buffer_offsets(position);
    record.add_buffer_sizes(buffer.size());
  }
  *record.mutable_encoding() = direct_encoding(std::move(encoding_any));
  return {};
}

Result<uint32_t> FileLayoutWriter::add_global_buffer(std::span<const uint8_t> bytes) {
  TRY_ASSIGN(uint64_t position, write_padded(bytes));
  global_buffers_.push_back({position, bytes.size()});
  // Entry 0 is the descriptor, written at finish.
  return static_cast<uint32_t>(global_buffers_.size());
}

Result<Footer> FileLayoutWriter::finish(const torvo::Schema& schema, uint64_t num_rows) {
  if (finished_) return fail(TorvoError::internal("the data file was already finished"));
  finished_ = true;

  pb::FileDescriptor descriptor;
  *descriptor.mutable_schema() = schema_to_pb(schema);
  descriptor.set_length(num_rows);
  const std::string descriptor_bytes = descriptor.SerializeAsString();
  TRY_ASSIGN(const uint64_t descriptor_at, sink_->tell());
  TRY(write_all(as_bytes(descriptor_bytes)));
  std::vector<BufferDescriptor> globals;
  globals.reserve(global_buffers_.size() + 1);
  globals.push_back({descriptor_at, descriptor_bytes.size()});
  globals.insert(globals.end(), global_buffers_.begin(), global_buffers_.end());
  global_buffers_.clear();

  Footer footer;
  TRY_ASSIGN(footer.column_meta_start, sink_->tell());
  std::vector<BufferDescriptor> column_entries;
  column_entries.reserve(columns_.size());
  for (const pb::ColumnMetadata& record : columns_) {
    const std::string bytes = record.SerializeAsString();
    TRY_ASSIGN(uint64_t position, sink_->tell());
    TRY(write_all(as_bytes(bytes)));
    column_entries.push_back({position, bytes.size()});
  }
  std::vector<uint8_t> tables;
  append_offset_table(column_entries, tables);
  footer.column_meta_offsets_start = footer.column_meta_start;
  for (const BufferDescriptor& e : column_entries) footer.column_meta_offsets_start += e.size;
  footer.global_buff_offsets_start = footer.column_meta_offsets_start + tables.size();
  append_offset_table(globals, tables);
  footer.num_global_buffers = static_cast<uint32_t>(globals.size());
  footer.num_columns = static_cast<uint32_t>(columns_.size());
  std::tie(footer.major_version, footer.minor_version) =
      footer_numbers(version_.value_or(TorvoFileVersion::kV2_0));
  TRY(write_all(tables));
  TRY(write_all(encode_footer(footer)));
  columns_.clear();
  TRY(sink_->shutdown());
  return footer;
}

}  // namespace torvo::file
