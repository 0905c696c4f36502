// Product quantization: each vector is cut into m sub-vectors and every sub-vector replaced by
// the code of its nearest centroid among 2^num_bits (4 or 8 bits; with 4 bits the even
// sub-vector sits in the low half-byte). Search scores codes through a per-query table of m x K
// distances.
//
//   TRY_ASSIGN(auto pq, PQBuildParams{.num_sub_vectors = 16}.build(*vectors));
//   TRY_ASSIGN(auto codes, pq.encode(*vectors));                  // FixedSizeList<UInt8>
//   auto table = build_l2_distance_table<float>(codebook, 8, 16, query);
//   auto dists = compute_pq_distance(table, 8, 16, transpose_codes(codes), 10);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/quantizer.h"
#include "torvo/linalg/distance_type.h"
#include "torvo/linalg/kernels.h"

namespace torvo::index {

using linalg::DistanceType;
using linalg::f16;
using FslRef = std::shared_ptr<const arrow::FixedSizeListArray>;

struct TransposedCodebook {
  std::vector<float> values;  // element (u, j) at u * num_centroids + j
  uint64_t width = 0;
  uint64_t num_centroids = 0;
};

class ProductQuantizer {
 public:
  // Builds the transposed tables for L2 over a Float32 codebook.
  static Result<ProductQuantizer> make(uint64_t num_sub_vectors, uint32_t num_bits,
                                       uint64_t dimension, FslRef codebook,
                                       DistanceType distance_type);
  // The held product quantizer; Index "Expect to be a ProductQuantizer" for another kind.
  static Result<ProductQuantizer> from_quantizer(Quantizer quantizer);

  // One list of num_sub_vectors * num_bits / 8 bytes per vector, row-major.
  Result<FslRef> encode(const arrow::Array& vectors) const;
  // "__pq_code": FixedSizeList<UInt8> of m * bits / 8.
  static arrow::Field code_field(uint64_t num_sub_vectors, uint32_t num_bits);
  // L2 distances of every row of a column-major code matrix to the query.
  Result<std::vector<float>> l2_distances(const arrow::Array& query,
                                          std::span<const uint8_t> codes_column_major) const;
  // Codes decoded back into vectors (the centroid of every sub-vector), as Float32.
  Result<std::vector<float>> reconstruct(const arrow::FixedSizeListArray& codes) const;
  // One vector's code decoded into the codebook's own element type, every value as stored.
  Result<arrow::ArrayRef> reconstruct_row(std::span<const uint8_t> code) const;

  // A search over many partitions of residual codes splits each partition's L2 table in two.
  // A row coded b in the partition of centroid c lies at
  //   |q - c|^2 + sum_j (|b_j|^2 + 2 <c_j, b_j>) - 2 <q_j, b_j>
  // from the query q: the middle terms depend on the partition only and are kept with it, the
  // last on the query only and are built once per query. Both are num_sub_vectors x 2^num_bits
  // tables, laid out as the whole table. Only 8-bit codes over Float32 codebooks split: a
  // 4-bit table is small enough to build whole, and its scan ranks most rows through a table
  // quantized against its own range, which the split would shift.
  bool splits_tables() const;
  // |b_j|^2 + 2 <c_j, b_j> for every centroid b_j of every sub-vector; REQUIRES: splits_tables()
  // and centroid.size() == dimension.
  std::vector<float> centroid_terms(std::span<const float> centroid) const;
  // -2 <q_j, b_j> (the linalg dot_product, on every machine) for every centroid b_j of every
  // sub-vector; REQUIRES: splits_tables() and
  // query.size() == dimension.
  std::vector<float> query_terms(std::span<const float> query) const;

  uint64_t num_sub_vectors = 0;
  uint32_t num_bits = 8;
  uint64_t dimension = 0;
  FslRef codebook;
  DistanceType distance_type = DistanceType::kL2;
  std::optional<std::vector<TransposedCodebook>> transposed_codebooks;

 private:
  size_t centroid_of_code(const uint8_t* code, size_t s) const;
};

struct PQBuildParams {
  size_t num_sub_vectors = 16;
  size_t num_bits = 8;
  size_t max_iters = 50;
  size_t kmeans_redos = 1;
  arrow::ArrayRef codebook;  // ready centroids: nothing is trained
  size_t sample_rate = 256;

  Result<ProductQuantizer> build(const arrow::Array& data) const;
};

// Nearest of the centroids (rows of vector.size() values) under L2 or Dot; none when every
// distance is NaN or +inf.
template <class T>
Result<std::optional<uint32_t>> compute_partition(std::span<const T> centroids,
                                                  std::span<const T> vector, DistanceType type);

// Entry s * K + c is the linalg kernel's distance (l2_distance, dot_distance) of sub-vector s of
// the query to centroid c of sub-vector s, bit for bit on every machine.
template <class T>
Result<std::vector<float>> build_l2_distance_table(std::span<const T> codebook, uint32_t num_bits,
                                                   size_t num_sub_vectors,
                                                   std::span<const T> query);
template <class T>
Result<std::vector<float>> build_dot_distance_table(std::span<const T> codebook,
                                                    uint32_t num_bits, size_t num_sub_vectors,
                                                    std::span<const T> query);

// Sum of one table entry per sub-vector for every row of a column-major code matrix. With 4 bits
// rows past the first max(200, k) are first estimated through an 8-bit quantized table; every row
// that could be among the k nearest is then summed exactly, so the k smallest values are the k
// smallest sums, each exact. The other rows keep their estimates, which never fall below the
// k-th smallest sum.
// `portable` keeps the 4-bit blocks off the processor's byte-shuffle instructions (both give the
// same sums).
Result<std::vector<float>> compute_pq_distance(std::span<const float> table, uint32_t num_bits,
                                               size_t num_sub_vectors,
                                               std::span<const uint8_t> codes, size_t k,
                                               bool portable = false);

// Row-major codes (one list per row) into the column-major matrix the scorer reads.
std::vector<uint8_t> transpose_codes(const arrow::FixedSizeListArray& codes);

}  // namespace torvo::index
