#include "torvo/dataset/index/vector_maintenance.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/runtime/buffered.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema_projection.h"
#include "torvo/dataset/commit/completion.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/index/segment_merge.h"
#include "torvo/dataset/index/vector_build.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/legacy_hnsw.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/legacy/partition_streams.h"
#include "torvo/index/vector/transform.h"
#include "torvo/io/io_runtime.h"

namespace torvo {
namespace {

namespace layout = index::ivf_layout;

using dsindex::kVectorDetailsUrl;
constexpr std::string_view kOlderLayoutsDisagree =
    "the merged indexes of the older layout disagree on their partitions or quantizer";

// An optimize sets up no builder per index kind with the stored quantizer handed to it: it
// names only where the rewrite goes, and the merge rewrites each partition with the quantizer,
// sub-index and model the index already holds, one path for every kind, so none is trained again.
Result<index::IvfRewriteTarget> target_for(const Dataset& dataset, const io::ObjectPath& dir) {
  index::IvfRewriteTarget target;
  target.store = dataset.store();
  target.index_dir = dir;
  TRY_ASSIGN(target.format_version, dsindex::index_store_version(dataset));
  return target;
}

}  // namespace

Result<bool> is_vector_index_entry(const Dataset& dataset, const table::IndexMetadata& entry) {
  if (entry.index_details && entry.index_details->type_url().ends_with("VectorIndexDetails")) {
    return true;
  }
  // Stated details of another kind are taken at their word where there is no file list to check
  // them against; an entry without details (older writers) is told by its files, as it is opened.
  if (entry.index_details && !entry.files) return false;
  return dsindex::has_vector_index_file(dataset, entry);
}

Result<std::vector<uint64_t>> retain_live_row_ids(const Dataset& dataset,
                                                  std::span<const uint64_t> ids) {
  TRY_ASSIGN(auto row_ids, take::load_row_id_index(dataset));
  // (address, position) of every id that has an address, ordered by address.
  std::vector<std::pair<uint64_t, size_t>> addrs;
  addrs.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!row_ids) {
      addrs.emplace_back(ids[i], i);
    } else if (auto addr = row_ids->get(ids[i])) {
      addrs.emplace_back(*addr, i);
    }
  }
  if (addrs.empty()) return std::vector<uint64_t>();
  std::stable_sort(addrs.begin(), addrs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint64_t> fragment_ids;
  for (const auto& [addr, i] : addrs) {
    if (fragment_ids.empty() || fragment_ids.back() != addr >> 32) {
      fragment_ids.push_back(addr >> 32);
    }
  }
  // Each fragment's deletions loaded once, at most the store's I/O parallelism at a time.
  using Deletions = std::optional<std::shared_ptr<const DeletionVector>>;  // none: no fragment
  TRY_ASSIGN(uint64_t parallelism, dataset.store()->io_parallelism());
  auto loads = runtime::buffered_map(
      io::io_pool(), std::max<uint64_t>(parallelism, 1), fragment_ids,
      [&dataset](uint64_t id) -> Result<Deletions> {
        const table::Fragment* fragment = dataset.fragment(id);
        if (fragment == nullptr) return Deletions();
        TRY_ASSIGN(auto deletions, dataset.deletion_vector(*fragment));
        return Deletions(std::move(deletions));
      },
      runtime::BufferedOrder::kOrdered);
  std::vector<bool> live(ids.size(), false);
  size_t at = 0;
  for (size_t f = 0; f < fragment_ids.size(); ++f) {
    auto next = loads.next();
    if (!next) return fail(TorvoError::internal("deletion loads ended early"));
    if (!*next) {
      return fail(TorvoError::internal("deletion load ended abnormally: " +
                                       next->error().to_string()));
    }
    Result<Deletions>& loaded = **next;
    if (!loaded) return fail(std::move(loaded).error());
    const Deletions deletions = std::move(*loaded);
    for (; at < addrs.size() && addrs[at].first >> 32 == fragment_ids[f]; ++at) {
      const uint32_t offset = static_cast<uint32_t>(addrs[at].first);
      live[addrs[at].second] =
          deletions && (!*deletions || !(*deletions)->contains(offset));
    }
  }
  std::vector<uint64_t> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (live[i]) out.push_back(ids[i]);
  }
  return out;
}

