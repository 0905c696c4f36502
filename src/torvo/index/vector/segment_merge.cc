/*
 * Builds the target directory in two stages: the storage of the segments is merged first, then the
 * merged file is reopened and the root index is derived from it. The partition record, format
 * version, distance and index type come from that reopened file, so the second stage cannot run
 * before the first has finished. The segments' own index files serve as a fallback source of
 * centroids. For HNSW types new graphs supply the root's rows; the other types get a root with
 * metadata and an empty batch.
 */
#include "torvo/index/vector/segment_merge.h"

#include <nlohmann/json.hpp>

#include "torvo/file/file_writer.h"
#include "torvo/file/reader.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/builder/ivf_builder.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/shard_merge.h"
#include "torvo/io/scheduler.h"

namespace torvo::index {
namespace {

namespace layout = ivf_layout;

// An absent key gives nullopt while a key with empty text gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> metadata_of(const arrow::Schema& schema, std::string_view key) {
  const auto& md = schema.metadata();
  auto it = md.find(std::string(key));
  if (it == md.end()) return std::nullopt;
  return it->second;
}

// The centroids of the first segment whose index.idx records them; segments without the file or
// without a readable "torvo:ivf" are passed over.
Result<std::optional<pb::Tensor>> segment_centroids(const std::shared_ptr<io::ObjectStore>& store,
                                                    io::ScanScheduler& scheduler,
                                                    const std::vector<io::ObjectPath>& index_paths) {
  // The first hit wins, so plan order decides whose centroids are used. A missing file is skipped,
  // but a file that exists and cannot be opened or decoded ends the search with an error.
  for (const auto& path : index_paths) {
    TRY_ASSIGN(bool present, store->exists(path));
    if (!present) continue;
    TRY_ASSIGN(auto reader, open_data_file(scheduler, path));
    auto text = metadata_of(*reader->schema(), layout::kIvfKey);
    if (!text) continue;
    auto number = parse_global_buffer_number(*text);
    if (!number) continue;
    TRY_ASSIGN(pb::Ivf record, read_ivf_record(*reader, *number));
    if (record.has_centroids_tensor()) return std::optional<pb::Tensor>(record.centroids_tensor());
  }
  // Finding nothing is a success with an empty value; the caller then goes on without centroids.
  return std::optional<pb::Tensor>();
}

// Each item becomes a JSON string even when it holds JSON itself: two items {} give ["{}","{}"],
// not a list of objects.
Result<std::string> json_list(const std::vector<std::string>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : items) list.push_back(s);
  return list.dump();
}

