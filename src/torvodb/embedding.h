// Embedding columns computed while rows are written: a source wrapped in an EmbeddingScannable
// yields each batch extended by one column per definition, computed by the named function from
// the definition's source column, and shaped to the table's schema.
//
//   TRY_ASSIGN(auto list, resolve_embeddings(definitions, *registry));
//   auto wrapped = std::make_shared<EmbeddingScannable>(list, source, table_schema);
//
// With several definitions each column of a batch is computed on its own thread; the batches
// come out in input order. Values the table type cannot hold fail the write.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "torvodb/embedding_registry.h"
#include "torvodb/error.h"
#include "torvodb/scannable.h"
#include "torvodb/table_definition.h"

namespace torvodb {

using EmbeddingList =
    std::vector<std::pair<EmbeddingDefinition, std::shared_ptr<EmbeddingFunction>>>;

// The produced column's name: dest_column, else the source column followed by "_embedding".
std::string embedding_column_name(const EmbeddingDefinition& definition);

// The embedding definitions among `definitions`, each with its function; a name the registry
// does not know is EmbeddingFunctionNotFound.
Result<EmbeddingList> resolve_embeddings(const std::vector<ColumnDefinition>& definitions,
                                         const EmbeddingRegistry& registry);

// The definition of a new table made from data of `data_schema` with these embedding columns:
// the data's fields, then one field per embedding (named as embedding_column_name says, of the
// function's output type, nullable as its source field is), with one physical column per data
// field followed by the embeddings as its column definitions. A source column the data lacks is
// InvalidInput; a failing output_type fails with its error.
Result<TableDefinition> new_table_definition(const arrow::Schema& data_schema,
                                             const EmbeddingList& embeddings);

// The batch extended by the computed columns, in list order (no shaping).
Result<arrow::RecordBatch> compute_embeddings(const arrow::RecordBatch& batch,
                                              const EmbeddingList& embeddings);

class EmbeddingScannable final : public RecordBatchSource {
 public:
  EmbeddingScannable(EmbeddingList embeddings, std::shared_ptr<const RecordBatchSource> inner,
                     arrow::SchemaRef output_schema)
      : embeddings_(std::move(embeddings)),
        inner_(std::move(inner)),
        output_schema_(std::move(output_schema)) {}
  arrow::SchemaRef schema() const override { return output_schema_; }
  query::exec::SendableRecordBatchStream scan() const override;
  std::optional<uint64_t> num_rows() const override { return inner_->num_rows(); }
  bool rescannable() const override { return inner_->rescannable(); }

 private:
  EmbeddingList embeddings_;
  std::shared_ptr<const RecordBatchSource> inner_;
  arrow::SchemaRef output_schema_;
};

}  // namespace torvodb
