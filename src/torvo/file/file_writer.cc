#include "torvo/file/file_writer.h"

#include <fmt/format.h>

#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/v2/array_encoding_proto.h"

namespace torvo::file {
namespace {

std::string values_column_encoding() {
  encodings::ColumnEncoding encoding;
  encoding.mutable_values();
  return encoding::encode_as_any(encoding);
}

// Only each array's own validity counts; children pair with fields by position.
Result<void> check_nullability(const arrow::Array& array, const torvo::Field& field) {
  if (!field.nullable && array.null_bitmap_data() != nullptr && array.null_count() > 0) {
    return fail(TorvoError::invalid_input(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the "
        "schema",
        field.name)));
  }
  std::vector<const arrow::Array*> children;
  if (auto* s = dynamic_cast<const arrow::StructArray*>(&array)) {
    for (int i = 0; i < s->num_fields(); ++i) children.push_back(s->field(i).get());
  } else if (auto* l = dynamic_cast<const arrow::ListArray*>(&array)) {
    children.push_back(l->values().get());
  } else if (auto* ll = dynamic_cast<const arrow::LargeListArray*>(&array)) {
    children.push_back(ll->values().get());
  }
  for (size_t i = 0; i < children.size() && i < field.children.size(); ++i) {
    TRY(check_nullability(*children[i], field.children[i]));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<FileWriter>> FileWriter::make(std::unique_ptr<ByteSink> sink,
                                                     torvo::Schema schema,
                                                     FileWriterOptions options) {
  const TorvoFileVersion version = options.format_version.value_or(TorvoFileVersion::kV2_0);
  if (is_structural(version)) {
    return fail(TorvoError::not_supported(fmt::format(
        "writing data files of version {} is not supported yet", encoding::to_string(version))));
  }
  TRY_ASSIGN(arrow::Schema arrow_schema, schema.to_arrow());
  encoding::EncoderOptions encoder_options{
      .column_cache_bytes = options.data_cache_bytes,
      .max_page_bytes = options.max_page_bytes.value_or(encoding::max_page_bytes_from_env())};
  encoding::CoreFieldEncodingStrategy strategy(version);
  encoding::ColumnIndexCounter counter;
  std::vector<std::unique_ptr<encoding::FieldEncoder>> encoders;
  for (const arrow::Field& field : arrow_schema.fields()) {
    TRY_ASSIGN(auto encoder, strategy.create_field_encoder(field, counter, encoder_options));
    encoders.push_back(std::move(encoder));
  }
  // The encoders number columns in pre-order; map them to the engine's field ids in that order.
  std::vector<int32_t> ids;
  FieldPreorder walk(schema.fields);
  while (const torvo::Field* f = walk.next()) ids.push_back(f->id);
  std::unique_ptr<FileWriter> writer(
      new FileWriter(std::move(sink), std::move(schema), version, counter.next));
  writer->encoders_ = std::move(encoders);
  for (uint32_t column = 0; column < counter.next && column < ids.size(); ++column) {
    writer->column_assignments_.emplace_back(ids[column], column);
  }
  return writer;
}

void FileWriter::add_schema_metadata(std::string key, std::string value) {
  schema_.metadata[std::move(key)] = std::move(value);
}

Result<void> FileWriter::write_pages(std::vector<encoding::EncodedPage> pages) {
  for (const encoding::EncodedPage& page : pages) {
    std::vector<std::span<const uint8_t>> buffers;
    buffers.reserve(page.data.size());
    for (const auto& b : page.data) buffers.emplace_back(b->data(), static_cast<size_t>(b->size()));
    TRY(layout_.write_page(page.column_idx, buffers, page.num_rows, rows_written_,
                           encoding::encode_as_any(encoding::to_proto(*page.description))));
  }
  return {};
}

Result<void> FileWriter::write_batch(const arrow::RecordBatch& batch) {
  if (finished_) return fail(TorvoError::internal("write to a finished data file"));
  for (size_t i = 0; i < schema_.fields.size() && i < static_cast<size_t>(batch.num_columns());
       ++i) {
    TRY(check_nullability(*batch.column(static_cast<int>(i)), schema_.fields[i]));
  }
  const auto n = static_cast<uint64_t>(batch.num_rows());
  if (n == 0) return {};
  if (n >= (uint64_t{1} << 32)) {
    return fail(TorvoError::invalid_input("cannot write Torvo files with more than 2^32 rows"));
  }
  // Encode every column before writing anything, so a refused batch leaves the file untouched.
  std::vector<encoding::EncodedPage> pages;
  for (size_t i = 0; i < encoders_.size(); ++i) {
    const arrow::ArrayRef column = batch.column_by_name(schema_.fields[i].name);
    if (column == nullptr) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Cannot write batch.  The batch was missing the column `{}`", schema_.fields[i].name)));
    }
    TRY_ASSIGN(auto encoded, encoders_[i]->maybe_encode(column));
    for (auto& page : encoded) pages.push_back(std::move(page));
  }
  TRY(write_pages(std::move(pages)));
  rows_written_ += static_cast<uint64_t>(batch.num_rows());
  return {};
}

Result<uint64_t> FileWriter::finish() {
  if (finished_) return fail(TorvoError::internal("the data file was already finished"));
  finished_ = true;
  for (auto& encoder : encoders_) {
    TRY_ASSIGN(auto pages, encoder->flush());
    TRY(write_pages(std::move(pages)));
  }
  uint32_t column = 0;
  for (auto& encoder : encoders_) {
    TRY_ASSIGN(auto columns, encoder->finish());
    for (auto& c : columns) {
      if (column >= layout_.num_columns()) {
        return fail(TorvoError::internal(
            fmt::format("Column writers finished with {} columns but we expected {}", column + 1,
                        layout_.num_columns())));
      }
      for (auto& p : c.final_pages) p.column_idx = column;
      TRY(write_pages(std::move(c.final_pages)));
      TRY(layout_.finish_column(column, {}, values_column_encoding()));
      ++column;
    }
  }
  if (column != layout_.num_columns()) {
    return fail(TorvoError::internal(
        fmt::format("Column writers finished with {} columns but we expected {}", column,
                    layout_.num_columns())));
  }
  TRY_ASSIGN(const Footer footer, layout_.finish(schema_, rows_written_));
  (void)footer;
  return rows_written_;
}

}  // namespace torvo::file
