#include "torvo/dataset/index/vector_build.h"

#include <algorithm>
#include <random>
#include <unordered_set>

#include "platform/arrow/compute/concat.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/field_path.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/index/legacy_vector_build.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/sql/query_error.h"

namespace torvo {
namespace {

using arrow::TypeId;
using index::FslRef;
using linalg::DistanceType;

constexpr std::string_view kLabel = "Build Vector Index";
constexpr std::string_view kDistributedLabel = "Build Distributed Vector Index";
// The scanned and sampled batches name the vector column so.
constexpr std::string_view kValueColumn = "value";

template <class T>
Result<T> converted(arrow::Result<T> r) {
  if (!r) return fail(TorvoError(r.error()));
  return std::move(*r);
}

// The table at `path`: each row's "row_id" (UInt64) and the partition ("partition", UInt32) it
// is to be placed in.
Result<std::unordered_map<uint64_t, uint32_t>> load_precomputed_partitions(
    const std::string& path) {
  TRY_ASSIGN(auto dataset, Dataset::open(path));
  const Schema& schema = dataset->manifest().schema;
  auto has = [&](std::string_view name) {
    return std::any_of(schema.fields.begin(), schema.fields.end(),
                       [&](const Field& f) { return f.name == name; });
  };
  if (!has("row_id")) {
    return fail(TorvoError::invalid_input("malformed partition file: missing row_id column"));
  }
  if (!has("partition")) {
    return fail(TorvoError::invalid_input("malformed partition file: missing partition column"));
  }
  scan::ScanRequest request;
  request.columns = {"row_id", "partition"};
  TRY_ASSIGN(auto batch, scan::scan_all(dataset, request));
  const auto* ids = batch.column_by_name("row_id")->try_as<arrow::UInt64Array>();
  const auto* parts = batch.column_by_name("partition")->try_as<arrow::UInt32Array>();
  if (ids == nullptr) {
    return fail(TorvoError::invalid_input("malformed partition file: row_id column is not UInt64"));
  }
  if (parts == nullptr) {
    return fail(
        TorvoError::invalid_input("malformed partition file: partition column is not UInt32"));
  }
  std::unordered_map<uint64_t, uint32_t> out;
  out.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    if (ids->is_null(r) || parts->is_null(r)) continue;
    out[ids->value(r)] = parts->value(r);
  }
  return out;
}

struct ColumnInfo {
  arrow::DataType type;
  index::VectorColumnShape shape;
};

Result<ColumnInfo> vector_column(const Dataset& dataset, const std::string& column,
                                 std::string_view label = kLabel) {
  const Field* field = resolve_field_path(dataset.manifest().schema.fields, column);
  if (field == nullptr) {
    return fail(TorvoError::index(std::string(label) + ": column " + column +
                                  " does not exist in schema"));
  }
  TRY_ASSIGN(auto arrow_field, field->to_arrow());
  ColumnInfo info{arrow_field.type(), {}};
  const arrow::DataType* fsl = &info.type;
  if (info.type.id() == TypeId::kList && info.type.value_type().id() == TypeId::kFixedSizeList) {
    info.shape.multivector = true;
    fsl = &info.type.value_type();
  }
  if (fsl->id() != TypeId::kFixedSizeList) {
    return fail(TorvoError::index(std::string(label) + ": column " + column +
                                  " is not a vector column: " + info.type.to_string()));
  }
  info.shape.element_type = fsl->value_type();
  info.shape.dimension = static_cast<uint64_t>(std::max(0, fsl->list_size()));
  const TypeId t = info.shape.element_type.id();
  if (t != TypeId::kFloat16 && t != TypeId::kFloat32 && t != TypeId::kFloat64 &&
      t != TypeId::kUInt8 && t != TypeId::kInt8) {
    return fail(TorvoError::index(std::string(label) + ": column " + column +
                                  " holds vectors of an unsupported element type: " +
                                  info.shape.element_type.to_string()));
  }
  return info;
}

// The vectors of one sampled or scanned column (a multivector column's flattened).
Result<FslRef> vectors_of(const arrow::ArrayRef& column) {
  if (column->try_as<arrow::FixedSizeListArray>() != nullptr) {
    return std::static_pointer_cast<const arrow::FixedSizeListArray>(column);
  }
  const auto* list = column->try_as<arrow::ListArray>();
  if (list == nullptr) {
    return fail(TorvoError::index("not a vector column: " + column->type().to_string()));
  }
  std::vector<uint32_t> take;
  for (int64_t r = 0; r < list->length(); ++r) {
    if (list->is_null(r)) continue;
    for (int64_t j = 0; j < list->value_length(r); ++j) {
      take.push_back(static_cast<uint32_t>(list->value_offset(r) + j));
    }
  }
  auto schema = arrow::Schema::make({arrow::Field("v", list->value_type(), true)});
  TRY_ASSIGN(auto values, converted(arrow::RecordBatch::make(schema, {list->values()})));
  TRY_ASSIGN(auto picked, converted(torvo::arrow_ext::batch_take(
                              values, *arrow::UInt32Array::from_values(take))));
  return std::static_pointer_cast<const arrow::FixedSizeListArray>(picked.column(0));
}

Result<FslRef> concat_vectors(const std::vector<FslRef>& parts, const ColumnInfo& info) {
  if (parts.empty()) {
    return converted(arrow::FixedSizeListArray::make(
        arrow::Field("item", info.shape.element_type, false),
        static_cast<int32_t>(info.shape.dimension),
        arrow::new_empty_array(info.shape.element_type), 0, std::nullopt));
  }
  if (parts.size() == 1) return parts[0];
  std::vector<arrow::ArrayRef> arrays(parts.begin(), parts.end());
  TRY_ASSIGN(auto all, converted(arrow::compute::concat(arrays)));
  return std::static_pointer_cast<const arrow::FixedSizeListArray>(all);
}

std::vector<uint64_t> random_offsets(uint64_t n, uint64_t k) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) | rd());
  std::vector<uint64_t> out;
  if (2 * k >= n) {
    std::vector<uint64_t> all(n);
    for (uint64_t i = 0; i < n; ++i) all[i] = i;
    for (uint64_t i = 0; i < k; ++i) {
      std::uniform_int_distribution<uint64_t> pick(i, n - 1);
      std::swap(all[i], all[pick(rng)]);
    }
    out.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
  } else {
    std::unordered_set<uint64_t> seen;
    std::uniform_int_distribution<uint64_t> pick(0, n - 1);
    while (seen.size() < k) seen.insert(pick(rng));
    out.assign(seen.begin(), seen.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

scan::ScanRequest column_scan(const std::string& column, bool with_row_id) {
  scan::ScanRequest scan;
  scan.expressions = std::vector<std::pair<std::string, std::string>>{
      {std::string(kValueColumn), column}};
  scan.with_row_id = with_row_id;
  scan.use_scalar_index = false;
  return scan;
}

// A query stream read as a batch reader.
class StreamReader final : public arrow::RecordBatchReader {
 public:
  explicit StreamReader(query::exec::SendableRecordBatchStream stream)
      : stream_(std::move(stream)) {}
  arrow::SchemaRef schema() const override { return stream_->schema(); }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    auto b = stream_->next();
    if (!b) return std::unexpected(sql::from_query_error(b.error()).to_arrow());
    return std::move(*b);
  }

 private:
  query::exec::SendableRecordBatchStream stream_;
};

// The batches of precomputed shuffle buffers that name their row id column "row_id", under
// the name "_rowid" (same type and nullability, no metadata) that the shuffle reads; every
// other column as it is. Buffers that already hold "_rowid" are read as they are.
class RowIdNamed final : public arrow::RecordBatchReader {
 public:
  explicit RowIdNamed(index::BatchReaderPtr inner) : inner_(std::move(inner)) {
    const arrow::SchemaRef& given = inner_->schema();
    if (given->find_field("_rowid") != nullptr || given->find_field("row_id") == nullptr) {
      schema_ = given;
      return;
    }
    std::vector<arrow::Field> fields;
    for (const auto& f : given->fields()) {
      fields.push_back(f.name() == "row_id" ? arrow::Field("_rowid", f.type(), f.nullable()) : f);
    }
    schema_ = arrow::Schema::make(std::move(fields));
    renamed_ = true;
  }
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    auto batch = inner_->next();
    if (!renamed_ || !batch || !*batch) return batch;
    auto named = arrow::RecordBatch::make(schema_, (*batch)->columns());
    if (!named) return std::unexpected(named.error());
    return std::optional<arrow::RecordBatch>(std::move(*named));
  }

 private:
  index::BatchReaderPtr inner_;
  arrow::SchemaRef schema_;
  bool renamed_ = false;
};

