#include "torvo/index/inverted/document_input.h"

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "torvo/core/system_columns.h"

namespace torvo::index {

namespace {

bool is_text(arrow::TypeId id) {
  return id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8;
}

std::optional<size_t> field_index(const arrow::Schema& schema, std::string_view name) {
  const auto& fields = schema.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name() == name) return i;
  }
  return std::nullopt;
}

// The input itself, borrowed: the builder that hands the input in reads the result to its end
// before it lets go of the input, so taking it over would only move the same stream about.
class BorrowedStream final : public BatchStream {
 public:
  explicit BorrowedStream(BatchStream& input) : input_(input) {}
  arrow::SchemaRef schema() const override { return input_.schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override { return input_.next(); }
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    return input_.size_hint();
  }

 private:
  BatchStream& input_;
};

query::Result<std::optional<arrow::RecordBatch>> flatten_error(const TorvoError& e) {
  return std::unexpected(
      query::QueryError::execution("flatten string list error: " + e.to_string()));
}

// One row per list element: the elements as the document column, each with its row's id. The
// declared `_rowid` is not nullable, as the id column the stream builds holds no null. The list
// is found by the index's column name rather than taken as the first field, so a stream that
// carries `_rowid` first still indexes its list.
class ListDocumentStream final : public BatchStream {
 public:
  ListDocumentStream(BatchStream& input, size_t column) : input_(input), column_(column) {
    const auto& field = input.schema()->fields()[column];
    schema_ = arrow::Schema::make(
        {arrow::Field(field.name(), field.type().value_type(), true),
         arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), false)});
  }
  // One schema made when the stream is, handed out shared: schemas are immutable, so every
  // caller may keep it, and no call pays for a new one.
  arrow::SchemaRef schema() const override { return schema_; }

  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto item = input_.next();
    if (!item || !*item) return item;
    const arrow::RecordBatch& batch = **item;
    auto converted = batch.column(static_cast<int>(column_))->type().id() == arrow::TypeId::kList
                         ? flatten<arrow::ListArray>(batch)
                         : flatten<arrow::LargeListArray>(batch);
    if (!converted) return flatten_error(converted.error());
    return std::optional<arrow::RecordBatch>(std::move(*converted));
  }

 private:
  template <class L>
  Result<arrow::RecordBatch> flatten(const arrow::RecordBatch& batch) const {
    const auto* lists = batch.column(static_cast<int>(column_))->template try_as<L>();
    auto row_index = field_index(*batch.schema(), kRowIdColumn);
    const arrow::UInt64Array* rows =
        row_index ? batch.column(static_cast<int>(*row_index))->try_as<arrow::UInt64Array>()
                  : nullptr;
    if (lists == nullptr || rows == nullptr) {
      return std::unexpected(
          TorvoError::internal("list document batch without its list or _rowid"));
    }
    const auto& item_type = lists->value_type();
    if (!is_text(item_type.id())) {
      return std::unexpected(TorvoError::index("expect data type String or LargeString but got " +
                                               item_type.to_string()));
    }
    const int64_t n = lists->length();
    std::vector<uint64_t> ids;
    bool null_with_elements = false;
    for (int64_t i = 0; i < n; ++i) {
      const auto k = lists->value_length(i);
      if (lists->is_null(i)) {
        null_with_elements |= k > 0;
        continue;
      }
      ids.insert(ids.end(), size_t(k), rows->value(i));
    }
    // The elements the lists cover, in order: a slice of the child when no null slot covers any,
    // else gathered (a null list's elements are no documents).
    arrow::ArrayRef text;
    if (n == 0) {
      text = lists->values()->slice(0, 0);
    } else if (!null_with_elements) {
      const auto first = lists->value_offset(0);
      text =
          lists->values()->slice(int64_t(first), int64_t(lists->value_offset(n)) - int64_t(first));
    } else {
      text = item_type.id() == arrow::TypeId::kUtf8
                 ? gather<arrow::StringArray, arrow::StringBuilder>(*lists)
                 : gather<arrow::LargeStringArray, arrow::LargeStringBuilder>(*lists);
    }
    TRY_ASSIGN(auto out,
               arrow::RecordBatch::make(schema_, {text, arrow::UInt64Array::from_values(ids)}));
    return out;
  }

  template <class A, class B, class L>
  static arrow::ArrayRef gather(const L& lists) {
    const auto& values = *lists.values()->template try_as<A>();
    B builder;
    for (int64_t i = 0; i < lists.length(); ++i) {
      if (lists.is_null(i)) continue;
      for (auto j = lists.value_offset(i); j < lists.value_offset(i + 1); ++j) {
        auto v = values.get(int64_t(j));
        if (v) {
          builder.append(*v);
        } else {
          builder.append_null();
        }
      }
    }
    return *builder.finish();
  }

  BatchStream& input_;
  size_t column_;
  arrow::SchemaRef schema_;
};

