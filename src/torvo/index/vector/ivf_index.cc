#include "torvo/index/vector/ivf_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/arrow/compute/concat.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/index/vector/fields.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/rabitq_storage.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"

namespace torvo::index {

namespace layout = ivf_layout;
using arrow::TypeId;
using Json = nlohmann::json;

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
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("invalid digit found in string");
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return bad("number too large to fit in target type");
  }
  return value;
}

std::string json_error_text(const Json::exception& e) { return e.what(); }

// What a PQ index alone answers to the operations of an IVF index.
TorvoError only_for_ivf() { return TorvoError::not_supported("not implemented: only for IVF"); }

Result<std::vector<std::string>> parse_string_list(std::string_view text) {
  try {
    Json doc = Json::parse(text);
    if (!doc.is_array()) return fail(TorvoError::arrow("expected a JSON array of strings"));
    std::vector<std::string> out;
    for (const auto& v : doc) {
      if (!v.is_string()) return fail(TorvoError::arrow("expected a JSON array of strings"));
      out.push_back(v.get<std::string>());
    }
    return out;
  } catch (const Json::exception& e) {
    return fail(TorvoError::arrow(json_error_text(e)));
  }
}

Result<DistanceType> parse_distance(std::string_view name) {
  auto t = linalg::parse_distance_type(name);
  if (!t) {
    return fail(TorvoError::arrow("Invalid argument error: Metric type '" + std::string(name) +
                                  "' is not supported"));
  }
  return *t;
}

// The Ivf record in global buffer `number` of the file.
Result<IvfModel> read_ivf_model(const IndexFileReader& reader, uint32_t number) {
  TRY_ASSIGN(auto buffer, reader.read_global_buffer(number));
  return decode_ivf_model(std::span<const uint8_t>(buffer->data(), buffer->size()), number);
}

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
    Json doc = Json::parse(it->second, count);
    if (positions > 1) return fail(TorvoError::index(failed + "duplicate field `pb_position`"));
    const Json* value = nullptr;
    if (doc.is_object()) {
      if (!doc.contains("pb_position")) return fail(TorvoError::index(failed + "missing field `pb_position`"));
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
                                    std::to_string(start + len) + ") of " +
                                    std::to_string(rows)));
    }
  }
  return {};
}

uint64_t graph_bytes(const HNSW& graph) {
  uint64_t total = sizeof(HNSW);
  for (uint32_t i = 0; i < graph.node_count(); ++i) {
    const auto& n = graph.node(i);
    for (const auto& r : n.ranked) total += r.capacity() * sizeof(ScoredNode) + sizeof(r);
    for (const auto& ids : n.ids) {
      if (ids) total += ids->capacity() * sizeof(uint32_t) + 32;
    }
  }
  return total;
}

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
      for (double v : primitive_values<double>(key)) out.push_back(static_cast<float>(v));
      break;
    default: break;
  }
  return out;
}

// Row `id` of the centroids as floats, half and double precision ones converted. Refused when
// the row is missing or its values are not floats (bit-vector centroids have no residual).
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

// Row `id` of float32 centroids of `dim` values, in place; empty when the centroids have no such
// row (of another type or width, as a damaged record may say).
std::span<const float> centroid_row(const arrow::FixedSizeListArray& centroids, size_t id,
                                    size_t dim) {
  const std::span<const float> all = list_values<float>(centroids);
  if (dim == 0 || static_cast<size_t>(centroids.list_size()) != dim || all.size() / dim <= id) {
    return {};
  }
  return all.subspan(id * dim, dim);
}

}  // namespace

// The `cap` nearest candidates offered, ordered by distance (the total order of distances),
// then by row id, so that the rows kept do not depend on the order in which they are offered.
// Candidates are gathered up to twice `cap`, then cut to the `cap` nearest in one selection,
// whose largest becomes the bound that later candidates must come before: a constant cost per
// candidate where a heap of `cap` pays a sift of log(cap) steps for each one it admits.
// With `shared`, a candidate farther than the largest the query's other searches hold is passed
// over too.
class CandidateHeap {
 public:
  explicit CandidateHeap(size_t cap, const SharedCandidates* shared = nullptr)
      : cap_(cap), shared_(shared) {}
  // Whether offer(d, ...) may keep the candidate (a tie with the bound's distance is decided by
  // the row id).
  bool admits(float d) const {
    const int32_t key = distance_key(d);
    return cap_ != 0 && (shared_ == nullptr || key <= shared_->bound()) &&
           (!bounded_ || key <= bound_.key);
  }
  void offer(float d, uint64_t row) {
    if (cap_ == 0) return;
    const Item item{distance_key(d), d, row};
    if (shared_ != nullptr && item.key > shared_->bound()) return;
    if (bounded_ && !before(item, bound_)) return;
    items_.push_back(item);
    if (items_.size() >= cap_ && items_.size() - cap_ >= cap_) cut();  // twice cap, unbounded
  }
  // The candidates in no particular order.
  Result<arrow::RecordBatch> finish() {
    if (items_.size() > cap_) cut();
    return to_batch(items_);
  }
  // The candidates nearest first.
  Result<arrow::RecordBatch> finish_sorted() {
    if (items_.size() > cap_) cut();
    std::sort(items_.begin(), items_.end(), before);
    return to_batch(items_);
  }

 private:
  struct Item {
    int32_t key;  // distance_key(d), worked out once
    float d;
    uint64_t row;
  };
  static bool before(const Item& a, const Item& b) {
    return a.key < b.key || (a.key == b.key && a.row < b.row);
  }
  // Keeps the `cap` nearest; the farthest of them bounds what may still be kept.
  void cut() {
    const auto last = items_.begin() + static_cast<std::ptrdiff_t>(cap_ - 1);
    std::nth_element(items_.begin(), last, items_.end(), before);
    items_.resize(cap_);
    bound_ = items_.back();
    bounded_ = true;
  }
  static Result<arrow::RecordBatch> to_batch(const std::vector<Item>& items) {
    std::vector<float> d;
    std::vector<uint64_t> r;
    d.reserve(items.size());
    r.reserve(items.size());
    for (const auto& it : items) {
      d.push_back(it.d);
      r.push_back(it.row);
    }
    return arrow::RecordBatch::make(
        flat_result_schema(), {arrow::Float32Array::from_values(d), arrow::UInt64Array::from_values(r)});
  }
  size_t cap_;
  const SharedCandidates* shared_;
  std::vector<Item> items_;
  bool bounded_ = false;
  Item bound_{};
};

