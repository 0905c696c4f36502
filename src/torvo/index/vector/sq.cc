#include "torvo/index/vector/sq.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "torvo/index/vector/transform.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

double widen(linalg::f16 v) { return v.to_double(); }
double widen(float v) { return v; }
double widen(double v) { return v; }

// A code sum times the scale, as the float the search ranks by, held to the finite floats: bounds
// near the float limits make distances past them, and an infinite one would tie with the "no row"
// distance. A zero sum (the query's own codes) is 0 whatever the scale: bounds of doubles past
// 1e154 make even the scale infinite, and 0 times that is NaN.
float finite_distance(double sum, double scale) {
  if (sum == 0.0) return 0.0f;
  return static_cast<float>(std::clamp(sum * scale, -static_cast<double>(FLT_MAX),
                                       static_cast<double>(FLT_MAX)));
}

// Integer sums over the shared length, scaled once at the end. 64-bit sums: each term is up to
// 255^2, so a 32-bit sum wraps from 66,052 dimensions and ranks far rows as near.
float code_distance(DistanceType type, std::span<const uint8_t> a, std::span<const uint8_t> b,
                    double scale) {
  const size_t n = std::min(a.size(), b.size());
  uint64_t s = 0;
  if (type == DistanceType::kDot) {
    for (size_t i = 0; i < n; ++i) s += static_cast<uint64_t>(a[i]) * b[i];
    return finite_distance(1.0 - static_cast<double>(s), scale);
  }
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
    s += static_cast<uint64_t>(d * d);
  }
  return finite_distance(static_cast<double>(s), scale);
}

class SQEvaluator final : public DistanceEvaluator {
 public:
  SQEvaluator(std::shared_ptr<const ScalarQuantizationStorage> storage, std::vector<uint8_t> query,
              double scale)
      : storage_(std::move(storage)), query_(std::move(query)), scale_(scale) {}
  float distance_to(uint32_t p) const override {
    if (p >= storage_->vector_count()) return kNoRowDistance;
    return code_distance(storage_->distance_type(), query_, storage_->codes_of(p), scale_);
  }
  // Chunk by chunk, row after row: no position is looked up.
  std::vector<float> distances_to_all(size_t) const override {
    std::vector<float> out;
    out.reserve(storage_->vector_count());
    const auto& chunks = storage_->chunks();
    const auto& offsets = storage_->offsets();
    for (size_t i = 0; i < chunks.size(); ++i) {
      const SQStorageChunk& chunk = chunks[i];
      for (uint64_t r = 0; r < offsets[i + 1] - offsets[i]; ++r) {
        out.push_back(code_distance(storage_->distance_type(), query_,
                                    chunk.sq_codes.subspan(r * chunk.dim, chunk.dim), scale_));
      }
    }
    return out;
  }
  void prefetch_vector(uint32_t p) const override {
    const std::span<const uint8_t> code = storage_->codes_of(p);
    for (size_t off = 0; off < code.size(); off += 64) __builtin_prefetch(code.data() + off);
  }

 private:
  std::shared_ptr<const ScalarQuantizationStorage> storage_;  // its codes outlive the handle
  std::vector<uint8_t> query_;
  double scale_;
};

}  // namespace

template <class T>
std::vector<uint8_t> scale_to_u8(std::span<const T> values, double lo, double hi) {
  std::vector<uint8_t> out(values.size(), 0);
  if (lo == hi) return out;
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = (widen(values[i]) - lo) * 255.0 / (hi - lo);
    out[i] = std::isnan(v) ? 0 : static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return out;
}
template std::vector<uint8_t> scale_to_u8<linalg::f16>(std::span<const linalg::f16>, double, double);
template std::vector<uint8_t> scale_to_u8<float>(std::span<const float>, double, double);
template std::vector<uint8_t> scale_to_u8<double>(std::span<const double>, double, double);

// Nullable for the reasons given at ProductQuantizer::code_field: it is the stored field too.
arrow::Field sq_code_field(size_t dim) {
  return arrow::Field("__sq_code",
                      arrow::DataType::fixed_size_list(
                          arrow::Field("item", arrow::DataType::uint8(), true),
                          static_cast<int32_t>(dim)),
                      true);
}

