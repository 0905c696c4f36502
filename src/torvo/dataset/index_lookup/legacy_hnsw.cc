#include "torvo/dataset/index_lookup/legacy_hnsw.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/arrow/compute/concat.h"
#include "platform/runtime/buffered.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/storage.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/normalize.h"

#include "torvo/dataset/index_lookup/location.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/linalg/distance_type.h"
#include "torvo/table/legacy_file.h"
#include "torvo/table/manifest_io.h"

namespace torvo::dsindex {
namespace {

namespace layout = index::ivf_layout;
using Json = nlohmann::json;
using linalg::DistanceType;
namespace pb = index::pb;

uint64_t listed_size(const table::IndexMetadata& entry, std::string_view name) {
  if (entry.files) {
    for (const auto& f : *entry.files) {
      if (f.path == name) return f.size_bytes;
    }
  }
  return 0;
}

Result<std::shared_ptr<const index::LegacyFileReader>> open_data_file(
    const Dataset& dataset, const table::IndexMetadata& entry, const io::ObjectPath& dir,
    std::string_view name) {
  const io::ObjectPath path = dir.child(std::string(name));
  const uint64_t size = listed_size(entry, name);
  TRY_ASSIGN(auto reader, size > 0 ? dataset.store()->open_reader_with_size(path, size)
                                   : dataset.store()->open_reader(path));
  TRY_ASSIGN(auto file, table::open_self_described_from_reader(std::move(reader), nullptr));
  return std::shared_ptr<const index::LegacyFileReader>(
      std::make_shared<const LegacyDataFile>(std::move(file)));
}

// The framed Ivf record of `model` at the writer's position, noted under "torvo:ivf".
Result<void> write_ivf_record(file::legacy::LegacyFileWriter& writer, const index::IvfModel& model) {
  TRY_ASSIGN(pb::Ivf record, model.to_pb());
  TRY_ASSIGN(uint64_t position, io::write_message(writer.output(), record));
  Json doc = Json::object();
  doc["pb_position"] = position;
  writer.add_metadata(std::string(layout::kIvfKey), doc.dump());
  return {};
}

// The batch's columns under `schema` (the writer's own, without the batch's metadata).
Result<arrow::RecordBatch> under_schema(const arrow::SchemaRef& schema,
                                        const arrow::RecordBatch& batch,
                                        const std::vector<std::string>& names) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& name : names) {
    auto column = batch.column_by_name(name);
    if (!column) return fail(TorvoError::index("partition rows lack the column " + name));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::make(schema, std::move(columns));
}

// The two writers of the older two-file layout with their records: index.idx's type, and
// auxiliary.idx's type, codebook (PQ: the first record of the file) and quantizer record.
struct LegacyHnswWriters {
  file::legacy::LegacyFileWriter index;
  file::legacy::LegacyFileWriter aux;
  arrow::SchemaRef aux_schema;
  LegacyQuantizerRecord record;
};

Result<LegacyHnswWriters> open_legacy_hnsw_writers(const io::ObjectStore& store,
                                                   const io::ObjectPath& dir,
                                                   const index::Quantizer& quantizer,
                                                   DistanceType distance, bool transposed) {
  const LegacyQuantizerRecord record = legacy_quantizer_record(quantizer);
  // index.idx: the graphs.
  TRY_ASSIGN(Schema index_schema, Schema::try_from_arrow(*index::HNSW::schema()));
  TRY_ASSIGN(auto index_writer,
             file::legacy::LegacyFileWriter::create(store, dir.child(std::string(layout::kIndexFile)),
                                                    std::move(index_schema), {},
                                                    table::write_schema_manifest));
  index_writer.add_metadata(
      std::string(layout::kIndexMetadataKey),
      legacy_index_type_record("IVF_HNSW_" + std::string(record.quantization), distance));

  // auxiliary.idx: row ids and codes.
  const auto code_width = static_cast<int32_t>(record.code_dim);
  auto aux_arrow = std::make_shared<const arrow::Schema>(std::vector<arrow::Field>{
      arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true),
      arrow::Field(std::string(record.column),
                   arrow::DataType::fixed_size_list(
                       arrow::Field(std::string(layout::kCodeItemName), arrow::DataType::uint8(),
                                    true),
                       code_width),
                   false)});
  TRY_ASSIGN(Schema aux_schema, Schema::try_from_arrow(*aux_arrow));
  TRY_ASSIGN(auto aux_writer, file::legacy::LegacyFileWriter::create(
                                  store, dir.child(std::string(layout::kAuxiliaryFile)),
                                  std::move(aux_schema), {}, table::write_schema_manifest));
  aux_writer.add_metadata(std::string(layout::kIndexMetadataKey),
                          legacy_index_type_record(record.quantization, distance));
  LegacyQuantizationDetails details;
  if (const auto* pq = std::get_if<index::ProductQuantizer>(&quantizer)) {
    if (!pq->codebook) return fail(TorvoError::index("Codebook not found in PQ metadata"));
    TRY_ASSIGN(pb::Tensor tensor, index::tensor_from_fsl(*pq->codebook));
    TRY_ASSIGN(details.codebook_position, io::write_message(aux_writer.output(), tensor));
    details.transposed = transposed;
  }
  TRY_ASSIGN(std::string quantizer_json, legacy_quantizer_metadata_json(quantizer, details));
  aux_writer.add_metadata(std::string(record.metadata_key), std::move(quantizer_json));
  return LegacyHnswWriters{std::move(index_writer), std::move(aux_writer), std::move(aux_arrow),
                           record};
}

