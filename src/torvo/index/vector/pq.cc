#include "torvo/index/vector/pq.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/base/checked.h"
#include "torvo/index/vector/ivf.h"
#include "torvo/index/vector/transform.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kmeans.h"
#include "torvo/linalg/narrow.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

uint64_t centroids_of(uint32_t bits) { return bits >= 63 ? 0 : uint64_t{1} << bits; }

template <class T>
float sub_distance(DistanceType type, std::span<const T> a, std::span<const T> b) {
  return type == DistanceType::kDot ? linalg::dot_distance(a, b) : linalg::l2_distance(a, b);
}

template <class T>
Result<std::vector<uint8_t>> encode_typed(const ProductQuantizer& pq,
                                          const arrow::FixedSizeListArray& vectors) {
  const size_t m = pq.num_sub_vectors, d = pq.dimension, k = centroids_of(pq.num_bits);
  const size_t l = d / m;
  std::span<const T> book = list_values<T>(*pq.codebook);
  if (pq.codebook->value_type().id() != vectors.value_type().id() || book.size() < m * k * l) {
    return fail(TorvoError::index("PQ: codebook does not match the vectors"));
  }
  std::span<const T> all = list_values<T>(vectors);
  const size_t bytes = m * pq.num_bits / 8;
  const size_t n = all.size() / d;
  std::vector<uint8_t> out(n * bytes, 0);
  std::vector<float> scratch(k);
  std::vector<uint32_t> codes(m);
  for (size_t i = 0; i < n; ++i) {
    std::span<const T> v = all.subspan(i * d, d);
    for (size_t s = 0; s < m; ++s) {
      std::span<const T> sub = v.subspan(s * l, l);
      std::optional<uint32_t> code;
      if constexpr (std::is_same_v<T, float>) {
        if (pq.transposed_codebooks) {
          TRY_ASSIGN(code, linalg::l2_argmin_transposed((*pq.transposed_codebooks)[s].values, k,
                                                        sub, scratch));
          codes[s] = code.value_or(0);
          continue;
        }
      }
      TRY_ASSIGN(code, compute_partition<T>(book.subspan(s * k * l, k * l), sub, pq.distance_type));
      codes[s] = code.value_or(0);
    }
    uint8_t* row = out.data() + i * bytes;
    if (pq.num_bits == 8) {
      for (size_t s = 0; s < m; ++s) row[s] = static_cast<uint8_t>(codes[s]);
    } else {
      for (size_t j = 0; j < m / 2; ++j) {
        row[j] = static_cast<uint8_t>(codes[2 * j] | (codes[2 * j + 1] << 4));
      }
    }
  }
  return out;
}

#if defined(__x86_64__)
// Eight centroids at a time, one per lane. Each lane adds its terms in the order and with the
// roundings of the linalg kernels (the terms past the last whole block of 16 first, then 16
// accumulators added left to right; no fused multiply-add), so that every entry is bit for bit
// the kernel's distance of the sub-vector to that centroid: a search gives the same distances on
// machines with and without wide registers, and the same as a distance computed directly.
enum class SubTable { kL2, kDot, kMinusTwoDot };  // |q - b|^2, 1 - <q, b>, -2 <q, b>

// Rows r[0..7] of eight values become their columns.
__attribute__((target("avx2"), always_inline)) inline void transpose_8x8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

template <SubTable kForm>
__attribute__((target("avx2"), always_inline)) inline __m256 block_term(__m256 x, __m256 b) {
  if constexpr (kForm == SubTable::kL2) {
    const __m256 d = _mm256_sub_ps(x, b);
    return _mm256_mul_ps(d, d);
  } else {
    return _mm256_mul_ps(x, b);
  }
}

template <SubTable kForm>
__attribute__((target("avx2"), always_inline)) inline __m256 sub_term(float q, __m256 b) {
  return block_term<kForm>(_mm256_set1_ps(q), b);
}

// The columns of eight rows of `l` values, one register per value; `l` is at least 8.
__attribute__((target("avx2"), always_inline)) inline void load_columns(const float* rows,
                                                                        size_t l, size_t e,
                                                                        __m256 col[8]) {
  #pragma GCC unroll 16
  for (size_t i = 0; i < 8; ++i) col[i] = _mm256_loadu_ps(rows + i * l + e);
  transpose_8x8(col);
}

__attribute__((target("avx2"), always_inline)) inline __m256 column(const float* rows, size_t l,
                                                                    size_t e) {
  return _mm256_setr_ps(rows[e], rows[l + e], rows[2 * l + e], rows[3 * l + e], rows[4 * l + e],
                        rows[5 * l + e], rows[6 * l + e], rows[7 * l + e]);
}

