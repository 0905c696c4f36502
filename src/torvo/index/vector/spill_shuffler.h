// The spill shuffler's set-up and the in-memory grouping that collects, when its spill is read
// back, all rows of each partition into one list entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"

namespace torvo::index {

class SpillPartitionShuffler {
 public:
  // Without a directory a fresh one named ".tmp" + 6 characters is made in the system's
  // temporary directory; it is left in place when the shuffler goes.
  static Result<SpillPartitionShuffler> try_new(uint32_t num_partitions,
                                                std::optional<std::string> output_dir,
                                                std::optional<std::string> output_root);
  uint32_t num_partitions() const { return num_partitions_; }
  const std::string& output_dir() const { return output_dir_; }
  const std::string& output_root() const { return output_root_; }
  std::vector<std::string>& spill_files() { return spill_files_; }

 private:
  uint32_t num_partitions_ = 0;
  std::string output_dir_;
  std::string output_root_;
  std::vector<std::string> spill_files_;
};

// One pass of reading a spill back: runs of rows of one partition each, columns UInt32, UInt64
// or FixedSizeList<UInt8>.
class PartitionBuilders {
 public:
  explicit PartitionBuilders(std::vector<uint64_t> partition_sizes)
      : sizes_(std::move(partition_sizes)) {}
  Result<void> append_partition_batch(const arrow::RecordBatch& batch);
  // Per partition with rows, in partition order: a one-element list of a struct of its rows.
  Result<std::vector<arrow::ArrayRef>> finish_partition_lists() &&;

 private:
  struct Column {
    std::vector<uint8_t> bytes;  // values back to back
    int32_t list_size = 0;       // FixedSizeList<UInt8> only
  };
  struct Partition {
    uint64_t rows = 0;
    std::vector<Column> columns;
  };
  std::vector<uint64_t> sizes_;
  std::vector<arrow::Field> fields_;
  std::vector<std::optional<Partition>> partitions_;
  bool started_ = false;
};

}  // namespace torvo::index