// The partition descriptions and both IVF models recorded, then both files finished, index.idx
// first.
Result<void> finish_legacy_hnsw_writers(LegacyHnswWriters& writers, const std::string& graphs,
                                        const index::IvfModel& index_model,
                                        const index::IvfModel& aux_model) {
  // A legacy data file is finished through its page table, which a file without a single page
  // does not have: when every partition is empty (an optimize that merges no delta and finds no
  // new row) each file gets one batch of no rows, so that the index is still written, and reads
  // back as the empty index it is.
  const std::pair<file::legacy::LegacyFileWriter*, arrow::SchemaRef> files[] = {
      {&writers.index, index::HNSW::schema()}, {&writers.aux, writers.aux_schema}};
  for (const auto& [writer, schema] : files) {
    if (!writer->metadata().batch_offsets.empty()) continue;
    const arrow::RecordBatch none = arrow::RecordBatch::make_empty(schema);
    TRY(writer->write(std::span<const arrow::RecordBatch>(&none, 1)));
  }
  writers.index.add_metadata(std::string(layout::kIvfPartitionKey), graphs);
  TRY(write_ivf_record(writers.index, index_model));
  TRY(writers.index.finish());
  TRY(write_ivf_record(writers.aux, aux_model));
  TRY(writers.aux.finish());
  return {};
}

// Appends a partition of `length` rows to `model`, after its last recorded one.
void append_partition(index::IvfModel& model, uint32_t length) {
  const uint64_t offset =
      model.offsets.empty() ? 0 : model.offsets.back() + uint64_t{model.lengths.back()};
  model.offsets.push_back(offset);
  model.lengths.push_back(length);
}

}  // namespace

// The quantizer a stored index codes with, as a value of its kind.
Result<index::Quantizer> stored_quantizer(const index::IvfQuantizationStorage& storage) {
  const DistanceType distance = storage.distance_type();
  switch (storage.kind()) {
    case index::StorageKind::kFlatFloat:
      return index::Quantizer(index::FlatQuantizer{storage.flat_metadata().dim, distance});
    case index::StorageKind::kFlatBin:
      return index::Quantizer(index::FlatBinQuantizer{storage.flat_metadata().dim, distance});
    case index::StorageKind::kPq: {
      const auto& m = storage.pq_metadata();
      TRY_ASSIGN(auto codebook, m.resolve_codebook());
      if (!codebook) return fail(TorvoError::index("Codebook not found in PQ metadata"));
      // Made through the checks of any quantizer: a damaged record (no sub-vectors, a codebook
      // too small for its shape) is refused here, not met by the first vector coded with it.
      auto pq = index::ProductQuantizer::make(m.num_sub_vectors, m.nbits, m.dimension,
                                              std::move(codebook), distance);
      if (!pq) return fail(std::move(pq).error());
      return index::Quantizer(std::move(*pq));
    }
    case index::StorageKind::kSq:
      return index::Quantizer(storage.sq_metadata());
    case index::StorageKind::kRq:
      return index::Quantizer(storage.rq_metadata());
  }
  return fail(TorvoError::internal("unknown storage kind"));
}

