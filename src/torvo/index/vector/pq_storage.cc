#include "torvo/index/vector/pq_storage.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

class PqEvaluator final : public DistanceEvaluator {
 public:
  PqEvaluator(std::shared_ptr<const ProductQuantizationStorage> s, std::vector<float> table,
              float offset, float scale)
      : s_(std::move(s)), table_(std::move(table)), offset_(offset), scale_(scale) {}

  float distance_to(uint32_t row) const override {
    const auto& pq = s_->quantizer();
    const size_t n = s_->vector_count(), bytes = pq.num_sub_vectors * pq.num_bits / 8;
    // A row the storage does not hold is farther than every row (not the -0 of an empty sum, which
    // would rank it first): a stray position is never offered as the nearest, nor read past the
    // codes.
    if (row >= n) return kNoRowDistance;
    const uint8_t* codes = s_->codes().data();
    float sum = -0.0f;  // the first term as it is: a sum of -0 entries stays -0
    if (pq.num_bits == 8) {
      for (size_t j = 0; j < bytes; ++j) sum += table_[j * 256 + codes[j * n + row]];
    } else {
      // A byte's two entries are added together first, then to the sum: the scan of all rows
      // sums them so too, and the two paths must rank ties alike.
      for (size_t j = 0; j < bytes; ++j) {
        const uint8_t b = codes[j * n + row];
        sum += table_[(2 * j) * 16 + (b & 15)] + table_[(2 * j + 1) * 16 + (b >> 4)];
      }
    }
    // The same offset and scale as the scan of all rows (a cosine distance halved there too):
    // a row's distance must not depend on whether a prefilter sent the search row by row.
    return (sum - offset_) * scale_;
  }
  std::vector<float> distances_to_all(size_t keep) const override {
    const auto& pq = s_->quantizer();
    auto all = compute_pq_distance(table_, pq.num_bits, pq.num_sub_vectors, s_->codes(), keep);
    std::vector<float> out = all ? std::move(*all) : std::vector<float>(s_->vector_count(), NAN);
    for (float& d : out) d = (d - offset_) * scale_;
    return out;
  }

 private:
  std::shared_ptr<const ProductQuantizationStorage> s_;  // its codes outlive the caller's handle
  std::vector<float> table_;
  // Dot tables sum m terms of 1 - q.c: subtract m - 1 to get 1 - q.x. Split L2 tables leave
  // out |q - c|^2: subtracting its negative adds it.
  float offset_;
  float scale_;   // 0.5 under cosine: unit vectors' squared distance is 2 (1 - cos)
};

// out = a + b, four lanes at a time (the table is a multiple of 256 entries).
void add_tables(const float* a, const float* b, float* out, size_t n) {
  size_t i = 0;
#if defined(__x86_64__)
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
#endif
  for (; i < n; ++i) out[i] = a[i] + b[i];
}

}  // namespace

Result<std::shared_ptr<const ProductQuantizationStorage>>
ProductQuantizationStorage::try_from_batch(
    const arrow::RecordBatch& input, ProductQuantizer quantizer, DistanceType distance_type,
    const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  // The row ids are remapped first, so with a fragment-reuse index a row-id column of another
  // type is refused by the remap, in its words, before the storage's own check meets it.
  TRY_ASSIGN(arrow::RecordBatch batch, remap_row_ids(input, frag_reuse.get()));
  return make(std::move(batch), std::move(quantizer), distance_type, false);
}

