#include "torvo/index/vector/ivf_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/json_reader.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/index/vector/ivf_index_internal.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/rabitq_storage.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"
#include "torvo/linalg/narrow.h"

namespace torvo::index {

namespace ivf_detail {

using arrow::TypeId;

std::string json_error_text(const Json::exception& e) { return e.what(); }

// What a PQ index alone answers to the operations of an IVF index.
TorvoError only_for_ivf() { return TorvoError::not_supported("not implemented: only for IVF"); }

Result<DistanceType> parse_distance(std::string_view name) {
  auto t = linalg::parse_distance_type(name);
  if (!t) {
    return fail(TorvoError::arrow("Invalid argument error: Metric type '" + std::string(name) +
                                  "' is not supported"));
  }
  return *t;
}

// Every partition's [offset, offset + length) inside `rows` rows of the file.
Result<void> check_model_ranges(const IvfModel& model, uint64_t rows, std::string_view file) {
  if (model.offsets.size() != model.lengths.size()) {
    return fail(TorvoError::index(std::string(file) + ": the IVF model has " +
                                  std::to_string(model.offsets.size()) + " offsets and " +
                                  std::to_string(model.lengths.size()) + " lengths"));
  }
  for (size_t p = 0; p < model.offsets.size(); ++p) {
    const uint64_t start = model.offsets[p], len = model.lengths[p];
    if (start > rows || len > rows - start) {
      return fail(TorvoError::index(std::string(file) + ": partition " + std::to_string(p) +
                                    " covers rows [" + std::to_string(start) + ", " +
                                    std::to_string(start + len) + ") of " + std::to_string(rows)));
    }
  }
  return {};
}

// The values of a float query or centroid row as float32; empty for other types.
std::vector<float> float_values(const arrow::Array& key) {
  std::vector<float> out;
  switch (key.type_id()) {
    case TypeId::kFloat16:
      for (auto v : primitive_values<linalg::f16>(key)) out.push_back(v.to_float());
      break;
    case TypeId::kFloat32: {
      auto v = primitive_values<float>(key);
      out.assign(v.begin(), v.end());
      break;
    }
    case TypeId::kFloat64:
      for (double v : primitive_values<double>(key)) out.push_back(linalg::narrow_to_float(v));
      break;
    default:
      break;
  }
  return out;
}

Result<std::vector<float>> centroid_floats(const arrow::FixedSizeListArray& centroids, size_t id) {
  const auto dim = static_cast<int64_t>(centroids.list_size());
  if (id >= static_cast<size_t>(centroids.length())) {
    return fail(TorvoError::index("partition centroid " + std::to_string(id) + " does not exist"));
  }
  const int64_t first = (centroids.offset() + static_cast<int64_t>(id)) * dim;
  std::vector<float> row = float_values(*centroids.values()->slice(first, dim));
  if (static_cast<int64_t>(row.size()) != dim) {
    return fail(TorvoError::index("partition centroid " + std::to_string(id) + " of type " +
                                  centroids.value_type().to_string() + " holds " +
                                  std::to_string(row.size()) + " of " + std::to_string(dim) +
                                  " float values"));
  }
  return row;
}

std::span<const float> centroid_row(const arrow::FixedSizeListArray& centroids, size_t id,
                                    size_t dim) {
  const std::span<const float> all = list_values<float>(centroids);
  if (dim == 0 || static_cast<size_t>(centroids.list_size()) != dim || all.size() / dim <= id) {
    return {};
  }
  return all.subspan(id * dim, dim);
}

}  // namespace ivf_detail

namespace layout = ivf_layout;
using arrow::TypeId;
using Json = nlohmann::json;
using namespace ivf_detail;

namespace {

// The schema metadata value under `key`, or Index "<key> not found".
Result<std::string> metadata_value(const arrow::Schema& schema, std::string_view key,
                                   std::string_view reported = {}) {
  const auto& md = schema.metadata();
  auto it = md.find(key);
  if (it == md.end()) {
    return fail(TorvoError::index(std::string(reported.empty() ? key : reported) + " not found"));
  }
  return it->second;
}

// An unsigned 32-bit decimal: one optional "+", then digits only.
Result<uint32_t> parse_buffer_number(std::string_view text, std::string_view what) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto bad = [&](std::string_view reason) {
    return fail(TorvoError::index(std::string(what) + std::string(reason)));
  };
  if (text.empty()) return bad("cannot parse integer from empty string");
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("invalid digit found in string");
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return bad("number too large to fit in target type");
  }
  return value;
}

// A string at the reader's position; any other value is refused as the reader names it.
Result<std::string> read_string(json::JsonReader& r) {
  r.skip_space();
  if (!r.at_end() && r.peek() == '"') return r.string("EOF while parsing a string");
  static constexpr json::FieldSpec kString{"", json::FieldKind::kString, false};
  auto refused = json::read_field(r, kString);
  return fail(refused ? r.error("invalid type: expected a string") : refused.error());
}