Result<arrow::RecordBatch> LegacyDataFile::read_range(uint64_t start, uint64_t end) const {
  if (start == end) {
    TRY_ASSIGN(auto schema, file_->schema().to_arrow());
    return arrow::RecordBatch::make_empty(std::make_shared<const arrow::Schema>(std::move(schema)));
  }
  return file_->read_range(start, end, file_->schema());
}

Result<bool> has_auxiliary_file(const Dataset& dataset, const table::IndexMetadata& entry) {
  if (entry.files) {
    for (const auto& f : *entry.files) {
      if (f.path == layout::kAuxiliaryFile) return true;
    }
    return false;
  }
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  return dataset.store()->exists(dir.child(std::string(layout::kAuxiliaryFile)));
}

Result<std::shared_ptr<const index::IvfIndex>> open_legacy_hnsw_vector_index(
    const Dataset& dataset, const table::IndexMetadata& entry, std::string_view uuid_text,
    std::shared_ptr<const index::FragReuseIndex> reuse, const TorvoCache& cache) {
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  TRY_ASSIGN(auto main, open_data_file(dataset, entry, dir, layout::kIndexFile));
  TRY_ASSIGN(auto aux, open_data_file(dataset, entry, dir, layout::kAuxiliaryFile));
  uint64_t parallelism = 16;
  if (auto p = dataset.store()->io_parallelism()) parallelism = *p;
  return index::IvfIndex::open_legacy_hnsw(
      std::move(main), std::move(aux), std::string(uuid_text),
      dir.child(std::string(layout::kIndexFile)).as_str(), std::move(reuse), cache, parallelism);
}

Result<std::shared_ptr<const index::IvfIndex>> open_legacy_hnsw_files(
    const io::ObjectStore& store, const io::ObjectPath& dir, std::string_view uuid_text,
    const TorvoCache& cache) {
  auto open = [&](std::string_view name) -> Result<std::shared_ptr<const index::LegacyFileReader>> {
    TRY_ASSIGN(auto reader, store.open_reader(dir.child(std::string(name))));
    TRY_ASSIGN(auto file, table::open_self_described_from_reader(std::move(reader), nullptr));
    return std::shared_ptr<const index::LegacyFileReader>(
        std::make_shared<const LegacyDataFile>(std::move(file)));
  };
  TRY_ASSIGN(auto main, open(layout::kIndexFile));
  TRY_ASSIGN(auto aux, open(layout::kAuxiliaryFile));
  uint64_t parallelism = 16;
  if (auto p = store.io_parallelism()) parallelism = *p;
  return index::IvfIndex::open_legacy_hnsw(std::move(main), std::move(aux), std::string(uuid_text),
                                           dir.child(std::string(layout::kIndexFile)).as_str(),
                                           nullptr, cache, parallelism);
}

LegacyQuantizerRecord legacy_quantizer_record(const index::Quantizer& quantizer) {
  struct Visit {
    LegacyQuantizerRecord operator()(const index::FlatQuantizer& q) const {
      return {"FLAT", layout::kFlatColumn, q.dim, "flat"};
    }
    LegacyQuantizerRecord operator()(const index::FlatBinQuantizer& q) const {
      return {"FLAT", layout::kFlatColumn, q.dim, "flat"};
    }
    LegacyQuantizerRecord operator()(const index::ProductQuantizer& q) const {
      return {"PQ", layout::kPqCodeColumn, q.num_sub_vectors, layout::kLegacyPqKey};
    }
    LegacyQuantizerRecord operator()(const index::ScalarQuantizer& q) const {
      return {"SQ", layout::kSqCodeColumn, q.dim, layout::kLegacySqKey};
    }
    LegacyQuantizerRecord operator()(const index::RabitQuantizer& q) const {
      uint64_t width = q.code_dim;
      if (width == 0) width = q.rotate_mat ? static_cast<uint64_t>(q.rotate_mat->length()) : 0;
      return {"RQ", layout::kRabitCodeColumn, width, "torvo:rabit"};
    }
  };
  return std::visit(Visit{}, quantizer);
}

