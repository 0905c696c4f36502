/*
 * Reads quantizer parameters and partitions out of a legacy-format file through the
 * LegacyFileReader interface. A caller first loads the metadata, once per file, and then passes it
 * to the partition loader with a row range for each partition. For PQ the metadata comes in two
 * steps, JSON from the schema and then a codebook record elsewhere in the file; for SQ the JSON is
 * enough. Failures come back as error results.
 */
#include "torvo/index/vector/legacy_storage.h"

#include <string>

#include "torvo/encoding/proto/wire_check.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {

Result<ProductQuantizationMetadata> load_pq_metadata(const LegacyFileReader& reader) {
  const auto& md = reader.schema_metadata();
  auto it = md.find("torvo:pq");
  if (it == md.end()) {
    return fail(TorvoError::index("Reading PQ storage: metadata key torvo:pq not found"));
  }
  TRY_ASSIGN(ProductQuantizationMetadata m, parse_pq_metadata(it->second));
  // The JSON holds just the position of the codebook, so it has to be parsed before this read.
  TRY_ASSIGN(pb::Tensor tensor,
             io::read_message<pb::Tensor>(reader.object_reader(), m.codebook_position,
                                          encoding::check_wire_of<pb::Tensor>));
  TRY_ASSIGN(m.codebook, fsl_from_tensor(tensor));
  return m;
}

Result<std::shared_ptr<const ProductQuantizationStorage>> load_pq_partition(
    const LegacyFileReader& reader, uint64_t start, uint64_t end, DistanceType distance_type,
    const ProductQuantizationMetadata& metadata,
    const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  // Metadata parsed from the JSON alone has no codebook yet; load_pq_metadata() is what fills it
  // in.
  if (!metadata.codebook) return fail(TorvoError::index("Codebook not found in PQ metadata"));
  // The type is checked before the values are read as floats below.
  if (metadata.codebook->value_type().id() != arrow::TypeId::kFloat32) {
    return fail(TorvoError::index("legacy PQ storage needs a Float32 codebook, got " +
                                  metadata.codebook->value_type().to_string()));
  }
  // The dimension becomes an int32 list size further down, so zero and values that would not fit
  // are refused before the cast.
  if (metadata.dimension == 0 || metadata.dimension > static_cast<uint64_t>(INT32_MAX)) {
    return fail(TorvoError::index("legacy PQ storage: dimension " +
                                  std::to_string(metadata.dimension) + " is out of range"));
  }
  std::span<const float> values = list_values<float>(*metadata.codebook);
  // The regrouped codebook goes into a copy, so the caller's metadata stays unchanged for the next
  // partition.
  ProductQuantizationMetadata m = metadata;
  TRY_ASSIGN(m.codebook,
             fixed_size_list_from_values<float>(std::vector<float>(values.begin(), values.end()),
                                                static_cast<int32_t>(metadata.dimension)));
  TRY_ASSIGN(arrow::RecordBatch batch, reader.read_range(start, end));
  return ProductQuantizationStorage::try_from_batch(batch, m, distance_type, frag_reuse);
}

Result<ScalarQuantizer> load_sq_metadata(const LegacyFileReader& reader) {
  const auto& md = reader.schema_metadata();
  auto it = md.find("torvo:sq");
  if (it == md.end()) {
    return fail(TorvoError::index("Reading SQ metadata: metadata key torvo:sq not found"));
  }
  return parse_sq_metadata(it->second);
}

Result<std::shared_ptr<const ScalarQuantizationStorage>> load_sq_partition(
    const LegacyFileReader& reader, uint64_t start, uint64_t end, DistanceType distance_type,
    const ScalarQuantizer& quantizer, const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  // The row range arrives as one batch, and the quantizer is used as given.
  TRY_ASSIGN(arrow::RecordBatch batch, reader.read_range(start, end));
  return ScalarQuantizationStorage::try_from_batches({batch}, quantizer, distance_type, frag_reuse);
}

}  // namespace torvo::index
