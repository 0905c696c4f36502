#include "torvo/index/index_store.h"

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "torvo/core/schema.h"
#include "torvo/core/schema_projection.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/file/small_read.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_reader.h"
#include "torvo/io/write_watch.h"
#include "torvo/table/legacy_file.h"

namespace torvo::index {

namespace {
constexpr uint64_t kCopyRows = 4096;
constexpr uint64_t kIndexWriterCacheBytes = 2 * 1024 * 1024;
// The largest index file read whole by one read as it opens, when its caller reads it whole at
// once (a B-tree page of the default 4,096 rows of 8-byte keys and row ids is 64 KiB).
constexpr uint64_t kReadWholeIndexFile = 64 * 1024;

arrow::SchemaRef arrow_schema_of(const Schema& schema) {
  auto converted = schema.to_arrow();
  return converted ? std::make_shared<const arrow::Schema>(std::move(*converted))
                   : arrow::Schema::make({});
}

}  // namespace

std::string escape_index_file_name(std::string_view name) {
  // One path segment, escaped as object paths escape theirs ("." and ".." included).
  return io::ObjectPath().child(name).as_str();
}

// ---- IndexWriter ------------------------------------------------------------------------------

IndexWriter::IndexWriter(std::unique_ptr<file::FileWriter> writer) : writer_(std::move(writer)) {}
IndexWriter::~IndexWriter() = default;

Result<void> IndexWriter::write_record_batch(const arrow::RecordBatch& batch) {
  return writer_->write_batch(batch);
}

Result<void> IndexWriter::write_page(const arrow::RecordBatch& batch) {
  // The encoders size pages by their arrays' buffers, which for a slice are the whole
  // arrays': a copy of the rows keeps a slice of a large array from being cut into several.
  TRY_ASSIGN(auto rows, arrow::compute::concat_batches(batch.schema(), std::span(&batch, 1)));
  TRY(writer_->write_batch(rows));
  return writer_->end_pages();
}

Result<uint32_t> IndexWriter::add_global_buffer(std::span<const uint8_t> bytes) {
  return writer_->add_global_buffer(bytes);
}

Result<void> IndexWriter::finish(std::map<std::string, std::string> metadata) {
  for (auto& [k, v] : metadata) writer_->add_schema_metadata(k, v);
  TRY(writer_->finish());
  return {};
}

// ---- IndexFileReader --------------------------------------------------------------------------

IndexFileReader::IndexFileReader(std::shared_ptr<const file::FileReader> reader, std::string path)
    : reader_(std::move(reader)),
      schema_(arrow_schema_of(*reader_->metadata()->file_schema)),
      path_(std::move(path)) {}

IndexFileReader::IndexFileReader(std::shared_ptr<const file::legacy::LegacyFileReader> reader,
                                 std::string path)
    : legacy_(std::move(reader)),
      schema_(arrow_schema_of(legacy_->schema())),
      path_(std::move(path)) {}

uint64_t IndexFileReader::num_rows() const {
  return legacy_ ? legacy_->num_rows() : reader_->num_rows();
}

Result<std::vector<int>> IndexFileReader::column_indices(
    const std::vector<std::string>& columns) const {
  if (columns.empty()) return std::vector<int>{};
  const Schema& file_schema = legacy_ ? legacy_->schema() : *reader_->metadata()->file_schema;
  TRY_ASSIGN(const Schema projected, project_by_names(file_schema, columns));
  // A nested path reads the whole top-level column it lies in: index files keep flat columns.
  std::vector<int> indices;
  for (const Field& field : projected.fields) {
    int found = -1;
    for (int i = 0; i < schema_->num_fields() && found < 0; ++i) {
      if (schema_->field(i).name() == field.name) found = i;
    }
    if (found < 0) {
      return std::unexpected(
          TorvoError::internal(fmt::format("index file {} has no column {}", path_, field.name)));
    }
    indices.push_back(found);
  }
  return indices;
}

Result<arrow::RecordBatch> IndexFileReader::read_range(
    uint64_t start, uint64_t end, const std::vector<std::string>& columns) const {
  // Callers read ranges their own records name: a range reversed or past the end means those
  // records and the file disagree, which is refused rather than answered with fewer rows. An
  // empty range reads nothing and answers the columns asked for, as any other range does.
  if (start > end || end > num_rows()) {
    return std::unexpected(TorvoError::io(fmt::format(
        "cannot read rows {}..{} of index file {} with {} rows", start, end, path_, num_rows())));
  }
  TRY_ASSIGN(const std::vector<int> indices, column_indices(columns));
  if (legacy_) {
    const Schema& file_schema = legacy_->schema();
    if (columns.empty()) return legacy_->read_range(start, end, file_schema);
    Schema projection{.fields = {}, .metadata = file_schema.metadata};
    for (int i : indices) projection.fields.push_back(file_schema.fields[static_cast<size_t>(i)]);
    return legacy_->read_range(start, end, projection);
  }
  // Decoded in batches of at most 2^20 rows, then joined: the reader's batch length is a 32-bit
  // count, and a bounded batch bounds the decode's scratch memory. The ranges an index reads (a
  // page of a B-tree or of a bitmap) are far shorter, one batch with nothing to join.
  std::vector<arrow::RecordBatch> batches;
  if (end > start) {
    TRY_ASSIGN(batches,
               file::read_all(*reader_, file::ReadBatchParams::Range{start, end},
                              static_cast<uint32_t>(std::min<uint64_t>(end - start, 1u << 20))));
  }
  arrow::RecordBatch batch;
  if (batches.size() == 1) {
    batch = std::move(batches[0]);
  } else {
    auto plain = arrow::Schema::make(schema_->fields());
    TRY_ASSIGN(batch, arrow::compute::concat_batches(plain, batches));
  }
  // Under the file's schema, its metadata included, whatever range (an empty one too) was read.
  TRY_ASSIGN(batch, batch.with_schema(schema_));
  if (columns.empty()) return batch;
  return batch.project(indices);
}

Result<std::vector<arrow::RecordBatch>> IndexFileReader::read_ranges(
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const {
  std::vector<io::RowRange> selection;
  uint64_t total = 0;
  bool ascending = true;
  for (const auto& [start, end] : ranges) {
    if (start >= end || end > num_rows()) {
      return std::unexpected(TorvoError::io(fmt::format(
          "cannot read rows {}..{} of index file {} with {} rows", start, end, path_, num_rows())));
    }
    ascending = ascending && (selection.empty() || start >= selection.back().end);
    selection.push_back({start, end});
    total += end - start;
  }
  std::vector<arrow::RecordBatch> out;
  if (ranges.empty()) return out;
  if (legacy_) {
    for (const auto& [start, end] : ranges) {
      TRY_ASSIGN(auto batch, legacy_->read_range(start, end, legacy_->schema()));
      out.push_back(std::move(batch));
    }
    return out;
  }
  // A small file its open holds whole (a small index's page file) is read from those bytes. Ranges
  // out of order are the general read's to judge, as is a file that does not read that way.
  if (ascending) {
    if (auto held = file::read_held_file(*reader_, *schema_)) {
      for (const auto& [start, end] : ranges) {
        out.push_back(held->slice(static_cast<int64_t>(start), static_cast<int64_t>(end - start)));
      }
      return out;
    }
  }
  TRY_ASSIGN(auto batches,
             file::read_all(*reader_, file::ReadBatchParams::ranges(std::move(selection)),
                            static_cast<uint32_t>(std::min<uint64_t>(total, 1u << 20))));
  arrow::RecordBatch all;
  if (batches.size() == 1) {
    all = std::move(batches[0]);
  } else {
    TRY_ASSIGN(all,
               arrow::compute::concat_batches(arrow::Schema::make(schema_->fields()), batches));
  }
  if (static_cast<uint64_t>(all.num_rows()) != total) {
    return std::unexpected(TorvoError::io(fmt::format(
        "read {} rows of index file {} where {} were asked", all.num_rows(), path_, total)));
  }
  int64_t at = 0;
  for (const auto& [start, end] : ranges) {
    out.push_back(all.slice(at, static_cast<int64_t>(end - start)));
    at += static_cast<int64_t>(end - start);
  }
  return out;
}

Result<arrow::RecordBatch> IndexFileReader::read_batch(uint64_t page, uint64_t batch_size) const {
  if (legacy_) {
    if (page >= batch_count(batch_size)) {
      return std::unexpected(
          TorvoError::corrupt_file(path_, fmt::format("batch {} lies beyond the file's {} batches",
                                                      page, batch_count(batch_size))));
    }
    return legacy_->read_batch(static_cast<int32_t>(page),
                               file::legacy::ReadBatchParams::RangeFull{}, legacy_->schema());
  }
  const uint64_t start = page * batch_size;
  // Callers ask for pages their own records list: a page past the end means those records and
  // the file disagree, which is refused rather than answered with no rows.
  if (batch_size == 0 || page > num_rows() / batch_size || start >= num_rows()) {
    return std::unexpected(TorvoError::corrupt_file(
        path_, fmt::format("page {} of {} rows lies beyond the file's {} rows", page, batch_size,
                           num_rows())));
  }
  return read_range(start, batch_size > num_rows() - start ? num_rows() : start + batch_size);
}

// A 64-bit count: a file of more than 2^32 batches of the size asked for (a small batch size over
// a large file) would be read as its count's low bits, leaving most of its batches unread.
uint64_t IndexFileReader::batch_count(uint64_t batch_size) const {
  if (legacy_) return static_cast<uint64_t>(std::max(legacy_->num_batches(), 0));
  // Rounded up without a sum: num_rows + batch_size - 1 wraps for a batch size near 2^64 and
  // would leave a stream of no batches that reports no error.
  if (batch_size == 0) return 0;
  return num_rows() / batch_size + (num_rows() % batch_size != 0);
}

Result<arrow::BufferRef> IndexFileReader::read_global_buffer(uint32_t index) const {
  if (legacy_) {
    return std::unexpected(
        TorvoError::not_supported("global buffers are not supported by this index reader"));
  }
  return reader_->read_global_buffer(index);
}

IndexBatchStream::IndexBatchStream(std::shared_ptr<const IndexFileReader> reader,
                                   uint64_t batch_size)
    : reader_(std::move(reader)),
      batch_size_(batch_size),
      num_batches_(reader_->batch_count(batch_size)) {}

Result<std::optional<arrow::RecordBatch>> IndexBatchStream::next() {
  if (batch_size_ == 0 && reader_->num_rows() > 0) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("{} cannot be read in batches of 0 rows", reader_->path())));
  }
  if (next_ >= num_batches_) return std::nullopt;
  // One read at a time, each its own batch: the readers that walk a whole index file (merge,
  // remap, update, coverage) use each batch before asking for the next, and a read of one batch
  // already fetches its pages' ranges together. A failed read does not advance: every such
  // reader stops at its first error, and one that asks again reads the batch again instead of
  // going on without it.
  TRY_ASSIGN(auto batch, reader_->read_batch(next_, batch_size_));
  ++next_;
  return batch;
}

