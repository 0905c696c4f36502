// Building an IVF_PQ index in the older single-file layout: the centroids and the product
// quantizer are trained as for the current layout, then every row is placed and coded into the
// partition blocks of one index.idx, which ends with the index's description.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "torvo/core/error.h"
#include "torvo/index/vector/builder/ivf_builder.h"
#include "torvo/index/vector/pq.h"

namespace torvo {

struct LegacyIvfPqBuild {
  index::IvfBuildSpec spec;  // column, distance, shape, IVF parameters, sample, scan, store, dir
  index::PQBuildParams pq;
  std::string name;
  std::string column;  // stored in the description
  uint64_t dataset_version = 0;
  // Partitions [first, second) take rows; a row placed in any other is left out of the file
  // (its partition stays empty). None: every partition, as a whole-table build wants.
  std::optional<std::pair<uint32_t, uint32_t>> partition_range;
};

// Writes "<index_dir>/index.idx"; a failure leaves no directory. The scanned batches must hold
// `spec.column` and "_rowid": a stream lacking either is refused (Schema) before any row is
// spilled, the column looked up first.
Result<index::IvfBuildOutcome> build_legacy_ivf_pq_index(const LegacyIvfPqBuild& build);

}  // namespace torvo
