// The older layouts of an IVF index: the single-file PQ index, and the two-file IVF_HNSW index
// whose files are legacy data files.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "torvo/core/json_reader.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/index/vector/fields.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_index_internal.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/legacy_storage.h"

namespace torvo::index {

namespace layout = ivf_layout;
using Json = nlohmann::json;
using namespace ivf_detail;

namespace {

// The Ivf record of a legacy data file: "torvo:ivf" is {"pb_position": P} (or [P]), the framed
// record lies at byte P.
Result<IvfModel> read_legacy_ivf_model(const LegacyFileReader& reader) {
  const auto& md = reader.schema_metadata();
  auto it = md.find(std::string(layout::kIvfKey));
  if (it == md.end()) {
    return fail(TorvoError::index(std::string(layout::kIvfKey) + " not found during search"));
  }
  uint64_t position = 0;
  const std::string failed = "Failed to parse IVF metadata: ";
  try {
    // The last of repeated keys would win silently: a record naming its position twice is damaged.
    int depth = 0, positions = 0;
    Json::parser_callback_t count = [&](int, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start) ++depth;
      if (event == Json::parse_event_t::object_end) --depth;
      if (event == Json::parse_event_t::key && depth == 1 && parsed == "pb_position") ++positions;
      return true;
    };
    static constexpr std::array<json::ListedKey, 1> kListed{{{"pb_position"}}};
    const auto listed = json::listed_members(it->second, kListed);
    if (!listed) return fail(TorvoError::index(failed + listed.error().message()));
    Json doc = Json::parse(*listed, count);
    if (positions > 1) return fail(TorvoError::index(failed + "duplicate field `pb_position`"));
    const Json* value = nullptr;
    if (doc.is_object()) {
      if (!doc.contains("pb_position"))
        return fail(TorvoError::index(failed + "missing field `pb_position`"));
      value = &doc["pb_position"];
    } else if (doc.is_array()) {
      if (doc.size() != 1) {
        return fail(TorvoError::index(failed + "invalid length " + std::to_string(doc.size()) +
                                      ", expected struct IvfMetadata with 1 element"));
      }
      value = &doc[0];
    } else {
      return fail(TorvoError::index(failed + "invalid type: expected struct IvfMetadata"));
    }
    if (!value->is_number_unsigned()) {
      return fail(TorvoError::index(failed + "invalid type: " + value->dump() + ", expected u64"));
    }
    position = value->get<uint64_t>();
  } catch (const Json::exception& e) {
    return fail(TorvoError::index(failed + json_error_text(e)));
  }
  TRY_ASSIGN(pb::Ivf record, io::read_message<pb::Ivf>(reader.object_reader(), position,
                                                       encoding::check_wire_of<pb::Ivf>));
  return IvfModel::from_pb(record);
}

}  // namespace

Result<IvfQuantizationStorage> IvfQuantizationStorage::open_legacy(
    std::shared_ptr<const LegacyFileReader> reader, StorageKind kind,
    std::shared_ptr<const FragReuseIndex> frag_reuse) {
  IvfQuantizationStorage s;
  const auto& md = reader->schema_metadata();
  auto meta_it = md.find(std::string(layout::kIndexMetadataKey));
  if (meta_it == md.end()) {
    return fail(TorvoError::index("Reading quantization storage: index key " +
                                  std::string(layout::kIndexMetadataKey) + " not found"));
  }
  auto meta = parse_ivf_index_metadata(meta_it->second);
  if (!meta) return fail(TorvoError::index("Failed to parse index metadata: " + meta_it->second));
  TRY_ASSIGN(s.distance_type_, parse_distance(meta->distance_type));
  TRY_ASSIGN(s.ivf_, read_legacy_ivf_model(*reader));
  // At the open, as for the current layout: a range past the file makes the whole model suspect.
  TRY(check_model_ranges(s.ivf_, reader->num_rows(), layout::kAuxiliaryFile));
  s.kind_ = kind;
  switch (kind) {
    case StorageKind::kPq: {
      TRY_ASSIGN(s.pq_, load_pq_metadata(*reader));
      break;
    }
    case StorageKind::kSq: {
      TRY_ASSIGN(s.sq_, load_sq_metadata(*reader));
      break;
    }
    default:
      return fail(TorvoError::not_supported(
          "the older IVF_HNSW layout stores product- or scalar-quantized vectors only"));
  }
  s.legacy_reader_ = std::move(reader);
  s.frag_reuse_ = std::move(frag_reuse);
  return s;
}

