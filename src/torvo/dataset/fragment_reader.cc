#include "torvo/dataset/fragment_reader.h"

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/row_meta.h"
#include "torvo/file/reading.h"

namespace torvo {

namespace {

Result<arrow::RecordBatch> read_file_columns(const Reader& reader, uint32_t batch_size) {
  TRY_ASSIGN(auto projection, file::ReaderProjection::from_field_ids(
                                  reader.reader->metadata()->version(), *reader.projection,
                                  *reader.field_id_to_column_idx));
  TRY_ASSIGN(auto batches, file::read_all(*reader.reader,
                                          file::ReadBatchParams{file::ReadBatchParams::RangeFull{}},
                                          batch_size, projection));
  TRY_ASSIGN(auto arrow_schema, reader.projection->to_arrow());
  auto schema = std::make_shared<const arrow::Schema>(std::move(arrow_schema));
  if (batches.empty()) {
    std::vector<arrow::ArrayRef> empty;
    for (const auto& f : schema->fields()) empty.push_back(arrow::new_empty_array(f.type()));
    return arrow::RecordBatch::make_unchecked(schema, std::move(empty), 0);
  }
  TRY_ASSIGN(auto joined, arrow::compute::concat_batches(batches.front().schema(), batches));
  return joined;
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

Result<uint64_t> FileFragment::physical_rows() const {
  if (fragment_.files.empty()) {
    return fail(
        TorvoError::internal(fmt::format("Fragment {} does not contain any data", fragment_.id)));
  }
  if (fragment_.physical_rows) return *fragment_.physical_rows;
  TRY_ASSIGN(auto opened, open_data_file(dataset_->files(), fragment_.files.front(), nullptr,
                                         FragmentReadConfig{}));
  if (!opened) {
    return fail(
        TorvoError::internal(fmt::format("Fragment {} does not contain any data", fragment_.id)));
  }
  return opened->reader->num_rows();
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
  TRY_ASSIGN(uint64_t physical, physical_rows());
  TRY_ASSIGN(uint64_t deleted, deleted_row_count());
  // A recorded count above the physical rows is damaged metadata: no rows rather than a wrap.
  return physical - std::min(physical, deleted);
}

Result<uint64_t> FileFragment::count_rows() const { return count_physical_minus_deleted(); }

Result<arrow::RecordBatch> FileFragment::read(const Schema* projection,
                                              const ReadOptions& options) const {
  const Schema& wanted = projection ? *projection : dataset_->manifest().schema;
  TRY_ASSIGN(uint64_t physical, physical_rows());
  TRY_ASSIGN(auto deletions, dataset_->deletion_vector(fragment_));

  // Columns by top-level field name, from whichever data file holds them.
  std::map<std::string, arrow::ArrayRef> columns;
  DatasetFiles files = dataset_->files();
  for (const auto& data_file : fragment_.files) {
    TRY_ASSIGN(auto opened, open_data_file(files, data_file, &wanted, FragmentReadConfig{}));
    if (!opened) continue;
    TRY_ASSIGN(auto batch, read_file_columns(*opened, options.batch_size));
    if (static_cast<uint64_t>(batch.num_rows()) != physical) {
      return fail(TorvoError::corrupt_file(
          data_file.path, fmt::format("data file holds {} rows but its fragment {} has {}",
                                      batch.num_rows(), fragment_.id, physical)));
    }
    for (int i = 0; i < batch.num_columns(); ++i) {
      columns.emplace(batch.schema()->field(i).name(), batch.column(i));
    }
  }

  std::vector<arrow::Field> out_fields;
  std::vector<arrow::ArrayRef> out_columns;
  for (const auto& field : wanted.fields) {
    TRY_ASSIGN(auto arrow_field, field.to_arrow());
    auto it = columns.find(field.name);
    // A field no data file holds reads as nulls.
    out_columns.push_back(
        it != columns.end()
            ? it->second
            : arrow::new_null_array(arrow_field.type(), static_cast<int64_t>(physical)));
    out_fields.push_back(std::move(arrow_field));
  }

  auto schema = arrow::Schema::make(std::move(out_fields));
  TRY_ASSIGN(auto whole,
             arrow::RecordBatch::make(schema, std::move(out_columns),
                                      arrow::RecordBatchOptions{true, static_cast<int64_t>(physical)}));

  // The whole fragment is one batch: its selection covers exactly that batch.
  RowMetaOptions meta;
  meta.selection = io::ReadBatchParams::Range{0, physical};
  meta.deletion_vector = deletions;
  meta.with_row_id = options.with_row_id;
  meta.with_row_addr = options.with_row_address;
  meta.with_row_last_updated_at_version = options.with_row_last_updated_at_version;
  meta.with_row_created_at_version = options.with_row_created_at_version;
  if (options.with_row_id && fragment_.row_id_meta) {
    TRY_ASSIGN(meta.row_id_sequence, dataset_->row_id_sequence(fragment_));
  }
  if (options.with_row_last_updated_at_version) {
    TRY_ASSIGN(meta.last_updated_at_version_sequence,
               version_sequence(fragment_.last_updated_at_version_meta));
  }
  if (options.with_row_created_at_version) {
    TRY_ASSIGN(meta.created_at_version_sequence,
               version_sequence(fragment_.created_at_version_meta));
  }
  TRY_ASSIGN(auto out, add_row_meta_columns(whole, 0, static_cast<uint32_t>(fragment_.id), meta));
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
  TRY_ASSIGN(auto with_offsets, arrow_ext::batch_try_with_column(
                                    out, ROW_OFFSET_FIELD(), arrow::UInt64Array::from_values(offsets)));
  return with_offsets;
}

}  // namespace torvo
