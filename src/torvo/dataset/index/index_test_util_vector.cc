// The vector index fixture's file writer: no table involved, so that benchmarks can write the
// same files.
#include <cmath>

#include "torvo/dataset/index/index_test_util.h"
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

namespace torvo::testing {

namespace {

namespace layout = index::ivf_layout;
using index::FslRef;

// Scales each row to length 1 in a copy, leaving the input as it was: (3, 4) has length 5 and
// becomes (0.6, 0.8). Rows are expected to be non-zero, since an all-zero row divides 0 by 0 and
// turns into NaN.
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

// Writes the items as a JSON array of strings; no items give []. The items are often JSON
// themselves, so quotes and backslashes are escaped: {"dim":8} becomes ["{\"dim\":8}"]. Other
// characters pass through unchanged, so items must not hold control characters such as line
// breaks.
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

// The RaBitQ metadata as stored: in the given code layout, naming the dense rotation's buffer
// when one was written.
index::RabitQuantizer rq_described(index::RabitQuantizer rq, bool packed,
                                   std::optional<uint32_t> rotate_mat_position) {
  // `rq` is a copy, so the quantizer that codes the rows keeps its own layout setting while only
  // the description changes.
  rq.packed = packed;
  if (rotate_mat_position) rq.rotate_mat_position = rotate_mat_position;
  return rq;
}

// Stores the model as a serialized global buffer and returns that buffer's position, which the
// caller must record in the file's metadata for a reader to find it.
Result<uint32_t> add_ivf_buffer(index::IndexWriter& writer, const index::IvfModel& model) {
  TRY_ASSIGN(auto record, model.to_pb());
  const std::string bytes = record.SerializeAsString();
  return writer.add_global_buffer(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// Trains what `spec` does not supply, codes all rows, sorts them by partition, and then writes
// partition after partition into both files. The models and metadata come last, because offsets,
// lengths and buffer positions are known only by then.
Result<void> write_vector_index_files(index::IndexStore& store, const arrow::RecordBatch& rows,
                                      const std::string& column, const VectorIndexSpec& spec) {
  using linalg::DistanceType;
  auto column_array = rows.column_by_name(column);
  // A missing column and one that is not a fixed-size list both end up as null here and give the
  // same error.
  const auto* vectors = column_array ? column_array->try_as<arrow::FixedSizeListArray>() : nullptr;
  if (vectors == nullptr) return fail(TorvoError::invalid_input("no vector column " + column));
  TRY_ASSIGN(auto pair, index::ivf_pair_for(spec.type, vectors->value_type()));
  const auto [sub_index, kind] = pair;
  const auto dim = static_cast<int32_t>(vectors->list_size());
  const DistanceType dist = spec.distance;
  const bool cosine = dist == DistanceType::kCosine;
  auto vectors_ref = std::static_pointer_cast<const arrow::FixedSizeListArray>(column_array);
  // For cosine, the centroids and quantizers are trained on unit vectors. The transformer further
  // down gets the rows as they came, together with the cosine distance.
  FslRef training = cosine ? normalized(*vectors) : vectors_ref;

  // Centroids.
  FslRef centroids = spec.centroids;
  // Stays absent when centroids are given, since no k-means run measured one.
  std::optional<double> loss;
  if (!centroids) {
    linalg::KMeansParams params;
    params.max_iters = spec.kmeans_iters;
    // On unit vectors the squared L2 distance is 2 - 2cos, so both distances rank centroids alike:
    // a cosine of 0.5 gives 1, a cosine of 1 gives 0.
    params.distance_type = cosine ? DistanceType::kL2 : dist;
    auto km = linalg::KMeans::new_with_params(*training, spec.num_partitions, params);
    if (!km) return fail(TorvoError(km.error()));
    loss = km->loss;
    auto flat = arrow::FixedSizeListArray::make(
        arrow::Field("item", km->centroids->type(), true), dim, km->centroids);
    if (!flat) return fail(TorvoError(flat.error()));
    centroids = *flat;
  }
  // The partition count follows the centroids, not `num_partitions`: three given centroids make
  // three partitions even if the spec says four.
  const size_t nlist = static_cast<size_t>(centroids->length());

  // Quantizer, trained on what it codes.
  index::Quantizer quantizer = index::FlatQuantizer{static_cast<uint64_t>(dim), dist};
  // Filled in by each case except PQ, whose metadata must name the codebook's buffer and so waits
  // until that buffer is written.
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
      // Under L2 and cosine the codebook is trained on residuals, the vector minus its centroid:
      // (5, 1) assigned to (4, 1) trains as (1, 0). Other distances train on the vectors
      // themselves.
      if (dist == DistanceType::kL2 || cosine) {
        TRY_ASSIGN(pq_training, index::compute_residual(*centroids, *training, DistanceType::kL2, nullptr));
      }
      index::PQBuildParams params;
      params.num_sub_vectors = spec.pq_sub_vectors;
      params.num_bits = spec.pq_bits;
      params.max_iters = spec.kmeans_iters;
      params.codebook = spec.pq_codebook;
      // Coded by L2 whatever the index's distance, as the index builder codes them.
      TRY_ASSIGN(pq, params.build(*pq_training));
      quantizer = pq;
      code_columns = {std::string(layout::kPqCodeColumn)};
      break;
    }
    case index::StorageKind::kSq: {
      index::ScalarQuantizer sq;
      if (spec.sq) {
        sq = *spec.sq;
      } else {
        TRY_ASSIGN(sq, index::ScalarQuantizer::build(*training, 8));
      }
      quantizer = sq;
      storage_json = index::sq_metadata_json(sq);
      code_columns = {std::string(layout::kSqCodeColumn)};
      break;
    }
    case index::StorageKind::kRq: {
      if (spec.rabitq) {
        rq = *spec.rabitq;
        rq.packed = false;  // the codes below are written row by row
      } else {
        TRY_ASSIGN(rq, index::RabitQuantizer::build(*training, index::RabitRotationType::kFast, 1));
      }
      quantizer = rq;
      // Describes the layout the file will have, which may be packed although `quantizer` codes
      // row by row. The text is built again below if a rotation buffer is written.
      storage_json = index::rabitq_metadata_json(rq_described(rq, spec.rq_packed, std::nullopt));
      // The codes must come first: the partition loop replaces column 1, the one right after the
      // row id, when it repacks them.
      code_columns = {std::string(layout::kRabitCodeColumn), std::string(layout::kAddFactorsColumn),
                      std::string(layout::kScaleFactorsColumn)};
      break;
    }
  }

  // Rows into partitions, ordered by row id within each.
  index::IvfTransformer transformer(centroids, dist, column, quantizer, std::nullopt);
  TRY_ASSIGN(auto transformed, transformer.transform(rows));
  TRY_ASSIGN(auto grouped, index::sort_batch_by_partition(transformed, nlist));
  // Fixes the stored column order as row id, codes, then any factors, and drops whatever else the
  // transform left in the batch.
  std::vector<int> keep;
  TRY_ASSIGN(int rowid_at, grouped.batch.schema()->index_of(layout::kRowIdColumn));
  keep.push_back(rowid_at);
  for (const auto& c : code_columns) {
    TRY_ASSIGN(int at, grouped.batch.schema()->index_of(c));
    keep.push_back(at);
  }
  TRY_ASSIGN(auto stored, grouped.batch.project(keep));
  // Schema metadata is stripped, and each partition's slice is given this same schema before it is
  // written.
  auto aux_schema = std::make_shared<const arrow::Schema>(stored.schema()->with_metadata({}));

  const bool hnsw = sub_index == index::SubIndexType::kHnsw;
  // Without a graph the index file gets a single marker column and no rows; what it has to say is
  // all in its metadata.
  auto index_schema =
      hnsw ? index::HNSW::schema()
           : arrow::Schema::make({arrow::Field(std::string(layout::kFlatMarkerColumn),
                                               arrow::DataType::uint64(), false)});
  TRY_ASSIGN(auto aux, store.new_index_file(std::string(layout::kAuxiliaryFile), aux_schema));
  TRY_ASSIGN(auto main, store.new_index_file(std::string(layout::kIndexFile), index_schema));
  // Only the index file's model carries centroids and loss. The auxiliary model holds just the
  // offsets and lengths of the stored rows.
  index::IvfModel aux_model, index_model;
  index_model.centroids = centroids;
  index_model.loss = loss;
  std::vector<std::string> sub_texts;
  uint64_t aux_rows = 0, index_rows = 0;
  for (size_t p = 0; p < nlist; ++p) {
    // `cumulative[p]` is the end of partition p in the sorted rows. With {3, 3, 7} the partitions
    // start at 0, 3 and 3 and have 3, 0 and 4 rows.
    const uint64_t start = p == 0 ? 0 : grouped.cumulative[p - 1];
    const uint64_t len = grouped.cumulative[p] - start;
    arrow::RecordBatch part = stored.slice(static_cast<int64_t>(start), static_cast<int64_t>(len));
    TRY_ASSIGN(part, part.with_schema(aux_schema));
    aux_model.offsets.push_back(aux_rows);
    aux_model.lengths.push_back(static_cast<uint32_t>(len));
    std::string sub_text;
    uint64_t sub_len = 0;
    // An empty partition writes no rows and builds no graph, but still gets its offset, zero
    // length and empty text, so that position p in every list means partition p.
    if (len > 0) {
      // `part` keeps the row-by-row codes because the graph's storage is built from it further
      // down; only `written` takes the file's layout.
      arrow::RecordBatch written = part;
      if (kind == index::StorageKind::kPq) {
        // Stored column-major, as the metadata below says.
        TRY_ASSIGN(auto s, index::ProductQuantizationStorage::try_from_batch(part, pq, dist));
        // Two rows with codes (a0, a1) and (b0, b1) are laid out as a0, b0, a1, b1. The list built
        // from them keeps the per-row byte width, for example 8 sub-vectors at 4 bits in 4 bytes,
        // though its entries no longer match single rows.
        const std::vector<uint8_t> column_major(s->codes().begin(), s->codes().end());
        TRY_ASSIGN(auto codes, index::fixed_size_list_from_values(
                                   column_major, static_cast<int32_t>(pq.num_sub_vectors * pq.num_bits / 8)));
        auto cols = part.columns();
        cols[1] = codes;
        TRY_ASSIGN(written, arrow::RecordBatch::make(aux_schema, cols));
      }
      if (kind == index::StorageKind::kRq && spec.rq_packed) {
        auto cols = part.columns();
        TRY_ASSIGN(cols[1], index::pack_rabitq_codes(cols[1]->as<arrow::FixedSizeListArray>()));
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
        // The graph's text lives in its batch's schema metadata, so it must be read before the
        // next step replaces that schema.
        sub_text = graph_rows.schema()->metadata().at(std::string(layout::kHnswKey));
        TRY_ASSIGN(graph_rows, graph_rows.with_schema(index_schema));
        TRY(main->write_record_batch(graph_rows));
        // Graph rows are counted apart from the partition's vectors, so the two files have
        // separate running offsets.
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
    // Must agree with the column-major codes written above, or a reader would take bytes of
    // different rows for one code.
    meta.transposed = true;
    TRY_ASSIGN(auto tensor, index::tensor_from_fsl(*pq.codebook));
    const std::string bytes = tensor.SerializeAsString();
    TRY_ASSIGN(uint32_t book, aux->add_global_buffer(std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    meta.codebook_position = book;
    storage_json = index::pq_metadata_json(meta);
  }
  // A dense rotation is stored beside the storage's model, as the builder stores it.
  if (kind == index::StorageKind::kRq) {
    // When there is no rotation buffer, the metadata text built with the quantizer stands as it
    // is.
    TRY_ASSIGN(auto rotation, index::rabitq_rotation_buffer(rq));
    if (rotation) {
      TRY_ASSIGN(uint32_t position, aux->add_global_buffer(std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(rotation->data()),
                                        rotation->size())));
      storage_json = index::rabitq_metadata_json(rq_described(rq, spec.rq_packed, position));
    }
  }
  // The model's buffer position is stored as decimal text, and the storage metadata as a list with
  // one string.
  TRY(aux->finish({{std::string(layout::kDistanceTypeKey), std::string(linalg::to_string(dist))},
                   {std::string(layout::kIvfKey), std::to_string(aux_ivf)},
                   {std::string(layout::kStorageMetadataKey), json_string_list({storage_json})}})
          );

  // index.idx: the index's model and one sub-index text per partition.
  TRY_ASSIGN(uint32_t main_ivf, add_ivf_buffer(*main, index_model));
  // The type name is derived from the sub-index and storage kind in use, not copied from
  // `spec.type`.
  const std::string type_name =
      index::ivf_index_type_name(sub_index, index::quantizer_kind(kind));
  // The list of sub-index texts has one item per partition, empty strings included; for a flat
  // index with three partitions it is ["","",""]. Its key tells a reader which kind of sub-index
  // to expect.
  TRY(main->finish({{std::string(layout::kIndexMetadataKey),
                     "{\"type\":\"" + type_name + "\",\"distance_type\":\"" +
                         std::string(linalg::to_string(dist)) + "\"}"},
                    {std::string(layout::kIvfKey), std::to_string(main_ivf)},
                    {std::string(hnsw ? layout::kHnswKey : layout::kFlatKey),
                     json_string_list(sub_texts)}})
          );
  return {};
}

}  // namespace torvo::testing
