/*
 * Keeps the vectors of a flat index, floats or packed bits, in their Arrow batch and scores them
 * by position. Loading remaps the row ids, checks columns, types and dimension, and then keeps a
 * raw pointer to the first value. Scoring later steps through that pointer without checking the
 * layout again, so it depends on those load-time checks. A query or a stored row is copied into an
 * evaluator that also shares ownership of the storage, so it can outlive the caller's references.
 * Float vectors use the kernel of the storage's distance type, while bit vectors use hamming
 * distance whatever type is recorded.
 */
#include "torvo/index/vector/storage.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <span>
#include <string>
#include <vector>

#include "torvo/index/vector/fields.h"
#include "torvo/linalg/kernels.h"

namespace torvo::index {
namespace {

// Scores stored float rows against one query. The pointer, dimension and row count are read from
// the storage once, so scoring a row costs a multiplication and one kernel call.
class FlatEvaluator final : public DistanceEvaluator {
 public:
  // Members are initialized in the order they are declared, so storage_ must stay the first. The
  // later ones read through storage_ and not through the parameter, which is empty once it has
  // been moved from.
  FlatEvaluator(std::shared_ptr<const FlatFloatStorage> storage, std::vector<float> query,
                linalg::DistanceFn<float> kernel)
      : storage_(std::move(storage)),
        query_(std::move(query)),
        values_(storage_->values()),
        dim_(storage_->metadata().dim),
        count_(storage_->vector_count()),
        kernel_(kernel) {}

  float distance_to(uint32_t p) const override {
    // Valid positions run from 0 to count_ - 1. Anything beyond gets kNoRowDistance instead of a
    // read past the values.
    if (p >= count_) return kNoRowDistance;
    // The kernel expects both inputs to have the same length. query_ has dim_ values because both
    // dist_calculator methods make sure of it before an evaluator is built.
    return kernel_(query_, std::span<const float>(values_ + static_cast<size_t>(p) * dim_, dim_));
  }
  // The argument is ignored: the result has one distance per stored row, in position order,
  // whatever count the caller passes.
  std::vector<float> distances_to_all(size_t) const override {
    std::vector<float> out(count_);
    for (size_t p = 0; p < count_; ++p) out[p] = distance_to(static_cast<uint32_t>(p));
    return out;
  }
  void prefetch_vector(uint32_t p) const override {
    const char* start = reinterpret_cast<const char*>(values_ + static_cast<size_t>(p) * dim_);
    // Issues one prefetch per 64 bytes of the vector. With 128 dimensions that is 512 bytes, so
    // eight prefetches at offsets 0 to 448.
    for (size_t off = 0; off < dim_ * sizeof(float); off += 64) __builtin_prefetch(start + off);
  }

 private:
  std::shared_ptr<const FlatFloatStorage> storage_;  // keeps values_ alive
  std::vector<float> query_;
  const float* values_;
  size_t dim_;
  size_t count_;
  linalg::DistanceFn<float> kernel_;
};

// The bit-vector counterpart of FlatEvaluator. dim_ counts bytes, not bits, so a 128-bit vector
// has dim_ 16. storage_ must stay declared first here too, since the other members are initialized
// through it.
class HammingEvaluator final : public DistanceEvaluator {
 public:
  HammingEvaluator(std::shared_ptr<const FlatBinStorage> storage, std::vector<uint8_t> query)
      : storage_(std::move(storage)),
        query_(std::move(query)),
        values_(storage_->values()),
        dim_(storage_->metadata().dim),
        count_(storage_->vector_count()) {}
  float distance_to(uint32_t p) const override {
    if (p >= count_) return kNoRowDistance;
    return linalg::hamming_distance(
        query_, std::span<const uint8_t>(values_ + static_cast<size_t>(p) * dim_, dim_));
  }
  // Ignores its argument, as the float version does, and scores each stored row.
  std::vector<float> distances_to_all(size_t) const override {
    std::vector<float> out(count_);
    for (size_t p = 0; p < count_; ++p) out[p] = distance_to(static_cast<uint32_t>(p));
    return out;
  }
  void prefetch_vector(uint32_t p) const override {
    // Only the start of the vector is requested, however many bytes it has.
    __builtin_prefetch(values_ + static_cast<size_t>(p) * dim_);
  }

