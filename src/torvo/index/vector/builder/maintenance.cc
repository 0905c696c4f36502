#include "torvo/index/vector/builder/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/fork.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/training_vectors.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"
#include "torvo/linalg/kmeans.h"
#include "torvo/linalg/normalize.h"

namespace torvo::index {
namespace {

namespace layout = ivf_layout;
using arrow::TypeId;

// The values of a float list as doubles; empty with `ok` false for another element type.
std::vector<double> float_list_values(const arrow::FixedSizeListArray& list, bool* ok) {
  *ok = true;
  std::vector<double> out;
  switch (list.value_type().id()) {
    case TypeId::kFloat32:
      for (float x : list_values<float>(list)) out.push_back(x);
      break;
    case TypeId::kFloat64:
      for (double x : list_values<double>(list)) out.push_back(x);
      break;
    case TypeId::kFloat16:
      for (linalg::f16 x : list_values<linalg::f16>(list)) out.push_back(x.to_double());
      break;
    case TypeId::kUInt8:
      for (uint8_t x : list_values<uint8_t>(list)) out.push_back(x);
      break;
    default:
      *ok = false;
  }
  return out;
}

bool close(double a, double b) { return std::abs(a - b) <= 1e-5 || (a == b); }

bool same_lists(const FslRef& a, const FslRef& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->value_type() != b->value_type()) return false;
  if (a->length() != b->length() || a->list_size() != b->list_size()) return false;
  bool ok_a = false, ok_b = false;
  const auto va = float_list_values(*a, &ok_a);
  const auto vb = float_list_values(*b, &ok_b);
  if (!ok_a || !ok_b || va.size() != vb.size()) return false;
  for (size_t i = 0; i < va.size(); ++i) {
    if (!close(va[i], vb[i])) return false;
  }
  return true;
}

Result<void> mismatch(std::string_view what, std::string_view across) {
  return fail(TorvoError::index(std::string(what) + " mismatch across " + std::string(across)));
}

// The element type a rewrite of stored rows declares: the stored codes decide, not the column.
VectorColumnShape stored_shape(const IvfIndex& index) {
  VectorColumnShape shape;
  shape.element_type = index.storage_kind() == StorageKind::kFlatBin ? arrow::DataType::uint8()
                                                                     : arrow::DataType::float32();
  shape.dimension = index.dimension();
  return shape;
}

// Whether codes were written in the scoring layout (and so are rewritten in it).
bool stored_transposed(const IvfQuantizationStorage& storage) {
  switch (storage.kind()) {
    case StorageKind::kPq:
      return storage.pq_metadata().transposed;
    case StorageKind::kRq:
      return storage.rq_metadata().packed;
    default:
      return true;
  }
}

std::mutex threshold_mutex;
std::optional<IvfAdjustThresholds> threshold_override;  // guarded by threshold_mutex
// A leaf: a child of fork gets the override whole.
[[maybe_unused]] const bool threshold_held_across_fork =
    (runtime::hold_across_fork(threshold_mutex), true);

// The live rows of a partition's batches with their vectors (see load_partition_vectors). Without
// a take, only flat rows can be given, as their batches hold them (an empty partition gives
// none): every caller that moves rows of other storages gives a take.
Result<IvfRowVectors> vectors_of(const std::vector<arrow::RecordBatch>& batches,
                                 const IvfRowTake& take) {
  IvfRowVectors out;
  if (!take) {
    // Flat storage keeps the vectors themselves beside the row ids: Float32 values, or the
    // bytes of bit vectors. Other rows can only be read back from the table, which a caller
    // without one has not given.
    std::vector<arrow::ArrayRef> lists;
    for (const auto& b : batches) {
      auto flat = b.column_by_name(layout::kFlatColumn);
      // Rows of another storage keep no vectors: only the table, which is not given, has them.
      // Refused by the batch's columns, before its rows are looked at: an empty partition of such
      // storage is no more movable without the table than a full one. A partition read as no
      // batch at all names no storage, and is passed over as empty.
      if (!flat) return fail(TorvoError::invalid_input("dataset not set before split partition"));
      if (b.num_rows() == 0) continue;
      auto ids = b.column_by_name(layout::kRowIdColumn);
      const auto* id_values = ids ? ids->try_as<arrow::UInt64Array>() : nullptr;
      const auto* list = flat->try_as<arrow::FixedSizeListArray>();
      if (list == nullptr || (list->value_type().id() != TypeId::kFloat32 &&
                              list->value_type().id() != TypeId::kUInt8)) {
        return fail(TorvoError::index(
            fmt::format("flat partition rows hold {} as {}, not a fixed-size list of Float32 or "
                        "UInt8 values",
                        layout::kFlatColumn, flat->type().to_string())));
      }
      if (id_values == nullptr) {
        return fail(TorvoError::index(
            fmt::format("flat partition rows lack a UInt64 {}", layout::kRowIdColumn)));
      }
      for (int64_t i = 0; i < id_values->length(); ++i) out.ids.push_back(id_values->value(i));
      lists.push_back(flat);
    }
    if (lists.empty()) {
      TRY_ASSIGN(out.vectors, converted(fixed_size_list_from_values<float>({}, 0)));
      return out;
    }
    TRY_ASSIGN(auto joined, converted(arrow::compute::concat(lists)));
    // In ascending row-id order, as a take gives them; an id stored more than once keeps every
    // stored vector, in stored order, since a row of several vectors is stored a vector a row
    // (a take answers such a row with all its vectors too). Without the table no deletion is
    // known: every stored row counts as live.
    std::vector<uint32_t> order(out.ids.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return out.ids[a] < out.ids[b]; });
    std::vector<uint64_t> ids;
    ids.reserve(order.size());
    for (uint32_t i : order) ids.push_back(out.ids[i]);
    TRY_ASSIGN(auto sorted,
               converted(arrow::compute::take(*joined, *arrow::UInt32Array::from_values(order))));
    out.ids = std::move(ids);
    out.vectors = std::static_pointer_cast<const arrow::FixedSizeListArray>(sorted);
    return out;
  }
  std::vector<uint64_t> ids;
  for (const auto& b : batches) {
    if (b.num_rows() == 0) continue;
    auto column = b.column_by_name(layout::kRowIdColumn);
    const auto* values = column ? column->try_as<arrow::UInt64Array>() : nullptr;
    if (values == nullptr) return fail(TorvoError::index("partition rows lack a UInt64 _rowid"));
    for (int64_t i = 0; i < values->length(); ++i) ids.push_back(values->value(i));
  }
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Asked for an empty partition too: the take answers an empty list of the column's own type
  // and width, which nothing here knows, and a take of no rows reads nothing.
  return take(ids);
}

// Placement measures vectors in the precision of the model: Float64 values for a Float64 model,
// Float32 ones for a Float16 or Float32 model (widening a half is exact) under L2, cosine or dot,
// or the bytes of bit vectors under Hamming (T = uint8_t).
template <class T>
constexpr bool kBits = std::is_same_v<T, uint8_t>;