template <SubTable kForm>
__attribute__((target("avx2"), always_inline)) inline void store_entries(__m256 sum, float* out) {
  if constexpr (kForm == SubTable::kDot) sum = _mm256_sub_ps(_mm256_set1_ps(1.0f), sum);
  if constexpr (kForm == SubTable::kMinusTwoDot) sum = _mm256_mul_ps(_mm256_set1_ps(-2.0f), sum);
  _mm256_storeu_ps(out, sum);
}

// Entries c0 .. c0 + 8G of one sub-table. The additions of one entry depend on each other; G
// groups of eight centroids at once keep the adder busy while each waits. The fixed loops are
// unrolled: left rolled, GCC keeps the registers in memory and clears them with string
// stores, which costs more than the arithmetic.
template <SubTable kForm, size_t G>
__attribute__((target("avx2"), always_inline)) inline void sub_table_groups(const float* q,
                                                                            const float* book,
                                                                            size_t c0, size_t l,
                                                                            float* out) {
  const size_t whole = l / 16 * 16;
  __m256 sum[G];  // without a whole block, the kernels' sixteen empty accumulators: +0
  #pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) sum[g] = _mm256_setzero_ps();
  if (whole > 0) {
    // The kernels' sixteen accumulators of a centroid are the lanes of two registers summed over
    // its whole blocks; turned into columns, they are added left to right eight centroids at once.
    #pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      const float* rows = book + (c0 + 8 * g) * l;
      __m256 lo[8], hi[8];
      #pragma GCC unroll 16
      for (size_t i = 0; i < 8; ++i) {
        lo[i] = _mm256_setzero_ps();
        hi[i] = _mm256_setzero_ps();
      }
      for (size_t e = 0; e < whole; e += 16) {
        const __m256 x0 = _mm256_loadu_ps(q + e), x1 = _mm256_loadu_ps(q + e + 8);
        #pragma GCC unroll 16
        for (size_t i = 0; i < 8; ++i) {
          lo[i] = _mm256_add_ps(lo[i], block_term<kForm>(x0, _mm256_loadu_ps(rows + i * l + e)));
          hi[i] =
              _mm256_add_ps(hi[i], block_term<kForm>(x1, _mm256_loadu_ps(rows + i * l + e + 8)));
        }
      }
      transpose_8x8(lo);
      transpose_8x8(hi);
      sum[g] = lo[0];
      #pragma GCC unroll 16
      for (size_t j = 1; j < 8; ++j) sum[g] = _mm256_add_ps(sum[g], lo[j]);
      #pragma GCC unroll 16
      for (size_t j = 0; j < 8; ++j) sum[g] = _mm256_add_ps(sum[g], hi[j]);
    }
  }
  __m256 tail[G];
  #pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) tail[g] = _mm256_setzero_ps();
  size_t e = whole;
  for (; e + 8 <= l; e += 8) {
    #pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      __m256 col[8];
      load_columns(book + (c0 + 8 * g) * l, l, e, col);
      #pragma GCC unroll 16
      for (size_t j = 0; j < 8; ++j) {
        tail[g] = _mm256_add_ps(tail[g], sub_term<kForm>(q[e + j], col[j]));
      }
    }
  }
  for (; e < l; ++e) {
    #pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      tail[g] =
          _mm256_add_ps(tail[g], sub_term<kForm>(q[e], column(book + (c0 + 8 * g) * l, l, e)));
    }
  }
  #pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) {
    store_entries<kForm>(_mm256_add_ps(tail[g], sum[g]), out + c0 + 8 * g);
  }
}

// `k` is a multiple of 8; any `l`.
template <SubTable kForm>
__attribute__((target("avx2"))) void sub_table_avx2(const float* q, const float* book, size_t k,
                                                   size_t l, float* out) {
  size_t c0 = 0;
  for (; c0 + 32 <= k; c0 += 32) sub_table_groups<kForm, 4>(q, book, c0, l, out);
  for (; c0 + 8 <= k; c0 += 8) sub_table_groups<kForm, 1>(q, book, c0, l, out);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

template <class T>
Result<std::vector<float>> build_table(std::span<const T> codebook, uint32_t num_bits, size_t m,
                                       std::span<const T> query, bool dot) {
  if (num_bits != 4 && num_bits != 8) {
    return fail(TorvoError::index("Unsupported number of bits: " + std::to_string(num_bits)));
  }
  const size_t k = centroids_of(num_bits);
  if (m == 0 || query.size() < m)
    return fail(TorvoError::index("PQ: query shorter than num_sub_vectors"));
  const size_t l = query.size() / m;
  if (codebook.size() < m * k * l) return fail(TorvoError::index("PQ: codebook too small"));
  std::vector<float> table(m * k);
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, float>) {
    if (k % 8 == 0 && has_avx2()) {
      for (size_t s = 0; s < m; ++s) {
        const float* q = query.data() + s * l;
        const float* book = codebook.data() + s * k * l;
        if (dot) {
          sub_table_avx2<SubTable::kDot>(q, book, k, l, table.data() + s * k);
        } else {
          sub_table_avx2<SubTable::kL2>(q, book, k, l, table.data() + s * k);
        }
      }
      return table;
    }
  }
#endif
  for (size_t s = 0; s < m; ++s) {
    std::span<const T> sub = query.subspan(s * l, l);
    for (size_t c = 0; c < k; ++c) {
      std::span<const T> centroid = codebook.subspan((s * k + c) * l, l);
      table[s * k + c] =
          dot ? linalg::dot_distance(sub, centroid) : linalg::l2_distance(sub, centroid);
    }
  }
  return table;
}

