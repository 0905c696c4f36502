// Opening a data file: tail read, footer checks, global-buffer table, descriptor and column
// metadata, decoded once into a shareable CachedFileMetadata. Every read goes through the
// file's FileScheduler (one tail read when the metadata fits in the last block).
//
//   CachedFileSize size;
//   TRY_ASSIGN(auto file, scan_scheduler->open_file(path, size));
//   auto meta = FileReader::read_all_metadata(file);               // all I/O of opening
//   auto meta = FileReader::load_file_metadata(dataset_cache, file); // the same, cached per path
//   auto reader = FileReader::open(file, std::nullopt, cache, {});
//   reader->read_global_buffer(1);
//   ReaderProjection::from_whole_schema(schema, version) / from_field_ids(version, schema, ids)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/buffer.h"
#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/proto/encodings21.pb.h"
#include "torvo/encoding/v2/page_schedulers.h"
#include "torvo/file/format.h"
#include "torvo/file/proto/file.pb.h"
#include "torvo/io/bytes.h"
#include "torvo/io/scheduler.h"

namespace torvo::encoding {
struct PageInfo;
}  // namespace torvo::encoding

namespace torvo::file {

// Decoded global buffer 0: the row count and the schema.
Result<std::pair<uint64_t, torvo::Schema>> decode_file_descriptor(std::span<const uint8_t> bytes);

// ColumnMetadata of columns [first, end); `region` starts at file position `region_start`.
Result<std::vector<pb::ColumnMetadata>> decode_column_metadatas(
    std::span<const uint8_t> offset_table, std::span<const uint8_t> region, uint64_t region_start,
    uint32_t first, uint32_t end);

using PageEncoding = std::variant<encodings::ArrayEncoding, encodings21::PageLayout>;

struct PageInfo {
  uint64_t num_rows = 0;
  uint64_t priority = 0;
  // ArrayEncoding in 2.0 files, PageLayout from 2.1 on. Pages of a column that store the same
  // encoding bytes one after another share one decoded encoding.
  std::shared_ptr<const PageEncoding> encoding;
  std::shared_ptr<const std::vector<BufferDescriptor>> buffer_offsets_and_sizes;
};

struct ColumnInfo {
  uint32_t index = 0;
  std::shared_ptr<const std::vector<PageInfo>> page_infos;
  std::shared_ptr<const std::vector<BufferDescriptor>> buffer_offsets_and_sizes;
  encodings::ColumnEncoding encoding;
};

// When the records of a file's pages are checked (their encodings' presence and kinds, their
// buffers' bounds and alignment): all when the file is opened, or each page's when a read first
// decodes it. A file read a few pages at a time, such as an index's page file, opens the second
// way with a short walk that notes where each page lies and how many rows it holds.
enum class PageRecordChecks { kAtOpen, kOnFirstRead };

// The column metadata region of a file as read: every column's record is checked when the file
// is opened (its place in the region, its encodings' presence and kinds, its buffers' bounds and
// alignment), walking the stored bytes without building messages, and decoded only when a read
// or a copy first asks for that column. A read of a few columns of a wide file pays for the
// columns it reads; a 2.0 read takes each page alone (decoder_page), so a read of a few rows of
// a column of many pages, such as an index's page file, pays for the pages it reads.
class ColumnRecords {
 public:
  // `region` holds the column metadata blocks followed by their 16 x n offset table and starts at
  // file position `region_start`. With `checks` kOnFirstRead the pages' records are checked when
  // decoder_page first decodes each, or all when info() or metadata() first asks for the column;
  // the record's wire form (of a page's record, the fields' tags and lengths), each page's rows
  // and the column's own encoding and buffers are checked at once either way.
  static Result<std::shared_ptr<const ColumnRecords>> check(io::Bytes region,
                                                           uint64_t region_start,
                                                           uint32_t num_columns,
                                                           TorvoFileVersion version,
                                                           uint64_t file_size,
                                                           PageRecordChecks checks =
                                                               PageRecordChecks::kAtOpen);
  ~ColumnRecords();

