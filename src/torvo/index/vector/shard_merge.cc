/*
 * Merges the auxiliary files of several shards into one file in two passes. The first pass checks
 * the metadata of the shards one by one: the first shard fixes the distance, kind, partition count
 * and quantizer, and later ones must agree with it. The second pass writes rows partition by
 * partition and, within a partition, in shard order, which is what makes the offsets written at
 * the end correct. PQ rows take a separate path because their codes are laid out over a whole
 * partition. The output is opened while the first shard is checked, and its partition record and
 * index metadata are added after the last row.
 */
#include "torvo/index/vector/shard_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/arrow/compute/concat.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/json_reader.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reader.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/io/scheduler.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::index {
namespace {

namespace layout = ivf_layout;
using arrow::TypeId;
using linalg::DistanceType;
using Json = nlohmann::json;

// The index kinds a distributed build merges, by the number they are carried as.
enum class Kind : uint8_t { kIvfFlat, kIvfPq, kIvfSq, kIvfHnswFlat, kIvfHnswPq, kIvfHnswSq };
// Entries stand in the order of the Kind enumerators: detect_kind casts a position to a Kind and
// finish indexes with one. Position 4, for example, is kIvfHnswPq in both. Adding or moving a name
// in one place alone would label indexes with the wrong type.
constexpr std::array<std::string_view, 6> kKindNames = {
    layout::kIvfFlat,     layout::kIvfPq,     layout::kIvfSq,
    layout::kIvfHnswFlat, layout::kIvfHnswPq, layout::kIvfHnswSq};

// Decides which of the two copying paths run takes.
bool is_pq(Kind k) { return k == Kind::kIvfPq || k == Kind::kIvfHnswPq; }

// The largest number of rows handed to one write_batch call for a PQ partition. It sets the size
// of the batches, not the layout of the codes.
constexpr uint64_t kPqWriteSlice = 10'240;

// An unset variable reaches the parser as a null pointer, which yields the fallback.
uint64_t window_setting(const char* name, uint64_t fallback) {
  return parse_merge_setting(std::getenv(name), fallback);
}

// Read from the environment once per process; later changes to the variable have no effect. The
// row check and the PQ merge therefore use the same window, so the window named in an error is the
// one the merge would have read. The value is at least 1, which the division in check_shard_rows
// needs.
uint64_t partition_window() {
  static const uint64_t size = window_setting("TORVO_IVF_PQ_MERGE_PARTITION_WINDOW_SIZE", 512);
  return size;
}

// The comparison is made before the addition, so the sum cannot wrap: adding 5 to the maximum
// minus 3 gives the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Returns a copy of the value, or nullopt for an absent key. An empty value is still a value, so
// it reaches the parsers instead of being reported as missing.
std::optional<std::string> metadata_of(const arrow::Schema& schema, std::string_view key) {
  const auto& md = schema.metadata();
  auto it = md.find(std::string(key));
  if (it == md.end()) return std::nullopt;
  return it->second;
}

// The pointer refers into the schema's own field list and must not outlive it. The first field of
// that name is returned, or null when there is none.
const arrow::Field* field_named(const arrow::Schema& schema, std::string_view name) {
  for (const auto& f : schema.fields()) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

// The first element of the "storage_metadata" array when `parses` accepts it; the texts of
// the failures open with the storage's name.
Result<std::string> from_storage_list(const std::string& list_text, std::string_view missing,
                                      const std::function<bool(const std::string&)>& parses) {
  // Every element has to be a string although just the first is used: get<std::string> throws on a
  // number, and the handler below turns that into a parse error for the whole list.
  std::vector<std::string> list;
  if (auto checked = json::check_json_text(list_text); !checked) {
    return fail(
        TorvoError::index("Failed to parse storage metadata: " + checked.error().message()));
  }
  try {
    Json doc = Json::parse(list_text);
    if (!doc.is_array()) {
      return fail(TorvoError::index("Failed to parse storage metadata: expected a list of strings"));
    }
    for (const auto& item : doc) list.push_back(item.get<std::string>());
  } catch (const Json::exception& e) {
    return fail(TorvoError::index(std::string("Failed to parse storage metadata: ") + e.what()));
  }
  // An empty list and a first element that `parses` refuses give the same error, so the reason the
  // element was refused is not passed on.
  if (list.empty() || !parses(list.front())) return fail(TorvoError::index(std::string(missing)));
  return list.front();
}

// The quantizer's metadata text: its own key, else the storage list's first element when
// `parses` accepts it ("<what> metadata missing ..." otherwise).
Result<std::string> quantizer_text(const arrow::Schema& schema, std::string_view own_key,
                                   const std::optional<std::string>& list_text,
                                   const std::string& what,
                                   const std::function<bool(const std::string&)>& parses) {
  // Text under the quantizer's own key is returned without trying `parses`. If it is malformed,
  // the caller's own parse reports the details, whereas the list route reports it as missing.
  if (auto own = metadata_of(schema, own_key)) return *own;
  if (!list_text) return fail(TorvoError::index(what + " metadata missing"));
  return from_storage_list(*list_text, what + " metadata missing in storage metadata", parses);
}

// Read as the flat storage reads its record, so a key it does not list is skipped whatever it
// holds.
Result<uint64_t> flat_dim_of(const std::string& text) {
  // The record reader's own error is replaced by one fixed text, the one callers give for a list
  // without usable flat metadata.
  auto m = read_flat_metadata_record(text);
  if (!m) return fail(TorvoError::index("FLAT metadata missing in storage metadata"));
  return m->dim;
}

// Exact first, then within 1e-5 (as a float) value by value: half floats widened to floats,
// floats compared as floats, doubles as doubles. A NaN difference (NaN in both, say) does not
// count as one.
bool same_codebook(const arrow::FixedSizeListArray& a, const arrow::FixedSizeListArray& b) {
  // Shape and element type must match exactly: a Float32 codebook differs from a Float64 one even
  // when the numbers are equal.
  if (a.length() != b.length() || a.list_size() != b.list_size() ||
      a.value_type().id() != b.value_type().id()) {
    return false;
  }
  const size_t n = static_cast<size_t>(a.length()) * static_cast<size_t>(a.list_size());
  // The tag selects the element type to read and `widen` the type to compare in, so one body
  // serves the three float widths.
  auto compare = [&](auto tag, auto widen) {
    using T = decltype(tag);
    auto x = list_values<T>(a);
    auto y = list_values<T>(b);
    // An array with fewer values than its shape calls for counts as different; first(n) also
    // requires that many elements.
    if (x.size() < n || y.size() < n) return false;
    x = x.first(n);
    y = y.first(n);
    bool equal = true;
    for (size_t i = 0; i < n && equal; ++i) equal = widen(x[i]) == widen(y[i]);
    if (equal) return true;
    using W = decltype(widen(x[0]));
    // The tolerance is absolute, not relative to the size of the values: 0.5 against 0.500005
    // passes, 0.5 against 0.50002 does not.
    constexpr W kTolerance = static_cast<W>(1e-5f);
    for (size_t i = 0; i < n; ++i) {
      if (std::abs(widen(x[i]) - widen(y[i])) > kTolerance) return false;
    }
    return true;
  };
  switch (a.value_type().id()) {
    case TypeId::kFloat16: return compare(linalg::f16{}, [](linalg::f16 v) { return v.to_float(); });
    case TypeId::kFloat32: return compare(float{}, [](float v) { return v; });
    case TypeId::kFloat64: return compare(double{}, [](double v) { return v; });
    default: return false;
  }
}

// What the second pass needs to know about a checked shard. Offsets are row positions in the
// shard's file, taken as running sums of the lengths: lengths 3, 0, 5 give offsets 0, 3, 3 and a
// total of 8 rows.
struct ShardLayout {
  std::vector<uint32_t> lengths;
  std::vector<uint64_t> offsets;
  std::shared_ptr<const IndexFileReader> reader;
  uint64_t total_rows = 0;
  bool transposed = false;  // PQ codes stored column-major per partition
};

// Carries the facts shared by both passes. The optional members are filled by the first shard and
// not cleared afterwards, so an object is good for one call of run.
class ShardMerge {
 public:
  ShardMerge(std::shared_ptr<io::ObjectStore> store, io::ObjectPath output)
      : store_(std::move(store)), output_(std::move(output)) {}

  // No row is copied until all shards have passed add_shard. A failure in a later shard can still
  // come after the output writer was created, because the first shard opens it.
  Result<void> run(const std::vector<io::ObjectPath>& shards) {
    TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*store_));
    TRY_ASSIGN(scheduler_, io::ScanScheduler::make(store_, config));
    for (const auto& path : shards) TRY(add_shard(path));
    if (!writer_) return fail(TorvoError::index("Failed to initialize unified writer"));
    if (!partitions_) return fail(TorvoError::index("Missing IVF partition count"));
    if (!kind_) return fail(TorvoError::index("Unable to detect index type"));
    // Flat and SQ rows can be appended as they were read. PQ codes have to be gathered for the
    // whole partition before they can be laid out.
    if (is_pq(*kind_)) {
      TRY(merge_pq_partitions());
    } else {
      TRY(copy_partition_ranges());
    }
    return finish();
  }