std::string invalid_stages(std::string_view label, const std::vector<index::BuildStage>& stages) {
  return std::string(label) + ": invalid stages: " + index::stages_debug_string(stages);
}

}  // namespace

IndexType derive_vector_kind(const std::vector<index::BuildStage>& stages) {
  using S = BuildStageKind;
  auto at = [&](size_t i) { return stage_kind(stages[i]); };
  switch (stages.size()) {
    case 1:
      return at(0) == S::kIvf ? IndexType::kIvfFlat : IndexType::kVector;
    case 2:
      switch (at(1)) {
        case S::kHnsw:
          return IndexType::kIvfHnswFlat;
        case S::kPQ:
          return IndexType::kIvfPq;
        case S::kSQ:
          return IndexType::kIvfSq;
        case S::kRQ:
          return IndexType::kIvfRq;
        case S::kIvf:
          return IndexType::kVector;
      }
      return IndexType::kVector;
    case 3:
      if (at(1) == S::kHnsw && at(2) == S::kPQ) return IndexType::kIvfHnswPq;
      if (at(1) == S::kHnsw && at(2) == S::kSQ) return IndexType::kIvfHnswSq;
      return IndexType::kVector;
    default:
      return IndexType::kVector;
  }
}

Result<uint64_t> default_num_partitions(IndexType kind, uint64_t rows,
                                        std::optional<uint64_t> target_partition_size) {
  const uint64_t target = target_partition_size.value_or(torvo::target_partition_size(kind));
  if (target == 0) {
    return fail(TorvoError::invalid_input("IVF target_partition_size must be at least 1"));
  }
  if (rows < target) return uint64_t{1};
  return std::min<uint64_t>(rows / target, 4096);
}

