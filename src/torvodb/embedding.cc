#include "torvodb/embedding.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <thread>

#include "platform/arrow/elementwise/cast.h"
#include "platform/base/caller_code.h"
#include "torvo/arrow_ext/array_ops.h"
#include "torvo/arrow_ext/batch_edits.h"

namespace torvodb {
namespace {

Result<arrow::ArrayRef> source_of(const arrow::RecordBatch& batch,
                                  const EmbeddingDefinition& definition) {
  arrow::ArrayRef column = batch.column_by_name(definition.source_column);
  if (column == nullptr) {
    return fail(Error::invalid_input(
        fmt::format("Source column '{}' not found", definition.source_column)));
  }
  return column;
}

// The function's column for `source`; a throw is a Runtime error whose message starts with
// `on_throw` and goes on with the exception's text. A success without an array is refused
// here, before anything reads it.
// A function that throws is reported with what it threw: the caller's own function and its own
// words, which tell the caller what failed; a fixed placeholder would say only that it failed.
Result<arrow::ArrayRef> embed(const EmbeddingFunction& fn, const arrow::ArrayRef& source,
                              std::string_view on_throw) {
  TRY_ASSIGN(auto column,
             base::call_caller([&] { return fn.embed_column(source); },
                               [on_throw](const std::string& what) {
                                 return fail(Error::runtime(fmt::format("{}{}", on_throw, what)));
                               }));
  if (column == nullptr) {
    return fail(Error::runtime("Embedding function returned success without an array"));
  }
  return column;
}

Result<std::vector<arrow::ArrayRef>> embed_all(const arrow::RecordBatch& batch,
                                               const EmbeddingList& embeddings) {
  std::vector<arrow::ArrayRef> out;
  if (embeddings.size() == 1) {
    TRY_ASSIGN(auto source, source_of(batch, embeddings.front().first));
    TRY_ASSIGN(auto column, embed(*embeddings.front().second, source,
                                  "Task panicked during embedding computation: "));
    out.push_back(std::move(column));
    return out;
  }
  // One thread per definition; every started thread is joined before anything is returned.
  std::vector<std::optional<Result<arrow::ArrayRef>>> results(embeddings.size());
  std::vector<std::thread> threads;
  std::optional<Error> missing;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    auto source = source_of(batch, embeddings[i].first);
    if (!source) {
      missing = std::move(source).error();
      break;
    }
    // A thread the system refuses ends the loop like a missing source: those started are
    // still joined (a joinable thread destroyed unjoined would end the process).
    try {
      threads.emplace_back([&results, i, column = std::move(*source), fn = embeddings[i].second] {
        results[i].emplace(embed(*fn, column, "Thread panicked during embedding computation: "));
      });
    } catch (const std::system_error& e) {
      missing = Error::runtime(fmt::format(
          "Task panicked during embedding computation: failed to spawn thread: {}", e.what()));
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (missing) return fail(std::move(*missing));
  for (size_t i = 0; i < threads.size(); ++i) {
    if (!*results[i]) return fail(std::move(*results[i]).error());
    out.push_back(std::move(**results[i]));
  }
  return out;
}

// Each column cast to the type of the output field at its position. The cast is strict: a value
// the table's type cannot hold fails the batch instead of being stored as a null.
// Fewer columns than the table are the record batch's own mismatch error; more are refused
// here, as the surplus has no field to be cast to.
Result<arrow::RecordBatch> shape(const arrow::RecordBatch& batch, const arrow::SchemaRef& schema) {
  if (batch.num_columns() > schema->num_fields()) {
    return fail(Error::invalid_input(
        fmt::format("the batch with its embedding columns has {} columns, the table {}",
                    batch.num_columns(), schema->num_fields())));
  }
  std::vector<arrow::ArrayRef> columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    const arrow::ArrayRef& column = batch.column(i);
    const arrow::DataType& type = schema->field(i).type();
    if (column->type() == type) {
      columns.push_back(column);
      continue;
    }
    auto cast = torvo::arrow_ext::cast_array(column, type, arrow::compute::CastOptions::strict());
    if (!cast) return fail(Error::arrow(std::move(cast).error()));
    columns.push_back(std::move(*cast));
  }
  auto made = arrow::RecordBatch::make(schema, std::move(columns));
  if (!made) return fail(Error::arrow(std::move(made).error()));
  return std::move(*made);
}

class EmbeddingStream final : public query::exec::RecordBatchStream {
 public:
  EmbeddingStream(query::exec::SendableRecordBatchStream inner, EmbeddingList embeddings,
                  arrow::SchemaRef schema)
      : inner_(std::move(inner)), embeddings_(std::move(embeddings)), schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  // The embeddings are computed on the thread that pulls the stream, which is the write's own;
  // no shared worker is held while a model runs.
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto item = inner_->next();
    if (!item || !*item) return item;
    auto computed = compute_embeddings(**item, embeddings_);
    if (!computed) return std::unexpected(to_query_error(std::move(computed).error()));
    auto shaped = shape(*computed, schema_);
    if (!shaped) return std::unexpected(to_query_error(std::move(shaped).error()));
    return std::optional<arrow::RecordBatch>(std::move(*shaped));
  }