Result<std::shared_ptr<const IvfIndex>> IvfIndex::open_legacy_hnsw(
    std::shared_ptr<const LegacyFileReader> index_file,
    std::shared_ptr<const LegacyFileReader> auxiliary_file, std::string uuid, std::string uri,
    std::shared_ptr<const FragReuseIndex> reuse, const TorvoCache& index_cache,
    uint64_t io_parallelism) {
  std::shared_ptr<IvfIndex> index(new IvfIndex());
  index->uuid_ = std::move(uuid);
  index->uri_ = std::move(uri);
  index->sub_index_ = SubIndexType::kHnsw;
  index->io_parallelism_ = io_parallelism;
  const auto& md = index_file->schema_metadata();
  auto meta_it = md.find(std::string(layout::kIndexMetadataKey));
  if (meta_it == md.end()) return fail(TorvoError::index("Index Metadata not found"));
  TRY_ASSIGN(auto meta, parse_ivf_index_metadata(meta_it->second));
  // The metric first, then the type: a record naming neither well is refused for its metric.
  TRY_ASSIGN(index->distance_type_, parse_distance(meta.distance_type));
  StorageKind kind;
  if (meta.type == layout::kIvfHnswPq) {
    kind = StorageKind::kPq;
  } else if (meta.type == layout::kIvfHnswSq) {
    kind = StorageKind::kSq;
  } else {
    // Other types belong to index extensions, which a session keeps by name only: no extension
    // offers an open of such a file, so the type is refused.
    return fail(TorvoError::index("Unsupported index type: " + meta.type));
  }
  TRY_ASSIGN(index->ivf_, read_legacy_ivf_model(*index_file));
  // The graphs' ranges are checked at the open too, for the reasons the storage's are.
  TRY(check_model_ranges(index->ivf_, index_file->num_rows(), layout::kIndexFile));
  // A model without centroids can rank no query and gives no partition count to lock by: it is
  // refused here rather than at every search, as for the older single-file layout.
  if (!index->ivf_.centroids) return fail(TorvoError::index("the IVF model has no centroids"));
  auto part_it = md.find(std::string(layout::kIvfPartitionKey));
  if (part_it != md.end()) {
    // Each description is kept as written: a key no graph reads stays out of every parse.
    TRY_ASSIGN(const auto entries, json::array_elements(part_it->second));
    for (const std::string_view entry : entries) {
      // A description that is no graph's fails the open, not later the searches of its
      // partition.
      std::string text(entry);
      TRY(check_hnsw_metadata(text));
      index->sub_index_metadata_.push_back(std::move(text));
    }
  }
  // The storage keeps the distance auxiliary.idx names, also when it is not index.idx's.
  TRY_ASSIGN(index->storage_, IvfQuantizationStorage::open_legacy(std::move(auxiliary_file), kind,
                                                                  std::move(reuse)));
  index->dimension_ = static_cast<size_t>(index->ivf_.centroids->list_size());
  index->legacy_index_file_ = std::move(index_file);
  const size_t n = index->total_partitions();
  index->partition_locks_ = std::make_unique<std::mutex[]>(n);
  index->index_cache_ = WeakTorvoCache::from_cache(index_cache);
  return std::shared_ptr<const IvfIndex>(std::move(index));
}

Result<std::shared_ptr<const IvfIndex>> IvfIndex::open_legacy(
    std::shared_ptr<io::RangeReader> reader, std::string uuid,
    std::shared_ptr<const FragReuseIndex> reuse, const TorvoCache& index_cache,
    uint64_t io_parallelism) {
  TRY_ASSIGN(pb::Index message, legacy::read_legacy_index(*reader));
  TRY_ASSIGN(legacy::LegacyIndexDescription description, legacy::describe_legacy_index(message));
  std::shared_ptr<IvfIndex> index(new IvfIndex());
  index->uuid_ = std::move(uuid);
  index->sub_index_ = SubIndexType::kFlat;
  index->io_parallelism_ = io_parallelism;
  index->uri_ = reader->path().as_str();
  index->distance_type_ = description.distance_type;
  index->legacy_name_ = description.name;
  index->legacy_reuse_ = std::move(reuse);
  index->index_cache_ = WeakTorvoCache::from_cache(index_cache);
  TRY_ASSIGN(auto quantizer,
             legacy::LegacyPqQuantizer::make(description.pq, description.distance_type));
  if (!description.ivf) {
    // A PQ index alone: it opens and describes itself, but has no partitions to search.
    index->dimension_ = quantizer.pq.dimension;
    index->legacy_quantizer_ = std::move(quantizer);
    index->pq_only_ = true;
    index->legacy_reader_ = std::move(reader);
    index->partition_locks_ = std::make_unique<std::mutex[]>(1);
    return std::shared_ptr<const IvfIndex>(std::move(index));
  }
  index->ivf_ = std::move(*description.ivf);
  // An IVF stage without centroids can rank no query: it is refused here rather than at every
  // search.
  if (!index->ivf_.centroids) return fail(TorvoError::index("the IVF stage has no centroids"));
  const size_t n = index->total_partitions();
  // A partition count other than the centroids' is damage: a search would probe partitions the
  // lengths do not describe, or never reach some that they do. Refused at the open, once.
  if (index->ivf_.lengths.size() != n) {
    return fail(TorvoError::index(fmt::format("the IVF stage has {} centroids and {} partitions", n,
                                              index->ivf_.lengths.size())));
  }
  index->dimension_ = static_cast<size_t>(index->ivf_.centroids->list_size());
  if (quantizer.pq.dimension != index->dimension_) {
    return fail(TorvoError::index(fmt::format("PQ of dimension {} under centroids of dimension {}",
                                              quantizer.pq.dimension, index->dimension_)));
  }
  // Every block must lie before the description.
  auto size = reader->size();
  if (!size) return fail(TorvoError::io(size.error().to_string()));
  const uint64_t m = quantizer.pq.num_sub_vectors;
  for (size_t p = 0; p < n; ++p) {
    const uint64_t end = index->ivf_.offsets[p] + (m + 8) * uint64_t{index->ivf_.lengths[p]};
    if (end < index->ivf_.offsets[p] || end > *size) {
      return fail(TorvoError::index(fmt::format(
          "partition {} of {} rows at byte {} lies past the end of index.idx ({} bytes)", p,
          index->ivf_.lengths[p], index->ivf_.offsets[p], *size)));
    }
  }
  index->legacy_quantizer_ = std::move(quantizer);
  index->legacy_reader_ = std::move(reader);
  index->partition_locks_ = std::make_unique<std::mutex[]>(n);
  return std::shared_ptr<const IvfIndex>(std::move(index));
}