float exact_4bit(std::span<const float> table, std::span<const uint8_t> codes, size_t n,
                 size_t bytes, size_t row) {
  float sum = 0.0f;
  for (size_t c = 0; c < bytes; ++c) {
    const uint8_t b = codes[c * n + row];
    // The pair first, then the sum, as a one-row evaluator adds them: the rows this scan gives
    // exactly are the ones a search returns, with the distance a one-row lookup would give.
    sum += table[32 * c + (b & 0x0F)] + table[32 * c + 16 + (b >> 4)];
  }
  return sum;
}

}  // namespace

template <class T>
Result<std::optional<uint32_t>> compute_partition(std::span<const T> centroids,
                                                  std::span<const T> vector, DistanceType type) {
  if (type != DistanceType::kL2 && type != DistanceType::kDot) {
    return fail(TorvoError::internal("KMeans::compute_partition: distance type " +
                                     std::string(linalg::to_string(type)) + " is not supported"));
  }
  const size_t l = vector.size();
  if (l == 0) return std::optional<uint32_t>{};
  std::optional<uint32_t> best;
  float best_d = INFINITY;
  for (size_t c = 0; (c + 1) * l <= centroids.size(); ++c) {
    const float d = sub_distance<T>(type, vector, centroids.subspan(c * l, l));
    if (d < best_d) {
      best_d = d;
      best = static_cast<uint32_t>(c);
    }
  }
  return best;
}

template Result<std::optional<uint32_t>> compute_partition<f16>(std::span<const f16>,
                                                                std::span<const f16>, DistanceType);
template Result<std::optional<uint32_t>> compute_partition<float>(std::span<const float>,
                                                                  std::span<const float>,
                                                                  DistanceType);
template Result<std::optional<uint32_t>> compute_partition<double>(std::span<const double>,
                                                                   std::span<const double>,
                                                                   DistanceType);

Result<ProductQuantizer> ProductQuantizer::make(uint64_t num_sub_vectors, uint32_t num_bits,
                                                uint64_t dimension, FslRef codebook,
                                                DistanceType distance_type) {
  // More than 16 bits is refused here as well as by the build: a code is stored in at most two
  // bytes, so a quantizer of wider codes, opened or made by hand, could be neither coded nor read.
  if (num_sub_vectors == 0 || dimension < num_sub_vectors || num_bits > 16 || !codebook) {
    return fail(TorvoError::index("PQ: invalid parameters: num_sub_vectors " +
                                  std::to_string(num_sub_vectors) + ", dimension " +
                                  std::to_string(dimension) + ", num_bits " +
                                  std::to_string(num_bits)));
  }
  const uint64_t k = centroids_of(num_bits), w = dimension / num_sub_vectors;
  const uint64_t values = static_cast<uint64_t>(codebook->length()) *
                          static_cast<uint64_t>(codebook->list_size());
  // The parameters come from a stored record as often as from a build: a product past 64 bits
  // would wrap to a small count that any codebook passes, and the tables below would then be
  // written past their end. Every later use of m, k and w (encoding, distance tables) stays
  // within the count checked here.
  const std::optional<uint64_t> needed =
      base::checked_mul(num_sub_vectors, k).and_then([&](uint64_t mk) {
        return base::checked_mul(mk, w);
      });
  if (!needed) {
    return fail(TorvoError::index("PQ: " + std::to_string(num_sub_vectors) + " sub-vectors of " +
                                  std::to_string(k) + " centroids of width " + std::to_string(w) +
                                  " (dimension " + std::to_string(dimension) +
                                  ") is more values than a codebook can hold"));
  }
  if (values < *needed) {
    return fail(TorvoError::index("PQ: codebook holds " + std::to_string(values) +
                                  " values, needs " + std::to_string(*needed)));
  }
  ProductQuantizer pq;
  pq.num_sub_vectors = num_sub_vectors;
  pq.num_bits = num_bits;
  pq.dimension = dimension;
  pq.distance_type = distance_type;
  pq.codebook = std::move(codebook);
  if (distance_type == DistanceType::kL2 && pq.codebook->value_type().id() == TypeId::kFloat32) {
    std::span<const float> book = list_values<float>(*pq.codebook);
    std::vector<TransposedCodebook> t(num_sub_vectors);
    for (uint64_t s = 0; s < num_sub_vectors; ++s) {
      t[s].width = w;
      t[s].num_centroids = k;
      t[s].values.resize(k * w);
      const float* run = book.data() + s * k * w;
      for (uint64_t j = 0; j < k; ++j)
        for (uint64_t u = 0; u < w; ++u) t[s].values[u * k + j] = run[j * w + u];
    }
    pq.transposed_codebooks = std::move(t);
  }
  return pq;
}