Result<ScalarQuantizer> ScalarQuantizer::build(const arrow::Array& data, uint16_t num_bits) {
  const auto* list = data.try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("SQ builder: input is not a FixedSizeList: " +
                                  data.type().to_string()));
  }
  ScalarQuantizer q;
  q.dim = static_cast<size_t>(list->list_size());
  q.num_bits = num_bits;
  q.lo = DBL_MAX;
  q.hi = -DBL_MAX;
  auto scan = [&]<class T>(std::span<const T> values) {
    for (T v : values) {
      const double x = widen(v);
      // An infinite bound would scale every finite value to the same code, as no bound would.
      if (!std::isfinite(x)) continue;
      q.lo = std::min(q.lo, x);
      q.hi = std::max(q.hi, x);
    }
  };
  switch (list->value_type().id()) {
    case TypeId::kFloat16: scan(list_values<linalg::f16>(*list)); break;
    case TypeId::kFloat32: scan(list_values<float>(*list)); break;
    case TypeId::kFloat64: scan(list_values<double>(*list)); break;
    default:
      return fail(TorvoError::index("SQ builder: unsupported data type: " +
                                    list->value_type().to_string()));
  }
  // Without one finite value the bounds stay crossed, and every vector would get the same codes.
  if (q.lo > q.hi) {
    return fail(TorvoError::unprocessable("SQ builder: no finite training values among " +
                                          std::to_string(list->length()) + " vectors"));
  }
  return q;
}

Result<std::shared_ptr<const arrow::FixedSizeListArray>> ScalarQuantizer::transform(
    const arrow::Array& data) const {
  const auto* list = data.try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("Expect to be a FixedSizeList<float> vector array, got: " +
                                  data.type().to_string()));
  }
  // Codes of another width than the quantizer's would be stored as if they were its own.
  if (static_cast<size_t>(list->list_size()) != dim) {
    return fail(TorvoError::index("SQ: vectors of dimension " + std::to_string(list->list_size()) +
                                  " do not fit a quantizer of dimension " + std::to_string(dim)));
  }
  // The element type is the vectors' own, not one the quantizer was trained on: the quantizer
  // (and its stored record) keeps only its bounds, and wider values under the same bounds get
  // the codes their narrower forms would, up to rounding. An index's chain only ever hands in its
  // own column's vectors.
  std::vector<uint8_t> codes;
  switch (list->value_type().id()) {
    case TypeId::kFloat16: codes = scale_to_u8(list_values<linalg::f16>(*list), lo, hi); break;
    case TypeId::kFloat32: codes = scale_to_u8(list_values<float>(*list), lo, hi); break;
    case TypeId::kFloat64: codes = scale_to_u8(list_values<double>(*list), lo, hi); break;
    default:
      return fail(TorvoError::index("Expect to be a float vector array, got: " +
                                    list->value_type().to_string()));
  }
  TRY_ASSIGN(auto out, fixed_size_list_from_values<uint8_t>(codes, list->list_size()));
  return out;
}

Result<std::shared_ptr<const ScalarQuantizationStorage>>
ScalarQuantizationStorage::try_from_batches(
    const std::vector<arrow::RecordBatch>& batches, const ScalarQuantizer& quantizer,
    DistanceType distance_type, const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  // Codes have no Hamming distance: the storage is refused when it is built, with the text a
  // distance would stop with, instead of letting a later search end the process.
  if (distance_type == DistanceType::kHamming) {
    return fail(TorvoError::invalid_input(
        "We should not reach here: sq distance can only be L2 or Dot"));
  }
  std::shared_ptr<ScalarQuantizationStorage> s(new ScalarQuantizationStorage());
  s->quantizer_ = quantizer;
  s->distance_type_ = distance_type;
  for (const auto& input : batches) {
    TRY_ASSIGN(arrow::RecordBatch batch, remap_row_ids(input, frag_reuse.get()));
    auto ids = batch.column_by_name("_rowid");
    if (!ids) return fail(TorvoError::index("Row ID column not found in the batch"));
    auto codes = batch.column_by_name("__sq_code");
    if (!codes) return fail(TorvoError::index("SQ code column not found in the batch"));
    const auto* list = codes->try_as<arrow::FixedSizeListArray>();
    if (list != nullptr && list->value_type().id() != arrow::TypeId::kUInt8) {
      return fail(TorvoError::index("SQ code column is not FixedSizeList<u8>"));
    }
    // Codes of another width than the stored dimension are refused rather than compared on
    // their shared length: they cannot belong to this index's vectors.
    if (ids->type_id() != arrow::TypeId::kUInt64 || list == nullptr ||
        static_cast<size_t>(list->list_size()) != quantizer.dim) {
      return fail(TorvoError::index("SQ storage: expected _rowid UInt64 and __sq_code of " +
                                    std::to_string(quantizer.dim) + " bytes"));
    }
    SQStorageChunk chunk;
    chunk.dim = quantizer.dim;
    chunk.row_ids = std::static_pointer_cast<const arrow::UInt64Array>(ids);
    chunk.sq_codes = list_values<uint8_t>(*list);
    chunk.batch = batch;
    if (chunk.sq_codes.size() != static_cast<size_t>(batch.num_rows()) * quantizer.dim) {
      return fail(TorvoError::index("SQ storage: codes do not cover every row"));
    }
    s->offsets_.push_back(s->offsets_.back() + static_cast<uint64_t>(batch.num_rows()));
    s->chunks_.push_back(std::move(chunk));
  }
  return s;
}

