#include "torvo/dataset/fragment_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/row_meta.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/version.h"
#include "torvo/file/reading.h"
#include "torvo/io/encodings_io.h"

namespace torvo {

namespace {

// Batches of the selection's sizes without columns, for a read no data file serves. A batch size
// of 0 (callers pass at least 1) is read as 1, as the data files' own streams read it: batches of
// no rows would never reach the end of the selection, and one wrong argument is no reason to end
// the process.
class RowCountTasks final : public file::BatchTaskStream {
 public:
  // A batch size of 0 counts batches of one row, as every read here does: a read must make
  // progress, and a batch holds at least one row.
  RowCountTasks(uint64_t rows, uint32_t batch_size)
      : left_(rows), batch_size_(std::max<uint32_t>(batch_size, 1)) {}
  Result<std::optional<file::BatchTask>> next_task() override {
    if (left_ == 0) return std::optional<file::BatchTask>();
    const uint64_t n = std::min<uint64_t>(left_, batch_size_);
    left_ -= n;
    return std::optional<file::BatchTask>(file::BatchTask{
        n, [n]() -> Result<arrow::RecordBatch> {
          return arrow::RecordBatch::make_unchecked(
              arrow::Schema::make(std::vector<arrow::Field>{}), {}, static_cast<int64_t>(n));
        }});
  }

 private:
  uint64_t left_;
  uint32_t batch_size_;
};

// Task k of every stream at once, their batches joined column-wise; ends as soon as one ends.
class MergedTasks final : public file::BatchTaskStream {
 public:
  explicit MergedTasks(std::vector<std::unique_ptr<file::BatchTaskStream>> streams)
      : streams_(std::move(streams)) {}
  Result<std::optional<file::BatchTask>> next_task() override {
    if (streams_.size() == 1) return streams_.front()->next_task();
    auto parts = std::make_shared<std::vector<file::BatchTask>>();
    for (auto& stream : streams_) {
      TRY_ASSIGN(auto task, stream->next_task());
      if (!task) return std::optional<file::BatchTask>();
      parts->push_back(std::move(*task));
    }
    const uint64_t rows = parts->front().num_rows;
    return std::optional<file::BatchTask>(
        file::BatchTask{rows, [parts]() -> Result<arrow::RecordBatch> {
                          std::vector<arrow::RecordBatch> batches;
                          for (auto& part : *parts) {
                            TRY_ASSIGN(auto batch, part.run());
                            batches.push_back(std::move(batch));
                          }
                          return join_batches(std::move(batches));
                        }});
  }

 private:
  std::vector<std::unique_ptr<file::BatchTaskStream>> streams_;
};

// The data files' columns in the projection's order; a field no file holds reads as nulls.
// Those nulls are made here, batch by batch, rather than by a reader of null columns beside the
// files' readers (core/null_reader.h): each batch then takes its row count from the files' own
// batch (or from RowCountTasks when no file serves the read), so the two cannot disagree, and
// the same step fills the sub-columns a file lacks of a struct it holds, which a reader per
// missing field could not stand in for.
Result<arrow::RecordBatch> arrange_columns(const arrow::RecordBatch& batch,
                                           const arrow::SchemaRef& schema) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& field : schema->fields()) {
    const arrow::ArrayRef* found = nullptr;
    for (int i = 0; i < batch.num_columns() && !found; ++i) {
      if (batch.schema()->field(i).name() == field.name()) found = &batch.column(i);
    }
    if (!found) {
      columns.push_back(arrow::new_null_array(field.type(), batch.num_rows()));
      continue;
    }
    TRY_ASSIGN(auto column, fill_missing_children(*found, field.type()));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::make(schema, std::move(columns),
                                  arrow::RecordBatchOptions{true, batch.num_rows()});
}

// Each batch arranged in the projection's order, then given its system columns and rid of its
// deleted rows at its running row offset into the selection (which wraps at 2^32). The offsets
// are counted as the tasks are handed out, so the tasks may run in any order.
class FragmentTasks final : public file::BatchTaskStream {
 public:
  FragmentTasks(std::unique_ptr<file::BatchTaskStream> input, arrow::SchemaRef data_schema,
                uint32_t fragment_id, std::shared_ptr<const RowMetaOptions> options)
      : input_(std::move(input)),
        data_schema_(std::move(data_schema)),
        fragment_id_(fragment_id),
        options_(std::move(options)) {}

