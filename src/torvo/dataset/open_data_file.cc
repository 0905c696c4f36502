#include "torvo/dataset/open_data_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "torvo/core/schema.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_writer.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/file/debug_text.h"
#include "torvo/io/encodings_io.h"
#include "torvo/io/kept_reads.h"
#include "torvo/table/manifest.h"

namespace torvo {

Result<DataFileLocation> locate_data_file(const DatasetFiles& dataset,
                                          const table::DataFile& data_file) {
  if (!data_file.base_id) {
    return DataFileLocation{dataset.object_store,
                            dataset.base_dir.child(kDataDirName).child(data_file.path)};
  }
  auto base = dataset.base_paths.find(*data_file.base_id);
  if (base == dataset.base_paths.end()) {
    // The text of the base path's store lookup, which every reader of a data file under a base
    // path makes.
    return fail(TorvoError::invalid_input(
        fmt::format("Dataset base path with ID {} not found", *data_file.base_id)));
  }
  // A base path may lie in another store than the dataset's own, so its store comes from its
  // own URI, for files of either format.
  auto registry = dataset.registry ? dataset.registry : io::ObjectStoreRegistry::new_default();
  TRY_ASSIGN(auto resolved,
             io::from_uri_and_params(*registry, base->second.path,
                                     dataset.store_params.value_or(io::ObjectStoreParams{})));
  io::ObjectPath dir = std::move(resolved.second);
  if (base->second.is_dataset_root) dir = dir.child(kDataDirName);
  return DataFileLocation{std::move(resolved.first), dir.child(data_file.path)};
}

bool KeptDataFiles::belongs_to(const std::shared_ptr<io::ObjectStore>& store,
                               const io::ObjectPath& base_dir) const {
  const auto own = store_.lock();
  return own && own == store && base_dir_ == base_dir;
}

std::shared_ptr<const KeptDataFiles::File> KeptDataFiles::find(
    const table::DataFile& data_file) const {
  const std::pair<int64_t, std::string_view> key{
      data_file.base_id ? static_cast<int64_t>(*data_file.base_id) : -1, data_file.path};
  std::lock_guard lock(mu_);
  auto hit = files_.find(key);
  return hit == files_.end() ? nullptr : hit->second;
}

void KeptDataFiles::insert(const table::DataFile& data_file,
                           std::shared_ptr<const File> file) const {
  Key key{data_file.base_id ? static_cast<int64_t>(*data_file.base_id) : -1, data_file.path};
  std::lock_guard lock(mu_);
  auto [it, added] = files_.insert_or_assign(key, std::move(file));
  if (!added) return;
  order_.push_back(std::move(key));
  while (files_.size() > bound_) {
    files_.erase(order_.front());
    order_.pop_front();
  }
}

namespace {

// A data file kept by its version, opened only when a read reaches it: the kept reads in front
// of it answer most reads of a narrow query, which then opens no file. The file is opened once
// per reader, on the first read that reaches it, and closed with the reader.
class LazilyOpenedFile final : public io::RangeReader {
 public:
  LazilyOpenedFile(std::shared_ptr<io::ObjectStore> store,
                   std::shared_ptr<const KeptDataFiles::File> kept)
      : store_(std::move(store)), kept_(std::move(kept)) {}

  std::string debug_string() const override {
    std::lock_guard lock(mu_);
    return fmt::format("LazilyOpenedFile {{ path: {}, opened: {} }}", kept_->path.as_str(),
                       file_ ? file_->debug_string() : "no");
  }
  const io::ObjectPath& path() const override { return kept_->path; }
  uint64_t block_size() const override { return kept_->block_size; }
  uint64_t io_parallelism() const override { return kept_->io_parallelism; }
  bool reads_small_ranges_inline() const override { return kept_->reads_small_ranges_inline; }
  io::ClientResult<uint64_t> size() override { return kept_->size; }
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    auto file = opened();
    if (!file) return std::unexpected(std::move(file).error());
    return (*file)->read_range(range);
  }
  io::ClientResult<io::Bytes> read_all() override {
    auto file = opened();
    if (!file) return std::unexpected(std::move(file).error());
    return (*file)->read_all();
  }
  io::ClientResult<void> read_range_into(io::ByteRange range,
                                         std::span<const std::span<uint8_t>> parts) override {
    auto file = opened();
    if (!file) return std::unexpected(std::move(file).error());
    return (*file)->read_range_into(range, parts);
  }

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  io::ClientResult<io::RangeReader*> opened() {
    std::lock_guard lock(mu_);
    if (!file_) {
      auto file = store_->open_reader_with_size(kept_->path, kept_->size);
      if (!file) {
        // The file removed since it was kept: not found, as opening it would have answered.
        if (file.error().kind() == TorvoErrorKind::kNotFound) {
          return std::unexpected(io::ClientError::not_found(kept_->path.as_str()));
        }
        return std::unexpected(io::to_client_error(file.error()));
      }
      file_ = std::move(*file);
    }
    return file_.get();
  }