template <class T>
Result<linalg::DistanceFn<T>> placement_distance(DistanceType dt) {
  if constexpr (kBits<T>) {
    if (dt != DistanceType::kHamming) {
      return fail(TorvoError::internal("bit vectors are placed under hamming only, not " +
                                       std::string(linalg::to_string(dt))));
    }
    return &linalg::hamming_distance;
  } else {
    return converted(linalg::distance_func<T>(dt));
  }
}

// The values of a list as placement measures them; empty with `ok` false when it cannot.
template <class T>
std::vector<T> placement_values(const arrow::FixedSizeListArray& list, bool* ok) {
  if constexpr (kBits<T>) {
    *ok = list.value_type().id() == TypeId::kUInt8;
    if (!*ok) return {};
    const auto v = list_values<uint8_t>(list);
    return std::vector<uint8_t>(v.begin(), v.end());
  } else {
    const std::vector<double> v = float_list_values(list, ok);
    return std::vector<T>(v.begin(), v.end());
  }
}

template <class T>
bool usable_values(std::span<const T> v) {
  if constexpr (kBits<T>) {
    return true;  // every pattern of bits is a vector
  } else {
    for (T x : v) {
      if (!std::isfinite(x)) return false;
    }
    return true;
  }
}

// Whether row i of a list is usable, judged in the list's own element type: a Float64 value
// beyond the range of Float32 is finite, and the build took the row, though a Float32 model's
// placement measures it as infinite. Bit vectors are always usable.
template <class T>
bool usable_row(const arrow::FixedSizeListArray& list, size_t i, size_t dim) {
  if constexpr (kBits<T>) {
    return true;
  } else {
    auto finite = [&]<class V>(std::span<const V> all) {
      if (all.size() < (i + 1) * dim) return false;
      for (V x : all.subspan(i * dim, dim)) {
        double wide = 0;
        if constexpr (std::is_same_v<V, linalg::f16>) {
          wide = x.to_double();
        } else {
          wide = static_cast<double>(x);
        }
        if (!std::isfinite(wide)) return false;
      }
      return true;
    };
    switch (list.value_type().id()) {
      case TypeId::kFloat16:
        return finite(list_values<linalg::f16>(list));
      case TypeId::kFloat32:
        return finite(list_values<float>(list));
      case TypeId::kFloat64:
        return finite(list_values<double>(list));
      default:
        return false;
    }
  }
}

// A partition's live rows, with their vectors as the column holds them and as placement
// measures them, and whether each is usable (not null, every value finite).
template <class T>
struct LoadedPartition {
  arrow::RecordBatch rows;  // "_rowid", kVectorColumn
  std::vector<T> values;
  std::vector<bool> usable;
  size_t count = 0;
  uint64_t stored = 0;  // rows the partition held, live or not
};

constexpr std::string_view kVectorColumn = "__vector";

// The bytes of row i of a stored column (fixed-size lists of bytes or floats, or floats).
std::string cell_bytes(const arrow::Array& column, int64_t i) {
  if (const auto* list = column.try_as<arrow::FixedSizeListArray>()) {
    const size_t width = static_cast<size_t>(list->list_size());
    if (list->value_type().id() == TypeId::kUInt8) {
      auto v = list_values<uint8_t>(*list).subspan(static_cast<size_t>(i) * width, width);
      return std::string(reinterpret_cast<const char*>(v.data()), v.size());
    }
    if (list->value_type().id() == TypeId::kFloat32) {
      auto v = list_values<float>(*list).subspan(static_cast<size_t>(i) * width, width);
      return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    }
    return {};
  }
  if (const auto* f = column.try_as<arrow::Float32Array>()) {
    const float x = f->value(i);
    return std::string(reinterpret_cast<const char*>(&x), sizeof(float));
  }
  return {};
}

// One centroid as a list of one row of `element` values (Float16, Float32 or Float64 from
// placement's floats, or the bytes of a bit vector).
template <class T>
Result<FslRef> one_centroid(std::span<const T> centroid, const arrow::DataType& element) {
  const auto dim = static_cast<int32_t>(centroid.size());
  if constexpr (!kBits<T>) {
    if (element.id() == TypeId::kFloat16) {
      std::vector<linalg::f16> half;
      for (T x : centroid) half.push_back(linalg::f16::from_float(static_cast<float>(x)));
      return converted(fixed_size_list_from_values<linalg::f16>(half, dim));
    }
    if (element.id() == TypeId::kFloat64) {
      const std::vector<double> wide(centroid.begin(), centroid.end());
      return converted(fixed_size_list_from_values<double>(wide, dim));
    }
  }
  const std::vector<T> same(centroid.begin(), centroid.end());
  return converted(fixed_size_list_from_values<T>(same, dim));
}

// Row q of the model's centroids as a list of one row, its values as the model keeps them.
Result<FslRef> model_centroid(const arrow::FixedSizeListArray& centroids, size_t q) {
  auto one = [&]<class V>(std::span<const V> all) -> Result<FslRef> {
    const size_t dim = static_cast<size_t>(centroids.list_size());
    auto row = all.subspan(q * dim, dim);
    return converted(fixed_size_list_from_values<V>(std::vector<V>(row.begin(), row.end()),
                                                    static_cast<int32_t>(dim)));
  };
  switch (centroids.value_type().id()) {
    case TypeId::kFloat16:
      return one(list_values<linalg::f16>(centroids));
    case TypeId::kFloat32:
      return one(list_values<float>(centroids));
    case TypeId::kFloat64:
      return one(list_values<double>(centroids));
    case TypeId::kUInt8:
      return one(list_values<uint8_t>(centroids));
    default:
      return fail(TorvoError::index("centroids of type " + centroids.value_type().to_string() +
                                    " cannot be placed"));
  }
}