// Nullable, though no row has a null code: the field is also the one the index files are written
// with (the shard merge writes its codes under the same nullable field), and the coded batches,
// the shuffle and the stored files share it so that their schemas stay equal. Every index file
// written so far holds it nullable; a non-nullable field would give the files of one index two
// schemas, for no answer (readers check the type only).
arrow::Field ProductQuantizer::code_field(uint64_t num_sub_vectors, uint32_t num_bits) {
  const auto size = static_cast<int32_t>(num_sub_vectors * num_bits / 8);
  return arrow::Field(
      "__pq_code",
      arrow::DataType::fixed_size_list(arrow::Field("item", arrow::DataType::uint8(), true), size),
      true);
}

Result<FslRef> ProductQuantizer::encode(const arrow::Array& vectors) const {
  const auto* list = vectors.try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("Expect to be a FixedSizeList<float> vector array, got: " +
                                  vectors.type().to_string() + " array"));
  }
  const TypeId t = list->value_type().id();
  if (t != TypeId::kFloat16 && t != TypeId::kFloat32 && t != TypeId::kFloat64) {
    return fail(TorvoError::index("unsupported data type: " + list->value_type().to_string()));
  }
  if (num_bits != 4 && num_bits != 8) {
    return fail(TorvoError::index("ProductQuantization: num_bits " + std::to_string(num_bits) +
                                  " not supported"));
  }
  if (num_bits == 4 && num_sub_vectors % 2 != 0) {
    return fail(TorvoError::index(
        "PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got " +
        std::to_string(num_sub_vectors)));
  }
  // Vectors of another width would be cut into sub-vectors that straddle the codebook's, and
  // their codes stored as if they matched: refused, though the builders never pass them.
  if (num_sub_vectors == 0 || dimension % num_sub_vectors != 0 ||
      static_cast<uint64_t>(list->list_size()) != dimension) {
    return fail(TorvoError::index("PQ: vectors of dimension " + std::to_string(list->list_size()) +
                                  " do not fit a quantizer of dimension " +
                                  std::to_string(dimension) + " with " +
                                  std::to_string(num_sub_vectors) + " sub-vectors"));
  }
  std::vector<uint8_t> bytes;
  switch (t) {
    case TypeId::kFloat16: {
      TRY_ASSIGN(bytes, encode_typed<f16>(*this, *list));
      break;
    }
    case TypeId::kFloat32: {
      TRY_ASSIGN(bytes, encode_typed<float>(*this, *list));
      break;
    }
    default: {
      TRY_ASSIGN(bytes, encode_typed<double>(*this, *list));
      break;
    }
  }
  TRY_ASSIGN(auto out, fixed_size_list_from_values<uint8_t>(
                           bytes, static_cast<int32_t>(num_sub_vectors * num_bits / 8)));
  return out;
}

Result<std::vector<float>> ProductQuantizer::l2_distances(
    const arrow::Array& query, std::span<const uint8_t> codes) const {
  std::vector<float> table;
  switch (query.type_id()) {
    case TypeId::kFloat16: {
      TRY_ASSIGN(table, build_l2_distance_table<f16>(list_values<f16>(*codebook), num_bits,
                                                     num_sub_vectors, primitive_values<f16>(query)));
      break;
    }
    case TypeId::kFloat64: {
      TRY_ASSIGN(table, build_l2_distance_table<double>(list_values<double>(*codebook), num_bits,
                                                        num_sub_vectors,
                                                        primitive_values<double>(query)));
      break;
    }
    case TypeId::kFloat32: {
      // From the codebook even where the transposed codebooks are kept: this is the table the
      // index's scans build, so a row's distance here equals, bit for bit, the one a search
      // gives it. The transposed form, summed coordinate by coordinate, rounds otherwise; it
      // serves the assignment of codes.
      TRY_ASSIGN(table, build_l2_distance_table<float>(list_values<float>(*codebook), num_bits,
                                                       num_sub_vectors,
                                                       primitive_values<float>(query)));
      break;
    }
    default:
      return fail(TorvoError::index("unsupported data type: " + query.type().to_string()));
  }
  return compute_pq_distance(table, num_bits, num_sub_vectors, codes, 100);
}

// The centroid that sub-vector `s` of one code names: a byte each, or a nibble each (low first).
size_t ProductQuantizer::centroid_of_code(const uint8_t* code, size_t s) const {
  return num_bits == 8 ? code[s] : ((code[s / 2] >> (4 * (s % 2))) & 0x0F);
}