 private:
  // Checks one shard against what the earlier ones established. The shard enters the totals and
  // the shard list only after its last check. The output takes the format version of the first
  // shard.
  Result<void> add_shard(const io::ObjectPath& path) {
    TRY_ASSIGN(auto reader, open_data_file(*scheduler_, path));
    const arrow::Schema& schema = *reader->schema();
    if (!version_) version_ = reader->file()->metadata()->version();

    auto distance_text = metadata_of(schema, layout::kDistanceTypeKey);
    if (!distance_text) {
      return fail(TorvoError::index("Missing " + std::string(layout::kDistanceTypeKey) + " in shard"));
    }
    auto parsed = linalg::parse_distance_type(*distance_text);
    if (!parsed) return fail(TorvoError(parsed.error()));
    // Distances are compared as parsed values, not as text.
    if (!distance_) {
      distance_ = *parsed;
    } else if (*distance_ != *parsed) {
      return fail(TorvoError::index("Distance type mismatch across shards"));
    }

    // The kind is detected from the first shard alone. Later shards are held to it by
    // check_storage, which fails when the metadata or column of that kind is absent.
    if (!kind_) TRY(detect_kind(path, schema));

    auto ivf_text = metadata_of(schema, layout::kIvfKey);
    if (!ivf_text) return fail(TorvoError::index("IVF meta missing"));
    auto number = parse_global_buffer_number(*ivf_text);
    if (!number) return fail(TorvoError::index("IVF index parse error"));
    TRY_ASSIGN(pb::Ivf record, read_ivf_record(*reader, *number));
    const size_t n = static_cast<size_t>(record.lengths_size());
    if (!partitions_) {
      partitions_ = n;
      accumulated_.assign(n, 0);
      // Centroids come from the first shard only. Their width becomes the expected dimension, so
      // even that shard's own storage is compared with it.
      if (record.has_centroids_tensor()) {
        TRY_ASSIGN(centroids_, fsl_from_tensor(record.centroids_tensor()));
        dimension_ = static_cast<uint64_t>(centroids_->list_size());
      }
    } else if (*partitions_ != n) {
      return fail(TorvoError::index("IVF partition count mismatch across shards"));
    }
    if (!kind_) return fail(TorvoError::index("Unable to detect index type"));

    ShardLayout shard;
    shard.lengths.assign(record.lengths().begin(), record.lengths().end());
    // Offsets are computed from the lengths, not taken from the record, which assumes rows stored
    // in partition order without gaps. check_shard_rows then compares the total with the file.
    uint64_t offset = 0;
    for (uint32_t len : shard.lengths) {
      shard.offsets.push_back(offset);
      offset = saturating_add(offset, uint64_t{len});
    }
    shard.total_rows = offset;
    // A merged length is 32-bit like each shard's: partitions that together hold more rows are
    // refused, never recorded with a clamped length that would hide rows.
    for (size_t p = 0; p < n; ++p) {
      // Subtracting from the maximum avoids a 32-bit wrap. With 4,000,000,000 rows gathered and
      // 300,000,000 more, the limit is 3,994,967,295, so the shard is refused; the message adds in
      // 64 bits and shows 4,300,000,000.
      if (accumulated_[p] > std::numeric_limits<uint32_t>::max() - shard.lengths[p]) {
        return fail(TorvoError::index("partition " + std::to_string(p) +
                                      " of the merged shards holds " +
                                      std::to_string(uint64_t{accumulated_[p]} + shard.lengths[p]) +
                                      " rows, more than a partition holds"));
      }
    }
    // Checked before the storage, whose first pass opens the output.
    TRY(check_shard_rows(shard, reader->num_rows()));
    // Besides checking, this call sets shard.transposed and, for the first shard, opens the
    // output. The reader is moved into the layout afterwards because the call still reads from it.
    TRY(check_storage(*reader, schema, shard));
    shard.reader = std::move(reader);
    // Cannot overflow, as the loop above has compared each sum with the 32-bit limit.
    for (size_t p = 0; p < n; ++p) accumulated_[p] += shard.lengths[p];
    shards_.push_back(std::move(shard));
    return {};
  }

