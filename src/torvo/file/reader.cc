#include "torvo/file/reader.h"

#include <fmt/format.h>

#include <set>

#include "platform/base/checked.h"
#include "platform/base/endian.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/file/datatypes.h"
#include "torvo/io/encodings_io.h"
#include "torvo/io/message_arena.h"
#include "torvo/io/object_store.h"

namespace torvo::file {
namespace {

TorvoError corrupt(std::string message, Location loc = Location::current()) {
  return io_error(IoErrorKind::kInvalidData, "corrupt data file: " + message, loc);
}

// A range [start, start + size) that must lie within [0, limit).
bool within(uint64_t start, uint64_t size, uint64_t limit) {
  return start <= limit && size <= limit - start;
}

// Depth-first pre-order walk shared by both projection builders.
template <class Visit>
void pre_order(const std::vector<torvo::Field>& fields, Visit&& visit) {
  for (const torvo::Field& f : fields) {
    if (visit(f)) pre_order(f.children, visit);
  }
}

}  // namespace

Result<std::pair<uint64_t, torvo::Schema>> decode_file_descriptor(std::span<const uint8_t> bytes) {
  // The plain form a writer gives is read straight from its bytes; any other goes through the
  // message, which gives its schema or its error.
  if (auto plain = descriptor_from_wire(bytes)) return std::move(*plain);
  google::protobuf::Arena arena(io::message_arena_options(bytes.size()));
  auto* descriptor = google::protobuf::Arena::CreateMessage<pb::FileDescriptor>(&arena);
  // The parse keeps a known field of the wrong wire type as an unknown one, so a damaged record
  // would read as one without that field: the wire walk refuses it first, and names the field.
  TRY(encoding::check_wire(bytes, *pb::FileDescriptor::descriptor()));
  TRY(encoding::read_message(bytes, descriptor));  // converted below
  if (!descriptor->has_schema()) return fail(corrupt("the file descriptor has no schema"));
  const pb::Schema& stored = descriptor->schema();
  TRY_ASSIGN(torvo::Schema schema, schema_from_pb(stored.fields(), stored.metadata()));
  return std::pair{descriptor->length(), std::move(schema)};
}

Result<std::vector<pb::ColumnMetadata>> decode_column_metadatas(
    std::span<const uint8_t> offset_table, std::span<const uint8_t> region, uint64_t region_start,
    uint32_t first, uint32_t end) {
  std::vector<pb::ColumnMetadata> out;
  if (end <= first) return out;
  if (offset_table.size() / kOffsetEntrySize < end) {
    return fail(corrupt(fmt::format("the column metadata table has room for {} columns, not {}",
                                    offset_table.size() / kOffsetEntrySize, end)));
  }
  out.reserve(end - first);
  for (uint32_t i = first; i < end; ++i) {
    const uint8_t* entry = offset_table.data() + uint64_t{i} * kOffsetEntrySize;
    const uint64_t position = base::load_le<uint64_t>(entry);
    const uint64_t size = base::load_le<uint64_t>(entry + 8);
    if (position < region_start || !within(position - region_start, size, region.size())) {
      return fail(corrupt(fmt::format(
          "metadata of column {} ({} bytes at {}) lies outside the column metadata region", i, size,
          position)));
    }
    const auto block = region.subspan(position - region_start, size);
    TRY(encoding::check_wire(block, *pb::ColumnMetadata::descriptor()));  // as above
    TRY(encoding::decode_message(block, &out.emplace_back()));
  }
  return out;
}

TorvoFileVersion CachedFileMetadata::version() const {
  auto v = encoding::file_version_from_numbers(major_version, minor_version);
  return v ? *v : TorvoFileVersion::kV2_0;
}

ReaderProjection ReaderProjection::from_whole_schema(const torvo::Schema& schema,
                                                     TorvoFileVersion version) {
  return from_whole_schema(std::make_shared<const torvo::Schema>(schema), version);
}

ReaderProjection ReaderProjection::from_whole_schema(std::shared_ptr<const torvo::Schema> schema,
                                                     TorvoFileVersion version) {
  ReaderProjection out{std::move(schema), {}};
  uint32_t column = 0;
  pre_order(out.schema->fields, [&](const torvo::Field& f) {
    // A packed struct is one column whatever the version; nothing under it owns one, its
    // children's children neither (a count of its direct children skipped would give those
    // columns the file does not have).
    if (f.is_packed_struct()) {
      out.column_indices.push_back(column++);
      return false;
    }
    if (!(is_structural(version) && !f.children.empty())) out.column_indices.push_back(column++);
    return true;
  });
  return out;
}

Result<ReaderProjection> ReaderProjection::from_field_ids(
    TorvoFileVersion version, const torvo::Schema& schema,
    const std::map<uint32_t, uint32_t>& field_to_column) {
  return from_field_ids(version, std::make_shared<const torvo::Schema>(schema), field_to_column);
}

Result<ReaderProjection> ReaderProjection::from_field_ids(
    TorvoFileVersion version, std::shared_ptr<const torvo::Schema> schema,
    const std::map<uint32_t, uint32_t>& field_to_column) {
  ReaderProjection out{std::move(schema), {}};
  const bool structural = is_structural(version);
  pre_order(out.schema->fields, [&](const torvo::Field& f) {
    const bool opaque = f.is_blob() || f.is_packed_struct();
    if (!structural || f.children.empty() || opaque) {
      auto it = field_to_column.find(static_cast<uint32_t>(f.id));
      if (it != field_to_column.end()) out.column_indices.push_back(it->second);
    }
    return !(structural && opaque);
  });
  return out;
}

Result<void> resolve_projection(const ReaderProjection& projection, size_t column_count) {
  if (projection.schema == nullptr || projection.schema->fields.empty()) {
    return fail(TorvoError::invalid_input(
        "Attempt to read zero columns from the file, at least one column must be specified"));
  }
  // The columns named so far: for a file of up to 512 columns a bitmap on the stack, for a
  // wider one a set.
  constexpr size_t kBitmapWords = 8;
  uint64_t named[kBitmapWords] = {};
  const bool narrow = column_count <= kBitmapWords * 64;
  std::set<uint32_t> seen;
  for (uint32_t index : projection.column_indices) {
    bool repeat = false;
    if (!narrow) {
      repeat = !seen.insert(index).second;
    } else if (index < column_count) {  // one past the columns is no repeat: it fails below
      uint64_t& word = named[index / 64];
      const uint64_t bit = uint64_t{1} << (index % 64);
      repeat = (word & bit) != 0;
      word |= bit;
    }
    if (repeat) {
      return fail(TorvoError::invalid_input(
          fmt::format("The projection specified the column index {} more than once", index)));
    }
    if (index >= column_count) {
      return fail(TorvoError::invalid_input(
          fmt::format("The projection specified the column index {} but there are only {} "
                      "columns in the file",
                      index, column_count)));
    }
  }
  return {};
}

uint64_t schema_deep_size(const torvo::Schema& schema) {
  uint64_t size = sizeof(torvo::Schema) + schema.fields.capacity() * sizeof(torvo::Field);
  for (const torvo::Field& f : schema.fields) size += f.deep_size();
  for (const auto& [k, v] : schema.metadata) {
    size += sizeof(torvo::Metadata::value_type) + k.capacity() + v.capacity();
  }
  return size;
}

uint64_t CachedFileMetadata::cache_entry_size(const CachedFileMetadata& metadata) {
  return 136 + (metadata.file_schema ? schema_deep_size(*metadata.file_schema) : 0);
}

uint64_t CachedFileMetadata::deep_size_within(DeepSizeContext& ctx) const {
  if (!file_schema || !ctx.first_visit(file_schema.get())) return 0;
  return schema_deep_size(*file_schema);
}

Result<io::Bytes> read_tail_from(const io::Bytes& tail, uint64_t start,
                                 const io::FileScheduler& file, uint64_t file_size) {
  if (start > file_size) {
    return fail(corrupt(
        fmt::format("position {} lies past the end of the file ({} bytes)", start, file_size)));
  }
  const uint64_t needed = file_size - start;
  const uint64_t have = tail.size();
  if (needed == 0) return io::Bytes();
  if (have >= needed) return tail.slice(have - needed, needed);
  TRY_ASSIGN(io::Bytes front, file.read_one({start, file_size - have}, 0));
  if (front.size() != needed - have) {
    return fail(io_error(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
  }
  std::vector<uint8_t> joined;
  joined.reserve(needed);
  joined.insert(joined.end(), front.data(), front.data() + front.size());
  joined.insert(joined.end(), tail.data(), tail.data() + tail.size());
  return io::Bytes::from_vector(std::move(joined));
}

Result<std::vector<BufferDescriptor>> read_global_buffer_table(std::span<const uint8_t> bytes,
                                                               uint32_t count,
                                                               TorvoFileVersion version) {
  std::vector<BufferDescriptor> out;
  size_t at = 0;
  auto next_u64 = [&]() -> Result<uint64_t> {
    if (bytes.size() - at < 8) {
      return fail(io_error(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    const uint64_t v = base::load_le<uint64_t>(bytes.data() + at);
    at += 8;
    return v;
  };
  for (uint32_t i = 0; i < count; ++i) {
    TRY_ASSIGN(uint64_t position, next_u64());
    if (is_structural(version) && position % kPageBufferAlignment != 0) {
      return fail(
          corrupt(fmt::format("global buffer {} starts at {}, which is not a multiple of {}", i,
                              position, kPageBufferAlignment)));
    }
    TRY_ASSIGN(uint64_t size, next_u64());
    out.push_back({position, size});
  }
  return out;
}

Result<std::vector<pb::ColumnMetadata>> read_column_metadata_region(std::span<const uint8_t> region,
                                                                    uint64_t column_meta_start,
                                                                    uint32_t num_columns) {
  const uint64_t table_size = uint64_t{num_columns} * kOffsetEntrySize;
  if (region.size() < table_size) {
    return fail(corrupt(fmt::format(
        "the column metadata region ({} bytes) is too short for the table of {} columns",
        region.size(), num_columns)));
  }
  const size_t blocks = region.size() - table_size;
  return decode_column_metadatas(region.subspan(blocks), region.first(blocks), column_meta_start, 0,
                                 num_columns);
}

Result<CachedFileMetadata> FileReader::read_all_metadata(const io::FileScheduler& file,
                                                         PageRecordChecks checks) {
  auto size = file.reader()->size();
  if (!size) return fail(io::io_error(std::move(size).error()));
  const uint64_t file_size = *size;
  // The tail read holds the footer at least, whatever block size the store was given.
  const uint64_t block = std::max(file.reader()->block_size(), kFooterSize);
  const uint64_t tail_start = file_size > block ? file_size - block : 0;
  // An empty file is not read at all: a read of no bytes would bring nothing, and the footer
  // check below refuses the empty tail with the same text either way.
  io::Bytes tail;
  if (file_size > 0) {
    TRY_ASSIGN(tail, file.read_one({tail_start, file_size}, 0));
  }
  TRY_ASSIGN(const Footer footer, read_footer(tail.span()));
  TRY_ASSIGN(const TorvoFileVersion version,
             encoding::file_version_from_numbers(footer.major_version, footer.minor_version));
  // The pairs (0, 0) and (0, 1) name the legacy format too; refused here like (0, 2), since
  // everything before such a footer is laid out differently and would be misread.
  if (version == TorvoFileVersion::kLegacy) {
    return fail(
        TorvoError::version_conflict("Attempt to use the torvo v2 reader to read a legacy file",
                                     footer.major_version, footer.minor_version));
  }
  const uint64_t tables_end = file_size - kFooterSize;
  if (footer.global_buff_offsets_start > tables_end ||
      footer.column_meta_start > footer.global_buff_offsets_start) {
    return fail(corrupt(fmt::format(
        "footer positions (column metadata at {}, global buffer table at {}) do not fit a file "
        "of {} bytes",
        footer.column_meta_start, footer.global_buff_offsets_start, file_size)));
  }

  TRY_ASSIGN(io::Bytes table_bytes,
             read_tail_from(tail, footer.global_buff_offsets_start, file, file_size));
  TRY_ASSIGN(std::vector<BufferDescriptor> buffers,
             read_global_buffer_table(table_bytes.span(), footer.num_global_buffers, version));
  if (buffers.empty()) {
    return fail(TorvoError::internal("File did not contain any global buffers, schema expected"));
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (!within(buffers[i].position, buffers[i].size, file_size)) {
      return fail(
          corrupt(fmt::format("global buffer {} ({} bytes at {}) runs past the end of "
                              "the file ({} bytes)",
                              i, buffers[i].size, buffers[i].position, file_size)));
    }
  }
  const uint64_t schema_start = buffers[0].position;
  if (schema_start > footer.column_meta_start) {
    return fail(
        corrupt(fmt::format("the file descriptor at {} lies after the column metadata at {}",
                            schema_start, footer.column_meta_start)));
  }

  TRY_ASSIGN(io::Bytes meta, read_tail_from(tail, schema_start, file, file_size));
  const std::span<const uint8_t> meta_bytes = meta.span();
  TRY_ASSIGN(auto descriptor, decode_file_descriptor(meta_bytes.first(buffers[0].size)));

  // The column offset table lies where the footer says, between the column metadata's start
  // and the global buffer table; the records before it are the column metadata. The footer's
  // position is read and checked rather than counted back from the global buffer table: the two
  // agree for every file a writer makes, and a footer that disagrees is damage, not a file to
  // read by the other figure.
  const uint64_t table_size = uint64_t{footer.num_columns} * 16;
  const uint64_t offsets_start = footer.column_meta_offsets_start;
  if (offsets_start < footer.column_meta_start ||
      offsets_start > footer.global_buff_offsets_start ||
      table_size > footer.global_buff_offsets_start - offsets_start) {
    return fail(corrupt(fmt::format(
        "the column offset table of {} columns at {} does not lie between the column metadata "
        "at {} and the global buffer table at {}",
        footer.num_columns, offsets_start, footer.column_meta_start,
        footer.global_buff_offsets_start)));
  }

  CachedFileMetadata out;
  out.num_rows = descriptor.first;
  out.file_schema = std::make_shared<const torvo::Schema>(std::move(descriptor.second));
  // Figures only: a damaged file whose buffers add up past the column metadata's start shows
  // no data bytes rather than a wrapped count.
  for (const BufferDescriptor& b : buffers) {
    out.num_global_buffer_bytes = base::saturating_add(out.num_global_buffer_bytes, b.size);
  }
  out.num_data_bytes = footer.column_meta_start > out.num_global_buffer_bytes
                           ? footer.column_meta_start - out.num_global_buffer_bytes
                           : 0;
  out.num_column_metadata_bytes = offsets_start + table_size - footer.column_meta_start;
  out.num_footer_bytes = file_size - schema_start;
  // Every record is checked now (buffers that point past the end would only fail later,
  // mid-read), or, when asked, each page's record when a read first decodes it; each column's
  // pages are decoded when a read first needs them.
  TRY_ASSIGN(out.columns, ColumnRecords::check(meta.slice(footer.column_meta_start - schema_start,
                                                          out.num_column_metadata_bytes),
                                               footer.column_meta_start, footer.num_columns,
                                               version, file_size, checks));
  out.file_buffers = std::move(buffers);
  out.major_version = footer.major_version;
  out.minor_version = footer.minor_version;
  return out;
}

Result<std::shared_ptr<const CachedFileMetadata>> FileReader::load_file_metadata(
    const TorvoCache& cache, const io::FileScheduler& file) {
  const TorvoCache per_file = cache.with_key_prefix(file.reader()->path().as_str());
  // A table's data file is mostly read a few pages at a time (a window, the rows an index
  // search found): its pages' records are checked as the reads first decode them, not all here.
  return per_file.get_or_insert_keyed(FileMetadataKey{}, [&] {
    return read_all_metadata(file, PageRecordChecks::kOnFirstRead);
  });
}

Result<std::shared_ptr<const FileReader>> FileReader::open(
    const io::FileScheduler& file, std::optional<ReaderProjection> base_projection,
    const TorvoCache& cache, FileReaderOptions options) {
  TRY_ASSIGN(CachedFileMetadata metadata, read_all_metadata(file, options.page_checks));
  auto io = std::make_shared<const io::TorvoEncodingsIo>(
      io::TorvoEncodingsIo{file, options.read_chunk_size});
  return open_with_file_metadata(
      std::move(io), file.reader()->path().as_str(), std::move(base_projection),
      std::make_shared<const CachedFileMetadata>(std::move(metadata)), cache, options);
}

Result<std::shared_ptr<const FileReader>> FileReader::open_with_file_metadata(
    encoding::EncodingsIoRef io, std::string_view path,
    std::optional<ReaderProjection> base_projection,
    std::shared_ptr<const CachedFileMetadata> metadata, const TorvoCache& cache,
    FileReaderOptions options) {
  TorvoCache reader_cache = cache.with_key_prefix(path);
  if (base_projection) TRY(resolve_projection(*base_projection, metadata->num_columns()));
  return std::shared_ptr<const FileReader>(new FileReader(std::move(io), std::move(base_projection),
                                                          std::move(metadata),
                                                          std::move(reader_cache), options));
}

const ReaderProjection& FileReader::base_projection() const {
  if (given_projection_) return *given_projection_;
  if (!whole_projection_made_.load(std::memory_order_acquire)) {
    std::lock_guard lock(whole_projection_mu_);
    if (!whole_projection_made_.load(std::memory_order_relaxed)) {
      whole_projection_ =
          ReaderProjection::from_whole_schema(metadata_->file_schema, metadata_->version());
      whole_projection_made_.store(true, std::memory_order_release);
    }
  }
  return whole_projection_;
}

Result<arrow::BufferRef> FileReader::read_global_buffer(uint32_t index) const {
  const auto& buffers = metadata_->file_buffers;
  if (index >= buffers.size()) {
    return fail(TorvoError::invalid_input(
        fmt::format("request for global buffer at index {} but there were only {} global buffers "
                    "in the file",
                    index, buffers.size())));
  }
  const BufferDescriptor& b = buffers[index];
  TRY_ASSIGN(io::Bytes bytes, io_->scheduler.read_one({b.position, b.position + b.size}, 0));
  return bytes.to_arrow();
}

}  // namespace torvo::file
