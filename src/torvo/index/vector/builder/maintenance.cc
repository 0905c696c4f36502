#include "torvo/index/vector/builder/maintenance.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

namespace layout = ivf_layout;
using arrow::TypeId;

template <class T>
Result<T> converted(arrow::Result<T> r) {
  if (!r) return fail(TorvoError(r.error()));
  return std::move(*r);
}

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
    default:
      *ok = false;
  }
  return out;
}

bool close(double a, double b) { return std::abs(a - b) <= 1e-5 || (a == b); }

bool same_lists(const FslRef& a, const FslRef& b) {
  if (!a || !b) return !a && !b;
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
    case StorageKind::kPq: return storage.pq_metadata().transposed;
    case StorageKind::kRq: return storage.rq_metadata().packed;
    default: return true;
  }
}

}  // namespace

Result<arrow::RecordBatch> row_major_partition_rows(const IvfQuantizationStorage& storage,
                                                    const arrow::RecordBatch& stored) {
  if (stored.num_rows() == 0) return stored;
  if (storage.kind() == StorageKind::kPq && storage.pq_metadata().transposed) {
    auto column = stored.column_by_name(layout::kPqCodeColumn);
    const auto* codes = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
    if (codes == nullptr) {
      return fail(TorvoError::index("PQ storage rows lack the column " +
                                    std::string(layout::kPqCodeColumn)));
    }
    const size_t n = static_cast<size_t>(codes->length());
    const size_t width = static_cast<size_t>(codes->list_size());
    auto column_major = list_values<uint8_t>(*codes);
    if (column_major.size() != n * width) {
      return fail(TorvoError::index("PQ storage codes do not cover every row"));
    }
    std::vector<uint8_t> rows(n * width);
    for (size_t j = 0; j < width; ++j) {
      for (size_t i = 0; i < n; ++i) rows[i * width + j] = column_major[j * n + i];
    }
    TRY_ASSIGN(auto laid, converted(fixed_size_list_from_values<uint8_t>(
                              rows, static_cast<int32_t>(width))));
    return converted(
        torvo::arrow_ext::batch_replace_column_by_name(stored, layout::kPqCodeColumn, laid));
  }
  if (storage.kind() == StorageKind::kRq && storage.rq_metadata().packed) {
    auto column = stored.column_by_name(layout::kRabitCodeColumn);
    const auto* codes = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
    if (codes == nullptr) {
      return fail(TorvoError::index("RaBitQ storage rows lack the column " +
                                    std::string(layout::kRabitCodeColumn)));
    }
    TRY_ASSIGN(auto unpacked, unpack_rabitq_codes(*codes));
    return converted(
        torvo::arrow_ext::batch_replace_column_by_name(stored, layout::kRabitCodeColumn, unpacked));
  }
  return stored;
}

Result<arrow::RecordBatch> remap_partition_rows(const arrow::RecordBatch& rows,
                                                const RowIdMapping& mapping) {
  if (mapping.empty() || rows.num_rows() == 0) return rows;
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
    if (auto it = mapping.find(id); it != mapping.end()) {
      changed = true;
      if (!it->second) continue;
      id = *it->second;
    }
    kept.push_back(static_cast<uint32_t>(i));
    new_ids.push_back(id);
  }
  if (!changed) return rows;
  arrow::RecordBatch out = rows;
  if (kept.size() != static_cast<size_t>(rows.num_rows())) {
    TRY_ASSIGN(out, converted(torvo::arrow_ext::batch_take(
                        rows, *arrow::UInt32Array::from_values(kept))));
  }
  return converted(torvo::arrow_ext::batch_replace_column_by_name(
      out, layout::kRowIdColumn, arrow::UInt64Array::from_values(new_ids)));
}

Result<HnswBuildParams> stored_hnsw_params(const IvfIndex& index) {
  for (const std::string& text : index.sub_index_metadata()) {
    if (text.empty()) continue;
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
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
    case StorageKind::kFlatFloat: made = make_flat_quantizer(); break;
    case StorageKind::kFlatBin: made = make_flat_bin_quantizer(); break;
    case StorageKind::kPq: made = make_pq_quantizer({}); break;
    case StorageKind::kSq: made = make_sq_quantizer({}); break;
    case StorageKind::kRq: made = make_rq_quantizer({}); break;
  }
  if (!made) return fail(made.error());
  traits.quantizer = std::move(*made);
  TRY(traits.quantizer->adopt(index.storage()));
  if (index.sub_index_type() == SubIndexType::kHnsw) {
    TRY_ASSIGN(HnswBuildParams params, stored_hnsw_params(index));
    traits.sub_index = make_hnsw_sub_index(params);
  } else {
    traits.sub_index = make_flat_sub_index();
  }
  return traits;
}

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
          ra.rotation_type != rb.rotation_type || ra.fast_rotation_signs != rb.fast_rotation_signs ||
          !same_lists(ra.rotate_mat, rb.rotate_mat)) {
        return mismatch("RaBitQ rotation", across);
      }
      break;
    }
  }
  return {};
}

Result<IvfBuildOutcome> merge_ivf_indices(const IvfIndex& first,
                                          const std::vector<std::shared_ptr<const IvfIndex>>& indices,
                                          const std::optional<IvfNewRows>& new_rows,
                                          const IvfRewriteTarget& target,
                                          const RowIdMapping* mapping, std::string_view across) {
  for (const auto& index : indices) TRY(check_same_model(first, *index, across));
  const IvfModel& model = first.ivf_model();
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
  spec.existing_rows = [&indices, mapping](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
    std::vector<arrow::RecordBatch> out;
    for (const auto& index : indices) {
      const IvfQuantizationStorage& storage = index->storage();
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
  spec.quantizer_ready = true;
  double loss = 0.0;
  bool any_loss = false;
  for (const auto& index : indices) {
    if (index->ivf_model().loss) {
      loss += *index->ivf_model().loss;
      any_loss = true;
    }
  }
  if (any_loss) spec.existing_loss = loss;
  spec.store = target.store;
  spec.index_dir = target.index_dir;
  spec.format_version = target.format_version;
  spec.transpose_codes = stored_transposed(first.storage());
  spec.progress = target.progress;
  spec.before_finish = target.before_finish;
  return build_ivf_index(spec, *traits.quantizer, *traits.sub_index);
}

Result<IvfBuildOutcome> remap_ivf_index(const IvfIndex& existing, const RowIdMapping& mapping,
                                        const IvfRewriteTarget& target) {
  // A non-owning handle: the caller keeps the index alive for the call.
  std::shared_ptr<const IvfIndex> handle(&existing, [](const IvfIndex*) {});
  return merge_ivf_indices(existing, {handle}, std::nullopt, target, &mapping);
}

}  // namespace torvo::index
