// RaBitQ: vectors are rotated by a random orthogonal transform into code_dim = num_bits * dim
// coordinates and each coordinate keeps its sign bit. The rotation is either dense (a random
// orthogonal matrix) or fast (four passes of random sign flips and Walsh-Hadamard transforms).
//
//   TRY_ASSIGN(auto rq, RabitQuantizer::build(*training, RabitRotationType::kFast, 1));
//   TRY_ASSIGN(auto codes, rq.quantize(*vectors));          // "_rabit_codes" rows
//   auto packed = pack_rabitq_codes(*codes);               // layout for 32-row scoring
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/quantizer.h"

namespace torvo::index {

enum class RabitRotationType : uint8_t { kFast = 0, kMatrix = 1 };

struct RabitQuantizer {
  std::shared_ptr<const arrow::FixedSizeListArray> rotate_mat;  // code_dim rows of code_dim
  std::optional<uint32_t> rotate_mat_position;
  std::optional<std::vector<uint8_t>> fast_rotation_signs;      // 4 passes of ceil(code_dim/8)
  RabitRotationType rotation_type = RabitRotationType::kFast;
  uint32_t code_dim = 0;
  uint8_t num_bits = 1;
  bool packed = false;

  static Result<RabitQuantizer> build(const arrow::FixedSizeListArray& training,
                                      RabitRotationType rotation_type, uint8_t num_bits);
  // Refuses codes of `num_bits` over `dim` values whose coordinates (num_bits x dim) a code's
  // 32-bit width and its list of bytes cannot hold.
  static Result<void> check_code_dim(uint64_t dim, uint64_t num_bits);
  // The held RaBitQ quantizer; InvalidInput "Cannot convert non-RabitQuantizer to
  // RabitQuantizer" for another kind.
  static Result<RabitQuantizer> from_quantizer(Quantizer quantizer);

  uint32_t effective_code_dim() const;
  uint32_t dim() const { return num_bits == 0 ? 0 : effective_code_dim() / num_bits; }
  // One vector (dim values, widened to single precision) rotated into code_dim values.
  Result<void> rotate_one(std::span<const float> v, std::span<float> out) const;
  // Sign bits of the rotated vectors: code_dim / 8 bytes per row.
  Result<std::shared_ptr<const arrow::FixedSizeListArray>> quantize(const arrow::Array& vectors) const;
  // Per vector: sum |rotated_k| / sqrt(code_dim), the dot product of the rotation with its own
  // unit sign vector; RaBitQ divides its estimates by it.
  Result<std::vector<float>> sign_code_dot_products(const arrow::Array& vectors) const;
};

// "_rabit_codes": FixedSizeList<UInt8> of code_dim / 8.
arrow::Field rabit_code_field(const RabitQuantizer& q);

// Walsh-Hadamard rotation in place (n values, signs as stored).
void apply_fast_rotation(std::span<const uint8_t> signs, std::span<float> y);
// Q of a Householder QR decomposition of the n x n row-major matrix a.
std::vector<double> householder_q(std::vector<double> a, size_t n);

// Row-major code rows into the interleaved layout that scores 32 rows at a time, and back.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> pack_rabitq_codes(
    const arrow::FixedSizeListArray& codes);
Result<std::shared_ptr<const arrow::FixedSizeListArray>> unpack_rabitq_codes(
    const arrow::FixedSizeListArray& codes);

}  // namespace torvo::index