  std::shared_ptr<io::ObjectStore> store_;
  std::shared_ptr<const KeptDataFiles::File> kept_;
  mutable std::mutex mu_;
  std::shared_ptr<io::RangeReader> file_;  // GUARDED_BY(mu_)
};

// Structs of which the file holds no field below: the file was written before every field it
// held of them was rewritten into another file (a changed type), and holds nothing of them now.
bool holds_below(const Field& field, const std::set<int32_t>& held) {
  return std::any_of(field.children.begin(), field.children.end(), [&](const Field& c) {
    return held.contains(c.id) || holds_below(c, held);
  });
}

// `lost(f)`: whether an unheld struct `f` is dropped (every one when null).
void drop_unheld_structs(std::vector<Field>& fields, const std::set<int32_t>& held,
                         const std::function<bool(const Field&)>& lost = nullptr) {
  std::erase_if(fields, [&](Field& f) {
    if (!f.logical_type.is_struct() || f.children.empty() || f.is_packed_struct() ||
        f.is_blob() || f.is_blob_v2()) {
      return false;
    }
    if (!holds_below(f, held)) return !lost || lost(f);
    drop_unheld_structs(f.children, held, lost);
    return false;
  });
}

// Whether a legacy file's struct `f`, listed without any of its children, lost them: its list
// names right after the struct an id the schema no longer has, which was its child before that
// child was rewritten under a new id (a changed type). A struct listed alone otherwise is read
// whole, as its id alone has always meant in such files.
bool lost_its_children(const Field& f, std::span<const int32_t> listed, const Schema& schema) {
  auto at = std::find(listed.begin(), listed.end(), f.id);
  if (at == listed.end() || std::next(at) == listed.end()) return false;
  const int32_t next = *std::next(at);
  if (next < 0) return false;
  for (FieldPreorder walk(schema.fields); const Field* g = walk.next();) {
    if (g->id == next) return false;
  }
  return true;
}

bool has_dictionary(const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    auto type = f.data_type();
    if ((type && type->is_dictionary()) || has_dictionary(f.children)) return true;
  }
  return false;
}

// The file's own dictionary records, for the fields of `schema` that have a dictionary.
void take_dictionary_records(std::vector<Field>& fields, const Schema& file_schema) {
  for (auto& f : fields) {
    auto type = f.data_type();
    if (type && type->is_dictionary()) {
      for (FieldPreorder it(file_schema.fields); const Field* g = it.next();) {
        if (g->id == f.id && g->dictionary) {
          f.dictionary = Dictionary{g->dictionary->offset, g->dictionary->length, nullptr};
        }
      }
    }
    take_dictionary_records(f.children, file_schema);
  }
}