// ---- TorvoIndexStore --------------------------------------------------------------------------

Result<std::shared_ptr<TorvoIndexStore>> TorvoIndexStore::make(
    std::shared_ptr<io::ObjectStore> object_store, std::string index_dir, TorvoCache metadata_cache,
    encoding::TorvoFileVersion format_version) {
  auto store = std::shared_ptr<TorvoIndexStore>(new TorvoIndexStore());
  // Can fail, where a store is otherwise always made: an I/O parallelism setting that does not
  // read as a number is refused rather than replaced by a guess.
  TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*object_store));
  TRY_ASSIGN(store->scheduler_, io::ScanScheduler::make(object_store, config));
  store->object_store_ = std::move(object_store);
  // File paths are the directory, one '/', then the name: a directory given with a trailing
  // '/' would name its files with two.
  while (!index_dir.empty() && index_dir.back() == '/') index_dir.pop_back();
  store->index_dir_ = std::move(index_dir);
  store->metadata_cache_ = std::move(metadata_cache);
  store->format_version_ = format_version;
  return store;
}

uint64_t TorvoIndexStore::deep_size() const { return torvo::deep_size(*this); }

uint64_t TorvoIndexStore::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t total = 0;
  // Of the object store only its record and its scheme's text are counted.
  if (object_store_ && ctx.first_visit(object_store_.get())) {
    total += sizeof(io::ObjectStore) + object_store_->scheme.capacity();
  }
  return total + metadata_cache_.deep_size_as_part(ctx);
}

