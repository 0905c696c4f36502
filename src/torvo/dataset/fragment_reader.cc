#include "torvo/dataset/fragment_reader.h"

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/core/system_columns.h"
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

Result<uint64_t> FileFragment::count_rows() const {
  TRY_ASSIGN(uint64_t physical, physical_rows());
  if (!fragment_.deletion_file) return physical;
  if (fragment_.deletion_file->num_deleted_rows) {
    return physical - std::min(physical, *fragment_.deletion_file->num_deleted_rows);
  }
  TRY_ASSIGN(auto deletions, dataset_->deletion_vector(fragment_));
  return physical - std::min<uint64_t>(physical, deletions->len());
}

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

  // Live rows, in offset order.
  arrow::UInt64Builder live;
  for (uint64_t offset = 0; offset < physical; ++offset) {
    if (!deletions->contains(static_cast<uint32_t>(offset))) live.append(offset);
  }
  TRY_ASSIGN(auto live_offsets, live.finish());
  const auto& offsets = live_offsets->as<arrow::UInt64Array>();

  std::vector<uint64_t> stable_ids;
  if (options.with_row_id && fragment_.row_id_meta) {
    TRY_ASSIGN(auto seq, dataset_->row_id_sequence(fragment_));
    std::span<const uint64_t> live_span(offsets.raw_values(),
                                        static_cast<size_t>(offsets.length()));
    TRY_ASSIGN(stable_ids, seq->select(live_span));
    if (stable_ids.size() != live_span.size()) {
      return fail(TorvoError::corrupt_file(
          fragment_.files.empty() ? "" : fragment_.files.front().path,
          fmt::format("row-id sequence of fragment {} is shorter than its rows", fragment_.id)));
    }
  }
  auto system_column = [&](auto value_of) -> Result<arrow::ArrayRef> {
    arrow::UInt64Builder b;
    for (int64_t i = 0; i < offsets.length(); ++i) b.append(value_of(i, offsets.value(i)));
    return b.finish();
  };
  const uint64_t frag_bits = fragment_.id << 32;
  auto add = [&](const arrow::Field& field, auto value_of) -> Result<void> {
    for (const auto& f : out_fields) {
      if (f.name() == field.name()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Table already has a column named {}", field.name())));
      }
    }
    TRY_ASSIGN(auto column, system_column(value_of));
    out_fields.push_back(field);
    out_columns.push_back(column);
    return {};
  };

  std::vector<arrow::ArrayRef> taken;
  for (auto& c : out_columns) {
    if (deletions->is_none() || deletions->len() == 0) {
      taken.push_back(c);
    } else {
      TRY_ASSIGN(auto t, arrow::compute::take(*c, *live_offsets));
      taken.push_back(std::move(t));
    }
  }
  out_columns = std::move(taken);
  if (options.with_row_id) {
    if (!stable_ids.empty() || fragment_.row_id_meta) {
      TRY(add(ROW_ID_FIELD(),
              [&](int64_t i, uint64_t) { return stable_ids[static_cast<size_t>(i)]; }));
    } else {
      // Without stable row ids a row's id is its address.
      TRY(add(ROW_ID_FIELD(), [&](int64_t, uint64_t off) { return frag_bits | off; }));
    }
  }
  if (options.with_row_address) {
    TRY(add(ROW_ADDR_FIELD(), [&](int64_t, uint64_t off) { return frag_bits | off; }));
  }
  if (options.with_row_offset) {
    uint64_t start = dataset_->manifest().fragment_offsets.at(index_);
    TRY(add(ROW_OFFSET_FIELD(), [&](int64_t i, uint64_t) { return start + i; }));
  }
  auto schema = arrow::Schema::make(std::move(out_fields));
  return arrow::RecordBatch::make(schema, std::move(out_columns),
                                  arrow::RecordBatchOptions{true, offsets.length()});
}

}  // namespace torvo
