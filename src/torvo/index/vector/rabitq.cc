#include "torvo/index/vector/rabitq.h"

#include <bit>
#include <cmath>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/vector/transform.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"
#include "torvo/linalg/narrow.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

constexpr size_t kOrder[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

void walsh_hadamard(std::span<float> y) {
  const size_t m = y.size();
  for (size_t g = 1; g < m; g *= 2) {
    for (size_t base = 0; base < m; base += 2 * g) {
      for (size_t k = 0; k < g; ++k) {
        const float a = y[base + k], b = y[base + g + k];
        y[base + k] = a + b;
        y[base + g + k] = a - b;
      }
    }
  }
}

// The vectors widened to single precision, dim values each.
Result<std::vector<float>> widened(const arrow::FixedSizeListArray& list) {
  std::vector<float> out;
  switch (list.value_type().id()) {
    case TypeId::kFloat16:
      for (auto v : list_values<linalg::f16>(list)) out.push_back(v.to_float());
      break;
    case TypeId::kFloat32: {
      auto v = list_values<float>(list);
      out.assign(v.begin(), v.end());
      break;
    }
    case TypeId::kFloat64:
      for (double v : list_values<double>(list)) out.push_back(linalg::narrow_to_float(v));
      break;
    default:
      return fail(TorvoError::invalid_input("Unsupported data type: " + list.value_type().to_string()));
  }
  return out;
}

// The rotation of each input vector. Double-precision vectors under a double-precision matrix are
// multiplied in double precision and rounded once at the end, so coordinates near zero keep the
// sign of the exact product; every other input is widened to single precision first.
class VectorRotation {
 public:
  static Result<VectorRotation> make(const RabitQuantizer& q, const arrow::FixedSizeListArray& list) {
    VectorRotation r(q);
    if (q.rotation_type == RabitRotationType::kMatrix && q.rotate_mat &&
        list.value_type().id() == TypeId::kFloat64 &&
        q.rotate_mat->value_type().id() == TypeId::kFloat64) {
      if (static_cast<size_t>(q.rotate_mat->length()) < q.effective_code_dim() ||
          static_cast<size_t>(q.rotate_mat->list_size()) != q.effective_code_dim()) {
        return fail(TorvoError::internal("RabitQ rotation matrix does not fit the code"));
      }
      r.f64_ = true;
      r.doubles_ = list_values<double>(list);
      r.matrix_ = list_values<double>(*q.rotate_mat);
      return r;
    }
    TRY_ASSIGN(r.floats_, widened(list));
    // Checked once here, so a quantizer without its rotation fails with what is missing rather
    // than with a failure of every vector's rotation.
    if (q.rotation_type == RabitRotationType::kFast && !q.fast_rotation_signs) {
      return fail(TorvoError::internal("RabitQ fast rotation signs missing"));
    }
    if (q.rotation_type == RabitRotationType::kMatrix && !q.rotate_mat) {
      return fail(TorvoError::index("RabitQ dense rotation metadata not loaded"));
    }
    return r;
  }

  size_t value_count() const { return f64_ ? doubles_.size() : floats_.size(); }

  // Vector i (values i * d to (i + 1) * d) into y, code_dim values.
  Result<void> rotate(size_t i, size_t d, std::span<float> y) const {
    if (!f64_) return q_.rotate_one(std::span<const float>(floats_).subspan(i * d, d), y);
    const size_t n = y.size();
    std::span<const double> v = doubles_.subspan(i * d, d);
    for (size_t k = 0; k < n; ++k) {
      double s = 0;
      for (size_t j = 0; j < d; ++j) s += matrix_[k * n + j] * v[j];
      y[k] = static_cast<float>(s);
    }
    return {};
  }

 private:
  explicit VectorRotation(const RabitQuantizer& q) : q_(q) {}
  const RabitQuantizer& q_;
  bool f64_ = false;
  std::vector<float> floats_;
  std::span<const double> doubles_;
  std::span<const double> matrix_;
};

Result<void> for_each_vector(size_t n, const std::function<void(size_t, size_t)>& body) {
  TRY_ASSIGN(auto* pool, torvo::cpu_runtime());
  auto r = runtime::parallel_for(*pool, n, body);
  if (!r) return fail(TorvoError::internal(r.error().to_string()));
  return {};
}

}  // namespace