Result<std::shared_ptr<const file::legacy::LegacyFileReader>> open_legacy_data_file(
    const DatasetFiles& dataset, const table::DataFile& data_file, const io::FileScheduler& file,
    Schema& read_schema) {
  // The record lists the ids of the schema the file was written with, but a field rewritten
  // since into a newer file of the fragment is listed as a negative marker in its place.
  std::vector<int32_t> ids;
  for (int32_t id : data_file.fields) {
    if (id >= 0) ids.push_back(id);
  }
  if (ids.empty()) {
    return fail(TorvoError::corrupt_file(data_file.path, "a legacy data file lists no fields"));
  }
  const std::shared_ptr<io::RangeReader>& object = file.reader();
  TRY_ASSIGN(auto metadata,
             file::legacy::LegacyFileReader::read_metadata(*object, &dataset.metadata_cache));
  std::optional<Schema> embedded;
  auto embedded_schema = [&]() -> Result<const Schema*> {
    if (!embedded) {
      TRY_ASSIGN(auto message,
                 io::read_message<table::pb::Manifest>(
                     *object, *metadata->manifest_position,
                     encoding::check_wire_of<table::pb::Manifest>));
      TRY_ASSIGN(auto manifest, table::Manifest::from_pb(std::move(message)));
      embedded = std::move(manifest.schema);
    }
    return &*embedded;
  };
  if (has_dictionary(read_schema.fields)) {
    if (!metadata->manifest_position) {
      return fail(TorvoError::corrupt_file(data_file.path,
                                           "a legacy data file with dictionaries has no schema"));
    }
    TRY_ASSIGN(const Schema* own, embedded_schema());
    take_dictionary_records(read_schema.fields, *own);
    TRY(file::legacy::load_schema_dictionaries(read_schema, object));
  }
  // The page table covers the ids from the smallest to the largest of the file's schema; it is
  // loaded from the smallest id listed, not the first, so a list out of increasing order still
  // finds the pages of every field. When a marker stands for a rewritten field, that field may
  // have been the smallest or the largest: the window then comes from the schema the file
  // carries, unless the page table is cached already (an open then reads no window).
  auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  std::pair<int32_t, int32_t> window{*lo, *hi};
  if (ids.size() != data_file.fields.size() && metadata->manifest_position &&
      !dataset.metadata_cache.get_keyed(LegacyPageTableKey{object->path().as_str()})) {
    TRY_ASSIGN(const Schema* own, embedded_schema());
    for (FieldPreorder walk(own->fields); const Field* f = walk.next();) {
      window = {std::min(window.first, f->id), std::max(window.second, f->id)};
    }
  }
  // Fragment 0: a data file is opened knowing no fragment, and the legacy reader uses the id
  // for nothing but its debug text.
  return file::legacy::LegacyFileReader::open_with_reader(object, std::move(metadata), read_schema,
                                                          0, window.first, window.second,
                                                          &dataset.metadata_cache);
}

// Legacy reads hand out one task per stretch of at most batch_size rows, a take included and
// whatever batches the file stores (a piece may cross the file's batch boundaries): the same cut
// as a current-format file's, so every data file of a fragment yields its batches for the same
// rows. Each task reads its rows when run, not when it is handed out: whoever draws the tasks
// runs up to its decode-ahead count of them side by side on the pool, which overlaps their reads
// already, and a read begun at hand-out would go on with no one to wait for it when a task is
// drawn and then dropped (a scan that stops at its limit). The tasks run side by side, so on a
// local store (where a read is a system call and costs less than a hand-off to another thread)
// each reads on its own thread.
class LegacyTasks final : public file::BatchTaskStream {
 public:
  LegacyTasks(std::shared_ptr<const file::legacy::LegacyFileReader> reader,
              std::shared_ptr<const Schema> projection, std::vector<uint32_t> rows,
              std::vector<io::RowRange> ranges, uint32_t batch_size)
      : reader_(std::move(reader)),
        projection_(std::move(projection)),
        rows_(std::move(rows)),
        ranges_(std::move(ranges)),
        batch_size_(std::max<uint32_t>(batch_size, 1)) {}