  // The partitions are read window by window, each shard over its declared lengths: a shard
  // holding other rows than those lengths add up to fails in the window where the difference
  // shows (rows past the last partition would otherwise be dropped from the merged index
  // without a word).
  static Result<void> check_shard_rows(const ShardLayout& shard, uint64_t file_rows) {
    // Equal totals pass. Otherwise the error names the window of partitions in which the
    // difference shows.
    const uint64_t n = shard.lengths.size();
    if (shard.total_rows == file_rows) return {};
    // A model of no partitions has no window to name; its rows would all be dropped.
    if (n == 0) {
      return fail(TorvoError::index("Shard has " + std::to_string(file_rows) +
                                    " rows and an IVF model of no partitions"));
    }
    const uint64_t window = std::min<uint64_t>(partition_window(), n);
    auto named = [&](std::string_view what, uint64_t partition) {
      // Integer division rounds down to the start of the window: with 1000 partitions and a window
      // of 512, partition 700 gives [512, 1000).
      const uint64_t start = partition / window * window;
      return fail(TorvoError::index("Shard has " + std::string(what) +
                                    " rows than declared lengths in partition window [" +
                                    std::to_string(start) + ", " +
                                    std::to_string(std::min(n, start + window)) + ")"));
    };
    // Surplus rows lie behind the last partition, so the last window is named.
    if (shard.total_rows < file_rows) return named("more", n - 1);
    // Stops at the first partition that ends past the file's rows. For lengths 3, 4, 5 and a file
    // of 5 rows, partition 0 ends at 3 and fits, partition 1 ends at 7 and is named.
    uint64_t p = 0;
    while (p + 1 < n && shard.offsets[p] + shard.lengths[p] <= file_rows) ++p;
    return named("fewer", p);
  }