// The binary JSON column as LargeUtf8 JSON text; the other columns shared. The declared schema
// is that of the batches the stream yields (LargeUtf8, every input column kept), so that a
// consumer that checks batches against the declared schema finds them equal.
class JsonDocumentStream final : public BatchStream {
 public:
  JsonDocumentStream(BatchStream& input, size_t column) : input_(input), column_(column) {
    auto fields = input.schema()->fields();
    fields[column] = arrow::Field(fields[column].name(), arrow::DataType::large_utf8(), true);
    schema_ = arrow::Schema::make(std::move(fields));
  }
  // Made once and shared, as the list stream's.
  arrow::SchemaRef schema() const override { return schema_; }

  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto item = input_.next();
    if (!item || !*item) return item;
    const arrow::RecordBatch& batch = **item;
    const auto* binary = batch.column(static_cast<int>(column_))->try_as<arrow::LargeBinaryArray>();
    if (binary == nullptr) {
      return std::unexpected(
          query::QueryError::execution("JSON document column must be LargeBinary"));
    }
    arrow::LargeStringBuilder text(binary->length(),
                                   std::max<int64_t>(1024, binary->total_values_length()));
    for (int64_t r = 0; r < binary->length(); ++r) {
      if (binary->is_null(r)) {
        text.append_null();
        continue;
      }
      std::string_view stored = binary->value(r);
      text.append(jsonb::binary_json_to_text(
          std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size())));
    }
    std::vector<arrow::ArrayRef> columns;
    for (int c = 0; c < batch.num_columns(); ++c) columns.push_back(batch.column(c));
    auto finished = text.finish();
    if (!finished)
      return std::unexpected(query::QueryError::execution(finished.error().to_string()));
    columns[column_] = std::move(*finished);
    auto out = arrow::RecordBatch::make(schema_, std::move(columns));
    if (!out) return std::unexpected(query::QueryError::execution(out.error().to_string()));
    return std::optional<arrow::RecordBatch>(std::move(*out));
  }

 private:
  BatchStream& input_;
  size_t column_;
  arrow::SchemaRef schema_;
};

enum class DocumentKind { kText, kList, kJson };

Result<DocumentKind> document_kind(const arrow::Field& field) {
  const auto& type = field.type();
  switch (type.id()) {
    case arrow::TypeId::kUtf8:
    case arrow::TypeId::kLargeUtf8:
      return DocumentKind::kText;
    case arrow::TypeId::kList:
    case arrow::TypeId::kLargeList:
      if (is_text(type.value_type().id())) return DocumentKind::kList;
      break;
    case arrow::TypeId::kLargeBinary: {
      auto it = field.metadata().find(std::string(arrow::kExtensionNameKey));
      if (it != field.metadata().end() && it->second == "torvo.json") {
        return DocumentKind::kJson;
      }
      return std::unexpected(
          TorvoError::invalid_input(fmt::format("column {} is not json", field.name())));
    }
    default:
      break;
  }
  return std::unexpected(TorvoError::invalid_input(
      fmt::format("column {} has type {}, is not utf8, large utf8 type/list, or large binary",
                  field.name(), type.to_string())));
}

}  // namespace

Result<void> check_document_column(const arrow::Field& field) {
  TRY(document_kind(field));
  return {};
}

Result<std::unique_ptr<BatchStream>> prepare_document_stream(BatchStream& input,
                                                             std::string_view column) {
  auto schema = input.schema();
  auto index = field_index(*schema, column);
  if (!index) return std::unexpected(TorvoError::internal("Expected option to have value"));
  TRY_ASSIGN(auto kind, document_kind(schema->fields()[*index]));
  switch (kind) {
    case DocumentKind::kText:
      return std::unique_ptr<BatchStream>(std::make_unique<BorrowedStream>(input));
    case DocumentKind::kList:
      return std::unique_ptr<BatchStream>(std::make_unique<ListDocumentStream>(input, *index));
    case DocumentKind::kJson:
      return std::unique_ptr<BatchStream>(std::make_unique<JsonDocumentStream>(input, *index));
  }
  return std::unexpected(TorvoError::internal("unknown document column kind"));
}

}  // namespace torvo::index