Result<std::vector<float>> ProductQuantizer::reconstruct(const arrow::FixedSizeListArray& codes) const {
  const size_t m = num_sub_vectors, l = dimension / m, k = centroids_of(num_bits);
  const size_t bytes = m * num_bits / 8;
  if (static_cast<size_t>(codes.list_size()) != bytes) {
    return fail(TorvoError::index("PQ: codes of " + std::to_string(codes.list_size()) +
                                  " bytes, expected " + std::to_string(bytes)));
  }
  std::span<const uint8_t> all = list_values<uint8_t>(codes);
  std::vector<float> out;
  out.reserve(all.size() / std::max<size_t>(bytes, 1) * dimension);
  auto centroid = [&](size_t s, size_t c, std::vector<float>& dst) {
    const size_t at = (s * k + c) * l;
    switch (codebook->value_type().id()) {
      case TypeId::kFloat16:
        for (f16 v : list_values<f16>(*codebook).subspan(at, l)) dst.push_back(v.to_float());
        break;
      case TypeId::kFloat64:
        for (double v : list_values<double>(*codebook).subspan(at, l))
          dst.push_back(linalg::narrow_to_float(v));
        break;
      default:
        for (float v : list_values<float>(*codebook).subspan(at, l)) dst.push_back(v);
    }
  };
  for (size_t r = 0; bytes > 0 && (r + 1) * bytes <= all.size(); ++r) {
    const uint8_t* row = all.data() + r * bytes;
    for (size_t s = 0; s < m; ++s) centroid(s, centroid_of_code(row, s), out);
  }
  return out;
}

Result<arrow::ArrayRef> ProductQuantizer::reconstruct_row(std::span<const uint8_t> code) const {
  const size_t m = num_sub_vectors, l = dimension / m, k = centroids_of(num_bits);
  if (code.size() != m * num_bits / 8) {
    return fail(TorvoError::index("PQ: codes of " + std::to_string(code.size()) +
                                  " bytes, expected " + std::to_string(m * num_bits / 8)));
  }
  auto decode = [&]<class A>(const A*) -> arrow::ArrayRef {
    using T = typename A::c_type;
    std::span<const T> book = list_values<T>(*codebook);
    std::vector<T> out;
    out.reserve(dimension);
    for (size_t s = 0; s < m; ++s) {
      auto centroid = book.subspan((s * k + centroid_of_code(code.data(), s)) * l, l);
      out.insert(out.end(), centroid.begin(), centroid.end());
    }
    return A::from_values(out);
  };
  switch (codebook->value_type().id()) {
    case TypeId::kFloat16: return decode(static_cast<const arrow::Float16Array*>(nullptr));
    case TypeId::kFloat32: return decode(static_cast<const arrow::Float32Array*>(nullptr));
    case TypeId::kFloat64: return decode(static_cast<const arrow::Float64Array*>(nullptr));
    default:
      return fail(TorvoError::not_supported("not implemented: Unsupported data type: " +
                                            codebook->value_type().to_string()));
  }
}

bool ProductQuantizer::splits_tables() const {
  return codebook && codebook->value_type().id() == TypeId::kFloat32 && num_bits == 8 &&
         num_sub_vectors > 0 &&
         dimension % num_sub_vectors == 0;
}

std::vector<float> ProductQuantizer::centroid_terms(std::span<const float> centroid) const {
  const size_t m = num_sub_vectors, k = centroids_of(num_bits), l = dimension / m;
  std::span<const float> book = list_values<float>(*codebook);
  std::vector<float> out(m * k);
  for (size_t s = 0; s < m; ++s) {
    const float* c = centroid.data() + s * l;
    for (size_t j = 0; j < k; ++j) {
      const float* b = book.data() + (s * k + j) * l;
      float norm = 0.0f, cross = 0.0f;
      for (size_t u = 0; u < l; ++u) {
        norm += b[u] * b[u];
        cross += c[u] * b[u];
      }
      out[s * k + j] = norm + 2.0f * cross;
    }
  }
  return out;
}

std::vector<float> ProductQuantizer::query_terms(std::span<const float> query) const {
  const size_t m = num_sub_vectors, k = centroids_of(num_bits), l = dimension / m;
  std::span<const float> book = list_values<float>(*codebook);
  std::vector<float> out(m * k);
#if defined(__x86_64__)
  if (k % 8 == 0 && has_avx2()) {
    for (size_t s = 0; s < m; ++s) {
      sub_table_avx2<SubTable::kMinusTwoDot>(query.data() + s * l, book.data() + s * k * l, k, l,
                                             out.data() + s * k);
    }
    return out;
  }
#endif
  for (size_t s = 0; s < m; ++s) {
    const float* q = query.data() + s * l;
    for (size_t j = 0; j < k; ++j) {
      const float* b = book.data() + (s * k + j) * l;
      out[s * k + j] = -2.0f * linalg::dot_product(std::span<const float>(q, l),
                                                   std::span<const float>(b, l));
    }
  }
  return out;
}

