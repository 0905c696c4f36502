#include "torvo/dataset/write/fragment_updater.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/batch_project.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema_projection.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/field_checks.h"
#include "torvo/dataset/write/live_rows.h"
#include "torvo/encoding/version.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/manifest_utils.h"

namespace torvo {
namespace {

// The rows per batch of a new legacy data file of the fragment: those of the first batch of its
// first legacy file, so that where the fragment's files were cut alike the new one is too. The
// new file need not match any of them: every read of a fragment lines its files up by row
// ranges, whatever batches each file stores (FragmentReader), and a filtered read by page
// statistics uses only the statistics of the files cut as the batches it reads.
Result<uint64_t> legacy_batch_size(const Dataset& dataset, const table::Fragment& fragment) {
  const DatasetFiles files = dataset.files();
  for (const auto& data_file : fragment.files) {
    TRY_ASSIGN(auto reader, open_data_file(files, data_file, nullptr, {}));
    if (!reader || !reader->legacy) continue;
    const file::legacy::Metadata& meta = reader->legacy->metadata();
    if (meta.num_batches() > 0) return std::max<uint64_t>(meta.batch_rows(0), 1);
  }
  return 1024;
}

// The field of that name among the schema's top-level fields, or null.
const Field* resolve_top_level(const Schema& schema, const std::string& name) {
  for (const auto& f : schema.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

size_t count_fields(const Field& field) {
  size_t n = 1;
  for (const auto& c : field.children) n += count_fields(c);
  return n;
}

// The read column's field with only the children `kept` holds, in its order (by name, through
// lists too).
arrow::Field cut_arrow_field(const arrow::Field& read, const Field& kept) {
  const arrow::DataType& type = read.type();
  switch (type.id()) {
    case arrow::TypeId::kStruct: {
      std::vector<arrow::Field> children;
      for (const auto& child : kept.children) {
        for (const auto& r : type.fields()) {
          if (r.name() == child.name) children.push_back(cut_arrow_field(r, child));
        }
      }
      return read.with_type(arrow::DataType::struct_(std::move(children)));
    }
    case arrow::TypeId::kList:
    case arrow::TypeId::kLargeList:
    case arrow::TypeId::kFixedSizeList: {
      if (kept.children.size() != 1) return read;
      arrow::Field item = cut_arrow_field(type.value_field(), kept.children.front());
      if (type.id() == arrow::TypeId::kList) {
        return read.with_type(arrow::DataType::list(std::move(item)));
      }
      if (type.id() == arrow::TypeId::kLargeList) {
        return read.with_type(arrow::DataType::large_list(std::move(item)));
      }
      return read.with_type(arrow::DataType::fixed_size_list(std::move(item), type.list_size()));
    }
    default:
      return read;
  }
}

}  // namespace

Result<arrow::RecordBatch> BlankFiller::add_blanks(arrow::RecordBatch batch) {
  const auto n = static_cast<uint32_t>(batch.num_rows());
  std::vector<uint32_t> blanks;  // positions within the filled batch
  const uint32_t start = rows_passed_;
  uint32_t end = start + n;
  uint32_t size = n;
  while (next_ < deleted_.size()) {
    const uint32_t d = deleted_[next_];
    if (d > end) break;
    if (d == end && expected_batch_size_ && size == *expected_batch_size_) break;
    blanks.push_back(d - start);
    ++end;
    ++size;
    ++next_;
  }
  if (!blanks.empty()) {
    if (n == 0) {
      return fail(missing_too_many_rows());
    }
    std::vector<uint32_t> indices;
    indices.reserve(size);
    uint32_t row = 0;
    size_t blank = 0;
    // A blank repeats the batch's first row rather than being null: its offset stays deleted,
    // so no reader sees it, and a column that takes no nulls accepts it too.
    for (uint32_t position = 0; position < size; ++position) {
      if (blank < blanks.size() && blanks[blank] == position) {
        indices.push_back(0);
        ++blank;
      } else {
        indices.push_back(row++);
      }
    }
    auto positions = arrow::UInt32Array::from_values(std::span<const uint32_t>(indices));
    std::vector<arrow::ArrayRef> columns;
    for (int i = 0; i < batch.num_columns(); ++i) {
      auto taken = arrow::compute::take(*batch.column(i), *positions);
      if (!taken) {
        return fail(
            TorvoError::arrow(fmt::format("Failed to add blanks: {}", taken.error().to_string())));
      }
      columns.push_back(std::move(*taken));
    }
    TRY_ASSIGN(batch, arrow::RecordBatch::make(batch.schema(), std::move(columns)));
  }
  if (expected_batch_size_ && pending() && batch.num_rows() != *expected_batch_size_) {
    return fail(TorvoError::internal(fmt::format("Fragment Updater: batch size mismatch: {} != {}",
                                                 batch.num_rows(), *expected_batch_size_)));
  }
  rows_passed_ += static_cast<uint32_t>(batch.num_rows());
  return batch;
}

Result<FragmentUpdater> FragmentUpdater::open(std::shared_ptr<const Dataset> dataset,
                                              table::Fragment fragment,
                                              std::vector<std::string> read_columns,
                                              std::optional<Schema> write_schema,
                                              std::optional<uint32_t> batch_size) {
  TRY_ASSIGN(auto version, encoding::parse_file_version(dataset->manifest().data_format.version));
  FragmentUpdater out;
  if (version == encoding::TorvoFileVersion::kLegacy) {
    TRY_ASSIGN(out.legacy_batch_size_, legacy_batch_size(*dataset, fragment));
  }
  // A fragment without data files has no rows to update: the open fails as its row count does,
  // rather than hand out an updater whose first read fails.
  if (fragment.files.empty()) TRY(FileFragment::physical_rows_of(*dataset, fragment));
  FileFragment file_fragment(dataset, fragment, 0);
  TRY_ASSIGN(auto deletions, file_fragment.get_deletion_vector());
  std::vector<uint32_t> deleted;
  if (deletions) {
    auto offsets = deletions->sorted_offsets();
    while (auto d = offsets.next()) deleted.push_back(*d);
  }
  // _rowid and _rowaddr come after the data columns, and only when named; with no data column
  // named, the batches carry _rowaddr so that each still holds its rows.
  // Another name is a field path of the table, or else a system column it lacks, which is passed
  // over (only the rewritten columns and the row's place are read); any other is not found.
  scan::ScanRequest request;
  std::vector<std::string> fields;
  for (std::string& name : read_columns) {
    if (name == kRowAddrColumn) {
      request.with_row_address = true;
    } else if (name == kRowIdColumn) {
      request.with_row_id = true;
    } else {
      fields.push_back(std::move(name));
    }
  }
  // Each name is a whole field path: the batches carry the projected schema's top-level
  // columns, a struct keeping only the children the paths name, merged where several paths
  // reach one column. The scan reads those columns whole, and next() cuts the structs.
  const Schema& table_schema = dataset->manifest().schema;
  TRY_ASSIGN(Schema projected, project_field_paths(table_schema, fields));
  for (Field& field : projected.fields) {
    request.columns.push_back(field.name);
    const Field* whole = resolve_top_level(table_schema, field.name);
    if (whole != nullptr && count_fields(*whole) != count_fields(field)) {
      out.cut_fields_.push_back(std::move(field));
    }
  }
  if (request.columns.empty()) {
    // An empty list of columns would read every column.
    if (!request.with_row_id) request.with_row_address = true;
    if (request.with_row_id) request.columns.emplace_back(kRowIdColumn);
    if (request.with_row_address) request.columns.emplace_back(kRowAddrColumn);
    request.with_row_id = request.with_row_address = false;
  }
  request.fragments = std::vector<table::Fragment>{fragment};
  // Read in small batches unless told otherwise: each batch read waits for its new values,
  // which the caller computes a batch at a time, so a scan's read-sized batches would only
  // make the caller hold more rows at once. 0 rows, or more than a batch can count, is no
  // batch size.
  if (!batch_size) {
    const uint64_t env = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
    batch_size = env > 0 && env <= std::numeric_limits<uint32_t>::max()
                     ? static_cast<uint32_t>(env)
                     : uint32_t{1024};
  }
  request.batch_size = batch_size;
  TRY_ASSIGN(out.input_, scan::stored_scan_stream(dataset, request));
  // No batch size is imposed on the filled batches: the new legacy file's writer regroups its
  // rows into legacy_batch_size_ rows, so the batches read here need not line up with the
  // fragment's own.
  out.blanks_ = BlankFiller(std::move(deleted), std::nullopt);
  out.dataset_ = std::move(dataset);
  out.fragment_ = std::move(fragment);
  out.write_schema_ = std::move(write_schema);
  return out;
}

namespace {

TorvoError skipped_batch() {
  return TorvoError::invalid_input(
      "Fragment Updater: every batch read must be updated once, and all of them before "
      "finish; a batch without new values would leave its rows out of the new file");
}

TorvoError broken_update() {
  return TorvoError::invalid_input(
      "Fragment Updater: an earlier update failed part-way; the new file cannot line up with "
      "the fragment's rows");
}

}  // namespace

Result<const arrow::RecordBatch*> FragmentUpdater::next() {
  if (finished_) return static_cast<const arrow::RecordBatch*>(nullptr);
  // A batch handed out and never updated leaves its rows out of the new file, which then no
  // longer lines up with the fragment's other files: refused once any batch has been written.
  if (last_input_ && !last_updated_) skipped_ = true;
  if (broken_) return fail(broken_update());
  if (skipped_ && writer_) return fail(skipped_batch());
  auto item = input_->next();
  if (!item) return fail(sql::from_query_error(item.error()));
  if (!*item) {
    last_input_.reset();
    if (blanks_.pending()) {
      return fail(missing_too_many_rows());
    }
    finished_ = true;
    return static_cast<const arrow::RecordBatch*>(nullptr);
  }
  last_input_ = std::move(**item);
  if (!cut_fields_.empty()) TRY(cut_structs(*last_input_));
  last_updated_ = false;
  return &*last_input_;
}

Result<void> FragmentUpdater::cut_structs(arrow::RecordBatch& batch) const {
  std::vector<arrow::Field> fields = batch.schema()->fields();
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    arrow::ArrayRef column = batch.column(static_cast<int>(i));
    for (const auto& kept : cut_fields_) {
      if (kept.name != fields[i].name()) continue;
      fields[i] = cut_arrow_field(fields[i], kept);
      auto projected = arrow_ext::array_project(column, fields[i]);
      if (!projected) return fail(TorvoError::arrow(projected.error().to_string()));
      column = std::move(*projected);
    }
    columns.push_back(std::move(column));
  }
  TRY_ASSIGN(batch, arrow::RecordBatch::make(
                        arrow::Schema::make(std::move(fields), batch.schema()->metadata()),
                        std::move(columns)));
  return {};
}

Result<void> FragmentUpdater::update(arrow::RecordBatch replacement) {
  if (!last_input_) {
    return fail(
        TorvoError::invalid_input("Fragment Updater: no input data is available before update"));
  }
  if (last_updated_) {
    return fail(TorvoError::invalid_input(
        "Fragment Updater: the last batch has been updated already; call next first"));
  }
  if (broken_) return fail(broken_update());
  if (skipped_) return fail(skipped_batch());
  if (replacement.num_rows() != last_input_->num_rows()) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Fragment Updater: new batch has different size with the source batch: {} != {}",
        last_input_->num_rows(), replacement.num_rows())));
  }
  // From here the batch is taken: a failure part-way (blanks placed, rows written) leaves the
  // new file unable to line up, so every later call is refused.
  last_updated_ = true;
  broken_ = true;
  TRY(write_update(std::move(replacement)));
  broken_ = false;
  return {};
}

