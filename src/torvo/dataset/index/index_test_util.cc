#include "torvo/dataset/index/index_test_util.h"

#include <cmath>

#include "torvo/dataset/commit/commit_loop.h"
#include "torvo/dataset/index/location.h"
#include "torvo/dataset/index/lookup.h"
#include "torvo/dataset/index/open.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/index/registry.h"
#include "torvo/index/vector/ivf.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/shuffler.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/transform.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kmeans.h"
#include "torvo/table/deletion.h"
#include "torvo/table/transaction.h"

namespace torvo::testing {

namespace {

Result<std::shared_ptr<Dataset>> commit(const std::shared_ptr<Dataset>& dataset,
                                        table::Operation operation) {
  auto txn = table::Transaction::create(dataset->version(), std::move(operation));
  commit::ManifestBuildConfig config;
  config.stable_row_ids = dataset->manifest().uses_stable_row_ids();
  TRY_ASSIGN(auto committed,
             commit::run_commit_loop(*dataset, txn, config, {}, dataset->location().naming_scheme));
  return dataset->checkout_version(committed.manifest.version);
}

Result<std::shared_ptr<Dataset>> insert(InsertDestination where,
                                        const std::vector<arrow::RecordBatch>& batches,
                                        const WriteParams& params) {
  auto schema = batches.front().schema();
  TRY_ASSIGN(auto engine, Schema::try_from_arrow(*schema));
  auto builder = std::holds_alternative<std::string>(where)
                     ? InsertBuilder(std::get<std::string>(where))
                     : InsertBuilder(std::get<std::shared_ptr<Dataset>>(where));
  return builder.with_params(params).insert_stream(stream_of(schema, batches), std::move(engine));
}

}  // namespace

Result<std::shared_ptr<Dataset>> create_table(const std::string& uri,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file,
                                              const std::shared_ptr<Session>& session,
                                              bool stable_row_ids) {
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.max_rows_per_file = rows_per_file;
  params.session = session;
  params.enable_stable_row_ids = stable_row_ids;
  return insert(uri, batches, params);
}

Result<std::shared_ptr<Dataset>> append_table(const std::shared_ptr<Dataset>& dataset,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file) {
  WriteParams params;
  params.mode = WriteMode::kAppend;
  params.max_rows_per_file = rows_per_file;
  params.session = dataset->session();
  return insert(dataset, batches, params);
}

Result<std::shared_ptr<Dataset>> delete_offsets(const std::shared_ptr<Dataset>& dataset,
                                                uint64_t fragment_id,
                                                const std::vector<uint32_t>& offsets) {
  const table::Fragment* fragment = dataset->fragment(fragment_id);
  if (fragment == nullptr) return fail(TorvoError::invalid_input("no such fragment"));
  table::Fragment updated = *fragment;
  TRY_ASSIGN(auto old, dataset->deletion_vector(updated));
  RoaringBitmap bits = old->to_bitmap();
  for (uint32_t o : offsets) bits.add(o);
  TRY_ASSIGN(updated.deletion_file,
             table::write_deletion_file(*dataset->store(), dataset->base(), updated.id,
                                        dataset->version(), DeletionVector::from_bitmap(bits)));
  return commit(dataset, table::op::Delete{{updated}, {}, "test deletion"});
}

namespace {

// Zone-based kinds record where rows are (row addresses); the others record row ids.
bool zoned_kind(const std::string& plugin) {
  return plugin == "zonemap" || plugin == "bloomfilter";
}

struct TrainingRows {
  arrow::RecordBatch batch;
  arrow::Field field;  // the table's field of the column
};

// The live rows of `column` in `fragments` (absent: every fragment) as an index trains on them.
Result<TrainingRows> training_rows(const std::shared_ptr<Dataset>& dataset,
                                   const std::string& column, const std::string& plugin,
                                   std::optional<std::vector<table::Fragment>> fragments) {
  scan::ScanRequest request;
  request.columns = {column};
  const bool zoned = zoned_kind(plugin);
  request.with_row_id = !zoned;
  request.with_row_address = zoned;
  request.use_scalar_index = false;
  request.fragments = std::move(fragments);
  TRY_ASSIGN(auto rows, scan::scan_all(dataset, request));
  auto schema = arrow::Schema::make(
      {arrow::Field(std::string(index::kValueColumn), rows.schema()->field(0).type(), true),
       arrow::Field(zoned ? "_rowaddr" : std::string(index::kRowIdColumn),
                    arrow::DataType::uint64(), false)});
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(schema, rows.columns()));
  return TrainingRows{std::move(batch), rows.schema()->field(0)};
}

// A new entry id and the index store of its directory.
Result<std::pair<table::Uuid, std::shared_ptr<index::TorvoIndexStore>>> new_index_dir(
    const Dataset& dataset) {
  const table::Uuid uuid = table::new_uuid();
  const io::ObjectPath dir = dsindex::index_dir(dataset, table::uuid_to_string(uuid));
  TRY_ASSIGN(auto store,
             index::TorvoIndexStore::make(dataset.store(), dir.as_str(), TorvoCache::disabled()));
  return std::pair{uuid, std::move(store)};
}

}  // namespace