std::string TorvoIndexStore::debug_string() const {
  std::string sizes;
  for (const auto& [k, v] : file_sizes_)
    sizes += fmt::format("{}{:?}: {}", sizes.empty() ? "" : ", ", k, v);
  return fmt::format(
      "TorvoIndexStore {{ object_store: {}, index_dir: {:?}, metadata_cache: .., scheduler: .., "
      "file_sizes: {{{}}}, format_version: {} }}",
      object_store_->debug_string(), index_dir_, sizes, encoding::variant_name(format_version_));
}

std::shared_ptr<IndexStore> TorvoIndexStore::clone_shared() const {
  return std::shared_ptr<TorvoIndexStore>(new TorvoIndexStore(*this));
}

Result<uint64_t> TorvoIndexStore::io_parallelism() const { return object_store_->io_parallelism(); }

Result<io::ObjectPath> TorvoIndexStore::path_of(std::string_view name) const {
  std::string escaped = escape_index_file_name(name);
  std::string text = index_dir_.empty() ? escaped : index_dir_ + "/" + escaped;
  auto path = io::ObjectPath::parse(text);
  if (!path) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("invalid index file path {:?}: {}", text, path.error().message)));
  }
  return *path;
}

Result<std::unique_ptr<IndexWriter>> TorvoIndexStore::new_index_file(
    const std::string& name, const arrow::SchemaRef& schema) {
  TRY_ASSIGN(auto path, path_of(name));
  // Convert first so that a bad schema leaves no file behind.
  TRY_ASSIGN(auto torvo_schema, torvo::Schema::try_from_arrow(*schema));
  TRY_ASSIGN(auto object_writer, object_store_->create_writer(path));
  file::FileWriterOptions options;
  options.format_version = format_version_;
  // Index files are read a few rows at a time (one B-tree page, one bitmap); small encoded pages
  // keep such a read from decoding megabytes around it.
  options.data_cache_bytes = kIndexWriterCacheBytes;
  TRY_ASSIGN(auto writer,
             file::FileWriter::make(std::move(object_writer), std::move(torvo_schema), options));
  return std::make_unique<IndexWriter>(std::move(writer));
}