// Vectors taken from the table bring all of a row's vectors, also those a row of several
// vectors has stored in other partitions. Only as many of each row's vectors as the partition
// stores are its own: those whose codes against its centroid equal the stored codes, then, for
// any stored code that none matches, the ones nearest to the centroid. `coding` is the
// centroid as the model keeps it, `centroid` its values as placement measures them.
template <class T>
Result<IvfRowVectors> own_vectors(const std::vector<arrow::RecordBatch>& stored,
                                  IvfRowVectors loaded, size_t dim, std::span<const T> centroid,
                                  const FslRef& coding, DistanceType dt,
                                  const Quantizer& quantizer) {
  std::unordered_map<uint64_t, std::vector<std::string>> codes;
  std::vector<std::string> names;
  for (const auto& b : stored) {
    if (b.num_rows() == 0) continue;
    if (names.empty()) {
      for (const auto& f : b.schema()->fields()) {
        if (f.name() != layout::kRowIdColumn) names.push_back(f.name());
      }
    }
    auto column = b.column_by_name(layout::kRowIdColumn);
    const auto* ids = column ? column->try_as<arrow::UInt64Array>() : nullptr;
    if (ids == nullptr) return fail(TorvoError::index("partition rows lack a UInt64 _rowid"));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      std::string key;
      for (const auto& name : names) {
        if (auto c = b.column_by_name(name)) key += cell_bytes(*c, i);
      }
      codes[ids->value(i)].push_back(std::move(key));
    }
  }
  std::unordered_map<uint64_t, std::vector<size_t>> taken;
  for (size_t i = 0; i < loaded.ids.size(); ++i) taken[loaded.ids[i]].push_back(i);
  bool exact = true;
  for (const auto& [id, at] : taken) {
    auto it = codes.find(id);
    exact = exact && it != codes.end() && it->second.size() == at.size();
  }
  if (exact) return loaded;

  // The candidates' codes against this partition's centroid.
  bool ok = false;
  const std::vector<T> values = placement_values<T>(*loaded.vectors, &ok);
  if (!ok) return loaded;
  std::vector<uint32_t> finite;
  for (size_t i = 0; i < loaded.ids.size(); ++i) {
    if (loaded.vectors->is_null(static_cast<int64_t>(i))) continue;
    if (usable_row<T>(*loaded.vectors, i, dim)) finite.push_back(static_cast<uint32_t>(i));
  }
  std::vector<std::string> coded_keys(loaded.ids.size());
  if (!finite.empty()) {
    auto schema = arrow::Schema::make(
        {arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true),
         arrow::Field(std::string(kVectorColumn), loaded.vectors->type(), true)});
    TRY_ASSIGN(auto batch,
               converted(arrow::RecordBatch::make(
                   schema, {arrow::UInt64Array::from_values(loaded.ids), loaded.vectors})));
    TRY_ASSIGN(auto picked, converted(torvo::arrow_ext::batch_take(
                                batch, *arrow::UInt32Array::from_values(finite))));
    IvfTransformer chain(coding, dt, std::string(kVectorColumn), quantizer, std::nullopt);
    TRY_ASSIGN(auto coded, chain.transform(picked));
    if (coded.num_rows() == picked.num_rows()) {
      for (size_t k = 0; k < finite.size(); ++k) {
        std::string key;
        for (const auto& name : names) {
          auto col = coded.column_by_name(name);
          if (col) key += cell_bytes(*col, static_cast<int64_t>(k));
        }
        coded_keys[finite[k]] = std::move(key);
      }
    }
  }
  TRY_ASSIGN(auto fn, placement_distance<T>(dt));
  std::vector<uint32_t> keep;
  for (const auto& [id, at] : taken) {
    auto it = codes.find(id);
    if (it == codes.end()) continue;
    std::vector<bool> used(at.size(), false);
    size_t unmatched = 0;
    for (const auto& code : it->second) {
      bool found = false;
      for (size_t k = 0; k < at.size() && !found; ++k) {
        if (!used[k] && !coded_keys[at[k]].empty() && coded_keys[at[k]] == code) {
          used[k] = true;
          found = true;
        }
      }
      unmatched += found ? 0 : 1;
    }
    for (; unmatched > 0; --unmatched) {
      std::optional<size_t> best;
      float best_d = INFINITY;
      for (size_t k = 0; k < at.size(); ++k) {
        if (used[k]) continue;
        const float d = fn(std::span<const T>(values).subspan(at[k] * dim, dim), centroid);
        if (!best || distance_less(d, best_d)) {
          best = k;
          best_d = d;
        }
      }
      if (!best) break;
      used[*best] = true;
    }
    for (size_t k = 0; k < at.size(); ++k) {
      if (used[k]) keep.push_back(static_cast<uint32_t>(at[k]));
    }
  }
  std::sort(keep.begin(), keep.end());
  IvfRowVectors out;
  for (uint32_t i : keep) out.ids.push_back(loaded.ids[i]);
  TRY_ASSIGN(auto vectors, converted(arrow::compute::take(*loaded.vectors,
                                                          *arrow::UInt32Array::from_values(keep))));
  out.vectors = std::static_pointer_cast<const arrow::FixedSizeListArray>(vectors);
  return out;
}

template <class T>
Result<LoadedPartition<T>> load_partition(const IvfPartitionRows& read, uint64_t p, size_t dim,
                                          const IvfRowTake& take, std::span<const T> centroid,
                                          const FslRef& coding, DistanceType dt,
                                          const Quantizer& quantizer) {
  TRY_ASSIGN(auto batches, read(p));
  LoadedPartition<T> out;
  for (const auto& b : batches) out.stored += static_cast<uint64_t>(b.num_rows());
  TRY_ASSIGN(IvfRowVectors loaded, vectors_of(batches, take));
  if (!take && loaded.ids.empty()) {
    // No stored list to take the shape from: an empty one of the partition's shape, as a row
    // lookup gives, so that an empty partition is joined, split or passed over as a neighbour.
    TRY_ASSIGN(loaded.vectors,
               converted(fixed_size_list_from_values<T>({}, static_cast<int32_t>(dim))));
  }
  if (take && loaded.vectors && static_cast<size_t>(loaded.vectors->list_size()) == dim) {
    TRY_ASSIGN(loaded,
               own_vectors<T>(batches, std::move(loaded), dim, centroid, coding, dt, quantizer));
  }
  if (!loaded.vectors || loaded.vectors->length() != static_cast<int64_t>(loaded.ids.size()) ||
      static_cast<size_t>(loaded.vectors->list_size()) != dim) {
    return fail(TorvoError::index("the vectors of partition " + std::to_string(p) +
                                  " do not match its " + std::to_string(loaded.ids.size()) +
                                  " row ids at dimension " + std::to_string(dim)));
  }
  bool ok = false;
  out.values = placement_values<T>(*loaded.vectors, &ok);
  // A partition without a live row is emptied or dropped whatever its element type.
  if (!ok && !loaded.ids.empty()) {
    const arrow::DataType& element = loaded.vectors->value_type();
    // Int8 passes the element type check, but no placement measures it; any other element
    // type but the floats and UInt8 fails that check, with the check's own refusal (kind and
    // text), as the vector columns' type check gives it everywhere else.
    if (element.id() == TypeId::kInt8) {
      return fail(TorvoError::invalid_input(
          "vectors must be float16, float32, float64 or uint8, but got " + element.to_string()));
    }
    if (!element.is_floating() && element.id() != TypeId::kUInt8) {
      return fail(TorvoError::index(
          "vector element is not expected type (Float16/Float32/Float64 or UInt8): " +
          element.to_string()));
    }
    return fail(TorvoError::index("partition " + std::to_string(p) + " vectors of type " +
                                  element.to_string() + " cannot be placed"));
  }
  out.count = loaded.ids.size();
  out.usable.assign(out.count, true);
  for (size_t i = 0; i < out.count; ++i) {
    out.usable[i] =
        !loaded.vectors->is_null(static_cast<int64_t>(i)) && usable_row<T>(*loaded.vectors, i, dim);
  }
  if constexpr (!kBits<T>) {
    // Under cosine the coding normalises each vector first and keeps only finite results, so a
    // vector of zero length (or one whose squares sum to zero in its own type) gets no code and
    // is no more placeable than a null one: placed, its coding would come back without it. Our
    // build keeps no such vector; an index written elsewhere may hold one.
    if (dt == DistanceType::kCosine && std::ranges::find(out.usable, true) != out.usable.end()) {
      TRY_ASSIGN(auto unit, converted(linalg::normalize_vectors(*loaded.vectors)));
      for (size_t i = 0; i < out.count; ++i) {
        out.usable[i] = out.usable[i] && usable_row<T>(*unit, i, dim);
      }
    }
  }
  auto schema = arrow::Schema::make(
      {arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true),
       arrow::Field(std::string(kVectorColumn), loaded.vectors->type(), true)});
  TRY_ASSIGN(out.rows, converted(arrow::RecordBatch::make(
                           schema, {arrow::UInt64Array::from_values(loaded.ids), loaded.vectors})));
  return out;
}