  // Prefers the type named by the index.idx beside the shard and falls back to the columns and
  // keys of the auxiliary file itself.
  Result<void> detect_kind(const io::ObjectPath& aux_path, const arrow::Schema& schema) {
    const io::ObjectPath index_path = aux_path.parent().child(layout::kIndexFile);
    // A failed existence check is treated like an absent file and leads to the fallback. A file
    // that is present but cannot be opened is an error.
    auto present = store_->exists(index_path);
    if (present && *present) {
      TRY_ASSIGN(auto index_reader, open_data_file(*scheduler_, index_path));
      if (auto text = metadata_of(*index_reader->schema(), layout::kIndexMetadataKey)) {
        TRY_ASSIGN(auto meta, parse_ivf_index_metadata(*text));
        auto it = std::find(kKindNames.begin(), kKindNames.end(), meta.type);
        if (it == kKindNames.end()) {
          return fail(TorvoError::index("Unsupported index type in shard index.idx: " + meta.type));
        }
        kind_ = static_cast<Kind>(it - kKindNames.begin());
        return {};
      }
    }
    // Either sign is enough, the code column or the quantizer's own metadata key. With neither PQ
    // nor SQ signs the shard is taken as flat, and for kIvfFlat check_storage then insists on a
    // flat column.
    const bool pq = field_named(schema, layout::kPqCodeColumn) != nullptr ||
                    metadata_of(schema, layout::kLegacyPqKey).has_value();
    const bool sq = field_named(schema, layout::kSqCodeColumn) != nullptr ||
                    metadata_of(schema, layout::kLegacySqKey).has_value();
    const bool hnsw = field_named(schema, "__vector_id") != nullptr ||
                      field_named(schema, "__pointer") != nullptr;
    if (pq && sq) {
      return fail(TorvoError::not_supported("Unsupported index type combination detected"));
    }
    if (hnsw) {
      kind_ = pq ? Kind::kIvfHnswPq : sq ? Kind::kIvfHnswSq : Kind::kIvfHnswFlat;
    } else {
      kind_ = pq ? Kind::kIvfPq : sq ? Kind::kIvfSq : Kind::kIvfFlat;
    }
    return {};
  }

  // The first dimension offered is kept and later ones must equal it. Centroids, when present,
  // have already set it.
  Result<void> offer_dimension(uint64_t dim) {
    if (!dimension_) {
      dimension_ = dim;
    } else if (*dimension_ != dim) {
      return fail(TorvoError::index("Dimension mismatch across shards"));
    }
    return {};
  }

