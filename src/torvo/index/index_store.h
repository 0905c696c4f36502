// The index store: every index keeps its files in one directory, reached only through this store.
//
//   auto store = TorvoIndexStore::make(object_store, "ds/_indices/<uuid>", cache);
//   TRY_ASSIGN(auto writer, store->new_index_file("page_lookup.torvo", schema));
//   writer->write_record_batch(batch); writer->finish({{"batch_size", "4096"}});
//   TRY_ASSIGN(auto reader, store->open_index_file("page_lookup.torvo"));
//
// Index code names files and never forms paths: a name becomes one escaped path segment, so it
// can never reach outside the index directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::file {
class FileWriter;
class FileReader;
enum class PageRecordChecks;
namespace legacy {
class LegacyFileReader;
}  // namespace legacy
}  // namespace torvo::file

namespace torvo::index {

struct IndexFile {
  std::string path;
  uint64_t size_bytes = 0;
  friend bool operator==(const IndexFile&, const IndexFile&) = default;
};

// The writer of one index file, always of the current data-file format. The legacy file writer is
// not put behind it: no index file is written in the legacy layout, and the few writers of that
// layout (legacy fragments, the legacy HNSW and spill files) call it directly.
class IndexWriter {
 public:
  explicit IndexWriter(std::unique_ptr<file::FileWriter> writer);
  ~IndexWriter();
  // No byte position comes back: index code finds its rows by row number, never by offset.
  Result<void> write_record_batch(const arrow::RecordBatch& batch);
  // Writes the batch as a page of its own in every column, so a read of these rows decodes no
  // others. A batch sliced from larger arrays is written as its own rows' bytes.
  Result<void> write_page(const arrow::RecordBatch& batch);
  Result<uint32_t> add_global_buffer(std::span<const uint8_t> bytes);
  // Adds `metadata` to the file schema's metadata (a key already there takes the new value) and
  // completes the file. Index code counts its rows itself, so the file's row count is dropped.
  Result<void> finish(std::map<std::string, std::string> metadata = {});

 private:
  std::unique_ptr<file::FileWriter> writer_;
};

// The reader of one index file, of the current data-file format or of the legacy one (files
// earlier versions wrote): every read below answers alike for both, except where noted.
class IndexFileReader {
 public:
  explicit IndexFileReader(std::shared_ptr<const file::FileReader> reader, std::string path);
  // A legacy file; its schema is the one the file records.
  explicit IndexFileReader(std::shared_ptr<const file::legacy::LegacyFileReader> reader,
                           std::string path);
  uint64_t num_rows() const;
  // The file schema with its metadata.
  const arrow::SchemaRef& schema() const { return schema_; }
  // Rows [start, end) as one batch; `columns` names columns by field path, in that order (a
  // system column name adds nothing; an unknown name is FieldNotFound). A nested path reads
  // the whole top-level column.
  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                        const std::vector<std::string>& columns = {}) const;
  // One batch per range [start, end), read together.
  Result<std::vector<arrow::RecordBatch>> read_ranges(
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const;
  // Page `page` of a file written in pages of `batch_size` rows. A legacy file keeps the batches
  // it was written in: page `page` is its written batch of that number, whatever `batch_size`.
  Result<arrow::RecordBatch> read_batch(uint64_t page, uint64_t batch_size) const;
  // The pages read_batch reads: the rows in pages of `batch_size` (0 for a size of 0), or a
  // legacy file's written batches.
  uint64_t batch_count(uint64_t batch_size) const;
  // A legacy file has none: NotSupported.
  Result<arrow::BufferRef> read_global_buffer(uint32_t index) const;
  const std::string& path() const { return path_; }
  // The opened data file underneath; null for a legacy file.
  const std::shared_ptr<const file::FileReader>& file() const { return reader_; }

 private:
  // The top-level columns the field paths name, by position.
  Result<std::vector<int>> column_indices(const std::vector<std::string>& columns) const;

  // Exactly one of the two is set.
  std::shared_ptr<const file::FileReader> reader_;
  std::shared_ptr<const file::legacy::LegacyFileReader> legacy_;
  arrow::SchemaRef schema_;
  std::string path_;
};

// A whole index file in file order, in batches of `batch_size` rows (every batch but the last
// full), one read per batch:
//   IndexBatchStream pages(reader, 4096);
//   while (auto batch = TRY_RESULT(pages.next())) { ... }   // next(): nullopt at the end
class IndexBatchStream {
 public:
  IndexBatchStream(std::shared_ptr<const IndexFileReader> reader, uint64_t batch_size);
  uint64_t num_batches() const { return num_batches_; }
  // The index of the batch next() reads.
  uint64_t position() const { return next_; }
  Result<std::optional<arrow::RecordBatch>> next();