  Result<std::optional<file::BatchTask>> next_task() override {
    if (failed_) return std::optional<file::BatchTask>();
    auto task = input_->next_task();
    if (!task) {
      // The rows of the task that could not be handed out are unknown, so the offsets of any
      // after it would be wrong: the read ends here.
      failed_ = true;
      return fail(std::move(task).error());
    }
    if (!*task) return std::optional<file::BatchTask>();
    const uint32_t at = offset_;
    offset_ += static_cast<uint32_t>((*task)->num_rows);  // wraps, as positions are 32-bit
    return std::optional<file::BatchTask>(
        file::BatchTask{(*task)->num_rows,
                        [run = std::move((*task)->run), schema = data_schema_, fragment = fragment_id_,
                         options = options_, at]() mutable -> Result<arrow::RecordBatch> {
                          TRY_ASSIGN(auto batch, run());
                          TRY_ASSIGN(auto arranged, arrange_columns(batch, schema));
                          return add_row_meta_columns(arranged, at, fragment, *options);
                        }});
  }

 private:
  std::unique_ptr<file::BatchTaskStream> input_;
  arrow::SchemaRef data_schema_;
  uint32_t fragment_id_;
  std::shared_ptr<const RowMetaOptions> options_;
  uint32_t offset_ = 0;
  bool failed_ = false;
};

// How many rows a selection names in a fragment of `physical` rows.
uint64_t selection_length(const io::ReadBatchParams& selection, uint64_t physical) {
  using P = io::ReadBatchParams;
  return std::visit(
      [&](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, P::Range>) {
          return v.end > v.start ? v.end - v.start : 0;
        } else if constexpr (std::is_same_v<T, P::Ranges>) {
          uint64_t n = 0;
          for (const auto& r : *v.ranges) n += r.end > r.start ? r.end - r.start : 0;
          return n;
        } else if constexpr (std::is_same_v<T, P::RangeFull>) {
          return physical;
        } else if constexpr (std::is_same_v<T, P::RangeTo>) {
          return v.end;
        } else if constexpr (std::is_same_v<T, P::RangeFrom>) {
          return physical > v.start ? physical - v.start : 0;
        } else {
          return static_cast<uint64_t>(v.indices->length());
        }
      },
      selection.variant());
}

// A fragment's recorded row versions. Bytes that do not decode count as no record (every row at
// version 1), as the take path reads them; versions kept in a file of their own are refused.
Result<std::shared_ptr<const RowVersionSequence>> version_sequence(
    const std::optional<table::RowIdMeta>& meta) {
  if (!meta) return std::shared_ptr<const RowVersionSequence>();
  if (std::holds_alternative<table::ExternalFile>(meta->value)) {
    return fail(TorvoError::not_supported("External file loading not yet implemented"));
  }
  auto runs = table::RowDatasetVersionSequence::from_meta(*meta);
  if (!runs) return std::shared_ptr<const RowVersionSequence>();
  return std::make_shared<const RowVersionSequence>(std::move(*runs));
}

}  // namespace