// The rows picked for each slot, coded against the slot's centroid in the new layout (`coding`,
// one list of one row per slot), so a row is always stored under the centroid its code was
// computed against. The moves out of each loaded partition are coded as soon as they are
// settled, rather than every move of the split or join gathered into one batch and coded once
// at the end: only one loaded partition's vectors are held at a time, not those of every
// partition (of up to 65) that gives up rows.
Result<void> add_picks(const arrow::RecordBatch& rows,
                       const std::vector<std::vector<uint32_t>>& picks,
                       const std::vector<FslRef>& coding, DistanceType dt,
                       const Quantizer& quantizer, IvfLayoutChange& change) {
  for (size_t s = 0; s < picks.size(); ++s) {
    if (picks[s].empty()) continue;
    TRY_ASSIGN(auto taken, converted(torvo::arrow_ext::batch_take(
                               rows, *arrow::UInt32Array::from_values(picks[s]))));
    IvfTransformer chain(coding[s], dt, std::string(kVectorColumn), quantizer, std::nullopt);
    TRY_ASSIGN(auto coded, chain.transform(taken));
    if (coded.num_rows() != taken.num_rows()) {
      return fail(TorvoError::internal("coding moved rows dropped " +
                                       std::to_string(taken.num_rows() - coded.num_rows()) +
                                       " of them"));
    }
    // The chain placed the rows in partition 0 of its one-centroid model: they are given the
    // number of the slot they move to, the partition they join.
    TRY_ASSIGN(coded, converted(torvo::arrow_ext::batch_replace_column_by_name(
                          coded, "__ivf_part_id",
                          arrow::UInt32Array::from_values(std::vector<uint32_t>(
                              static_cast<size_t>(coded.num_rows()), static_cast<uint32_t>(s))))));
    change.arriving[s].push_back(std::move(coded));
  }
  return {};
}

