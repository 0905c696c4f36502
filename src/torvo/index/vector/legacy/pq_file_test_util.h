// Fixtures of the older IVF_PQ file shared by the tests that write one: a quantizer of two
// sub-vectors, the file's metadata over it, and a finished file's partition blocks read back.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "torvo/index/vector/legacy/description.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index::legacy::testing {

// Two sub-vectors of two values each (dimension 4), 8-bit codes, a codebook drawn from seed 3.
inline LegacyPqQuantizer two_sub_vector_quantizer() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> book(256 * 4);
  for (float& x : book) x = u(rng);
  LegacyPqStage stage;
  stage.num_bits = 8;
  stage.num_sub_vectors = 2;
  stage.dimension = 4;
  stage.codebook = fixed_size_list_from_values<float>(book, 4).value();
  return LegacyPqQuantizer::make(stage, linalg::DistanceType::kL2).value();
}

// The metadata of a file of `partitions` partitions over `q`, every centroid value 0.5.
inline LegacyIvfPqMetadata two_sub_vector_metadata(const LegacyPqQuantizer& q, size_t partitions) {
  LegacyIvfPqMetadata meta;
  meta.name = "v";
  meta.column = "vec";
  meta.dimension = 4;
  meta.ivf.centroids =
      fixed_size_list_from_values<float>(std::vector<float>(partitions * 4, 0.5f), 4).value();
  meta.num_sub_vectors = 2;
  meta.pq_dimension = 4;
  meta.codebook = q.pq.codebook;
  return meta;
}

// One partition's block of a finished file: its rows' codes, row-major, then their ids.
struct PartitionBlock {
  std::vector<uint8_t> codes;
  std::vector<uint64_t> ids;
};

// The blocks at the offsets and lengths `meta` was finished with: `code_width` code bytes per
// row, then one little-endian u64 id per row.
inline std::vector<PartitionBlock> partition_blocks(std::span<const uint8_t> bytes,
                                                    const LegacyIvfPqMetadata& meta,
                                                    size_t code_width) {
  std::vector<PartitionBlock> out(meta.ivf.lengths.size());
  for (size_t p = 0; p < out.size(); ++p) {
    const size_t n = meta.ivf.lengths[p];
    const size_t at = meta.ivf.offsets[p];
    out[p].codes.assign(bytes.begin() + at, bytes.begin() + at + n * code_width);
    for (size_t r = 0; r < n; ++r) {
      uint64_t id = 0;
      for (int i = 0; i < 8; ++i) id |= uint64_t{bytes[at + n * code_width + r * 8 + i]} << (8 * i);
      out[p].ids.push_back(id);
    }
  }
  return out;
}

}  // namespace torvo::index::legacy::testing