  // Checks the storage description for the kind in kind_ and records what later shards are
  // compared with. kind_, distance_ and version_ must be set before the call, since opening the
  // output dereferences them.
  Result<void> check_storage(const IndexFileReader& reader, const arrow::Schema& schema,
                             ShardLayout& shard) {
    const auto list_text = metadata_of(schema, layout::kStorageMetadataKey);
    switch (*kind_) {
      case Kind::kIvfFlat:
      case Kind::kIvfHnswFlat: {
        const arrow::Field* flat = field_named(schema, layout::kFlatColumn);
        if (flat != nullptr) {
          const bool fsl = flat->type().id() == TypeId::kFixedSizeList;
          // A flat column that is not a FixedSizeList offers 0, which clashes with any other
          // dimension already known.
          TRY(offer_dimension(fsl ? static_cast<uint64_t>(flat->type().list_size()) : 0));
          if (fsl) {
            // Flat storage is read back as 32-bit floats, or bytes under hamming: a shard of
            // other vectors would merge into a file no load takes, and two kinds into one column
            // would mix their values.
            const arrow::DataType item = flat->type().value_type();
            if (item.id() != TypeId::kFloat32 && item.id() != TypeId::kUInt8) {
              return fail(TorvoError::index("Shard flat column holds " + item.to_string() +
                                            " vectors; flat storage holds Float32 or UInt8"));
            }
            if (!flat_item_) {
              flat_item_ = item;
            } else if (flat_item_->id() != item.id()) {
              return fail(TorvoError::index("Flat element type mismatch across shards"));
            }
          }
        } else if (*kind_ == Kind::kIvfFlat) {
          return fail(TorvoError::index("FLAT column missing"));
        } else if (!list_text) {
          return fail(TorvoError::index("FLAT column missing and no storage metadata"));
        } else {
          // Only kIvfHnswFlat gets here: without a flat column, the dimension comes from the
          // storage metadata list.
          TRY_ASSIGN(auto text, from_storage_list(*list_text, "FLAT metadata missing in storage metadata",
                                                  [](const std::string& t) { return flat_dim_of(t).has_value(); }));
          TRY_ASSIGN(uint64_t dim, flat_dim_of(text));
          TRY(offer_dimension(dim));
        }
        // Has to follow the checks above: the writer takes its column width from dimension_ and
        // its element type from flat_item_.
        if (!writer_) TRY(create_flat_writer());
        return {};
      }
      case Kind::kIvfSq:
      case Kind::kIvfHnswSq: {
        TRY_ASSIGN(std::string text,
                   quantizer_text(schema, layout::kLegacySqKey, list_text, "SQ",
                                  [](const std::string& t) { return parse_sq_metadata(t).has_value(); }));
        auto sq = parse_sq_metadata(text);
        if (!sq) return fail(TorvoError::index("SQ metadata parse error: " + sq.error().message()));
        TRY(offer_dimension(sq->dim));
        // Codes of other bounds would decode to other values under the first shard's.
        if (!first_sq_) {
          first_sq_ = *sq;
        } else if (first_sq_->num_bits != sq->num_bits ||
                   !(std::abs(first_sq_->lo - sq->lo) <= 1e-5) ||
                   !(std::abs(first_sq_->hi - sq->hi) <= 1e-5)) {
          // The bounds are tested with a negated <=, so a NaN bound counts as a mismatch. A plain
          // > comparison would be false for NaN and let the shard through.
          return fail(TorvoError::index("SQ bounds mismatch across shards"));
        }
        if (!writer_) TRY(create_sq_writer(text));
        return {};
      }
      case Kind::kIvfPq:
      case Kind::kIvfHnswPq: {
        TRY_ASSIGN(std::string text,
                   quantizer_text(schema, layout::kLegacyPqKey, list_text, "PQ",
                                  [](const std::string& t) { return parse_pq_metadata(t).has_value(); }));
        auto parsed = parse_pq_metadata(text);
        if (!parsed) {
          return fail(TorvoError::index("PQ metadata parse error: " + parsed.error().message()));
        }
        ProductQuantizationMetadata pq = std::move(*parsed);
        // The codebook is looked for in order: already parsed, inline tensor bytes, then the
        // shard's global buffer. A position beyond 32 bits leaves it unset, and the missing
        // codebook is reported further on.
        if (!pq.codebook && !pq.codebook_tensor.empty()) {
          TRY_ASSIGN(pq.codebook, pq.resolve_codebook());
        } else if (!pq.codebook && pq.codebook_position <= std::numeric_limits<uint32_t>::max()) {
          TRY_ASSIGN(auto bytes, reader.read_global_buffer(static_cast<uint32_t>(pq.codebook_position)));
          TRY_ASSIGN(auto tensor, decode_tensor(std::string_view(
                                      reinterpret_cast<const char*>(bytes->data()), bytes->size())));
          TRY_ASSIGN(pq.codebook, fsl_from_tensor(tensor));
        }
        TRY(offer_dimension(pq.dimension));
        // Shards may differ in code layout, so the flag is kept per shard and merge_pq_partitions
        // brings their codes to one form.
        shard.transposed = pq.transposed;
        if (first_pq_) {
          const auto& first = *first_pq_;
          // The shape is compared before the codebooks, so that the error can show both sets of
          // numbers.
          if (first.dimension != pq.dimension || first.num_sub_vectors != pq.num_sub_vectors ||
              first.nbits != pq.nbits) {
            return fail(TorvoError::index(
                std::string(*kind_ == Kind::kIvfHnswPq ? "Distributed PQ merge (HNSW_PQ)"
                                                       : "Distributed PQ merge") +
                ": structural mismatch across shards; first(dim=" + std::to_string(first.dimension) +
                ", m=" + std::to_string(first.num_sub_vectors) + ", nbits=" +
                std::to_string(first.nbits) + "), current(dim=" + std::to_string(pq.dimension) +
                ", m=" + std::to_string(pq.num_sub_vectors) + ", nbits=" +
                std::to_string(pq.nbits) + ")"));
          }
          if (!first.codebook) return fail(TorvoError::index("PQ codebook missing in first shard"));
          if (!pq.codebook) return fail(TorvoError::index("PQ codebook missing in shard"));
          // A PQ code is an index into its codebook. Codes made with another codebook would stand
          // for other vectors once stored under the first shard's.
          if (!same_codebook(*first.codebook, *pq.codebook)) {
            return fail(TorvoError::index("PQ codebook content mismatch across shards"));
          }
        } else {
          // Stored after the codebook was resolved, because later shards are compared with it.
          first_pq_ = pq;
        }
        if (!writer_) TRY(create_pq_writer(pq));
        return {};
      }
    }
    return fail(TorvoError::index("Unable to detect index type"));
  }

