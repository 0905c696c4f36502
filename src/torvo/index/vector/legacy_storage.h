// Storages of the older single-file index layout: a data file of the legacy format whose schema
// metadata carries the quantizer ("torvo:pq" or "torvo:sq") and whose rows are every partition's
// stored rows back to back, a partition being a row range. These are only ever read.
//
//   TRY_ASSIGN(auto meta, load_pq_metadata(reader));          // codebook read from the file
//   TRY_ASSIGN(auto part, load_pq_partition(reader, 100, 250, DistanceType::kL2, meta, nullptr));
#pragma once

#include <cstdint>
#include <memory>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/io/traits.h"

namespace torvo::index {

// What these loaders need of a legacy-format file reader.
class LegacyFileReader {
 public:
  virtual ~LegacyFileReader() = default;
  virtual const arrow::Metadata& schema_metadata() const = 0;
  // The file's bytes, for records stored at a byte position.
  virtual io::RangeReader& object_reader() const = 0;
  virtual uint64_t num_rows() const = 0;
  // Rows [start, end) with every column of the file.
  virtual Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end) const = 0;
  // As a part of a cached index: the concrete reader's record and what it holds.
  virtual uint64_t shallow_size() const { return sizeof(LegacyFileReader); }
  virtual uint64_t deep_size_within(DeepSizeContext&) const { return 0; }
};

// "torvo:pq" parsed, and its codebook read from the length-prefixed Tensor record at
// codebook_position.
Result<ProductQuantizationMetadata> load_pq_metadata(const LegacyFileReader& reader);
// Rows [start, end) as a storage; the codebook (Float32 only) is regrouped into lists of the
// dimension first.
Result<std::shared_ptr<const ProductQuantizationStorage>> load_pq_partition(
    const LegacyFileReader& reader, uint64_t start, uint64_t end, DistanceType distance_type,
    const ProductQuantizationMetadata& metadata,
    const std::shared_ptr<const FragReuseIndex>& frag_reuse);

// "torvo:sq" parsed.
Result<ScalarQuantizer> load_sq_metadata(const LegacyFileReader& reader);
Result<std::shared_ptr<const ScalarQuantizationStorage>> load_sq_partition(
    const LegacyFileReader& reader, uint64_t start, uint64_t end, DistanceType distance_type,
    const ScalarQuantizer& quantizer, const std::shared_ptr<const FragReuseIndex>& frag_reuse);

}  // namespace torvo::index