Result<std::shared_ptr<IndexFileReader>> TorvoIndexStore::open_index_file(const std::string& name) {
  return open_file(name, file::PageRecordChecks::kAtOpen);
}

Result<std::shared_ptr<IndexFileReader>> TorvoIndexStore::open_paged_index_file(
    const std::string& name) {
  return open_file(name, file::PageRecordChecks::kOnFirstRead);
}

Result<std::shared_ptr<IndexFileReader>> TorvoIndexStore::open_index_file_read_whole(
    const std::string& name, bool paged) {
  return open_file(
      name, paged ? file::PageRecordChecks::kOnFirstRead : file::PageRecordChecks::kAtOpen, true);
}

Result<std::shared_ptr<IndexFileReader>> TorvoIndexStore::open_file(const std::string& name,
                                                                    file::PageRecordChecks checks,
                                                                    bool read_whole) {
  TRY_ASSIGN(auto path, path_of(name));
  auto known = file_sizes_.find(name);
  io::CachedFileSize size(known == file_sizes_.end() ? 0 : known->second);
  auto file = scheduler_->open_file(path, size);
  if (!file) return std::unexpected(std::move(file).error());
  // A file of a few blocks its caller reads whole at once is read by one read now, not by its
  // open's tail read and then its pages'. A whole read that fails or comes back short leaves the
  // file to its reads as opened, which report what is wrong.
  if (const uint64_t bytes = size.get();
      read_whole && bytes > file->reader()->block_size() && bytes <= kReadWholeIndexFile) {
    if (auto whole = file->reader()->read_range({0, bytes}); whole && whole->size() == bytes) {
      file = scheduler_->file_for_reader(
          io::SmallReader::holding(path, std::move(*whole), object_store_->local_files()), 0);
    }
  }
  auto reader = file::FileReader::open(*file, std::nullopt, metadata_cache_,
                                       file::FileReaderOptions{.page_checks = checks});
  if (reader) return std::make_shared<IndexFileReader>(std::move(*reader), path.as_str());
  // Index files earlier versions wrote in the legacy format, which the current reader refuses as
  // such, are read by the legacy reader with the schema they record; any other refusal stands.
  if (reader.error().kind() != TorvoError::Kind::kVersionConflict) {
    return std::unexpected(std::move(reader).error());
  }
  TRY_ASSIGN(auto legacy, table::open_self_described_from_reader(file->reader(), &metadata_cache_));
  return std::make_shared<IndexFileReader>(std::move(legacy), path.as_str());
}