void apply_fast_rotation(std::span<const uint8_t> signs, std::span<float> y) {
  const size_t n = y.size();
  if (n == 0) return;
  const size_t m = std::bit_floor(n);
  const float s = 1.0f / std::sqrt(static_cast<float>(m));
  const size_t h = n / 2, bytes = (n + 7) / 8;
  for (size_t r = 0; r < 4; ++r) {
    for (size_t i = 0; i < n; ++i) {
      const size_t at = r * bytes + i / 8;
      if (at < signs.size() && ((signs[at] >> (i % 8)) & 1)) y[i] = -y[i];
    }
    if (n == m) {
      walsh_hadamard(y);
      for (float& v : y) v *= s;
    } else {
      std::span<float> window = (r % 2 == 0) ? y.first(m) : y.last(m);
      walsh_hadamard(window);
      for (float& v : window) v *= s;
      for (size_t t = 0; t < h; ++t) {
        const float a = y[t], b = y[h + t];
        y[t] = a + b;
        y[h + t] = a - b;
      }
    }
  }
  if (n != m) {
    for (float& v : y) v *= 0.25f;
  }
}

std::vector<double> householder_q(std::vector<double> a, size_t n) {
  std::vector<double> q(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
  std::vector<double> u(n), tmp(n);
  for (size_t k = 0; k + 1 < n; ++k) {
    double norm = 0;
    for (size_t i = k; i < n; ++i) norm += a[i * n + k] * a[i * n + k];
    norm = std::sqrt(norm);
    if (norm < 2.220446049250313e-16) continue;
    for (size_t i = k; i < n; ++i) u[i] = a[i * n + k];
    u[k] += u[k] >= 0 ? norm : -norm;
    double un = 0;
    for (size_t i = k; i < n; ++i) un += u[i] * u[i];
    un = std::sqrt(un);
    for (size_t i = k; i < n; ++i) u[i] /= un;
    // A[k.., k..] = (I - 2uu^T) A[k.., k..]
    for (size_t c = k; c < n; ++c) {
      double d = 0;
      for (size_t i = k; i < n; ++i) d += u[i] * a[i * n + c];
      for (size_t i = k; i < n; ++i) a[i * n + c] -= 2 * u[i] * d;
    }
    // Q[.., k..] = Q[.., k..] (I - 2uu^T)
    for (size_t r = 0; r < n; ++r) {
      double d = 0;
      for (size_t i = k; i < n; ++i) d += q[r * n + i] * u[i];
      for (size_t i = k; i < n; ++i) q[r * n + i] -= 2 * d * u[i];
    }
  }
  return q;
}

Result<void> RabitQuantizer::check_code_dim(uint64_t dim, uint64_t num_bits) {
  // The product of two values below 2^32 fits 64 bits; past INT32_MAX it would wrap the stored
  // 32-bit width, and the codes' lists of bytes are sized by a 32-bit count too.
  const uint64_t coordinates = dim * num_bits;
  if (coordinates > static_cast<uint64_t>(INT32_MAX)) {
    return fail(TorvoError::invalid_input(fmt::format(
        "RaBitQ codes of {} bits over {} dimensions would have {} coordinates, more than {}",
        num_bits, dim, coordinates, INT32_MAX)));
  }
  return {};
}

Result<RabitQuantizer> RabitQuantizer::build(const arrow::FixedSizeListArray& training,
                                             RabitRotationType rotation_type, uint8_t num_bits) {
  const auto dim = static_cast<uint32_t>(training.list_size());
  if (dim % 8 != 0) {
    return fail(TorvoError::invalid_input("vector dimension must be divisible by 8 for IVF_RQ"));
  }
  const TypeId t = training.value_type().id();
  if (t != TypeId::kFloat16 && t != TypeId::kFloat32 && t != TypeId::kFloat64) {
    return fail(TorvoError::invalid_input("Unsupported data type: " +
                                          training.value_type().to_string()));
  }
  if (num_bits == 0) return fail(TorvoError::invalid_input("RaBitQ needs at least one bit"));
  TRY(check_code_dim(dim, num_bits));
  RabitQuantizer q;
  q.rotation_type = rotation_type;
  q.num_bits = num_bits;
  q.code_dim = static_cast<uint32_t>(num_bits) * dim;
  // The rotation needs statistical randomness only, never secrecy (it is stored in the index in
  // the clear), so a Mersenne Twister seeded from the system's random source serves.
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) | rd());
  const size_t n = q.code_dim;
  if (rotation_type == RabitRotationType::kFast) {
    std::vector<uint8_t> signs(4 * ((n + 7) / 8));
    for (auto& b : signs) b = static_cast<uint8_t>(rng());
    q.fast_rotation_signs = std::move(signs);
    return q;
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> a(n * n);
  for (auto& x : a) x = normal(rng);
  std::vector<double> r = householder_q(std::move(a), n);
  arrow::ArrayRef values;
  switch (t) {
    case TypeId::kFloat16: {
      std::vector<linalg::f16> h;
      for (double x : r) h.push_back(linalg::f16::from_double(x));
      values = make_values(h);
      break;
    }
    case TypeId::kFloat32: {
      values = make_values(std::vector<float>(r.begin(), r.end()));
      break;
    }
    default:
      values = make_values(r);
  }
  TRY_ASSIGN(q.rotate_mat, arrow::FixedSizeListArray::make(
                               arrow::Field("item", values->type(), true),
                               static_cast<int32_t>(n), values));
  return q;
}

