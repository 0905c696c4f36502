/*
 * Turns a record batch of vectors into the rows an inverted-file index stores, as a chain of steps
 * that each take a batch and return a new one. IvfTransformer picks the steps from the distance
 * type and the quantizer, then runs them in order: flatten lists, normalise for cosine, drop
 * unusable vectors, assign partitions, optionally filter by partition, then store plain floats or
 * codes. The steps share no mutable state and speak through column names such as __ivf_part_id and
 * __centroid_dist and the _loss metadata entry, so a later step relies on what an earlier one
 * added. Most coding steps return a batch that already carries their output untouched.
 */
#include "torvo/index/vector/transform.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/array_ops.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/arrow_batch.h"
#include "torvo/linalg/kmeans.h"
#include "torvo/linalg/narrow.h"
#include "torvo/linalg/normalize.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

// Shortest text that reads back as the same double, without exponent; -0 as "-0".
std::string loss_text(double v) {
  // Zero is settled first because 0 and -0 compare equal, so the round-trip test below could not
  // tell them apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The largest finite double has 309 digits before the point and the smallest needs 324 after it,
  // so either fits in 400 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Shortest round trip in fixed form.
  for (int p = 0; p <= 340; ++p) {
    // Tries ever more decimals and stops at the first text that parses back to v. For 2.5, p = 0
    // gives "2", which fails, and p = 1 gives "2.5", which is returned. A large whole number
    // already matches at p = 0.
    auto q = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, p);
    double back = 0;
    std::from_chars(buf, q.ptr, back);
    if (back == v) return std::string(buf, q.ptr);
  }
  // Reached for NaN, which equals nothing, itself included, so no precision passes the test above.
  return s;
}

arrow::ArrayRef float_array(const std::vector<std::optional<float>>& v) {
  return arrow::Float32Array::from(v);
}

// `made`, one row for each row of `from`, with the validity of `from`: a null vector stays null
// in what a step makes of it (its cast, its residual, its code) instead of turning into a vector
// or code of whatever values its slot holds. The chain drops null vectors before these steps;
// a step run on its own meets them.
Result<FslPtr> with_nulls_of(const arrow::FixedSizeListArray& from, FslPtr made) {
  // With no validity on the source there is nothing to carry over, and the result goes back
  // without being rebuilt.
  auto nulls = from.nulls();
  if (!nulls) return made;
  // The width is that of the made rows, not of the source: codes may be narrower or wider than the
  // vectors they come from, and only the row counts have to agree.
  const int64_t size = made->list_size();
  // A validity bitmap cannot be set on a finished array, so the list is rebuilt around the same
  // values. The slice starts at the first row's offset, so that row 0 of the new array is row 0 of
  // `made` even when `made` is itself a slice.
  return converted(arrow::FixedSizeListArray::make(
      made->value_field(), made->list_size(),
      made->values()->slice(made->value_offset(0), made->length() * size), made->length(),
      std::move(nulls)));
}

// Float32 values of each row, null where the row's vector is.
arrow::ArrayRef per_row(const std::vector<float>& v, const arrow::FixedSizeListArray& rows) {
  // The validity is attached only when there is one value for each row. A bitmap of another length
  // would not fit the array, so a shorter v is returned without nulls.
  const auto n = static_cast<int64_t>(v.size());
  return arrow::Float32Array::make(arrow::DataType::float32(), arrow::Buffer::from_vector(v), n,
                                   n == rows.length() ? rows.nulls() : std::nullopt);
}

// The nearest centroid to row r measured in double precision, of equally near ones the first:
// for a vector whose single-precision distance to every centroid overflows (values far beyond
// the range of Float32 in a Float64 column) and so names no centroid. Such a vector is finite
// in its own column, and the build keeps it, so it must land in some partition. Measures other
// than L2 and dot name none (the chain normalises cosine vectors and measures them by L2).
std::optional<std::pair<uint32_t, double>> nearest_in_double(
    const arrow::FixedSizeListArray& centroids, const arrow::FixedSizeListArray& vectors, int64_t r,
    DistanceType dt) {
  if (dt != DistanceType::kL2 && dt != DistanceType::kDot) return std::nullopt;
  const auto d = static_cast<size_t>(vectors.list_size());
  // Widens row i of either list to doubles, whichever float type it holds. Other element types,
  // and values too short to contain the row, give an empty vector, which the callers detect by
  // comparing its size with d.
  auto row = [d](const arrow::FixedSizeListArray& list, size_t i) -> std::vector<double> {
    auto take = [&]<class V>(std::span<const V> all) {
      std::vector<double> out;
      if (all.size() < (i + 1) * d) return out;
      for (V x : all.subspan(i * d, d)) {
        if constexpr (std::is_same_v<V, linalg::f16>) {
          out.push_back(x.to_double());
        } else {
          out.push_back(static_cast<double>(x));
        }
      }
      return out;
    };
    switch (list.value_type().id()) {
      case TypeId::kFloat16:
        return take(list_values<linalg::f16>(list));
      case TypeId::kFloat32:
        return take(list_values<float>(list));
      case TypeId::kFloat64:
        return take(list_values<double>(list));
      default:
        return {};
    }
  };
  const std::vector<double> v = row(vectors, static_cast<size_t>(r));
  if (v.size() != d) return std::nullopt;
  std::optional<std::pair<uint32_t, double>> best;
  for (int64_t k = 0; k < centroids.length(); ++k) {
    const std::vector<double> c = row(centroids, static_cast<size_t>(k));
    if (c.size() != d) return std::nullopt;
    double s = 0;
    for (size_t j = 0; j < d; ++j) {
      // Sums squared differences for L2 and products for dot. With v = (1, 2) and c = (3, 4), L2
      // gives 4 + 4 = 8, while dot gives 3 + 8 = 11 and so a distance of 1 - 11 = -10; a smaller
      // distance is nearer in both cases.
      s += dt == DistanceType::kL2 ? (v[j] - c[j]) * (v[j] - c[j]) : v[j] * c[j];
    }
    const double dist = dt == DistanceType::kL2 ? s : 1.0 - s;
    // A NaN must not become the first best, since no later distance would compare less than it. If
    // every distance is NaN, the row gets no centroid.
    if (std::isnan(dist)) continue;
    // The strict comparison is what keeps the first of equally near centroids.
    if (!best || dist < best->second) best = std::pair{static_cast<uint32_t>(k), dist};
  }
  return best;
}

}  // namespace