  uint32_t size() const { return num_columns_; }
  // The column's pages, decoded on the first call and kept.
  Result<std::shared_ptr<const ColumnInfo>> info(uint32_t column) const;
  // The column's stored record as a message, decoded on the first call and kept.
  Result<std::shared_ptr<const pb::ColumnMetadata>> metadata(uint32_t column) const;
  // The column's own encoding, decoded on the first call and kept (its pages are not looked at).
  Result<std::shared_ptr<const encodings::ColumnEncoding>> column_encoding(uint32_t column) const;
  // Bytes of the column's page buffers: paired offsets and sizes, and every listed size.
  uint64_t paired_page_bytes(uint32_t column) const;
  uint64_t listed_page_bytes(uint32_t column) const;
  // The column's pages and their row counts, known from the check at open.
  size_t num_pages(uint32_t column) const;
  uint64_t page_rows(uint32_t column, size_t page) const;
  // Every page's rows, by position; as long-lived as these records.
  std::span<const uint64_t> page_rows(uint32_t column) const;
  // A 2.0 column's page in the decoder's form, decoded on the first call and kept. Pages that
  // store the same encoding bytes share one decoded encoding.
  Result<std::shared_ptr<const encoding::PageInfo>> decoder_page(uint32_t column,
                                                                 size_t page) const;
  // Whether the column's pages, or any one of them, have been decoded.
  bool decoded(uint32_t column) const;
  // How many of the column's pages decoder_page has decoded.
  size_t pages_decoded(uint32_t column) const;

  // Where every column's pages lie (column_records.cc).
  struct PageSpots;

 private:
  struct Column;
  ColumnRecords() = default;
  std::span<const uint8_t> record(uint32_t column) const;

  io::Bytes region_;
  uint32_t num_columns_ = 0;
  TorvoFileVersion version_ = TorvoFileVersion::kV2_0;
  uint64_t file_size_ = 0;
  std::unique_ptr<Column[]> columns_;
  std::unique_ptr<PageSpots> pages_;
};

struct CachedFileMetadata {
  std::shared_ptr<const torvo::Schema> file_schema;
  std::shared_ptr<const ColumnRecords> columns;
  uint64_t num_rows = 0;
  std::vector<BufferDescriptor> file_buffers;
  // Statistics only (wrap-around arithmetic).
  uint64_t num_data_bytes = 0;
  uint64_t num_column_metadata_bytes = 0;
  uint64_t num_global_buffer_bytes = 0;
  uint64_t num_footer_bytes = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;

  TorvoFileVersion version() const;
  uint32_t num_columns() const { return columns ? columns->size() : 0; }
  Result<std::shared_ptr<const ColumnInfo>> column_info(uint32_t column) const;
  // Every column's pages (decoding those not decoded yet).
  Result<std::vector<std::shared_ptr<const ColumnInfo>>> column_infos() const;
  // Every column's stored record, as messages.
  Result<std::vector<pb::ColumnMetadata>> column_metadatas() const;

  // Cache weight: 136 bytes plus the file schema's deep size. Column metadata and page tables
  // are not counted, so weighing walks only the schema.
  static uint64_t cache_entry_size(const CachedFileMetadata& metadata);
  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};

struct ReaderProjection {
  std::shared_ptr<const torvo::Schema> schema;
  std::vector<uint32_t> column_indices;

