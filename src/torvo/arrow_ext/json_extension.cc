/*
 * Converts JSON columns between text and binary JSON, changing the field's type and extension name
 * together with the data. Both directions walk the batch's fields, pass other columns through by
 * reference, and return the batch itself when no field qualifies. DecodeJsonColumnsReader applies
 * decode_json_batch to a stream and works out the decoded schema once, in its constructor.
 */
#include "torvo/arrow_ext/json_extension.h"

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"

namespace torvo::arrow_ext {

namespace {

using arrow::ArrowError;
using arrow::TypeId;

// Works for both text offset widths and stores 64-bit offsets in either case. Null rows stay null
// without being parsed. The first row that cannot be parsed or written ends the call, so no partly
// encoded column is returned.
template <class TextArray>
arrow::Result<arrow::ArrayRef> encode_column(const TextArray& text) {
  // The text's byte total is just an estimate of the output size, since an encoded value can be
  // longer than its text.
  arrow::BaseBinaryBuilder<arrow::LargeBinaryType> builder(text.length(),
                                                           text.total_values_length());
  for (int64_t i = 0; i < text.length(); ++i) {
    if (text.is_null(i)) {
      builder.append_null();
      continue;
    }
    auto value = jsonb::parse_json_text(text.value(i));
    if (!value) {
      return arrow::fail(
          ArrowError::invalid_argument("Failed to encode JSON: " + value.error().to_string()));
    }
    auto bytes = jsonb::write_binary_json(*value);
    if (!bytes)
      return arrow::fail(ArrowError::invalid_argument("Failed to encode JSON: " + bytes.error()));
    // The size is given explicitly because the encoded bytes may contain zeros.
    builder.append(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return builder.finish();
}

}  // namespace

// Both the storage type and the extension name must match; a Binary column that carries the same
// name is not taken for JSON text.
bool is_arrow_json_field(const arrow::Field& field) {
  auto id = field.type().id();
  return (id == TypeId::kUtf8 || id == TypeId::kLargeUtf8) &&
         field.extension_name() == kArrowJsonExtensionName;
}

bool is_torvo_json_field(const arrow::Field& field) {
  return field.type().id() == TypeId::kLargeBinary &&
         field.extension_name() == kTorvoJsonExtensionName;
}

arrow::Field encode_json_field(const arrow::Field& field) {
  if (!is_arrow_json_field(field)) return field;
  arrow::Metadata m = field.metadata();
  // Replacing the one key keeps the field's other metadata entries.
  m.insert_or_assign(std::string(arrow::kExtensionNameKey), std::string(kTorvoJsonExtensionName));
  return arrow::Field(field.name(), arrow::DataType::large_binary(), field.nullable(),
                      std::move(m));
}

arrow::Result<arrow::RecordBatch> encode_json_columns(const arrow::RecordBatch& batch) {
  const auto& fields = batch.schema()->fields();
  bool any = false;
  std::vector<arrow::Field> new_fields;
  std::vector<arrow::ArrayRef> columns;
  for (size_t i = 0; i < fields.size(); ++i) {
    const arrow::ArrayRef& column = batch.column(static_cast<int>(i));
    if (!is_arrow_json_field(fields[i])) {
      new_fields.push_back(fields[i]);
      columns.push_back(column);
      continue;
    }
    any = true;
    new_fields.push_back(encode_json_field(fields[i]));
    arrow::ArrayRef encoded;
    // The field was tested by its declared type, but the array's own class selects which
    // encode_column is used, and an array of neither class is an error.
    if (const auto* s = column->try_as<arrow::StringArray>()) {
      TRY_ASSIGN(encoded, encode_column(*s));
    } else if (const auto* l = column->try_as<arrow::LargeStringArray>()) {
      TRY_ASSIGN(encoded, encode_column(*l));
    } else {
      return arrow::fail(
          ArrowError::invalid_argument("Arrow JSON field must be Utf8 or LargeUtf8"));
    }
    columns.push_back(std::move(encoded));
  }
  // Without a JSON field the collected vectors are dropped and the caller gets the same schema and
  // columns back.
  if (!any) return batch;
  return arrow::RecordBatch::make(
      arrow::Schema::make(std::move(new_fields), batch.schema()->metadata()), std::move(columns));
}

// Binary JSON is written back as text generated from the stored value, so the original spacing is
// not restored: {"a": 1} returns as {"a":1}.
arrow::Result<arrow::RecordBatch> decode_json_batch(const arrow::RecordBatch& batch) {
  const auto& fields = batch.schema()->fields();
  bool any = false;
  std::vector<arrow::Field> new_fields;
  std::vector<arrow::ArrayRef> columns;
  for (size_t i = 0; i < fields.size(); ++i) {
    const arrow::ArrayRef& column = batch.column(static_cast<int>(i));
    if (!is_torvo_json_field(fields[i])) {
      new_fields.push_back(fields[i]);
      columns.push_back(column);
      continue;
    }
    any = true;
    const auto* binary = column->try_as<arrow::LargeBinaryArray>();
    if (binary == nullptr) {
      return arrow::fail(ArrowError::invalid_argument("Torvo JSON field must be LargeBinaryArray"));
    }
    arrow::Metadata m = fields[i].metadata();
    m.insert_or_assign(std::string(arrow::kExtensionNameKey), std::string(kArrowJsonExtensionName));
    // The result is Utf8 even if the column was encoded from LargeUtf8, because the binary field
    // does not record which one it was.
    new_fields.emplace_back(fields[i].name(), arrow::DataType::utf8(), fields[i].nullable(),
                            std::move(m));
    arrow::BaseBinaryBuilder<arrow::Utf8Type> builder(binary->length(),
                                                      binary->total_values_length());
    for (int64_t r = 0; r < binary->length(); ++r) {
      if (binary->is_null(r)) {
        builder.append_null();
        continue;
      }
      std::string_view stored = binary->value(r);
      builder.append(jsonb::binary_json_to_text(
          std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size())));
    }
    TRY_ASSIGN(auto text, builder.finish());
    columns.push_back(std::move(text));
  }
  if (!any) return batch;
  auto made = arrow::RecordBatch::make(
      arrow::Schema::make(std::move(new_fields), batch.schema()->metadata()), std::move(columns));
  // A failure to assemble the batch is reported as an invalid argument here, whatever its original
  // kind; encode_json_columns passes such an error on unchanged.
  if (!made) return arrow::fail(ArrowError::invalid_argument(made.error().to_string()));
  return made;
}

// Takes ownership of the inner reader, which must not be null because its schema is read at once.
// That makes schema() usable before the first call to next().
DecodeJsonColumnsReader::DecodeJsonColumnsReader(std::unique_ptr<arrow::RecordBatchReader> inner)
    : inner_(std::move(inner)) {
  std::vector<arrow::Field> fields;
  const arrow::SchemaRef& in = inner_->schema();
  for (const auto& f : in->fields()) {
    if (!is_torvo_json_field(f)) {
      fields.push_back(f);
      continue;
    }
    // This field rewrite has to stay the same as the one in decode_json_batch; otherwise schema()
    // would disagree with the batches that next() returns.
    arrow::Metadata m = f.metadata();
    m.insert_or_assign(std::string(arrow::kExtensionNameKey), std::string(kArrowJsonExtensionName));
    fields.emplace_back(f.name(), arrow::DataType::utf8(), f.nullable(), std::move(m));
  }
  schema_ = arrow::Schema::make(std::move(fields), in->metadata());
}

arrow::Result<std::optional<arrow::RecordBatch>> DecodeJsonColumnsReader::next() {
  TRY_ASSIGN(auto batch, inner_->next());
  // An empty optional from the inner reader marks the end of the stream and is passed on as such;
  // an error has already returned above.
  if (!batch) return std::nullopt;
  TRY_ASSIGN(auto decoded, decode_json_batch(*batch));
  return decoded;
}

}  // namespace torvo::arrow_ext