Result<uint64_t> FileFragment::physical_rows_of(const Dataset& dataset,
                                                const table::Fragment& fragment) {
  if (fragment.files.empty()) {
    return fail(
        TorvoError::not_found(fmt::format("Fragment {} does not contain any data", fragment.id)));
  }
  // A count recorded by a writer that identified itself is trusted; older records are checked
  // against the file.
  if (dataset.manifest().writer_version && fragment.physical_rows) {
    // A row's address keeps its offset in 32 bits: a larger count is a damaged record, and as
    // a count it would reach sums of fragments' rows that wrap.
    if (*fragment.physical_rows > (uint64_t{1} << 32)) {
      return fail(TorvoError::corrupt_file(
          fragment.files.front().path,
          fmt::format("fragment {} records {} rows, more than the 2^32 its row addresses reach",
                      fragment.id, *fragment.physical_rows)));
    }
    return *fragment.physical_rows;
  }
  TRY_ASSIGN(auto opened, open_data_file(dataset.files(), fragment.files.front(), nullptr,
                                         FragmentReadConfig{}));
  if (!opened) {
    return fail(TorvoError::internal(
        fmt::format("The data file {} did not have any fields contained in the dataset schema",
                    fragment.files.front().path)));
  }
  return opened->num_rows();
}

Result<std::shared_ptr<const DeletionVector>> FileFragment::get_deletion_vector() const {
  if (!fragment_.deletion_file) return std::shared_ptr<const DeletionVector>();
  return dataset_->deletion_vector(fragment_);
}

Result<uint64_t> FileFragment::deleted_row_count() const {
  if (fragment_.deletion_file && fragment_.deletion_file->num_deleted_rows) {
    return *fragment_.deletion_file->num_deleted_rows;
  }
  TRY_ASSIGN(auto deletions, get_deletion_vector());
  return deletions ? deletions->len() : 0;
}

Result<uint64_t> FileFragment::count_physical_minus_deleted() const {
  // One after the other: both are cheap reads of metadata or cached files, and the first error
  // is still the answer, with the other count then never asked for.
  TRY_ASSIGN(uint64_t physical, physical_rows());
  TRY_ASSIGN(uint64_t deleted, deleted_row_count());
  if (deleted > physical) {
    // A recorded count above the physical rows is damaged metadata, or a deletion file listing
    // offsets past the fragment's rows: the rows the file deletes among the fragment's own are
    // counted, rather than the fragment counting none (or a wrapped number) of its live rows.
    TRY_ASSIGN(auto deletions, get_deletion_vector());
    deleted = 0;
    if (deletions && physical > 0) {
      deleted = deletions->count_up_to(
          static_cast<uint32_t>(std::min<uint64_t>(physical - 1, UINT32_MAX)));
    }
  }
  return physical - std::min(physical, deleted);
}

std::vector<std::pair<uint32_t, uint64_t>> field_sizes(const Reader& reader) {
  std::unordered_map<uint32_t, uint32_t> field_of_column;
  for (const auto& [field, column] : *reader.field_id_to_column_idx) {
    field_of_column[column] = field;
  }
  std::vector<std::pair<uint32_t, uint64_t>> out;
  if (reader.legacy) return out;
  uint32_t field = 0;
  const file::CachedFileMetadata& meta = *reader.reader->metadata();
  for (uint32_t c = 0; c < meta.num_columns(); ++c) {
    if (auto it = field_of_column.find(c); it != field_of_column.end()) field = it->second;
    out.emplace_back(field, meta.columns->paired_page_bytes(c));
  }
  return out;
}

std::shared_ptr<const file::FileReader> take_reader(const Reader& reader,
                                                    std::optional<uint32_t> priority) {
  if (!priority) return reader.reader;
  const uint64_t base = (static_cast<uint64_t>(*priority) << 32) | reader.default_priority;
  auto io = std::make_shared<const io::TorvoEncodingsIo>(
      io::TorvoEncodingsIo{reader.file_scheduler.with_base_priority(base), kDataFileReadChunkSize});
  return reader.reader->with_io(std::move(io));
}