uint32_t RabitQuantizer::effective_code_dim() const {
  if (code_dim != 0) return code_dim;
  return rotate_mat ? static_cast<uint32_t>(rotate_mat->length()) : 0;
}

Result<void> RabitQuantizer::rotate_one(std::span<const float> v, std::span<float> y) const {
  const size_t n = effective_code_dim(), d = dim();
  if (y.size() != n) return fail(TorvoError::internal("RaBitQ rotation buffer of the wrong size"));
  if (rotation_type == RabitRotationType::kFast) {
    if (!fast_rotation_signs) {
      return fail(TorvoError::index("RabitQ fast rotation metadata not loaded"));
    }
    for (size_t i = 0; i < n; ++i) y[i] = i < std::min(d, v.size()) ? v[i] : 0.0f;
    apply_fast_rotation(*fast_rotation_signs, y);
    return {};
  }
  if (!rotate_mat) return fail(TorvoError::index("RabitQ dense rotation metadata not loaded"));
  if (static_cast<size_t>(rotate_mat->length()) < n) {
    return fail(TorvoError::internal("RabitQ rotation matrix has fewer rows than the code"));
  }
  const size_t cols = std::min(d, v.size());
  // A half-precision matrix is summed in single precision rather than rounding every product
  // and partial sum to half precision: the code keeps only signs, and the closer product changes
  // only coordinates that half-precision rounding would leave at or across zero.
  auto row_dot = [&]<class T>(std::span<const T> m) {
    for (size_t i = 0; i < n; ++i) {
      float s = 0;
      for (size_t j = 0; j < cols; ++j) {
        if constexpr (std::is_same_v<T, linalg::f16>) {
          s += m[i * n + j].to_float() * v[j];
        } else {
          s += static_cast<float>(m[i * n + j]) * v[j];
        }
      }
      y[i] = s;
    }
  };
  switch (rotate_mat->value_type().id()) {
    case TypeId::kFloat16: row_dot(list_values<linalg::f16>(*rotate_mat)); break;
    case TypeId::kFloat32: row_dot(list_values<float>(*rotate_mat)); break;
    case TypeId::kFloat64: row_dot(list_values<double>(*rotate_mat)); break;
    default:
      return fail(TorvoError::index("RaBitQ rotation of type " +
                                    rotate_mat->value_type().to_string() + " is not of floats"));
  }
  return {};
}

