// The self-description of an index file of the older single-file layout: an Index message
// framed at the file's metadata position (the u64 that starts 16 bytes before its end), holding
// the vector index's stages, outermost first (transforms, then IVF, then PQ). Reading it checks
// the stage list and gives the parts an open needs: the IVF model and the PQ quantizer.
//
//   TRY_ASSIGN(pb::Index message, read_legacy_index(*reader));   // or decode_legacy_index(bytes)
//   TRY_ASSIGN(LegacyIndexDescription d, describe_legacy_index(message));
//   if (d.ivf) { /* an IVF index over the PQ index */ }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/vector_index.pb.h"
#include "torvo/io/traits.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::index::legacy {

struct LegacyPqStage {
  uint32_t num_bits = 0;
  uint32_t num_sub_vectors = 0;
  uint32_t dimension = 0;
  // The sub-space codebooks one after another: 2^num_bits centroids of
  // dimension / num_sub_vectors values for each sub-vector.
  FslRef codebook;
};

struct LegacyIndexDescription {
  std::string name;
  std::vector<std::string> columns;
  uint64_t dataset_version = 0;
  uint32_t dimension = 0;
  linalg::DistanceType distance_type = linalg::DistanceType::kL2;
  LegacyPqStage pq;
  std::optional<IvfModel> ivf;  // absent: a PQ index alone
};

// What an index file of the older IVF_PQ layout says about itself.
struct LegacyIvfPqMetadata {
  std::string name;
  std::string column;
  uint64_t dataset_version = 0;
  uint32_t dimension = 0;
  linalg::DistanceType distance_type = linalg::DistanceType::kL2;
  IvfModel ivf;
  uint32_t num_bits = 8;
  uint64_t num_sub_vectors = 0;
  uint64_t pq_dimension = 0;
  FslRef codebook;
  std::vector<pb::Transform> transforms;
};

// The Index message of such a file: the transforms in order, then an IVF and a PQ stage. The
// IVF model is converted before the codebook, so an unsupported centroid type is the error told.
Result<pb::Index> legacy_ivf_pq_index_message(const LegacyIvfPqMetadata& metadata);

// The Index message of a whole file's bytes (metadata position, then the framed message).
// Every failure is an IO error.
Result<pb::Index> decode_legacy_index(std::span<const uint8_t> file);
// The same from a reader: the last block, and a second read when the message starts before it.
Result<pb::Index> read_legacy_index(io::RangeReader& reader);

// The index the stages build, walked from the last to the first: a PQ stage must come first
// (last in the list), an IVF stage wraps what was built after it, transforms after which
// something was built are skipped, flat and empty stages too; a DiskANN stage is refused.
Result<LegacyIndexDescription> describe_legacy_index(const pb::Index& message);

// Stages as the messages render them: [VectorIndexStage { stage: Some(Pq(Pq { ... })) }, ...].
std::string render_stages(const google::protobuf::RepeatedPtrField<pb::VectorIndexStage>& stages);

}  // namespace torvo::index::legacy