void SharedCandidates::add(const arrow::RecordBatch& hits) {
  if (cap_ == 0 || hits.num_rows() == 0) return;
  const auto& d = hits.column(0)->as<arrow::Float32Array>();
  const auto& r = hits.column(1)->as<arrow::UInt64Array>();
  std::lock_guard lock(mu_);
  for (int64_t i = 0; i < hits.num_rows(); ++i) {
    const std::pair<int32_t, uint64_t> item{distance_key(d.value(i)), r.value(i)};
    if (held_.size() < cap_) {
      held_.push_back(item);
      std::push_heap(held_.begin(), held_.end());
    } else if (item < held_.front()) {
      std::pop_heap(held_.begin(), held_.end());
      held_.back() = item;
      std::push_heap(held_.begin(), held_.end());
    }
  }
  if (held_.size() >= cap_) bound_.store(held_.front().first, std::memory_order_relaxed);
}

// ---- Names of the pairs ----

QuantizerKind quantizer_kind(StorageKind kind) {
  switch (kind) {
    case StorageKind::kPq: return QuantizerKind::kPq;
    case StorageKind::kSq: return QuantizerKind::kSq;
    case StorageKind::kRq: return QuantizerKind::kRq;
    default: return QuantizerKind::kFlat;
  }
}

std::string_view quantizer_kind_name(QuantizerKind kind) {
  switch (kind) {
    case QuantizerKind::kPq: return "PQ";
    case QuantizerKind::kSq: return "SQ";
    case QuantizerKind::kRq: return "RQ";
    default: return "FLAT";
  }
}

std::string ivf_index_type_name(SubIndexType sub_index, QuantizerKind quantizer) {
  return std::string(sub_index == SubIndexType::kHnsw ? "IVF_HNSW_" : "IVF_") +
         std::string(quantizer_kind_name(quantizer));
}

uint32_t ivf_index_type_number(SubIndexType sub_index, StorageKind storage) {
  const bool hnsw = sub_index == SubIndexType::kHnsw;
  switch (storage) {
    case StorageKind::kFlatFloat: return hnsw ? 106 : 101;
    case StorageKind::kFlatBin: return hnsw ? 0 : 101;
    case StorageKind::kSq: return hnsw ? 104 : 102;
    case StorageKind::kPq: return hnsw ? 105 : 103;
    case StorageKind::kRq: return hnsw ? 0 : 107;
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

Result<IvfIndexMetadata> parse_ivf_index_metadata(std::string_view text) {
  try {
    // A member of the record given twice is an error; others may repeat, being ignored.
    std::set<std::string> seen;
    std::string repeated;
    Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1 && repeated.empty()) {
        const auto key = parsed.get<std::string>();
        if ((key == "type" || key == "distance_type") && !seen.insert(key).second) repeated = key;
      }
      return true;
    };
    Json doc = Json::parse(text, note_keys);
    if (!repeated.empty()) return fail(TorvoError::arrow("duplicate field `" + repeated + "`"));
    IvfIndexMetadata out;
    if (doc.is_array()) {
      if (doc.size() < 2) {
        return fail(TorvoError::arrow("invalid length " + std::to_string(doc.size()) +
                                      ", expected struct IndexMetadata with 2 elements"));
      }
      if (doc.size() > 2) {
        return fail(TorvoError::arrow("invalid length " + std::to_string(doc.size()) +
                                      ", expected fewer elements in array"));
      }
      if (!doc[0].is_string() || !doc[1].is_string()) {
        return fail(TorvoError::arrow("invalid type: expected a string"));
      }
      out.type = doc[0].get<std::string>();
      out.distance_type = doc[1].get<std::string>();
      return out;
    }
    if (!doc.is_object()) return fail(TorvoError::arrow("expected struct IndexMetadata"));
    for (const char* member : {"type", "distance_type"}) {
      auto it = doc.find(member);
      if (it == doc.end()) return fail(TorvoError::arrow(std::string("missing field `") + member + "`"));
      if (!it->is_string()) return fail(TorvoError::arrow(std::string("invalid type for `") + member + "`, expected a string"));
    }
    out.type = doc["type"].get<std::string>();
    out.distance_type = doc["distance_type"].get<std::string>();
    return out;
  } catch (const Json::exception& e) {
    return fail(TorvoError::arrow(json_error_text(e)));
  }
}

