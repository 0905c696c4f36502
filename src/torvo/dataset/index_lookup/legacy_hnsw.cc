#include "torvo/dataset/index_lookup/legacy_hnsw.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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
      index::ProductQuantizer pq;
      pq.num_sub_vectors = m.num_sub_vectors;
      pq.num_bits = m.nbits;
      pq.dimension = m.dimension;
      pq.codebook = std::move(codebook);
      pq.distance_type = distance;
      return index::Quantizer(std::move(pq));
    }
    case index::StorageKind::kSq:
      return index::Quantizer(storage.sq_metadata());
    case index::StorageKind::kRq:
      return index::Quantizer(storage.rq_metadata());
  }
  return fail(TorvoError::internal("unknown storage kind"));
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

}  // namespace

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
  const LegacyQuantizerRecord record = legacy_quantizer_record(quantizer);

  // index.idx: the graphs.
  const arrow::SchemaRef& graph_schema = index::HNSW::schema();
  TRY_ASSIGN(Schema index_schema, Schema::try_from_arrow(*graph_schema));
  TRY_ASSIGN(auto index_writer,
             file::legacy::LegacyFileWriter::create(store, dir.child(std::string(layout::kIndexFile)),
                                                    std::move(index_schema), {},
                                                    table::write_schema_manifest));
  index_writer.add_metadata(
      std::string(layout::kIndexMetadataKey),
      legacy_index_type_record("IVF_HNSW_" + std::string(record.quantization), distance));

  // auxiliary.idx: row ids and codes.
  const std::string code_column(record.column);
  const auto code_width = static_cast<int32_t>(record.code_dim);
  auto aux_arrow = std::make_shared<const arrow::Schema>(std::vector<arrow::Field>{
      arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true),
      arrow::Field(code_column,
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
  if (pq) {
    const auto& m = storage.pq_metadata();
    TRY_ASSIGN(pb::Tensor tensor, index::tensor_from_fsl(*std::get<index::ProductQuantizer>(quantizer).codebook));
    TRY_ASSIGN(details.codebook_position, io::write_message(aux_writer.output(), tensor));
    details.transposed = m.transposed;
  }
  TRY_ASSIGN(std::string quantizer_json, legacy_quantizer_metadata_json(quantizer, details));
  aux_writer.add_metadata(std::string(record.metadata_key), std::move(quantizer_json));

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
  index_writer.add_metadata(std::string(layout::kIvfPartitionKey), graphs.dump());
  TRY(write_ivf_record(index_writer, index_model));
  TRY(index_writer.finish());
  TRY(write_ivf_record(aux_writer, aux_model));
  TRY(aux_writer.finish());
  return {};
}

}  // namespace torvo::dsindex