// The graph of every partition of a merged HNSW index, built over the merged storage with the
// default graph parameters: the segments' graphs index their own rows only. A partition without
// rows gets no graph rows and the default description. Those would do for every partition only if
// a search of a graph with no rows could find anything: it cannot, so a merged index described
// that way would answer every query with nothing. Returns the graph batches and their
// descriptions, partition by partition.
Result<std::pair<std::vector<arrow::RecordBatch>, std::vector<std::string>>> build_graphs(
    std::shared_ptr<const IndexFileReader> aux, std::string_view type) {
  // Flat is the starting choice and stays in force for a type name that is neither the PQ nor the
  // SQ one.
  StorageKind kind = StorageKind::kFlatFloat;
  std::unique_ptr<IvfQuantizerTrait> quantizer;
  if (type == layout::kIvfHnswPq) {
    kind = StorageKind::kPq;
    TRY_ASSIGN(quantizer, make_pq_quantizer(PQBuildParams{}));
  } else if (type == layout::kIvfHnswSq) {
    kind = StorageKind::kSq;
    TRY_ASSIGN(quantizer, make_sq_quantizer(SQBuildParams{}));
  } else {
    TRY_ASSIGN(quantizer, make_flat_quantizer());
  }
  TRY_ASSIGN(auto storage, IvfQuantizationStorage::open(std::move(aux), kind, nullptr));
  TRY(quantizer->adopt(storage));
  auto graph = make_hnsw_sub_index(HnswBuildParams{});
  std::pair<std::vector<arrow::RecordBatch>, std::vector<std::string>> out;
  // Both output lists get one entry per partition, empty ones included, so position p in either is
  // partition p. The caller indexes the graphs by partition number and depends on this.
  for (size_t p = 0; p < storage.ivf().num_partitions(); ++p) {
    TRY_ASSIGN(auto stored, storage.read_partition(p));
    if (stored.num_rows() == 0) {
      out.first.push_back(arrow::RecordBatch::make_empty(graph->schema()));
      out.second.push_back(default_hnsw_metadata_json());
      continue;
    }
    // The merge stores PQ codes column-major within a partition, so the stored batch is turned
    // back into rows before the quantizer sees it.
    TRY_ASSIGN(auto rows, row_major_partition_rows(storage, stored));
    TRY_ASSIGN(auto vectors, quantizer->storage(rows, storage.distance_type()));
    TRY_ASSIGN(auto built, graph->build(vectors.get()));
    auto meta = built.schema()->metadata();
    // A missing description is recorded as empty text rather than skipped, which keeps the list
    // aligned with the partitions.
    auto found = meta.find(std::string(layout::kHnswKey));
    out.second.push_back(found == meta.end() ? std::string() : found->second);
    // The built batch carries its own description in its schema metadata. Rewrapping the columns
    // in the plain graph schema gives the partitions' batches one common schema; the description
    // travels in out.second.
    auto plain = arrow::RecordBatch::make(graph->schema(), built.columns());
    if (!plain) return fail(TorvoError(plain.error()));
    out.first.push_back(std::move(*plain));
  }
  return out;
}

}  // namespace