Result<index::IvfRowVectors> take_row_vectors(const std::shared_ptr<const Dataset>& dataset,
                                              std::string_view column,
                                              const std::vector<uint64_t>& ids) {
  const std::string name(column);
  auto projection_of = [&]() -> Result<sql::ProjectionPlan> {
    if (name.find('.') != std::string::npos) {
      return take::ProjectionSpec::columns({{name, name}}).into_plan(dataset);
    }
    // A field the schema lacks is refused by the projection itself, with its own error. A row
    // column's name the projection skips, leaving no column to take vectors from: refused in
    // the projection's words too.
    const Schema& schema = dataset->manifest().schema;
    const std::string names[] = {name};
    TRY_ASSIGN(Schema wanted, project_by_names(schema, names));
    if (wanted.fields.empty()) {
      return fail(TorvoError::field_not_found({name, all_field_paths(schema.fields)}));
    }
    return take::ProjectionSpec::of_schema(std::make_shared<Schema>(std::move(wanted)))
        .into_plan(dataset);
  };
  TRY_ASSIGN(auto plan, projection_of());
  auto projection = std::make_shared<const sql::ProjectionPlan>(std::move(plan));
  TRY_ASSIGN(std::vector<uint64_t> live, retain_live_row_ids(*dataset, ids));
  // Taken in chunks of the table store's block size (4,096 rows on a local store): the rows come
  // from that store, and no take asks it for more rows than that at once.
  const uint64_t chunk = std::max<uint64_t>(dataset->store()->block_size, 1);
  index::IvfRowVectors out;
  std::vector<arrow::ArrayRef> pieces;
  for (size_t first = 0; first < live.size(); first += chunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, live.size() - first));
    std::vector<uint64_t> part(live.begin() + static_cast<long>(first),
                               live.begin() + static_cast<long>(first + n));
    TRY_ASSIGN(auto batch,
               take::take_rows(take::TakeRequest::by_row_ids(dataset, part, projection)));
    if (static_cast<size_t>(batch.num_rows()) != n) {
      return fail(TorvoError::invalid_input("batch.num_rows() != chunk.len() (" +
                                            std::to_string(batch.num_rows()) + " != " +
                                            std::to_string(n) + ")"));
    }
    pieces.push_back(batch.column(0));
  }
  if (pieces.empty()) {
    TRY_ASSIGN(auto empty, take::take_rows(take::TakeRequest::by_row_ids(dataset, {}, projection)));
    pieces.push_back(empty.column(0));
  }
  auto joined = arrow::compute::concat(pieces);
  if (!joined) return fail(TorvoError(joined.error()));
  // Rows of several vectors become one entry per vector, the row's id repeated, in list order,
  // wherever the column lies: the values taken are the column's own (the path only finds them),
  // so a column of lists of vectors inside a struct is flattened as a top-level one is, and its
  // partitions are rebuilt from the vectors the index holds for it.
  auto schema = arrow::Schema::make(
      {arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true),
       arrow::Field(name, (*joined)->type(), true)});
  auto batch = arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(live), *joined});
  if (!batch) return fail(TorvoError(batch.error()));
  TRY_ASSIGN(auto flat, index::Flatten(name).transform(*batch));
  auto vectors = flat.column_by_name(name);
  auto flat_ids = flat.column_by_name(std::string(layout::kRowIdColumn));
  if (!vectors || vectors->type_id() != arrow::TypeId::kFixedSizeList || !flat_ids ||
      flat_ids->type_id() != arrow::TypeId::kUInt64) {
    return fail(TorvoError::invalid_input("vector column " + name + " not found in batch " +
                                          flat.schema()->to_string()));
  }
  const auto& row_ids = flat_ids->as<arrow::UInt64Array>();
  out.ids.reserve(static_cast<size_t>(row_ids.length()));
  for (int64_t i = 0; i < row_ids.length(); ++i) out.ids.push_back(row_ids.value(i));
  out.vectors = std::static_pointer_cast<const arrow::FixedSizeListArray>(vectors);
  return out;
}