// The up to 64 partitions nearest to centroid p (p left out), nearest first; of equally near
// ones the lower number first.
Result<std::vector<uint32_t>> neighbours_of(const IvfModel& ivf, size_t p, DistanceType dt) {
  TRY_ASSIGN(auto near,
             nearest_partitions_excluding(dt, ivf, static_cast<uint32_t>(p),
                                          *ivf.centroids->value(static_cast<int64_t>(p))));
  const auto ids = near.first->values();
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

// Position in `neighbours` of the nearest to v (total order, first wins), with its distance.
template <class T>
std::pair<size_t, float> nearest_neighbour(std::span<const T> v, std::span<const T> centroids,
                                           size_t dim, const std::vector<uint32_t>& neighbours,
                                           linalg::DistanceFn<T> fn) {
  size_t best = 0;
  float m = INFINITY;
  for (size_t j = 0; j < neighbours.size(); ++j) {
    const float d = fn(v, centroids.subspan(neighbours[j] * dim, dim));
    if (j == 0 || distance_less(d, m)) {
      best = j;
      m = d;
    }
  }
  return {best, m};
}

// Two centroids trained on the first 512 usable vectors of a partition; none when fewer than
// two are usable or a trained centroid is not finite. None leaves the layout as it is: such a
// partition cannot be cut in two, and failing the optimize that asked for a better layout would
// keep it from its other work (folding in new rows) for a partition no split can help.
// Bit vectors (UInt8) are trained as they are: an index over them measures by Hamming alone
// (the build refuses any other metric for them), so the cosine branch below never meets them.
template <class T>
Result<std::optional<std::vector<T>>> split_centroids(const LoadedPartition<T>& part, size_t dim,
                                                      DistanceType distance_type) {
  using None = std::optional<std::vector<T>>;
  std::vector<T> training;
  size_t usable = 0;
  for (size_t i = 0; i < part.count && usable < 512; ++i) {
    if (!part.usable[i]) continue;
    auto v = std::span<const T>(part.values).subspan(i * dim, dim);
    // A row placement measures as infinite is placed, but trains nothing: it would pull a
    // centroid to infinity.
    if (!usable_values<T>(v)) continue;
    training.insert(training.end(), v.begin(), v.end());
    ++usable;
  }
  if (usable < 2) return None();
  TRY_ASSIGN(auto sample,
             converted(fixed_size_list_from_values<T>(training, static_cast<int32_t>(dim))));
  DistanceType train_dt = distance_type;
  if constexpr (!kBits<T>) {
    // The trainer measures floats by L2 or dot only: under cosine the normalised vectors are
    // clustered by L2, which ranks unit vectors as cosine does.
    if (distance_type == DistanceType::kCosine) {
      TRY_ASSIGN(sample, converted(linalg::normalize_vectors(*sample)));
      train_dt = DistanceType::kL2;
    }
  }
  linalg::KMeansParams params;
  params.max_iters = 50;
  params.tolerance = 1e-4;
  params.redos = 1;
  params.hierarchical_k = 16;
  params.size_penalty = 0.0f;
  params.distance_type = train_dt;
  TRY_ASSIGN(auto kmeans, converted(linalg::KMeans::new_with_params(*sample, 2, params)));
  const auto trained = primitive_values<T>(*kmeans.centroids);
  if (trained.size() < 2 * dim) return fail(TorvoError::internal("split trained no centroids"));
  // A centroid whose values overflowed (vectors near the type's limits) would be stored in the
  // model and measured against every query; the layout is left be instead.
  if (!usable_values<T>(trained.subspan(0, 2 * dim))) return None();
  return None(std::vector<T>(trained.begin(), trained.begin() + static_cast<long>(2 * dim)));
}

// The largest partition above the split threshold, else the smallest below the join threshold
// (of two partitions at least).
std::pair<std::optional<size_t>, std::optional<size_t>> choose_adjustment(
    const std::vector<uint64_t>& sizes, IvfAdjustThresholds thresholds) {
  const size_t n = sizes.size();
  std::optional<size_t> split, join;
  for (size_t p = 0; p < n; ++p) {
    if (sizes[p] > thresholds.split_above && (!split || sizes[p] > sizes[*split])) split = p;
    if (n >= 2 && sizes[p] < thresholds.join_below && (!join || sizes[p] < sizes[*join])) join = p;
  }
  return {split, join};
}

// Sizes of another number of partitions than the model's: a layout read wrongly, never one to
// leave as it is without a word.
TorvoError sizes_mismatch(size_t sizes, size_t partitions) {
  return TorvoError::internal(fmt::format(
      "{} partition sizes were given for an IVF model of {} partitions", sizes, partitions));
}

template <class T>
Result<std::optional<IvfLayoutChange>> plan_adjustment(
    const IvfModel& ivf, const std::vector<uint64_t>& sizes, const IvfPartitionRows& rows,
    DistanceType distance_type, IvfAdjustThresholds thresholds, const Quantizer& quantizer,
    const IvfRowTake& take) {
  using None = std::optional<IvfLayoutChange>;
  const size_t n = static_cast<size_t>(ivf.centroids->length());
  const size_t dim = static_cast<size_t>(ivf.centroids->list_size());
  if (sizes.size() != n) return fail(sizes_mismatch(sizes.size(), n));
  if (n == 0) return None();
  const auto [split, join] = choose_adjustment(sizes, thresholds);
  if (!split && !join) return None();
  // The centroids as placement measures them (Float16 ones as floats), and each as the model
  // keeps it, which the rows coded against it see.
  bool ok = false;
  const std::vector<T> centroid_values = placement_values<T>(*ivf.centroids, &ok);
  if (!ok || centroid_values.size() != n * dim) {
    return fail(TorvoError::index("centroids of type " + ivf.centroids->value_type().to_string() +
                                  " cannot be placed"));
  }
  const std::span<const T> centroids(centroid_values);
  std::vector<FslRef> model_rows;
  for (size_t q = 0; q < n; ++q) {
    TRY_ASSIGN(auto row, model_centroid(*ivf.centroids, q));
    model_rows.push_back(std::move(row));
  }
  TRY_ASSIGN(auto fn, placement_distance<T>(distance_type));
  // The new layout's centroids: its coding rows one after the other.
  auto layout_centroids = [](const std::vector<FslRef>& coding) -> Result<FslRef> {
    std::vector<arrow::ArrayRef> pieces(coding.begin(), coding.end());
    TRY_ASSIGN(auto joined, converted(arrow::compute::concat(pieces)));
    return std::static_pointer_cast<const arrow::FixedSizeListArray>(joined);
  };

  if (split) {
    const size_t p = *split;
    TRY_ASSIGN(LoadedPartition<T> part,
               load_partition<T>(rows, p, dim, take, centroids.subspan(p * dim, dim), model_rows[p],
                                 distance_type, quantizer));
    if (part.count == 0) {
      // Every row the partition holds was deleted since it was indexed: nothing is split, but
      // the partition is built again without them under its centroid, and the change merges
      // every index, so that the dead rows counted in its size go and no later optimize finds
      // it oversized again.
      IvfLayoutChange change;
      change.centroids = ivf.centroids;
      change.source.resize(n);
      change.leaving.resize(n);
      change.arriving.resize(n);
      for (size_t s = 0; s < n; ++s) {
        if (s != p) change.source[s] = s;
      }
      change.dropped = part.stored;
      return std::optional<IvfLayoutChange>(std::move(change));
    }
    // Training skips unusable vectors; fewer than two usable (the partition's other rows since
    // deleted, say) leave the layout be rather than fail the optimize that asked.
    TRY_ASSIGN(auto trained, split_centroids<T>(part, dim, distance_type));
    if (!trained) return None();
    // The two halves in the model's element type, and placed by the values kept.
    const arrow::DataType element = ivf.centroids->value_type();
    TRY_ASSIGN(FslRef c0_row,
               one_centroid<T>(std::span<const T>(*trained).subspan(0, dim), element));
    TRY_ASSIGN(FslRef c1_row,
               one_centroid<T>(std::span<const T>(*trained).subspan(dim, dim), element));
    const std::vector<T> c0_values = placement_values<T>(*c0_row, &ok);
    const std::vector<T> c1_values = placement_values<T>(*c1_row, &ok);
    const std::span<const T> c0(c0_values), c1(c1_values);
    const std::span<const T> old = centroids.subspan(p * dim, dim);
    TRY_ASSIGN(const auto neighbours, neighbours_of(ivf, p, distance_type));
    std::vector<FslRef> coding = model_rows;
    coding[p] = c0_row;
    coding.push_back(c1_row);

    IvfLayoutChange change;
    change.source.resize(n + 1);
    change.leaving.resize(n + 1);
    change.arriving.resize(n + 1);
    for (size_t s = 0; s < n; ++s) {
      if (s != p) change.source[s] = s;
    }
    std::vector<std::vector<uint32_t>> picks(n + 1);
    uint64_t placed = 0;
    // Row by row, on this thread: each row's distances to the old, the two new and the nearest
    // neighbouring centroid are taken together and the target chosen at once (the rule is a few
    // comparisons inline, the same below for the neighbours' rows), rather than one batch call
    // per centroid and a target record of its own. A batch per centroid would hold three
    // distances per row for a rule that reads each once, and the partition loads, not these
    // distances, are what a split waits for.
    for (size_t i = 0; i < part.count; ++i) {
      // A build keeps no null vector nor one holding a value that is not finite (no search
      // could return it), so such a row is dropped here too rather than stored again.
      if (!part.usable[i]) continue;
      auto v = std::span<const T>(part.values).subspan(i * dim, dim);
      const float o = fn(v, old), a = fn(v, c0), b = fn(v, c1);
      size_t target = a <= b ? p : n;
      if (o <= a && o <= b && !neighbours.empty()) {
        auto [k, m] = nearest_neighbour<T>(v, centroids, dim, neighbours, fn);
        if (m <= a && m <= b) target = neighbours[k];
      }
      picks[target].push_back(static_cast<uint32_t>(i));
      ++placed;
    }
    change.dropped = part.stored - placed;
    TRY(add_picks(part.rows, picks, coding, distance_type, quantizer, change));
    // The neighbours are loaded and compared one after another, in neighbour order: each load
    // holds a whole partition's vectors, so taking them in turn keeps one in memory at a time
    // (of up to 64), and the moves come out in the same order whichever finishes first.
    for (uint32_t q : neighbours) {
      TRY_ASSIGN(LoadedPartition<T> near,
                 load_partition<T>(rows, q, dim, take, centroids.subspan(q * dim, dim),
                                   model_rows[q], distance_type, quantizer));
      if (near.count == 0) continue;
      const std::span<const T> own = centroids.subspan(q * dim, dim);
      const auto& ids = near.rows.column(0)->template as<arrow::UInt64Array>();
      std::vector<std::vector<uint32_t>> moved(n + 1);
      // Rows leave a partition by row id, so the vectors a row of several vectors holds here
      // leave together: those a new centroid serves better move to it, the others are stored
      // here again.
      std::vector<std::optional<size_t>> target(near.count);
      std::unordered_set<uint64_t> leaving;
      for (size_t i = 0; i < near.count; ++i) {
        // A null vector, or one holding a value that is not finite, stays where it is stored: its
        // distances are NaN (all infinite, for an infinite value), so no new centroid measures
        // nearer to it than its own, and sending it to the second new centroid anyway would move
        // it on no measure at all. Left in place it is neither lost nor met by a search in
        // another partition than before; dropping it, as the rows of the partition split are,
        // would take out a row this neighbour is not rebuilt for.
        if (!near.usable[i]) continue;
        auto v = std::span<const T>(near.values).subspan(i * dim, dim);
        const float e = fn(v, own), a = fn(v, c0), b = fn(v, c1);
        if (e <= a && e <= b) continue;
        target[i] = a <= b ? p : n;
        const uint64_t id = ids.value(static_cast<int64_t>(i));
        if (leaving.insert(id).second) change.leaving[q].push_back(id);
      }
      for (size_t i = 0; i < near.count; ++i) {
        if (!near.usable[i] || !leaving.contains(ids.value(static_cast<int64_t>(i)))) continue;
        moved[target[i].value_or(q)].push_back(static_cast<uint32_t>(i));
      }
      TRY(add_picks(near.rows, moved, coding, distance_type, quantizer, change));
    }
    TRY_ASSIGN(change.centroids, layout_centroids(coding));
    return std::optional<IvfLayoutChange>(std::move(change));
  }

  const size_t p = *join;
  TRY_ASSIGN(LoadedPartition<T> part,
             load_partition<T>(rows, p, dim, take, centroids.subspan(p * dim, dim), model_rows[p],
                               distance_type, quantizer));
  TRY_ASSIGN(const auto neighbours, neighbours_of(ivf, p, distance_type));
  // Old partition q is slot q below p, q - 1 above it.
  auto slot_of = [p](size_t q) { return q < p ? q : q - 1; };
  IvfLayoutChange change;
  change.source.resize(n - 1);
  change.leaving.resize(n - 1);
  change.arriving.resize(n - 1);
  for (size_t q = 0; q < n; ++q) {
    if (q != p) change.source[slot_of(q)] = q;
  }
  std::vector<FslRef> coding;
  for (size_t q = 0; q < n; ++q) {
    if (q != p) coding.push_back(model_rows[q]);
  }
  std::vector<std::vector<uint32_t>> picks(n - 1);
  uint64_t placed = 0;
  for (size_t i = 0; i < part.count; ++i) {
    // A null vector, or one holding a value that is not finite, has no nearest neighbour (its
    // distances compare as NaN) and a build would not have kept it: it leaves with its
    // partition, counted as dropped, as in a split.
    if (!part.usable[i]) continue;
    auto v = std::span<const T>(part.values).subspan(i * dim, dim);
    const size_t k = nearest_neighbour<T>(v, centroids, dim, neighbours, fn).first;
    picks[slot_of(neighbours[k])].push_back(static_cast<uint32_t>(i));
    ++placed;
  }
  change.dropped = part.stored - placed;
  TRY(add_picks(part.rows, picks, coding, distance_type, quantizer, change));
  TRY_ASSIGN(change.centroids, layout_centroids(coding));
  return std::optional<IvfLayoutChange>(std::move(change));
}

}  // namespace