// Unnests a list-of-vectors column into one row for each vector, repeating the owner's _rowid. The
// result holds just _rowid and the vector column: other columns are left out, as is the schema
// metadata.
Result<arrow::RecordBatch> Flatten::transform(const arrow::RecordBatch& batch) const {
  auto column = batch.column_by_name(column_);
  // A missing column is not an error here, and a column that already holds one vector per row
  // needs no work, so the step can head every chain.
  if (!column || column->type_id() == TypeId::kFixedSizeList) return batch;
  const auto* list = column->try_as<arrow::ListArray>();
  if (list == nullptr || list->value_type().id() != TypeId::kFixedSizeList) {
    return fail(TorvoError::index("Flatten: column " + column_ +
                                  " is not a vector: " + column->type().to_string()));
  }
  auto ids = batch.column_by_name("_rowid");
  if (!ids || ids->type_id() != TypeId::kUInt64) {
    return fail(TorvoError::index("Flatten: the batch has no _rowid column"));
  }
  const auto& rowids = ids->as<arrow::UInt64Array>();
  std::vector<uint64_t> repeated;
  std::vector<uint64_t> take;  // 64-bit: a batch's lists may hold more than 2^32 vectors
  for (int64_t r = 0; r < list->length(); ++r) {
    // A null list adds no rows, and neither does an empty one, so such a row's id disappears from
    // the result.
    if (list->is_null(r)) continue;
    for (int32_t j = 0; j < list->value_length(r); ++j) {
      repeated.push_back(rowids.value(r));
      // Both vectors grow together, so entry i of one belongs to entry i of the other. If row id 7
      // holds two vectors at offset 0 and row id 9 one at offset 2, repeated is 7, 7, 9 and take
      // is 0, 1, 2.
      take.push_back(static_cast<uint64_t>(list->value_offset(r) + j));
    }
  }
  // The vectors are gathered by the entries' offsets instead of taking the list's child whole:
  // a sliced list, or one whose child holds values no entry names, then still pairs every vector
  // with its own row, where the whole child would be refused or misaligned. It costs one copy of
  // the vectors.
  TRY_ASSIGN(auto vectors, converted(arrow::RecordBatch::make(
                               arrow::Schema::make({arrow::Field("v", list->value_type(), true)}),
                               {list->values()})));
  // The one-column batch above exists so that the batch form of take can be used with 64-bit
  // indices.
  TRY_ASSIGN(auto picked, converted(arrow::compute::take_record_batch(
                              vectors, *arrow::UInt64Array::from_values(take))));
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field(column_, list->value_type(), true)});
  return converted(arrow::RecordBatch::make(
      schema, {arrow::UInt64Array::from_values(repeated), picked.column(0)}));
}

std::string NormalizeTransformer::debug_string() const {
  return "NormalizeTransformer { input_column: \"" + input_ +
         "\", output_column: " + (output_ ? "Some(\"" + *output_ + "\")" : std::string("None")) +
         " }";
}

// Normalises the vectors and either overwrites the input column or, when an output name was given,
// adds the result beside it. The chain uses the first form, so later steps find the normalised
// vectors under the same column name.
Result<arrow::RecordBatch> NormalizeTransformer::transform(const arrow::RecordBatch& batch) const {
  auto column = batch.column_by_name(input_);
  if (!column) {
    return fail(TorvoError::index("Normalize Transform: column " + input_ +
                                  " not found in RecordBatch " + batch.schema()->to_string()));
  }
  const auto* list = column->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(
        TorvoError::index("Normalize Transform: column " + input_ + " is not a vector column"));
  }
  TRY_ASSIGN(auto normalized, converted(linalg::normalize_vectors(*list)));
  if (!output_)
    return converted(torvo::arrow_ext::batch_replace_column_by_name(batch, input_, normalized));
  return converted(torvo::arrow_ext::batch_try_with_column(
      batch, arrow::Field(*output_, normalized->type(), true), normalized));
}