Result<std::vector<std::string>> parse_string_list(std::string_view text) {
  json::JsonReader r(text);
  std::vector<std::string> out;
  TRY(r.read_sequence("a sequence", [&](size_t) -> Result<void> {
    TRY_ASSIGN(std::string item, read_string(r));
    out.push_back(std::move(item));
    return {};
  }));
  TRY(r.expect_end());
  return out;
}

// The Ivf record in global buffer `number` of the file.
Result<IvfModel> read_ivf_model(const IndexFileReader& reader, uint32_t number) {
  TRY_ASSIGN(auto buffer, reader.read_global_buffer(number));
  return decode_ivf_model(std::span<const uint8_t>(buffer->data(), buffer->size()), number);
}

}  // namespace

// ---- Names of the pairs ----

QuantizerKind quantizer_kind(StorageKind kind) {
  switch (kind) {
    case StorageKind::kPq:
      return QuantizerKind::kPq;
    case StorageKind::kSq:
      return QuantizerKind::kSq;
    case StorageKind::kRq:
      return QuantizerKind::kRq;
    default:
      return QuantizerKind::kFlat;
  }
}

std::string_view quantizer_kind_name(QuantizerKind kind) {
  switch (kind) {
    case QuantizerKind::kPq:
      return "PQ";
    case QuantizerKind::kSq:
      return "SQ";
    case QuantizerKind::kRq:
      return "RQ";
    default:
      return "FLAT";
  }
}

std::string ivf_index_type_name(SubIndexType sub_index, QuantizerKind quantizer) {
  return std::string(sub_index == SubIndexType::kHnsw ? "IVF_HNSW_" : "IVF_") +
         std::string(quantizer_kind_name(quantizer));
}

uint32_t ivf_index_type_number(SubIndexType sub_index, StorageKind storage) {
  const bool hnsw = sub_index == SubIndexType::kHnsw;
  switch (storage) {
    case StorageKind::kFlatFloat:
      return hnsw ? 106 : 101;
    case StorageKind::kFlatBin:
      return hnsw ? 0 : 101;
    case StorageKind::kSq:
      return hnsw ? 104 : 102;
    case StorageKind::kPq:
      return hnsw ? 105 : 103;
    case StorageKind::kRq:
      return hnsw ? 0 : 107;
  }
  return 0;
}

Result<IvfModel> decode_ivf_model(std::span<const uint8_t> bytes, uint32_t number) {
  // A known field of another wire type would be dropped by the parse: refused first.
  TRY(encoding::check_wire(bytes, *pb::Ivf::descriptor()));
  pb::Ivf record;
  if (!record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(TorvoError::io("failed to decode the Ivf record of global buffer " +
                               std::to_string(number)));
  }
  return IvfModel::from_pb(record);
}

std::string ivf_layout::index_metadata_json(std::string_view type, std::string_view distance_type) {
  nlohmann::ordered_json doc;
  doc[std::string(layout::kIndexTypeMember)] = std::string(type);
  doc[std::string(layout::kDistanceTypeMember)] = std::string(distance_type);
  return doc.dump();
}

Result<IvfIndexMetadata> parse_ivf_index_metadata(std::string_view text) {
  static const json::StructSpec kSpec{
      "struct IndexMetadata",
      {{layout::kIndexTypeMember, json::FieldKind::kString, false, true},
       {layout::kDistanceTypeMember, json::FieldKind::kString, false, true}},
      2};
  json::JsonReader r(text);
  r.skip_space();
  std::vector<json::FieldValue> values(2);
  if (!r.at_end() && r.peek() == '[') {
    // The pair form names its length when it is wrong, the longer one too, rather than stopping
    // at the first element it has no field for.
    size_t count = 0;
    TRY(r.read_elements([&](size_t i) -> Result<void> {
      count = i + 1;
      if (i >= values.size()) return r.skip_value();
      TRY_ASSIGN(std::string item, read_string(r));
      values[i] = std::move(item);
      return {};
    }));
    if (count != values.size()) {
      return fail(r.error(fmt::format("invalid length {}, {}", count,
                                      count < values.size()
                                          ? "expected struct IndexMetadata with 2 elements"
                                          : "expected fewer elements in array")));
    }
  } else {
    TRY_ASSIGN(values, json::read_record(r, kSpec));
  }
  TRY(r.expect_end());
  IvfIndexMetadata out;
  out.type = std::get<std::string>(std::move(*values[0]));
  out.distance_type = std::get<std::string>(std::move(*values[1]));
  return out;
}