Result<std::shared_ptr<const arrow::FixedSizeListArray>> RabitQuantizer::quantize(
    const arrow::Array& vectors) const {
  const auto* list = vectors.try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::invalid_input("RaBitQ expects vectors, got " + vectors.type().to_string()));
  }
  TRY_ASSIGN(const VectorRotation rotation, VectorRotation::make(*this, *list));
  const size_t c = effective_code_dim(), d = dim(), l = c / 8;
  if (d == 0) return fail(TorvoError::invalid_input("RaBitQ quantizer has no dimension"));
  const size_t rows = static_cast<size_t>(list->length());
  // The dense rotation takes the values as a rows x d matrix and refuses a shorter one; the fast
  // rotation codes what whole vectors there are and leaves the other codes zero.
  if (rotation_type == RabitRotationType::kMatrix && rotation.value_count() < rows * d) {
    return fail(TorvoError::invalid_input(
        "shape mismatch: " + std::to_string(rotation.value_count()) + " values cannot form a " +
        std::to_string(rows) + " x " + std::to_string(d) + " matrix"));
  }
  const size_t pairs = std::min(rows, rotation.value_count() / d);
  // Each vector is rotated by itself (a row-by-vector product summed in increasing column order,
  // so its code is that of a whole-set product) and the vectors are spread over the CPU pool: no
  // C x N product is ever held, and a large batch uses every core.
  std::vector<uint8_t> codes(rows * l, 0);
  std::atomic<bool> failed{false};
  TRY(for_each_vector(pairs, [&](size_t begin, size_t end) {
    std::vector<float> scratch(c);
    for (size_t i = begin; i < end; ++i) {
      if (!rotation.rotate(i, d, scratch)) {
        failed = true;
        return;
      }
      uint8_t* code = codes.data() + i * l;
      for (size_t k = 0; k < c; ++k) {
        if (!std::signbit(scratch[k])) code[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      }
    }
  }));
  if (failed) return fail(TorvoError::internal("RaBitQ rotation failed"));
  TRY_ASSIGN(auto out, fixed_size_list_from_values<uint8_t>(codes, static_cast<int32_t>(l)));
  return out;
}

Result<std::vector<float>> RabitQuantizer::sign_code_dot_products(const arrow::Array& vectors) const {
  const auto* list = vectors.try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::invalid_input("RaBitQ expects vectors, got " + vectors.type().to_string()));
  }
  if (num_bits == 0) return fail(TorvoError::invalid_input("RaBitQ needs at least one bit"));
  const size_t d = dim(), c = effective_code_dim();
  if (static_cast<size_t>(list->list_size()) != d) {
    return fail(TorvoError::invalid_input("Vector dimension mismatch: " +
                                          std::to_string(list->list_size()) + " != " +
                                          std::to_string(d)));
  }
  TRY_ASSIGN(const VectorRotation rotation, VectorRotation::make(*this, *list));
  const size_t rows = d == 0 ? 0 : rotation.value_count() / d;
  std::vector<float> out(rows);
  const float root = std::sqrt(static_cast<float>(num_bits) * static_cast<float>(d));
  std::atomic<bool> failed{false};
  TRY(for_each_vector(rows, [&](size_t begin, size_t end) {
    std::vector<float> scratch(c);
    for (size_t i = begin; i < end; ++i) {
      if (!rotation.rotate(i, d, scratch)) {
        failed = true;
        return;
      }
      float s = 0;
      for (float y : scratch) s += std::fabs(y);
      out[i] = s / root;
    }
  }));
  if (failed) return fail(TorvoError::internal("RaBitQ rotation failed"));
  return out;
}

arrow::Field rabit_code_field(const RabitQuantizer& q) {
  return arrow::Field("_rabit_codes",
                      arrow::DataType::fixed_size_list(
                          arrow::Field("item", arrow::DataType::uint8(), true),
                          static_cast<int32_t>(q.effective_code_dim() / 8)),
                      true);
}