// Keeps the rows whose vector usable_vector_rows accepts. A batch without the column passes
// through, while one whose column has the wrong type is refused.
Result<arrow::RecordBatch> KeepFiniteVectors::transform(const arrow::RecordBatch& batch) const {
  auto column = batch.column_by_name(column_);
  if (!column) return batch;
  const auto* list = column->try_as<arrow::FixedSizeListArray>();
  // A column of lists of vectors is refused too: its vectors are not the batch's rows, so the
  // rows to keep cannot be told from them (the chain flattens such a column first).
  if (list == nullptr) {
    return fail(TorvoError::index("KeepFiniteVectors: column " + column_ +
                                  " is not a fixed size list: " + column->type().to_string()));
  }
  auto keep = usable_vector_rows(*list);
  // The kept positions are a subset of the rows, so an equal count means that nothing was dropped
  // and the copy can be skipped.
  if (keep.size() == static_cast<size_t>(batch.num_rows())) return batch;
  return converted(torvo::arrow_ext::batch_take(batch, *arrow::UInt32Array::from_values(keep)));
}

// Moves the vector column to the name "flat", casting Float16 and Float64 values to Float32 on the
// way. Other element types keep their values as they are.
Result<arrow::RecordBatch> FlatTransformer::transform(const arrow::RecordBatch& batch) const {
  auto column = batch.column_by_name(input_);
  if (!column) {
    return fail(TorvoError::index("FlatTransform: column " + input_ + " not found in batch"));
  }
  // Flat storage keeps single-precision floats, the only values its reader loads and its
  // kernels measure: Float16 and Float64 vectors are cast here, as a search of the partition
  // would measure them in any case. What needs a Float64 vector's own precision, a split or
  // join of a Float64 model, reads it back from the table, not from these rows.
  if (const auto* list = column->try_as<arrow::FixedSizeListArray>();
      list != nullptr && (list->value_type().id() == TypeId::kFloat16 ||
                          list->value_type().id() == TypeId::kFloat64)) {
    // The buffer starts zeroed and is filled up to the shorter of the two lengths, so a value
    // array shorter than rows times width is not read past its end.
    const auto d = static_cast<size_t>(list->list_size());
    std::vector<float> values(static_cast<size_t>(list->length()) * d);
    if (list->value_type().id() == TypeId::kFloat16) {
      auto src = list_values<linalg::f16>(*list);
      for (size_t i = 0; i < values.size() && i < src.size(); ++i) values[i] = src[i].to_float();
    } else {
      auto src = list_values<double>(*list);
      for (size_t i = 0; i < values.size() && i < src.size(); ++i) {
        values[i] = linalg::narrow_to_float(src[i]);
      }
    }
    TRY_ASSIGN(FslPtr cast,
               converted(fixed_size_list_from_values<float>(values, list->list_size())));
    // The cast is built from bare values and has no validity yet, so the nulls are put back here.
    // The right side is evaluated before column is replaced, so `list` still points into a live
    // array when it is read.
    TRY_ASSIGN(column, with_nulls_of(*list, std::move(cast)));
  }
  // `column` holds its own reference, so the data outlives the drop and can be added again under
  // the new name.
  TRY_ASSIGN(auto dropped, converted(torvo::arrow_ext::batch_drop_column(batch, input_)));
  // Nullable whatever the batch holds, as the stored column is: batches with and without null
  // vectors then share one schema.
  return converted(torvo::arrow_ext::batch_try_with_column(
      dropped, arrow::Field("flat", column->type(), true), column));
}

// Tries to build a nearest-centroid index once, so that each batch can reuse it. The index is
// optional: if building it fails or yields none, index_ stays empty and transform scans the
// centroids instead.
PartitionTransformer::PartitionTransformer(FslPtr centroids, DistanceType type, std::string input,
                                           bool with_distance)
    : centroids_(std::move(centroids)),
      distance_type_(type),
      input_(std::move(input)),
      with_distance_(with_distance) {
  // Reads the member, because the parameter has been moved from by now.
  auto index = SimpleIndex::build(centroids_, type);
  if (index && *index) index_ = std::make_shared<const SimpleIndex>(std::move(**index));
}

std::string PartitionTransformer::debug_string() const {
  // The centroids as the first rows of their values (the whole of a large model would not fit a
  // line); the nearest-centroid index by its presence.
  return "PartitionTransformer { centroids: " +
         (centroids_ ? centroids_->type().to_string() + " " + centroids_->to_string()
                     : std::string("None")) +
         ", distance_type: " + std::string(linalg::debug_name(distance_type_)) +
         ", input_column: \"" + input_ + "\", output_column: \"" + output_ +
         "\", with_distance: " + (with_distance_ ? "true" : "false") +
         ", index: " + (index_ ? "Some(SimpleIndex)" : "None") + " }";
}

