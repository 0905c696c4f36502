#include "torvo/file/small_read.h"

#include <string>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/file/format.h"
#include "torvo/io/encodings_io.h"
#include "torvo/io/object_reader.h"

namespace torvo::file {

namespace {

// The types whose pages the page schedulers build at once from held bytes.
bool plain_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::TypeId::kBinary:
    case arrow::TypeId::kLargeBinary:
    case arrow::TypeId::kUtf8:
    case arrow::TypeId::kLargeUtf8:
      return true;
    default:
      return type.is_numeric();
  }
}

// The rows of one column, page by page; nullopt where a page is not built at once.
std::optional<arrow::ArrayRef> column_rows(const ColumnRecords& records, uint32_t column,
                                           const arrow::DataType& type,
                                           const encoding::EncodingsIoRef& io) {
  // Only a column read by its pages alone; any other is the full read's to refuse or read.
  auto column_encoding = records.column_encoding(column);
  if (!column_encoding || !(*column_encoding)->has_values()) return std::nullopt;
  const std::span<const uint64_t> rows = records.page_rows(column);
  std::vector<arrow::ArrayRef> pages;
  uint64_t first_row = 0;
  for (size_t page = 0; page < rows.size(); ++page) {
    auto info = records.decoder_page(column, page);
    if (!info || (*info)->encoding == nullptr) return std::nullopt;
    // Strings whose offsets and bytes lie in two columns are read as a list.
    if (page == 0 && (*info)->encoding->as<encoding::ListEncoding>() != nullptr) {
      return std::nullopt;
    }
    if (rows[page] == 0) continue;
    auto scheduler = encoding::page_scheduler_for(*(*info)->encoding, (*info)->buffers, type);
    if (!scheduler) return std::nullopt;
    const encoding::RowRange whole[] = {{0, rows[page]}};
    auto held = (*scheduler)->held_rows(whole, io, type, first_row);
    if (!held || held->data == nullptr) return std::nullopt;
    pages.push_back(arrow::make_array(std::move(held->data)));
    first_row += rows[page];
  }
  if (pages.size() == 1) return std::move(pages[0]);
  auto joined = arrow::compute::concat(pages);
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

}  // namespace

std::optional<arrow::RecordBatch> read_held_file(const FileReader& reader,
                                                 const arrow::Schema& schema) {
  const CachedFileMetadata& meta = *reader.metadata();
  const uint64_t num_rows = reader.num_rows();
  if (is_structural(meta.version()) || !meta.columns || !meta.file_schema ||
      reader.options().validate_on_decode || num_rows == 0 || num_rows > INT64_MAX) {
    return std::nullopt;
  }
  // Top-level fields only: field k is column k, as the whole file's projection has it.
  const auto& fields = meta.file_schema->fields;
  const auto num_fields = static_cast<size_t>(schema.num_fields());
  if (fields.size() != num_fields || meta.num_columns() < num_fields) return std::nullopt;
  for (size_t k = 0; k < num_fields; ++k) {
    const arrow::Field& field = schema.field(static_cast<int>(k));
    if (!fields[k].children.empty() || fields[k].name != field.name() ||
        !plain_type(field.type()) || field.metadata().contains("torvo-encoding:blob")) {
      return std::nullopt;
    }
  }

  // The whole file, loaded by its open: the page schedulers find its bytes held in memory, and
  // build each page at once as this caller waits for it.
  const encoding::EncodingsIoRef& file_io = reader.scheduler();
  const auto* small = dynamic_cast<const io::SmallReader*>(file_io->scheduler.reader().get());
  if (small == nullptr || !small->held({0, 0})) return std::nullopt;
  auto io = std::make_shared<io::TorvoEncodingsIo>(*file_io);
  io->caller_waits = true;
  const encoding::EncodingsIoRef held_io = std::move(io);

  std::vector<arrow::ArrayRef> columns;
  columns.reserve(num_fields);
  for (uint32_t column = 0; column < num_fields; ++column) {
    // Each column holds exactly the file's rows: anything else is read_all's to judge.
    uint64_t rows = 0;
    for (uint64_t page_rows : meta.columns->page_rows(column)) {
      if (page_rows > num_rows - rows) return std::nullopt;
      rows += page_rows;
    }
    if (rows != num_rows) return std::nullopt;
    auto array =
        column_rows(*meta.columns, column, schema.field(static_cast<int>(column)).type(), held_io);
    if (!array || static_cast<uint64_t>((*array)->length()) != num_rows) return std::nullopt;
    columns.push_back(std::move(*array));
  }
  return arrow::RecordBatch::make_unchecked(arrow::Schema::make(schema.fields()),
                                            std::move(columns), static_cast<int64_t>(num_rows));
}

}  // namespace torvo::file