Result<std::unique_ptr<file::BatchStream>> row_take(const Reader& reader,
                                                    std::span<const uint32_t> offsets,
                                                    uint32_t batch_size, const Schema& projection,
                                                    std::optional<uint32_t> priority) {
  if (reader.legacy) {
    Reader narrowed = reader;
    narrowed.projection = std::make_shared<const Schema>(projection);
    return narrowed.read_stream(
        io::ReadBatchParams::Indices{arrow::UInt32Array::from_values(offsets)}, batch_size);
  }
  TRY_ASSIGN(auto columns,
             file::ReaderProjection::from_field_ids(reader.reader->metadata()->version(),
                                                    projection, *reader.field_id_to_column_idx));
  auto file = take_reader(reader, priority);
  // As Reader::read_tasks: a take answers the rows it accepted, whatever the batch size.
  return file::read_stream(*file, io::ReadBatchParams::Indices{arrow::UInt32Array::from_values(offsets)},
                           std::max<uint32_t>(batch_size, 1), std::move(columns));
}

Result<FragmentReader> FragmentReader::make(
    uint64_t fragment_id, std::shared_ptr<const DeletionVector> deletion_vector,
    std::shared_ptr<const table::RowIdSequence> row_id_sequence, std::vector<Reader> readers,
    arrow::SchemaRef output_schema, uint64_t num_rows, uint64_t num_physical_rows,
    std::shared_ptr<const table::Fragment> fragment) {
  // No mix of data-file formats or batch layouts is refused: every data file is read by the
  // fragment's row selection cut into batches of the read's own size, whatever batches a legacy
  // file stores, so legacy files beside current ones, legacy files of different batch counts and
  // fields that no file holds all line up row for row.
  FragmentReader r;
  r.fragment_id_ = fragment_id;
  r.deletion_vector_ = std::move(deletion_vector);
  r.row_id_sequence_ = std::move(row_id_sequence);
  r.readers_ = std::move(readers);
  r.data_fields_ = static_cast<size_t>(output_schema->num_fields());
  r.output_schema_ = std::move(output_schema);
  r.num_rows_ = num_rows;
  r.num_physical_rows_ = num_physical_rows;
  r.fragment_ = std::move(fragment);
  return r;
}

Result<void> FragmentReader::append_field(const arrow::Field& field) {
  for (const auto& f : output_schema_->fields()) {
    if (f.name() == field.name()) {
      return fail(TorvoError::invalid_input(
          fmt::format("Table already has a column named {}", field.name())));
    }
  }
  auto fields = output_schema_->fields();
  fields.push_back(field);
  output_schema_ = arrow::Schema::make(std::move(fields), output_schema_->metadata());
  return {};
}

Result<void> FragmentReader::with_row_id() {
  with_row_id_ = true;
  return append_field(ROW_ID_FIELD());
}

Result<void> FragmentReader::with_row_address() {
  with_row_address_ = true;
  return append_field(ROW_ADDR_FIELD());
}

Result<void> FragmentReader::with_row_last_updated_at_version() {
  with_last_updated_ = true;
  if (!last_updated_) {
    TRY_ASSIGN(last_updated_, version_sequence(fragment_->last_updated_at_version_meta));
  }
  return append_field(ROW_LAST_UPDATED_AT_VERSION_FIELD());
}

Result<void> FragmentReader::with_row_created_at_version() {
  with_created_ = true;
  if (!created_) {
    TRY_ASSIGN(created_, version_sequence(fragment_->created_at_version_meta));
  }
  return append_field(ROW_CREATED_AT_VERSION_FIELD());
}