// Each row's distance to the centroid it was placed in (null for a null vector or partition).
Result<arrow::RecordBatch> PartitionTransformer::add_assigned_distances(
    const arrow::RecordBatch& batch) const {
  // Runs only after transform has found the output_ column, which is why that column is used below
  // without a test for its presence.
  auto column = batch.column_by_name(input_);
  const auto* list = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
  if (list == nullptr) {
    return fail(TorvoError::index("PartitionTransformer: column " + input_ +
                                  " is not a FixedSizeListArray in the RecordBatch"));
  }
  const auto* parts = batch.column_by_name(output_)->try_as<arrow::UInt32Array>();
  if (parts == nullptr) {
    return fail(TorvoError::index("PartitionTransformer: column " + output_ + " is not UInt32"));
  }
  // The kernel below reads both arrays as one element type and width, so they must match exactly.
  // Int8 vectors against Float32 centroids are refused here, unlike in a fresh placement, which
  // converts them.
  if (centroids_->list_size() != list->list_size() ||
      centroids_->value_type().id() != list->value_type().id()) {
    return fail(TorvoError(
        arrow::ArrowError::invalid_argument("Centroids and vectors have incompatible types")));
  }
  const auto d = static_cast<size_t>(list->list_size());
  const auto k = static_cast<uint64_t>(centroids_->length());
  // Each entry starts as null, so a row the loop skips needs no further handling.
  std::vector<std::optional<float>> dists(static_cast<size_t>(list->length()));
  // The pointer argument is never read; it only tells the compiler which element type T to use.
  auto run = [&]<class T>(const T*) -> Result<void> {
    TRY_ASSIGN(auto fn, converted(linalg::distance_func<T>(distance_type_)));
    auto c = list_values<T>(*centroids_);
    auto v = list_values<T>(*list);
    for (int64_t r = 0; r < list->length(); ++r) {
      if (list->is_null(r) || parts->is_null(r)) continue;
      const uint32_t p = parts->value(r);
      // The ids come with the batch and were not computed here, so each is checked before it is
      // used to reach into the centroid values.
      if (p >= k) {
        return fail(TorvoError::index("PartitionTransformer: partition " + std::to_string(p) +
                                      " is not one of the " + std::to_string(k) + " centroids"));
      }
      // Row r and centroid p are found by position in flat value arrays: with d = 4, partition 2
      // covers the centroid values 8 to 11.
      dists[static_cast<size_t>(r)] =
          fn(v.subspan(static_cast<size_t>(r) * d, d), c.subspan(p * d, d));
    }
    return {};
  };
  switch (list->value_type().id()) {
    case TypeId::kFloat16:
      TRY(run(static_cast<const linalg::f16*>(nullptr)));
      break;
    case TypeId::kFloat32:
      TRY(run(static_cast<const float*>(nullptr)));
      break;
    case TypeId::kFloat64:
      TRY(run(static_cast<const double*>(nullptr)));
      break;
    default:
      return fail(TorvoError::index("PartitionTransformer: no distances over " +
                                    list->value_type().to_string() + " vectors"));
  }
  TRY_ASSIGN(auto out, converted(torvo::arrow_ext::batch_try_with_column(
                           batch, arrow::Field("__centroid_dist", arrow::DataType::float32(), true),
                           float_array(dists))));
  // The loss is that of the distances just added, as a placement here would give it, not one a
  // placement before this pass left in the batch.
  double loss = -0.0;
  // Starting from -0.0 leaves a mark when nothing was added: with no distances the loss is written
  // as "-0", while a single distance of 0 turns it into "0".
  for (const auto& dd : dists) {
    if (dd) loss += static_cast<double>(*dd);
  }
  return converted(torvo::arrow_ext::batch_add_metadata(out, "_loss", loss_text(loss)));
}