template <class T>
Result<std::vector<float>> build_l2_distance_table(std::span<const T> codebook, uint32_t num_bits,
                                                   size_t m, std::span<const T> query) {
  return build_table<T>(codebook, num_bits, m, query, false);
}
template <class T>
Result<std::vector<float>> build_dot_distance_table(std::span<const T> codebook,
                                                    uint32_t num_bits, size_t m,
                                                    std::span<const T> query) {
  return build_table<T>(codebook, num_bits, m, query, true);
}
#define KEV_PQ_TABLES(T)                                                                         \
  template Result<std::vector<float>> build_l2_distance_table<T>(                               \
      std::span<const T>, uint32_t, size_t, std::span<const T>);                                \
  template Result<std::vector<float>> build_dot_distance_table<T>(                              \
      std::span<const T>, uint32_t, size_t, std::span<const T>);
KEV_PQ_TABLES(f16)
KEV_PQ_TABLES(float)
KEV_PQ_TABLES(double)

namespace {

// Saturating 8-bit sums of 16 rows' quantized table entries: each code byte adds its low
// nibble's entry, then its high nibble's. `codes` points at the block's bytes of code column 0;
// column c lies n bytes further on.
void block_sums_4bit_portable(const uint8_t* codes, size_t n, size_t bytes, const uint8_t* q,
                              uint8_t* acc) {
  uint8_t idx[16], lut[16];
  for (size_t c = 0; c < bytes; ++c) {
    const uint8_t* col = codes + c * n;
    for (int half = 0; half < 2; ++half) {
      for (int j = 0; j < 16; ++j) idx[j] = half ? (col[j] >> 4) : (col[j] & 0x0F);
      linalg::shuffle_bytes_16(q + 32 * c + 16 * half, idx, lut);
      for (int j = 0; j < 16; ++j) acc[j] = static_cast<uint8_t>(std::min(255, acc[j] + lut[j]));
    }
  }
}

#if defined(__x86_64__)
// The same sums with one byte shuffle per half-byte column: 16 rows per instruction.
__attribute__((target("ssse3"))) void block_sums_4bit_ssse3(const uint8_t* codes, size_t n,
                                                            size_t bytes, const uint8_t* q,
                                                            uint8_t* acc) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  __m128i sum = _mm_setzero_si128();
  for (size_t c = 0; c < bytes; ++c) {
    const __m128i col = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + c * n));
    const __m128i lo_t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32 * c));
    const __m128i hi_t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32 * c + 16));
    const __m128i lo = _mm_and_si128(col, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(col, 4), mask);
    sum = _mm_adds_epu8(sum, _mm_shuffle_epi8(lo_t, lo));
    sum = _mm_adds_epu8(sum, _mm_shuffle_epi8(hi_t, hi));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), sum);
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