  Result<std::optional<file::BatchTask>> next_task() override {
    auto reader = reader_;
    auto projection = projection_;
    if (!ranges_.empty()) {
      while (range_ < ranges_.size() && ranges_[range_].start + done_ >= ranges_[range_].end) {
        ++range_;
        done_ = 0;
      }
      if (range_ >= ranges_.size()) return std::optional<file::BatchTask>();
      const uint64_t start = ranges_[range_].start + done_;
      const uint64_t end = std::min<uint64_t>(ranges_[range_].end, start + batch_size_);
      done_ += end - start;
      return std::optional<file::BatchTask>(file::BatchTask{
          end - start, [reader, projection, start, end]() -> Result<arrow::RecordBatch> {
            return reader->read_range(start, end, *projection, local(*reader));
          }});
    }
    if (next_row_ >= rows_.size()) return std::optional<file::BatchTask>();
    const size_t n = std::min<size_t>(batch_size_, rows_.size() - next_row_);
    std::vector<uint32_t> rows(rows_.begin() + static_cast<long>(next_row_),
                               rows_.begin() + static_cast<long>(next_row_ + n));
    next_row_ += n;
    return std::optional<file::BatchTask>(file::BatchTask{
        n, [reader, projection, rows = std::move(rows)]() -> Result<arrow::RecordBatch> {
          return reader->take(rows, *projection, local(*reader));
        }});
  }

 private:
  static bool local(const file::legacy::LegacyFileReader& reader) {
    return reader.object_reader()->reads_small_ranges_inline();
  }

  std::shared_ptr<const file::legacy::LegacyFileReader> reader_;
  std::shared_ptr<const Schema> projection_;
  std::vector<uint32_t> rows_;
  std::vector<io::RowRange> ranges_;
  uint32_t batch_size_;
  size_t range_ = 0, next_row_ = 0;
  uint64_t done_ = 0;
};

}  // namespace

DebugValue Reader::debug_value() const {
  DebugValue schema = projection ? projection->debug_value() : DebugValue::atom("None");
  if (legacy) {
    return DebugValue::record("V1Reader",
                              {{"reader", legacy->debug_value()}, {"projection", std::move(schema)}});
  }
  std::vector<std::pair<DebugValue, DebugValue>> columns;
  if (field_id_to_column_idx) {
    for (const auto& [field, column] : *field_id_to_column_idx) {
      columns.emplace_back(DebugValue::integer(field), DebugValue::integer(column));
    }
  }
  return DebugValue::record(
      "Reader",
      {{"reader", reader ? file::debug_value(*reader) : DebugValue::atom("None")},
       {"projection", std::move(schema)},
       {"field_id_to_column_idx", DebugValue::map(std::move(columns))},
       {"default_priority", DebugValue::integer(default_priority)},
       {"file_scheduler", file_scheduler.debug_value()}});
}

uint64_t Reader::num_rows() const { return legacy ? legacy->num_rows() : reader->num_rows(); }

namespace {

// The file's columns of a 2.x reader's projection.
Result<file::ReaderProjection> columns_of(const Reader& r) {
  return file::ReaderProjection::from_field_ids(r.reader->metadata()->version(), r.projection,
                                                *r.field_id_to_column_idx);
}

}  // namespace

Result<std::unique_ptr<file::BatchTaskStream>> Reader::read_tasks(
    const io::ReadBatchParams& selection, uint32_t batch_size) const {
  // A data file's own reader ends at once on a batch size of 0; a fragment's read answers the
  // rows it accepted, in batches of one row then, whatever the file's version.
  batch_size = std::max<uint32_t>(batch_size, 1);
  if (!legacy) {
    auto columns = [&] { return columns_of(*this); };
    if (read_plan) {
      return read_plan->read_tasks(*reader, projection.get(), selection, batch_size, columns);
    }
    TRY_ASSIGN(auto made, columns());
    return file::read_tasks(*reader, selection, batch_size, std::move(made));
  }
  const uint64_t rows = legacy->num_rows();
  std::vector<uint32_t> indices;
  std::vector<io::RowRange> ranges;
  if (const auto* idx = std::get_if<io::ReadBatchParams::Indices>(&selection.variant())) {
    const auto& a = *idx->indices;
    if (a.null_count() > 0) return fail(TorvoError::invalid_input("row offsets hold a null"));
    indices.assign(a.raw_values(), a.raw_values() + a.length());
    for (uint32_t r : indices) {
      if (r >= rows) {
        return fail(TorvoError::invalid_input(
            fmt::format("cannot read row {} from file with {} rows", r, rows)));
      }
    }
  } else {
    // A list of ranges is read range by range, as from a current-format file: the filtered read
    // hands its planned ranges to the readers of legacy tables too, so refusing the list here
    // would leave those tables unreadable.
    io::ReadBatchParams bounded = selection;
    if (std::holds_alternative<io::ReadBatchParams::RangeFull>(selection.variant())) {
      bounded = io::ReadBatchParams::Range{0, rows};
    } else if (const auto* from =
                   std::get_if<io::ReadBatchParams::RangeFrom>(&selection.variant())) {
      bounded = io::ReadBatchParams::Range{from->start, rows};
    }
    TRY_ASSIGN(ranges, bounded.to_row_ranges());
    for (const auto& r : ranges) {
      if (r.end > rows) {
        return fail(TorvoError::invalid_input(
            fmt::format("cannot read rows {}..{} from file with {} rows", r.start, r.end, rows)));
      }
    }
    if (ranges.empty()) ranges.push_back({0, 0});
  }
  return std::unique_ptr<file::BatchTaskStream>(std::make_unique<LegacyTasks>(
      legacy, projection, std::move(indices), std::move(ranges), batch_size));
}