// The target must not be one of the plan's segments, because it is removed before they are read.
// The root index is written last, so a failure on the way can leave an auxiliary file without an
// index.idx beside it.
Result<void> merge_segment_plan(const std::shared_ptr<io::ObjectStore>& store,
                                const io::ObjectPath& indices_dir, const io::ObjectPath& target_dir,
                                const SegmentMergePlan& plan) {
  // NotFound counts as success, since a first merge has no directory to remove.
  if (auto removed = store->remove_dir_all(target_dir);
      !removed && removed.error().kind() != TorvoErrorKind::kNotFound) {
    return fail(removed.error());
  }
  std::vector<io::ObjectPath> aux_paths;
  std::vector<io::ObjectPath> index_paths;
  for (const auto& segment : plan.segments) {
    aux_paths.push_back(indices_dir.child(segment).child(layout::kAuxiliaryFile));
  }
  for (const auto& segment : plan.segments) {
    index_paths.push_back(indices_dir.child(segment).child(layout::kIndexFile));
  }
  // A plan without segments fails here, after the old target has been removed.
  TRY(merge_shard_auxiliary_files(store, aux_paths, target_dir));

  TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*store));
  TRY_ASSIGN(auto scheduler, io::ScanScheduler::make(store, config));
  TRY_ASSIGN(auto aux, open_data_file(*scheduler, target_dir.child(layout::kAuxiliaryFile)));
  const auto version = aux->file()->metadata()->version();
  const arrow::Schema& aux_schema = *aux->schema();
  auto ivf_text = metadata_of(aux_schema, layout::kIvfKey);
  if (!ivf_text) return fail(TorvoError::index("IVF meta missing in unified auxiliary"));
  auto number = parse_global_buffer_number(*ivf_text);
  if (!number) return fail(TorvoError::index("IVF index parse error"));
  TRY_ASSIGN(pb::Ivf record, read_ivf_record(*aux, *number));
  // The merged record takes its centroids from the first shard's record alone. When that had none,
  // the segments' index files are asked.
  if (!record.has_centroids_tensor()) {
    TRY_ASSIGN(auto found, segment_centroids(store, *scheduler, index_paths));
    if (found) *record.mutable_centroids_tensor() = std::move(*found);
  }
  TRY_ASSIGN(IvfModel model, IvfModel::from_pb(record));
  // Without centroids the offsets give the count, as the merged record holds one offset per
  // partition.
  const size_t partitions =
      model.centroids ? static_cast<size_t>(model.centroids->length()) : model.offsets.size();

  std::string index_json;
  // Metadata in the merged file wins: a different requested type is ignored without an error. In
  // the other branch a missing distance is taken as L2.
  if (auto given = metadata_of(aux_schema, layout::kIndexMetadataKey)) {
    index_json = *given;
  } else {
    const std::string distance =
        metadata_of(aux_schema, layout::kDistanceTypeKey).value_or(std::string(layout::kDistanceL2));
    if (!plan.requested_type) {
      return fail(TorvoError::index(
          "Index type must be provided when auxiliary metadata is missing index metadata"));
    }
    index_json = layout::index_metadata_json(*plan.requested_type, distance);
  }
  TRY_ASSIGN(auto meta, parse_ivf_index_metadata(index_json));

  // index.idx describes its own rows: a graph per partition for the HNSW kinds, none for the
  // others. The merged storage keeps its offsets and lengths in auxiliary.idx.
  const bool hnsw = meta.type.starts_with("IVF_HNSW");
  const bool flat = meta.type == layout::kIvfFlat || meta.type == layout::kIvfPq ||
                    meta.type == layout::kIvfSq;
  std::vector<arrow::RecordBatch> graphs;
  std::vector<std::string> descriptions;
  if (hnsw) {
    TRY_ASSIGN(auto built, build_graphs(aux, meta.type));
    graphs = std::move(built.first);
    descriptions = std::move(built.second);
  } else if (flat) {
    // Three partitions give a list of three "{}" entries, one placeholder description for each.
    descriptions.assign(partitions, "{}");
  }
  // The lengths recorded here count graph rows, not vectors. Graphs of 40, 0 and 25 rows are added
  // as 40, 0 and 25; without graphs each partition is added as 0.
  IvfModel root;
  root.centroids = model.centroids;
  root.loss = model.loss;
  for (size_t p = 0; p < partitions; ++p) {
    TRY(root.add_partition(p < graphs.size() ? static_cast<uint64_t>(graphs[p].num_rows()) : 0));
  }
  TRY_ASSIGN(pb::Ivf root_record, root.to_pb());
  const std::string bytes = root_record.SerializeAsString();

  TRY_ASSIGN(auto out, store->create_writer(target_dir.child(layout::kIndexFile)));
  TRY_ASSIGN(torvo::Schema engine_schema, torvo::Schema::try_from_arrow(*HNSW::schema()));
  file::FileWriterOptions options;
  options.format_version = version;
  TRY_ASSIGN(auto writer, file::FileWriter::make(std::move(out), std::move(engine_schema), options));
  writer->add_schema_metadata(std::string(layout::kIndexMetadataKey), index_json);
  // The buffer goes in first because its position is what the metadata records, as decimal text
  // that parse_global_buffer_number reads back.
  TRY_ASSIGN(uint32_t position,
             writer->add_global_buffer(std::span<const uint8_t>(
                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  writer->add_schema_metadata(std::string(layout::kIvfKey), std::to_string(position));
  if (hnsw || flat) {
    TRY_ASSIGN(std::string list, json_list(descriptions));
    writer->add_schema_metadata(std::string(hnsw ? layout::kHnswKey : layout::kFlatKey), list);
  }
  bool wrote = false;
  for (const auto& g : graphs) {
    // Partitions without graph rows add nothing to the file but keep their description in the
    // list. Batches are written in partition order, matching the lengths in the root record.
    if (g.num_rows() == 0) continue;
    TRY(writer->write_batch(g));
    wrote = true;
  }
  // Writes one batch with the graph schema even when there are no rows, as for the flat, PQ and SQ
  // types.
  if (!wrote) TRY(writer->write_batch(arrow::RecordBatch::make_empty(HNSW::schema())));
  TRY(writer->finish());
  return {};
}

}  // namespace torvo::index