Result<std::string> legacy_quantizer_metadata_json(
    const index::Quantizer& quantizer, const std::optional<LegacyQuantizationDetails>& details) {
  if (const auto* flat = std::get_if<index::FlatQuantizer>(&quantizer)) {
    Json doc = Json::object();
    doc["dim"] = flat->dim;
    return doc.dump();
  }
  if (const auto* bin = std::get_if<index::FlatBinQuantizer>(&quantizer)) {
    return legacy_quantizer_metadata_json(index::FlatQuantizer{bin->dim, bin->distance_type},
                                          details);
  }
  if (const auto* pq = std::get_if<index::ProductQuantizer>(&quantizer)) {
    if (!details || !details->codebook_position) {
      return fail(TorvoError::index("PQ metadata needs the position of its codebook"));
    }
    Json doc = Json::object();
    doc["codebook_position"] = *details->codebook_position;
    doc["codebook_tensor"] = Json::array();
    doc["dimension"] = pq->dimension;
    doc["nbits"] = pq->num_bits;
    doc["num_sub_vectors"] = pq->num_sub_vectors;
    doc["transposed"] = details->transposed;
    return doc.dump();
  }
  if (const auto* sq = std::get_if<index::ScalarQuantizer>(&quantizer)) {
    return index::sq_metadata_sorted_json(*sq);
  }
  index::RabitQuantizer rq = std::get<index::RabitQuantizer>(quantizer);
  rq.packed = details && details->transposed;
  try {
    return Json::parse(index::rabitq_metadata_json(rq)).dump();
  } catch (const Json::exception& e) {
    return fail(TorvoError::arrow(e.what()));
  }
}

std::string legacy_index_type_record(std::string_view type, DistanceType distance) {
  Json doc = Json::object();
  doc["distance_type"] = std::string(linalg::to_string(distance));
  doc["type"] = std::string(type);
  return doc.dump();
}

// The older layout is written from an index built in the current one: its partitions are
// copied, one after another, into the two files of that layout, rather than built again
// through part files of their own. What the files hold is the same; the graphs and storage are
// built once, by the one builder the current layout has.
Result<void> write_legacy_ivf_hnsw_files(const io::ObjectStore& store, const io::ObjectPath& dir,
                                         const index::IvfIndex& source) {
  const index::StorageKind kind = source.storage_kind();
  if (source.sub_index_type() == index::SubIndexType::kHnsw &&
      kind == index::StorageKind::kFlatFloat) {
    return fail(TorvoError::index("Flat quantizer is not supported for IVF_HNSW"));
  }
  // A RaBitQ record names its rotation matrix by a global buffer of the current layout, which a
  // legacy data file has none of: such a file would not read back.
  if (source.sub_index_type() != index::SubIndexType::kHnsw ||
      (kind != index::StorageKind::kPq && kind != index::StorageKind::kSq)) {
    return fail(TorvoError::not_supported("the older two-file layout holds IVF_HNSW_PQ and "
                                          "IVF_HNSW_SQ indexes only, not " +
                                          source.index_type_name()));
  }
  const index::IvfQuantizationStorage& storage = source.storage();
  const bool pq = kind == index::StorageKind::kPq;
  if (pq && storage.pq_metadata().nbits != 8) {
    return fail(TorvoError::not_supported("the older two-file layout stores 8-bit PQ codes only"));
  }
  const size_t n = source.total_partitions();
  const DistanceType distance = source.distance_type();
  TRY_ASSIGN(const index::Quantizer quantizer, stored_quantizer(storage));
  TRY_ASSIGN(LegacyHnswWriters writers,
             open_legacy_hnsw_writers(store, dir, quantizer, distance,
                                      pq && storage.pq_metadata().transposed));
  const arrow::SchemaRef& graph_schema = index::HNSW::schema();
  const arrow::SchemaRef aux_arrow = writers.aux_schema;
  const std::string code_column(writers.record.column);
  auto& index_writer = writers.index;
  auto& aux_writer = writers.aux;

  index::IvfModel index_model;
  index_model.centroids = source.ivf_model().centroids;
  index_model.loss = source.ivf_model().loss;
  index::IvfModel aux_model;
  Json graphs = Json::array();
  uint64_t graph_rows = 0, code_rows = 0;
  const std::vector<std::string> graph_names = {"__vector_id", "__neighbors", "_distance"};
  const std::vector<std::string> code_names = {std::string(layout::kRowIdColumn), code_column};
  for (size_t p = 0; p < n; ++p) {
    TRY_ASSIGN(auto part, source.load_partition(p, /*write_cache=*/false, nullptr));
    if (part->rows.num_rows() == 0) {
      // An empty partition is described by the default record, not by the parameters the
      // source's graphs were built with, and holds no rows in either file.
      graphs.push_back(Json::parse(index::default_hnsw_metadata_json()));
      index_model.offsets.push_back(graph_rows);
      index_model.lengths.push_back(0);
      aux_model.offsets.push_back(code_rows);
      aux_model.lengths.push_back(0);
      continue;
    }
    if (!part->graph) return fail(TorvoError::index("partition " + std::to_string(p) + " has no graph"));
    TRY_ASSIGN(auto graph_batch, part->graph->to_batch());
    // The description of the rows written (not the source's stored one, whose rows may be
    // laid out differently).
    const auto& graph_md = graph_batch.schema()->metadata();
    auto described = graph_md.find(std::string(layout::kHnswKey));
    if (described == graph_md.end()) {
      return fail(TorvoError::index("partition " + std::to_string(p) + ": the graph rows carry no " +
                                    std::string(layout::kHnswKey)));
    }
    try {
      graphs.push_back(Json::parse(described->second));
    } catch (const Json::exception& e) {
      return fail(TorvoError::index("Failed to decode HNSW metadata: " + std::string(e.what())));
    }
    const auto graph_len = static_cast<uint64_t>(graph_batch.num_rows());
    if (graph_len > 0) {
      TRY_ASSIGN(auto rows, under_schema(graph_schema, graph_batch, graph_names));
      TRY(index_writer.write(std::span<const arrow::RecordBatch>(&rows, 1)));
    }
    index_model.offsets.push_back(graph_rows);
    index_model.lengths.push_back(static_cast<uint32_t>(graph_len));
    graph_rows += graph_len;

    const auto code_len = static_cast<uint64_t>(part->rows.num_rows());
    if (code_len > 0) {
      TRY_ASSIGN(auto rows, under_schema(aux_arrow, part->rows, code_names));
      TRY(aux_writer.write(std::span<const arrow::RecordBatch>(&rows, 1)));
    }
    aux_model.offsets.push_back(code_rows);
    aux_model.lengths.push_back(static_cast<uint32_t>(code_len));
    code_rows += code_len;
  }
  return finish_legacy_hnsw_writers(writers, graphs.dump(), index_model, aux_model);
}

