// Writing one legacy (0.x) data file from record batches of one schema. Every write() call
// becomes one batch of the file, each leaf column one page; list columns add a page of rebased
// offsets. finish() appends the page table, the statistics, the dictionary values, the schema
// record, the metadata message and the footer, and closes the output.
//
// Pages gather in a buffer in front of the store's writer (see buffered_output.h) and reach it in
// pieces of about a megabyte; every write() still ends with the store writer's flush. Nothing of
// the file can be read before finish() in any case: the store publishes it at shutdown.
//
//   TRY_ASSIGN(auto writer, LegacyFileWriter::create(store, path, schema, {}, write_schema));
//   TRY(writer.write(batches));          // one batch of the file
//   TRY_ASSIGN(uint64_t rows, writer.finish());
//
// The legacy pages keep no validity: nulls are refused in every column but the string, binary
// and Null ones (they would read back as whatever bytes lie under them, a null list as an empty
// one, a null struct as a struct of its children); a nullable string or binary column reads every
// empty value back as null. Fixed-size lists of items without a fixed width, and maps, are
// refused before any page of the batch is written. Every batch of a dictionary column must carry the same
// dictionary (the file stores one per field).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/file/legacy/buffered_output.h"
#include "torvo/file/legacy/metadata.h"
#include "torvo/file/legacy/statistics.h"
#include "torvo/io/object_store.h"
#include "torvo/io/traits.h"

namespace torvo::file::legacy {

// Stores the schema (dictionary offsets and lengths set) through the writer and answers the
// position of the record; the table format provides the manifest form.
using SchemaRecordWriter = std::function<Result<uint64_t>(io::PositionedWriter&, const Schema&)>;

// A schema record of the data-file format's own: the framed schema message.
Result<uint64_t> write_schema_message(io::PositionedWriter& writer, const Schema& schema);

struct LegacyFileWriterOptions {
  // Fields that keep page statistics; none given: every field; empty: statistics off.
  std::optional<std::vector<int32_t>> statistics_field_ids;
};

class LegacyFileWriter {
 public:
  static Result<LegacyFileWriter> create(const io::ObjectStore& store, const io::ObjectPath& path,
                                         Schema schema, LegacyFileWriterOptions options,
                                         SchemaRecordWriter schema_writer);
  LegacyFileWriter(std::unique_ptr<io::PositionedWriter> output, Schema schema,
                   LegacyFileWriterOptions options, SchemaRecordWriter schema_writer);

  // All `batches` together become one batch of the file; an empty list changes nothing. A batch
  // refused by validation (schema, nulls, dictionaries) leaves the writer as it was.
  Result<void> write(std::span<const arrow::RecordBatch> batches);
  Result<uint64_t> tell() { return output_->tell(); }
  // Records stored between batches (found again through their positions, never by order).
  io::PositionedWriter& output() { return *output_; }
  // A schema-metadata entry stored by finish(); an existing key takes the new value.
  void add_metadata(const std::string& key, const std::string& value) {
    schema_.metadata[key] = value;
  }
  // Answers the number of rows in the file.
  Result<uint64_t> finish();

  // The file's schema; after finish() its dictionary records point at the stored values.
  const Schema& schema() const { return schema_; }
  const Metadata& metadata() const { return metadata_; }

 private:
  Result<void> validate(std::span<const arrow::RecordBatch> batches);
  Result<void> write_field_pages(const Field& field, std::span<const arrow::ArrayRef> arrays,
                                 int32_t batch_id, LegacyPageTable& table);
  Result<void> write_plain_page(const Field& field, std::span<const arrow::ArrayRef> arrays,
                                int32_t batch_id, LegacyPageTable& table);

  std::unique_ptr<BufferedOutput> output_;
  Schema schema_;
  SchemaRecordWriter schema_writer_;
  Metadata metadata_;
  std::optional<StatisticsCollector> statistics_;
  LegacyPageTable page_table_;
  int32_t batch_id_ = 0;
};

}  // namespace torvo::file::legacy