  // Creates the output with two columns, the row id and the given code column, in the format
  // version of the first shard.
  Result<void> open_writer(const arrow::Field& code_field) {
    auto schema = arrow::Schema::make(
        {arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true), code_field});
    TRY_ASSIGN(auto out, store_->create_writer(output_));
    TRY_ASSIGN(torvo::Schema engine_schema, torvo::Schema::try_from_arrow(*schema));
    file::FileWriterOptions options;
    options.format_version = *version_;
    TRY_ASSIGN(writer_, file::FileWriter::make(std::move(out), std::move(engine_schema), options));
    return {};
  }

  // Callers pass a vector dimension or a number of code bytes. The cast is there because Arrow
  // keeps a fixed list size as a signed 32-bit integer.
  static arrow::Field code_field(std::string_view name, arrow::DataType item, uint64_t size) {
    return arrow::Field(std::string(name),
                        arrow::DataType::fixed_size_list(
                            arrow::Field(std::string(layout::kCodeItemName), std::move(item), true),
                            static_cast<int32_t>(size)),
                        true);
  }

  // Writes the text as a one-element list, the form from_storage_list reads, and also under the
  // quantizer's own key when there is one. The flat kinds have no such key. The writer must be
  // open already.
  void write_storage_metadata(const std::string& text, std::optional<std::string_view> own_key) {
    writer_->add_schema_metadata(std::string(layout::kDistanceTypeKey),
                                 std::string(linalg::to_string(*distance_)));
    Json list = Json::array();
    list.push_back(text);
    writer_->add_schema_metadata(std::string(layout::kStorageMetadataKey), list.dump());
    if (own_key) writer_->add_schema_metadata(std::string(*own_key), text);
  }

  Result<void> create_flat_writer() {
    // Flat rows keep their element type: 32-bit floats, or bytes under hamming.
    TRY(open_writer(code_field(layout::kFlatColumn, flat_item_.value_or(arrow::DataType::float32()),
                               *dimension_)));
    nlohmann::ordered_json meta;
    meta[std::string(layout::kFlatDimMember)] = *dimension_;
    write_storage_metadata(meta.dump(), std::nullopt);
    return {};
  }

  Result<void> create_sq_writer(const std::string& text) {
    TRY_ASSIGN(auto sq, parse_sq_metadata(text));
    // The metadata text is generated anew from the parsed values, so the output has the same form
    // whichever key the shard kept it under.
    TRY(open_writer(code_field(layout::kSqCodeColumn, arrow::DataType::uint8(), sq.dim)));
    const std::string json = sq_metadata_json(sq);
    write_storage_metadata(json, layout::kLegacySqKey);
    return {};
  }

  Result<void> create_pq_writer(const ProductQuantizationMetadata& first) {
    // Two 4-bit codes share a byte: 16 sub-vectors take 8 bytes per row at 4 bits and 16 bytes at
    // 8 bits.
    const uint64_t code_bytes = first.nbits == 4 ? first.num_sub_vectors / 2 : first.num_sub_vectors;
    TRY(open_writer(code_field(layout::kPqCodeColumn, arrow::DataType::uint8(), code_bytes)));
    ProductQuantizationMetadata copy = first;
    if (!copy.codebook) return fail(TorvoError::index("PQ codebook missing"));
    // The codebook must be added before the metadata text is built, because the text records its
    // position. That position belongs to the output file and replaces the one from the shard.
    TRY_ASSIGN(std::string bytes, copy.codebook_buffer());
    TRY_ASSIGN(uint32_t position,
               writer_->add_global_buffer(std::span<const uint8_t>(
                   reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    copy.codebook_position = position;
    // The codebook is read from its global buffer; inline bytes would only repeat it.
    copy.codebook_tensor.clear();
    // The merge writes every partition's codes column-major.
    copy.transposed = true;
    write_storage_metadata(pq_metadata_json(copy), layout::kLegacyPqKey);
    return {};
  }

  // Partitions form the outer loop so that rows of one partition end up next to each other. Shards
  // with lengths {2, 1} and {3, 4} are written as 2, 3, 1 and 4 rows, giving merged lengths {5,
  // 5}.
  Result<void> copy_partition_ranges() {
    for (size_t p = 0; p < *partitions_; ++p) {
      for (const auto& shard : shards_) {
        const uint32_t len = shard.lengths[p];
        if (len == 0) continue;
        TRY_ASSIGN(auto batch, shard.reader->read_range(shard.offsets[p], shard.offsets[p] + len));
        TRY(writer_->write_batch(batch));
      }
    }
    return {};
  }

  // Codes of a partition read back from column-major to row after row.
  static Result<arrow::RecordBatch> row_major_codes(const arrow::RecordBatch& batch) {
    auto column = batch.column_by_name(layout::kPqCodeColumn);
    const auto* list = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
    // A batch without a list column of bytes is passed through unchanged; write_pq_partition
    // checks the column again and reports the problem.
    if (list == nullptr || list->value_type().id() != TypeId::kUInt8) return batch;
    const size_t n = static_cast<size_t>(list->length()), l = static_cast<size_t>(list->list_size());
    auto column_major = list_values<uint8_t>(*list);
    std::vector<uint8_t> rows(n * l);
    // Byte j of row i sits at j * n + i, where n is the row count, so the batch must be exactly
    // one whole partition of one shard. With 3 rows of 2 bytes, 1 2 3 4 5 6 becomes 1 4 2 5 3 6.
    for (size_t j = 0; j < l; ++j) {
      for (size_t i = 0; i < n; ++i) rows[i * l + j] = column_major[j * n + i];
    }
    TRY_ASSIGN(auto row_list, converted(fixed_size_list_from_values<uint8_t>(rows, static_cast<int32_t>(l))));
    return converted(torvo::arrow_ext::batch_replace_column_by_name(batch, layout::kPqCodeColumn, row_list));
  }

  Result<void> merge_pq_partitions() {
    const size_t n = *partitions_;
    // Clamped to the partition count, and kept at 1 or more so that the loop step is not zero.
    const size_t window = static_cast<size_t>(std::min<uint64_t>(partition_window(), n == 0 ? 1 : n));
    // With 1200 partitions and a window of 512 the passes cover [0, 512), [512, 1024) and [1024,
    // 1200).
    for (size_t first = 0; first < n; first += window) {
      const size_t last = std::min(n, first + window);
      // Per partition of the window, its batches of every shard in shard order. Windows and
      // shards are read one after the other, with no windows read ahead: the shards' row
      // counts were checked against their lengths up front, and memory stays at one window
      // (so no prefetch window count is read from the environment).
      std::vector<std::vector<arrow::RecordBatch>> gathered(last - first);
      for (const auto& shard : shards_) {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        // Runs parallel to ranges: owners[i] is the slot in the window that ranges[i] belongs to.
        // Empty partitions are skipped, so a batch's position alone does not tell its partition.
        std::vector<size_t> owners;
        for (size_t p = first; p < last; ++p) {
          if (shard.lengths[p] == 0) continue;
          ranges.emplace_back(shard.offsets[p], shard.offsets[p] + shard.lengths[p]);
          owners.push_back(p - first);
        }
        if (ranges.empty()) continue;
        TRY_ASSIGN(auto batches, shard.reader->read_ranges(ranges));
        for (size_t i = 0; i < batches.size(); ++i) {
          if (shard.transposed) {
            // Done before the batches are joined: column-major pieces placed end to end are not
            // column-major over the joined rows.
            TRY_ASSIGN(batches[i], row_major_codes(batches[i]));
          }
          gathered[owners[i]].push_back(std::move(batches[i]));
        }
      }
      // Written in ascending partition order, which the offsets computed in finish rely on.
      for (size_t p = first; p < last; ++p) TRY(write_pq_partition(p, gathered[p - first]));
    }
    return {};
  }

  Result<void> write_pq_partition(size_t p, const std::vector<arrow::RecordBatch>& batches) {
    // An empty partition writes nothing; its zero length still goes into the partition record.
    if (accumulated_[p] == 0) return {};
    if (batches.empty()) {
      return fail(TorvoError::index("No merged batches found for non-empty partition " + std::to_string(p)));
    }
    // Joins the shards' pieces under the schema of the first batch, so that the layout step below
    // sees the full row count.
    TRY_ASSIGN(auto batch, converted(arrow::compute::concat_batches(batches.front().schema(), batches)));
    if (batch.num_rows() == 0) return {};
    const std::string code_name(layout::kPqCodeColumn);
    auto column = batch.column_by_name(code_name);
    if (!column) {
      return fail(TorvoError::index("PQ column " + code_name + " missing in auxiliary shard"));
    }
    const auto* list = column->try_as<arrow::FixedSizeListArray>();
    if (list == nullptr) {
      return fail(TorvoError::index("PQ column " + code_name +
                                    " is not a FixedSizeList in auxiliary shard, got " +
                                    column->type().to_string()));
    }
    // Checked before the transposition, which reads the values as bytes and needs a positive code
    // width.
    if (list->value_type().id() != TypeId::kUInt8 || list->list_size() <= 0) {
      return fail(TorvoError::index("PQ column " + code_name + " must hold lists of bytes, got " +
                                    column->type().to_string()));
    }
    // The reverse of row_major_codes, now over the merged row count. The reader needs that same
    // count to find a byte, so the recorded partition length must match the rows written here.
    TRY_ASSIGN(auto laid, converted(fixed_size_list_from_values<uint8_t>(transpose_codes(*list),
                                                                         list->list_size())));
    TRY_ASSIGN(batch, converted(torvo::arrow_ext::batch_replace_column_by_name(batch, code_name, laid)));
    // The codes now run byte by byte over the whole partition: the partition is written whole,
    // and slices of it never stand alone.
    const uint64_t rows = static_cast<uint64_t>(batch.num_rows());
    // 25,000 rows go out as batches of 10,240, 10,240 and 4,520.
    for (uint64_t start = 0; start < rows; start += kPqWriteSlice) {
      const uint64_t len = std::min(kPqWriteSlice, rows - start);
      TRY(writer_->write_batch(batch.slice(static_cast<int64_t>(start), static_cast<int64_t>(len))));
    }
    return {};
  }

  // Describes the rows already written, so it must run after the copying pass. Offsets are running
  // sums of the merged lengths: {5, 5} gives {0, 5}.
  Result<void> finish() {
    if (!writer_) return fail(TorvoError::index("Failed to initialize unified writer"));
    IvfModel model;
    model.centroids = centroids_;
    model.lengths = accumulated_;
    uint64_t offset = 0;
    for (uint32_t len : accumulated_) {
      model.offsets.push_back(offset);
      offset += len;
    }
    if (!distance_) return fail(TorvoError::index("Distance type missing"));
    TRY_ASSIGN(pb::Ivf record, model.to_pb());
    const std::string bytes = record.SerializeAsString();
    // The record's position is known only once the buffer has been added, and the metadata refers
    // to it by that number. merge_segment_plan reads both entries back to build the root index.
    TRY_ASSIGN(uint32_t position,
               writer_->add_global_buffer(std::span<const uint8_t>(
                   reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    writer_->add_schema_metadata(std::string(layout::kIvfKey), std::to_string(position));
    writer_->add_schema_metadata(
        std::string(layout::kIndexMetadataKey),
        layout::index_metadata_json(kKindNames[static_cast<size_t>(*kind_)],
                                linalg::to_string(*distance_)));
    // Comes last, after the buffers and metadata have been handed to the writer.
    TRY(writer_->finish());
    return {};
  }

  std::shared_ptr<io::ObjectStore> store_;
  io::ObjectPath output_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  std::optional<DistanceType> distance_;
  std::optional<Kind> kind_;
  std::optional<encoding::TorvoFileVersion> version_;
  std::optional<size_t> partitions_;
  // Set from the first shard's centroids when it has them, otherwise from its storage.
  std::optional<uint64_t> dimension_;
  std::optional<arrow::DataType> flat_item_;
  std::optional<ProductQuantizationMetadata> first_pq_;
  std::optional<ScalarQuantizer> first_sq_;
  // Stays null when the first shard's record holds no centroids, and the merged record then has
  // none either.
  std::shared_ptr<const arrow::FixedSizeListArray> centroids_;
  // Rows per partition summed over the accepted shards; these become the lengths of the merged
  // partitions.
  std::vector<uint32_t> accumulated_;
  // In the order given to run, which is the order of the shards' rows within a merged partition.
  std::vector<ShardLayout> shards_;
  // Null until the first shard's storage has been checked; the check_storage branches use this to
  // open the output once.
  std::unique_ptr<file::FileWriter> writer_;
};

}  // namespace

// A failure to open is reported as an IO error whatever its original kind, so callers that accept
// a missing file ask the store for its existence first.
Result<std::shared_ptr<const IndexFileReader>> open_data_file(io::ScanScheduler& scheduler,
                                                              const io::ObjectPath& path) {
  io::CachedFileSize size;
  auto file = scheduler.open_file(path, size);
  if (!file) return fail(TorvoError::io(file.error().to_string()));
  TRY_ASSIGN(auto reader, file::FileReader::open(*file, std::nullopt, TorvoCache::disabled()));
  return std::make_shared<const IndexFileReader>(std::move(reader), path.as_str());
}

// Decodes the partition record held in a global buffer. The number comes from the text under
// layout::kIvfKey, through parse_global_buffer_number.
Result<pb::Ivf> read_ivf_record(const IndexFileReader& reader, uint32_t number) {
  TRY_ASSIGN(auto buffer, reader.read_global_buffer(number));
  // A known field of another wire type would be dropped by the parse: refused first.
  TRY(encoding::check_wire(std::span<const uint8_t>(buffer->data(), buffer->size()),
                           *pb::Ivf::descriptor()));
  pb::Ivf record;
  if (!record.ParseFromArray(buffer->data(), static_cast<int>(buffer->size()))) {
    return fail(TorvoError::io("failed to decode the Ivf record of global buffer " +
                               std::to_string(number) + " of " + reader.path()));
  }
  return record;
}

// Accepts decimal digits with one optional leading plus: "+7" and "007" give 7, while "", "+",
// "-1" and " 7" give nullopt.
std::optional<uint32_t> parse_global_buffer_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value far from overflow, however long the text is.
    // 4294967295 is the largest number accepted.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Takes the same form of number as above but up to 64 bits, and answers bad input with the
// fallback instead of failing. Zero is raised to 1, because the result is used as a step and a
// divisor.
uint64_t parse_merge_setting(const char* text, uint64_t fallback) {
  if (text == nullptr) return fallback;
  if (*text == '+') ++text;
  if (*text == '\0') return fallback;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return fallback;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Tested before multiplying, so the value cannot wrap. For 18446744073709551616 the last digit
    // finds 1844674407370955161 above the limit of 1844674407370955160, and the fallback is
    // returned.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return std::max<uint64_t>(value, 1);
}

// The order of the files matters: the first sets the reference for the others and supplies the
// centroids. An empty list is refused before any output is created.
Result<void> merge_shard_auxiliary_files(const std::shared_ptr<io::ObjectStore>& store,
                                         const std::vector<io::ObjectPath>& shard_auxiliary_files,
                                         const io::ObjectPath& target_dir) {
  if (shard_auxiliary_files.empty()) {
    return fail(TorvoError::index("No partial auxiliary files were selected for merge"));
  }
  ShardMerge merge(store, target_dir.child(layout::kAuxiliaryFile));
  return merge.run(shard_auxiliary_files);
}

}  // namespace torvo::index