// Gives each row its nearest centroid, the distance to it when asked, and the sum of the distances
// as _loss metadata. The search goes through the index when it fits the vectors and otherwise
// through a full scan. Null vectors get a null partition and add nothing to the loss.
Result<arrow::RecordBatch> PartitionTransformer::transform(const arrow::RecordBatch& batch) const {
  if (batch.column_by_name(output_)) {
    // Already placed rows are never placed again. The batch is returned as it is unless distances
    // are wanted and missing, as happens when RaBitQ codes follow.
    if (!with_distance_ || batch.column_by_name("__centroid_dist")) return batch;
    // Placed before (by the caller's partitions): the placement stands, only the distances
    // are added.
    return add_assigned_distances(batch);
  }
  // Columns under these names left by an earlier pass would clash with the ones added below or be
  // taken for their results. Here output_ is known to be absent.
  TRY_ASSIGN(auto clean, converted(torvo::arrow_ext::batch_drop_column(batch, "__ivf_part_id")));
  TRY_ASSIGN(clean, converted(torvo::arrow_ext::batch_drop_column(clean, "__centroid_dist")));
  auto column = clean.column_by_name(input_);
  if (!column) {
    return fail(TorvoError::index("PartitionTransformer: column " + input_ +
                                  " not found in the RecordBatch"));
  }
  const auto* list = column->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("PartitionTransformer: column " + input_ +
                                  " is not a FixedSizeListArray: " + column->type().to_string()));
  }
  const auto d = static_cast<size_t>(list->list_size());
  std::vector<std::optional<uint32_t>> parts(static_cast<size_t>(list->length()));
  std::vector<std::optional<float>> dists(parts.size());
  // The centroid graph reads vectors of the centroids' own element type and width only; other
  // vectors (Int8 against Float32 centroids, or a mismatch) take the full scan, which converts
  // them or reports the mismatch instead of reading past the column's values.
  const bool use_index = index_ && list->value_type().id() == centroids_->value_type().id() &&
                         list->list_size() == centroids_->list_size();
  if (use_index) {
    // One scratch vector serves all rows: the index is searched with floats, so Float16 values are
    // widened into it and Float32 values copied.
    std::vector<float> v(d);
    for (int64_t r = 0; r < list->length(); ++r) {
      if (list->is_null(r)) continue;
      if (list->value_type().id() == TypeId::kFloat16) {
        auto h = list_values<linalg::f16>(*list).subspan(static_cast<size_t>(r) * d, d);
        for (size_t j = 0; j < d; ++j) v[j] = h[j].to_float();
      } else {
        // Every type but Float16 is read as float here, so this branch depends on an index
        // existing only for Float16 or Float32 centroids.
        auto f = list_values<float>(*list).subspan(static_cast<size_t>(r) * d, d);
        std::copy(f.begin(), f.end(), v.begin());
      }
      // A failed search ends the whole batch with its error; no partly placed batch is returned.
      TRY_ASSIGN(auto hit, index_->search(v));
      parts[static_cast<size_t>(r)] = hit.first;
      dists[static_cast<size_t>(r)] = hit.second;
    }
  } else {
    if (centroids_->list_size() != list->list_size()) {
      return fail(TorvoError(
          arrow::ArrowError::invalid_argument("Centroids and vectors have different dimensions")));
    }
    const TypeId ct = centroids_->value_type().id(), vt = list->value_type().id();
    // Owns the converted vectors, if there are any, for as long as `vectors` points at them.
    std::shared_ptr<const arrow::FixedSizeListArray> as_float;
    const arrow::FixedSizeListArray* vectors = list;
    // Int8 against Float32 is the one mixed pair accepted. Any other pair must share one of the
    // four types the switch below handles, which is why its default case can only mean Float64.
    if (ct == TypeId::kFloat32 && vt == TypeId::kInt8) {
      TRY_ASSIGN(auto f, converted(torvo::arrow_ext::fsl_to_float_values(column)));
      as_float = std::static_pointer_cast<const arrow::FixedSizeListArray>(f);
      vectors = as_float.get();
    } else if (ct != vt || (ct != TypeId::kUInt8 && ct != TypeId::kFloat16 &&
                            ct != TypeId::kFloat32 && ct != TypeId::kFloat64)) {
      return fail(TorvoError(
          arrow::ArrowError::invalid_argument("Centroids and vectors have incompatible types")));
    }
    auto run = [&]<class T>(const T*) -> Result<linalg::Assignment> {
      return converted(linalg::compute_membership<T>(
          list_values<T>(*centroids_), list_values<T>(*vectors), d, distance_type_, 0.0f, nullptr));
    };
    linalg::Assignment a;
    switch (ct) {
      case TypeId::kUInt8: {
        TRY_ASSIGN(a, run(static_cast<const uint8_t*>(nullptr)));
        break;
      }
      case TypeId::kFloat16: {
        TRY_ASSIGN(a, run(static_cast<const linalg::f16*>(nullptr)));
        break;
      }
      case TypeId::kFloat32: {
        TRY_ASSIGN(a, run(static_cast<const float*>(nullptr)));
        break;
      }
      default: {
        TRY_ASSIGN(a, run(static_cast<const double*>(nullptr)));
        break;
      }
    }
    for (size_t r = 0; r < parts.size() && r < a.membership.size(); ++r) {
      // A null vector stays unassigned, as the centroid graph leaves it: the kernels measure the
      // values its slot holds, which are no vector of the row.
      if (list->is_null(static_cast<int64_t>(r))) continue;
      parts[r] = a.membership[r];
      dists[r] = a.distances[r];
      // An empty membership can mean that single precision overflowed, so a usable vector gets a
      // second try in double precision. If that names no centroid either, the row keeps a null
      // partition.
      if (!parts[r] && is_usable_vector_row(*vectors, static_cast<int64_t>(r))) {
        if (auto near =
                nearest_in_double(*centroids_, *vectors, static_cast<int64_t>(r), distance_type_)) {
          parts[r] = near->first;
          dists[r] = static_cast<float>(near->second);
        }
      }
    }
  }
  double loss = -0.0;
  // Computed whether or not the distance column is kept, so the loss is available to the caller in
  // both cases. Distances 1.5 and 2 give the text "3.5".
  for (const auto& dd : dists) {
    if (dd) loss += static_cast<double>(*dd);
  }
  TRY_ASSIGN(auto out, converted(torvo::arrow_ext::batch_try_with_column(
                           clean, arrow::Field(output_, arrow::DataType::uint32(), true),
                           arrow::UInt32Array::from(parts))));
  // Adds the column that RabitTransformer later reads and drops; without the flag the distances
  // live on only in the loss.
  if (with_distance_) {
    TRY_ASSIGN(out, converted(torvo::arrow_ext::batch_try_with_column(
                        out, arrow::Field("__centroid_dist", arrow::DataType::float32(), true),
                        float_array(dists))));
  }
  return converted(torvo::arrow_ext::batch_add_metadata(out, "_loss", loss_text(loss)));
}

std::string PartitionFilter::debug_string() const {
  return "PartitionFilter { column: \"" + column_ +
         "\", partition_range: " + std::to_string(range_.first) + ".." +
         std::to_string(range_.second) + " }";
}