 private:
  std::shared_ptr<const FlatBinStorage> storage_;  // keeps values_ alive
  std::vector<uint8_t> query_;
  const uint8_t* values_;
  size_t dim_;
  size_t count_;
};

}  // namespace

// Forwards the flat index's result schema, so results built under either name have the same
// columns.
const arrow::SchemaRef& search_result_schema() { return flat_result_schema(); }

// Translates row ids through the reuse index. Without an index, or without a _rowid column, the
// batch is returned as it came and no error is raised, so callers must check for the column
// themselves.
Result<arrow::RecordBatch> remap_row_ids(const arrow::RecordBatch& batch,
                                         const FragReuseIndex* frag_reuse) {
  if (frag_reuse == nullptr) return batch;
  // The row ids are remapped where the batch has them, not at a fixed column position.
  const std::optional<int> column = batch.schema()->find_index("_rowid");
  if (!column) return batch;
  return frag_reuse->remap_batch(batch, *column);
}

Result<std::shared_ptr<const FlatFloatStorage>> FlatFloatStorage::try_from_batch(
    const arrow::RecordBatch& input, FlatMetadata metadata, DistanceType distance_type,
    const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  // Everything below reads from the remapped batch, never from input, so that ids and vectors
  // belong to the same rows.
  TRY_ASSIGN(arrow::RecordBatch batch, remap_row_ids(input, frag_reuse.get()));
  arrow::ArrayRef ids = batch.column_by_name("_rowid");
  if (!ids) return fail(TorvoError::schema("column _rowid not found"));
  arrow::ArrayRef flat = batch.column_by_name("flat");
  if (!flat) return fail(TorvoError::schema("column flat not found"));
  // This check is what permits the static_pointer_cast further down, which does not verify the
  // type itself.
  if (ids->type_id() != arrow::TypeId::kUInt64) {
    return fail(TorvoError::schema("column _rowid must be UInt64, got " + ids->type().to_string()));
  }
  // try_as gives null when the column is not a list, so the null test has to come before the
  // element type is read.
  const auto* list = flat->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr || list->value_type().id() != arrow::TypeId::kFloat32) {
    return fail(TorvoError::schema("column flat must be a FixedSizeList of Float32, got " +
                                   flat->type().to_string()));
  }
  // Refused when the partition is loaded rather than when a query is scored: no build writes
  // float vectors under hamming, so only a damaged or foreign file has them, and a storage that
  // could never answer a query is not worth caching.
  if (distance_type == DistanceType::kHamming) {
    return fail(TorvoError::invalid_input("flat float storage does not support hamming"));
  }
  // Every evaluator cuts the values by the stored dimension: one that differs from the column's
  // list size would score rows across their boundaries and read past the last one.
  if (metadata.dim != static_cast<uint64_t>(list->list_size()) || metadata.dim == 0) {
    return fail(TorvoError::index("flat storage dimension " + std::to_string(metadata.dim) +
                                  " does not match vectors of " +
                                  std::to_string(list->list_size())));
  }
  std::shared_ptr<FlatFloatStorage> s(new FlatFloatStorage());
  s->metadata_ = metadata;
  s->batch_ = batch;
  s->distance_type_ = distance_type;
  s->row_ids_ = std::static_pointer_cast<const arrow::UInt64Array>(ids);
  s->vectors_ = std::static_pointer_cast<const arrow::FixedSizeListArray>(flat);
  const auto& child = s->vectors_->values()->as<arrow::Float32Array>();
  // The child must cover the rows before the slice as well as its own. A list with offset 2,
  // length 3 and list size 4 needs (2 + 3) * 4 = 20 values.
  if (child.length() < (s->vectors_->offset() + s->vectors_->length()) * list->list_size()) {
    return fail(TorvoError::index("flat storage holds fewer values than its vectors need"));
  }
  // Position 0 is the first row of the slice, not of the child: with offset 2 and list size 4 the
  // pointer starts 8 values in. vectors_ keeps that memory alive.
  s->values_ = child.raw_values() + s->vectors_->offset() * list->list_size();
  return s;
}