Result<std::unique_ptr<file::BatchStream>> Reader::read_stream(const io::ReadBatchParams& selection,
                                                               uint32_t batch_size) const {
  TRY_ASSIGN(auto tasks, read_tasks(selection, batch_size));
  return file::run_decode_tasks(std::move(tasks));
}

bool Reader::reads_batch_here() const {
  return !legacy && !file::is_structural(reader->metadata()->version());
}

Result<std::optional<arrow::RecordBatch>> Reader::read_batch(const io::ReadBatchParams& selection,
                                                             uint32_t batch_size) const {
  batch_size = std::max<uint32_t>(batch_size, 1);  // as read_tasks
  if (!reads_batch_here()) {
    TRY_ASSIGN(auto stream, read_stream(selection, batch_size));
    return stream->next();
  }
  auto columns = [&] { return columns_of(*this); };
  if (read_plan) {
    return read_plan->read_batch(*reader, projection.get(), selection, batch_size, columns);
  }
  TRY_ASSIGN(auto made, columns());
  return file::read_batch(*reader, selection, batch_size, std::move(made));
}

namespace {

// Whether `ids` are exactly the ids of `fields` and of all their descendants, in pre-order.
bool lists_every_field(const std::vector<Field>& fields, std::span<const int32_t> ids) {
  size_t at = 0;
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) {
    if (at >= ids.size() || ids[at] != f->id) return false;
    ++at;
  }
  return at == ids.size();
}

}  // namespace

Result<DataFileFields> data_file_fields(const Schema& dataset_schema,
                                        const table::DataFile& data_file,
                                        const Schema* projection) {
  // A file written with every field of the schema (as a table's writer writes them, in
  // pre-order) holds the whole schema: its projection would be a copy of it, with no struct to
  // drop, so the schema itself stands for it.
  const bool holds_all = lists_every_field(dataset_schema.fields, data_file.fields);
  std::optional<Schema> projected;
  if (!holds_all) {
    projected = dataset_schema.project_by_ids(data_file.fields, false);
    const std::set<int32_t> held(data_file.fields.begin(), data_file.fields.end());
    if (data_file.file_major_version > 0) {
      drop_unheld_structs(projected->fields, held);
    } else if (data_file.file_minor_version < 3) {
      // A legacy reader asked for such a struct would look for pages of the children the
      // struct has now, which the file never held.
      drop_unheld_structs(projected->fields, held, [&](const Field& f) {
        return lost_its_children(f, data_file.fields, dataset_schema);
      });
    }
  }
  const Schema& file_schema = projected ? *projected : dataset_schema;
  const Schema& wanted = projection ? *projection : dataset_schema;
  TRY_ASSIGN(Schema read_schema, wanted.intersection(file_schema, /*ignore_types=*/true));
  DataFileFields out;
  if (read_schema.fields.empty()) return out;
  // Blob v2 columns are read as the descriptions their files store (see blob_read.h): that is
  // what a data file holds of them, whichever form the caller reads them in.
  out.read_schema = std::make_shared<const Schema>(with_blob_descriptions(std::move(read_schema)));
  auto columns = std::make_shared<std::map<uint32_t, uint32_t>>();
  const bool legacy = data_file.file_major_version == 0 && data_file.file_minor_version < 3;
  if (!legacy) {
    size_t pairs = std::min(data_file.fields.size(), data_file.column_indices.size());
    for (size_t i = 0; i < pairs; ++i) {
      if (data_file.column_indices[i] < 0) continue;
      (*columns)[static_cast<uint32_t>(data_file.fields[i])] =
          static_cast<uint32_t>(data_file.column_indices[i]);
    }
  }
  out.field_id_to_column_idx = std::move(columns);
  return out;
}