 private:
  query::exec::SendableRecordBatchStream inner_;
  EmbeddingList embeddings_;
  arrow::SchemaRef schema_;
};

}  // namespace

std::string embedding_column_name(const EmbeddingDefinition& definition) {
  return definition.dest_column.value_or(definition.source_column + "_embedding");
}

Result<EmbeddingList> resolve_embeddings(const std::vector<ColumnDefinition>& definitions,
                                         const EmbeddingRegistry& registry) {
  EmbeddingList out;
  for (const auto& definition : definitions) {
    const auto* embedding = std::get_if<EmbeddingDefinition>(&definition.kind);
    if (embedding == nullptr) continue;
    // A registry may be the caller's own: a throw from it is an error of the add.
    TRY_ASSIGN(auto function,
               base::call_caller(
                   [&]() -> Result<std::shared_ptr<EmbeddingFunction>> {
                     return registry.get(embedding->embedding_name);
                   },
                   [](const std::string& what) {
                     return fail(Error::runtime(
                         fmt::format("The embedding registry threw an exception: {}", what)));
                   }));
    if (function == nullptr) {
      return fail(Error::embedding_function_not_found(
          embedding->embedding_name,
          fmt::format("Table was defined with an embedding column `{}` but no embedding function "
                      "was found with that name within the registry.",
                      embedding->embedding_name)));
    }
    out.emplace_back(*embedding, std::move(function));
  }
  return out;
}

Result<TableDefinition> new_table_definition(const arrow::Schema& data_schema,
                                             const EmbeddingList& embeddings) {
  std::vector<arrow::Field> fields = data_schema.fields();
  TableDefinition definition;
  definition.column_definitions.assign(fields.size(), ColumnDefinition{PhysicalColumn{}});
  for (const auto& [embedding, function] : embeddings) {
    const arrow::Field* source = data_schema.find_field(embedding.source_column);
    if (source == nullptr) {
      return fail(Error::invalid_input(
          fmt::format("Source column '{}' not found in schema", embedding.source_column)));
    }
    const std::string name = embedding_column_name(embedding);
    if (function == nullptr) {
      return fail(Error::invalid_input(
          fmt::format("no embedding function was given for the column '{}'", name)));
    }
    TRY_ASSIGN(auto type, base::call_caller([&] { return function->output_type(); },
                                            [](const std::string& what) {
                                              return fail(Error::runtime(fmt::format(
                                                  "Embedding function threw while giving its "
                                                  "output type: {}",
                                                  what)));
                                            }));
    fields.emplace_back(name, std::move(type), source->nullable());
    definition.column_definitions.push_back(ColumnDefinition{embedding});
  }
  definition.schema = arrow::Schema(std::move(fields));
  return definition;
}

Result<arrow::RecordBatch> compute_embeddings(const arrow::RecordBatch& batch,
                                              const EmbeddingList& embeddings) {
  if (embeddings.empty()) return batch;
  TRY_ASSIGN(auto columns, embed_all(batch, embeddings));
  arrow::RecordBatch out = batch;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Nullable exactly when the result carries a validity bitmap, nulls or not.
    const bool nullable = columns[i]->null_bitmap_data() != nullptr;
    arrow::Field field(embedding_column_name(embeddings[i].first), columns[i]->type(), nullable);
    auto extended = torvo::arrow_ext::batch_try_with_column(out, std::move(field), columns[i]);
    if (!extended) return fail(Error::arrow(std::move(extended).error()));
    out = std::move(*extended);
  }
  return out;
}

query::exec::SendableRecordBatchStream EmbeddingScannable::scan() const {
  return std::make_unique<EmbeddingStream>(inner_->scan(), embeddings_, output_schema_);
}

}  // namespace torvodb