Result<FslRef> sample_training_data(const std::shared_ptr<const Dataset>& dataset,
                                    const std::string& column, uint64_t n) {
  TRY_ASSIGN(ColumnInfo info, vector_column(*dataset, column));
  if (n == 0) return concat_vectors({}, info);
  TRY_ASSIGN(uint64_t rows, dataset->count_rows());
  std::vector<FslRef> parts;
  uint64_t vectors = 0;
  if (rows <= n) {
    TRY_ASSIGN(auto stream, scan::scan_stream(dataset, column_scan(column, false)));
    while (true) {
      auto next = stream->next();
      if (!next) return fail(sql::from_query_error(next.error()));
      auto batch = std::move(*next);
      if (!batch) break;
      auto values = batch->column_by_name(kValueColumn);
      if (!values) return fail(TorvoError::internal("training scan lost its column"));
      TRY_ASSIGN(auto part, vectors_of(values));
      parts.push_back(std::move(part));
    }
  } else {
    const auto offsets = random_offsets(rows, n);
    constexpr size_t kChunk = 8192;
    for (size_t begin = 0; begin < offsets.size() && vectors < n; begin += kChunk) {
      const size_t end = std::min(offsets.size(), begin + kChunk);
      TRY_ASSIGN(auto batch,
                 take::take(dataset,
                            std::span<const uint64_t>(offsets.data() + begin, end - begin),
                            take::ProjectionSpec::columns(
                                {{std::string(kValueColumn), column}})));
      auto values = batch.column_by_name(kValueColumn);
      if (!values) return fail(TorvoError::internal("training take lost its column"));
      TRY_ASSIGN(auto part, vectors_of(values));
      vectors += static_cast<uint64_t>(part->length());
      parts.push_back(std::move(part));
    }
  }
  TRY_ASSIGN(auto all, concat_vectors(parts, info));
  if (static_cast<uint64_t>(all->length()) > n) {
    all = std::static_pointer_cast<const arrow::FixedSizeListArray>(
        all->slice(0, static_cast<int64_t>(n)));
  }
  return all;
}