Result<std::shared_ptr<const ProductQuantizationStorage>> ProductQuantizationStorage::make(
    arrow::RecordBatch batch, ProductQuantizer quantizer, DistanceType distance_type,
    bool column_major) {
  // A missing row-id column is named as such however many other columns the batch holds: the
  // column lookup's error would list the batch's fields but not say which store column failed.
  const std::optional<int> id_at = batch.schema()->find_index("_rowid");
  if (!id_at) return fail(TorvoError::index("Row ID column not found from PQ storage"));
  if (batch.column(*id_at)->type_id() != TypeId::kUInt64) {
    return fail(TorvoError::index("Row ID column is not of type UInt64"));
  }
  TRY_ASSIGN(const int code_at, batch.schema()->index_of("__pq_code"));
  // The storage holds its two columns only, as the partition file stores them.
  if (batch.num_columns() != 2) {
    TRY_ASSIGN(batch, batch.project({*id_at, code_at}));
  }
  const auto* id_array = batch.column_by_name("_rowid")->try_as<arrow::UInt64Array>();
  auto codes = batch.column_by_name("__pq_code");
  const auto* list = codes->try_as<arrow::FixedSizeListArray>();
  const size_t bytes = quantizer.num_sub_vectors * quantizer.num_bits / 8;
  if (list == nullptr || list->value_type().id() != TypeId::kUInt8 ||
      static_cast<size_t>(list->list_size()) != bytes) {
    return fail(TorvoError::index("PQ storage: expected _rowid UInt64 and __pq_code of " +
                                  std::to_string(bytes) + " bytes"));
  }
  // Codes have no Hamming table: such a storage could answer no query nor compare two rows, so it
  // is refused here, once, rather than by every evaluator asked of it.
  if (distance_type == DistanceType::kHamming) {
    return fail(TorvoError::not_supported("not implemented: DistanceType is not supported: " +
                                          std::string(linalg::debug_name(distance_type))));
  }
  if (list_values<uint8_t>(*list).size() != static_cast<size_t>(list->length()) * bytes) {
    return fail(TorvoError::index("PQ storage: codes do not cover every row"));
  }
  std::shared_ptr<ProductQuantizationStorage> s(new ProductQuantizationStorage());
  s->distance_type_ = distance_type == DistanceType::kCosine ? DistanceType::kL2 : distance_type;
  s->cosine_ = distance_type == DistanceType::kCosine;
  s->pq_ = std::move(quantizer);
  s->row_ids_ = id_array->values();
  if (column_major) {
    s->codes_ = list_values<uint8_t>(*list);
  } else {
    s->own_codes_ = transpose_codes(*list);
    s->codes_ = s->own_codes_;
  }
  s->batch_ = std::move(batch);
  s->code_bytes_ = bytes;
  return s;
}

Result<std::shared_ptr<const ProductQuantizationStorage>>
ProductQuantizationStorage::try_from_batch(
    const arrow::RecordBatch& batch, const ProductQuantizationMetadata& metadata,
    DistanceType distance_type, const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  // All this storage reads is what the builds write: codes of 4 or 8 bits (two codes a byte, or
  // one), an even sub-vector count for 4 bits, and sub-vectors that together cover the whole
  // vector. Codes of another width could not be found in their bytes, and with a dimension the
  // sub-vectors do not divide the last components would be left out of every distance, ranking
  // rows by part of their vectors. Every build refuses such parameters before it writes a byte,
  // so a record of them comes from elsewhere: it is refused here, when it is opened, rather than
  // answering queries with wrong distances later. The width is refused in the words of the
  // distance tables, which meet it first otherwise.
  if (metadata.nbits != 4 && metadata.nbits != 8) {
    return fail(TorvoError::index("Unsupported number of bits: " + std::to_string(metadata.nbits)));
  }
  if (metadata.num_sub_vectors == 0 || metadata.dimension % metadata.num_sub_vectors != 0 ||
      (metadata.nbits == 4 && metadata.num_sub_vectors % 2 != 0)) {
    return fail(TorvoError::index("PQ metadata: " + std::to_string(metadata.nbits) + " bits, " +
                                  std::to_string(metadata.num_sub_vectors) +
                                  " sub-vectors and dimension " +
                                  std::to_string(metadata.dimension) + " do not fit together"));
  }
  TRY_ASSIGN(FslRef codebook, metadata.resolve_codebook());
  // A cosine index quantizes normalised vectors, whose codes are assigned by l2.
  const DistanceType code_distance =
      distance_type == DistanceType::kCosine ? DistanceType::kL2 : distance_type;
  TRY_ASSIGN(ProductQuantizer pq,
             ProductQuantizer::make(metadata.num_sub_vectors, metadata.nbits, metadata.dimension,
                                    std::move(codebook), code_distance));
  if (!metadata.transposed) return try_from_batch(batch, std::move(pq), distance_type, frag_reuse);
  // Stored column-major, as the scorer reads them: shared as they are. A fragment-reuse index
  // may drop rows, which a column-major matrix cannot lose by taking rows of its batch: those
  // codes are turned back into rows first, so that one path drops and transposes them.
  if (!frag_reuse) return make(batch, std::move(pq), distance_type, true);
  auto codes = batch.column_by_name("__pq_code");
  const auto* list = codes ? codes->try_as<arrow::FixedSizeListArray>() : nullptr;
  if (list == nullptr || list->value_type().id() != TypeId::kUInt8) {
    // The row form reports what is wrong.
    return try_from_batch(batch, std::move(pq), distance_type, frag_reuse);
  }
  const size_t n = static_cast<size_t>(list->length()), l = static_cast<size_t>(list->list_size());
  std::span<const uint8_t> column_major = list_values<uint8_t>(*list);
  if (column_major.size() != n * l) {
    return fail(TorvoError::index("PQ storage: codes do not cover every row"));
  }
  std::vector<uint8_t> rows(n * l);
  for (size_t j = 0; j < l; ++j) {
    for (size_t i = 0; i < n; ++i) rows[i * l + j] = column_major[j * n + i];
  }
  auto row_list = fixed_size_list_from_values<uint8_t>(rows, static_cast<int32_t>(l));
  if (!row_list) return fail(TorvoError(row_list.error()));
  auto row_batch = torvo::arrow_ext::batch_replace_column_by_name(batch, "__pq_code", *row_list);
  if (!row_batch) return fail(TorvoError(row_batch.error()));
  return try_from_batch(*row_batch, std::move(pq), distance_type, frag_reuse);
}