Result<std::shared_ptr<const index::IvfIndex>> open_vector_index_for_rewrite(
    const Dataset& dataset, std::string_view column, const table::IndexMetadata& entry) {
  TRY_ASSIGN(auto version, dsindex::vector_index_file_version(dataset, entry));
  if (version.first == 0 && version.second <= 2) {
    const std::string uuid = table::uuid_to_string(entry.uuid);
    TRY_ASSIGN(auto opened, dsindex::open_legacy_vector_index(
                                dataset, entry, uuid, version.second, nullptr,
                                dataset.index_cache().with_key_prefix("rewrite-" + uuid)));
    // A PQ index alone has no partitions to rewrite.
    if (opened->is_pq_only()) {
      return fail(TorvoError::invalid_input("existing index is not IVF index"));
    }
    return opened;
  }
  TRY_ASSIGN(auto store, dsindex::index_store_for_index(dataset, entry));
  TRY_ASSIGN(auto main, store->open_index_file(std::string(layout::kIndexFile)));
  const auto& md = main->schema()->metadata();
  auto meta_it = md.find(std::string(layout::kIndexMetadataKey));
  if (meta_it == md.end()) return fail(TorvoError::index("Index Metadata not found"));
  TRY_ASSIGN(auto meta, index::parse_ivf_index_metadata(meta_it->second));
  const Schema& schema = dataset.manifest().schema;
  TRY_ASSIGN(auto resolved, dsindex::resolve_index_column(schema, column, entry));
  TRY_ASSIGN(auto pair, dsindex::ivf_pair_for_column(schema, resolved.first, meta.type));
  const std::string uuid = table::uuid_to_string(entry.uuid);
  uint64_t parallelism = 16;
  if (auto p = dataset.store()->io_parallelism()) parallelism = *p;
  // Partitions are read straight from the files, never through this cache scope.
  return index::IvfIndex::open(store, uuid, pair.first, pair.second, nullptr,
                               dataset.index_cache().with_key_prefix("rewrite-" + uuid),
                               parallelism);
}