// Keeps the rows whose partition id lies in the given range, in their original order.
Result<arrow::RecordBatch> PartitionFilter::transform(const arrow::RecordBatch& batch) const {
  auto column = batch.column_by_name(column_);
  if (!column) {
    return fail(
        TorvoError::index("PartitionFilter: column " + column_ + " not found in the RecordBatch"));
  }
  const auto* ids = column->try_as<arrow::UInt32Array>();
  if (ids == nullptr) {
    return fail(TorvoError::index("PartitionFilter: column " + column_ + " is not UInt32"));
  }
  std::vector<uint64_t> keep;  // 64-bit positions, so a batch of any length keeps its rows
  for (int64_t r = 0; r < ids->length(); ++r) {
    const uint32_t v = ids->value(r);
    // The range is half open: 2..5 keeps partitions 2, 3 and 4, and equal bounds keep nothing.
    if (range_.first <= v && v < range_.second) keep.push_back(static_cast<uint64_t>(r));
  }
  return converted(
      arrow::compute::take_record_batch(batch, *arrow::UInt64Array::from_values(keep)));
}

// Replaces each vector by its residual against the centroid of its assigned partition, under the
// same column name, so the coding step after it needs no knowledge of residuals. It must run after
// the partition ids are in the batch.
Result<arrow::RecordBatch> ResidualTransform::transform(const arrow::RecordBatch& batch) const {
  // With PQ codes already present the vectors are no longer needed, and the PQ step drops them, so
  // the column lookup below would fail on such a batch.
  if (batch.column_by_name("__pq_code")) return batch;
  auto part = batch.column_by_name(part_column_);
  if (!part) {
    return fail(TorvoError::index("Compute residual vector: partition id column not found: " +
                                  part_column_));
  }
  auto column = batch.column_by_name(vector_column_);
  if (!column) {
    return fail(TorvoError::index("Compute residual vector: original vector column " +
                                  vector_column_ + " not found in batch " +
                                  batch.schema()->to_string()));
  }
  const auto* list = column->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("Compute residual vector: original vector column " +
                                  vector_column_ +
                                  " is not fixed size list: " + column->type().to_string()));
  }
  const auto* ids = part->try_as<arrow::UInt32Array>();
  if (ids == nullptr) {
    return fail(TorvoError::index("Compute residual vector: partition ids must be UInt32, got " +
                                  part->type().to_string()));
  }
  // The ids are handed in so that the residuals refer to the placement recorded in the batch.
  TRY_ASSIGN(auto residuals, compute_residual(*centroids_, *list, std::nullopt, ids));
  TRY_ASSIGN(residuals, with_nulls_of(*list, std::move(residuals)));
  // With an unchanged type the schema still holds and only the column has to be swapped.
  if (residuals->type() == column->type()) {
    return converted(
        torvo::arrow_ext::batch_replace_column_by_name(batch, vector_column_, residuals));
  }
  // A changed type, such as Float32 residuals of Int8 vectors, needs a new schema. Only the vector
  // field is redefined, with its name, position and nullability kept.
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns = batch.columns();
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& f = batch.schema()->field(i);
    if (f.name() == vector_column_) {
      fields.emplace_back(f.name(), residuals->type(), f.nullable());
      columns[static_cast<size_t>(i)] = residuals;
    } else {
      fields.push_back(f);
    }
  }
  // The metadata is passed on explicitly, since the _loss entry written by the partition step
  // would otherwise be lost with the old schema.
  return converted(arrow::RecordBatch::make(
      arrow::Schema::make(std::move(fields), batch.schema()->metadata()), std::move(columns)));
}

// Encodes the vector column and puts the codes in its place. The values are encoded as found: the
// chain has turned them into residuals for L2, and leaves them whole for dot.
Result<arrow::RecordBatch> PQTransformer::transform(const arrow::RecordBatch& batch) const {
  if (batch.column_by_name(output_)) return batch;
  auto column = batch.column_by_name(input_);
  if (!column) {
    return fail(TorvoError::index("PQ Transform: column " + input_ + " not found in batch"));
  }
  if (column->type_id() != TypeId::kFixedSizeList) {
    return fail(TorvoError::index("PQ Transform: column " + input_ +
                                  " is not a fixed size list, got " + column->type().to_string()));
  }
  TRY_ASSIGN(auto codes, pq_.encode(*column));
  // The encoder's output gets the validity of the vectors, so a null row has a null code rather
  // than one made from its slot's contents.
  TRY_ASSIGN(codes, with_nulls_of(column->as<arrow::FixedSizeListArray>(), std::move(codes)));
  TRY_ASSIGN(auto with,
             converted(torvo::arrow_ext::batch_try_with_column(
                 batch, ProductQuantizer::code_field(pq_.num_sub_vectors, pq_.num_bits), codes)));
  // The input is dropped last, once the codes have been added, so a failure before this point
  // leaves no batch without either.
  return converted(torvo::arrow_ext::batch_drop_column(with, input_));
}

Result<arrow::RecordBatch> SQTransformer::transform(const arrow::RecordBatch& batch) const {
  // As with the PQ and RaBitQ codes, a batch that already carries its codes (coded before, or
  // read back from a shuffle) passes through: appending them a second time could only fail.
  if (batch.column_by_name(output_)) return batch;
  auto column = batch.column_by_name(input_);
  if (!column) {
    return fail(TorvoError::index("SQ Transform: column " + input_ + " not found in batch"));
  }
  const auto* list = column->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) return fail(TorvoError::index("input column is not vector type"));
  // The element type is checked before the quantizer is called, so an unsupported column gives an
  // error naming its type.
  const TypeId t = list->value_type().id();
  if (t != TypeId::kFloat16 && t != TypeId::kFloat32 && t != TypeId::kFloat64) {
    return fail(TorvoError::index("unsupported data type: " + list->value_type().to_string()));
  }
  TRY_ASSIGN(auto codes, sq_.transform(*column));
  TRY_ASSIGN(codes, with_nulls_of(*list, std::move(codes)));
  // The code field is sized by the vector's dimension.
  TRY_ASSIGN(auto with, converted(torvo::arrow_ext::batch_try_with_column(
                            batch, sq_code_field(static_cast<size_t>(list->list_size())), codes)));
  return converted(torvo::arrow_ext::batch_drop_column(with, input_));
}