ProductQuantizationMetadata ProductQuantizationStorage::metadata() const {
  // Transposed: the storage holds its codes column-major, whichever layout they were read from.
  return ProductQuantizationMetadata::of(pq_, true);
}

std::vector<uint8_t> ProductQuantizationStorage::code_of(uint32_t row) const {
  std::vector<uint8_t> out(code_bytes_);
  for (size_t j = 0; j < code_bytes_; ++j) out[j] = codes_[j * row_ids_.size() + row];
  return out;
}

Result<std::shared_ptr<const ProductQuantizationStorage>> ProductQuantizationStorage::remap(
    const RowIdMapping& mapping) const {
  const size_t n = row_ids_.size();
  std::vector<uint64_t> ids;
  std::vector<uint32_t> kept;
  ids.reserve(n);
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t id = row_ids_[i];
    if (auto it = mapping.find(id); it != mapping.end()) {
      if (!it->second) continue;
      id = *it->second;
    }
    ids.push_back(id);
    kept.push_back(static_cast<uint32_t>(i));
  }
  std::shared_ptr<ProductQuantizationStorage> s(new ProductQuantizationStorage());
  s->pq_ = pq_;
  s->distance_type_ = distance_type_;
  s->cosine_ = cosine_;
  s->code_bytes_ = code_bytes_;
  s->own_codes_.resize(kept.size() * code_bytes_);
  // Both layouts are column-major: code byte j of the kept rows stays one contiguous run.
  for (size_t j = 0; j < code_bytes_; ++j) {
    const uint8_t* from = codes_.data() + j * n;
    uint8_t* to = s->own_codes_.data() + j * kept.size();
    for (size_t i = 0; i < kept.size(); ++i) to[i] = from[kept[i]];
  }
  s->codes_ = s->own_codes_;
  s->own_ids_ = std::move(ids);
  s->row_ids_ = s->own_ids_;
  return s;
}

std::vector<float> ProductQuantizationStorage::reconstruct(uint32_t row) const {
  auto bytes = code_of(row);
  auto codes = fixed_size_list_from_values<uint8_t>(bytes, static_cast<int32_t>(code_bytes_));
  if (!codes) return {};
  auto v = pq_.reconstruct(**codes);
  return v ? std::move(*v) : std::vector<float>{};
}

