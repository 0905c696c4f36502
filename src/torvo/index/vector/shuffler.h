// Shufflers regroup the partition-assigned rows of an IVF build so that each partition's rows can
// be read back alone without holding the data set in memory.
//
//   auto shuffler = create_shuffler(dir, num_partitions, std::nullopt, nullptr);
//   TRY_ASSIGN(auto reader, shuffler->shuffle(std::move(input)));  // rows with "__ivf_part_id"
//   TRY_ASSIGN(auto rows, reader->read_partition(p));              // null: no rows
//
// The default form writes sorted runs into two files ("shuffle_data.torvo" holding the rows,
// "shuffle_offsets.torvo" holding where each partition ends in each run), so memory stays bounded
// by the run size however many partitions there are. The older form (TORVO_LEGACY_SHUFFLER) keeps
// one open writer and one file ("ivf_<p>.torvo") per partition. Neither spills the rows first
// and then regroups ranges of spilled batches into a file per task: the sorted runs are written
// in the one pass over the rows and read back per partition through the offsets, so there is no
// second pass over spilled rows and no per-task files; nothing outside the build reads either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/index/build_progress.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::file {
class FileReader;
}

namespace torvo::index {

using BatchReaderPtr = std::unique_ptr<arrow::RecordBatchReader>;

class ShuffleReader {
 public:
  virtual ~ShuffleReader() = default;
  // The rows of one partition; null when there are none to read.
  virtual Result<BatchReaderPtr> read_partition(uint64_t partition) const = 0;
  // 0 for a partition id past the end.
  virtual uint64_t partition_size(uint64_t partition) const = 0;
  virtual std::optional<double> total_loss() const = 0;
};

class Shuffler {
 public:
  virtual ~Shuffler() = default;
  // Consumes the whole input. Files are written into the shuffler's directory and never removed.
  virtual Result<std::unique_ptr<ShuffleReader>> shuffle(BatchReaderPtr input) = 0;
};

// The reader of a shuffle that saw no batch at all.
class EmptyShuffleReader final : public ShuffleReader {
 public:
  Result<BatchReaderPtr> read_partition(uint64_t) const override { return BatchReaderPtr(); }
  uint64_t partition_size(uint64_t) const override { return 0; }
  std::optional<double> total_loss() const override { return std::nullopt; }
};

// The value of "_loss" in the batch's schema metadata; 0 when missing or not a number.
double batch_loss(const arrow::RecordBatch& batch);

// Regroups a stream into batches of about [min, max] bytes: small batches are joined until they
// reach `min` bytes, and a batch over `max` bytes is cut into row slices.
BatchReaderPtr rechunk_by_bytes(BatchReaderPtr inner, arrow::SchemaRef schema, uint64_t min,
                                uint64_t max);

// The batch's rows ordered by partition, without "__ivf_part_id", and the cumulative row counts
// (entry p: rows of partitions 0..p). Ids must be non-null and below `num_partitions`.
struct SortedByPartition {
  arrow::RecordBatch batch;
  std::vector<uint64_t> cumulative;
};
Result<SortedByPartition> sort_batch_by_partition(const arrow::RecordBatch& batch,
                                                  uint64_t num_partitions);

class SortedRunShuffler final : public Shuffler {
 public:
  SortedRunShuffler(io::ObjectPath output_dir, std::shared_ptr<io::ObjectStore> store,
                    std::shared_ptr<IndexBuildProgress> progress, uint64_t num_partitions,
                    uint64_t batch_bytes);
  Result<std::unique_ptr<ShuffleReader>> shuffle(BatchReaderPtr input) override;

  uint64_t batch_bytes() const { return batch_bytes_; }

 private:
  io::ObjectPath output_dir_;
  std::shared_ptr<io::ObjectStore> store_;
  std::shared_ptr<IndexBuildProgress> progress_;
  uint64_t num_partitions_;
  uint64_t batch_bytes_;
};

class SortedRunShuffleReader final : public ShuffleReader {
 public:
  SortedRunShuffleReader(std::shared_ptr<const file::FileReader> data,
                         std::shared_ptr<const file::FileReader> offsets,
                         std::vector<uint64_t> partition_sizes,
                         std::shared_ptr<io::ScanScheduler> scheduler, uint64_t num_runs,
                         double loss);
  Result<BatchReaderPtr> read_partition(uint64_t partition) const override;
  uint64_t partition_size(uint64_t partition) const override;
  std::optional<double> total_loss() const override { return loss_; }
  uint64_t num_runs() const { return num_runs_; }

 private:
  std::shared_ptr<const file::FileReader> data_;
  std::shared_ptr<const file::FileReader> offsets_;
  std::vector<uint64_t> partition_sizes_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  uint64_t num_partitions_;
  uint64_t num_runs_;
  double loss_;
};

// Offsets-file rows that bound partition `p` in every run (entry j*P+p-1 before j*P+p), or
// InvalidInput when a row number does not fit 32 bits.
Result<std::vector<uint32_t>> partition_offset_rows(uint64_t partition, uint64_t num_partitions,
                                                    uint64_t num_runs);

class PartitionFileShuffler final : public Shuffler {
 public:
  PartitionFileShuffler(io::ObjectPath output_dir, std::shared_ptr<io::ObjectStore> store,
                        std::shared_ptr<IndexBuildProgress> progress, uint64_t num_partitions,
                        std::optional<encoding::TorvoFileVersion> format_version);
  Result<std::unique_ptr<ShuffleReader>> shuffle(BatchReaderPtr input) override;

 private:
  io::ObjectPath output_dir_;
  std::shared_ptr<io::ObjectStore> store_;
  std::shared_ptr<IndexBuildProgress> progress_;
  uint64_t num_partitions_;
  std::optional<encoding::TorvoFileVersion> format_version_;
};

// Reads "ivf_<p>.torvo" files of a directory.
class PartitionFilesReader final : public ShuffleReader {
 public:
  // A reader over files written earlier; its total loss is 0.
  static Result<PartitionFilesReader> make(std::shared_ptr<io::ObjectStore> store,
                                           io::ObjectPath output_dir,
                                           std::vector<uint64_t> partition_sizes,
                                           double loss = 0.0);
  Result<BatchReaderPtr> read_partition(uint64_t partition) const override;
  uint64_t partition_size(uint64_t partition) const override;
  std::optional<double> total_loss() const override { return loss_; }

 private:
  PartitionFilesReader() = default;
  io::ObjectPath output_dir_;
  std::vector<uint64_t> partition_sizes_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  double loss_ = 0.0;
};

// The shuffler an IVF build uses, on the local file system: the per-partition form when
// TORVO_LEGACY_SHUFFLER asks for it, else sorted runs of TORVO_SHUFFLE_BATCH_BYTES bytes.
std::unique_ptr<Shuffler> create_shuffler(io::ObjectPath output_dir, uint64_t num_partitions,
                                          std::optional<encoding::TorvoFileVersion> format_version,
                                          std::shared_ptr<IndexBuildProgress> progress);

}  // namespace torvo::index