namespace {

// The description of a rewrite of `index`, an index of the older layout; the IVF model keeps
// the centroids and loss, its offsets and lengths come from the blocks written.
index::legacy::LegacyIvfPqMetadata legacy_rewrite_metadata(const index::IvfIndex& index,
                                                           const table::IndexMetadata& entry,
                                                           std::string_view column) {
  const auto& q = index.legacy_quantizer();
  index::legacy::LegacyIvfPqMetadata meta;
  meta.name = entry.name;
  meta.column = std::string(column);
  meta.dataset_version = entry.dataset_version;
  meta.dimension = static_cast<uint32_t>(index.dimension());
  meta.distance_type = index.distance_type();
  meta.ivf.centroids = index.ivf_model().centroids;
  meta.ivf.loss = index.ivf_model().loss;
  meta.num_bits = q.pq.num_bits;
  meta.num_sub_vectors = q.pq.num_sub_vectors;
  meta.pq_dimension = q.pq.dimension;
  meta.codebook = q.pq.codebook;
  return meta;
}

// Rewrites an index of the older layout partition by partition with `mapping` applied: the
// same centroids, codebook and distance, the rows that remain, in their old order.
Result<void> rewrite_legacy_ivf_pq_file(const Dataset& dataset, const index::IvfIndex& old_index,
                                        const table::IndexMetadata& old_entry,
                                        std::string_view column, const io::ObjectPath& dir,
                                        const index::RowIdMapping& mapping) {
  auto meta = legacy_rewrite_metadata(old_index, old_entry, column);
  TRY(index::legacy::write_legacy_ivf_pq_file(
      *dataset.store(), dir.child(std::string(layout::kIndexFile)), meta,
      [&](index::legacy::LegacyIvfPqFileBuilder& builder) -> Result<void> {
        // Partitions load and remap side by side, up to the store's I/O parallelism of them,
        // and are written one at a time in partition order.
        TRY_ASSIGN(uint64_t parallelism, dataset.store()->io_parallelism());
        std::vector<size_t> ids(old_index.total_partitions());
        for (size_t p = 0; p < ids.size(); ++p) ids[p] = p;
        auto loads = runtime::buffered_map(
            io::io_pool(), std::max<uint64_t>(parallelism, 1), std::move(ids),
            [&](size_t p) -> Result<index::legacy::LegacyPqPartition> {
              TRY_ASSIGN(auto part, old_index.read_legacy_partition(p));
              TRY(part.remap(mapping));
              return part;
            },
            runtime::BufferedOrder::kOrdered);
        while (auto joined = loads.next()) {
          if (!*joined) {
            return fail(TorvoError::internal("a partition load ended abnormally: " +
                                             joined->error().to_string()));
          }
          Result<index::legacy::LegacyPqPartition>& part = **joined;
          if (!part) return fail(std::move(part).error());
          TRY(builder.add_partition(*part));
        }
        return {};
      }));
  return {};
}

// The optimize of an index of the older layout: one new file whose partitions hold the rows
// of every merged index (in the given order) and then the new rows, coded with the first
// index's centroids and codebook.
Result<void> merge_legacy_ivf_pq_indices(const Dataset& dataset, const index::IvfIndex& model,
                                         const std::vector<std::shared_ptr<const index::IvfIndex>>& merged,
                                         const std::optional<index::IvfNewRows>& new_rows,
                                         const table::IndexMetadata& entry, std::string_view column,
                                         const io::ObjectPath& dir) {
  for (const auto& index : merged) {
    if (!index->is_legacy()) {
      return fail(TorvoError::index("optimizing vector index: it is not a IVF index"));
    }
    if (index->total_partitions() != model.total_partitions() ||
        index->legacy_quantizer().pq.num_sub_vectors !=
            model.legacy_quantizer().pq.num_sub_vectors) {
      return fail(TorvoError::index(std::string(kOlderLayoutsDisagree)));
    }
  }
  // New rows are placed and coded batch by batch and come back through the spill shuffle.
  std::vector<index::legacy::ShuffledStream> streams;
  std::optional<LegacyShuffle> shuffled;
  if (new_rows) {
    TRY_ASSIGN(auto reader, new_rows->scan());
    TRY_ASSIGN(auto empty, index::legacy::placed_rows_stream(
                               {}, model.legacy_quantizer().pq.num_sub_vectors));
    auto tag = [&](const arrow::RecordBatch& batch) -> Result<arrow::RecordBatch> {
      auto vectors = batch.column_by_name(new_rows->column);
      auto ids = batch.column_by_name(std::string(layout::kRowIdColumn));
      if (!vectors || !ids) {
        return fail(TorvoError::index("the new rows lack the vector or the row-id column"));
      }
      return place_and_tag_legacy_rows(model.legacy_quantizer(), *model.ivf_model().centroids,
                                       *vectors, *ids);
    };
    LegacyShuffleSettings settings;
    settings.num_partitions = static_cast<uint32_t>(model.total_partitions());
    settings.no_data_is_no_rows = true;
    TRY_ASSIGN(shuffled, shuffle_into_partitions(
                             tagged_batches(std::move(reader), empty->schema(), tag), settings));
    streams = std::move(shuffled->streams);
  }
  // The description names the index by its entry's name, as a rewrite after a compaction does,
  // rather than by a name made up from the column.
  auto meta = legacy_rewrite_metadata(model, entry, column);
  meta.dataset_version = dataset.version();
  TRY(index::legacy::write_legacy_ivf_pq_file(
      *dataset.store(), dir.child(std::string(layout::kIndexFile)), meta,
      [&](index::legacy::LegacyIvfPqFileBuilder& builder) {
        return index::legacy::write_legacy_pq_partitions(
            builder, model.legacy_quantizer(), static_cast<uint32_t>(model.total_partitions()),
            std::move(streams), merged);
      }));
  return {};
}

// An index of the older two-file IVF_HNSW layout is rewritten in its own layout: the new
// index is built in the current layout in a scratch directory, then copied graph for graph and
// code for code into `dir`. The scratch directory is removed whatever happens.
// Two rewrites go this way rather than through write_hnsw_partitions, which builds each graph
// over the vectors taken back by row id: a remap, whose new row ids name fragments the
// compaction commits only after the remap (no vector can be taken back by them yet), and an
// optimize of scalar-quantized partitions, which that writer does not rebuild. Their graphs are
// built over the partition's quantized storage, so stored edges may differ from those of a
// graph over the raw vectors.
Result<void> rewrite_as_legacy_hnsw(
    const Dataset& dataset, const index::IvfIndex& model, const io::ObjectPath& dir,
    const std::function<Result<index::IvfBuildOutcome>(const index::IvfRewriteTarget&)>& build) {
  const std::string scratch_uuid = table::uuid_to_string(table::new_uuid());
  const io::ObjectPath scratch = dsindex::index_dir(dataset, scratch_uuid);
  auto done = [&]() -> Result<void> {
    TRY_ASSIGN(auto scratch_target, target_for(dataset, scratch));
    TRY(build(scratch_target));
    TRY_ASSIGN(auto store, dsindex::index_store_for_new_index(dataset, scratch_uuid));
    TRY_ASSIGN(auto built, index::IvfIndex::open(
                               store, scratch_uuid, model.sub_index_type(), model.storage_kind(),
                               nullptr, dataset.index_cache().with_key_prefix("rewrite-" + scratch_uuid)));
    return dsindex::write_legacy_ivf_hnsw_files(*dataset.store(), dir, *built);
  }();
  (void)dataset.store()->remove_dir_all(scratch);
  return done;
}

// An IVF_HNSW_PQ index of the older two-file layout merged with `merged` and the new rows in
// its own layout: the new rows placed and coded with the index's centroids and codebook and
// shuffled into partitions, every partition's graph built afresh over its vectors taken back by
// row id with the index's own parameters.
Result<void> merge_legacy_ivf_hnsw_pq(const Dataset& dataset, const index::IvfIndex& model,
                                      const std::vector<std::shared_ptr<const index::IvfIndex>>& merged,
                                      const std::optional<index::IvfNewRows>& new_rows,
                                      const io::ObjectPath& dir, const index::IvfRowTake& take,
                                      const index::RowIdLookup* moved) {
  // The merged rows keep their codes: every merged index must code as this one does.
  for (const auto& index : merged) {
    if (index->total_partitions() != model.total_partitions() ||
        index->storage_kind() != index::StorageKind::kPq ||
        index->storage().pq_metadata().num_sub_vectors !=
            model.storage().pq_metadata().num_sub_vectors) {
      return fail(TorvoError::index(std::string(kOlderLayoutsDisagree)));
    }
  }
  std::vector<index::legacy::ShuffledStream> streams;
  std::optional<LegacyShuffle> shuffled;
  if (new_rows) {
    TRY_ASSIGN(index::Quantizer quantizer, dsindex::stored_quantizer(model.storage()));
    auto& pq = std::get<index::ProductQuantizer>(quantizer);
    // Cosine rows are coded as unit vectors by L2, as the build coded them.
    if (pq.distance_type == linalg::DistanceType::kCosine) {
      pq.distance_type = linalg::DistanceType::kL2;
    }
    auto chain = std::make_shared<const index::IvfTransformer>(
        model.ivf_model().centroids, model.distance_type(), new_rows->column, quantizer,
        std::nullopt);
    auto schema = arrow::Schema::make(
        {arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true),
         arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
         arrow::Field(std::string(layout::kPqCodeColumn),
                      arrow::DataType::fixed_size_list(
                          arrow::Field("item", arrow::DataType::uint8(), true),
                          static_cast<int32_t>(pq.num_sub_vectors)),
                      true)});
    TRY_ASSIGN(auto reader, new_rows->scan());
    auto tag = [chain, schema](const arrow::RecordBatch& batch) -> Result<arrow::RecordBatch> {
      TRY_ASSIGN(auto placed, chain->transform(batch));
      std::vector<arrow::ArrayRef> columns;
      for (const auto& field : schema->fields()) {
        auto column = placed.column_by_name(field.name());
        if (!column) return fail(TorvoError::index("the placed rows lack the column " + field.name()));
        columns.push_back(std::move(column));
      }
      return converted(arrow::RecordBatch::make(schema, std::move(columns)));
    };
    LegacyShuffleSettings settings;
    settings.num_partitions = static_cast<uint32_t>(model.total_partitions());
    settings.batches_per_range = 10000;
    settings.concurrency = 2;
    settings.no_data_is_no_rows = true;
    TRY_ASSIGN(shuffled,
               shuffle_into_partitions(tagged_batches(std::move(reader), schema, tag), settings));
    streams = std::move(shuffled->streams);
  }
  return dsindex::write_merged_legacy_ivf_hnsw_files(*dataset.store(), dir, model, merged,
                                                     std::move(streams), take, moved);
}

}  // namespace