// Codes residual vectors and adds two numbers per row, __add_factors and __scale_factors, that go
// with the code. It expects the vector column to hold residuals already and __centroid_dist to be
// present, and it removes both once they have been used.
Result<arrow::RecordBatch> RabitTransformer::transform(const arrow::RecordBatch& batch) const {
  if (batch.column_by_name("_rabit_codes")) return batch;
  auto column = batch.column_by_name(vector_column_);
  if (!column) {
    return fail(
        TorvoError::index("RQ Transform: column " + vector_column_ + " not found in batch"));
  }
  const auto* list = column->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("RQ Transform: column " + vector_column_ +
                                  " is not a fixed size list, got " + column->type().to_string()));
  }
  auto dist_col = batch.column_by_name("__centroid_dist");
  if (!dist_col) {
    return fail(TorvoError::index("RQ Transform: column __centroid_dist not found in batch"));
  }
  const auto* centroid_dist = dist_col->try_as<arrow::Float32Array>();
  if (centroid_dist == nullptr) {
    return fail(TorvoError::index("RQ Transform: __centroid_dist must be Float32"));
  }
  const TypeId t = list->value_type().id();
  const bool floats = t == TypeId::kFloat16 || t == TypeId::kFloat32 || t == TypeId::kFloat64;
  // The numerator of the scale factor: the row's centroid distance under L2, or the squared norm
  // of its residual under dot.
  std::vector<float> base;
  if (distance_type_ == DistanceType::kL2) {
    auto v = centroid_dist->values();
    base.assign(v.begin(), v.end());
  } else if (distance_type_ == DistanceType::kDot) {
    if (!floats) {
      // Dot needs the norms of the vectors at once, so their type is checked before anything is
      // computed from them.
      return fail(TorvoError::index("RQ Transform: unsupported residual vector data type: " +
                                    list->value_type().to_string()));
    }
    TRY_ASSIGN(base, converted(linalg::norm_squared_fsl(*list)));
  } else {
    return fail(TorvoError::index("RQ Transform: distance type " +
                                  std::string(linalg::to_string(distance_type_)) +
                                  " not supported"));
  }
  TRY_ASSIGN(auto codes, rq_.quantize(*column));
  TRY_ASSIGN(codes, with_nulls_of(*list, std::move(codes)));
  // Under L2 the element type is tested only here, so an error from quantize itself is reported in
  // preference to this one.
  if (!floats) {
    return fail(TorvoError::index("RQ Transform: unsupported residual vector data type: " +
                                  list->value_type().to_string()));
  }
  TRY_ASSIGN(auto dots, rq_.sign_code_dot_products(*column));
  // Bounds both loops by the shortest input, so none of the three is read past its end. When n
  // falls short of the row count, per_row attaches no validity.
  const size_t n = std::min({static_cast<size_t>(batch.num_rows()), dots.size(), base.size()});
  std::vector<float> add(n), scale(n);
  if (distance_type_ == DistanceType::kL2) {
    for (size_t i = 0; i < n; ++i) {
      add[i] = centroid_dist->value(static_cast<int64_t>(i));
      // A distance of 4 and a dot product of 8 give -2 * 4 / 8 = -1. A dot product of zero gives a
      // factor of 0, as the division would yield an infinity or NaN.
      scale[i] = dots[i] == 0.0f ? 0.0f : -2.0f * base[i] / dots[i];
    }
  } else {
    // Dot also needs to know which centroid a row belongs to, because its add factor includes that
    // centroid's squared norm.
    auto part_col = batch.column_by_name("__ivf_part_id");
    const auto* parts = part_col ? part_col->try_as<arrow::UInt32Array>() : nullptr;
    if (parts == nullptr) {
      return fail(TorvoError::index("RQ Transform: column __ivf_part_id not found in batch"));
    }
    // The constructor of the chain cannot return an error, so norms that could not be computed
    // show up here, on the first batch that needs them.
    if (!centroid_norms_) {
      return fail(TorvoError::index("RQ Transform: centroids norm square not found"));
    }
    for (size_t i = 0; i < n; ++i) {
      const uint32_t p = parts->value(static_cast<int64_t>(i));
      // Keeps a partition id that has no centroid from reading past the norms.
      if (p >= centroid_norms_->size()) {
        return fail(TorvoError(arrow::ArrowError::compute(
            "take: index " + std::to_string(p) + " is out of bounds for an array of length " +
            std::to_string(centroid_norms_->size()))));
      }
      // A distance of 0.25 in a partition whose centroid has squared norm 2 gives 2.25.
      add[i] = centroid_dist->value(static_cast<int64_t>(i)) + (*centroid_norms_)[p];
      // There is no factor of 2 here, unlike under L2: a residual norm of 6 and a dot product of 3
      // give -2. The zero case keeps the negative sign of the formula.
      scale[i] = dots[i] == 0.0f ? -0.0f : -(base[i] / dots[i]);
    }
  }
  TRY_ASSIGN(auto out, converted(torvo::arrow_ext::batch_try_with_column(
                           batch, rabit_code_field(rq_), codes)));
  TRY_ASSIGN(out, converted(torvo::arrow_ext::batch_try_with_column(
                      out, arrow::Field("__add_factors", arrow::DataType::float32(), true),
                      per_row(add, *list))));
  // The distance has been folded into the factors by now and is not stored itself.
  TRY_ASSIGN(out, converted(torvo::arrow_ext::batch_drop_column(out, "__centroid_dist")));
  TRY_ASSIGN(out, converted(torvo::arrow_ext::batch_try_with_column(
                      out, arrow::Field("__scale_factors", arrow::DataType::float32(), true),
                      per_row(scale, *list))));
  // `list` was read for the last time just above; from here on the codes and the two factors stand
  // for the vector.
  return converted(torvo::arrow_ext::batch_drop_column(out, vector_column_));
}