Result<index::IvfNewRows> vector_column_rows(const std::shared_ptr<const Dataset>& dataset,
                                             const std::string& column,
                                             std::optional<std::vector<table::Fragment>> fragments) {
  TRY_ASSIGN(ColumnInfo info, vector_column(*dataset, column));
  index::IvfNewRows rows;
  rows.column = std::string(kValueColumn);
  rows.shape = info.shape;
  rows.scan = [dataset, column, fragments]() -> Result<index::BatchReaderPtr> {
    auto request = column_scan(column, true);
    request.fragments = fragments;
    TRY_ASSIGN(auto stream, scan::scan_stream(dataset, request));
    return index::BatchReaderPtr(std::make_unique<StreamReader>(std::move(stream)));
  };
  return rows;
}

Result<VectorIndexBuilt> build_vector_index(const VectorIndexBuild& build) {
  const auto& stages = build.params->stages;
  // A build over chosen fragments makes one segment of a distributed index.
  const std::string_view label = build.fragments ? kDistributedLabel : kLabel;
  if (stages.empty()) {
    return fail(TorvoError::index(std::string(label) + ": must have at least 1 stage"));
  }
  if (stage_kind(stages[0]) != BuildStageKind::kIvf) return fail(TorvoError::index(invalid_stages(label, stages)));
  // Segments share one partition space only through centroids given to each of them.
  if (build.fragments && !std::get<index::IvfBuildParams>(stages[0]).centroids) {
    return fail(TorvoError::index(std::string(label) +
                                  ": missing precomputed IVF centroids; please provide "
                                  "IvfBuildParams.centroids for distributed segment build"));
  }
  const DistanceType dt = build.params->distance_type;
  TRY_ASSIGN(ColumnInfo info, vector_column(*build.dataset, build.column, label));
  if (info.shape.multivector && dt != DistanceType::kCosine) {
    return fail(TorvoError::index(std::string(label) +
                                  ": multivector type supports only cosine distance"));
  }
  const IndexType kind = derive_vector_kind(stages);
  // RaBitQ segments each draw their own rotation, so their codes could never be merged.
  if (build.fragments && kind == IndexType::kIvfRq) {
    return fail(TorvoError::index(std::string(label) + ": invalid index type: " +
                                  std::string(index_type_debug_name(kind)) +
                                  " is not supported in distributed mode; skipping this shard"));
  }
  if (kind == IndexType::kVector) {
    return fail(TorvoError::index(std::string(label) + ": invalid index type: " +
                                  std::string(index_type_debug_name(kind))));
  }
  auto ivf = std::get<index::IvfBuildParams>(stages[0]);
  if (!ivf.num_partitions) {
    TRY_ASSIGN(uint64_t rows, build.dataset->count_rows());
    TRY_ASSIGN(ivf.num_partitions, default_num_partitions(kind, rows, ivf.target_partition_size));
  }

  // The quantizer and sub-index of the kind, from the stages the kind reads.
  std::unique_ptr<index::IvfQuantizerTrait> quantizer;
  std::unique_ptr<index::IvfSubIndexTrait> sub_index = index::make_flat_sub_index();
  bool transpose = true;
  bool legacy_layout = false;
  const TypeId element = info.shape.element_type.id();
  auto stage_is = [&](size_t i, BuildStageKind k) {
    return i < stages.size() && stage_kind(stages[i]) == k;
  };
  switch (kind) {
    case IndexType::kIvfFlat: {
      if (element == TypeId::kUInt8) {
        TRY_ASSIGN(quantizer, index::make_flat_bin_quantizer());
      } else if (element == TypeId::kFloat16 || element == TypeId::kFloat32 ||
                 element == TypeId::kFloat64) {
        TRY_ASSIGN(quantizer, index::make_flat_quantizer());
      } else {
        return fail(TorvoError::index(std::string(label) + ": invalid data type: " +
                                      info.shape.element_type.to_string()));
      }
      break;
    }
    case IndexType::kIvfPq: {
      if (!stage_is(stages.size() - 1, BuildStageKind::kPQ)) {
        return fail(TorvoError::index(invalid_stages(label, stages)));
      }
      // Any other index file version selects the older single-file layout.
      legacy_layout = build.params->index_file_version != 1;
      if (legacy_layout && build.fragments) {
        return fail(TorvoError::index("Distributed indexing does not support legacy IVF_PQ format"));
      }
      TRY_ASSIGN(quantizer, index::make_pq_quantizer(std::get<index::PQBuildParams>(stages.back())));
      // A segment keeps its codes row after row; the merge of the segments lays them out.
      transpose = !build.params->no_transpose && !build.fragments;
      break;
    }
    case IndexType::kIvfSq: {
      if (!stage_is(1, BuildStageKind::kSQ)) return fail(TorvoError::index(invalid_stages(label, stages)));
      TRY_ASSIGN(quantizer, index::make_sq_quantizer(std::get<index::SQBuildParams>(stages[1])));
      break;
    }
    case IndexType::kIvfRq: {
      if (!stage_is(1, BuildStageKind::kRQ)) return fail(TorvoError::index(invalid_stages(label, stages)));
      TRY_ASSIGN(quantizer, index::make_rq_quantizer(std::get<index::RQBuildParams>(stages[1])));
      transpose = !build.params->no_transpose;
      break;
    }
    case IndexType::kIvfHnswFlat:
    case IndexType::kIvfHnswPq:
    case IndexType::kIvfHnswSq: {
      if (!stage_is(1, BuildStageKind::kHnsw)) return fail(TorvoError::index(invalid_stages(label, stages)));
      sub_index = index::make_hnsw_sub_index(std::get<index::HnswBuildParams>(stages[1]));
      if (kind == IndexType::kIvfHnswFlat) {
        if (element == TypeId::kUInt8 || element == TypeId::kInt8) {
          return fail(TorvoError::index(std::string(label) + ": invalid data type: " +
                                        info.shape.element_type.to_string()));
        }
        TRY_ASSIGN(quantizer, index::make_flat_quantizer());
      } else if (kind == IndexType::kIvfHnswPq) {
        if (!stage_is(2, BuildStageKind::kPQ)) return fail(TorvoError::index(invalid_stages(label, stages)));
        TRY_ASSIGN(quantizer, index::make_pq_quantizer(std::get<index::PQBuildParams>(stages[2])));
        transpose = !build.fragments;
      } else {
        if (!stage_is(2, BuildStageKind::kSQ)) return fail(TorvoError::index(invalid_stages(label, stages)));
        TRY_ASSIGN(quantizer, index::make_sq_quantizer(std::get<index::SQBuildParams>(stages[2])));
      }
      break;
    }
    default:
      return fail(TorvoError::index(std::string(label) + ": invalid index type: " +
                                    std::string(index_type_debug_name(kind))));
  }

  // The segments of a distributed build code their rows with one codebook, given by the caller:
  // codes of codebooks trained apart could not be merged.
  if (build.fragments) {
    for (const auto& stage : stages) {
      if (const auto* pq = std::get_if<index::PQBuildParams>(&stage); pq && !pq->codebook) {
        return fail(TorvoError::index(
            std::string(kDistributedLabel) +
            ": missing precomputed PQ codebook; please provide "
            "PQBuildParams.codebook for distributed indexing"));
      }
    }
  }

  index::IvfBuildSpec spec;
  spec.column = std::string(kValueColumn);
  spec.distance_type = dt;
  spec.shape = info.shape;
  spec.ivf = std::move(ivf);
  auto dataset = build.dataset;
  const std::string column = build.column;
  spec.sample = [dataset, column](uint64_t n) { return sample_training_data(dataset, column, n); };
  std::optional<std::vector<table::Fragment>> chosen;
  if (build.fragments) {
    // The chosen fragments in the table's order, each once however often it is named: a
    // fragment read twice would put its rows in the index twice.
    const auto& all = *dataset->manifest().fragments;
    std::unordered_set<uint32_t> wanted(build.fragments->begin(), build.fragments->end());
    chosen.emplace();
    for (const auto& fragment : all) {
      if (wanted.erase(static_cast<uint32_t>(fragment.id)) > 0) chosen->push_back(fragment);
    }
    // A named fragment the table does not hold is refused rather than passed over: the plan
    // of a distributed build that names it is stale, and its segment would lack rows meant
    // for it while its entry claims the fragment.
    for (uint32_t id : *build.fragments) {
      if (wanted.contains(id)) {
        return fail(TorvoError::invalid_input(std::string(kLabel) + ": fragment " +
                                              std::to_string(id) + " does not exist"));
      }
    }
  }
  if (const auto& buffers = spec.ivf.precomputed_shuffle_buffers) {
    // Rows placed and coded earlier are shuffled in place of a scan of the table.
    spec.scan = [buffers]() -> Result<index::BatchReaderPtr> {
      TRY_ASSIGN(auto read, read_spill_buffers(buffers->first, buffers->second));
      return index::BatchReaderPtr(std::make_unique<RowIdNamed>(std::move(read)));
    };
  } else {
    spec.scan = [dataset, column, chosen]() -> Result<index::BatchReaderPtr> {
      auto request = column_scan(column, true);
      request.fragments = chosen;
      TRY_ASSIGN(auto stream, scan::scan_stream(dataset, request));
      return index::BatchReaderPtr(std::make_unique<StreamReader>(std::move(stream)));
    };
    // The rows the scan reads: the table's, or those of the chosen fragments.
    uint64_t rows = 0;
    if (chosen) {
      for (const auto& fragment : *chosen) {
        TRY_ASSIGN(uint64_t n, FileFragment(dataset, fragment, 0).count_rows());
        rows += n;
      }
    } else {
      TRY_ASSIGN(rows, dataset->count_rows());
    }
    spec.scan_rows = rows;
  }
  if (const auto& file = spec.ivf.precomputed_partitions_file) {
    spec.precomputed_partitions = [path = *file]() { return load_precomputed_partitions(path); };
  }
  spec.store = dataset->store();
  spec.index_dir = dsindex::index_dir(*dataset, build.uuid);
  spec.format_version = dsindex::index_store_version(*dataset);
  spec.transpose_codes = transpose;
  spec.progress = build.progress;
  spec.before_finish = build.before_finish;

  if (legacy_layout) {
    LegacyIvfPqBuild legacy{spec, std::get<index::PQBuildParams>(stages.back()), build.name,
                            build.column, dataset->version()};
    TRY_ASSIGN(auto built, build_legacy_ivf_pq_index(legacy));
    return VectorIndexBuilt{kind, std::move(built)};
  }
  auto outcome = index::build_ivf_index(spec, *quantizer, *sub_index);
  if (!outcome) {
    // Nothing of a failed build stays: the directory is named by this build's uuid alone.
    (void)spec.store->remove_dir_all(spec.index_dir);
    return fail(outcome.error());
  }
  return VectorIndexBuilt{kind, std::move(*outcome)};
}

}  // namespace torvo