Result<std::vector<float>> compute_pq_distance(std::span<const float> table, uint32_t num_bits,
                                               size_t m, std::span<const uint8_t> codes, size_t k,
                                               bool portable) {
  if (codes.empty()) return std::vector<float>{};
  if (m == 0 || (num_bits != 4 && num_bits != 8) || (num_bits == 4 && m % 2 != 0)) {
    return fail(TorvoError::index("PQ: unsupported code layout"));
  }
  if (table.size() < m * centroids_of(num_bits)) return fail(TorvoError::index("PQ: table too small"));
  if (num_bits == 8) {
    const size_t n = codes.size() / m;
    std::vector<float> out(n, 0.0f);
    // Eight rows at a time, their sums in registers: one 8-byte load per sub-vector brings the
    // eight codes. Each row still adds its terms in sub-vector order, as the one-row path does.
    // A partition's codes are usually cold: m short runs, too short for the processor to see
    // them as streams. Each run is fetched two cache lines ahead of the rows being scored.
    for (size_t s = 0; s < m; ++s) {
      __builtin_prefetch(codes.data() + s * n);
      __builtin_prefetch(codes.data() + s * n + 64);
    }
    size_t r = 0;
    for (; r + 8 <= n; r += 8) {
      if (r % 64 == 0 && r + 128 < n) {
        for (size_t s = 0; s < m; ++s) __builtin_prefetch(codes.data() + s * n + r + 128);
      }
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
      for (size_t s = 0; s < m; ++s) {
        uint64_t w;
        std::memcpy(&w, codes.data() + s * n + r, sizeof(w));
        const float* t = table.data() + 256 * s;
        a0 += t[w & 0xFF];
        a1 += t[(w >> 8) & 0xFF];
        a2 += t[(w >> 16) & 0xFF];
        a3 += t[(w >> 24) & 0xFF];
        a4 += t[(w >> 32) & 0xFF];
        a5 += t[(w >> 40) & 0xFF];
        a6 += t[(w >> 48) & 0xFF];
        a7 += t[w >> 56];
      }
      float* o = out.data() + r;
      o[0] = a0, o[1] = a1, o[2] = a2, o[3] = a3, o[4] = a4, o[5] = a5, o[6] = a6, o[7] = a7;
    }
    for (size_t s = 0; s < m; ++s) {
      const uint8_t* col = codes.data() + s * n;
      const float* t = table.data() + 256 * s;
      for (size_t i = r; i < n; ++i) out[i] += t[col[i]];
    }
    return out;
  }
  const size_t bytes = m / 2;
  const size_t n = codes.size() / bytes;
  std::vector<float> out(n);
  const size_t head = std::min(n, std::max<size_t>(200, std::min(n, k)));
  float dmax = -INFINITY;
  for (size_t r = 0; r < head; ++r) {
    out[r] = exact_4bit(table, codes, n, bytes, r);
    if (!(out[r] < dmax)) dmax = std::isnan(out[r]) ? dmax : out[r];
  }
  auto exact_from = [&](size_t from) {
    for (size_t r = from; r < n; ++r) out[r] = exact_4bit(table, codes, n, bytes, r);
  };
  const size_t blocks_end = n / 16 * 16;
  if (blocks_end <= head) {
    exact_from(head);
    return out;
  }
  // Each entry is quantized against its own sub-table's least entry, so a row's m entries sum to
  // its distance less the sum of those least entries, over a range up to the head's farthest.
  std::vector<float> least(m, INFINITY);
  float floor = 0.0f;
  bool nan = false;
  for (size_t s = 0; s < m; ++s) {
    for (float t : table.subspan(16 * s, 16)) {
      nan |= std::isnan(t);
      least[s] = std::min(least[s], t);
    }
    floor += least[s];
  }
  const float range = dmax - floor;
  if (nan || !(range > 0.0f) || !std::isfinite(range)) {
    exact_from(head);  // nothing to quantize against, or rows no estimate can place
    return out;
  }
  std::vector<uint8_t> q(16 * m);
  const float scale = 255.0f / range;
  for (size_t i = 0; i < q.size(); ++i) {
    const float v = std::round((table[i] - least[i / 16]) * scale);
    q[i] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
  const float back = range / 255.0f;
  auto sums = &block_sums_4bit_portable;
#if defined(__x86_64__)
  if (!portable && has_ssse3()) sums = &block_sums_4bit_ssse3;
#else
  (void)portable;
#endif
  // How many estimated rows sum to each level: the k-th smallest estimate, read off these
  // counts, is at least the k-th smallest value of all rows.
  size_t at_level[256] = {};
  for (size_t b = head / 16; b < n / 16; ++b) {
    uint8_t acc[16] = {};
    sums(codes.data() + 16 * b, n, bytes, q.data(), acc);
    for (size_t j = 0; j < 16; ++j) {
      const size_t r = 16 * b + j;
      if (r >= head) {
        out[r] = static_cast<float>(acc[j]) * back + floor;
        ++at_level[acc[j]];
      }
    }
  }
  exact_from(blocks_end);
  const size_t want = std::min(n, std::max<size_t>(k, 1));
  if (blocks_end - head < want) {
    exact_from(head);
    return out;
  }
  size_t level = 0;
  for (size_t seen = at_level[0]; seen < want; seen += at_level[++level]) {
  }
  // Below the head's farthest distance (where no sum saturates) an estimate lies within `slack`
  // of its row's distance: m half steps of rounding, and one step more for the float sums. Above
  // it, an estimate is never more than `slack` above its distance. So with T at least the k-th
  // smallest value, a row estimated past T + 2 slack is farther than k rows and never returned:
  // every row estimated at or below that gets its exact distance, and the rows a search keeps
  // carry their true distances in their true order.
  const float slack = (static_cast<float>(m) / 2.0f + 1.0f) * back;
  const float bound = static_cast<float>(level) * back + floor + 2.0f * slack;
  if (!(bound < dmax)) {
    exact_from(head);
    return out;
  }
  for (size_t r = head; r < blocks_end; ++r) {
    if (out[r] <= bound) out[r] = exact_4bit(table, codes, n, bytes, r);
  }
  return out;
}

std::vector<uint8_t> transpose_codes(const arrow::FixedSizeListArray& codes) {
  std::span<const uint8_t> all = list_values<uint8_t>(codes);
  const auto b = static_cast<size_t>(codes.list_size());
  const size_t n = b == 0 ? 0 : all.size() / b;
  std::vector<uint8_t> out(n * b);
  for (size_t r = 0; r < n; ++r)
    for (size_t j = 0; j < b; ++j) out[j * n + r] = all[r * b + j];
  return out;
}

Result<ProductQuantizer> PQBuildParams::build(const arrow::Array& data) const {
  const auto* list = data.try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("PQ builder: input is not a FixedSizeList: " +
                                  data.type().to_string()));
  }
  if (list->null_count() != 0) return fail(TorvoError::index("PQ builder: input holds null vectors"));
  const auto d = static_cast<size_t>(list->list_size());
  const auto bits = static_cast<uint32_t>(num_bits);
  if (codebook) {
    // A count of bits past 32 would be cut to its low bits (2^32 + 8 read as 8): refused here
    // as the training refuses it.
    if (num_bits > 16) return fail(TorvoError::invalid_input("PQ: num_bits above 16"));
    auto book = arrow::FixedSizeListArray::make(arrow::Field("item", codebook->type(), true),
                                                static_cast<int32_t>(d), codebook);
    if (!book) return fail(TorvoError(book.error()));
    return ProductQuantizer::make(num_sub_vectors, bits, d, *book, DistanceType::kL2);
  }
  const uint64_t k = centroids_of(bits);
  const auto n = static_cast<uint64_t>(list->length());
  if (n < k) {
    return fail(TorvoError::unprocessable("Not enough rows to train PQ. Requires " +
                                          std::to_string(k) + " rows but only " +
                                          std::to_string(n) + " available"));
  }
  // Past the row count, more than 16 bits are still refused: a code is stored in at most two
  // bytes, and 2^17 or more centroids per sub-vector (2^63 and up counting none) could not be
  // trained or coded.
  if (num_bits > 16) return fail(TorvoError::invalid_input("PQ: num_bits above 16"));
  const TypeId t = list->value_type().id();
  if (t != TypeId::kFloat16 && t != TypeId::kFloat32 && t != TypeId::kFloat64) {
    return fail(TorvoError::index("PQ builder: unsupported data type: " +
                                  list->value_type().to_string()));
  }
  if (num_sub_vectors == 0 || d % num_sub_vectors != 0) {
    return fail(TorvoError::invalid_input("num_sub_vectors must divide vector dimension " +
                                          std::to_string(d) + ", but got " +
                                          std::to_string(num_sub_vectors)));
  }
  auto train = [&]<class T>(const T*) -> Result<ProductQuantizer> {
    const size_t s = d / num_sub_vectors;
    std::span<const T> all = list_values<T>(*list);
    std::vector<T> book;
    book.reserve(k * d);
    linalg::KMeansParams params;
    params.max_iters = linalg::KMeansParams::iterations(max_iters);
    params.redos = kmeans_redos;
    params.hierarchical_k = 16;
    // Every k-means run asks for a centroid graph; by default only huge centroid sets get one.
    params.centroid_graph = hnsw_centroid_graphs();
    for (size_t i = 0; i < num_sub_vectors; ++i) {
      std::vector<T> sub;
      if (n < k) {
        return fail(TorvoError::unprocessable(
            "KMeans cannot train " + std::to_string(k) + " centroids with " + std::to_string(n) +
            " vectors; choose a smaller K (< " + std::to_string(n) + ")"));
      }
      // The first k * sample_rate rows train (all of them where the product passes 64 bits);
      // k-means itself refuses a sample below k rows. Only those rows' values of sub-vector i
      // are copied, one sub-vector at a time: a split of every row's every sub-vector, to be
      // sliced, would hold the whole sample again at once however few rows train.
      const size_t rows =
          sample_rate > SIZE_MAX / k ? n : std::min<size_t>(n, k * sample_rate);
      sub.reserve(rows * s);
      for (size_t r = 0; r < rows; ++r) {
        auto v = all.subspan(r * d + i * s, s);
        sub.insert(sub.end(), v.begin(), v.end());
      }
      TRY_ASSIGN(auto wrapped, fixed_size_list_from_values<T>(sub, static_cast<int32_t>(s)));
      auto model = linalg::KMeans::new_with_params(*wrapped, k, params);
      if (!model) return fail(TorvoError(model.error()));
      std::span<const T> c = primitive_values<T>(*model->centroids);
      if (c.size() != k * s) {
        return fail(TorvoError::index("PQ builder: k-means returned " + std::to_string(c.size()) +
                                      " values for sub-vector " + std::to_string(i)));
      }
      book.insert(book.end(), c.begin(), c.end());
    }
    TRY_ASSIGN(auto wrapped, fixed_size_list_from_values<T>(book, static_cast<int32_t>(d)));
    return ProductQuantizer::make(num_sub_vectors, bits, d, wrapped, DistanceType::kL2);
  };
  switch (t) {
    case TypeId::kFloat16: return train(static_cast<const f16*>(nullptr));
    case TypeId::kFloat32: return train(static_cast<const float*>(nullptr));
    default: return train(static_cast<const double*>(nullptr));
  }
}

Result<ProductQuantizer> ProductQuantizer::from_quantizer(Quantizer quantizer) {
  if (auto* q = std::get_if<ProductQuantizer>(&quantizer)) return std::move(*q);
  return fail(TorvoError::index("Expect to be a ProductQuantizer"));
}

}  // namespace torvo::index