Result<std::pair<SubIndexType, StorageKind>> ivf_pair_for(std::string_view type,
                                                          const arrow::DataType& element_type,
                                                          const arrow::DataType* column_type) {
  using P = std::pair<SubIndexType, StorageKind>;
  if (type == layout::kIvfFlat) {
    switch (element_type.id()) {
      case TypeId::kFloat16:
      case TypeId::kFloat32:
      case TypeId::kFloat64:
        return P{SubIndexType::kFlat, StorageKind::kFlatFloat};
      case TypeId::kUInt8:
        return P{SubIndexType::kFlat, StorageKind::kFlatBin};
      default:
        // The column's whole type where the caller knows it: a vector of Int8 and a list of
        // such vectors are both refused here, and the element type alone would not tell the
        // reader which column shape was meant. Every open, and so every remap (which opens
        // the index first), gives this one text.
        return fail(TorvoError::index("the field type " +
                                      (column_type ? *column_type : element_type).to_string() +
                                      " is not supported for FLAT index"));
    }
  }
  if (type == layout::kIvfSq) return P{SubIndexType::kFlat, StorageKind::kSq};
  if (type == layout::kIvfPq) return P{SubIndexType::kFlat, StorageKind::kPq};
  if (type == layout::kIvfRq) return P{SubIndexType::kFlat, StorageKind::kRq};
  if (type == layout::kIvfHnswSq) return P{SubIndexType::kHnsw, StorageKind::kSq};
  if (type == layout::kIvfHnswPq) return P{SubIndexType::kHnsw, StorageKind::kPq};
  if (type == layout::kIvfHnswFlat) return P{SubIndexType::kHnsw, StorageKind::kFlatFloat};
  return fail(TorvoError::index("Unsupported index type: " + std::string(type)));
}

// ---- auxiliary.idx ----

