#include "torvo/file/layout_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "torvo/encoding/proto/wire_check.h"
#include "torvo/file/datatypes.h"
#include "torvo/io/message_arena.h"
#include "torvo/io/object_store.h"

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

void append_varint(uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

TorvoError corrupt_spill(std::string message, Location loc = Location::current()) {
  return io_error(IoErrorKind::kInvalidData, "malformed page-record spill: " + message, loc);
}

}  // namespace

uint64_t spill_flush_threshold(uint64_t num_columns) {
  return std::max<uint64_t>(262144 / std::max<uint64_t>(num_columns, 1), 64);
}

Result<std::vector<pb::Page>> decode_page_records(std::span<const uint8_t> bytes) {
  std::vector<pb::Page> out;
  size_t at = 0;
  while (at < bytes.size()) {
    uint64_t length = 0;
    int shift = 0;
    while (true) {
      if (at == bytes.size() || shift > 63) return fail(corrupt_spill("truncated record length"));
      const uint8_t b = bytes[at++];
      length |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    if (length > bytes.size() - at) {
      return fail(corrupt_spill(
          fmt::format("record of {} bytes where {} remain", length, bytes.size() - at)));
    }
    // A known field of another wire type would be dropped by the parse: refused first.
    if (auto wire = encoding::check_wire(bytes.subspan(at, length), *pb::Page::descriptor());
        !wire) {
      return fail(corrupt_spill(wire.error().boxed()->to_string()));
    }
    if (!out.emplace_back().ParseFromArray(bytes.data() + at, static_cast<int>(length))) {
      return fail(corrupt_spill("a page record does not decode"));
    }
    at += length;
  }
  return out;
}

TorvoError write_error(const io::WriteError& error, Location loc) {
  if (error.kind == io::WriteError::Kind::kWriteZero) {
    return io_error(IoErrorKind::kWriteZero,
                    error.message.empty() ? "failed to write whole buffer" : error.message, loc);
  }
  return TorvoError::io(error.message, loc);
}

Result<void> write_fully(io::PositionedWriter& writer, std::span<const uint8_t> bytes) {
  if (auto r = io::write_all(writer, bytes); !r) return fail(write_error(r.error()));
  return {};
}

// Page records staged per column and written out in runs to a side object; the runs of each
// column are read back at finish. Positions are counted here, never asked of the spill writer.
class PageMetadataSpill {
 public:
  static Result<std::unique_ptr<PageMetadataSpill>> start(
      std::shared_ptr<const io::ObjectStore> store, io::ObjectPath path, uint32_t num_columns) {
    TRY_ASSIGN(auto writer, store->create_writer(path));
    auto spill = std::unique_ptr<PageMetadataSpill>(new PageMetadataSpill());
    spill->store_ = std::move(store);
    spill->path_ = std::move(path);
    spill->writer_ = std::move(writer);
    spill->flush_threshold_ = spill_flush_threshold(num_columns);
    spill->staging_.resize(num_columns);
    spill->extents_.resize(num_columns);
    return spill;
  }

  Result<void> append_page(uint32_t column, const pb::Page& page) {
    if (column >= staging_.size()) {
      return fail(TorvoError::internal(fmt::format(
          "page record for column {} of a spill with {} columns", column, staging_.size())));
    }
    std::string& buffer = staging_[column];
    append_varint(page.ByteSizeLong(), buffer);
    if (!page.AppendToString(&buffer)) {
      return fail(TorvoError::io("a page record could not be encoded"));
    }
    if (buffer.size() >= flush_threshold_) TRY(flush_column(column));
    return {};
  }

  Result<void> flush_column(uint32_t column) {
    std::string& buffer = staging_[column];
    if (buffer.empty()) return {};
    TRY(write_fully(*writer_, as_bytes(buffer)));
    extents_[column].push_back({position_, static_cast<uint32_t>(buffer.size())});
    position_ += buffer.size();
    buffer.clear();  // keeps its capacity
    return {};
  }

  // Writes what is staged, completes the spill object and opens it for reading.
  Result<std::shared_ptr<io::RangeReader>> finish() {
    for (uint32_t c = 0; c < staging_.size(); ++c) TRY(flush_column(c));
    TRY(writer_->shutdown());
    return store_->open_reader(path_);
  }

  Result<std::vector<pb::Page>> read_back(io::RangeReader& reader, uint32_t column) const {
    if (column >= extents_.size()) {
      return fail(TorvoError::internal(
          fmt::format("the page-record spill has no runs for column {}", column)));
    }
    std::vector<pb::Page> pages;
    for (const Extent& e : extents_[column]) {
      auto bytes = reader.read_range({e.position, e.position + e.length});
      if (!bytes) return fail(io::io_error(std::move(bytes).error()));
      TRY_ASSIGN(auto records, decode_page_records(bytes->span()));
      for (auto& r : records) pages.push_back(std::move(r));
    }
    return pages;
  }

 private:
  struct Extent {
    uint64_t position;
    uint32_t length;
  };
  PageMetadataSpill() = default;

  std::shared_ptr<const io::ObjectStore> store_;
  io::ObjectPath path_;
  std::unique_ptr<io::PositionedWriter> writer_;
  std::vector<std::string> staging_;
  std::vector<std::vector<Extent>> extents_;
  uint64_t position_ = 0;
  uint64_t flush_threshold_ = 0;
};

FileLayoutWriter::FileLayoutWriter(std::unique_ptr<io::PositionedWriter> writer,
                                   std::optional<TorvoFileVersion> version, uint32_t num_columns)
    : writer_(std::move(writer)), version_(version), columns_(num_columns) {}

FileLayoutWriter::~FileLayoutWriter() = default;
FileLayoutWriter::FileLayoutWriter(FileLayoutWriter&&) noexcept = default;

void FileLayoutWriter::with_page_metadata_spill(std::shared_ptr<const io::ObjectStore> store,
                                                io::ObjectPath path) {
  // Once a spill object holds records it stays the one they are read back from: a second one
  // would leave the first one's records out of the file.
  if (spill_state_ == SpillState::kSpilling) return;
  spill_store_ = std::move(store);
  spill_path_ = std::move(path);
  spill_state_ = SpillState::kConfigured;
}

Result<uint64_t> FileLayoutWriter::write_padded(std::span<const uint8_t> bytes) {
  static constexpr std::array<uint8_t, kPageBufferAlignment> kPad = [] {
    std::array<uint8_t, kPageBufferAlignment> pad{};
    pad.fill(kPadByte);
    return pad;
  }();
  TRY_ASSIGN(uint64_t position, writer_->tell());
  TRY(write_all(bytes));
  TRY(write_all(std::span(kPad).first(pad_length(bytes.size()))));
  return position;
}

Result<void> FileLayoutWriter::file_page(uint32_t column, pb::Page page) {
  if (spill_state_ == SpillState::kConfigured) {
    // The configuration is consumed even when the spill cannot start: later pages stay in memory.
    spill_state_ = SpillState::kInMemory;
    TRY_ASSIGN(spill_, PageMetadataSpill::start(std::move(spill_store_), std::move(spill_path_),
                                                num_columns()));
    spill_state_ = SpillState::kSpilling;
    // Records filed before the spill began (earlier pages, adopted columns) go first, so that
    // each column reads back whole and in order: finish takes a column's records from the
    // spill alone.
    for (uint32_t c = 0; c < columns_.size(); ++c) {
      for (const pb::Page& held : columns_[c].pages()) {
        TRY(spill_->append_page(c, held));
      }
      columns_[c].clear_pages();
    }
  }
  if (spill_state_ == SpillState::kSpilling) return spill_->append_page(column, page);
  *columns_[column].add_pages() = std::move(page);
  return {};
}

Result<void> FileLayoutWriter::write_page(uint32_t column,
                                          std::span<const std::span<const uint8_t>> buffers,
                                          uint64_t num_rows, uint64_t priority,
                                          std::string encoding_any) {
  // A page for a column the file does not have is the caller's fault: refused as an internal
  // error naming both numbers, rather than stopping the process or writing a file that does
  // not read back.
  if (column >= columns_.size()) {
    return fail(TorvoError::internal(
        fmt::format("page for column {} of a file with {} columns", column, columns_.size())));
  }
  pb::Page page;
  page.mutable_buffer_offsets()->Reserve(static_cast<int>(buffers.size()));
  page.mutable_buffer_sizes()->Reserve(static_cast<int>(buffers.size()));
  for (std::span<const uint8_t> buffer : buffers) {
    TRY_ASSIGN(uint64_t position, write_padded(buffer));
    page.add_buffer_offsets(position);
    page.add_buffer_sizes(buffer.size());
  }
  page.set_length(num_rows);
  page.set_priority(priority);
  *page.mutable_encoding() = direct_encoding(std::move(encoding_any));
  return file_page(column, std::move(page));
}

Result<void> FileLayoutWriter::finish_column(uint32_t column,
                                             std::span<const std::span<const uint8_t>> buffers,
                                             std::string encoding_any) {
  if (column >= columns_.size()) {
    return fail(TorvoError::internal(
        fmt::format("column {} of a file with {} columns", column, columns_.size())));
  }
  pb::ColumnMetadata& record = columns_[column];
  if (!buffers.empty()) {
    // One position query; the later offsets follow from the padded sizes.
    TRY_ASSIGN(uint64_t position, writer_->tell());
    for (std::span<const uint8_t> buffer : buffers) {
      TRY(write_padded(buffer));
      record.add_buffer_offsets(position);
      record.add_buffer_sizes(buffer.size());
      position += buffer.size() + pad_length(buffer.size());
    }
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

Result<void> FileLayoutWriter::flush() {
  if (auto r = writer_->flush(); !r) return fail(write_error(r.error()));
  return {};
}

Result<std::vector<BufferDescriptor>> FileLayoutWriter::write_all_column_metadata() {
  std::vector<pb::ColumnMetadata> columns = std::move(columns_);
  columns_.clear();
  std::unique_ptr<PageMetadataSpill> spill = std::move(spill_);
  // A spill that never received a page was never created; there is nothing to read.
  spill_state_ = SpillState::kInMemory;
  spill_store_.reset();
  std::shared_ptr<io::RangeReader> reader;
  if (spill) {
    TRY_ASSIGN(reader, spill->finish());
  }

  std::vector<BufferDescriptor> entries;
  entries.reserve(columns.size());
  std::string bytes;
  for (uint32_t i = 0; i < columns.size(); ++i) {
    pb::ColumnMetadata& record = columns[i];
    if (reader) {
      TRY_ASSIGN(std::vector<pb::Page> pages, spill->read_back(*reader, i));
      record.clear_pages();
      record.mutable_pages()->Reserve(static_cast<int>(pages.size()));
      for (auto& p : pages) *record.add_pages() = std::move(p);
    }
    bytes.clear();
    if (!record.SerializeToString(&bytes)) {
      return fail(TorvoError::io(fmt::format("the metadata of column {} could not be encoded", i)));
    }
    TRY_ASSIGN(uint64_t position, writer_->tell());
    TRY(write_all(as_bytes(bytes)));
    entries.push_back({position, bytes.size()});
    record.Clear();  // only one column's records are held at a time
  }
  return entries;
}

Result<Footer> FileLayoutWriter::finish(const torvo::Schema& schema, uint64_t num_rows) {
  if (finished_) return fail(TorvoError::internal("the data file was already finished"));
  finished_ = true;
  if (version_ == TorvoFileVersion::kLegacy) {
    return fail(TorvoError::internal(
        fmt::format("Unsupported version: {}", encoding::to_string(*version_))));
  }
  // Any text of the descriptor that readers would refuse fails the file here, before the
  // descriptor: a writer given its schema by FileWriter has refused it before the first page.
  TRY(check_schema_text(schema.fields, schema.metadata));

  // Made, written and let go at once: the schema's fields and strings go on one arena.
  google::protobuf::Arena arena(io::message_arena_options(64 * schema.fields.size() + 64));
  auto* descriptor = google::protobuf::Arena::CreateMessage<pb::FileDescriptor>(&arena);
  schema_to_pb(schema, *descriptor->mutable_schema());
  descriptor->set_length(num_rows);
  const std::string descriptor_bytes = descriptor->SerializeAsString();
  TRY_ASSIGN(const uint64_t descriptor_at, writer_->tell());
  TRY(write_all(as_bytes(descriptor_bytes)));
  std::vector<BufferDescriptor> globals;
  globals.reserve(global_buffers_.size() + 1);
  globals.push_back({descriptor_at, descriptor_bytes.size()});
  globals.insert(globals.end(), global_buffers_.begin(), global_buffers_.end());
  global_buffers_.clear();

  Footer footer;
  TRY_ASSIGN(footer.column_meta_start, writer_->tell());
  const auto num_columns = static_cast<uint32_t>(columns_.size());
  TRY_ASSIGN(const std::vector<BufferDescriptor> column_entries, write_all_column_metadata());
  std::vector<uint8_t> table;
  TRY_ASSIGN(footer.column_meta_offsets_start, writer_->tell());
  append_offset_table(column_entries, table);
  TRY(write_all(table));
  TRY_ASSIGN(footer.global_buff_offsets_start, writer_->tell());
  table.clear();
  append_offset_table(globals, table);
  TRY(write_all(table));
  footer.num_global_buffers = static_cast<uint32_t>(globals.size());
  footer.num_columns = num_columns;
  std::tie(footer.major_version, footer.minor_version) =
      footer_numbers(version_.value_or(TorvoFileVersion::kV2_0));
  TRY(write_all(encode_footer(footer)));
  TRY(writer_->shutdown());
  return footer;
}

}  // namespace torvo::file