Result<std::pair<SubIndexType, StorageKind>> ivf_pair_for(std::string_view type,
                                                          const arrow::DataType& element_type) {
  using P = std::pair<SubIndexType, StorageKind>;
  if (type == layout::kIvfFlat) {
    switch (element_type.id()) {
      case TypeId::kFloat16:
      case TypeId::kFloat32:
      case TypeId::kFloat64: return P{SubIndexType::kFlat, StorageKind::kFlatFloat};
      case TypeId::kUInt8: return P{SubIndexType::kFlat, StorageKind::kFlatBin};
      default:
        return fail(TorvoError::index("the field type " + element_type.to_string() +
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
        if (s.pq_.codebook_position > UINT32_MAX) {
          return fail(TorvoError::index("codebook position " +
                                        std::to_string(s.pq_.codebook_position) + " is out of range"));
        }
        TRY_ASSIGN(auto bytes, reader->read_global_buffer(static_cast<uint32_t>(s.pq_.codebook_position)));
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
      if (s.rq_.rotation_type == RabitRotationType::kMatrix && s.rq_.rotate_mat_position) {
        TRY_ASSIGN(auto bytes, reader->read_global_buffer(*s.rq_.rotate_mat_position));
        TRY(load_rabitq_rotation(
            s.rq_, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
      }
      break;
    }
  }
  s.reader_ = std::move(reader);
  s.frag_reuse_ = std::move(frag_reuse);
  return s;
}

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

uint64_t IvfQuantizationStorage::num_rows() const {
  if (legacy_reader_) return legacy_reader_->num_rows();
  return reader_ ? reader_->num_rows() : 0;
}

Result<arrow::RecordBatch> IvfQuantizationStorage::read_partition(size_t id) const {
  const uint64_t start = ivf_.offsets[id], len = ivf_.lengths[id];
  TRY_ASSIGN(auto batch, [&]() -> Result<arrow::RecordBatch> {
    if (legacy_reader_) return legacy_reader_->read_range(start, start + len);
    if (len == 0) return arrow::RecordBatch::make_empty(reader_->schema());
    return reader_->read_range(start, start + len);
  }());
  if (static_cast<uint64_t>(batch.num_rows()) != len) {
    return fail(TorvoError::io("partition " + std::to_string(id) + " of " +
                               std::string(layout::kAuxiliaryFile) + ": read " +
                               std::to_string(batch.num_rows()) + " of " + std::to_string(len) +
                               " rows"));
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
    return converted(
        torvo::arrow_ext::batch_replace_column_by_name(row_major, layout::kRabitCodeColumn, packed));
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
  TRY_ASSIGN(rows, converted(torvo::arrow_ext::batch_take(
                       rows, *arrow::UInt32Array::from_values(live))));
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

std::string IvfQuantizationStorage::metadata_json() const {
  switch (kind_) {
    case StorageKind::kPq: return pq_metadata_json(pq_);
    case StorageKind::kSq: return sq_metadata_json(sq_);
    case StorageKind::kRq: return rabitq_metadata_json(rq_);
    default: return "{\"dim\":" + std::to_string(flat_.dim) + "}";
  }
}

// ---- The index ----

// A search of one query visits many partitions, often on several threads at once; each needs
// the query's half of the split PQ table. The halves of the last few queries are kept here, found
// by the query's values. A query that is no longer kept builds its half again, the same table,
// so answers never depend on what is kept.
struct IvfIndex::QueryTables {
  static constexpr size_t kSlots = 32;
  struct Slot {
    uint64_t hash = 0;
    std::vector<float> key;
    std::shared_ptr<const std::vector<float>> table;
  };

  template <class Build>
  std::shared_ptr<const std::vector<float>> get(std::span<const float> key, Build&& build) {
    const uint64_t hash = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size_bytes()));
    auto same = [&](const Slot& slot) {
      return slot.table && slot.hash == hash && slot.key.size() == key.size() &&
             std::memcmp(slot.key.data(), key.data(), key.size_bytes()) == 0;
    };
    {
      std::lock_guard lock(mu);
      for (const Slot& slot : slots) {
        if (same(slot)) return slot.table;
      }
    }
    auto table = std::make_shared<const std::vector<float>>(build());
    std::lock_guard lock(mu);
    Slot& slot = slots[next++ % kSlots];
    slot.hash = hash;
    slot.key.assign(key.begin(), key.end());
    slot.table = table;
    return table;
  }

  std::mutex mu;
  std::array<Slot, kSlots> slots;
  size_t next = 0;
};

IvfIndex::IvfIndex() : query_tables_(std::make_unique<QueryTables>()) {}
IvfIndex::~IvfIndex() = default;

bool IvfIndex::splits_pq_tables() const {
  if (is_legacy() || storage_.kind() != StorageKind::kPq || sub_index_ != SubIndexType::kFlat) {
    return false;
  }
  const auto& md = storage_.pq_metadata();
  return md.nbits == 8 && ivf_.centroids && ivf_.centroids->value_type().id() == TypeId::kFloat32;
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
  TRY(check_model_ranges(index->ivf_, reader->num_rows(), layout::kIndexFile));
  const std::string_view key =
      sub_index == SubIndexType::kHnsw ? layout::kHnswKey : layout::kFlatKey;
  TRY_ASSIGN(auto list_text, metadata_value(schema, key));
  TRY_ASSIGN(index->sub_index_metadata_, parse_string_list(list_text));
  TRY_ASSIGN(auto aux, store->open_index_file(std::string(layout::kAuxiliaryFile)));
  TRY_ASSIGN(index->storage_, IvfQuantizationStorage::open(std::move(aux), storage, std::move(reuse)));
  index->reader_ = std::move(reader);
  if (index->ivf_.centroids) {
    index->dimension_ = static_cast<size_t>(index->ivf_.centroids->list_size());
  }
  const size_t n = index->total_partitions();
  index->partition_locks_ = std::make_unique<std::mutex[]>(std::max<size_t>(n, 1));
  index->index_cache_ = WeakTorvoCache::from_cache(index_cache);
  return std::shared_ptr<const IvfIndex>(std::move(index));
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
  StorageKind kind;
  if (meta.type == layout::kIvfHnswPq) {
    kind = StorageKind::kPq;
  } else if (meta.type == layout::kIvfHnswSq) {
    kind = StorageKind::kSq;
  } else {
    // Other types are for index extensions, and none can be registered here.
    return fail(TorvoError::index("Unsupported index type: " + meta.type));
  }
  TRY_ASSIGN(index->distance_type_, parse_distance(meta.distance_type));
  TRY_ASSIGN(index->ivf_, read_legacy_ivf_model(*index_file));
  TRY(check_model_ranges(index->ivf_, index_file->num_rows(), layout::kIndexFile));
  if (!index->ivf_.centroids) return fail(TorvoError::index("the IVF model has no centroids"));
  auto part_it = md.find(std::string(layout::kIvfPartitionKey));
  if (part_it != md.end()) {
    try {
      Json doc = Json::parse(part_it->second);
      if (!doc.is_array()) return fail(TorvoError::arrow("invalid type: expected a sequence"));
      for (const auto& entry : doc) {
        // A description that is no graph's fails the open, not later the searches of its
        // partition.
        std::string text = entry.dump();
        TRY(check_hnsw_metadata(text));
        index->sub_index_metadata_.push_back(std::move(text));
      }
    } catch (const Json::exception& e) {
      return fail(TorvoError::arrow(json_error_text(e)));
    }
  }
  // The storage keeps the distance auxiliary.idx names, also when it is not index.idx's.
  TRY_ASSIGN(index->storage_, IvfQuantizationStorage::open_legacy(std::move(auxiliary_file), kind,
                                                                  std::move(reuse)));
  index->dimension_ = static_cast<size_t>(index->ivf_.centroids->list_size());
  index->legacy_index_file_ = std::move(index_file);
  const size_t n = index->total_partitions();
  index->partition_locks_ = std::make_unique<std::mutex[]>(std::max<size_t>(n, 1));
  index->index_cache_ = WeakTorvoCache::from_cache(index_cache);
  return std::shared_ptr<const IvfIndex>(std::move(index));
}

uint64_t IvfIndex::num_rows() const {
  if (!is_legacy()) return storage_.num_rows();
  uint64_t total = 0;
  for (uint32_t l : ivf_.lengths) total += l;
  return total;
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
  index->partition_locks_ = std::make_unique<std::mutex[]>(std::max<size_t>(n, 1));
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
      case StorageKind::kFlatFloat: width = dim * 4; break;
      case StorageKind::kFlatBin: width = dim; break;
      case StorageKind::kPq:
        width = storage_.pq_metadata().num_sub_vectors * storage_.pq_metadata().nbits / 8;
        break;
      case StorageKind::kSq: width = dim * storage_.sq_metadata().num_bits / 8; break;
      case StorageKind::kRq: width = dim * storage_.rq_metadata().num_bits / 8; break;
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
  return total;
}

Result<arrow::ArrayRef> IvfIndex::prepare_key(const arrow::Array& key) const {
  if (key.null_count() != 0) return fail(TorvoError::invalid_input("the query vector holds nulls"));
  if (static_cast<size_t>(key.length()) != dimension_) {
    return fail(TorvoError::invalid_input("the query vector has " + std::to_string(key.length()) +
                                          " values, the index's vectors " +
                                          std::to_string(dimension_)));
  }
  if (storage_.kind() == StorageKind::kFlatBin) {
    if (key.type_id() != TypeId::kUInt8) {
      return fail(TorvoError::invalid_input("the query of a binary index must be UInt8, got " +
                                            key.type().to_string()));
    }
    auto v = primitive_values<uint8_t>(key);
    return arrow::ArrayRef(arrow::UInt8Array::from_values(std::vector<uint8_t>(v.begin(), v.end())));
  }
  if (key.type_id() != TypeId::kFloat16 && key.type_id() != TypeId::kFloat32 &&
      key.type_id() != TypeId::kFloat64) {
    return fail(TorvoError::invalid_input("the query vector must be of floats, got " +
                                          key.type().to_string()));
  }
  std::vector<float> q = float_values(key);
  if (distance_type_ == DistanceType::kCosine) {
    // The index normalises the query itself rather than leaving it to each caller: the ranking
    // and every storage then take the unit vector the build placed and coded its rows as, and
    // a query that comes in normalised already is left as it is.
    const float norm = linalg::norm_l2(std::span<const float>(q));
    // A zero query has no direction: every distance is NaN and nothing is returned.
    for (float& x : q) x /= norm;
  }
  return arrow::ArrayRef(arrow::Float32Array::from_values(q));
}

Result<std::pair<std::vector<uint32_t>, std::vector<float>>> IvfIndex::find_partitions(
    const VectorQuery& query) const {
  if (pq_only_) return fail(only_for_ivf());
  if (!query.key) return fail(TorvoError::invalid_input("the query has no vector"));
  if (!ivf_.centroids) return fail(TorvoError::index("the IVF model has no centroids"));
  TRY_ASSIGN(auto key, prepare_key(*query.key));
  // Centroids trained on half or double precision vectors keep that type: the query is ranked
  // against them in it.
  const TypeId centroid_type = ivf_.centroids->value_type().id();
  if (key->type_id() == TypeId::kFloat32 && centroid_type != TypeId::kFloat32) {
    const auto q = primitive_values<float>(*key);
    if (centroid_type == TypeId::kFloat16) {
      std::vector<linalg::f16> half;
      for (float x : q) half.push_back(linalg::f16::from_float(x));
      key = make_values(half);
    } else if (centroid_type == TypeId::kFloat64) {
      key = make_values(std::vector<double>(q.begin(), q.end()));
    }
  }
  const size_t n = query.maximum_nprobes.value_or(total_partitions());
  const DistanceType rank =
      distance_type_ == DistanceType::kCosine ? DistanceType::kL2 : distance_type_;
  return index::find_partitions(*ivf_.centroids, *key, n, rank);
}

Result<std::shared_ptr<const IvfPartition>> IvfIndex::read_partition(size_t id) const {
  auto entry = std::make_shared<IvfPartition>();
  if (is_legacy()) {
    TRY_ASSIGN(auto part,
               legacy::LegacyPqPartition::load(*legacy_reader_, *legacy_quantizer_,
                                               ivf_.offsets[id], ivf_.lengths[id],
                                               legacy_reuse_.get()));
    entry->bytes = part.deep_size();
    entry->legacy = std::make_shared<const legacy::LegacyPqPartition>(std::move(part));
    return std::shared_ptr<const IvfPartition>(std::move(entry));
  }
  TRY(check_stored_partition(id));
  // The flat sub-index keeps nothing of its rows in index.idx, so only the graph's are read.
  if (sub_index_ == SubIndexType::kHnsw) {
    if (legacy_index_file_ && sub_index_metadata_.empty()) {
      return fail(TorvoError::index("No partition metadata found"));
    }
    if (id >= ivf_.lengths.size() || id >= sub_index_metadata_.size()) {
      return fail(TorvoError::index("partition " + std::to_string(id) + " has no entry in " +
                                    std::string(layout::kIndexFile)));
    }
    const uint64_t start = ivf_.offsets[id], len = ivf_.lengths[id];
    const arrow::SchemaRef& stored = legacy_index_file_ ? HNSW::schema() : reader_->schema();
    arrow::Metadata md = stored->metadata();
    md[std::string(layout::kHnswKey)] = sub_index_metadata_[id];
    auto schema = std::make_shared<const arrow::Schema>(stored->with_metadata(md));
    arrow::RecordBatch rows = arrow::RecordBatch::make_empty(schema);
    if (len > 0) {
      TRY_ASSIGN(auto read, legacy_index_file_ ? legacy_index_file_->read_range(start, start + len)
                                               : reader_->read_range(start, start + len));
      if (static_cast<uint64_t>(read.num_rows()) != len) {
        return fail(TorvoError::io("partition " + std::to_string(id) + " of " +
                                   std::string(layout::kIndexFile) + ": read " +
                                   std::to_string(read.num_rows()) + " of " +
                                   std::to_string(len) + " rows"));
      }
      TRY_ASSIGN(rows, arrow::RecordBatch::make(schema, read.columns()));
    }
    TRY_ASSIGN(HNSW graph, HNSW::load(rows));
    entry->graph = std::make_shared<const HNSW>(std::move(graph));
  }
  TRY_ASSIGN(const uint64_t graph_storage_bytes, read_partition_storage(id, *entry));
  TRY(finish_partition(id, *entry, graph_storage_bytes));
  return std::shared_ptr<const IvfPartition>(std::move(entry));
}

Result<void> IvfIndex::check_stored_partition(size_t id) const {
  const size_t stored = storage_.ivf().lengths.size();
  if (id >= stored) {
    return fail(TorvoError::index("partition id " + std::to_string(id) + " is out of range of " +
                                  std::to_string(stored) + " partitions of " +
                                  std::string(layout::kAuxiliaryFile)));
  }
  return {};
}

Result<uint64_t> IvfIndex::read_partition_storage(size_t id, IvfPartition& entry) const {
  TRY_ASSIGN(const arrow::RecordBatch stored, storage_.read_partition(id));
  TRY_ASSIGN(entry.rows, storage_.remap_rows(stored, false));
  uint64_t graph_storage_bytes = 0;
  if (sub_index_ == SubIndexType::kHnsw && storage_.remaps_rows()) {
    // The graph names its nodes by their positions among the stored rows: its storage keeps a
    // slot for every one, the removed ones left to the search to pass over.
    TRY_ASSIGN(const arrow::RecordBatch kept, storage_.remap_rows(stored, true));
    const auto* ids = kept.num_rows() > 0 ? kept.column_by_name(layout::kRowIdColumn)
                                                ->try_as<arrow::UInt64Array>()
                                          : nullptr;
    for (int64_t i = 0; ids != nullptr && i < ids->length(); ++i) {
      if (ids->value(i) == FragReuseIndex::kRemovedRow) ++entry.removed;
    }
    graph_storage_bytes = static_cast<uint64_t>(kept.memory_size());
    TRY_ASSIGN(entry.storage, storage_.make_storage(kept));
  } else {
    TRY_ASSIGN(entry.storage, storage_.make_storage(entry.rows));
  }
  return graph_storage_bytes;
}

Result<void> IvfIndex::finish_partition(size_t id, IvfPartition& entry,
                                        uint64_t graph_storage_bytes) const {
  if (entry.graph && entry.graph->node_count() > entry.storage->vector_count()) {
    return fail(TorvoError::index("partition " + std::to_string(id) + ": the graph has " +
                                  std::to_string(entry.graph->node_count()) + " nodes over " +
                                  std::to_string(entry.storage->vector_count()) +
                                  " stored vectors"));
  }
  entry.bytes = static_cast<uint64_t>(entry.rows.memory_size()) + graph_storage_bytes +
                (entry.graph ? graph_bytes(*entry.graph) : 0);
  // Storages that copy their codes hold them a second time.
  if (storage_.kind() == StorageKind::kPq) entry.bytes *= 2;
  // Residual codes (L2 and cosine) keep the partition's half of the split table with them.
  const bool residual_pq =
      distance_type_ == DistanceType::kL2 || distance_type_ == DistanceType::kCosine;
  // Without the partition's centroid row the search takes the path of unsplit tables, which
  // reports the missing row.
  const std::span<const float> centroid =
      ivf_.centroids ? centroid_row(*ivf_.centroids, id, dimension_) : std::span<const float>();
  if (residual_pq && splits_pq_tables() && !centroid.empty()) {
    const auto* pq = dynamic_cast<const ProductQuantizationStorage*>(entry.storage.get());
    if (pq && pq->quantizer().splits_tables() && pq->quantizer().dimension == dimension_) {
      entry.pq_centroid_terms = pq->quantizer().centroid_terms(centroid);
      entry.bytes += entry.pq_centroid_terms.size() * sizeof(float);
    }
  }
  return {};
}

Result<Schema> IvfIndex::legacy_hnsw_graph_projection() {
  TRY_ASSIGN(Schema projection, Schema::try_from_arrow(*arrow::Schema::make(
                                    {graph_vector_id_field(), graph_neighbors_field()})));
  return projection;
}

Result<std::shared_ptr<const IvfPartition>> IvfIndex::load_from_reader(
    std::shared_ptr<io::RangeReader> reader, uint64_t /*offset*/, uint64_t /*length*/) const {
  if (!is_legacy_hnsw()) {
    return fail(TorvoError::not_supported(
        "only an index of the older two-file IVF_HNSW layout loads a whole graph file"));
  }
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

namespace {

// The positions, with the first of their vectors asked of memory ahead of scoring: the few rows
// a selective filter passes lie far apart, and each would otherwise wait for its own load.
std::vector<uint64_t> prefetched(const DistanceEvaluator& eval, std::vector<uint64_t> positions) {
  constexpr size_t kAhead = 64;
  for (size_t i = 0; i < positions.size() && i < kAhead; ++i) {
    eval.prefetch_vector(static_cast<uint32_t>(positions[i]));
  }
  return positions;
}

}  // namespace

Result<std::shared_ptr<const IvfPartition>> IvfIndex::load_partition(
    size_t id, bool write_cache, IndexSearchMetrics* metrics) const {
  if (pq_only_) return fail(only_for_ivf());
  const std::string key = "ivf-" + std::to_string(id);
  if (auto hit = index_cache_->get<IvfPartition>(key)) return hit;
  if (metrics) metrics->add_part_loaded();
  const size_t n = total_partitions();
  if (id >= n) {
    return fail(TorvoError::index("partition id " + std::to_string(id) + " is out of range of " +
                                  std::to_string(n) + " partitions"));
  }
  std::lock_guard lock(partition_locks_[id]);
  if (auto hit = index_cache_->get<IvfPartition>(key)) return hit;
  TRY_ASSIGN(auto entry, read_partition(id));
  if (write_cache) index_cache_->insert(key, entry);
  return entry;
}

namespace {

// Offers the storage's rows that pass the prefilter and the range lower <= d < upper to `heap`,
// which may already hold candidates of other partitions: rows that cannot beat its largest are
// passed over without their row ids.
void flat_search_into(const VectorStorage& storage, const DistanceEvaluator& eval, size_t k,
                      std::optional<float> lower_bound, std::optional<float> upper_bound,
                      const IndexPrefilter& prefilter, uint64_t* comparisons,
                      CandidateHeap& heap) {
  const size_t n = storage.vector_count();
  if (comparisons) *comparisons += n;
  const bool ranged = lower_bound || upper_bound;
  const int32_t lo = distance_key(lower_bound.value_or(-3.4028235e38f));
  const int32_t hi = distance_key(upper_bound.value_or(3.4028235e38f));
  auto offer = [&](float d, uint64_t row) {
    if (std::isnan(d)) return;  // a zero vector under cosine is nobody's neighbour
    if (ranged && !(lo <= distance_key(d) && distance_key(d) < hi)) return;
    heap.offer(d, row);
  };
  const bool filtered = !prefilter.filters_nothing();
  const auto mask = filtered ? prefilter.mask() : nullptr;
  // Flat and scalar-quantized storages score one row exactly as they score all of them, so
  // under a filter only the passing rows are scored.
  const bool exact_per_row = dynamic_cast<const FlatFloatStorage*>(&storage) ||
                             dynamic_cast<const FlatBinStorage*>(&storage) ||
                             dynamic_cast<const ScalarQuantizationStorage*>(&storage);
  if (filtered && exact_per_row) {
    const RowIdList rows = storage.row_id_list();
    for (uint64_t p : prefetched(eval, prefilter.selected_positions(rows))) {
      offer(eval.distance_to(static_cast<uint32_t>(p)), rows[p]);
    }
    return;
  }
  // Otherwise every row is scored through the all-rows path, filtered or not, so that a filter
  // never changes a row's distance. The path may leave rows that cannot be among the k nearest
  // of all with an estimate only; when a filter or a range passes over the near rows, the rows
  // answered lie among those, so then every row is scored exactly.
  const size_t keep = filtered || ranged ? n : std::min(k, n);
  const std::vector<float> all = eval.distances_to_all(keep);
  for (size_t p = 0; p < n && p < all.size(); ++p) {
    // Most rows lose to the k kept so far: they need no row id.
    if (!heap.admits(all[p])) continue;
    const uint64_t row = storage.row_id_at(static_cast<uint32_t>(p));
    if (filtered && !mask->selected(row)) continue;
    offer(all[p], row);
  }
}

// The scan of a partition of 8-bit PQ codes through split tables: the query's half of the table
// plus the partition's own (none under dot), each row's distance (its m entries summed in
// sub-vector order, less `offset`, times `scale`) exactly as the storage's evaluator gives it.
// Eight rows are summed at once and offered to `heap` straight away: no table or distances are
// allocated, and a row that cannot beat the heap's largest needs no row id.
void split_pq_search_into(const ProductQuantizationStorage& pq, std::span<const float> query_terms,
                          std::span<const float> centroid_terms, float offset, float scale,
                          std::optional<float> lower_bound, std::optional<float> upper_bound,
                          const IndexPrefilter& prefilter, uint64_t* comparisons,
                          CandidateHeap& heap) {
  const size_t n = pq.vector_count(), m = pq.quantizer().num_sub_vectors;
  if (comparisons) *comparisons += n;
  if (n == 0) return;
  const uint8_t* codes = pq.codes().data();
  // A partition's codes are usually cold: m short runs, too short for the processor to see them
  // as streams. Each run is fetched two cache lines ahead of the rows being scored.
  for (size_t s = 0; s < m; ++s) {
    __builtin_prefetch(codes + s * n);
    __builtin_prefetch(codes + s * n + 64);
  }
  thread_local std::vector<float> scratch;
  scratch.resize(m * 256);
  float* table = scratch.data();
  if (centroid_terms.empty()) {
    std::copy(query_terms.begin(), query_terms.end(), table);
  } else {
    const float* a = query_terms.data();
    const float* b = centroid_terms.data();
    for (size_t i = 0; i < m * 256; ++i) table[i] = a[i] + b[i];
  }
  const bool ranged = lower_bound || upper_bound;
  const int32_t lo = distance_key(lower_bound.value_or(-3.4028235e38f));
  const int32_t hi = distance_key(upper_bound.value_or(3.4028235e38f));
  const bool filtered = !prefilter.filters_nothing();
  const auto mask = filtered ? prefilter.mask() : nullptr;
  auto offer = [&](float sum, size_t p) {
    const float d = (sum - offset) * scale;
    // Most rows lose to the k kept so far: they need no row id.
    if (!heap.admits(d)) return;
    const uint64_t row = pq.row_id_at(static_cast<uint32_t>(p));
    if (filtered && !mask->selected(row)) return;
    if (std::isnan(d)) return;  // a zero vector under cosine is nobody's neighbour
    if (ranged && !(lo <= distance_key(d) && distance_key(d) < hi)) return;
    heap.offer(d, row);
  };
  size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    if (r % 64 == 0 && r + 128 < n) {
      for (size_t s = 0; s < m; ++s) __builtin_prefetch(codes + s * n + r + 128);
    }
    float a[8] = {};
    for (size_t s = 0; s < m; ++s) {
      uint64_t w;
      std::memcpy(&w, codes + s * n + r, sizeof(w));
      const float* t = table + 256 * s;
      a[0] += t[w & 0xFF];
      a[1] += t[(w >> 8) & 0xFF];
      a[2] += t[(w >> 16) & 0xFF];
      a[3] += t[(w >> 24) & 0xFF];
      a[4] += t[(w >> 32) & 0xFF];
      a[5] += t[(w >> 40) & 0xFF];
      a[6] += t[(w >> 48) & 0xFF];
      a[7] += t[w >> 56];
    }
    for (size_t j = 0; j < 8; ++j) offer(a[j], r + j);
  }
  for (; r < n; ++r) {
    float sum = 0.0f;
    for (size_t s = 0; s < m; ++s) sum += table[256 * s + codes[s * n + r]];
    offer(sum, r);
  }
}

Result<arrow::RecordBatch> flat_search_with(const VectorStorage& storage,
                                            const DistanceEvaluator& eval, size_t k,
                                            std::optional<float> lower_bound,
                                            std::optional<float> upper_bound,
                                            const IndexPrefilter& prefilter,
                                            uint64_t* comparisons) {
  CandidateHeap heap(std::min<uint64_t>(k, storage.vector_count()));
  flat_search_into(storage, eval, k, lower_bound, upper_bound, prefilter, comparisons, heap);
  return heap.finish();
}

// Offers every row of the batch ("_distance", "_rowid") to the heap.
void offer_hits(const arrow::RecordBatch& hits, CandidateHeap& heap) {
  const auto& d = hits.column(0)->as<arrow::Float32Array>();
  const auto& r = hits.column(1)->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < hits.num_rows(); ++i) heap.offer(d.value(i), r.value(i));
}

}  // namespace

Result<arrow::RecordBatch> flat_search(const VectorStorage& storage, const arrow::Array& key,
                                       std::optional<float> dist_q_c, size_t k,
                                       std::optional<float> lower_bound,
                                       std::optional<float> upper_bound,
                                       const IndexPrefilter& prefilter, uint64_t* comparisons) {
  TRY_ASSIGN(auto eval, storage.dist_calculator_for_query(key, dist_q_c));
  return flat_search_with(storage, *eval, k, lower_bound, upper_bound, prefilter, comparisons);
}

Result<uint64_t> IvfIndex::rows_wanted(const VectorQuery& query) const {
  if (!query.key) return fail(TorvoError::invalid_input("the query has no vector"));
  if (query.k == 0) return fail(TorvoError::invalid_input("k must be at least 1"));
  const uint64_t refine = query.refine_factor.value_or(1);
  uint64_t wanted = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(query.k), refine, &wanted)) {
    return fail(TorvoError::invalid_input("k " + std::to_string(query.k) + " times refine factor " +
                                          std::to_string(refine) + " overflows"));
  }
  return wanted;
}

Result<arrow::RecordBatch> IvfIndex::search_in_partition(size_t id, const VectorQuery& query,
                                                         IndexPrefilter& prefilter,
                                                         IndexSearchMetrics* metrics) const {
  return search_in_partition(id, query, prefilter, metrics, nullptr);
}

Result<arrow::RecordBatch> IvfIndex::search_in_partition(size_t id, const VectorQuery& query,
                                                         IndexPrefilter& prefilter,
                                                         IndexSearchMetrics* metrics,
                                                         SharedCandidates* shared) const {
  TRY_ASSIGN(const uint64_t wanted, rows_wanted(query));
  TRY_ASSIGN(auto key, prepare_key(*query.key));
  TRY_ASSIGN(auto entry, load_partition(id, true, metrics));
  TRY(prefilter.wait_for_ready());
  PartitionQuery part{query, key, wanted, query.dist_q_c, nullptr};
  Result<arrow::RecordBatch> hits = [&]() -> Result<arrow::RecordBatch> {
    if (entry->legacy || entry->graph) {
      TRY_ASSIGN(auto found, search_other_partition(id, *entry, part, prefilter, metrics));
      if (shared == nullptr) return found;
      CandidateHeap heap(static_cast<size_t>(found.num_rows()), shared);
      offer_hits(found, heap);
      return heap.finish();
    }
    CandidateHeap heap(std::min<uint64_t>(wanted, entry->storage->vector_count()), shared);
    TRY(search_flat_partition(id, *entry, part, prefilter, metrics, heap));
    return heap.finish();
  }();
  if (hits && shared != nullptr) shared->add(*hits);
  return hits;
}

Result<arrow::RecordBatch> IvfIndex::search_partitions(std::span<const uint32_t> ids,
                                                       std::span<const float> centroid_distances,
                                                       const VectorQuery& query,
                                                       IndexPrefilter& prefilter,
                                                       IndexSearchMetrics* metrics) const {
  TRY_ASSIGN(const uint64_t wanted, rows_wanted(query));
  TRY_ASSIGN(auto key, prepare_key(*query.key));
  TRY(prefilter.wait_for_ready());
  // The heap grows with what it is offered: a large k reserves nothing.
  CandidateHeap heap(wanted);
  std::shared_ptr<const std::vector<float>> pq_terms;
  for (size_t i = 0; i < ids.size(); ++i) {
    TRY_ASSIGN(auto entry, load_partition(ids[i], true, metrics));
    std::optional<float> dist_q_c = query.dist_q_c;
    if (i < centroid_distances.size()) dist_q_c = centroid_distances[i];
    PartitionQuery part{query, key, wanted, dist_q_c, &pq_terms};
    if (entry->legacy || entry->graph) {
      TRY_ASSIGN(auto hits, search_other_partition(ids[i], *entry, part, prefilter, metrics));
      offer_hits(hits, heap);
    } else {
      TRY(search_flat_partition(ids[i], *entry, part, prefilter, metrics, heap));
    }
  }
  return heap.finish_sorted();
}

Result<arrow::ArrayRef> IvfIndex::partition_key(size_t id, const PartitionQuery& part,
                                                std::optional<float>& dist_q_c) const {
  const StorageKind kind = storage_.kind();
  const bool residual =
      kind == StorageKind::kRq ||
      (kind == StorageKind::kPq &&
       (distance_type_ == DistanceType::kL2 || distance_type_ == DistanceType::kCosine));
  dist_q_c = part.dist_q_c;
  if (!residual) return part.key;
  if (!ivf_.centroids) {
    return fail(TorvoError::index("partition centroid " + std::to_string(id) + " does not exist"));
  }
  TRY_ASSIGN(const std::vector<float> centroid, centroid_floats(*ivf_.centroids, id));
  const std::span<const float> c(centroid);
  std::span<const float> q = primitive_values<float>(*part.key);
  if (q.size() != dimension_ || c.size() != dimension_) {
    return fail(TorvoError::index("a query of " + std::to_string(q.size()) +
                                  " values against a centroid of " + std::to_string(c.size())));
  }
  if (kind == StorageKind::kRq && !dist_q_c) {
    const DistanceType rank =
        distance_type_ == DistanceType::kCosine ? DistanceType::kL2 : distance_type_;
    TRY_ASSIGN(auto fn, linalg::distance_func<float>(rank));
    dist_q_c = fn(q, c);
  }
  std::vector<float> r(dimension_);
  for (size_t i = 0; i < dimension_; ++i) r[i] = q[i] - c[i];
  return arrow::ArrayRef(arrow::Float32Array::from_values(r));
}

namespace {

// What the search's prefilter (ready) lets through, less the slots a graph's storage keeps for
// rows compaction removed.
class LiveRowsPrefilter final : public IndexPrefilter {
 public:
  explicit LiveRowsPrefilter(const IndexPrefilter& inner) : inner_(inner) {}
  Result<void> wait_for_ready() override { return {}; }
  bool filters_nothing() const override { return false; }
  std::shared_ptr<const RowAddrMask> mask() const override {
    RowAddrMask out = *inner_.mask();
    // An allow list names live rows only.
    if (!out.is_allow_list()) out.rows().insert(FragReuseIndex::kRemovedRow);
    return std::make_shared<const RowAddrMask>(std::move(out));
  }
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const override {
    std::vector<uint64_t> out = inner_.selected_positions(row_ids);
    std::erase_if(out, [&](uint64_t p) { return row_ids[p] == FragReuseIndex::kRemovedRow; });
    return out;
  }

 private:
  const IndexPrefilter& inner_;
};

}  // namespace

Result<arrow::RecordBatch> IvfIndex::search_other_partition(size_t id, const IvfPartition& entry,
                                                            const PartitionQuery& part,
                                                            IndexPrefilter& prefilter,
                                                            IndexSearchMetrics* metrics) const {
  const VectorQuery& query = part.query;
  if (entry.legacy) {
    std::span<const float> q = primitive_values<float>(*part.key);
    std::vector<float> r(q.begin(), q.end());
    if (legacy_quantizer_->use_residual()) {
      TRY_ASSIGN(const std::vector<float> c, centroid_floats(*ivf_.centroids, id));
      if (c.size() != r.size()) {
        return fail(TorvoError::index("a query of " + std::to_string(r.size()) +
                                      " values against a centroid of " +
                                      std::to_string(c.size())));
      }
      for (size_t i = 0; i < r.size(); ++i) r[i] -= c[i];
    }
    uint64_t comparisons = 0;
    TRY_ASSIGN(auto hits, entry.legacy->search(r, query.k, query.refine_factor,
                                               query.lower_bound, query.upper_bound, prefilter,
                                               &comparisons));
    if (metrics) metrics->add_comparisons(comparisons);
    return hits;
  }
  std::optional<float> dist_q_c;
  TRY_ASSIGN(auto key, partition_key(id, part, dist_q_c));
  HnswQueryParams params;
  params.ef = query.ef.value_or(part.wanted + part.wanted / 2);
  params.lower_bound = query.lower_bound;
  params.upper_bound = query.upper_bound;
  if (entry.removed > 0) {
    LiveRowsPrefilter live(prefilter);
    return entry.graph->search(*key, static_cast<size_t>(part.wanted), params, *entry.storage,
                               &live);
  }
  return entry.graph->search(*key, static_cast<size_t>(part.wanted), params, *entry.storage,
                             &prefilter);
}

Result<void> IvfIndex::search_flat_partition(size_t id, const IvfPartition& entry,
                                             const PartitionQuery& part,
                                             IndexPrefilter& prefilter,
                                             IndexSearchMetrics* metrics,
                                             CandidateHeap& heap) const {
  const VectorQuery& query = part.query;
  const size_t wanted = static_cast<size_t>(part.wanted);
  uint64_t comparisons = 0;
  if (splits_pq_tables()) {
    const auto* pq = dynamic_cast<const ProductQuantizationStorage*>(entry.storage.get());
    const bool dot = distance_type_ == DistanceType::kDot;
    if (pq && pq->quantizer().splits_tables() && (dot || !entry.pq_centroid_terms.empty())) {
      const ProductQuantizer& quantizer = pq->quantizer();
      std::span<const float> q = primitive_values<float>(*part.key);
      std::shared_ptr<const std::vector<float>> query_terms;
      if (part.pq_terms && *part.pq_terms) query_terms = *part.pq_terms;
      if (!query_terms) {
        query_terms = query_tables_->get(q, [&]() -> std::vector<float> {
          if (!dot) return quantizer.query_terms(q);
          auto table = build_dot_distance_table<float>(list_values<float>(*quantizer.codebook),
                                                       quantizer.num_bits,
                                                       quantizer.num_sub_vectors, q);
          return table ? std::move(*table) : std::vector<float>{};
        });
        if (part.pq_terms) *part.pq_terms = query_terms;
      }
      float residual_norm = 0.0f;
      if (!dot) {
        const std::span<const float> c = centroid_row(*ivf_.centroids, id, dimension_);
        if (c.empty() || q.size() != c.size()) {
          return fail(TorvoError::index("a query of " + std::to_string(q.size()) +
                                        " values against a centroid of " +
                                        std::to_string(c.size())));
        }
        residual_norm = linalg::l2_distance(q, c);
      }
      const size_t size = quantizer.num_sub_vectors * 256;
      if (query_terms->size() != size ||
          (dot ? !entry.pq_centroid_terms.empty() : entry.pq_centroid_terms.size() != size)) {
        return fail(TorvoError::index("PQ storage: split tables of " +
                                      std::to_string(entry.pq_centroid_terms.size()) + " and " +
                                      std::to_string(query_terms->size()) + " entries, expected " +
                                      std::to_string(size)));
      }
      // Dot tables sum m terms of 1 - q.c: subtracting m - 1 gives 1 - q.x. Split L2 tables
      // leave out |q - c|^2: subtracting its negative adds it. Unit vectors' squared distance is
      // 2 (1 - cos).
      const float offset =
          dot ? static_cast<float>(quantizer.num_sub_vectors) - 1.0f : -residual_norm;
      const float scale = distance_type_ == DistanceType::kCosine ? 0.5f : 1.0f;
      split_pq_search_into(*pq, *query_terms, entry.pq_centroid_terms, offset, scale,
                           query.lower_bound, query.upper_bound, prefilter, &comparisons, heap);
      if (metrics) metrics->add_comparisons(comparisons);
      return {};
    }
  }
  std::optional<float> dist_q_c;
  TRY_ASSIGN(auto key, partition_key(id, part, dist_q_c));
  TRY_ASSIGN(auto eval, entry.storage->dist_calculator_for_query(*key, dist_q_c));
  flat_search_into(*entry.storage, *eval, wanted, query.lower_bound, query.upper_bound, prefilter,
                   &comparisons, heap);
  if (metrics) metrics->add_comparisons(comparisons);
  return {};
}

Result<arrow::RecordBatch> IvfIndex::partition_reader(size_t id, bool with_vector,
                                                      IndexSearchMetrics* metrics) const {
  TRY_ASSIGN(auto entry, load_partition(id, false, metrics));
  if (entry->legacy) return entry->legacy->to_batch(with_vector);
  // Under a fragment-reuse index the rows carry the row ids a search of the partition reports,
  // and the rows compaction removed are left out.
  const arrow::RecordBatch& rows = entry->rows;
  if (with_vector) return rows;
  auto column = rows.schema()->find_index(layout::kRowIdColumn);
  if (!column) return fail(TorvoError::arrow("Schema error: no field named _rowid"));
  return rows.project({*column});
}

Result<void> IvfIndex::prewarm() const {
  if (pq_only_) return {};  // nothing of a PQ index alone is read ahead of a search
  const size_t n = total_partitions();
  const size_t workers =
      std::max<size_t>(1, std::min<size_t>(io_parallelism_ == 0 ? n : io_parallelism_, n));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<TorvoError> error;
  auto run = [&] {
    while (!failed.load()) {
      const size_t id = next.fetch_add(1);
      if (id >= n) return;
      auto loaded = load_partition(id, true, nullptr);
      if (!loaded) {
        std::lock_guard lock(error_mutex);
        if (!error) error = loaded.error();
        failed = true;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  if (error) return fail(std::move(*error));
  return {};
}

Result<RoaringBitmap> IvfIndex::calculate_included_frags() const {
  RoaringBitmap out;
  if (pq_only_) return out;  // a PQ index alone holds no partition
  // Partitions of a graph are read through their stored rows as any other: the fragments they
  // cover do not depend on the sub-index.
  for (size_t p = 0; p < total_partitions(); ++p) {
    TRY_ASSIGN(auto entry, load_partition(p, false, nullptr));
    if (entry->legacy) {
      out |= entry->legacy->included_frags();
      continue;
    }
    if (entry->rows.num_rows() == 0) continue;
    const auto ids = entry->rows.column_by_name(layout::kRowIdColumn);
    const auto* values = ids ? ids->try_as<arrow::UInt64Array>() : nullptr;
    if (values == nullptr) {
      return fail(TorvoError::index("partition " + std::to_string(p) + " has no _rowid column"));
    }
    for (int64_t i = 0; i < values->length(); ++i) {
      out.add(static_cast<uint32_t>(values->value(i) >> 32));
    }
  }
  return out;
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
  for (size_t p = 0; p < total_partitions(); ++p) partitions.push_back({{"size", partition_size(p)}});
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
    const std::span<const uint8_t> bytes = as_bytes ? list_values<uint8_t>(rows)
                                                    : std::span<const uint8_t>();
    for (size_t p = 0; p < static_cast<size_t>(rows.length()); ++p) {
      Json row = Json::array();
      if (as_bytes) {
        if (bytes.size() < (p + 1) * width) {
          return fail(TorvoError::index("partition centroid " + std::to_string(p) +
                                        " does not exist"));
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
  Json sub = Json::object();
  for (const auto& text : sub_index_metadata_) {
    if (text.empty()) continue;
    try {
      Json doc = Json::parse(text);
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
