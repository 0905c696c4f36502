#include "torvo/index/vector/rabitq_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"
#include "torvo/linalg/narrow.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

// Row (mod 16) held by group byte k, and its inverse.
constexpr size_t kPerm[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
constexpr size_t kInverse[16] = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};

// One row's inner product with the float table over its l code bytes (byte_at(j) gives byte j).
// Each byte's two entries are added together first, then to the sum. A float sum past the float
// range (entries near the float limits) is taken again in double: an infinite one would make the
// row's estimate infinite or NaN.
template <class ByteAt>
double table_inner_product(std::span<const float> table, size_t l, ByteAt byte_at) {
  float ip = -0.0f;
  for (size_t j = 0; j < l; ++j) {
    const uint8_t b = byte_at(j);
    ip += table[32 * j + (b & 15)] + table[32 * j + 16 + (b >> 4)];
  }
  if (std::isfinite(ip)) return ip;
  double wide = -0.0;
  for (size_t j = 0; j < l; ++j) {
    const uint8_t b = byte_at(j);
    wide += static_cast<double>(table[32 * j + (b & 15)]) + table[32 * j + 16 + (b >> 4)];
  }
  return wide;
}

class RabitEvaluator final : public DistanceEvaluator {
 public:
  RabitEvaluator(std::shared_ptr<const RabitQuantizationStorage> s, std::vector<float> table,
                 double sum, float c, float f, float scale)
      : s_(std::move(s)), table_(std::move(table)), sum_(sum), c_(c), f_(f), scale_(scale) {}
  float distance_to(uint32_t p) const override {
    if (p >= s_->vector_count()) return kNoRowDistance;
    const auto code = s_->unpack_code(p);
    return finish(p, table_inner_product(table_, code.size(), [&](size_t j) { return code[j]; }));
  }
  // Full blocks of 32 rows are summed through the table quantized to 8 bits; the tail rows
  // through the single-precision table.
  std::vector<float> distances_to_all(size_t) const override {
    const size_t n = s_->vector_count();
    std::vector<double> ip = rabitq_block_inner_products(s_->packed_codes(), n, table_);
    std::vector<float> out(n);
    for (size_t p = 0; p < n; ++p) out[p] = finish(static_cast<uint32_t>(p), ip[p]);
    return out;
  }