Result<std::vector<table::IndexFile>> remap_vector_index(const Dataset& dataset,
                                                         std::string_view column,
                                                         const table::IndexMetadata& old_entry,
                                                         const table::Uuid& new_uuid,
                                                         const index::RowIdMapping& mapping) {
  TRY_ASSIGN(auto old_index, open_vector_index_for_rewrite(dataset, column, old_entry));
  // Every failed rewrite below removes the new index's directory: the directory is named by a
  // fresh uuid no manifest records, so nothing reads what a failure left there, and only a
  // cleanup run would ever reclaim it; the old index is never touched.
  const io::ObjectPath dir = dsindex::index_dir(dataset, table::uuid_to_string(new_uuid));
  // The entry lists what the rewrite wrote, whatever a cleanup meanwhile left of it.
  const auto record = dsindex::record_index_files(dataset, dir);
  if (old_index->is_legacy()) {
    TRY_ASSIGN(auto resolved,
               dsindex::resolve_index_column(dataset.manifest().schema, column, old_entry));
    auto written =
        rewrite_legacy_ivf_pq_file(dataset, *old_index, old_entry, resolved.first, dir, mapping);
    if (!written) {
      (void)dataset.store()->remove_dir_all(dir);
      return fail(written.error());
    }
    return dsindex::recorded_index_files(*record);
  }
  // An index of the older IVF_HNSW layout is remapped too rather than refused: a refusal
  // would fail every compaction of its table.
  if (old_index->is_legacy_hnsw()) {
    auto written = rewrite_as_legacy_hnsw(
        dataset, *old_index, dir, [&](const index::IvfRewriteTarget& target) {
          return index::remap_ivf_index(*old_index, mapping, target);
        });
    if (!written) {
      (void)dataset.store()->remove_dir_all(dir);
      return fail(written.error());
    }
    return dsindex::recorded_index_files(*record);
  }
  TRY_ASSIGN(auto target, target_for(dataset, dir));
  auto done = index::remap_ivf_index(*old_index, mapping, target);
  if (!done) {
    (void)dataset.store()->remove_dir_all(dir);
    return fail(done.error());
  }
  return dsindex::recorded_index_files(*record);
}