namespace {

// The codes' bytes, row-major. A code holds at least one byte: lists of none would come back
// with no rows at all, however many went in.
Result<std::span<const uint8_t>> rabitq_code_bytes(const arrow::FixedSizeListArray& codes) {
  std::span<const uint8_t> in = list_values<uint8_t>(codes);
  const auto l = static_cast<size_t>(codes.list_size());
  if (codes.value_type().id() != TypeId::kUInt8 || l == 0 ||
      in.size() != static_cast<size_t>(codes.length()) * l) {
    return fail(TorvoError::index(
        "RaBitQ codes must be UInt8 lists of at least one byte covering every row"));
  }
  return in;
}

}  // namespace

Result<std::shared_ptr<const arrow::FixedSizeListArray>> pack_rabitq_codes(
    const arrow::FixedSizeListArray& codes) {
  const auto l = static_cast<size_t>(codes.list_size());
  const auto n = static_cast<size_t>(codes.length());
  TRY_ASSIGN(std::span<const uint8_t> in, rabitq_code_bytes(codes));
  std::vector<uint8_t> out(n * l, 0);
  const size_t n32 = n / 32 * 32;
  for (size_t b = 0; b < n / 32; ++b) {
    for (size_t i = 0; i < l; ++i) {
      uint8_t* g = out.data() + 32 * (b * l + i);
      auto byte = [&](size_t r) { return in[(32 * b + r) * l + i]; };
      for (size_t k = 0; k < 16; ++k) {
        const size_t p = kOrder[k];
        g[k] = static_cast<uint8_t>(((byte(p + 16) & 15) << 4) | (byte(p) & 15));
        g[16 + k] = static_cast<uint8_t>(((byte(p + 16) >> 4) << 4) | (byte(p) >> 4));
      }
    }
  }
  const size_t rest = n - n32;
  for (size_t t = 0; t < rest; ++t)
    for (size_t i = 0; i < l; ++i) out[n32 * l + i * rest + t] = in[(n32 + t) * l + i];
  TRY_ASSIGN(auto r, fixed_size_list_from_values<uint8_t>(out, static_cast<int32_t>(l)));
  return r;
}

Result<std::shared_ptr<const arrow::FixedSizeListArray>> unpack_rabitq_codes(
    const arrow::FixedSizeListArray& codes) {
  const auto l = static_cast<size_t>(codes.list_size());
  const auto n = static_cast<size_t>(codes.length());
  TRY_ASSIGN(std::span<const uint8_t> in, rabitq_code_bytes(codes));
  std::vector<uint8_t> out(n * l, 0);
  const size_t n32 = n / 32 * 32;
  for (size_t b = 0; b < n / 32; ++b) {
    for (size_t i = 0; i < l; ++i) {
      const uint8_t* g = in.data() + 32 * (b * l + i);
      for (size_t k = 0; k < 16; ++k) {
        const uint8_t h = g[k], lo = g[16 + k];
        out[(32 * b + kOrder[k]) * l + i] = static_cast<uint8_t>(((lo & 15) << 4) | (h & 15));
        out[(32 * b + kOrder[k] + 16) * l + i] = static_cast<uint8_t>((lo & 240) | (h >> 4));
      }
    }
  }
  const size_t rest = n - n32;
  for (size_t t = 0; t < rest; ++t)
    for (size_t i = 0; i < l; ++i) out[(n32 + t) * l + i] = in[n32 * l + i * rest + t];
  TRY_ASSIGN(auto r, fixed_size_list_from_values<uint8_t>(out, static_cast<int32_t>(l)));
  return r;
}

Result<RabitQuantizer> RabitQuantizer::from_quantizer(Quantizer quantizer) {
  if (auto* q = std::get_if<RabitQuantizer>(&quantizer)) return std::move(*q);
  return fail(TorvoError::invalid_input("Cannot convert non-RabitQuantizer to RabitQuantizer"));
}

}  // namespace torvo::index