Result<IvfRowVectors> load_partition_vectors(const IvfPartitionRows& rows, uint64_t partition,
                                             const IvfRowTake& take) {
  TRY_ASSIGN(auto batches, rows(partition));
  return vectors_of(batches, take);
}

IvfAdjustThresholds ivf_adjust_thresholds(std::string_view index_type) {
  {
    std::lock_guard lock(threshold_mutex);
    if (threshold_override) return *threshold_override;
  }
  if (index_type == layout::kIvfFlat) return {16384, 1024};
  if (index_type == layout::kIvfSq || index_type == layout::kIvfPq) return {32768, 2048};
  if (index_type == layout::kIvfHnswSq || index_type == layout::kIvfHnswPq ||
      index_type == layout::kIvfHnswFlat) {
    return {4194304, 262144};
  }
  return {32768, 2048};
}

void set_ivf_adjust_thresholds_for_testing(std::optional<IvfAdjustThresholds> thresholds) {
  std::lock_guard lock(threshold_mutex);
  threshold_override = thresholds;
}

Result<std::optional<IvfLayoutChange>> plan_ivf_adjustment(
    const IvfModel& ivf, const std::vector<uint64_t>& sizes, const IvfPartitionRows& rows,
    DistanceType distance_type, IvfAdjustThresholds thresholds, const Quantizer& quantizer,
    const IvfRowTake& take) {
  if (!ivf.centroids) {
    // Without centroids the model counts its partitions by their offsets; a split or join of
    // one has no centroid to start from.
    if (sizes.size() != ivf.offsets.size()) {
      return fail(sizes_mismatch(sizes.size(), ivf.offsets.size()));
    }
    if (ivf.offsets.empty()) return std::optional<IvfLayoutChange>();
    const auto [split, join] = choose_adjustment(sizes, thresholds);
    if (split || join) return fail(TorvoError::invalid_input("original centroid not found"));
    return std::optional<IvfLayoutChange>();
  }
  switch (ivf.centroids->value_type().id()) {
    case TypeId::kFloat16:
    case TypeId::kFloat32:
    case TypeId::kFloat64:
      // Float vectors under hamming and bit vectors under another distance are refused by
      // every build, so no index holds a partition of them to split or join.
      if (distance_type == DistanceType::kHamming) break;
      // A Float64 model is trained and placed on its own values: rounded to floats, centroids
      // and rows closer than single precision tells apart would measure as equally near.
      if (ivf.centroids->value_type().id() == TypeId::kFloat64) {
        return plan_adjustment<double>(ivf, sizes, rows, distance_type, thresholds, quantizer,
                                       take);
      }
      return plan_adjustment<float>(ivf, sizes, rows, distance_type, thresholds, quantizer, take);
    case TypeId::kUInt8:
      if (distance_type != DistanceType::kHamming) break;
      return plan_adjustment<uint8_t>(ivf, sizes, rows, distance_type, thresholds, quantizer, take);
    default:
      break;
  }
  return std::optional<IvfLayoutChange>();
}

Result<arrow::RecordBatch> row_major_partition_rows(const IvfQuantizationStorage& storage,
                                                    const arrow::RecordBatch& stored) {
  return storage.row_major_rows(stored);
}

namespace {

// The mapping asked an id at a time; it must outlive the lookup.
RowIdLookup lookup_in(const RowIdMapping& mapping) {
  return [&mapping](uint64_t id) {
    auto it = mapping.find(id);
    return it == mapping.end() ? std::optional<std::optional<uint64_t>>() : it->second;
  };
}

}  // namespace

Result<arrow::RecordBatch> remap_partition_rows(const arrow::RecordBatch& rows,
                                                const RowIdMapping& mapping) {
  if (mapping.empty()) return rows;
  return remap_partition_rows(rows, lookup_in(mapping));
}

// Every storage kind is remapped here, on its stored rows in row-major form, rather than by a
// remap of each storage: the rows go on to the same rebuild, which makes the storage (one chunk,
// the index's own quantizer and bounds) from them, so a per-kind remap would give the same rows.
Result<arrow::RecordBatch> remap_partition_rows(const arrow::RecordBatch& rows,
                                                const RowIdLookup& lookup) {
  if (rows.num_rows() == 0) return rows;
  auto column = rows.column_by_name(layout::kRowIdColumn);
  const auto* ids = column ? column->try_as<arrow::UInt64Array>() : nullptr;
  if (ids == nullptr) {
    return fail(TorvoError::index("partition rows lack a UInt64 " +
                                  std::string(layout::kRowIdColumn) + " column"));
  }
  std::vector<uint32_t> kept;
  std::vector<uint64_t> new_ids;
  kept.reserve(static_cast<size_t>(rows.num_rows()));
  new_ids.reserve(static_cast<size_t>(rows.num_rows()));
  bool changed = false;
  for (int64_t i = 0; i < rows.num_rows(); ++i) {
    uint64_t id = ids->value(i);
    if (auto to = lookup(id)) {
      changed = true;
      if (!*to) continue;
      id = **to;
    }
    kept.push_back(static_cast<uint32_t>(i));
    new_ids.push_back(id);
  }
  if (!changed) return rows;
  arrow::RecordBatch out = rows;
  if (kept.size() != static_cast<size_t>(rows.num_rows())) {
    TRY_ASSIGN(
        out, converted(torvo::arrow_ext::batch_take(rows, *arrow::UInt32Array::from_values(kept))));
  }
  return converted(torvo::arrow_ext::batch_replace_column_by_name(
      out, layout::kRowIdColumn, arrow::UInt64Array::from_values(new_ids)));
}