 private:
  std::shared_ptr<const IndexFileReader> reader_;
  uint64_t batch_size_;
  uint64_t num_batches_;
  uint64_t next_ = 0;
};

class IndexStore {
 public:
  virtual ~IndexStore() = default;
  virtual std::string debug_string() const = 0;
  virtual std::shared_ptr<IndexStore> clone_shared() const = 0;
  virtual Result<uint64_t> io_parallelism() const = 0;
  virtual Result<std::unique_ptr<IndexWriter>> new_index_file(const std::string& name,
                                                              const arrow::SchemaRef& schema) = 0;
  virtual Result<std::shared_ptr<IndexFileReader>> open_index_file(const std::string& name) = 0;
  // As open_index_file, for a file read a few pages at a time: each page's record is checked
  // when a read first reaches the page instead of every one at open. Stores that cannot wait
  // open it as open_index_file does.
  virtual Result<std::shared_ptr<IndexFileReader>> open_paged_index_file(const std::string& name) {
    return open_index_file(name);
  }
  // As open_paged_index_file (`paged`) or open_index_file, for a file its caller reads whole as
  // soon as it is open (a B-tree's lookup, a page file of one page): a store may then read a
  // file of a few blocks whole by one read as it opens it.
  virtual Result<std::shared_ptr<IndexFileReader>> open_index_file_read_whole(
      const std::string& name, bool paged) {
    return paged ? open_paged_index_file(name) : open_index_file(name);
  }
  virtual Result<void> copy_index_file(const std::string& name, IndexStore& dest) = 0;
  virtual Result<void> rename_index_file(const std::string& name, const std::string& new_name) = 0;
  virtual Result<void> delete_index_file(const std::string& name) = 0;
  virtual Result<std::vector<IndexFile>> list_files_with_sizes() = 0;
  // As a shared part of an opened index (deep_size.h): the concrete record and what it owns.
  virtual uint64_t shallow_size() const { return sizeof(IndexStore); }
  virtual uint64_t deep_size_within(DeepSizeContext&) const { return 0; }
};

using IndexStoreRef = std::shared_ptr<IndexStore>;

// A file name as one path segment: control bytes, bytes >= 0x80 and the characters
// "#%*/<>?[\]^`{|}~ become %XX; "." and ".." are escaped whole.
std::string escape_index_file_name(std::string_view name);

class TorvoIndexStore final : public IndexStore {
 public:
  static Result<std::shared_ptr<TorvoIndexStore>> make(
      std::shared_ptr<io::ObjectStore> object_store, std::string index_dir,
      TorvoCache metadata_cache,
      encoding::TorvoFileVersion format_version = encoding::TorvoFileVersion::kV2_0);

  // Known sizes save a size request per opened file.
  void set_file_sizes(std::map<std::string, uint64_t> sizes) { file_sizes_ = std::move(sizes); }

  std::string debug_string() const override;
  std::shared_ptr<IndexStore> clone_shared() const override;
  Result<uint64_t> io_parallelism() const override;
  Result<std::unique_ptr<IndexWriter>> new_index_file(const std::string& name,
                                                      const arrow::SchemaRef& schema) override;
  Result<std::shared_ptr<IndexFileReader>> open_index_file(const std::string& name) override;
  Result<std::shared_ptr<IndexFileReader>> open_paged_index_file(const std::string& name) override;
  Result<std::shared_ptr<IndexFileReader>> open_index_file_read_whole(const std::string& name,
                                                                      bool paged) override;
  Result<void> copy_index_file(const std::string& name, IndexStore& dest) override;
  Result<void> rename_index_file(const std::string& name, const std::string& new_name) override;
  Result<void> delete_index_file(const std::string& name) override;
  Result<std::vector<IndexFile>> list_files_with_sizes() override;

  const std::string& index_dir() const { return index_dir_; }
  const std::shared_ptr<io::ObjectStore>& object_store() const { return object_store_; }
  // The cache every reader the store opens is handed.
  const TorvoCache& metadata_cache() const { return metadata_cache_; }

  // Bytes the store stands for in memory: its record, then the object store and the metadata
  // cache (every entry re-measured), each of those two counted once per measurement. The
  // directory, scheduler and known file sizes are not counted.
  uint64_t deep_size() const;
  uint64_t shallow_size() const override { return sizeof(TorvoIndexStore); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override;
  Result<io::ObjectPath> path_of(std::string_view name) const;

 private:
  TorvoIndexStore() = default;
  Result<std::shared_ptr<IndexFileReader>> open_file(const std::string& name,
                                                     file::PageRecordChecks checks,
                                                     bool read_whole = false);

  std::shared_ptr<io::ObjectStore> object_store_;
  std::string index_dir_;
  TorvoCache metadata_cache_ = TorvoCache::disabled();
  std::shared_ptr<io::ScanScheduler> scheduler_;
  std::map<std::string, uint64_t> file_sizes_;
  encoding::TorvoFileVersion format_version_ = encoding::TorvoFileVersion::kV2_0;
};

}  // namespace torvo::index