Result<HnswPartitionBuilt> build_hnsw_partition(const index::Quantizer& quantizer,
                                                HnswPartitionRows rows,
                                                const index::IvfRowTake& take,
                                                const index::HnswBuildParams& params,
                                                DistanceType distance,
                                                const arrow::SchemaRef& aux_schema) {
  // The quantizer is known before anything is read: a partition that cannot be built is refused
  // before its vectors are fetched, so the refusal does not wait on (or hide behind) a take it
  // would throw away.
  if (std::holds_alternative<index::FlatQuantizer>(quantizer) ||
      std::holds_alternative<index::FlatBinQuantizer>(quantizer)) {
    return fail(TorvoError::index("Flat quantizer is not supported for IVF_HNSW"));
  }
  const auto* pq = std::get_if<index::ProductQuantizer>(&quantizer);
  if (pq == nullptr) {
    return fail(TorvoError::not_supported(
        "the older two-file layout rebuilds its graphs over product-quantized codes only"));
  }
  HnswPartitionBuilt out;
  if (rows.row_ids.empty()) return out;
  TRY_ASSIGN(auto joined_ids, converted(arrow::compute::concat(rows.row_ids)));
  TRY_ASSIGN(auto joined_codes, converted(arrow::compute::concat(rows.codes)));
  const auto* id_array = joined_ids->try_as<arrow::UInt64Array>();
  // Codes that do not pair with the row ids one for one are refused here, before the take and
  // the graph: the rows are left out by position below (a row the table lost goes with its
  // code), which needs the pairing, and a graph built first would be work thrown away.
  if (id_array == nullptr || joined_codes->length() != joined_ids->length()) {
    return fail(TorvoError::index("a partition's codes do not match its row ids one for one"));
  }
  std::vector<uint64_t> ids(static_cast<size_t>(id_array->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = id_array->value(static_cast<int64_t>(i));

  // The vectors, in the partition's order; a row the table no longer holds is left out with its
  // code, rather than kept under a vector the graph cannot have.
  TRY_ASSIGN(index::IvfRowVectors taken, take(ids));
  std::vector<uint32_t> kept;
  kept.reserve(taken.ids.size());
  size_t j = 0;
  for (size_t i = 0; i < ids.size() && j < taken.ids.size(); ++i) {
    if (taken.ids[j] == ids[i]) {
      kept.push_back(static_cast<uint32_t>(i));
      ++j;
    }
  }
  if (j != taken.ids.size() || !taken.vectors) {
    return fail(TorvoError::index("the vectors taken back do not follow the partition's row ids"));
  }
  if (kept.empty()) return out;
  TRY_ASSIGN(auto code_batch,
             converted(arrow::RecordBatch::make(aux_schema, {joined_ids, joined_codes})));
  if (kept.size() != ids.size()) {
    TRY_ASSIGN(code_batch, converted(torvo::arrow_ext::batch_take(
                               code_batch, *arrow::UInt32Array::from_values(kept))));
  }

  // Cosine vectors are scaled to unit length and ranked by L2, as their codes were made.
  std::shared_ptr<const arrow::FixedSizeListArray> vectors = taken.vectors;
  DistanceType effective = distance;
  if (distance == DistanceType::kCosine) {
    TRY_ASSIGN(vectors, converted(linalg::normalize_vectors(*vectors)));
    effective = DistanceType::kL2;
  }
  TRY_ASSIGN(auto flat, index::FlatFloatStorage::from_vectors(vectors, effective));
  TRY_ASSIGN(index::HNSW graph, index::HNSW::build(*flat, params));
  TRY_ASSIGN(out.graph, graph.to_batch());
  const auto& graph_md = out.graph.schema()->metadata();
  auto described = graph_md.find(std::string(layout::kHnswKey));
  if (described == graph_md.end()) {
    return fail(TorvoError::index("the graph rows carry no " + std::string(layout::kHnswKey)));
  }
  out.metadata = described->second;

  // auxiliary.idx keeps the codes transposed: the partition's bytes sub-vector by sub-vector.
  const auto& codes = code_batch.column(1)->as<arrow::FixedSizeListArray>();
  TRY_ASSIGN(auto column_major,
             converted(index::fixed_size_list_from_values<uint8_t>(
                 index::transpose_codes(codes), static_cast<int32_t>(pq->num_sub_vectors))));
  TRY_ASSIGN(out.codes,
             converted(arrow::RecordBatch::make(aux_schema, {code_batch.column(0), column_major})));
  out.num_rows = kept.size();
  return out;
}

Result<HnswPartitionsWritten> write_hnsw_partitions(
    const index::IvfRowTake& take, DistanceType distance, const index::HnswBuildParams& params,
    file::legacy::LegacyFileWriter& index_writer, file::legacy::LegacyFileWriter& aux_writer,
    const arrow::SchemaRef& aux_schema, index::IvfModel& model, const index::Quantizer& quantizer,
    std::vector<index::legacy::ShuffledStream> streams,
    const std::vector<std::shared_ptr<const index::IvfIndex>>& existing,
    const index::RowIdLookup* moved) {
  std::optional<index::legacy::ShuffledPartitionMerger> merger;
  if (!streams.empty()) {
    TRY_ASSIGN(merger, index::legacy::ShuffledPartitionMerger::make(std::move(streams)));
  }
  const size_t n = model.centroids ? static_cast<size_t>(model.centroids->length())
                                   : model.offsets.size();
  const std::optional<std::string_view> code_column =
      std::holds_alternative<index::ProductQuantizer>(quantizer)
          ? std::optional<std::string_view>(layout::kPqCodeColumn)
          : std::nullopt;
  // Every partition is gathered before the builds start: the input is read in one pass, never
  // held up by a build.
  std::vector<HnswPartitionRows> gathered(n);
  for (size_t p = 0; p < n; ++p) {
    for (const auto& index : existing) {
      if (p >= index->total_partitions()) continue;
      TRY_ASSIGN(auto part, index->load_partition(p, /*write_cache=*/false, nullptr));
      if (part->rows.num_rows() == 0) continue;
      TRY_ASSIGN(auto rows, index->storage().row_major_rows(part->rows));
      if (moved != nullptr) {
        TRY_ASSIGN(rows, index::remap_partition_rows(rows, *moved));
      }
      if (rows.num_rows() == 0) continue;
      auto ids = rows.column_by_name(std::string(layout::kRowIdColumn));
      auto codes = code_column ? rows.column_by_name(std::string(*code_column)) : nullptr;
      if (!ids || (code_column && !codes)) {
        return fail(TorvoError::index("partition " + std::to_string(p) +
                                      " of a merged index lacks its row ids or codes"));
      }
      gathered[p].row_ids.push_back(std::move(ids));
      if (codes) gathered[p].codes.push_back(std::move(codes));
    }
    if (merger) {
      index::legacy::ShuffledPartitionRows shuffled;
      TRY(merger->merge_partition(static_cast<uint32_t>(p), code_column, shuffled));
      for (auto& a : shuffled.row_ids) gathered[p].row_ids.push_back(std::move(a));
      for (auto& a : shuffled.codes) gathered[p].codes.push_back(std::move(a));
    }
  }

  // The builds run a CPU pool's width at a time and come back in partition order. Each
  // partition's graph and codes come back in memory and go straight to the writers, not through
  // part files of their own: those would be read back whole into memory only to be copied.
  TRY_ASSIGN(auto* pool, cpu_runtime());
  TRY_ASSIGN(size_t width, cpu_thread_count());
  const auto shared_params = std::make_shared<const index::HnswBuildParams>(params);
  auto builds = runtime::buffered_map(
      *pool, std::max<size_t>(width, 1), std::move(gathered),
      [&take, &quantizer, &aux_schema, shared_params, distance](HnswPartitionRows rows) {
        return build_hnsw_partition(quantizer, std::move(rows), take, *shared_params, distance,
                                    aux_schema);
      },
      runtime::BufferedOrder::kOrdered);
  HnswPartitionsWritten out;
  const std::vector<std::string> graph_names = {"__vector_id", "__neighbors", "_distance"};
  for (size_t p = 0; p < n; ++p) {
    auto next = builds.next();
    if (!next) return fail(TorvoError::internal("partition builds ended early"));
    if (!*next) {
      return fail(TorvoError::io("partition " + std::to_string(p) +
                                 " build ended abnormally: " + next->error().to_string()));
    }
    Result<HnswPartitionBuilt>& built = **next;
    if (!built) return fail(std::move(built).error());
    if (built->num_rows == 0) {
      append_partition(model, 0);
      append_partition(out.aux_model, 0);
      out.metadata.push_back(index::default_hnsw_metadata_json());
      continue;
    }
    const auto graph_len = static_cast<uint64_t>(built->graph.num_rows());
    if (graph_len > 0) {
      TRY_ASSIGN(auto rows, under_schema(index::HNSW::schema(), built->graph, graph_names));
      TRY(index_writer.write(std::span<const arrow::RecordBatch>(&rows, 1)));
    }
    append_partition(model, static_cast<uint32_t>(graph_len));
    out.metadata.push_back(std::move(built->metadata));
    TRY(aux_writer.write(std::span<const arrow::RecordBatch>(&built->codes, 1)));
    append_partition(out.aux_model, static_cast<uint32_t>(built->num_rows));
  }
  return out;
}

Result<void> write_merged_legacy_ivf_hnsw_files(
    const io::ObjectStore& store, const io::ObjectPath& dir, const index::IvfIndex& source,
    const std::vector<std::shared_ptr<const index::IvfIndex>>& existing,
    std::vector<index::legacy::ShuffledStream> streams, const index::IvfRowTake& take,
    const index::RowIdLookup* moved) {
  TRY_ASSIGN(const index::Quantizer quantizer, stored_quantizer(source.storage()));
  TRY_ASSIGN(const index::HnswBuildParams params, index::stored_hnsw_params(source));
  const DistanceType distance = source.distance_type();
  TRY_ASSIGN(LegacyHnswWriters writers,
             open_legacy_hnsw_writers(store, dir, quantizer, distance, /*transposed=*/true));
  index::IvfModel index_model;
  index_model.centroids = source.ivf_model().centroids;
  index_model.loss = source.ivf_model().loss;
  TRY_ASSIGN(HnswPartitionsWritten written,
             write_hnsw_partitions(take, distance, params, writers.index, writers.aux,
                                   writers.aux_schema, index_model, quantizer, std::move(streams),
                                   existing, moved));
  Json graphs = Json::array();
  for (const auto& text : written.metadata) {
    try {
      graphs.push_back(Json::parse(text));
    } catch (const Json::exception& e) {
      return fail(TorvoError::arrow(e.what()));
    }
  }
  return finish_legacy_hnsw_writers(writers, graphs.dump(), index_model, written.aux_model);
}

}  // namespace torvo::dsindex