Result<void> FragmentUpdater::write_update(arrow::RecordBatch replacement) {
  TRY_ASSIGN(arrow::RecordBatch filled, blanks_.add_blanks(std::move(replacement)));
  if (!write_schema_) {
    // The new values' columns as the table would hold them: matched by name, new ones last
    // with ids above every id the table has used.
    const Schema& table = dataset_->manifest().schema;
    TRY_ASSIGN(Schema merged, table.merge_with(*filled.schema()));
    TRY(Schema::assign_field_ids(merged.fields, table::max_field_id(dataset_->manifest())));
    TRY(merged.validate());
    TRY_ASSIGN(write_schema_, merged.project_by_schema(*filled.schema(), false, true));
    final_schema_ = std::move(merged);
  }
  if (!writer_) {
    TRY_ASSIGN(auto version,
               encoding::parse_file_version(dataset_->manifest().data_format.version));
    TRY_ASSIGN(writer_,
               open_fragment_writer(dataset_->store(), *write_schema_, dataset_->base(), version,
                                    true, std::nullopt, legacy_batch_size_.value_or(1024)));
  }
  // Arrow JSON text columns are stored in the table's JSON form, judged by the first batch's
  // fields as every later batch shares them.
  if (!input_fields_) input_fields_ = filled.schema()->fields();
  TRY_ASSIGN(filled, convert_json_batch(*input_fields_, std::move(filled)));
  std::vector<arrow::RecordBatch> one{std::move(filled)};
  return writer_->write_batches(one);
}

Result<table::Fragment> FragmentUpdater::finish() {
  if (writer_) {
    // The new file must hold a row for every row of the fragment: every batch read and
    // updated. A caller that stops after updating the last batch has its end read here.
    if (broken_) return fail(broken_update());
    if (last_input_ && !last_updated_) skipped_ = true;
    if (!finished_ && !skipped_) {
      TRY_ASSIGN(const arrow::RecordBatch* more, next());
      if (more) skipped_ = true;
    }
    if (skipped_) return fail(skipped_batch());
    TRY_ASSIGN(FinishedDataFile done, writer_->finish());
    writer_.reset();
    bytes_written_ = done.data_file.file_size();
    fragment_.files.push_back(std::move(done.data_file));
  }
  return fragment_;
}

}  // namespace torvo