Result<HnswBuildParams> stored_hnsw_params(const IvfIndex& index) {
  for (const std::string& text : index.sub_index_metadata()) {
    if (text.empty()) continue;
    // Keys a description does not list are dropped unread, whatever they hold.
    auto known = hnsw_metadata_known_members(text);
    if (!known) continue;
    auto doc = nlohmann::json::parse(*known, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("params")) continue;
    const auto& p = doc["params"];
    if (!p.is_object()) continue;
    HnswBuildParams params;
    try {
      params.max_level = p.at("max_level").get<uint16_t>();
      params.m = p.at("m").get<uint64_t>();
      params.ef_construction = p.at("ef_construction").get<uint64_t>();
      if (p.contains("prefetch_distance") && !p["prefetch_distance"].is_null()) {
        params.prefetch_distance = p["prefetch_distance"].get<uint64_t>();
      } else {
        params.prefetch_distance.reset();
      }
    } catch (const nlohmann::json::exception& e) {
      return fail(TorvoError::index(std::string("HNSW parameters of index ") + index.uuid() +
                                    " cannot be read: " + e.what()));
    }
    return params;
  }
  return HnswBuildParams{};
}

Result<IvfTraits> traits_of_index(const IvfIndex& index) {
  IvfTraits traits;
  Result<std::unique_ptr<IvfQuantizerTrait>> made = fail(TorvoError::internal("unknown storage"));
  switch (index.storage_kind()) {
    case StorageKind::kFlatFloat:
      made = make_flat_quantizer();
      break;
    case StorageKind::kFlatBin:
      made = make_flat_bin_quantizer();
      break;
    case StorageKind::kPq:
      made = make_pq_quantizer({});
      break;
    case StorageKind::kSq:
      made = make_sq_quantizer({});
      break;
    case StorageKind::kRq:
      made = make_rq_quantizer({});
      break;
  }
  if (!made) return fail(made.error());
  traits.quantizer = std::move(*made);
  TRY(traits.quantizer->adopt(index.storage()));
  if (index.sub_index_type() == SubIndexType::kHnsw) {
    // The graphs are built again with the parameters the index was built with, as its own
    // description records them: fixed defaults would quietly change an index's m and
    // ef_construction on every optimize.
    TRY_ASSIGN(HnswBuildParams params, stored_hnsw_params(index));
    traits.sub_index = make_hnsw_sub_index(params);
  } else {
    traits.sub_index = make_flat_sub_index();
  }
  return traits;
}

// Indices of two kinds are told apart by both kinds' names, as every other difference of their
// models is: each of them is an IVF index, so "not an IVF index" would name neither's fault.
Result<void> check_same_model(const IvfIndex& a, const IvfIndex& b, std::string_view across) {
  if (a.sub_index_type() != b.sub_index_type() || a.storage_kind() != b.storage_kind()) {
    return mismatch("index type (" + a.index_type_name() + " and " + b.index_type_name() + ")",
                    across);
  }
  if (a.distance_type() != b.distance_type()) return mismatch("distance type", across);
  if (a.dimension() != b.dimension()) return mismatch("dimension", across);
  if (!same_lists(a.ivf_model().centroids, b.ivf_model().centroids)) {
    return mismatch("IVF centroids", across);
  }
  const IvfQuantizationStorage& sa = a.storage();
  const IvfQuantizationStorage& sb = b.storage();
  switch (a.storage_kind()) {
    case StorageKind::kFlatFloat:
    case StorageKind::kFlatBin:
      if (sa.flat_metadata().dim != sb.flat_metadata().dim) return mismatch("dimension", across);
      break;
    case StorageKind::kPq: {
      const auto& pa = sa.pq_metadata();
      const auto& pb = sb.pq_metadata();
      if (pa.nbits != pb.nbits || pa.num_sub_vectors != pb.num_sub_vectors ||
          pa.dimension != pb.dimension || !same_lists(pa.codebook, pb.codebook)) {
        return mismatch("PQ codebook", across);
      }
      break;
    }
    case StorageKind::kSq: {
      const auto& qa = sa.sq_metadata();
      const auto& qb = sb.sq_metadata();
      if (qa.num_bits != qb.num_bits || qa.dim != qb.dim || !close(qa.lo, qb.lo) ||
          !close(qa.hi, qb.hi)) {
        return mismatch("SQ bounds", across);
      }
      break;
    }
    case StorageKind::kRq: {
      const auto& ra = sa.rq_metadata();
      const auto& rb = sb.rq_metadata();
      if (ra.num_bits != rb.num_bits || ra.code_dim != rb.code_dim ||
          ra.rotation_type != rb.rotation_type ||
          ra.fast_rotation_signs != rb.fast_rotation_signs ||
          !same_lists(ra.rotate_mat, rb.rotate_mat)) {
        return mismatch("RaBitQ rotation", across);
      }
      break;
    }
  }
  return {};
}