// In double: the range of finite float bounds reaches 2^129, whose square overflows a float (and
// an infinite scale makes the query's own row NaN).
double ScalarQuantizationStorage::distance_scale() const {
  const double range = quantizer_.hi - quantizer_.lo;
  // Cosine codes are those of unit vectors, whose squared distance is 2 (1 - cos): halved, it is
  // the 1 - cos that the exact search and the other storages report.
  const double half = distance_type_ == DistanceType::kCosine ? 0.5 : 1.0;
  return range * range / 65025.0 * half;
}

std::pair<uint64_t, const SQStorageChunk*> ScalarQuantizationStorage::chunk_for_id(
    uint64_t position) const {
  if (position >= vector_count()) return {vector_count(), nullptr};
  // Last chunk whose start is not past the position (empty chunks share a start and are skipped).
  auto it = std::upper_bound(offsets_.begin(), offsets_.end() - 1, position);
  const size_t i = static_cast<size_t>(it - offsets_.begin()) - 1;
  return {offsets_[i], &chunks_[i]};
}

std::span<const uint8_t> ScalarQuantizationStorage::codes_of(uint64_t position) const {
  if (position >= vector_count()) return {};
  auto [offset, chunk] = chunk_for_id(position);
  return chunk->sq_codes.subspan((position - offset) * chunk->dim, chunk->dim);
}

uint64_t ScalarQuantizationStorage::row_id_at(uint32_t position) const {
  if (position >= vector_count()) return UINT64_MAX;  // callers pass stored positions only
  auto [offset, chunk] = chunk_for_id(position);
  return chunk->row_ids->value(static_cast<int64_t>(position - offset));
}

std::vector<uint64_t> ScalarQuantizationStorage::all_row_ids() const {
  std::vector<uint64_t> out;
  out.reserve(vector_count());
  for (const auto& c : chunks_) {
    auto v = c.row_ids->values();
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

Result<std::unique_ptr<DistanceEvaluator>> ScalarQuantizationStorage::dist_calculator_for_query(
    const arrow::Array& query, std::optional<float>) const {
  std::vector<uint8_t> codes;
  switch (query.type_id()) {
    case TypeId::kFloat16:
      codes = scale_to_u8(primitive_values<linalg::f16>(query), quantizer_.lo, quantizer_.hi);
      break;
    case TypeId::kFloat32:
      codes = scale_to_u8(primitive_values<float>(query), quantizer_.lo, quantizer_.hi);
      break;
    case TypeId::kFloat64:
      codes = scale_to_u8(primitive_values<double>(query), quantizer_.lo, quantizer_.hi);
      break;
    default:
      return fail(TorvoError::index("Unsupported data type for ScalarQuantizationStorage"));
  }
  TRY_ASSIGN(auto self, shared_self<ScalarQuantizationStorage>());
  return std::make_unique<SQEvaluator>(std::move(self), std::move(codes), distance_scale());
}

Result<std::unique_ptr<DistanceEvaluator>> ScalarQuantizationStorage::dist_calculator_from_id(
    uint32_t position) const {
  if (position >= vector_count()) {
    return fail(TorvoError::index("position " + std::to_string(position) + " out of range"));
  }
  auto row = codes_of(position);
  TRY_ASSIGN(auto self, shared_self<ScalarQuantizationStorage>());
  return std::make_unique<SQEvaluator>(
      std::move(self), std::vector<uint8_t>(row.begin(), row.end()), distance_scale());
}

Result<ScalarQuantizer> ScalarQuantizer::from_quantizer(Quantizer quantizer) {
  if (auto* q = std::get_if<ScalarQuantizer>(&quantizer)) return *q;
  return fail(TorvoError::index("Expect to be a ScalarQuantizer"));
}

}  // namespace torvo::index