Result<void> TorvoIndexStore::copy_index_file(const std::string& name, IndexStore& dest) {
  TRY_ASSIGN(auto from, path_of(name));
  // Bytes move directly only inside one object store: another store of the same scheme (two
  // memory stores, say) is a different place, so it goes through a reader and a writer.
  if (auto* other = dynamic_cast<TorvoIndexStore*>(&dest);
      other != nullptr && other->object_store_ == object_store_) {
    TRY_ASSIGN(auto to, other->path_of(name));
    return object_store_->copy(from, to);
  }
  TRY_ASSIGN(auto reader, open_index_file(name));
  TRY_ASSIGN(auto writer, dest.new_index_file(name, reader->schema()));
  for (uint64_t start = 0; start < reader->num_rows(); start += kCopyRows) {
    TRY_ASSIGN(auto batch,
               reader->read_range(start, std::min(reader->num_rows(), start + kCopyRows)));
    TRY(writer->write_record_batch(batch));
  }
  TRY(writer->finish());
  return {};
}

Result<void> TorvoIndexStore::rename_index_file(const std::string& name,
                                                const std::string& new_name) {
  TRY_ASSIGN(auto from, path_of(name));
  TRY_ASSIGN(auto to, path_of(new_name));
  TRY(object_store_->copy(from, to));
  object_store_->write_watches->forget(from);
  return object_store_->delete_object(from);
}

Result<void> TorvoIndexStore::delete_index_file(const std::string& name) {
  TRY_ASSIGN(auto path, path_of(name));
  // The index's own removal (a part merged into the whole): no longer a file of the index,
  // whether or not the delete gets through.
  object_store_->write_watches->forget(path);
  auto deleted = object_store_->delete_object(path);
  // The object store answers its failures as IO errors already; wrapped again, the text would
  // repeat the kind and carry two locations.
  if (!deleted && deleted.error().kind() == TorvoErrorKind::kIO) {
    return std::unexpected(std::move(deleted).error());
  }
  if (!deleted) return std::unexpected(TorvoError::io(deleted.error().to_string()));
  return {};
}

Result<std::vector<IndexFile>> TorvoIndexStore::list_files_with_sizes() {
  std::optional<io::ObjectPath> prefix;
  if (!index_dir_.empty()) prefix = io::ObjectPath::from_lenient(index_dir_);
  auto stream = object_store_->list(prefix);
  std::vector<IndexFile> out;
  while (auto item = stream.next()) {
    if (!*item) return std::unexpected(item->error());
    const std::string& location = (*item)->location.as_str();
    std::string path;
    if (location.starts_with(index_dir_)) {
      path = location.substr(index_dir_.size());
      while (!path.empty() && path.front() == '/') path.erase(0, 1);
    } else {
      path = std::string((*item)->location.filename());
    }
    out.push_back({std::move(path), (*item)->size});
  }
  return out;
}

}  // namespace torvo::index