Result<table::IndexMetadata> merge_vector_index_segments(
    const Dataset& dataset, std::string_view column,
    const std::vector<table::IndexMetadata>& segments) {
  TRY(check_vector_segments(segments));
  // The named column is in the schema. Which field each segment was built over is not compared:
  // the merged entry takes the first segment's field ids.
  for (const auto& segment : segments) {
    TRY(dsindex::resolve_index_column(dataset.manifest().schema, column, segment));
  }
  TRY_ASSIGN(auto merged, merge_vector_segments(segments, std::nullopt));
  return write_merged_vector_index(dataset, merged);
}

Result<std::optional<DeltaMergeOutcome>> merge_vector_index_deltas(
    const std::shared_ptr<const Dataset>& snapshot,
    const std::vector<const table::IndexMetadata*>& group, const IndexOptimizeOptions& options) {
  // This is the vector branch of the delta merge, and an empty group is refused as the merge
  // refuses it, with the scalar step's words: one call, one text, whichever step runs first.
  if (group.empty()) return fail(TorvoError::index("Append index: no previous index found"));
  const Dataset& dataset = *snapshot;
  // Passed to the delta merge as its only step, it optimizes the vector names and leaves every
  // other name as it is; the scalar step hands it only groups whose entries are all vectors.
  TRY_ASSIGN(const bool vector, is_vector_index_entry(dataset, *group.front()));
  if (!vector) return std::optional<DeltaMergeOutcome>();

  // The fragments no delta covers.
  RoaringBitmap covered;
  for (const auto* entry : group) {
    if (!entry->fragment_bitmap) {
      return fail(TorvoError::index("Please upgrade torvo to 0.8+ to use this function"));
    }
    covered |= *entry->fragment_bitmap;
  }
  std::vector<table::Fragment> unindexed;
  for (const auto& fragment : *dataset.manifest().fragments) {
    if (!covered.contains(static_cast<uint32_t>(fragment.id))) unindexed.push_back(fragment);
  }

  const Schema& schema = dataset.manifest().schema;
  TRY_ASSIGN(auto resolved,
             dsindex::resolve_index_column(schema, group.front()->name, *group.front()));
  const std::string column = resolved.first;

  // An entry that cannot be opened leaves the whole name as it is, as in the scalar step: its
  // files may be gone, and a merged index without its rows would drop them from every search;
  // the other names are still optimized.
  std::vector<std::shared_ptr<const index::IvfIndex>> opened;
  for (const auto* entry : group) {
    auto index = open_vector_index_for_rewrite(dataset, column, *entry);
    if (!index) return std::optional<DeltaMergeOutcome>();
    opened.push_back(std::move(*index));
  }
  for (size_t i = 1; i < opened.size(); ++i) {
    if (opened[i]->index_type_number() != opened[i - 1]->index_type_number()) {
      return fail(TorvoError::index("Append index: invalid index deltas: " +
                                    index_list_debug_text(group)));
    }
  }
  // The deltas merged unless a partition is split or joined: every one with merge_all, else the
  // newest merge_count (none when no count is given).
  // The older layouts never split or join: without a count they fold the newest delta in.
  const bool older_layout = opened.front()->is_legacy() || opened.front()->is_legacy_hnsw();
  const uint64_t default_count = older_layout ? 1 : 0;
  const size_t merge = options.merge_all
                           ? group.size()
                           : static_cast<size_t>(std::min<uint64_t>(
                                 options.merge_count.value_or(default_count), group.size()));
  size_t start = group.size() - merge;
  std::vector<std::shared_ptr<const index::IvfIndex>> merged(opened.begin() + start, opened.end());

  std::optional<index::IvfNewRows> new_rows;
  if (!unindexed.empty()) {
    TRY_ASSIGN(auto rows, vector_column_rows(snapshot, column, unindexed));
    new_rows = std::move(rows);
  }

  DeltaMergeOutcome outcome;
  outcome.merged_uuid = table::new_uuid();
  const io::ObjectPath dir =
      dsindex::index_dir(dataset, table::uuid_to_string(outcome.merged_uuid));
  const auto record = dsindex::record_index_files(dataset, dir);
  if (opened.front()->is_legacy()) {
    // The older layout keeps its partitions: no split or join.
    auto written = merge_legacy_ivf_pq_indices(dataset, *opened.front(), merged, new_rows,
                                               *group.front(), column, dir);
    if (!written) {
      (void)dataset.store()->remove_dir_all(dir);
      return fail(written.error());
    }
  }
  // Without a count of deltas to merge an oversized partition is split or an undersized one
  // joined, the sizes counting every delta; a split or join merges every delta, so that none
  // keeps the old layout.
  const bool adjust = !options.merge_count;
  // Splits and joins read the vectors back from the table.
  index::IvfRowTake take;
  TRY_ASSIGN(auto described, vector_column_rows(snapshot, column, std::vector<table::Fragment>()));
  (void)described;  // the column is checked to exist as a vector column
  // The deltas name their rows as they were when each was written: a compaction whose remap was
  // deferred has moved some of them since, to where the fragment-reuse index says. The merged
  // index names every row where it is now, so that a split or join reads its rows back from
  // there (read at their old addresses they are gone).
  TRY_ASSIGN(auto reuse, dsindex::get_frag_reuse_index(dataset));
  // Each id is asked of the index: its deleted rows are not listed one by one.
  std::optional<index::RowIdLookup> moved;
  if (reuse && !reuse->row_id_maps.empty()) {
    moved = [reuse](uint64_t id) -> std::optional<std::optional<uint64_t>> {
      auto now = reuse->remap_row_addr(id);
      if (now == id) return std::nullopt;
      return now;
    };
  }
  take = [snapshot, column](const std::vector<uint64_t>& ids) {
    return take_row_vectors(snapshot, column, ids);
  };
  Result<index::IvfBuildOutcome> built = index::IvfBuildOutcome{};
  if (opened.front()->is_legacy_hnsw()) {
    // The older IVF_HNSW layout keeps its partitions too; its graphs are built afresh over the
    // merged rows with the index's own parameters. Every merged delta must be of that layout: a
    // current one of the same model would otherwise be folded into files it was never part of.
    for (const auto& index : merged) {
      if (!index->is_legacy_hnsw()) {
        (void)dataset.store()->remove_dir_all(dir);
        return fail(TorvoError::index("optimizing vector index: it is not a IVF index"));
      }
    }
    // Product-quantized partitions are gathered here and their graphs built over the vectors
    // taken back by row id; scalar-quantized ones go through the current builder and are copied
    // in (see rewrite_as_legacy_hnsw), since only product-quantized rows are rebuilt that way.
    Result<void> written;
    if (opened.front()->storage_kind() == index::StorageKind::kPq) {
      written = merge_legacy_ivf_hnsw_pq(dataset, *opened.front(), merged, new_rows, dir, take,
                                         moved ? &*moved : nullptr);
    } else {
      written = rewrite_as_legacy_hnsw(
          dataset, *opened.front(), dir, [&](const index::IvfRewriteTarget& target) {
            return index::merge_ivf_indices(*opened.front(), merged, new_rows, target, nullptr,
                                            "deltas");
          });
    }
    if (!written) built = fail(written.error());
  } else if (!opened.front()->is_legacy()) {
    auto target = target_for(dataset, dir);
    if (!target) return fail(target.error());
    built = index::merge_ivf_indices(*opened.front(), opened, new_rows, *target,
                                     moved ? &*moved : nullptr, "deltas", adjust, take, merge);
    if (built && built->layout_changed) start = 0;
  }
  if (!built) {
    (void)dataset.store()->remove_dir_all(dir);
    return fail(built.error());
  }
  if (adjust && start == group.size() && unindexed.empty()) {
    // No count given, nothing new and the layout kept: nothing to do, the deltas stay as they
    // are (an empty delta on every such call would only pile up).
    (void)dataset.store()->remove_dir_all(dir);
    return std::optional<DeltaMergeOutcome>();
  }
  outcome.merged_files = dsindex::recorded_index_files(*record);
  for (const auto& f : unindexed) outcome.merged_fragment_bitmap.add(static_cast<uint32_t>(f.id));
  for (size_t i = start; i < group.size(); ++i) {
    outcome.consumed_deltas.push_back(group[i]);
    outcome.merged_fragment_bitmap |= *group[i]->fragment_bitmap;
  }
  outcome.merged_details.set_type_url(std::string(kVectorDetailsUrl));
  const IndexType kind = static_cast<IndexType>(opened.front()->index_type_number());
  outcome.merged_index_version =
      opened.front()->storage_kind() == index::StorageKind::kRq ? 2 : index_type_version(kind);
  return std::optional<DeltaMergeOutcome>(std::move(outcome));
}

}  // namespace torvo