Result<std::unique_ptr<DistanceEvaluator>> ProductQuantizationStorage::dist_calculator_for_query(
    const arrow::Array& query, std::optional<float>) const {
  const bool dot = distance_type_ == DistanceType::kDot;
  const arrow::DataType& book_type = pq_.codebook->value_type();
  if (book_type.id() != TypeId::kFloat16 && book_type.id() != TypeId::kFloat32 &&
      book_type.id() != TypeId::kFloat64) {
    return fail(TorvoError::not_supported("not implemented: Unsupported data type: " +
                                          book_type.to_string()));
  }
  // The index hands every partition its query in single precision: a codebook of half or
  // double precision takes it in its own type, as the codes were assigned in that type.
  arrow::ArrayRef widened;
  const arrow::Array* key = &query;
  if (query.type_id() == TypeId::kFloat32 && book_type.id() != TypeId::kFloat32) {
    const std::span<const float> v = primitive_values<float>(query);
    if (book_type.id() == TypeId::kFloat64) {
      widened = make_values(std::vector<double>(v.begin(), v.end()));
    } else {
      std::vector<linalg::f16> half;
      for (float x : v) half.push_back(linalg::f16::from_float(x));
      widened = make_values(half);
    }
    key = widened.get();
  }
  if (key->type_id() != book_type.id()) {
    return fail(TorvoError::index("PQ storage: query of " + query.type().to_string() +
                                  " against a codebook of " + book_type.to_string()));
  }
  std::vector<float> table;
  auto build = [&]<class T>(const T*) -> Result<std::vector<float>> {
    std::span<const T> book = list_values<T>(*pq_.codebook);
    std::span<const T> q = primitive_values<T>(*key);
    return dot ? build_dot_distance_table<T>(book, pq_.num_bits, pq_.num_sub_vectors, q)
               : build_l2_distance_table<T>(book, pq_.num_bits, pq_.num_sub_vectors, q);
  };
  switch (book_type.id()) {
    case TypeId::kFloat16: { TRY_ASSIGN(table, build(static_cast<const linalg::f16*>(nullptr))); break; }
    case TypeId::kFloat32: { TRY_ASSIGN(table, build(static_cast<const float*>(nullptr))); break; }
    default: {  // Float64: the codebook's type was checked above
      TRY_ASSIGN(table, build(static_cast<const double*>(nullptr)));
      break;
    }
  }
  const float offset = dot ? static_cast<float>(pq_.num_sub_vectors) - 1.0f : 0.0f;
  TRY_ASSIGN(auto self, shared_self<ProductQuantizationStorage>());
  return std::make_unique<PqEvaluator>(std::move(self), std::move(table), offset,
                                       cosine_ ? 0.5f : 1.0f);
}

Result<std::unique_ptr<DistanceEvaluator>> ProductQuantizationStorage::dist_calculator_from_terms(
    std::span<const float> centroid_terms, std::span<const float> query_terms,
    float residual_norm) const {
  const size_t size = pq_.num_sub_vectors * (size_t{1} << pq_.num_bits);
  const bool dot = distance_type_ == DistanceType::kDot;
  if (query_terms.size() != size || (dot ? !centroid_terms.empty() : centroid_terms.size() != size)) {
    return fail(TorvoError::index("PQ storage: split tables of " +
                                  std::to_string(centroid_terms.size()) + " and " +
                                  std::to_string(query_terms.size()) + " entries, expected " +
                                  std::to_string(size)));
  }
  std::vector<float> table(size);
  if (dot) {
    std::copy(query_terms.begin(), query_terms.end(), table.begin());
  } else {
    add_tables(query_terms.data(), centroid_terms.data(), table.data(), size);
  }
  const float offset = dot ? static_cast<float>(pq_.num_sub_vectors) - 1.0f : -residual_norm;
  TRY_ASSIGN(auto self, shared_self<ProductQuantizationStorage>());
  return std::make_unique<PqEvaluator>(std::move(self), std::move(table), offset,
                                       cosine_ ? 0.5f : 1.0f);
}

// Also what a graph's pruning compares two stored rows by: the row decoded, then the table of
// the searches. Under l2 and dot that is the kernel of the two decoded rows. Under cosine it is
// half their squared distance, not the cosine of the decoded codes: those codes are residuals
// from the partition's centroid, whose cosine says nothing of the rows' angle and would be set
// against neighbour distances of another measure.
Result<std::unique_ptr<DistanceEvaluator>> ProductQuantizationStorage::dist_calculator_from_id(
    uint32_t position) const {
  if (position >= vector_count()) {
    return fail(TorvoError::index("position " + std::to_string(position) + " out of range"));
  }
  // Decoded in the codebook's own type: a Float64 codebook's rows scored from float-rounded
  // values would give distances the stored centroids do not.
  TRY_ASSIGN(auto v, pq_.reconstruct_row(code_of(position)));
  return dist_calculator_for_query(*v, std::nullopt);
}

}  // namespace torvo::index