// Wraps bare vectors in a batch whose row ids are their positions 0, 1, 2 and so on. It then goes
// through try_from_batch, so non-float elements, a list size of 0 and hamming are refused there as
// for a stored batch.
Result<std::shared_ptr<const FlatFloatStorage>> FlatFloatStorage::from_vectors(
    const std::shared_ptr<const arrow::FixedSizeListArray>& vectors, DistanceType distance_type) {
  std::vector<uint64_t> ids(static_cast<size_t>(vectors->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("flat", vectors->type(), true)});
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(
                             schema, {arrow::UInt64Array::from_values(ids), vectors}));
  return try_from_batch(batch, FlatMetadata{static_cast<uint64_t>(vectors->list_size())},
                        distance_type);
}

// Returns a copy in position order, so element i is the id of the vector at position i.
std::vector<uint64_t> FlatFloatStorage::all_row_ids() const {
  auto v = row_ids_->values();
  return {v.begin(), v.end()};
}

// Expects a query of exactly metadata_.dim values; the callers ensure this and it is not checked
// again here.
Result<std::unique_ptr<DistanceEvaluator>> FlatFloatStorage::evaluator(
    std::vector<float> query) const {
  // Fails when the distance type has no float kernel, and the error is passed on to the caller.
  TRY_ASSIGN(auto kernel, linalg::distance_func<float>(distance_type_));
  // The evaluator gets a share in the ownership of this storage, because it reads values_ for as
  // long as it lives.
  TRY_ASSIGN(auto self, shared_self<FlatFloatStorage>());
  return std::make_unique<FlatEvaluator>(std::move(self), std::move(query), kernel);
}

Result<std::unique_ptr<DistanceEvaluator>> FlatFloatStorage::dist_calculator_for_query(
    const arrow::Array& query, std::optional<float>) const {
  // The kernels read as many values of the query as of a stored vector: a shorter query would be
  // read past its end.
  const auto* q = query.try_as<arrow::Float32Array>();
  // The null test comes first, so a query of another type is never dereferenced. The message takes
  // its type and length from query, which is valid in either case.
  if (q == nullptr || static_cast<uint64_t>(q->length()) != metadata_.dim) {
    return fail(TorvoError::invalid_input("query must be a Float32 array of " +
                                          std::to_string(metadata_.dim) + " values, got " +
                                          query.type().to_string() + " of " +
                                          std::to_string(query.length())));
  }
  // The values are copied into the evaluator, so the caller may release the query array
  // afterwards.
  auto v = q->values();
  return evaluator({v.begin(), v.end()});
}

Result<std::unique_ptr<DistanceEvaluator>> FlatFloatStorage::dist_calculator_from_id(
    uint32_t position) const {
  // The row is read through a raw pointer below, so an out-of-range position has to be refused
  // first. An empty storage refuses every position.
  if (position >= vector_count()) {
    return fail(TorvoError::index("position " + std::to_string(position) + " out of range"));
  }
  const float* v = values_ + static_cast<size_t>(position) * metadata_.dim;
  // The braces hold two pointers, which select the iterator-range constructor: the result is a
  // copy of dim floats, not a list of two elements.
  return evaluator({v, v + metadata_.dim});
}

// Follows the same steps as the float loader, but expects UInt8 lists and accepts any recorded
// distance type. The dimension is the number of bytes per vector.
Result<std::shared_ptr<const FlatBinStorage>> FlatBinStorage::try_from_batch(
    const arrow::RecordBatch& input, FlatMetadata metadata, DistanceType distance_type,
    const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  TRY_ASSIGN(arrow::RecordBatch batch, remap_row_ids(input, frag_reuse.get()));
  arrow::ArrayRef ids = batch.column_by_name("_rowid");
  if (!ids) return fail(TorvoError::schema("column _rowid not found"));
  arrow::ArrayRef flat = batch.column_by_name("flat");
  if (!flat) return fail(TorvoError::schema("column flat not found"));
  if (ids->type_id() != arrow::TypeId::kUInt64) {
    return fail(TorvoError::schema("column _rowid must be UInt64, got " + ids->type().to_string()));
  }
  const auto* list = flat->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr || list->value_type().id() != arrow::TypeId::kUInt8) {
    return fail(TorvoError::schema("column flat must be a FixedSizeList of UInt8, got " +
                                   flat->type().to_string()));
  }
  // Bit vectors are compared by hamming distance whatever distance the index records: an index
  // written with another one still answers its searches rather than failing every load.
  // The recorded dimension must be the vectors' byte width: the evaluators step through the
  // values by it, and a larger one would read past the last vector.
  if (metadata.dim != static_cast<uint64_t>(list->list_size()) || metadata.dim == 0) {
    return fail(TorvoError::index("flat storage dimension " + std::to_string(metadata.dim) +
                                  " does not match vectors of " +
                                  std::to_string(list->list_size())));
  }
  std::shared_ptr<FlatBinStorage> s(new FlatBinStorage());
  s->metadata_ = metadata;
  s->batch_ = batch;
  // The recorded type is kept and shown by debug_string, but it has no influence on how rows are
  // scored.
  s->distance_type_ = distance_type;
  s->row_ids_ = std::static_pointer_cast<const arrow::UInt64Array>(ids);
  s->vectors_ = std::static_pointer_cast<const arrow::FixedSizeListArray>(flat);
  const auto& child = list->values()->as<arrow::UInt8Array>();
  // Rows skipped by the slice count too: offset 1, length 2 and 16 bytes per vector need 48 child
  // values, and position 0 then begins at byte 16.
  if (child.length() < (list->offset() + list->length()) * list->list_size()) {
    return fail(TorvoError::index("flat storage holds fewer values than its vectors need"));
  }
  s->values_ = child.raw_values() + list->offset() * list->list_size();
  return s;
}