Result<std::unique_ptr<file::BatchTaskStream>> FragmentReader::read_tasks(
    const io::ReadBatchParams& selection, uint32_t batch_size) const {
  std::vector<std::unique_ptr<file::BatchTaskStream>> streams;
  for (const auto& r : readers_) {
    TRY_ASSIGN(auto stream, r.read_tasks(selection, batch_size));
    streams.push_back(std::move(stream));
  }
  std::unique_ptr<file::BatchTaskStream> rows;
  if (streams.empty()) {
    rows = std::make_unique<RowCountTasks>(selection_length(selection, num_physical_rows_),
                                           batch_size);
  } else {
    rows = std::make_unique<MergedTasks>(std::move(streams));
  }
  const auto& all = output_schema_->fields();
  auto data_schema = arrow::Schema::make(
      std::vector<arrow::Field>(all.begin(), all.begin() + static_cast<long>(data_fields_)),
      output_schema_->metadata());
  auto options = std::make_shared<RowMetaOptions>();
  options->selection = selection;
  options->deletion_vector = deletion_vector_;
  options->row_id_sequence = row_id_sequence_;
  options->last_updated_at_version_sequence = last_updated_;
  options->created_at_version_sequence = created_;
  options->with_row_id = with_row_id_;
  options->with_row_addr = with_row_address_;
  options->with_row_last_updated_at_version = with_last_updated_;
  options->with_row_created_at_version = with_created_;
  options->make_deletions_null = make_deletions_null;
  return std::unique_ptr<file::BatchTaskStream>(
      new FragmentTasks(std::move(rows), std::move(data_schema),
                        static_cast<uint32_t>(fragment_id_), std::move(options)));
}

Result<std::unique_ptr<file::BatchStream>> FragmentReader::read(
    const io::ReadBatchParams& selection, uint32_t batch_size) const {
  TRY_ASSIGN(auto tasks, read_tasks(selection, batch_size));
  return file::run_decode_tasks(std::move(tasks));
}

Result<std::unique_ptr<file::BatchTaskStream>> FragmentReader::range_batch_tasks(
    uint32_t start, uint32_t end, uint32_t batch_size, bool after_deletions) const {
  uint64_t first = start, last = end;
  if (after_deletions && deletion_vector_) {
    // Widen the range over the deleted rows before and inside it, so it covers as many live
    // rows as asked for.
    auto deleted = deletion_vector_->sorted_offsets();
    while (auto d = deleted.next()) {
      if (*d <= first) {
        ++first;
        ++last;
      } else if (*d < last) {
        ++last;
      } else {
        break;
      }
    }
  }
  return checked_read(io::ReadBatchParams::Range{first, last}, batch_size);
}

Result<std::unique_ptr<file::BatchTaskStream>> FragmentReader::full_batch_tasks(
    uint32_t batch_size) const {
  return checked_read(io::ReadBatchParams::RangeFull{}, batch_size);
}

Result<std::unique_ptr<file::BatchTaskStream>> FragmentReader::checked_read(
    const io::ReadBatchParams& selection, uint32_t batch_size) const {
  if (!selection.is_valid_for_length(num_physical_rows_)) {
    return fail(TorvoError::invalid_input(
        fmt::format("Invalid read params {} for fragment with {} addressable rows",
                    selection.to_string(), num_physical_rows_)));
  }
  return read_tasks(selection, batch_size);
}

