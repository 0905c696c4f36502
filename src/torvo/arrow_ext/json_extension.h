// JSON columns: Arrow's "arrow.json" text columns are stored as binary JSON in LargeBinary
// columns marked "torvo.json", and turned back into text on reads.
//
//   encode_json_columns(batch)      text JSON columns -> binary JSON columns (writes)
//   decode_json_batch(batch)        binary JSON columns -> "arrow.json" Utf8 columns (reads)
//   DecodeJsonColumnsReader         the same over a stream of batches
#pragma once

#include <memory>
#include <string_view>

#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"

namespace torvo::arrow_ext {

inline constexpr std::string_view kTorvoJsonExtensionName = "torvo.json";
inline constexpr std::string_view kArrowJsonExtensionName = "arrow.json";

bool is_arrow_json_field(const arrow::Field& field);
bool is_torvo_json_field(const arrow::Field& field);
// An Arrow JSON field becomes a LargeBinary "torvo.json" field; others are copied unchanged.
arrow::Field encode_json_field(const arrow::Field& field);
// Invalid JSON text: invalid argument "Failed to encode JSON: <parse error>".
arrow::Result<arrow::RecordBatch> encode_json_columns(const arrow::RecordBatch& batch);
arrow::Result<arrow::RecordBatch> decode_json_batch(const arrow::RecordBatch& batch);

class DecodeJsonColumnsReader final : public arrow::RecordBatchReader {
 public:
  explicit DecodeJsonColumnsReader(std::unique_ptr<arrow::RecordBatchReader> inner);
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  std::unique_ptr<arrow::RecordBatchReader> inner_;
  arrow::SchemaRef schema_;
};

}  // namespace torvo::arrow_ext