Result<legacy::LegacyPqPartition> IvfIndex::read_legacy_partition(size_t id) const {
  if (!is_legacy()) return fail(TorvoError::internal("not an index of the older layout"));
  if (pq_only_) return fail(only_for_ivf());
  if (id >= ivf_.lengths.size()) {
    return fail(TorvoError::index("partition id " + std::to_string(id) + " is out of range of " +
                                  std::to_string(ivf_.lengths.size()) + " partitions"));
  }
  return legacy::LegacyPqPartition::load(*legacy_reader_, *legacy_quantizer_, ivf_.offsets[id],
                                         ivf_.lengths[id], nullptr);
}

Result<Schema> IvfIndex::legacy_hnsw_graph_projection() {
  TRY_ASSIGN(Schema projection, Schema::try_from_arrow(*arrow::Schema::make(
                                    {graph_vector_id_field(), graph_neighbors_field()})));
  return projection;
}

Result<std::shared_ptr<const IvfPartition>> IvfIndex::load_from_reader(
    std::shared_ptr<io::RangeReader> reader, uint64_t /*offset*/, uint64_t /*length*/) const {
  // An index of the current layout loads its partitions itself: refused before the reader is
  // touched. The older IVF_HNSW layout keeps a partition's graph in a data file of its own,
  // which is what such a load is handed, so there it reads that file.
  if (!is_legacy_hnsw()) return fail(TorvoError::index("Flat index does not support load"));
  // The graph loader also takes each neighbour's distance, which the two graph columns do not
  // hold: the file's "_distance" column, the field after them, is read with them, so the file is
  // read as the stored graph it is.
  TRY_ASSIGN(Schema projection, Schema::try_from_arrow(*HNSW::schema()));
  const std::vector<int32_t> ids = field_ids_pre_order(projection.fields);
  const int32_t max_field_id = *std::max_element(ids.begin(), ids.end());
  TRY_ASSIGN(auto file,
             file::legacy::LegacyFileReader::open_with_reader(
                 std::move(reader), nullptr, std::move(projection), 0, 0, max_field_id, nullptr));
  auto entry = std::make_shared<IvfPartition>();
  TRY(check_stored_partition(0));
  TRY_ASSIGN(const uint64_t graph_storage_bytes, read_partition_storage(0, *entry));
  TRY_ASSIGN(arrow::RecordBatch rows, file->read_range(0, file->num_rows(), file->schema()));
  // The file is the graph of the partition whose rows it is loaded over: the graph's description
  // is that partition's record, as a partition load of index.idx gives it. Without one the graph
  // loader reports the missing description.
  if (!sub_index_metadata_.empty()) {
    arrow::Metadata md = rows.schema()->metadata();
    md[std::string(layout::kHnswKey)] = sub_index_metadata_[0];
    TRY_ASSIGN(rows, arrow::RecordBatch::make(
                         std::make_shared<const arrow::Schema>(rows.schema()->with_metadata(md)),
                         rows.columns()));
  }
  TRY_ASSIGN(HNSW graph, HNSW::load(rows));
  entry->graph = std::make_shared<const HNSW>(std::move(graph));
  TRY(finish_partition(0, *entry, graph_storage_bytes));
  return std::shared_ptr<const IvfPartition>(std::move(entry));
}

}  // namespace torvo::index
