#include "torvo/index/vector/rabitq_storage.h"

#include <cmath>

#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

// Group index k holding row i mod 16 in the packed order 0, 8, 1, 9, ...
constexpr size_t kInverse[16] = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};

class RabitEvaluator final : public DistanceEvaluator {
 public:
  RabitEvaluator(const RabitQuantizationStorage& s, std::vector<float> table, float sum, float c,
                 float f)
      : s_(s), table_(std::move(table)), sum_(sum), c_(c), f_(f) {}
  float distance_to(uint32_t p) const override {
    const auto code = s_.unpack_code(p);
    float ip = 0.0f;
    for (size_t j = 0; j < code.size(); ++j) {
      ip += table_[32 * j + (code[j] & 15)];
      ip += table_[32 * j + 16 + (code[j] >> 4)];
    }
    return ((2.0f * ip - sum_) / f_) * s_.scale_factor(p) + s_.add_factor(p) + c_;
  }
  std::vector<float> distances_to_all(size_t) const override {
    std::vector<float> out(s_.vector_count());
    for (size_t p = 0; p < out.size(); ++p) out[p] = distance_to(static_cast<uint32_t>(p));
    return out;
  }

 private:
  const RabitQuantizationStorage& s_;
  std::vector<float> table_;
  float sum_, c_, f_;
};

}  // namespace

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
      for (double d : primitive_values<double>(query)) q.push_back(static_cast<float>(d));
      break;
    default:
      return fail(TorvoError::not_supported("not implemented: RabitQ does not support data type: " +
                                            query.type().to_string()));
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
  float sum = -0.0f;
  for (float v : y) sum += v;
  float shift;
  switch (distance_type_) {
    case DistanceType::kL2: shift = dist_q_c.value_or(0.0f); break;
    case DistanceType::kCosine:
    case DistanceType::kDot: shift = dist_q_c.value_or(0.0f) - 1.0f; break;
    default:
      return fail(TorvoError::not_supported("not implemented: RabitQ does not support distance type: " +
                                            std::string(linalg::to_string(distance_type_))));
  }
  const float f = std::sqrt(static_cast<float>(rq_.num_bits) * static_cast<float>(rq_.dim()));
  return std::make_unique<RabitEvaluator>(*this, std::move(table), sum, shift, f);
}

Result<std::unique_ptr<DistanceEvaluator>> RabitQuantizationStorage::dist_calculator_from_id(
    uint32_t) const {
  return fail(TorvoError::not_supported("RaBitQ storage cannot evaluate from a stored row"));
}

}  // namespace torvo::index
