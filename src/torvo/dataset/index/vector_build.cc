#include "torvo/dataset/index/vector_build.h"

#include <algorithm>
#include <random>
#include <unordered_set>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/thread_random.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema_projection.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/index/legacy_vector_build.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/random_blocks.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/encoding/data_block.h"
#include "torvo/index/vector/training_vectors.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/sql/query_error.h"

namespace torvo {
namespace {

using arrow::TypeId;
using index::FslRef;
using linalg::DistanceType;

constexpr std::string_view kLabel = "Build Vector Index";
constexpr std::string_view kSampleLabel = "Sample training data";
constexpr std::string_view kDistributedLabel = "Build Distributed Vector Index";
// The scanned and sampled batches name the vector column so.
constexpr std::string_view kValueColumn = "value";

// The table at `path`: each row's "row_id" (UInt64) and the partition ("partition", UInt32) it
// is to be placed in. The build's storage options reach the store the file is read from.
Result<std::unordered_map<uint64_t, uint32_t>> load_precomputed_partitions(
    const std::string& path, const std::optional<std::map<std::string, std::string>>& options) {
  OpenOptions open_options;
  if (options) open_options.storage_options = io::StorageOptions(options->begin(), options->end());
  TRY_ASSIGN(auto dataset, Dataset::open(path, std::move(open_options)));
  const Schema& schema = dataset->manifest().schema;
  auto find = [&](std::string_view name) -> const Field* {
    auto it = std::find_if(schema.fields.begin(), schema.fields.end(),
                           [&](const Field& f) { return f.name == name; });
    return it == schema.fields.end() ? nullptr : &*it;
  };
  // Each column is looked for and its type checked before the next: the row ids first.
  const Field* row_id = find("row_id");
  if (row_id == nullptr) {
    return fail(TorvoError::invalid_input("malformed partition file: missing row_id column"));
  }
  auto row_id_type = row_id->data_type();
  if (!row_id_type || row_id_type->id() != arrow::TypeId::kUInt64) {
    return fail(TorvoError::invalid_input("malformed partition file: row_id column is not UInt64"));
  }
  if (find("partition") == nullptr) {
    return fail(TorvoError::invalid_input("malformed partition file: missing partition column"));
  }
  // The columns' types are the table's, the same in every batch, so they are checked on its
  // schema before any row is read (the partition column's type below, once read). The pairs are
  // read whole: the map they become holds every pair anyway, at several times the 12 bytes
  // the two columns take per row, so reading batch by batch would save little.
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
    // The value under a null is no row id or partition anyone wrote: such a pair would place
    // an arbitrary row, so it is passed over and that row is left out like any unlisted one.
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
  // An index build refuses the column in the words of every vector column lookup (a missing
  // column names the schema; a column of no vector type names its type); the training sample
  // names itself.
  if (label != kSampleLabel) {
    TRY(dsindex::vector_element_type_of_column(dataset.manifest().schema, column));
  }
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
  // Refused here, before any row is read, rather than once the rows read prove it.
  if (fsl->id() != TypeId::kFixedSizeList) {
    return fail(
        TorvoError::index(std::string(label) + ": column " + column + " is not a vector column"));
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

// `k` distinct offsets of 0 .. n - 1 by reservoir sampling, in ascending order.
std::vector<uint64_t> reservoir_offsets(uint64_t n, uint64_t k) {
  std::mt19937_64& rng = base::thread_random();
  std::vector<uint64_t> out(std::min(n, k));
  for (uint64_t i = 0; i < out.size(); ++i) out[i] = i;
  for (uint64_t i = out.size(); i < n; ++i) {
    const uint64_t j = std::uniform_int_distribution<uint64_t>(0, i)(rng);
    if (j < out.size()) out[j] = i;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes of one vector of the column: its type's fixed width (element width times dimension);
// 4,096 for a type without one (a list of vectors).
uint64_t vector_byte_width(const arrow::DataType& type) {
  return encoding::fixed_byte_width(type).value_or(4096);
}

// `sample_rows` distinct random rows of a column that holds no null vector, their vector bytes
// gathered 8,192 rows at a time.
Result<FslRef> take_random_vectors(const std::shared_ptr<const Dataset>& dataset,
                                   const std::string& column, uint64_t sample_rows,
                                   uint64_t num_rows, uint64_t byte_width, const Field& field) {
  const auto offsets = random_offsets(num_rows, sample_rows);
  const std::vector<std::string> names{column};
  TRY_ASSIGN(Schema projected, project_by_names(dataset->manifest().schema, names));
  auto projection = std::make_shared<const Schema>(std::move(projected));
  arrow::MutableBuffer bytes(static_cast<int64_t>(sample_rows * byte_width));
  uint64_t count = 0;
  constexpr size_t kChunk = 8192;
  for (size_t begin = 0; begin < offsets.size(); begin += kChunk) {
    const size_t end = std::min(offsets.size(), begin + kChunk);
    TRY_ASSIGN(auto batch,
               take::take(dataset, std::span<const uint64_t>(offsets.data() + begin, end - begin),
                          take::ProjectionSpec::of_schema(projection)));
    TRY_ASSIGN(auto array, index::column_by_path(batch, column));
    TRY(index::append_vector_bytes(bytes, count, array, byte_width, /*drop_nulls=*/false));
  }
  return index::vectors_from_buffer(field, std::move(bytes), count);
}

// Up to `sample_rows` non-null vectors of a column that may hold nulls, from random blocks.
Result<FslRef> sample_vectors_by_blocks(query::exec::SendableRecordBatchStream stream,
                                        const std::string& column, uint64_t sample_rows,
                                        uint64_t byte_width, const Field& field) {
  arrow::MutableBuffer bytes(static_cast<int64_t>(sample_rows * byte_width));
  uint64_t count = 0;
  while (count < sample_rows) {
    auto next = stream->next();
    if (!next) return fail(sql::from_query_error(next.error()));
    if (!*next) break;
    TRY_ASSIGN(auto array, index::column_by_path(**next, column));
    if (array->logical_null_count() >= array->length()) continue;
    TRY(index::append_vector_bytes(bytes, count, array, byte_width, /*drop_nulls=*/true));
  }
  // No block past this point is read.
  stream.reset();
  count = std::min(count, sample_rows);
  bytes.set_size(static_cast<int64_t>(count * byte_width));
  return index::vectors_from_buffer(field, std::move(bytes), count);
}

// The vectors of `sample_rows` rows of a list-of-vectors column (fewer when the table has fewer
// non-null ones), from random blocks; every vector of a kept row is kept.
Result<FslRef> sample_multivectors_by_blocks(query::exec::SendableRecordBatchStream stream,
                                             const std::string& column, uint64_t sample_rows,
                                             bool nullable) {
  std::vector<arrow::RecordBatch> kept;
  uint64_t total = 0;
  while (total < sample_rows) {
    auto next = stream->next();
    if (!next) return fail(sql::from_query_error(next.error()));
    if (!*next) break;
    arrow::RecordBatch batch = std::move(**next);
    if (nullable) {
      TRY_ASSIGN(auto array, index::column_by_path(batch, column));
      if (array->logical_null_count() >= array->length()) continue;
      if (array->null_bitmap_data() != nullptr) {
        std::vector<bool> valid(static_cast<size_t>(array->length()));
        for (int64_t i = 0; i < array->length(); ++i) {
          valid[static_cast<size_t>(i)] = array->is_valid(i);
        }
        TRY_ASSIGN(batch, converted(arrow::compute::filter_record_batch(
                              batch, *arrow::BooleanArray::from_values(valid))));
      }
    }
    total += static_cast<uint64_t>(batch.num_rows());
    kept.push_back(std::move(batch));
  }
  stream.reset();
  if (kept.empty()) return fail(TorvoError::index("No non-null training data found"));
  TRY_ASSIGN(auto all, converted(arrow::compute::concat_batches(kept.front().schema(), kept)));
  all = all.slice(0, static_cast<int64_t>(std::min(sample_rows, total)));
  return index::vectors_from_batch(all, column);
}

// A sample of `sample_rows` of the table's `num_rows` rows (num_rows > sample_rows): single random
// rows of a column without nulls, random blocks of consecutive rows otherwise.
Result<FslRef> sample_training_rows(const std::shared_ptr<const Dataset>& dataset,
                                    const std::string& column, uint64_t sample_rows,
                                    uint64_t num_rows, const ColumnInfo& info,
                                    const Field& field) {
  const uint64_t byte_width = vector_byte_width(info.type);
  if (!info.shape.multivector && !field.nullable) {
    return take_random_vectors(dataset, column, sample_rows, num_rows, byte_width, field);
  }
  TRY_ASSIGN(auto stream,
             take::scan_random_blocks(dataset, column, sample_rows, num_rows, byte_width));
  if (!info.shape.multivector) {
    return sample_vectors_by_blocks(std::move(stream), column, sample_rows, byte_width, field);
  }
  return sample_multivectors_by_blocks(std::move(stream), column, sample_rows, field.nullable);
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

// Shuffle buffers written elsewhere may name their row-id column "row_id": their batches reach the
// shuffle under a schema that names it "_rowid" (type and nullability kept, no field or schema
// metadata), the columns shared as they are.
class RowIdRenamed final : public arrow::RecordBatchReader {
 public:
  RowIdRenamed(index::BatchReaderPtr input, arrow::SchemaRef schema)
      : input_(std::move(input)), schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    auto batch = input_->next();
    if (!batch || !*batch) return batch;
    auto renamed = arrow::RecordBatch::make(schema_, (*batch)->columns());
    if (!renamed) return std::unexpected(renamed.error());
    return std::optional<arrow::RecordBatch>(std::move(*renamed));
  }

 private:
  index::BatchReaderPtr input_;
  arrow::SchemaRef schema_;
};

index::BatchReaderPtr with_row_id_column(index::BatchReaderPtr input) {
  const arrow::Schema& schema = *input->schema();
  // Buffers that already hold "_rowid" are read as they are: renaming "row_id" beside it would
  // give the batches two columns of that name.
  if (schema.find_field("row_id") == nullptr || schema.find_field("_rowid") != nullptr) {
    return input;
  }
  std::vector<arrow::Field> fields;
  for (const auto& f : schema.fields()) {
    fields.push_back(f.name() == "row_id" ? arrow::Field("_rowid", f.type(), f.nullable()) : f);
  }
  auto renamed = arrow::Schema::make(std::move(fields));
  return std::make_unique<RowIdRenamed>(std::move(input), std::move(renamed));
}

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

// Vectors in a row of a list-of-vectors column, as the first row holding any in a few small
// random probes has them; when none does, as the first such row among the first 1,024 rows
// holding the column; 1030 when there is none there either.
Result<uint64_t> vectors_per_row(const std::shared_ptr<const Dataset>& dataset,
                                 const std::string& column, uint64_t rows) {
  constexpr uint64_t kUnknown = 1030;
  if (rows == 0) return kUnknown;
  const auto first_holding = [](const arrow::RecordBatch& batch) -> Result<std::optional<uint64_t>> {
    auto values = batch.column_by_name(kValueColumn);
    const auto* list = values ? values->try_as<arrow::ListArray>() : nullptr;
    if (list == nullptr) return fail(TorvoError::internal("training probe lost its column"));
    for (int64_t r = 0; r < list->length(); ++r) {
      if (!list->is_null(r) && list->value_length(r) > 0) {
        return std::optional<uint64_t>(static_cast<uint64_t>(list->value_length(r)));
      }
    }
    return std::optional<uint64_t>();
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto offsets = reservoir_offsets(rows, std::min<uint64_t>(rows, 64));
    TRY_ASSIGN(auto batch, take::take(dataset, offsets,
                                      take::ProjectionSpec::columns(
                                          {{std::string(kValueColumn), column}})));
    TRY_ASSIGN(auto found, first_holding(batch));
    if (found) return *found;
  }
  // Eight probes found only null or empty rows: the column is sparse, so read its first rows
  // that hold it.
  scan::ScanRequest scan = column_scan(column, false);
  // The column as a quoted path: a name like `my vec` or `select` is no SQL identifier as it is.
  scan.filter = normalize_field_path(column) + " IS NOT NULL";
  scan.limit = std::min<uint64_t>(rows, 1024);
  TRY_ASSIGN(auto batch, scan::scan_all(dataset, scan));
  TRY_ASSIGN(auto found, first_holding(batch));
  return found.value_or(kUnknown);
}

Result<FslRef> sample_training_data(const std::shared_ptr<const Dataset>& dataset,
                                    const std::string& column, uint64_t n) {
  TRY_ASSIGN(ColumnInfo info, vector_column(*dataset, column, kSampleLabel));
  if (n == 0) return concat_vectors({}, info);
  TRY_ASSIGN(uint64_t rows, dataset->count_rows());
  // Rows of many vectors each are sampled as rows, enough of them for n vectors (at least 128),
  // and every vector of a sampled row is kept: cutting the vectors of more rows down to n would
  // keep only the rows of the lowest offsets, the start of the table.
  uint64_t sample_rows = n;
  if (info.shape.multivector) {
    TRY_ASSIGN(uint64_t per_row, vectors_per_row(dataset, column, rows));
    sample_rows = std::max<uint64_t>(128, n / per_row + (n % per_row != 0));
  }
  const Field* field = resolve_field_path(dataset->manifest().schema.fields, column);
  if (field == nullptr) {
    return fail(TorvoError::internal("vector column " + column + " went missing"));
  }
  if (rows > sample_rows) {
    return sample_training_rows(dataset, column, sample_rows, rows, info, *field);
  }
  // The whole column, without its null rows: the samples leave them out too.
  scan::ScanRequest scan = column_scan(column, false);
  if (field->nullable) scan.filter = normalize_field_path(column) + " IS NOT NULL";  // quoted
  std::vector<FslRef> parts;
  TRY_ASSIGN(auto stream, scan::scan_stream(dataset, scan));
  while (true) {
    auto next = stream->next();
    if (!next) return fail(sql::from_query_error(next.error()));
    auto batch = std::move(*next);
    if (!batch) break;
    TRY_ASSIGN(auto part, index::vectors_from_batch(*batch, kValueColumn));
    parts.push_back(std::move(part));
  }
  if (parts.empty()) {
    // Every row null: no vectors, still of the column's own type, as a sample of them gives.
    TRY_ASSIGN(auto none, index::vectors_from_batch(arrow::RecordBatch::make_empty(stream->schema()),
                                                    kValueColumn));
    return none;
  }
  return concat_vectors(parts, info);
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
  // A build over chosen fragments makes one segment of a distributed index. Its identifier
  // comes parsed and in canonical text from index creation, so the segment has none to refuse.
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
  // The segments of a distributed build code their rows with one codebook, given by the caller:
  // codes of codebooks trained apart could not be merged. Refused once the column
  // is known to be a vector column, before any row is read.
  if (build.fragments) {
    if (derive_vector_kind(stages) == IndexType::kIvfPq && build.params->index_file_version != 1) {
      return fail(TorvoError::index("Distributed indexing does not support legacy IVF_PQ format"));
    }
    for (const auto& stage : stages) {
      if (const auto* pq = std::get_if<index::PQBuildParams>(&stage); pq && !pq->codebook) {
        return fail(TorvoError::index(
            std::string(kDistributedLabel) +
            ": missing precomputed PQ codebook; please provide "
            "PQBuildParams.codebook for distributed indexing"));
      }
    }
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
  // The rows are counted only when the partition count is to be worked out from them.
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
      legacy_layout = build.params->index_file_version != 1;  // never for a segment (above)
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
        // The graph's flat storage keeps float vectors only (binary ones have their own flat
        // storage under IVF_FLAT alone): refused here under the build's label, before training.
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

  index::IvfBuildSpec spec;
  spec.column = std::string(kValueColumn);
  spec.display_column = build.column;
  spec.distance_type = dt;
  spec.shape = info.shape;
  spec.ivf = std::move(ivf);
  auto dataset = build.dataset;
  const std::string column = build.column;
  spec.sample = [dataset, column](uint64_t n) { return sample_training_data(dataset, column, n); };
  // The chosen fragments in the table's order, each once however often the list names it (a
  // fragment scanned twice would put its rows in the index twice).
  std::optional<std::vector<table::Fragment>> chosen;
  if (build.fragments) {
    const auto& all = *dataset->manifest().fragments;
    const std::unordered_set<uint64_t> wanted(build.fragments->begin(), build.fragments->end());
    for (uint32_t id : *build.fragments) {
      // Refused rather than passed over: the index entry records the listed ids as covered, and
      // a fragment given that id later would pass for indexed.
      if (std::none_of(all.begin(), all.end(),
                       [id](const table::Fragment& f) { return f.id == id; })) {
        return fail(TorvoError::invalid_input(std::string(label) + ": fragment " +
                                              std::to_string(id) + " does not exist"));
      }
    }
    chosen.emplace();
    for (const auto& fragment : all) {
      // Matched by the whole id: a fragment whose id passes 32 bits is not the listed one its
      // low half equals, and scanning it would index rows the entry does not record as covered.
      if (wanted.contains(fragment.id)) chosen->push_back(fragment);
    }
  }
  if (const auto& buffers = spec.ivf.precomputed_shuffle_buffers) {
    // Rows placed and coded earlier are shuffled in place of a scan of the table. The buffers
    // are the listed spill files in their folder, as the older layout's build takes them: one
    // form of buffers serves the builds of both layouts. The "shuffle" stage has no total then:
    // the buffers, not the table, are what it reads, and their rows are counted only as they are.
    spec.scan = [buffers]() -> Result<index::BatchReaderPtr> {
      TRY_ASSIGN(index::BatchReaderPtr read, read_spill_buffers(buffers->first, buffers->second));
      return with_row_id_column(std::move(read));
    };
  } else {
    spec.scan = [dataset, column, chosen]() -> Result<index::BatchReaderPtr> {
      auto request = column_scan(column, true);
      request.fragments = chosen;
      TRY_ASSIGN(auto stream, scan::scan_stream(dataset, request));
      return index::BatchReaderPtr(std::make_unique<StreamReader>(std::move(stream)));
    };
    // The rows the scan reads: the table's, or those of the chosen fragments. They are counted
    // here, before training, where the count could wait for the "shuffle" stage: a count that
    // fails (a deletion file that cannot be read) then fails the build before the training's
    // work instead of after it, with the same error and with no index written either way, and
    // the count, read from the manifest and the deletion files, costs next to nothing up front.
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
    spec.precomputed_partitions = [path = *file, options = spec.ivf.storage_options]() {
      return load_precomputed_partitions(path, options);
    };
  }
  spec.store = dataset->store();
  spec.index_dir = dsindex::index_dir(*dataset, build.uuid);
  TRY_ASSIGN(spec.format_version, dsindex::index_store_version(*dataset));
  spec.transpose_codes = transpose;
  spec.progress = build.progress;
  spec.before_finish = build.before_finish;

  if (legacy_layout) {
    // Every partition takes its rows: a build of the whole table keeps the range 0..n.
    LegacyIvfPqBuild legacy{spec, std::get<index::PQBuildParams>(stages.back()), build.name,
                            build.column, dataset->version(), std::nullopt};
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

Result<uint64_t> estimate_vectors_per_row(const std::shared_ptr<const Dataset>& dataset,
                                          const std::string& column, uint64_t rows) {
  return vectors_per_row(dataset, column, rows);
}

}  // namespace torvo