Result<std::shared_ptr<Dataset>> create_scalar_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& plugin_name,
                                                     const std::string& name,
                                                     const std::string& params,
                                                     bool record_coverage) {
  TRY_ASSIGN(auto training, training_rows(dataset, column, plugin_name, std::nullopt));
  TRY_ASSIGN(auto plugin, index::IndexPluginRegistry::global()->get_by_name(plugin_name));
  TRY_ASSIGN(auto training_request, plugin->new_training_request(params, training.field));

  table::IndexMetadata entry;
  TRY_ASSIGN(auto dir, new_index_dir(*dataset));
  entry.uuid = dir.first;
  auto stream = stream_of(training.batch.schema(), {training.batch});
  TRY_ASSIGN(auto built, plugin->train(*stream, *dir.second, *training_request, std::nullopt));
  const Field* indexed = nullptr;
  for (const auto& f : dataset->manifest().schema.fields) {
    if (f.name == column) indexed = &f;
  }
  if (indexed == nullptr) return fail(TorvoError::invalid_input("no such column " + column));
  entry.fields = {indexed->id};
  entry.name = name;
  entry.dataset_version = dataset->version();
  if (record_coverage) {
    RoaringBitmap covered;
    for (const auto& f : *dataset->manifest().fragments) covered.add(static_cast<uint32_t>(f.id));
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
  }
  auto details = std::make_shared<google::protobuf::Any>();
  details->set_type_url(built.index_details.type_url);
  details->set_value(built.index_details.value);
  entry.index_details = std::move(details);
  entry.index_version = static_cast<int32_t>(built.index_version);
  entry.created_at = std::chrono::system_clock::now();
  std::vector<table::IndexFile> files;
  for (const auto& f : built.files) files.push_back({f.path, f.size_bytes});
  entry.files = std::move(files);
  return commit(dataset, table::op::CreateIndex{{entry}, {}});
}

Result<std::shared_ptr<Dataset>> update_scalar_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& plugin_name,
                                                     const std::string& name) {
  TRY_ASSIGN(auto found, dsindex::load_index_by_name(*dataset, name));
  if (!found || !found->fragment_bitmap) {
    return fail(TorvoError::invalid_input("no index with recorded coverage named " + name));
  }
  const table::IndexMetadata& old = *found;
  std::vector<table::Fragment> uncovered;
  RoaringBitmap covered = *old.fragment_bitmap;
  for (const auto& f : *dataset->manifest().fragments) {
    if (old.fragment_bitmap->contains(static_cast<uint32_t>(f.id))) continue;
    uncovered.push_back(f);
    covered.add(static_cast<uint32_t>(f.id));
  }
  TRY_ASSIGN(auto fresh, training_rows(dataset, column, plugin_name, std::move(uncovered)));
  TRY_ASSIGN(auto opened, dsindex::open_scalar_index_from_metadata(*dataset, column, old));
  TRY_ASSIGN(auto dir, new_index_dir(*dataset));
  auto stream = stream_of(fresh.batch.schema(), {fresh.batch});
  TRY(opened->update(*stream, *dir.second));

  table::IndexMetadata entry = old;
  entry.uuid = dir.first;
  entry.dataset_version = dataset->version();
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
  entry.created_at = std::chrono::system_clock::now();
  TRY_ASSIGN(auto listed, dir.second->list_files_with_sizes());
  std::vector<table::IndexFile> files;
  for (const auto& f : listed) files.push_back({f.path, f.size_bytes});
  entry.files = std::move(files);
  return commit(dataset, table::op::CreateIndex{{entry}, {old}});
}