 private:
  // The estimate in single precision; where that leaves the float range (an inner product or a
  // query sum near the float limits) it is taken in double and held to the finite floats, so such
  // rows still rank by their estimates and none ties with the "no row" distance.
  float finish(uint32_t p, double ip) const {
    const float scale = s_->scale_factor(p), add = s_->add_factor(p);
    const float d = (((2.0f * static_cast<float>(ip) - static_cast<float>(sum_)) / f_) * scale +
                     add + c_) * scale_;
    if (std::isfinite(d)) return d;
    const double wide = (((2.0 * ip - sum_) / f_) * scale + add + c_) * scale_;
    return static_cast<float>(
        std::clamp(wide, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
  }

  std::shared_ptr<const RabitQuantizationStorage> s_;  // its codes outlive the caller's handle
  std::vector<float> table_;
  double sum_;  // the float sum, unless that overflowed
  float c_, f_;
  float scale_;  // 0.5 under cosine
};

}  // namespace

QuantizedTable quantize_rabitq_table(std::span<const float> table) {
  QuantizedTable q;
  q.values.assign(table.size(), 0);
  if (table.empty()) return q;
  // The bounds under the total order of floats: a NaN compares with nothing, so the plain order
  // would leave them to where the NaN happens to lie.
  auto key = [](float x) {
    const auto bits = std::bit_cast<int32_t>(x);
    return bits < 0 ? bits ^ INT32_MAX : bits;
  };
  const auto [lo, hi] = std::minmax_element(
      table.begin(), table.end(), [&](float a, float b) { return key(a) < key(b); });
  q.min = *lo;
  q.max = *hi;
  if (q.max == q.min) return q;
  // A NaN entry (or bound) is 0: casting NaN to a byte has no defined value.
  auto to_byte = [](double r) {
    return std::isnan(r) ? uint8_t{0} : static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
  };
  if (const float range = q.max - q.min; !std::isfinite(range) && std::isfinite(q.max) &&
                                         std::isfinite(q.min)) {
    // Finite bounds near the float limits, whose range overflows a float (and would make every
    // entry 0): the range and the entries are taken in double.
    const double scale = 255.0 / (static_cast<double>(q.max) - q.min);
    for (size_t i = 0; i < table.size(); ++i) {
      q.values[i] = to_byte(std::round((static_cast<double>(table[i]) - q.min) * scale));
    }
    return q;
  }
  const float scale = 255.0f / (q.max - q.min);
  for (size_t i = 0; i < table.size(); ++i) {
    q.values[i] = to_byte(std::round((table[i] - q.min) * scale));
  }
  return q;
}

namespace {

// Sums of one block's 8-bit table entries: rows 0..31 into acc. Integer sums, so every path
// gives the same result.
void block_sums_portable(const uint8_t* block, size_t l, const uint8_t* qt, uint32_t* acc) {
  for (size_t j = 0; j < l; ++j) {
    const uint8_t* g = block + j * 32;
    const uint8_t* lo_t = qt + 32 * j;
    const uint8_t* hi_t = lo_t + 16;
    for (size_t k = 0; k < 16; ++k) {
      const size_t r = kPerm[k];
      acc[r] += lo_t[g[k] & 15] + hi_t[g[16 + k] & 15];
      acc[r + 16] += lo_t[g[k] >> 4] + hi_t[g[16 + k] >> 4];
    }
  }
}

#if defined(__x86_64__)
// One shuffle looks up 32 half-bytes: lane 0 the low-nibble table, lane 1 the high-nibble one.
// 16-bit sums take at most 510 per code byte, so they are widened every 128 bytes.
__attribute__((target("avx2"))) void block_sums_avx2(const uint8_t* block, size_t l,
                                                     const uint8_t* qt, uint32_t* acc) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  uint32_t out_a[16] = {}, out_b[16] = {};
  for (size_t j0 = 0; j0 < l; j0 += 128) {
    __m256i sum_a = _mm256_setzero_si256(), sum_b = _mm256_setzero_si256();
    const size_t j1 = std::min(l, j0 + 128);
    for (size_t j = j0; j < j1; ++j) {
      const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + j * 32));
      const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qt + 32 * j));
      const __m256i lo = _mm256_shuffle_epi8(t, _mm256_and_si256(g, mask));
      const __m256i hi = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(g, 4), mask));
      sum_a = _mm256_add_epi16(sum_a, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(lo)));
      sum_a = _mm256_add_epi16(sum_a, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(lo, 1)));
      sum_b = _mm256_add_epi16(sum_b, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(hi)));
      sum_b = _mm256_add_epi16(sum_b, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(hi, 1)));
    }
    alignas(32) uint16_t a[16], b[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), sum_a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), sum_b);
    for (size_t k = 0; k < 16; ++k) {
      out_a[k] += a[k];
      out_b[k] += b[k];
    }
  }
  for (size_t k = 0; k < 16; ++k) {
    acc[kPerm[k]] += out_a[k];
    acc[kPerm[k] + 16] += out_b[k];
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

std::vector<double> rabitq_block_inner_products(std::span<const uint8_t> packed, size_t n,
                                                std::span<const float> table, bool portable) {
  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  const size_t l = packed.size() / n;
  const size_t n32 = n / 32 * 32;
  const QuantizedTable q = quantize_rabitq_table(table);
  const float step = (q.max - q.min) / 255.0f;
  // Every row's sum starts from the table minimum once per looked-up entry: 2 per code byte.
  const float base = static_cast<float>(table.size() / 16) * q.min;
  // The same in double, for rows whose float sum leaves the float range.
  const double wide_step = (static_cast<double>(q.max) - q.min) / 255.0;
  const double wide_base = static_cast<double>(table.size() / 16) * q.min;
  auto sums = &block_sums_portable;
#if defined(__x86_64__)
  if (!portable && has_avx2()) sums = &block_sums_avx2;
#else
  (void)portable;
#endif
  for (size_t b = 0; b < n32 / 32; ++b) {
    // 32-bit totals: past 128 code bytes a saturating 16-bit sum would clamp the nearest rows.
    uint32_t acc[32] = {};
    sums(packed.data() + b * 32 * l, l, q.values.data(), acc);
    for (size_t r = 0; r < 32; ++r) {
      const float ip = static_cast<float>(acc[r]) * step + base;
      out[b * 32 + r] =
          std::isfinite(ip) ? ip : static_cast<double>(acc[r]) * wide_step + wide_base;
    }
  }
  const size_t rest = n - n32;
  const uint8_t* tail = packed.data() + n32 * l;
  for (size_t t = 0; t < rest; ++t) {
    out[n32 + t] = table_inner_product(table, l, [&](size_t j) { return tail[j * rest + t]; });
  }
  return out;
}

Result<std::shared_ptr<const RabitQuantizationStorage>> RabitQuantizationStorage::try_from_batch(
    const arrow::RecordBatch& batch, RabitQuantizer quantizer, DistanceType distance_type) {
  auto ids = batch.column_by_name("_rowid");
  auto codes = batch.column_by_name("_rabit_codes");
  auto add = batch.column_by_name("__add_factors");
  auto scale = batch.column_by_name("__scale_factors");
  for (auto [col, name] : {std::pair{ids, "_rowid"}, std::pair{codes, "_rabit_codes"},
                           std::pair{add, "__add_factors"}, std::pair{scale, "__scale_factors"}}) {
    if (!col) return fail(TorvoError::schema(std::string("column ") + name + " not found"));
  }
  const auto* list = codes->try_as<arrow::FixedSizeListArray>();
  const size_t l = quantizer.effective_code_dim() / 8;
  if (ids->type_id() != TypeId::kUInt64 || list == nullptr ||
      list->value_type().id() != TypeId::kUInt8 || static_cast<size_t>(list->list_size()) != l ||
      add->type_id() != TypeId::kFloat32 || scale->type_id() != TypeId::kFloat32 || l == 0) {
    return fail(TorvoError::index("RaBitQ storage: columns of the wrong type or code length"));
  }
  std::shared_ptr<RabitQuantizationStorage> s(new RabitQuantizationStorage());
  s->batch_ = batch;
  if (!quantizer.packed) {
    TRY_ASSIGN(auto packed, pack_rabitq_codes(*list));
    auto replaced = torvo::arrow_ext::batch_replace_column_by_name(batch, "_rabit_codes", packed);
    if (!replaced) return fail(TorvoError(replaced.error()));
    s->batch_ = *replaced;
  }
  quantizer.packed = true;
  s->rq_ = std::move(quantizer);
  s->distance_type_ = distance_type;
  s->row_ids_ = std::static_pointer_cast<const arrow::UInt64Array>(ids);
  s->codes_ = std::static_pointer_cast<const arrow::FixedSizeListArray>(
      s->batch_.column_by_name("_rabit_codes"));
  s->add_ = std::static_pointer_cast<const arrow::Float32Array>(add);
  s->scale_ = std::static_pointer_cast<const arrow::Float32Array>(scale);
  if (list_values<uint8_t>(*s->codes_).size() != static_cast<size_t>(ids->length()) * l ||
      add->length() != ids->length() || scale->length() != ids->length()) {
    return fail(TorvoError::index("RaBitQ storage: columns of different lengths"));
  }
  return s;
}

std::vector<uint64_t> RabitQuantizationStorage::all_row_ids() const {
  auto v = row_ids_->values();
  return {v.begin(), v.end()};
}

Result<std::shared_ptr<const RabitQuantizationStorage>> RabitQuantizationStorage::remap(
    const RowIdMapping& mapping) const {
  const size_t n = vector_count();
  const size_t l = static_cast<size_t>(codes_->list_size());
  std::vector<uint32_t> kept;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> bytes;
  for (size_t p = 0; p < n; ++p) {
    uint64_t id = row_ids_->value(p);
    if (auto it = mapping.find(id); it != mapping.end()) {
      if (!it->second) continue;
      id = *it->second;
    }
    kept.push_back(static_cast<uint32_t>(p));
    ids.push_back(id);
    auto code = unpack_code(static_cast<uint32_t>(p));
    bytes.insert(bytes.end(), code.begin(), code.end());
  }
  auto arrow_fail = [](const auto& e) { return fail(TorvoError(e)); };
  auto rows = fixed_size_list_from_values<uint8_t>(bytes, static_cast<int32_t>(l));
  if (!rows) return arrow_fail(rows.error());
  TRY_ASSIGN(auto packed, pack_rabitq_codes(**rows));
  auto taken = torvo::arrow_ext::batch_take(batch_, *arrow::UInt32Array::from_values(kept));
  if (!taken) return arrow_fail(taken.error());
  auto with_ids = torvo::arrow_ext::batch_replace_column_by_name(
      *taken, "_rowid", arrow::UInt64Array::from_values(ids));
  if (!with_ids) return arrow_fail(with_ids.error());
  auto with_codes = torvo::arrow_ext::batch_replace_column_by_name(*with_ids, "_rabit_codes", packed);
  if (!with_codes) return arrow_fail(with_codes.error());
  // The quantizer says packed, so the new batch's codes are taken as they are.
  return try_from_batch(*with_codes, rq_, distance_type_);
}

std::span<const uint8_t> RabitQuantizationStorage::packed_codes() const {
  return list_values<uint8_t>(*codes_);
}

std::vector<uint8_t> RabitQuantizationStorage::unpack_code(uint32_t p) const {
  const size_t l = static_cast<size_t>(codes_->list_size());
  const size_t n = static_cast<size_t>(codes_->length());
  std::span<const uint8_t> bytes = list_values<uint8_t>(*codes_);
  std::vector<uint8_t> out(l);
  const size_t n32 = n / 32 * 32;
  if (p < n32) {
    const size_t b = p / 32, i = p % 32, k = kInverse[i % 16];
    for (size_t j = 0; j < l; ++j) {
      const uint8_t* g = bytes.data() + b * 32 * l + j * 32;
      out[j] = i < 16 ? static_cast<uint8_t>(((g[16 + k] & 0x0F) << 4) | (g[k] & 0x0F))
                      : static_cast<uint8_t>((g[16 + k] & 0xF0) | (g[k] >> 4));
    }
  } else {
    const size_t t = p - n32, rest = n - n32;
    for (size_t j = 0; j < l; ++j) out[j] = bytes[n32 * l + j * rest + t];
  }
  return out;
}

Result<std::unique_ptr<DistanceEvaluator>> RabitQuantizationStorage::dist_calculator_for_query(
    const arrow::Array& query, std::optional<float> dist_q_c) const {
  const size_t c = rq_.effective_code_dim();
  std::vector<float> q;
  switch (query.type_id()) {
    case TypeId::kFloat16:
      for (auto h : primitive_values<linalg::f16>(query)) q.push_back(h.to_float());
      break;
    case TypeId::kFloat32: {
      auto v = primitive_values<float>(query);
      q.assign(v.begin(), v.end());
      break;
    }
    case TypeId::kFloat64:
      for (double d : primitive_values<double>(query)) q.push_back(linalg::narrow_to_float(d));
      break;
    default:
      return fail(TorvoError::not_supported("not implemented: RabitQ does not support data type: " +
                                            query.type().to_string()));
  }
  // A query longer than the vectors coded would be cut to their length and answered as if it
  // were another query.
  if (q.size() > rq_.dim()) {
    return fail(TorvoError::invalid_input(
        fmt::format("RabitQ query of {} values is longer than the {}-value vectors it codes",
                    q.size(), rq_.dim())));
  }
  // The query is rotated in single precision whatever its element type or the matrix's: the
  // estimate is a single-precision sum anyway, so a double-precision product would not change it
  // beyond its own rounding.
  if (rq_.rotation_type == RabitRotationType::kMatrix && rq_.rotate_mat) {
    const auto& mt = rq_.rotate_mat->value_type();
    if (mt.id() != TypeId::kFloat16 && mt.id() != TypeId::kFloat32 &&
        mt.id() != TypeId::kFloat64) {
      return fail(TorvoError::not_supported(
          "not implemented: RabitQ does not support data type: " + mt.to_string()));
    }
  }
  std::vector<float> y(c, 0.0f);
  TRY(rq_.rotate_one(q, y));
  std::vector<float> table(c / 4 * 16);
  for (size_t g = 0; g < c / 4; ++g) {
    for (size_t k = 0; k < 16; ++k) {
      float s = 0.0f;
      for (int bit = 3; bit >= 0; --bit) {
        if (k & (1u << bit)) s += y[4 * g + static_cast<size_t>(bit)];
      }
      table[16 * g + k] = s;
    }
  }
  float narrow_sum = -0.0f;
  for (float v : y) narrow_sum += v;
  double sum = narrow_sum;
  if (!std::isfinite(narrow_sum)) {
    // Components near the float limits: their sum is taken in double, as the inner products are.
    sum = -0.0;
    for (float v : y) sum += v;
  }
  float shift;
  switch (distance_type_) {
    // Cosine codes are those of unit vectors coded by their squared distances (as L2); halved,
    // that is 1 - cos.
    case DistanceType::kL2:
    case DistanceType::kCosine: shift = dist_q_c.value_or(0.0f); break;
    case DistanceType::kDot: shift = dist_q_c.value_or(0.0f) - 1.0f; break;
    default:
      return fail(TorvoError::not_supported("not implemented: RabitQ does not support distance type: " +
                                            std::string(linalg::to_string(distance_type_))));
  }
  // The norm factor is the code length's, sqrt(num_bits x the coded vectors' dimension): every
  // code bit stands for +-1/sqrt(code length) of a rotated vector, whatever the query holds. A
  // query's own length gives the same for a query of the vectors' length, and would scale the
  // estimates of a shorter one (answered as if zero-padded) by a factor no vector was coded with.
  const float f = std::sqrt(static_cast<float>(rq_.num_bits) * static_cast<float>(rq_.dim()));
  TRY_ASSIGN(auto self, shared_self<RabitQuantizationStorage>());
  return std::make_unique<RabitEvaluator>(std::move(self), std::move(table), sum, shift, f,
                                          distance_type_ == DistanceType::kCosine ? 0.5f : 1.0f);
}

Result<std::unique_ptr<DistanceEvaluator>> RabitQuantizationStorage::dist_calculator_from_id(
    uint32_t) const {
  return fail(TorvoError::not_supported(
      "not implemented: RabitQ does not support dist_calculator_from_id"));
}

}  // namespace torvo::index
