// Building an IVF vector index over a table's vector column: the training samples drawn from the
// table, the choice of quantizer and sub-index from the stage list, and the build into the
// index's directory. Nothing is committed.
//
//   VectorIndexParameters params;
//   params.stages = {index::IvfBuildParams{.num_partitions = 256}, index::PQBuildParams{}};
//   TRY_ASSIGN(auto built, build_vector_index(dataset, "vec", uuid_text, params, progress));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/create.h"
#include "torvo/index/vector/builder/ivf_builder.h"
#include "torvo/index/vector/builder/maintenance.h"

namespace torvo {

// The kind a stage list describes: Ivf alone IvfFlat; Ivf then Hnsw, PQ, SQ or RQ; Ivf, Hnsw
// then PQ or SQ; anything else Vector.
IndexType derive_vector_kind(const std::vector<index::BuildStage>& stages);

// Partitions of a build that gives none: 1 below the target size (the kind's default when
// absent), else rows / target, at most 4,096.
Result<uint64_t> default_num_partitions(IndexType kind, uint64_t rows,
                                        std::optional<uint64_t> target_partition_size);

// Vectors in a row of the list-of-vectors `column` of a table of `rows` rows, as a row holding
// any has them (1030 when no row is found holding any).
Result<uint64_t> estimate_vectors_per_row(const std::shared_ptr<const Dataset>& dataset,
                                          const std::string& column, uint64_t rows);

// Up to `n` vectors of the column: all of them when the table has no more rows, else `n` rows
// at random (a multivector column gives every vector of the rows taken, at most `n`). Null
// and non-finite vectors are left in; the build drops them.
Result<index::FslRef> sample_training_data(const std::shared_ptr<const Dataset>& dataset,
                                           const std::string& column, uint64_t n);

// The rows of a vector column to index ("_rowid" and the column), from the given fragments or
// every fragment, with the column's shape; the stream opens when the build asks for it.
Result<index::IvfNewRows> vector_column_rows(const std::shared_ptr<const Dataset>& dataset,
                                             const std::string& column,
                                             std::optional<std::vector<table::Fragment>> fragments);

struct VectorIndexBuild {
  std::shared_ptr<const Dataset> dataset;
  std::string column;  // a field path
  std::string uuid;    // names the index directory
  const VectorIndexParameters* params = nullptr;
  // Only the rows of these fragments (a segment of a distributed build); absent: every row.
  std::optional<std::vector<uint32_t>> fragments;
  std::shared_ptr<IndexBuildProgress> progress = std::make_shared<NoopIndexBuildProgress>();
  // Tests: called before each index file is finished.
  std::function<Result<void>(std::string_view)> before_finish;
  // The index's name, which an index of the older IVF_PQ layout stores in its description.
  std::string name;
};

struct VectorIndexBuilt {
  IndexType kind = IndexType::kVector;
  index::IvfBuildOutcome outcome;
};

// Checks the stage list and the column (messages open with "Build Vector Index"), builds the
// index files into "<table>/_indices/<uuid>". A failed build leaves no directory behind.
Result<VectorIndexBuilt> build_vector_index(const VectorIndexBuild& build);

}  // namespace torvo