Result<IvfQuantizationStorage> IvfQuantizationStorage::open(
    std::shared_ptr<const IndexFileReader> reader, StorageKind kind,
    std::shared_ptr<const FragReuseIndex> frag_reuse) {
  IvfQuantizationStorage s;
  const arrow::Schema& schema = *reader->schema();
  TRY_ASSIGN(auto distance, metadata_value(schema, layout::kDistanceTypeKey));
  TRY_ASSIGN(s.distance_type_, parse_distance(distance));
  TRY_ASSIGN(auto position, metadata_value(schema, layout::kIvfKey));
  TRY_ASSIGN(uint32_t number, parse_buffer_number(position, "Failed to decode IVF metadata: "));
  TRY_ASSIGN(s.ivf_, read_ivf_model(*reader, number));
  // Every partition's range is checked here rather than at its own load. A model with a range
  // past the file does not describe the rows it stands over, so none of its ranges can be taken
  // on trust; searches would fail or answer depending on which partitions they probe, and an
  // optimize or a remap, which read every partition, would fail only after the work done before
  // the bad one. The open names the damage once, before anything answers from the file.
  TRY(check_model_ranges(s.ivf_, reader->num_rows(), layout::kAuxiliaryFile));
  TRY_ASSIGN(auto list_text, metadata_value(schema, layout::kStorageMetadataKey));
  TRY_ASSIGN(auto list, parse_string_list(list_text));
  if (list.empty()) return fail(TorvoError::index("metadata is empty"));
  const std::string& text = list.back();
  s.kind_ = kind;
  switch (kind) {
    case StorageKind::kFlatFloat:
    case StorageKind::kFlatBin: {
      TRY_ASSIGN(s.flat_, read_flat_metadata_record(text));
      break;
    }
    case StorageKind::kPq: {
      TRY_ASSIGN(s.pq_, read_pq_metadata_record(text));
      if (s.pq_.codebook_position != 0) {
        // Global buffers are numbered in 32 bits: a larger position names none, where cutting it
        // to 32 bits would read some other buffer as the codebook.
        if (s.pq_.codebook_position > UINT32_MAX) {
          return fail(TorvoError::index(
              "codebook position " + std::to_string(s.pq_.codebook_position) + " is out of range"));
        }
        TRY_ASSIGN(auto bytes,
                   reader->read_global_buffer(static_cast<uint32_t>(s.pq_.codebook_position)));
        TRY_ASSIGN(auto tensor, decode_tensor(std::string_view(
                                    reinterpret_cast<const char*>(bytes->data()), bytes->size())));
        TRY_ASSIGN(s.pq_.codebook, fsl_from_tensor(tensor));
      }
      break;
    }
    case StorageKind::kSq: {
      TRY_ASSIGN(s.sq_, read_sq_metadata_record(text));
      break;
    }
    case StorageKind::kRq: {
      TRY_ASSIGN(s.rq_, read_rabitq_metadata_record(text));
      // The one record codes every partition: settings it cannot code or rotate a vector with
      // would fail each partition's load alike (or score every row wrongly), so the open
      // refuses them once rather than every load again.
      TRY(check_fast_rotation_signs(s.rq_));
      if (s.rq_.rotation_type == RabitRotationType::kMatrix && s.rq_.rotate_mat_position) {
        TRY_ASSIGN(auto bytes, reader->read_global_buffer(*s.rq_.rotate_mat_position));
        TRY(load_rabitq_rotation(
            s.rq_, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
      }
      // The coder divides the code dimension by the bits per coordinate.
      if (s.rq_.num_bits == 0 || s.rq_.effective_code_dim() == 0) {
        return fail(
            TorvoError::index("RaBitQ metadata of " + std::string(layout::kAuxiliaryFile) + ": " +
                              std::to_string(s.rq_.num_bits) + " bits and code_dim " +
                              std::to_string(s.rq_.effective_code_dim()) + " code no vector"));
      }
      break;
    }
  }
  s.reader_ = std::move(reader);
  s.frag_reuse_ = std::move(frag_reuse);
  return s;
}

uint64_t IvfQuantizationStorage::num_rows() const {
  if (legacy_reader_) return legacy_reader_->num_rows();
  return reader_ ? reader_->num_rows() : 0;
}

Result<void> IvfQuantizationStorage::check_partitions_cover_rows() const {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (offset, length) of each partition
  for (size_t p = 0; p < ivf_.offsets.size() && p < ivf_.lengths.size(); ++p) {
    if (ivf_.lengths[p] != 0) ranges.emplace_back(ivf_.offsets[p], ivf_.lengths[p]);
  }
  std::sort(ranges.begin(), ranges.end());
  const uint64_t rows = num_rows();
  uint64_t covered = 0;
  for (const auto& [start, len] : ranges) {
    if (start != covered) {
      return fail(TorvoError::index(std::string(layout::kAuxiliaryFile) + ": " +
                                    (start < covered
                                         ? "partitions overlap at row " + std::to_string(start)
                                         : "rows [" + std::to_string(covered) + ", " +
                                               std::to_string(start) + ") lie in no partition")));
    }
    covered = start + len;
  }
  if (covered != rows) {
    return fail(TorvoError::index(std::string(layout::kAuxiliaryFile) + ": rows [" +
                                  std::to_string(covered) + ", " + std::to_string(rows) +
                                  ") lie in no partition"));
  }
  return {};
}

Result<arrow::RecordBatch> IvfQuantizationStorage::read_partition(size_t id) const {
  const uint64_t start = ivf_.offsets[id], len = ivf_.lengths[id];
  TRY_ASSIGN(auto batch, [&]() -> Result<arrow::RecordBatch> {
    if (legacy_reader_) return legacy_reader_->read_range(start, start + len);
    if (len == 0) return arrow::RecordBatch::make_empty(reader_->schema());
    return reader_->read_range(start, start + len);
  }());
  // The ranges were checked against the file at the open, so a read of another row count is a
  // fault of the reader; it is refused rather than served as the partition, whose rows would
  // then go missing from a search or stand under the wrong partition.
  if (static_cast<uint64_t>(batch.num_rows()) != len) {
    return fail(TorvoError::io(
        "partition " + std::to_string(id) + " of " + std::string(layout::kAuxiliaryFile) +
        ": read " + std::to_string(batch.num_rows()) + " of " + std::to_string(len) + " rows"));
  }
  return batch;
}

Result<arrow::RecordBatch> IvfQuantizationStorage::row_major_rows(
    const arrow::RecordBatch& stored) const {
  if (stored.num_rows() == 0) return stored;
  if (kind_ == StorageKind::kPq && pq_.transposed) {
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
    TRY_ASSIGN(auto laid,
               converted(fixed_size_list_from_values<uint8_t>(rows, static_cast<int32_t>(width))));
    return converted(
        torvo::arrow_ext::batch_replace_column_by_name(stored, layout::kPqCodeColumn, laid));
  }
  if (kind_ == StorageKind::kRq && rq_.packed) {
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

Result<arrow::RecordBatch> IvfQuantizationStorage::stored_layout_rows(
    const arrow::RecordBatch& row_major) const {
  if (row_major.num_rows() == 0) return row_major;
  if (kind_ == StorageKind::kPq && pq_.transposed) {
    auto column = row_major.column_by_name(layout::kPqCodeColumn);
    const auto* codes = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
    if (codes == nullptr) return row_major;  // row_major_rows refused such rows already
    TRY_ASSIGN(auto laid, converted(fixed_size_list_from_values<uint8_t>(transpose_codes(*codes),
                                                                         codes->list_size())));
    return converted(
        torvo::arrow_ext::batch_replace_column_by_name(row_major, layout::kPqCodeColumn, laid));
  }
  if (kind_ == StorageKind::kRq && rq_.packed) {
    auto column = row_major.column_by_name(layout::kRabitCodeColumn);
    const auto* codes = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
    if (codes == nullptr) return row_major;
    TRY_ASSIGN(auto packed, pack_rabitq_codes(*codes));
    return converted(torvo::arrow_ext::batch_replace_column_by_name(
        row_major, layout::kRabitCodeColumn, packed));
  }
  return row_major;
}

Result<arrow::RecordBatch> IvfQuantizationStorage::remap_rows(const arrow::RecordBatch& stored,
                                                              bool keep_positions) const {
  if (!frag_reuse_ || stored.num_rows() == 0) return stored;
  // Without the column the storage made of these rows reports it.
  const std::optional<int> column = stored.schema()->find_index(layout::kRowIdColumn);
  if (!column) return stored;
  // Renaming rows in place leaves every code where the layout put it.
  TRY_ASSIGN(arrow::RecordBatch renamed, frag_reuse_->remap_batch(stored, *column, true));
  if (keep_positions) return renamed;
  std::vector<uint32_t> live;
  const auto& ids = renamed.column(*column)->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < ids.length(); ++i) {
    if (ids.value(i) != FragReuseIndex::kRemovedRow) live.push_back(static_cast<uint32_t>(i));
  }
  if (live.size() == static_cast<size_t>(ids.length())) return renamed;
  // Transposed PQ codes and packed RaBitQ codes are not laid out row by row: rows are taken out
  // of them in row-major order, then laid out as stored again.
  TRY_ASSIGN(arrow::RecordBatch rows, row_major_rows(renamed));
  TRY_ASSIGN(rows,
             converted(torvo::arrow_ext::batch_take(rows, *arrow::UInt32Array::from_values(live))));
  return stored_layout_rows(rows);
}

Result<std::shared_ptr<const VectorStorage>> IvfQuantizationStorage::make_storage(
    const arrow::RecordBatch& rows) const {
  // Cosine codes of the quantizers are those of unit vectors; RaBitQ scores them as L2, halved.
  switch (kind_) {
    case StorageKind::kFlatFloat: {
      TRY_ASSIGN(auto s, FlatFloatStorage::try_from_batch(rows, flat_, distance_type_));
      return std::shared_ptr<const VectorStorage>(std::move(s));
    }
    case StorageKind::kFlatBin: {
      TRY_ASSIGN(auto s, FlatBinStorage::try_from_batch(rows, flat_, distance_type_));
      return std::shared_ptr<const VectorStorage>(std::move(s));
    }
    case StorageKind::kPq: {
      if (!rows.schema()->find_field(layout::kRowIdColumn)) {
        return fail(TorvoError::index("Row ID column not found from PQ storage"));
      }
      if (rows.column_by_name(layout::kRowIdColumn)->type_id() != TypeId::kUInt64) {
        return fail(TorvoError::index("Row ID column is not of type UInt64"));
      }
      TRY_ASSIGN(auto s, ProductQuantizationStorage::try_from_batch(rows, pq_, distance_type_));
      return std::shared_ptr<const VectorStorage>(std::move(s));
    }
    case StorageKind::kSq: {
      TRY_ASSIGN(auto s, ScalarQuantizationStorage::try_from_batches({rows}, sq_, distance_type_));
      return std::shared_ptr<const VectorStorage>(std::move(s));
    }
    case StorageKind::kRq: {
      TRY_ASSIGN(auto s, RabitQuantizationStorage::try_from_batch(rows, rq_, distance_type_));
      return std::shared_ptr<const VectorStorage>(std::move(s));
    }
  }
  return fail(TorvoError::internal("unknown storage kind"));
}

namespace {

std::string ivf_model_debug(const IvfModel& m) {
  const std::string centroids =
      m.centroids ? fmt::format("Some({} x {} {})", m.centroids->length(), m.centroids->list_size(),
                                m.centroids->value_type().to_string())
                  : std::string("None");
  return fmt::format("IvfModel {{ centroids: {}, offsets: [{}], lengths: [{}], loss: {} }}",
                     centroids, fmt::join(m.offsets, ", "), fmt::join(m.lengths, ", "),
                     m.loss ? fmt::format("Some({})", *m.loss) : std::string("None"));
}

std::string frag_reuse_debug(const std::shared_ptr<const FragReuseIndex>& reuse) {
  if (!reuse) return "None";
  return fmt::format("Some(FragReuseIndex {{ row_id_maps: [{}] }})",
                     fmt::join(reuse->entry_counts(), ", "));
}

std::string storage_kind_debug(StorageKind kind) {
  switch (kind) {
    case StorageKind::kFlatFloat:
      return "FlatFloatStorage";
    case StorageKind::kFlatBin:
      return "FlatBinStorage";
    case StorageKind::kPq:
      return "ProductQuantizationStorage";
    case StorageKind::kSq:
      return "ScalarQuantizationStorage";
    case StorageKind::kRq:
      return "RabitQuantizationStorage";
  }
  return "VectorStorage";
}

// The type name of the (sub-index, quantizer) pair. The flat pairs keep the names their indexes
// have always described themselves by; the graph pairs name their parts alike.
std::string pair_type_name(SubIndexType sub_index, StorageKind kind) {
  const std::string_view quantizer = [&] {
    switch (kind) {
      case StorageKind::kFlatFloat:
        return "torvo_index::vector::flat::index::FlatQuantizer";
      case StorageKind::kFlatBin:
        return "torvo_index::vector::flat::index::FlatBinQuantizer";
      case StorageKind::kPq:
        return "torvo_index::vector::pq::ProductQuantizer";
      case StorageKind::kSq:
        return "torvo_index::vector::sq::ScalarQuantizer";
      case StorageKind::kRq:
        return "torvo_index::vector::bq::builder::RabitQuantizer";
    }
    return "";
  }();
  const std::string_view index = sub_index == SubIndexType::kHnsw
                                     ? "torvo_index::vector::hnsw::HNSW"
                                     : "torvo_index::vector::flat::index::FlatIndex";
  return fmt::format("({}, {})", index, quantizer);
}

}  // namespace

std::string IvfPartition::debug_string() const {
  const std::string index = graph
                                ? fmt::format("HNSW(max_layers: {})", graph->level_counts().size())
                                : std::string(legacy ? "LegacyPqPartition" : "FlatIndex");
  std::string stored = "None";
  if (storage) {
    const VectorStorage* s = storage.get();
    const char* name = "VectorStorage";
    if (dynamic_cast<const FlatFloatStorage*>(s)) name = "FlatFloatStorage";
    if (dynamic_cast<const FlatBinStorage*>(s)) name = "FlatBinStorage";
    if (dynamic_cast<const ProductQuantizationStorage*>(s)) name = "ProductQuantizationStorage";
    if (dynamic_cast<const ScalarQuantizationStorage*>(s)) name = "ScalarQuantizationStorage";
    if (dynamic_cast<const RabitQuantizationStorage*>(s)) name = "RabitQuantizationStorage";
    // Every storage kind (RaBitQ's too) shows its kind, distance and row count, not its
    // metadata, batch, row ids, codes and factors: the text is printed for every cached
    // partition, and a partition's columns would make it as long as the partition's data.
    stored = fmt::format("{} {{ distance_type: {}, rows: {} }}", name,
                         linalg::to_string(s->distance_type()), s->vector_count());
  }
  return fmt::format("PartitionEntry {{ index: {}, storage: {} }}", index, stored);
}

std::string IvfQuantizationStorage::debug_string() const {
  const std::string reader = reader_ ? fmt::format("IndexFileReader {{ path: {:?}, num_rows: {} }}",
                                                   reader_->path(), reader_->num_rows())
                                     : std::string(legacy_reader_ ? "LegacyFileReader" : "None");
  return fmt::format(
      "IvfQuantizationStorage {{ reader: {}, distance_type: {}, metadata: {} {}, ivf: {}, "
      "frag_reuse_index: {} }}",
      reader, linalg::to_string(distance_type_), storage_kind_debug(kind_), metadata_json(),
      ivf_model_debug(ivf_), frag_reuse_debug(frag_reuse_));
}

std::string IvfIndex::debug_string() const {
  // An index of the older layout shows as its stages did: the IVF over its PQ sub-index.
  if (is_legacy() && !is_legacy_hnsw()) {
    if (is_pq_only()) return legacy_quantizer_->debug_string();
    return fmt::format("Ivf({}) -> {}", linalg::to_string(distance_type_),
                       legacy_quantizer_->debug_string());
  }
  std::vector<std::string> locks;
  const size_t n = partition_locks_ ? total_partitions() : 0;
  for (size_t i = 0; i < n; ++i) {
    // try_lock never waits: a lock some load holds shows as held.
    const bool free = partition_locks_[i].try_lock();
    if (free) partition_locks_[i].unlock();
    locks.push_back(free ? "free" : "held");
  }
  std::vector<std::string> metadata;
  for (const auto& m : sub_index_metadata_) metadata.push_back(fmt::format("{:?}", m));
  const std::string reader = reader_ ? fmt::format("IndexFileReader {{ path: {:?}, num_rows: {} }}",
                                                   reader_->path(), reader_->num_rows())
                                     : std::string("None");
  return fmt::format(
      "IVFIndex {{ uri: {:?}, uuid: {:?}, ivf: {}, reader: {}, sub_index_metadata: [{}], "
      "storage: {}, partition_locks: PartitionLoadLock {{ locks: [{}] }}, distance_type: {}, "
      "index_cache: {}, io_parallelism: {}, _marker: {} }}",
      uri_, uuid_, ivf_model_debug(ivf_), reader, fmt::join(metadata, ", "),
      storage_.debug_string(), fmt::join(locks, ", "), linalg::to_string(distance_type_),
      index_cache_ ? index_cache_->debug_string() : std::string("None"), io_parallelism_,
      pair_type_name(sub_index_, storage_kind()));
}

std::string IvfQuantizationStorage::metadata_json() const {
  switch (kind_) {
    case StorageKind::kPq:
      return pq_metadata_json(pq_);
    case StorageKind::kSq:
      return sq_metadata_json(sq_);
    case StorageKind::kRq:
      return rabitq_metadata_json(rq_);
    default:
      return "{\"dim\":" + std::to_string(flat_.dim) + "}";
  }
}

Result<std::shared_ptr<const IvfIndex>> IvfIndex::open(std::shared_ptr<IndexStore> store,
                                                       std::string uuid, SubIndexType sub_index,
                                                       StorageKind storage,
                                                       std::shared_ptr<const FragReuseIndex> reuse,
                                                       const TorvoCache& index_cache,
                                                       uint64_t io_parallelism) {
  std::shared_ptr<IvfIndex> index(new IvfIndex());
  index->uuid_ = std::move(uuid);
  index->sub_index_ = sub_index;
  index->io_parallelism_ = io_parallelism;
  TRY_ASSIGN(auto reader, store->open_index_file(std::string(layout::kIndexFile)));
  index->uri_ = reader->path();
  const arrow::Schema& schema = *reader->schema();
  TRY_ASSIGN(auto meta_text,
             metadata_value(schema, layout::kIndexMetadataKey, layout::kDistanceTypeKey));
  TRY_ASSIGN(auto meta, parse_ivf_index_metadata(meta_text));
  TRY_ASSIGN(index->distance_type_, parse_distance(meta.distance_type));
  TRY_ASSIGN(auto position, metadata_value(schema, layout::kIvfKey));
  TRY_ASSIGN(uint32_t number, parse_buffer_number(position, "Failed to decode IVF position: "));
  TRY_ASSIGN(index->ivf_, read_ivf_model(*reader, number));
  // The graphs' ranges are checked at the open too, for the reasons the storage's are.
  TRY(check_model_ranges(index->ivf_, reader->num_rows(), layout::kIndexFile));
  const std::string_view key =
      sub_index == SubIndexType::kHnsw ? layout::kHnswKey : layout::kFlatKey;
  TRY_ASSIGN(auto list_text, metadata_value(schema, key));
  TRY_ASSIGN(index->sub_index_metadata_, parse_string_list(list_text));
  TRY_ASSIGN(auto aux, store->open_index_file(std::string(layout::kAuxiliaryFile)));
  TRY_ASSIGN(index->storage_,
             IvfQuantizationStorage::open(std::move(aux), storage, std::move(reuse)));
  index->reader_ = std::move(reader);
  if (index->ivf_.centroids) {
    index->dimension_ = static_cast<size_t>(index->ivf_.centroids->list_size());
  }
  const size_t n = index->total_partitions();
  index->partition_locks_ = std::make_unique<std::mutex[]>(n);
  index->index_cache_ = WeakTorvoCache::from_cache(index_cache);
  return std::shared_ptr<const IvfIndex>(std::move(index));
}

uint64_t IvfIndex::num_rows() const {
  if (!is_legacy()) return storage_.num_rows();
  uint64_t total = 0;
  for (uint32_t l : ivf_.lengths) total += l;
  return total;
}

size_t IvfIndex::total_partitions() const {
  if (pq_only_) return 1;
  if (ivf_.centroids) return static_cast<size_t>(ivf_.centroids->length());
  return ivf_.offsets.size();
}

uint32_t IvfIndex::partition_size(size_t id) const {
  const auto& lengths = is_legacy() ? ivf_.lengths : storage_.ivf().lengths;
  return id < lengths.size() ? lengths[id] : 0;
}

uint64_t IvfIndex::search_bytes(std::span<const uint32_t> ids) const {
  const uint64_t dim = dimension_;
  uint64_t width = dim * 4;
  if (is_legacy()) {
    width = legacy_quantizer_->pq.num_sub_vectors;
  } else {
    switch (storage_.kind()) {
      case StorageKind::kFlatFloat:
        width = dim * 4;
        break;
      case StorageKind::kFlatBin:
        width = dim;
        break;
      case StorageKind::kPq:
        width = storage_.pq_metadata().num_sub_vectors * storage_.pq_metadata().nbits / 8;
        break;
      case StorageKind::kSq:
        width = dim * storage_.sq_metadata().num_bits / 8;
        break;
      case StorageKind::kRq:
        width = dim * storage_.rq_metadata().num_bits / 8;
        break;
    }
  }
  width = std::max<uint64_t>(width, 1);
  uint64_t rows = 0;
  for (uint32_t id : ids) rows += partition_size(id);
  return rows * width;
}

uint64_t IvfIndex::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t total = uuid_.capacity() + uri_.capacity();
  // The legacy data files a two-file index keeps open, each once per measurement.
  for (const LegacyFileReader* file : {legacy_index_file_.get(), storage_.legacy_file().get()}) {
    total += shared_part_size(file, ctx);
  }
  for (const auto& s : sub_index_metadata_) total += s.capacity() + sizeof(s);
  for (const IvfModel* m : {&ivf_, &storage_.ivf()}) {
    total += m->offsets.capacity() * 8 + m->lengths.capacity() * 4;
    if (m->centroids) total += static_cast<uint64_t>(m->centroids->memory_size());
  }
  if (storage_.pq_metadata().codebook) {
    total += static_cast<uint64_t>(storage_.pq_metadata().codebook->memory_size());
  }
  // The older layout's quantizer keeps its codebook as read and as floats.
  if (legacy_quantizer_) total += legacy_quantizer_->deep_size_within(ctx);
  return total;
}

Result<std::string> IvfIndex::statistics() const {
  Json out;
  if (pq_only_) {
    const auto& pq = legacy_quantizer_->pq;
    out = {{"dimension", pq.dimension},
           {"index_type", "PQ"},
           {"metric_type", std::string(linalg::to_string(distance_type_))},
           {"nbits", pq.num_bits},
           {"num_sub_vectors", pq.num_sub_vectors}};
    return out.dump();
  }
  if (is_legacy()) {
    const auto& pq = legacy_quantizer_->pq;
    out["sub_index"] = {{"dimension", pq.dimension},
                        {"index_type", "PQ"},
                        {"metric_type", std::string(linalg::to_string(distance_type_))},
                        {"nbits", pq.num_bits},
                        {"num_sub_vectors", pq.num_sub_vectors}};
  }
  const QuantizerKind q = quantizer_kind(storage_kind());
  out["index_type"] = index_type_name();
  out["uuid"] = uuid_;
  out["uri"] = uri_;
  out["metric_type"] = std::string(linalg::to_string(distance_type_));
  out["num_partitions"] = total_partitions();
  Json partitions = Json::array();
  for (size_t p = 0; p < total_partitions(); ++p)
    partitions.push_back({{"size", partition_size(p)}});
  out["partitions"] = std::move(partitions);
  // The open refuses centroids of other than floats or bytes, and a tensor has no null rows, so
  // every row converts. An index without centroids reports none rather than no statistics: the
  // other members stand without them.
  Json centroids = Json::array();
  if (ivf_.centroids) {
    const arrow::FixedSizeListArray& rows = *ivf_.centroids;
    const auto width = static_cast<size_t>(rows.list_size());
    // Bit-vector centroids are bytes, given as the floats of their values like any other.
    const bool as_bytes = rows.value_type().id() == TypeId::kUInt8;
    const std::span<const uint8_t> bytes =
        as_bytes ? list_values<uint8_t>(rows) : std::span<const uint8_t>();
    for (size_t p = 0; p < static_cast<size_t>(rows.length()); ++p) {
      Json row = Json::array();
      if (as_bytes) {
        if (bytes.size() < (p + 1) * width) {
          return fail(
              TorvoError::index("partition centroid " + std::to_string(p) + " does not exist"));
        }
        for (size_t i = 0; i < width; ++i) row.push_back(static_cast<float>(bytes[p * width + i]));
      } else {
        TRY_ASSIGN(const std::vector<float> values, centroid_floats(rows, p));
        for (const float v : values) row.push_back(std::isfinite(v) ? Json(v) : Json());
      }
      centroids.push_back(std::move(row));
    }
  }
  out["centroids"] = std::move(centroids);
  out["loss"] = ivf_.loss && std::isfinite(*ivf_.loss) ? Json(*ivf_.loss) : Json();
  if (is_legacy()) {
    out["index_file_version"] = "Legacy";
    return out.dump();
  }
  if (is_legacy_hnsw()) {
    out["sub_index"] = {{"index_type", "HNSW"},
                        {"distance_type", std::string(linalg::to_string(distance_type_))}};
    out["index_file_version"] = "Legacy";
    return out.dump();
  }
  out["index_file_version"] = "V3";
  // The first partition's graph or flat description, then the quantizer's members over it.
  // The description is parsed into values merged with the quantizer's, so only the members its
  // sub-index lists are taken (a graph's; the flat sub-index lists none): any other member is
  // checked for JSON syntax and dropped, so a newer writer's field cannot fail the statistics.
  Json sub = Json::object();
  for (const auto& text : sub_index_metadata_) {
    if (text.empty()) continue;
    if (sub_index_ != SubIndexType::kHnsw) {
      TRY(json::check_json_text(text));
      const size_t first = text.find_first_not_of(" \t\r\n");
      if (text[first] != '{') return fail(TorvoError::arrow("invalid type: expected a map"));
      break;
    }
    TRY_ASSIGN(const std::string listed, hnsw_metadata_known_members(text));
    try {
      Json doc = Json::parse(listed);
      if (!doc.is_object()) return fail(TorvoError::arrow("invalid type: expected a map"));
      sub = std::move(doc);
    } catch (const Json::exception& e) {
      return fail(TorvoError::arrow(json_error_text(e)));
    }
    break;
  }
  try {
    Json quantizer = Json::parse(storage_.metadata_json());
    if (!quantizer.is_object()) {
      return fail(TorvoError::internal("failed to get storage metadata"));
    }
    sub.update(quantizer);
  } catch (const Json::exception& e) {
    return fail(TorvoError::arrow(json_error_text(e)));
  }
  sub.erase("codebook_position");
  sub.erase("codebook");
  sub.erase("codebook_tensor");
  sub["index_type"] =
      sub_index_ == SubIndexType::kHnsw ? "HNSW" : std::string(quantizer_kind_name(q));
  const bool pq_cosine = q == QuantizerKind::kPq && distance_type_ == DistanceType::kCosine;
  sub["metric_type"] = pq_cosine ? "l2" : std::string(linalg::to_string(distance_type_));
  out["sub_index"] = std::move(sub);
  return out.dump();
}

}  // namespace torvo::index