Result<std::optional<Reader>> open_data_file(const DatasetFiles& dataset,
                                             const table::DataFile& data_file,
                                             const Schema* projection,
                                             const FragmentReadConfig& config) {
  TRY_ASSIGN(DataFileFields fields, data_file_fields(*dataset.schema, data_file, projection));
  return open_data_file(dataset, data_file, fields, config);
}

Result<std::optional<Reader>> open_data_file(const DatasetFiles& dataset,
                                             const table::DataFile& data_file,
                                             const DataFileFields& fields,
                                             const FragmentReadConfig& config) {
  if (!fields.read_schema) return std::optional<Reader>();
  const bool legacy = data_file.file_major_version == 0 && data_file.file_minor_version < 3;
  // A file this version already keeps (see KeptDataFiles) is located and opened through what is
  // kept of it, so a narrow query reads no metadata again.
  std::shared_ptr<const KeptDataFiles::File> kept =
      dataset.kept ? dataset.kept->find(data_file) : nullptr;
  DataFileLocation location;
  if (kept) {
    location = {kept->base_store ? kept->base_store : dataset.object_store, kept->path};
  } else {
    TRY_ASSIGN(location, locate_data_file(dataset, data_file));
  }
  // A scheduler made here is configured at its first read that the kept reads do not answer.
  std::shared_ptr<io::ScanScheduler> scheduler;
  uint32_t priority = 0;
  if (data_file.base_id) {
    scheduler = io::ScanScheduler::for_store(location.store);
    priority = config.read_priority.value_or(0);
  } else if (config.shared_scheduler) {
    scheduler = config.shared_scheduler;
    priority = config.read_priority.value_or(0);
  } else {
    scheduler = io::ScanScheduler::for_store(location.store);
  }
  // A data file is written once under a name of its own and never changed, so its small reads
  // may be kept for the next query that reads the same pages; on a local store that is a system
  // call saved per read.
  const bool keep_reads =
      location.store->local_files() && io::KeptReads::process().capacity() > 0;
  io::FileScheduler file;
  std::shared_ptr<KeptDataFiles::File> opened;  // what to keep of a file opened here
  if (kept) {
    std::shared_ptr<io::RangeReader> reader =
        std::make_shared<LazilyOpenedFile>(location.store, kept);
    if (keep_reads && kept->kept_reads_identity) {
      reader = io::keeping_reads(std::move(reader), kept->kept_reads_identity, kept->size);
    }
    file = scheduler->file_for_reader(std::move(reader), priority);
  } else {
    TRY_ASSIGN(file, scheduler->open_file_at_priority(location.path, priority,
                                                      *data_file.file_size_bytes));
    const std::shared_ptr<io::RangeReader>& raw = file.reader();
    if (auto size = raw->size()) {
      if (dataset.kept) {
        opened = std::make_shared<KeptDataFiles::File>(
            KeptDataFiles::File{location.path, data_file.base_id ? location.store : nullptr, *size,
                                raw->block_size(), raw->io_parallelism(),
                                raw->reads_small_ranges_inline(), nullptr, nullptr, std::nullopt});
      }
      if (keep_reads) {
        // Written by hand: a first query would otherwise page in the formatting library's
        // code for this one name.
        std::string name = "file:";
        name += location.path.as_str();
        name += '#';
        name += std::to_string(*size);
        auto identity = std::make_shared<const io::KeptFileIdentity>(std::move(name));
        if (opened) opened->kept_reads_identity = identity;
        file = scheduler->file_for_reader(io::keeping_reads(raw, std::move(identity), *size),
                                          priority);
      }
    }
  }

  if (legacy) {
    // The file is opened through the scheduler chosen above, as a current-format file is, so
    // both share one way to a store and the kept reads; the legacy reader then reads through the
    // opened object itself and never queues on the scheduler, so neither the read
    // configuration's scheduler nor its priority changes what or how it reads.
    // Read through the store of the file's base path, as a current-format file is: a base path
    // may lie on another store than the table, where the table's own store has no such file.
    // The legacy reader notes the file's own dictionaries in its copy of the schema.
    Schema read_schema = *fields.read_schema;
    TRY_ASSIGN(auto reader, open_legacy_data_file(dataset, data_file, file, read_schema));
    if (opened) dataset.kept->insert(data_file, std::move(opened));
    return std::optional<Reader>(Reader{
        nullptr, std::make_shared<const Schema>(std::move(read_schema)),
        fields.field_id_to_column_idx, priority, std::move(file), std::move(reader), nullptr});
  }

  const std::string& path = file.reader()->path().as_str();
  std::shared_ptr<const file::CachedFileMetadata> metadata = kept ? kept->metadata : nullptr;
  // The reader's cache entries go under the file's path in the dataset's metadata cache; the
  // prefixed handle kept with the file serves while the dataset's cache is the one it came from.
  std::optional<TorvoCache> own_cache;
  const TorvoCache* file_cache = nullptr;
  if (kept && kept->file_cache && kept->file_cache->of.same_handle(dataset.metadata_cache)) {
    file_cache = &kept->file_cache->prefixed;
  } else {
    file_cache = &own_cache.emplace(dataset.metadata_cache.with_key_prefix(path));
  }
  if (!metadata) {
    TRY_ASSIGN(metadata, file::FileReader::load_file_metadata(dataset.metadata_cache, file));
    if (opened) {
      opened->metadata = metadata;
      opened->file_cache = KeptDataFiles::File::FileCache{dataset.metadata_cache, *file_cache};
      dataset.kept->insert(data_file, std::move(opened));
    }
  }
  file::FileReaderOptions options =
      config.reader_options.value_or(dataset.reader_options.value_or(file::FileReaderOptions{}));
  auto io = std::make_shared<const io::TorvoEncodingsIo>(
      io::TorvoEncodingsIo{file, kDataFileReadChunkSize});
  TRY_ASSIGN(auto reader,
             file::FileReader::open_with_file_metadata(std::move(io), path, std::nullopt,
                                                       std::move(metadata), *file_cache, options));
  return std::optional<Reader>(Reader{std::move(reader), fields.read_schema,
                                      fields.field_id_to_column_idx, priority, std::move(file),
                                      nullptr, fields.read_plan});
}