  static ReaderProjection from_whole_schema(const torvo::Schema& schema, TorvoFileVersion version);
  // The same over a schema that is shared, not copied (a file's schema, which never changes).
  static ReaderProjection from_whole_schema(std::shared_ptr<const torvo::Schema> schema,
                                            TorvoFileVersion version);
  static Result<ReaderProjection> from_field_ids(
      TorvoFileVersion version, const torvo::Schema& schema,
      const std::map<uint32_t, uint32_t>& field_to_column);
  // The same over a schema that is shared, not copied.
  static Result<ReaderProjection> from_field_ids(
      TorvoFileVersion version, std::shared_ptr<const torvo::Schema> schema,
      const std::map<uint32_t, uint32_t>& field_to_column);
};

Result<void> resolve_projection(const ReaderProjection& projection, size_t column_count);

// Deep size of a schema (its fields and metadata maps), for cache weights.
uint64_t schema_deep_size(const torvo::Schema& schema);

// The file from `start` to its end: a slice of `tail` when it reaches back that far, else the
// missing front read and joined with it. (Also known as complete_tail_read.)
Result<io::Bytes> read_tail_from(const io::Bytes& tail, uint64_t start,
                                 const io::FileScheduler& file, uint64_t file_size);
Result<std::vector<BufferDescriptor>> read_global_buffer_table(std::span<const uint8_t> bytes,
                                                               uint32_t count,
                                                               TorvoFileVersion version);
// `region` holds the column metadata blocks followed by their 16 x n offset table.
Result<std::vector<pb::ColumnMetadata>> read_column_metadata_region(std::span<const uint8_t> region,
                                                                    uint64_t column_meta_start,
                                                                    uint32_t num_columns);

struct FileReaderOptions {
  bool cache_repetition_index = encoding::default_cache_repetition_index();
  bool validate_on_decode = false;
  uint64_t read_chunk_size = 8 * 1024 * 1024;
  PageRecordChecks page_checks = PageRecordChecks::kAtOpen;
};

class FileReader {
 public:
  // Reads the metadata (no cache) and opens a reader over the file's scheduler.
  static Result<std::shared_ptr<const FileReader>> open(
      const io::FileScheduler& file, std::optional<ReaderProjection> base_projection,
      const TorvoCache& cache, FileReaderOptions options = {});
  // Every read of opening: the tail, then at most two front parts. (The database layer calls it
  // read_file_metadata.)
  static Result<CachedFileMetadata> read_all_metadata(
      const io::FileScheduler& file, PageRecordChecks checks = PageRecordChecks::kAtOpen);
  // read_all_metadata through `cache`, under the file's path: one load per path however many
  // open it at once; a failed load leaves no entry.
  static Result<std::shared_ptr<const CachedFileMetadata>> load_file_metadata(
      const TorvoCache& cache, const io::FileScheduler& file);
  static Result<std::shared_ptr<const FileReader>> open_with_file_metadata(
      encoding::EncodingsIoRef io, std::string_view path,
      std::optional<ReaderProjection> base_projection,
      std::shared_ptr<const CachedFileMetadata> metadata, const TorvoCache& cache,
      FileReaderOptions options = {});

  Result<arrow::BufferRef> read_global_buffer(uint32_t index) const;

  // A reader of the same file sharing its metadata, projection and caches whose reads go
  // through `io`.
  std::shared_ptr<const FileReader> with_io(encoding::EncodingsIoRef io) const {
    return std::shared_ptr<const FileReader>(
        new FileReader(std::move(io), given_projection_, metadata_, cache_, options_));
  }

  uint64_t num_rows() const { return num_rows_; }
  const std::shared_ptr<const CachedFileMetadata>& metadata() const { return metadata_; }
  // The projection given at open; else the file's whole schema, worked out on the first call
  // (a read that passes its own projection never needs it).
  const ReaderProjection& base_projection() const;
  const encoding::EncodingsIoRef& scheduler() const { return io_; }
  const TorvoCache& cache() const { return cache_; }
  const FileReaderOptions& options() const { return options_; }

 private:
  FileReader(encoding::EncodingsIoRef io, std::optional<ReaderProjection> base_projection,
             std::shared_ptr<const CachedFileMetadata> metadata, TorvoCache cache,
             FileReaderOptions options)
      : io_(std::move(io)),
        given_projection_(std::move(base_projection)),
        num_rows_(metadata->num_rows),
        metadata_(std::move(metadata)),
        cache_(std::move(cache)),
        options_(options) {}

  encoding::EncodingsIoRef io_;
  std::optional<ReaderProjection> given_projection_;
  // Made on first use. Not a once_flag: the C library ends the first run of each with a system
  // call waking its waiters, one per file a first query reads.
  mutable std::atomic<bool> whole_projection_made_{false};
  mutable std::mutex whole_projection_mu_;
  mutable ReaderProjection whole_projection_;
  uint64_t num_rows_;
  std::shared_ptr<const CachedFileMetadata> metadata_;
  TorvoCache cache_;
  FileReaderOptions options_;
};

}  // namespace torvo::file

namespace torvo {
template <>
struct CacheValueOf<FileMetadataKey> {
  using type = file::CachedFileMetadata;
};
}  // namespace torvo