// Hands back a copy of the held quantizer if the variant holds this type, and an invalid-input
// error otherwise.
Result<FlatQuantizer> FlatQuantizer::from_quantizer(Quantizer quantizer) {
  if (auto* q = std::get_if<FlatQuantizer>(&quantizer)) return *q;
  return fail(TorvoError::invalid_input("quantizer is not FlatQuantizer"));
}

Result<FlatBinQuantizer> FlatBinQuantizer::from_quantizer(Quantizer quantizer) {
  if (auto* q = std::get_if<FlatBinQuantizer>(&quantizer)) return *q;
  return fail(TorvoError::invalid_input("quantizer is not FlatBinQuantizer"));
}

// Decides the steps once, and their order matters: each needs the columns or values left by those
// before it. Cosine with PQ and no range, for example, gives flatten, normalise, keep finite,
// partition, residual, PQ.
IvfTransformer::IvfTransformer(FslPtr centroids, DistanceType distance_type,
                               const std::string& column, const Quantizer& quantizer,
                               const std::optional<std::pair<uint32_t, uint32_t>>& range)
    : centroids_(centroids), distance_type_(distance_type) {
  transformers_.push_back(std::make_shared<Flatten>(column));
  // Once vectors have unit length, L2 ranks them as cosine does, so cosine is placed by L2 and
  // needs no centroid search of its own.
  const DistanceType part_type =
      distance_type == DistanceType::kCosine ? DistanceType::kL2 : distance_type;
  if (distance_type == DistanceType::kCosine) {
    transformers_.push_back(std::make_shared<NormalizeTransformer>(column));
  }
  // Comes after normalising, so it judges the values that will actually be placed, and before
  // partitioning, so that unusable vectors never reach a centroid search.
  transformers_.push_back(std::make_shared<KeepFiniteVectors>(column));
  const bool rabit = std::holds_alternative<RabitQuantizer>(quantizer);
  // The last argument asks for the distance column only for RaBitQ, the one coding step here that
  // reads it.
  transformers_.push_back(
      std::make_shared<PartitionTransformer>(centroids, part_type, column, rabit));
  // Filtering before the coding steps avoids coding rows that would be thrown away.
  if (range) transformers_.push_back(std::make_shared<PartitionFilter>("__ivf_part_id", *range));
  if (std::holds_alternative<FlatQuantizer>(quantizer) ||
      std::holds_alternative<FlatBinQuantizer>(quantizer)) {
    transformers_.push_back(std::make_shared<FlatTransformer>(column));
    // Flat storage ends the chain here and leaves distance_type_ as the caller gave it, cosine
    // included. The coded paths below record the replaced type instead.
    return;
  }
  distance_type_ = part_type;
  if (const auto* pq = std::get_if<ProductQuantizer>(&quantizer)) {
    // PQ codes residuals only under L2; under dot it codes the vectors themselves.
    if (part_type == DistanceType::kL2) {
      transformers_.push_back(std::make_shared<ResidualTransform>(centroids, column));
    }
    transformers_.push_back(std::make_shared<PQTransformer>(column, *pq));
  } else if (const auto* sq = std::get_if<ScalarQuantizer>(&quantizer)) {
    transformers_.push_back(std::make_shared<SQTransformer>(column, *sq));
  } else {
    // Stays null under L2, where RabitTransformer never looks at it, and also when the norms
    // cannot be computed.
    std::shared_ptr<const std::vector<float>> norms;
    if (part_type == DistanceType::kDot) {
      auto n = linalg::norm_squared_fsl(*centroids);
      if (n) norms = std::make_shared<const std::vector<float>>(std::move(*n));
    }
    // Residuals are taken for both L2 and dot here, unlike for PQ, and must come directly before
    // the step that codes them.
    transformers_.push_back(std::make_shared<ResidualTransform>(centroids, column));
    transformers_.push_back(std::make_shared<RabitTransformer>(
        column, std::get<RabitQuantizer>(quantizer), norms, part_type));
  }
}

// Feeds each step the batch returned by the one before. The first error ends the run and is
// returned, and the caller's batch is left unchanged.
Result<arrow::RecordBatch> IvfTransformer::transform(const arrow::RecordBatch& batch) const {
  arrow::RecordBatch current = batch;
  for (const auto& t : transformers_) {
    TRY_ASSIGN(current, t->transform(current));
  }
  return current;
}

}  // namespace torvo::index