Result<FragmentReader> FileFragment::open(const Schema& projection,
                                          const FragmentOpenConfig& config) const {
  // As for a take: files of a data-file version this build does not know are never read.
  TRY(encoding::parse_file_version(dataset_->manifest().data_format.version));
  TRY_ASSIGN(uint64_t physical, physical_rows());
  // The data files first: when several reads fail, theirs is the failure reported, then the
  // deletion file's, then the row ids'.
  std::vector<Reader> readers;
  DatasetFiles files = dataset_->files();
  for (const auto& data_file : fragment_.files) {
    TRY_ASSIGN(auto opened, open_data_file(files, data_file, &projection, config.files));
    if (!opened) continue;
    TRY(check_data_file_rows(data_file, opened->num_rows(), fragment_.id, physical));
    readers.push_back(std::move(*opened));
  }
  TRY_ASSIGN(auto deletions, get_deletion_vector());
  TRY_ASSIGN(uint64_t deleted, deleted_row_count());
  std::shared_ptr<const table::RowIdSequence> row_ids;
  // The sequence is loaded only for a read that returns row ids: nothing else of the read uses
  // it, and a table with stable row ids has one for every fragment (its manifest is refused
  // otherwise), so leaving it unloaded hides no fault. A table without them answers row
  // addresses, whatever sequence a fragment's record carries.
  if (config.with_row_id && dataset_->manifest().uses_stable_row_ids()) {
    TRY_ASSIGN(row_ids, dataset_->row_id_sequence(fragment_));
  }
  // A field no data file holds reads as nulls; with no field and no system column there is
  // nothing to read, not even the rows' count.
  const bool system_columns = config.with_row_id || config.with_row_address ||
                              config.with_row_last_updated_at_version ||
                              config.with_row_created_at_version;
  if (readers.empty() && projection.fields.empty() && !system_columns) {
    // The schema's display text: each top-level field on a line of its own. The message keeps
    // its leading blank, the form the fragment updater and the other callers of this open
    // report (and their callers match).
    std::string shown;
    for (const auto& field : projection.fields) shown += field.to_string() + "\n";
    return fail(TorvoError::not_found(
        fmt::format(" No data files found for schema: {}, fragment_id={}", shown, fragment_.id)));
  }
  TRY_ASSIGN(auto arrow_schema, with_blob_descriptions(projection).to_arrow());
  TRY_ASSIGN(auto reader,
             FragmentReader::make(fragment_.id, std::move(deletions), std::move(row_ids),
                                  std::move(readers),
                                  std::make_shared<const arrow::Schema>(std::move(arrow_schema)),
                                  physical - std::min(physical, deleted), physical,
                                  std::make_shared<const table::Fragment>(fragment_)));
  if (config.with_row_id) {
    TRY(reader.with_row_id());
  }
  if (config.with_row_address) {
    TRY(reader.with_row_address());
  }
  if (config.with_row_last_updated_at_version) {
    TRY(reader.with_row_last_updated_at_version());
  }
  if (config.with_row_created_at_version) {
    TRY(reader.with_row_created_at_version());
  }
  return reader;
}

Result<arrow::RecordBatch> FileFragment::read(const Schema* projection,
                                              const ReadOptions& options) const {
  const Schema& wanted = projection ? *projection : dataset_->manifest().schema;
  FragmentOpenConfig config;
  config.with_row_id = options.with_row_id;
  config.with_row_address = options.with_row_address;
  config.with_row_last_updated_at_version = options.with_row_last_updated_at_version;
  config.with_row_created_at_version = options.with_row_created_at_version;
  TRY_ASSIGN(auto reader, open(wanted, config));
  TRY_ASSIGN(auto stream, reader.read(io::ReadBatchParams::RangeFull{}, options.batch_size));
  std::vector<arrow::RecordBatch> batches;
  while (true) {
    TRY_ASSIGN(auto batch, stream->next());
    if (!batch) break;
    batches.push_back(std::move(*batch));
  }
  arrow::RecordBatch out = arrow::RecordBatch::make_empty(reader.output_schema());
  if (!batches.empty()) {
    TRY_ASSIGN(out, arrow::compute::concat_batches(reader.output_schema(), batches));
  }
  if (!options.with_row_offset) return out;
  uint64_t start = dataset_->manifest().fragment_offsets.at(index_);
  std::vector<uint64_t> offsets(static_cast<size_t>(out.num_rows()));
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = start + i;
  for (const auto& f : out.schema()->fields()) {
    if (f.name() == kRowOffsetColumn) {
      return fail(TorvoError::invalid_input(
          fmt::format("Table already has a column named {}", kRowOffsetColumn)));
    }
  }
  TRY_ASSIGN(auto with_offsets,
             arrow_ext::batch_try_with_column(out, ROW_OFFSET_FIELD(),
                                              arrow::UInt64Array::from_values(offsets)));
  return with_offsets;
}

}  // namespace torvo