std::vector<std::pair<int32_t, uint64_t>> column_sizes(const Reader& reader) {
  std::map<uint32_t, uint32_t> field_of_column;
  for (const auto& [field, column] : *reader.field_id_to_column_idx) {
    field_of_column.emplace(column, field);
  }
  std::vector<std::pair<int32_t, uint64_t>> sizes;
  if (reader.legacy) return sizes;
  const file::CachedFileMetadata& meta = *reader.reader->metadata();
  // A column no field maps to (one a field's encoding adds after its own) counts for the
  // nearest mapped column before it, those before the first for 0: every byte of the file is
  // counted for some field.
  int32_t last_field = 0;
  for (uint32_t c = 0; c < meta.num_columns(); ++c) {
    auto field = field_of_column.find(c);
    if (field != field_of_column.end()) last_field = static_cast<int32_t>(field->second);
    sizes.emplace_back(last_field, meta.columns->listed_page_bytes(c));
  }
  return sizes;
}

Result<void> check_data_file_rows(const table::DataFile& data_file, uint64_t file_rows,
                                  uint64_t fragment_id, uint64_t fragment_rows) {
  if (file_rows == fragment_rows) return {};
  return fail(TorvoError::corrupt_file(
      data_file.path, fmt::format("data file holds {} rows but its fragment {} has {}", file_rows,
                                  fragment_id, fragment_rows)));
}

}  // namespace torvo
