// The build stages of a vector index request and their parameter records: IVF partitioning, an
// HNSW graph per partition, and product, scalar or RaBitQ quantization.
//
//   std::vector<BuildStage> stages{IvfBuildParams{.num_partitions = 256},
//                                  PQBuildParams{.num_sub_vectors = 16}};
//   stages_debug_string(stages);   // "[Ivf(IvfBuildParams { num_partitions: Some(256), ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/rabitq.h"

namespace torvo::index {

struct IvfBuildParams {
  std::optional<uint64_t> num_partitions;
  std::optional<uint64_t> target_partition_size;
  uint64_t max_iters = 50;
  // Used as they are unless `retrain`: then the training starts from them.
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  bool retrain = false;
  uint64_t sample_rate = 256;  // training vectors per partition
  std::optional<std::string> precomputed_partitions_file;
  std::optional<std::pair<std::string, std::vector<std::string>>> precomputed_shuffle_buffers;
  uint64_t shuffle_partition_batches = 10240;
  uint64_t shuffle_partition_concurrency = 2;
  std::optional<std::map<std::string, std::string>> storage_options;
};

struct SQBuildParams {
  uint16_t num_bits = 8;
  uint64_t sample_rate = 256;
};

struct RQBuildParams {
  // Sign bits per dimension: each vector is rotated into num_bits x dim coordinates, one bit
  // each. The estimates' error shrinks like 1 / sqrt(num_bits x dim) (rabitq_storage.h).
  uint8_t num_bits = 1;
  RabitRotationType rotation_type = RabitRotationType::kFast;
};

// Ivf, Hnsw, PQ, SQ, RQ, in this order.
using BuildStage =
    std::variant<IvfBuildParams, HnswBuildParams, PQBuildParams, SQBuildParams, RQBuildParams>;

// "Ivf(IvfBuildParams { num_partitions: Some(4), ... })"; a list is "[" stages ", " "]". The
// pretty form puts every field, item and inner value on a line of its own, indented by four
// more spaces and ended by ",".
std::string stage_debug_string(const BuildStage& stage, bool pretty = false);
std::string stages_debug_string(const std::vector<BuildStage>& stages, bool pretty = false);

}  // namespace torvo::index