std::string FlatBinStorage::debug_string() const {
  // The batch and its columns are shown by their shape, as every storage in a partition's text
  // is: their values would make the text as long as the partition's data.
  std::vector<std::string> columns;
  for (const auto& field : batch_.schema()->fields()) {
    // The ? format puts the name in quotes and escapes special characters, so the list reads like
    // ["_rowid", "flat"] and an odd column name cannot blur its limits.
    columns.push_back(fmt::format("{:?}", field.name()));
  }
  // Doubled braces print as single ones. The arguments fill the plain placeholders in order, so a
  // new field must be added at the same place in the text and in the argument list.
  return fmt::format(
      "FlatBinStorage {{ metadata: FlatMetadata {{ dim: {} }}, batch: RecordBatch {{ columns: "
      "[{}], num_rows: {} }}, distance_type: {}, row_ids: UInt64Array {{ len: {} }}, vectors: "
      "FixedSizeListArray {{ len: {}, list_size: {} }} }}",
      // The distance by the name the engine gives it everywhere ("hamming", "l2"), the one a
      // caller writes to ask for it.
      metadata_.dim, fmt::join(columns, ", "), batch_.num_rows(),
      linalg::to_string(distance_type_), row_ids_->length(), vectors_->length(),
      vectors_->list_size());
}

std::vector<uint64_t> FlatBinStorage::all_row_ids() const {
  auto v = row_ids_->values();
  return {v.begin(), v.end()};
}

// The query is packed like the stored vectors: against 128-bit vectors it must have 16 bytes, and
// an array of 128 separate zeros and ones is refused. The optional float is not used.
Result<std::unique_ptr<DistanceEvaluator>> FlatBinStorage::dist_calculator_for_query(
    const arrow::Array& query, std::optional<float>) const {
  const auto* q = query.try_as<arrow::UInt8Array>();
  if (q == nullptr || static_cast<uint64_t>(q->length()) != metadata_.dim) {
    return fail(TorvoError::invalid_input("query must be a UInt8 array of " +
                                          std::to_string(metadata_.dim) + " values, got " +
                                          query.type().to_string() + " of " +
                                          std::to_string(query.length())));
  }
  auto v = q->values();
  return evaluator(std::vector<uint8_t>(v.begin(), v.end()));
}

Result<std::unique_ptr<DistanceEvaluator>> FlatBinStorage::dist_calculator_from_id(
    uint32_t position) const {
  // Guards the raw pointer read below, as in the float storage.
  if (position >= vector_count()) {
    return fail(TorvoError::index("position " + std::to_string(position) + " out of range"));
  }
  const uint8_t* v = values_ + static_cast<size_t>(position) * metadata_.dim;
  return evaluator(std::vector<uint8_t>(v, v + metadata_.dim));
}

// No kernel is looked up, so unlike the float version this cannot fail because of the distance
// type. The query must already have metadata_.dim bytes.
Result<std::unique_ptr<DistanceEvaluator>> FlatBinStorage::evaluator(
    std::vector<uint8_t> query) const {
  TRY_ASSIGN(auto self, shared_self<FlatBinStorage>());
  return std::make_unique<HammingEvaluator>(std::move(self), std::move(query));
}

}  // namespace torvo::index