Result<std::shared_ptr<Dataset>> commit_index_entries(const std::shared_ptr<Dataset>& dataset,
                                                      std::vector<table::IndexMetadata> entries,
                                                      std::vector<table::IndexMetadata> removed) {
  return commit(dataset, table::op::CreateIndex{std::move(entries), std::move(removed)});
}

namespace {

namespace layout = index::ivf_layout;
using index::FslRef;

FslRef normalized(const arrow::FixedSizeListArray& vectors) {
  const size_t d = static_cast<size_t>(vectors.list_size());
  auto v = index::list_values<float>(vectors);
  std::vector<float> out(v.begin(), v.end());
  for (size_t r = 0; r * d < out.size(); ++r) {
    float n = 0;
    for (size_t i = 0; i < d; ++i) n += out[r * d + i] * out[r * d + i];
    n = std::sqrt(n);
    for (size_t i = 0; i < d; ++i) out[r * d + i] /= n;
  }
  return *index::fixed_size_list_from_values(out, static_cast<int32_t>(d));
}

std::string json_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += "\"";
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "]";
}

Result<uint32_t> add_ivf_buffer(index::IndexWriter& writer, const index::IvfModel& model) {
  TRY_ASSIGN(auto record, model.to_pb());
  const std::string bytes = record.SerializeAsString();
  return writer.add_global_buffer(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<void> write_vector_index_files(index::IndexStore& store, const arrow::RecordBatch& rows,
                                      const std::string& column, const VectorIndexSpec& spec) {
  using linalg::DistanceType;
  auto column_array = rows.column_by_name(column);
  const auto* vectors = column_array ? column_array->try_as<arrow::FixedSizeListArray>() : nullptr;
  if (vectors == nullptr) return fail(TorvoError::invalid_input("no vector column " + column));
  TRY_ASSIGN(auto pair, index::ivf_pair_for(spec.type, vectors->value_type()));
  const auto [sub_index, kind] = pair;
  const auto dim = static_cast<int32_t>(vectors->list_size());
  const DistanceType dist = spec.distance;
  const bool cosine = dist == DistanceType::kCosine;
  auto vectors_ref = std::static_pointer_cast<const arrow::FixedSizeListArray>(column_array);
  FslRef training = cosine ? normalized(*vectors) : vectors_ref;

  // Centroids.
  FslRef centroids = spec.centroids;
  std::optional<double> loss;
  if (!centroids) {
    linalg::KMeansParams params;
    params.max_iters = spec.kmeans_iters;
    params.distance_type = cosine ? DistanceType::kL2 : dist;
    auto km = linalg::KMeans::new_with_params(*training, spec.num_partitions, params);
    if (!km) return fail(TorvoError(km.error()));
    loss = km->loss;
    auto flat = arrow::FixedSizeListArray::make(
        arrow::Field("item", km->centroids->type(), true), dim, km->centroids);
    if (!flat) return fail(TorvoError(flat.error()));
    centroids = *flat;
  }
  const size_t nlist = static_cast<size_t>(centroids->length());

  // Quantizer, trained on what it codes.
  index::Quantizer quantizer = index::FlatQuantizer{static_cast<uint64_t>(dim), dist};
  std::string storage_json;
  std::vector<std::string> code_columns;
  index::ProductQuantizer pq;
  index::RabitQuantizer rq;
  switch (kind) {
    case index::StorageKind::kFlatFloat:
    case index::StorageKind::kFlatBin:
      storage_json = "{\"dim\":" + std::to_string(dim) + "}";
      code_columns = {std::string(layout::kFlatColumn)};
      break;
    case index::StorageKind::kPq: {
      FslRef pq_training = training;
      if (dist == DistanceType::kL2 || cosine) {
        TRY_ASSIGN(pq_training, index::compute_residual(*centroids, *training, DistanceType::kL2, nullptr));
      }
      index::PQBuildParams params;
      params.num_sub_vectors = spec.pq_sub_vectors;
      params.num_bits = spec.pq_bits;
      params.max_iters = spec.kmeans_iters;
      TRY_ASSIGN(pq, params.build(*pq_training));
      pq.distance_type = dist;
      quantizer = pq;
      code_columns = {std::string(layout::kPqCodeColumn)};
      break;
    }
    case index::StorageKind::kSq: {
      TRY_ASSIGN(auto sq, index::ScalarQuantizer::build(*training, 8));
      quantizer = sq;
      storage_json = index::sq_metadata_json(sq);
      code_columns = {std::string(layout::kSqCodeColumn)};
      break;
    }
    case index::StorageKind::kRq: {
      TRY_ASSIGN(rq, index::RabitQuantizer::build(*training, index::RabitRotationType::kFast, 1));
      quantizer = rq;
      storage_json = index::rabitq_metadata_json(rq);
      code_columns = {std::string(layout::kRabitCodeColumn), std::string(layout::kAddFactorsColumn),
                      std::string(layout::kScaleFactorsColumn)};
      break;
    }
  }

  // Rows into partitions, ordered by row id within each.
  index::IvfTransformer transformer(centroids, dist, column, quantizer, std::nullopt);
  TRY_ASSIGN(auto transformed, transformer.transform(rows));
  TRY_ASSIGN(auto grouped, index::sort_batch_by_partition(transformed, nlist));
  std::vector<int> keep;
  TRY_ASSIGN(int rowid_at, grouped.batch.schema()->index_of(layout::kRowIdColumn));
  keep.push_back(rowid_at);
  for (const auto& c : code_columns) {
    TRY_ASSIGN(int at, grouped.batch.schema()->index_of(c));
    keep.push_back(at);
  }
  TRY_ASSIGN(auto stored, grouped.batch.project(keep));
  auto aux_schema = std::make_shared<const arrow::Schema>(stored.schema()->with_metadata({}));

  const bool hnsw = sub_index == index::SubIndexType::kHnsw;
  auto index_schema =
      hnsw ? index::HNSW::schema()
           : arrow::Schema::make({arrow::Field(std::string(layout::kFlatMarkerColumn),
                                               arrow::DataType::uint64(), false)});
  TRY_ASSIGN(auto aux, store.new_index_file(std::string(layout::kAuxiliaryFile), aux_schema));
  TRY_ASSIGN(auto main, store.new_index_file(std::string(layout::kIndexFile), index_schema));
  index::IvfModel aux_model, index_model;
  index_model.centroids = centroids;
  index_model.loss = loss;
  std::vector<std::string> sub_texts;
  uint64_t aux_rows = 0, index_rows = 0;
  for (size_t p = 0; p < nlist; ++p) {
    const uint64_t start = p == 0 ? 0 : grouped.cumulative[p - 1];
    const uint64_t len = grouped.cumulative[p] - start;
    arrow::RecordBatch part = stored.slice(static_cast<int64_t>(start), static_cast<int64_t>(len));
    TRY_ASSIGN(part, part.with_schema(aux_schema));
    aux_model.offsets.push_back(aux_rows);
    aux_model.lengths.push_back(static_cast<uint32_t>(len));
    std::string sub_text;
    uint64_t sub_len = 0;
    if (len > 0) {
      arrow::RecordBatch written = part;
      if (kind == index::StorageKind::kPq) {
        // Stored column-major, as the metadata below says.
        TRY_ASSIGN(auto s, index::ProductQuantizationStorage::try_from_batch(part, pq, dist));
        TRY_ASSIGN(auto codes, index::fixed_size_list_from_values(
                                   s->codes(), static_cast<int32_t>(pq.num_sub_vectors * pq.num_bits / 8)));
        auto cols = part.columns();
        cols[1] = codes;
        TRY_ASSIGN(written, arrow::RecordBatch::make(aux_schema, cols));
      }
      TRY(aux->write_record_batch(written));
      if (hnsw) {
        std::shared_ptr<const index::VectorStorage> storage;
        if (kind == index::StorageKind::kPq) {
          TRY_ASSIGN(storage, index::ProductQuantizationStorage::try_from_batch(part, pq, dist));
        } else if (kind == index::StorageKind::kSq) {
          TRY_ASSIGN(storage, index::ScalarQuantizationStorage::try_from_batches(
                                  {part}, std::get<index::ScalarQuantizer>(quantizer), dist));
        } else {
          TRY_ASSIGN(storage, index::FlatFloatStorage::try_from_batch(
                                  part, index::FlatMetadata{static_cast<uint64_t>(dim)}, dist));
        }
        TRY_ASSIGN(auto graph, index::HNSW::build(*storage, spec.hnsw));
        TRY_ASSIGN(auto graph_rows, graph.to_batch());
        sub_text = graph_rows.schema()->metadata().at(std::string(layout::kHnswKey));
        TRY_ASSIGN(graph_rows, graph_rows.with_schema(index_schema));
        TRY(main->write_record_batch(graph_rows));
        sub_len = static_cast<uint64_t>(graph_rows.num_rows());
      }
    }
    index_model.offsets.push_back(index_rows);
    index_model.lengths.push_back(static_cast<uint32_t>(sub_len));
    sub_texts.push_back(sub_text);
    aux_rows += len;
    index_rows += sub_len;
  }

  // auxiliary.idx: the storage's model, then the codebook.
  TRY_ASSIGN(uint32_t aux_ivf, add_ivf_buffer(*aux, aux_model));
  if (kind == index::StorageKind::kPq) {
    index::ProductQuantizationMetadata meta;
    meta.nbits = pq.num_bits;
    meta.num_sub_vectors = pq.num_sub_vectors;
    meta.dimension = pq.dimension;
    meta.transposed = true;
    TRY_ASSIGN(auto tensor, index::tensor_from_fsl(*pq.codebook));
    const std::string bytes = tensor.SerializeAsString();
    TRY_ASSIGN(uint32_t book, aux->add_global_buffer(std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    meta.codebook_position = book;
    storage_json = index::pq_metadata_json(meta);
  }
  TRY(aux->finish({{std::string(layout::kDistanceTypeKey), std::string(linalg::to_string(dist))},
                   {std::string(layout::kIvfKey), std::to_string(aux_ivf)},
                   {std::string(layout::kStorageMetadataKey), json_string_list({storage_json})}})
          );

  // index.idx: the index's model and one sub-index text per partition.
  TRY_ASSIGN(uint32_t main_ivf, add_ivf_buffer(*main, index_model));
  const std::string type_name =
      index::ivf_index_type_name(sub_index, index::quantizer_kind(kind));
  TRY(main->finish({{std::string(layout::kIndexMetadataKey),
                     "{\"type\":\"" + type_name + "\",\"distance_type\":\"" +
                         std::string(linalg::to_string(dist)) + "\"}"},
                    {std::string(layout::kIvfKey), std::to_string(main_ivf)},
                    {std::string(hnsw ? layout::kHnswKey : layout::kFlatKey),
                     json_string_list(sub_texts)}})
          );
  return {};
}

Result<std::shared_ptr<Dataset>> create_vector_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& name,
                                                     const VectorIndexSpec& spec,
                                                     std::string* uuid) {
  scan::ScanRequest request;
  request.columns = {column};
  request.with_row_id = true;
  request.use_scalar_index = false;
  TRY_ASSIGN(auto scanned, scan::scan_all(dataset, request));
  TRY_ASSIGN(auto rows, scanned.project({1, 0}));
  const table::Uuid id = table::new_uuid();
  const io::ObjectPath dir = dsindex::index_dir(*dataset, table::uuid_to_string(id));
  TRY_ASSIGN(auto store, index::TorvoIndexStore::make(dataset->store(), dir.as_str(),
                                                      TorvoCache::disabled(),
                                                      dsindex::index_store_version(*dataset)));
  TRY(write_vector_index_files(*store, rows, column, spec));
  const Field* indexed = nullptr;
  for (const auto& f : dataset->manifest().schema.fields) {
    if (f.name == column) indexed = &f;
  }
  if (indexed == nullptr) return fail(TorvoError::invalid_input("no such column " + column));
  table::IndexMetadata entry;
  entry.uuid = id;
  entry.fields = {indexed->id};
  entry.name = name;
  entry.dataset_version = dataset->version();
  RoaringBitmap covered;
  for (const auto& f : *dataset->manifest().fragments) covered.add(static_cast<uint32_t>(f.id));
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
  entry.created_at = std::chrono::system_clock::now();
  TRY_ASSIGN(auto listed, store->list_files_with_sizes());
  std::vector<table::IndexFile> files;
  for (const auto& f : listed) files.push_back({f.path, f.size_bytes});
  entry.files = std::move(files);
  if (uuid) *uuid = table::uuid_to_string(id);
  return commit(dataset, table::op::CreateIndex{{entry}, {}});
}

}  // namespace torvo::testing