Result<IvfBuildOutcome> merge_ivf_indices(
    const IvfIndex& first, const std::vector<std::shared_ptr<const IvfIndex>>& indices,
    const std::optional<IvfNewRows>& new_rows, const IvfRewriteTarget& target,
    const RowIdLookup* mapping, std::string_view across, bool adjust_partitions,
    const IvfRowTake& take, std::optional<size_t> merged_unless_adjusted) {
  // An index of the older single-file layout has no quantized storage to merge from; it is
  // rewritten in its own layout.
  bool legacy = first.is_legacy();
  for (const auto& index : indices) legacy = legacy || index->is_legacy();
  if (legacy) {
    return fail(
        TorvoError::index("Invalid sub index: an index of the older single-file layout "
                          "cannot be merged with " +
                          std::string(across) + " of the current layout"));
  }
  // An index of another kind (or model) is refused here, naming both kinds, before anything is
  // read, rather than when its partitions come to be merged.
  for (const auto& index : indices) TRY(check_same_model(first, *index, across));
  // The rewrite carries rows over partition by partition: rows a damaged model leaves outside
  // every partition would be lost without a word, so such an index is refused first.
  for (const auto& index : indices) TRY(index->storage().check_partitions_cover_rows());
  // Indices built over overlapping rows would hold those rows twice.
  if (indices.size() > 1) {
    std::unordered_set<uint64_t> seen;
    for (const auto& index : indices) {
      for (size_t p = 0; p < index->storage().ivf().lengths.size(); ++p) {
        TRY_ASSIGN(auto stored, index->storage().read_partition(p));
        if (stored.num_rows() == 0) continue;
        const auto* ids = stored.column_by_name(layout::kRowIdColumn)->try_as<arrow::UInt64Array>();
        if (ids == nullptr) return fail(TorvoError::index("partition rows lack a UInt64 _rowid"));
        for (int64_t i = 0; i < ids->length(); ++i) {
          if (!seen.insert(ids->value(i)).second) {
            return fail(TorvoError::index("row id " + std::to_string(ids->value(i)) +
                                          " is indexed by more than one of the " +
                                          std::string(across)));
          }
        }
      }
    }
  }
  const IvfModel& model = first.ivf_model();
  // A model without centroids is refused rather than rewritten with a partition count from its
  // offsets: the rewrite lays the partitions out by their centroids and writes them into the new
  // index.idx, and an index without them ranks no query. (A flat pair over vectors it cannot
  // hold, Int8 say, never reaches here: opening the index refuses it first, naming the column's
  // whole type as every open does.)
  if (!model.centroids) {
    return fail(TorvoError::invalid_input("IVF model not set before remapping"));
  }
  TRY_ASSIGN(IvfTraits traits, traits_of_index(first));

  IvfBuildSpec spec;
  spec.distance_type = first.distance_type();
  spec.shape = stored_shape(first);
  if (new_rows) {
    spec.column = new_rows->column;
    spec.shape = new_rows->shape;
    spec.scan = new_rows->scan;
  }
  spec.ivf.num_partitions = static_cast<uint64_t>(model.centroids->length());
  spec.ivf.centroids = model.centroids;
  spec.sample = [](uint64_t) -> Result<FslRef> {
    return fail(TorvoError::internal("a rewrite of an existing index draws no samples"));
  };
  // The first of `indices` whose rows are merged: all of them while the partition sizes are
  // counted and after a split or join, the last `merged_unless_adjusted` once the layout stays.
  const size_t kept_from = merged_unless_adjusted
                               ? indices.size() - std::min(*merged_unless_adjusted, indices.size())
                               : 0;
  auto merged_from = std::make_shared<size_t>(0);
  auto layout_changed = std::make_shared<bool>(false);
  spec.existing_rows = [&indices, mapping,
                        merged_from](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
    std::vector<arrow::RecordBatch> out;
    for (size_t i = *merged_from; i < indices.size(); ++i) {
      const IvfQuantizationStorage& storage = indices[i]->storage();
      const auto& index = indices[i];
      // Every merged index has the model's centroids (check_same_model), so each stores every
      // partition of the layout read here; one that lacks a partition is damaged, and is
      // refused rather than read as holding no rows there.
      if (p >= storage.ivf().lengths.size()) {
        return fail(TorvoError::index("partition " + std::to_string(p) + " of index " +
                                      index->uuid() + " does not exist"));
      }
      TRY_ASSIGN(auto stored, storage.read_partition(p));
      if (stored.num_rows() == 0) continue;
      TRY_ASSIGN(auto rows, row_major_partition_rows(storage, stored));
      if (mapping != nullptr) {
        TRY_ASSIGN(rows, remap_partition_rows(rows, *mapping));
      }
      if (rows.num_rows() > 0) out.push_back(std::move(rows));
    }
    return out;
  };
  if (mapping == nullptr) {
    // Without a mapping every stored row is given: a partition's stored lengths count them.
    spec.existing_size = [&indices, merged_from](uint64_t p) -> Result<uint64_t> {
      uint64_t rows = 0;
      for (size_t i = *merged_from; i < indices.size(); ++i) {
        const auto& lengths = indices[i]->storage().ivf().lengths;
        // A merged index without this partition is damaged (see existing_rows): refused, not
        // counted as holding no rows there.
        if (p >= lengths.size()) {
          return fail(TorvoError::index("partition " + std::to_string(p) + " of index " +
                                        indices[i]->uuid() + " does not exist"));
        }
        rows += lengths[p];
      }
      return rows;
    };
  }
  spec.quantizer_ready = true;
  // Flat storage keeps the vectors placement measures; other storage needs them from the table.
  const bool placeable = first.storage_kind() == StorageKind::kFlatFloat ||
                         first.storage_kind() == StorageKind::kFlatBin || take;
  const bool adjusting = adjust_partitions && placeable;
  if (!adjusting) *merged_from = kept_from;
  // Asked once the layout is settled: only then is it known which of `indices` are merged.
  spec.existing_loss = [&indices, merged_from]() -> std::optional<double> {
    std::optional<double> loss;
    for (size_t i = *merged_from; i < indices.size(); ++i) {
      const auto& model_loss = indices[i]->ivf_model().loss;
      if (model_loss) loss = loss.value_or(0.0) + *model_loss;
    }
    return loss;
  };
  if (adjusting) {
    const IvfAdjustThresholds thresholds = ivf_adjust_thresholds(first.index_type_name());
    const DistanceType dt = first.distance_type();
    const IvfQuantizerTrait* quantizer = traits.quantizer.get();
    spec.adjust = [thresholds, dt, quantizer, take, merged_from, kept_from, layout_changed](
                      const IvfModel& ivf, const std::vector<uint64_t>& sizes,
                      const IvfPartitionRows& rows) -> Result<std::optional<IvfLayoutChange>> {
      TRY_ASSIGN(auto change, plan_ivf_adjustment(ivf, sizes, rows, dt, thresholds,
                                                  quantizer->transform_form(), take));
      // A split that finds fewer than two usable vectors leaves the layout as it is, and the
      // indices merge as they would without a split.
      if (change) {
        *layout_changed = true;
      } else {
        *merged_from = kept_from;
      }
      return change;
    };
  }
  spec.store = target.store;
  spec.index_dir = target.index_dir;
  spec.format_version = target.format_version;
  spec.transpose_codes = stored_transposed(first.storage());
  spec.progress = target.progress;
  spec.before_finish = target.before_finish;
  spec.before_partition = target.before_partition;
  TRY_ASSIGN(IvfBuildOutcome outcome, build_ivf_index(spec, *traits.quantizer, *traits.sub_index));
  outcome.layout_changed = *layout_changed;
  return outcome;
}

// A remap is the merge of the one index under a row-id lookup, not a builder object of its own
// with a stream of partition tasks: the merge already reads, rebuilds and writes the partitions a
// group of the CPU pool's width at a time and fails the rewrite at its first failed partition
// (neither file is finished then), which is all a remap stream would add; renaming the row ids is
// the only step a remap has that an optimize does not, and it is the lookup handed in.
Result<IvfBuildOutcome> remap_ivf_index(const IvfIndex& existing, const RowIdMapping& mapping,
                                        const IvfRewriteTarget& target) {
  // A non-owning handle: the caller keeps the index alive for the call.
  std::shared_ptr<const IvfIndex> handle(&existing, [](const IvfIndex*) {});
  const RowIdLookup lookup = lookup_in(mapping);
  return merge_ivf_indices(existing, {handle}, std::nullopt, target, &lookup);
}

}  // namespace torvo::index
