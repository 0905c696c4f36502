// The index operations of NativeTable.
#include "torvodb/table_indices.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <thread>

#include "platform/base/ascii.h"
#include "torvo/core/field_path.h"
#include "torvo/core/json_reader.h"
#include "torvo/core/schema.h"
#include "torvo/core/utf8.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/statistics.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/table/transaction.h"
#include "torvodb/table.h"

namespace torvodb {

// These names go into the refusal text of engine_request, as in "A BTree index cannot be created
// on the field". Auto has no name because that function words its failure differently. The switch
// has no default, so a compiler that warns about unhandled enumerators can point out a new kind;
// the last return covers values outside the enum.
std::string_view index_kind_display(IndexKind::Kind kind) {
  using K = IndexKind::Kind;
  switch (kind) {
    case K::kAuto:
      return "";
    case K::kBTree:
      return "BTree";
    case K::kBitmap:
      return "Bitmap";
    case K::kLabelList:
      return "LabelList";
    case K::kFTS:
      return "FTS";
    case K::kIvfFlat:
      return "IVF Flat";
    case K::kIvfPq:
      return "IVF PQ";
    case K::kIvfSq:
      return "IVF SQ";
    case K::kIvfRq:
      return "IVF RQ";
    case K::kIvfHnswPq:
      return "IVF HNSW PQ";
    case K::kIvfHnswSq:
      return "IVF HNSW SQ";
  }
  return "";
}

// "btree" and "BTree" both become "BTREE" and match. Underscores are kept, so a kind spelled both
// ways needs two rows: "LabelList" becomes "LABELLIST", while "label_list" becomes "LABEL_LIST".
// The error quotes the caller's text, not the upper-cased copy. list_indices depends on this
// lookup and leaves out an index whose type name is not in the map.
Result<IndexType> index_type_from_name(std::string_view text) {
  // Upper-cased as ASCII: the type texts come from the engine's own index statistics, which are
  // ASCII throughout, so no letter that upper-cases to an ASCII one elsewhere ever reaches this.
  // Beside the ten classic kinds, the engine's n-gram, zone-map, bloom-filter and IVF_HNSW_FLAT
  // indexes are named too: a table holding one lists it rather than hiding it.
  std::string upper(text);
  for (char& c : upper) c = base::ascii_upper(c);
  static const std::map<std::string, IndexType, std::less<>> kNames = {
      {"IVF_FLAT", IndexType::kIvfFlat},
      {"IVF_SQ", IndexType::kIvfSq},
      {"IVF_PQ", IndexType::kIvfPq},
      {"IVF_RQ", IndexType::kIvfRq},
      {"IVF_HNSW_PQ", IndexType::kIvfHnswPq},
      {"IVF_HNSW_SQ", IndexType::kIvfHnswSq},
      {"BTREE", IndexType::kBTree},
      {"BITMAP", IndexType::kBitmap},
      {"LABEL_LIST", IndexType::kLabelList},
      {"LABELLIST", IndexType::kLabelList},
      {"FTS", IndexType::kFTS},
      {"INVERTED", IndexType::kFTS},
      {"NGRAM", IndexType::kNGram},
      {"ZONEMAP", IndexType::kZoneMap},
      {"ZONE_MAP", IndexType::kZoneMap},
      {"BLOOMFILTER", IndexType::kBloomFilter},
      {"BLOOM_FILTER", IndexType::kBloomFilter},
      {"IVF_HNSW_FLAT", IndexType::kIvfHnswFlat},
  };
  auto it = kNames.find(upper);
  if (it == kNames.end()) {
    return fail(
        Error::invalid_input(fmt::format("the input value {} is not a valid IndexType", text)));
  }
  return it->second;
}

namespace {

// ---- the statistics text ----

// Beyond the kinds a table creates, the names of the zone-map, bloom-filter and flat-graph
// indexes the engine builds on the same dataset are read too: their statistics name them, and
// refusing the names would fail the listing of every table that holds one.
std::optional<IndexType> table_index_type(std::string_view name) {
  // Matching is exact here, unlike in index_type_from_name, so every accepted spelling needs its
  // own row and "btree" finds nothing. The std::less<> comparator lets find take the string_view
  // without building a std::string.
  static const std::map<std::string, IndexType, std::less<>> kNames = {
      {"IVF_FLAT", IndexType::kIvfFlat},
      {"IvfFlat", IndexType::kIvfFlat},
      {"IVF_SQ", IndexType::kIvfSq},
      {"IvfSq", IndexType::kIvfSq},
      {"IVF_PQ", IndexType::kIvfPq},
      {"IvfPq", IndexType::kIvfPq},
      {"IVF_RQ", IndexType::kIvfRq},
      {"IvfRq", IndexType::kIvfRq},
      {"IVF_HNSW_PQ", IndexType::kIvfHnswPq},
      {"IvfHnswPq", IndexType::kIvfHnswPq},
      {"IVF_HNSW_SQ", IndexType::kIvfHnswSq},
      {"IvfHnswSq", IndexType::kIvfHnswSq},
      {"BTREE", IndexType::kBTree},
      {"BTree", IndexType::kBTree},
      {"BITMAP", IndexType::kBitmap},
      {"Bitmap", IndexType::kBitmap},
      {"LABEL_LIST", IndexType::kLabelList},
      {"LabelList", IndexType::kLabelList},
      {"FTS", IndexType::kFTS},
      {"INVERTED", IndexType::kFTS},
      {"Inverted", IndexType::kFTS},
      {"NGRAM", IndexType::kNGram},
      {"NGram", IndexType::kNGram},
      {"ZONEMAP", IndexType::kZoneMap},
      {"ZoneMap", IndexType::kZoneMap},
      {"BLOOMFILTER", IndexType::kBloomFilter},
      {"BloomFilter", IndexType::kBloomFilter},
      {"IVF_HNSW_FLAT", IndexType::kIvfHnswFlat},
      {"IvfHnswFlat", IndexType::kIvfHnswFlat},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// Only the lower-case names match: "L2" gives nullopt, which read_entry turns into an error.
std::optional<DistanceType> distance_type(std::string_view name) {
  if (name == "l2") return DistanceType::kL2;
  if (name == "cosine") return DistanceType::kCosine;
  if (name == "dot") return DistanceType::kDot;
  if (name == "hamming") return DistanceType::kHamming;
  return std::nullopt;
}

// Any member may be absent. What that means is decided in parse_index_statistics: a missing type
// may be supplied by the enclosing object, and a missing loss in an older delta counts as zero.
struct StatsEntry {
  std::optional<DistanceType> metric_type;
  std::optional<IndexType> index_type;
  std::optional<double> loss;
};

// The zeros are only starting values, since read_stats refuses text that leaves out either row
// count. The two optional members may be absent in the object form.
struct StatsObject {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  std::vector<StatsEntry> indices;
  std::optional<IndexType> index_type;
  std::optional<uint32_t> num_indices;
};

using torvo::json::FieldKind;
using torvo::json::FieldValue;
using torvo::json::JsonReader;

// Keeps two cases apart: no value gives an empty optional and no error, while a name that
// table_index_type does not know fails the whole read.
torvo::Result<std::optional<IndexType>> index_type_of(const JsonReader& r, const FieldValue& v) {
  if (!v) return std::optional<IndexType>();
  const auto& name = std::get<std::string>(*v);
  auto type = table_index_type(name);
  if (!type) return std::unexpected(r.error(fmt::format("unknown index type \"{}\"", name)));
  return type;
}

// One delta's entry: an object of its three members (others skipped), or an array of the three.
torvo::Result<StatsEntry> read_entry(JsonReader& r) {
  // The order of this list fixes the positions read below: v[0] is the metric, v[1] the index type
  // and v[2] the loss.
  static const torvo::json::StructSpec spec{"struct IndexMetadata",
                                            {{"metric_type", FieldKind::kString, true},
                                             {"index_type", FieldKind::kString, true},
                                             {"loss", FieldKind::kF64, true}},
                                            3};
  TRY_ASSIGN(auto v, torvo::json::read_record(r, spec));
  StatsEntry out;
  if (v[0]) {
    const auto& name = std::get<std::string>(*v[0]);
    out.metric_type = distance_type(name);
    if (!out.metric_type) {
      return std::unexpected(r.error(fmt::format("unknown metric type \"{}\"", name)));
    }
  }
  TRY_ASSIGN(out.index_type, index_type_of(r, v[1]));
  if (v[2]) out.loss = std::get<double>(*v[2]);
  return out;
}

// An empty array is accepted and gives an empty vector; it is parse_index_statistics that refuses
// statistics without entries. Any value other than an array, null included, is a type error.
torvo::Result<std::vector<StatsEntry>> read_entries(JsonReader& r) {
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  if (r.peek() != '[') {
    TRY_ASSIGN(std::string what, r.describe_value());
    return std::unexpected(r.error(fmt::format("invalid type: {}, expected a sequence", what)));
  }
  std::vector<StatsEntry> out;
  TRY(r.read_elements([&](size_t) -> torvo::Result<void> {
    TRY_ASSIGN(StatsEntry entry, read_entry(r));
    out.push_back(std::move(entry));
    return {};
  }));
  return out;
}

// The members of the statistics object, in declaration order: the array form holds them all
// in this order.
constexpr std::array<std::string_view, 5> kStatsMembers = {
    "num_indexed_rows", "num_unindexed_rows", "indices", "index_type", "num_indices"};

// The member number is a position in kStatsMembers, so the cases have to change together with that
// array. The field specs carry no names because the caller has already matched the key or the
// position, and only the value is left to read.
torvo::Result<void> read_stats_member(JsonReader& r, size_t member, StatsObject& out) {
  static const torvo::json::FieldSpec kRows{"", FieldKind::kU64, false};
  static const torvo::json::FieldSpec kType{"", FieldKind::kString, true};
  static const torvo::json::FieldSpec kCount{"", FieldKind::kU32, true};
  switch (member) {
    case 0:
    case 1: {
      TRY_ASSIGN(FieldValue v, torvo::json::read_field(r, kRows));
      const uint64_t* rows = v ? std::get_if<uint64_t>(&*v) : nullptr;
      (member == 0 ? out.num_indexed_rows : out.num_unindexed_rows) = rows ? *rows : 0;
      return {};
    }
    case 2: {
      TRY_ASSIGN(out.indices, read_entries(r));
      return {};
    }
    case 3: {
      TRY_ASSIGN(FieldValue v, torvo::json::read_field(r, kType));
      TRY_ASSIGN(out.index_type, index_type_of(r, v));
      return {};
    }
    default: {
      TRY_ASSIGN(FieldValue v, torvo::json::read_field(r, kCount));
      // The number comes out of the variant as uint64_t although it was asked for as kU32, hence
      // the cast. When there is none, num_indices stays empty.
      if (const uint64_t* count = v ? std::get_if<uint64_t>(&*v) : nullptr) {
        out.num_indices = static_cast<uint32_t>(*count);
      }
      return {};
    }
  }
}

// The statistics text: an object naming its members (others are skipped with their values,
// whatever they hold; a member named twice is refused), or an array of the five in order.
torvo::Result<StatsObject> read_stats(std::string_view text) {
  JsonReader r(text);
  StatsObject out;
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  const char c = r.peek();
  if (c == '[') {
    // Counts the elements read, so that a short array can be told from a full one: [10,0,[]] stops
    // at 3 and is refused with "invalid length 3".
    size_t count = 0;
    TRY(r.read_elements([&](size_t i) -> torvo::Result<void> {
      if (i == kStatsMembers.size()) return std::unexpected(r.error("trailing characters"));
      TRY(read_stats_member(r, i, out));
      count = i + 1;
      return {};
    }));
    if (count < kStatsMembers.size()) {
      return std::unexpected(r.error(fmt::format(
          "invalid length {}, expected struct IndexStatisticsImpl with 5 elements", count)));
    }
  } else if (c == '{') {
    std::array<bool, kStatsMembers.size()> seen{};
    // The callback is given the key alone and has to consume the rest of the member: skip_member
    // does so for unknown keys, colon and read_stats_member for known ones.
    TRY(r.read_members([&](std::string key) -> torvo::Result<void> {
      const auto at = std::find(kStatsMembers.begin(), kStatsMembers.end(), key);
      if (at == kStatsMembers.end()) return r.skip_member();
      const auto member = static_cast<size_t>(at - kStatsMembers.begin());
      // A repeated member is refused as soon as it is read, before its value.
      if (seen[member]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
      seen[member] = true;
      TRY(r.colon());
      return read_stats_member(r, member, out);
    }));
    // Only the first three members are required in an object. The other two, index_type and
    // num_indices, may be left out, so reordering kStatsMembers would change which ones are
    // mandatory.
    for (size_t i = 0; i < 3; ++i) {
      if (!seen[i]) {
        return std::unexpected(r.error(fmt::format("missing field `{}`", kStatsMembers[i])));
      }
    }
  } else {
    TRY_ASSIGN(std::string what, r.describe_value());
    return std::unexpected(
        r.error(fmt::format("invalid type: {}, expected struct IndexStatisticsImpl", what)));
  }
  TRY(r.expect_end());
  return out;
}

}  // namespace

// Turns the statistics text into one summary for the whole index. Row counts and the number of
// indices come from the outer object, while the distance type comes from the last entry, which
// stands for the newest delta. Text that cannot be read, has no entries or names no type is
// refused as invalid input.
Result<IndexStatistics> parse_index_statistics(std::string_view text) {
  auto fail_read = [](const std::string& why) {
    return fail(Error::invalid_input("error deserializing index statistics: " + why));
  };
  auto read = read_stats(text);
  if (!read) return fail_read(read.error().message());
  const StatsObject& stats = *read;
  // Has to come before back(), which is undefined on an empty vector.
  if (stats.indices.empty()) return fail(Error::invalid_input("index statistics is empty"));
  const StatsEntry& last = stats.indices.back();
  // The outer object's type wins; the newest delta's type is used only when the outer one is
  // absent.
  const auto type = stats.index_type ? stats.index_type : last.index_type;
  if (!type) return fail(Error::invalid_input("index statistics was missing index type"));
  IndexStatistics out;
  out.num_indexed_rows = stats.num_indexed_rows;
  out.num_unindexed_rows = stats.num_unindexed_rows;
  out.index_type = *type;
  out.distance_type = last.metric_type;
  out.num_indices = stats.num_indices;
  // Without a loss on the newest delta there is no total at all, even if older ones have theirs.
  // With losses 0.5, none and 0.25, older becomes 0.5 + 0 and the result is 0.25 + 0.5 = 0.75.
  if (last.loss) {
    // The newest delta's loss plus the sum of the older ones, that sum taken from the first: a
    // floating-point sum depends on the order of its terms, so the order is part of the answer.
    double older = 0.0;
    for (size_t i = 0; i + 1 < stats.indices.size(); ++i) {
      older += stats.indices[i].loss.value_or(0.0);
    }
    out.loss = *last.loss + older;
  }
  return out;
}

// Writes a duration in the largest unit that gives a whole part of at least one, without trailing
// zeros: 1,500 ns is "1.5µs" and 7,200 seconds is "7200s". wait_for_index uses it in its messages.
std::string short_duration_text(std::chrono::nanoseconds duration) {
  // A negative duration is raised to zero before the cast, which would otherwise turn it into a
  // huge unsigned number; it prints as "0ns".
  const uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  auto form = [](uint64_t whole, uint64_t fraction, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
      // The fraction is padded with leading zeros to the unit's full width before the trailing
      // ones are dropped. 1,050,000 ns has the remainder 50,000, which becomes "050000" and then
      // "05", giving "1.05ms"; unpadded it would read "1.5ms".
      std::string f = fmt::format("{:0{}}", fraction, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + std::string(unit);
  };
  if (ns >= 1'000'000'000) return form(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return form(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return form(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

namespace {

// ---- field types a kind accepts ----

using arrow::TypeId;

// Any number of plain list layers is peeled off first, so a list of fixed-size float vectors
// counts as a vector column just like a single vector per row. Large lists are not peeled. What is
// left has to be a fixed-size list of a float type or of unsigned bytes.
bool is_vector_column(const arrow::DataType& type) {
  const arrow::DataType* t = &type;
  while (t->id() == TypeId::kList) t = &t->value_type();
  if (t->id() != TypeId::kFixedSizeList) return false;
  const auto item = t->value_type().id();
  return item == TypeId::kFloat16 || item == TypeId::kFloat32 || item == TypeId::kFloat64 ||
         item == TypeId::kUInt8;
}

// Used both to check an explicit BTree request and to decide whether Auto may fall back to one. Of
// the string types only Utf8 is taken; LargeUtf8 is refused here, though bitmap_type accepts it.
bool btree_type(const arrow::DataType& type) {
  if (type.is_numeric()) return true;
  switch (type.id()) {
    case TypeId::kBoolean:
    case TypeId::kTimestamp:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kFixedSizeBinary:
    case TypeId::kUtf8:
      return true;
    default:
      return false;
  }
}

// Narrower than btree_type for numbers, since floats are left out, but wider for text and bytes.
// label_list_type applies the same rule to list items, so a change here also changes which lists
// it accepts.
bool bitmap_type(const arrow::DataType& type) {
  if (type.is_integer()) return true;
  switch (type.id()) {
    case TypeId::kBoolean:
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
      return true;
    default:
      return false;
  }
}

// The type id is tested first because value_type is meaningful only for a list. A fixed-size list
// of unsigned bytes passes both this and is_vector_column, so the kind requested decides which
// index it gets.
bool label_list_type(const arrow::DataType& type) {
  return (type.id() == TypeId::kList || type.id() == TypeId::kFixedSizeList) &&
         bitmap_type(type.value_type());
}

bool text_type(const arrow::DataType& type) {
  return type.id() == TypeId::kUtf8 || type.id() == TypeId::kLargeUtf8;
}

// Takes a text column or a list of text. Large lists are accepted here and fixed-size lists are
// not, the reverse of label_list_type.
bool fts_type(const arrow::DataType& type) {
  return text_type(type) || ((type.id() == TypeId::kList || type.id() == TypeId::kLargeList) &&
                             text_type(type.value_type()));
}

torvo::linalg::DistanceType engine_distance(DistanceType type) {
  switch (type) {
    case DistanceType::kCosine:
      return torvo::linalg::DistanceType::kCosine;
    case DistanceType::kDot:
      return torvo::linalg::DistanceType::kDot;
    case DistanceType::kHamming:
      return torvo::linalg::DistanceType::kHamming;
    // L2 leaves the switch and shares the final return with any value outside the enum.
    case DistanceType::kL2:
      break;
  }
  return torvo::linalg::DistanceType::kL2;
}

torvo::index::IvfBuildParams ivf_stage(const VectorIndexOptions& o) {
  torvo::index::IvfBuildParams ivf;
  ivf.num_partitions = o.num_partitions;
  // A requested partition count takes precedence: the target size is passed on only when no count
  // was given.
  if (!o.num_partitions) ivf.target_partition_size = o.target_partition_size;
  ivf.max_iters = o.max_iterations;
  ivf.sample_rate = o.sample_rate;
  return ivf;
}

// Sub-vectors of d dimensions when none are asked for: 16 or 8 dimensions each where they
// divide d, else one; 4-bit codes pack two to a byte, so an odd derived count is raised.
size_t derived_sub_vectors(size_t dimension, std::optional<uint32_t> num_bits) {
  // 1536 dimensions give 1536 / 16 = 96 sub-vectors. 24 is not a multiple of 16 but is one of 8,
  // so it gives 3, raised to 4 with 4-bit codes. 100 fits neither and gives 1, or 2 with 4-bit
  // codes.
  size_t count = dimension % 16 == 0 ? dimension / 16 : dimension % 8 == 0 ? dimension / 8 : 1;
  if (num_bits == 4u && count % 2 == 1) ++count;
  return count;
}

// The column type matters only when the request names no sub-vector count, as the count is then
// derived from the vector's dimension. max_iters is a parameter because the callers differ: plain
// IVF_PQ passes the request's own limit, the HNSW variant a fixed 50.
Result<torvo::index::PQBuildParams> pq_stage(const VectorIndexOptions& o,
                                             const arrow::DataType& type, size_t max_iters) {
  torvo::index::PQBuildParams pq;
  if (o.num_sub_vectors) {
    pq.num_sub_vectors = *o.num_sub_vectors;
  } else {
    size_t dimension = 0;
    if (type.id() == TypeId::kFixedSizeList) {
      dimension = static_cast<size_t>(type.list_size());
    } else {
      // The column is a list around the vectors, so its own type has no list size to read; the
      // engine looks up the dimension and may fail.
      auto found = torvo::scan::vector_dimension(type);
      if (!found) return fail(from_torvo(found.error()));
      dimension = *found;
    }
    pq.num_sub_vectors = derived_sub_vectors(dimension, o.num_bits);
  }
  pq.num_bits = o.num_bits.value_or(8);
  pq.max_iters = max_iters;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  return pq;
}

// Only m and ef_construction come from the request. The other two values are fixed here and shared
// by both HNSW kinds.
torvo::index::HnswBuildParams hnsw_stage(const VectorIndexOptions& o) {
  return torvo::index::HnswBuildParams{
      .max_level = 7, .m = o.m, .ef_construction = o.ef_construction, .prefetch_distance = 2};
}

using VectorParams = torvo::VectorIndexParameters;

// The stages of a vector kind from its options; Auto is IVF_PQ with every default and L2.
Result<VectorParams> vector_params(const IndexKind& index, const arrow::DataType& type) {
  using K = IndexKind::Kind;
  // A copy, so that Auto can swap in default options without touching the request. Whatever vector
  // options came with an Auto request are dropped.
  VectorIndexOptions o = index.vector;
  if (index.kind == K::kAuto) {
    o = VectorIndexOptions{};
    o.distance_type = DistanceType::kL2;
  }
  const auto distance = engine_distance(o.distance_type);
  switch (index.kind) {
    case K::kIvfFlat:
      return VectorParams::ivf_flat(ivf_stage(o), distance);
    case K::kIvfSq:
      // One sample rate from the request serves both the partitioning stage and the scalar
      // quantizer.
      return VectorParams::ivf_sq(ivf_stage(o), o.sample_rate, distance);
    case K::kIvfRq: {
      // The quantizer counts its bits in one byte: a wider request is refused, never cut to its
      // low byte (257 bits built one, 256 was refused as none).
      const uint32_t bits = o.num_bits.value_or(1);
      if (bits > UINT8_MAX) {
        return fail(Error::invalid_input(
            fmt::format("IVF_RQ num_bits must be at most {}, got {}", UINT8_MAX, bits)));
      }
      return VectorParams::ivf_rq(ivf_stage(o), static_cast<uint8_t>(bits), distance);
    }
    case K::kIvfHnswPq: {
      TRY_ASSIGN(auto pq, pq_stage(o, type, 50));
      return VectorParams::ivf_hnsw_pq(ivf_stage(o), hnsw_stage(o), std::move(pq), distance);
    }
    case K::kIvfHnswSq:
      return VectorParams::ivf_hnsw_sq(ivf_stage(o), hnsw_stage(o), o.sample_rate, distance);
    default: {  // IvfPq, and Auto on vectors
      TRY_ASSIGN(auto pq, pq_stage(o, type, o.max_iterations));
      return VectorParams::ivf_pq(ivf_stage(o), std::move(pq), distance);
    }
  }
}

// What the index builder needs from a request: the engine's index type and the matching
// parameters. The two have to agree, so they are made together in engine_request.
struct EngineRequest {
  torvo::IndexType type;
  std::shared_ptr<const torvo::IndexParams> params;
};

std::shared_ptr<const torvo::IndexParams> scalar(std::string plugin) {
  return std::make_shared<torvo::ScalarIndexParameters>(
      torvo::ScalarIndexParams{std::move(plugin), std::nullopt});
}

// Maps a requested kind to the engine's type and parameters after checking that the field's type
// suits it. It works from the field alone and reads no data, so create_index can call it before it
// takes a dataset.
Result<EngineRequest> engine_request(const IndexKind& index, const arrow::Field& field) {
  using K = IndexKind::Kind;
  const arrow::DataType& type = field.type();
  const bool vector = is_vector_column(type);
  auto refused = [&] {
    return fail(Error::schema(
        fmt::format("A {} index cannot be created on the field `{}` which has data type {}",
                    index_kind_display(index.kind), field.name(), type.to_string())));
  };
  // Shared by Auto and by the explicit vector kinds. Callers test the vector flag first, because
  // vector_params does not check the column type itself.
  auto vector_request = [&]() -> Result<EngineRequest> {
    TRY_ASSIGN(auto params, vector_params(index, type));
    return EngineRequest{torvo::IndexType::kVector,
                         std::make_shared<torvo::VectorIndexParameters>(std::move(params))};
  };
  switch (index.kind) {
    case K::kAuto:
      // Vectors are tried before BTree. A column that is neither gets an error that names no index
      // kind, since the caller did not choose one.
      if (vector) return vector_request();
      if (btree_type(type)) return EngineRequest{torvo::IndexType::kBTree, scalar("btree")};
      return fail(Error::invalid_input(
          fmt::format("there are no indices supported for the field `{}` with the data type {}",
                      field.name(), type.to_string())));
    case K::kBTree:
      if (!btree_type(type)) return refused();
      return EngineRequest{torvo::IndexType::kBTree, scalar("btree")};
    case K::kBitmap:
      if (!bitmap_type(type)) return refused();
      return EngineRequest{torvo::IndexType::kBitmap, scalar("bitmap")};
    case K::kLabelList:
      if (!label_list_type(type)) return refused();
      return EngineRequest{torvo::IndexType::kLabelList, scalar("labellist")};
    case K::kFTS: {
      if (!fts_type(type)) return refused();
      auto params = std::make_shared<torvo::InvertedIndexParameters>();
      // The full-text options are handed on as JSON text and are not parsed here.
      params->params_json = index.fts_params_json;
      return EngineRequest{torvo::IndexType::kInverted, std::move(params)};
    }
    default:
      // The vector kinds all end up here, so a kind added to the enum without its own case would
      // be treated as one too.
      if (!vector) return refused();
      return vector_request();
  }
}

}  // namespace

// Changes nothing in the table, so it neither asks for a mutable table nor sets a new latest
// dataset.
Result<void> NativeTable::prewarm_index(const std::string& name) const {
  TRY_ASSIGN(auto dataset, dataset_.get());
  auto warmed = torvo::dsindex::prewarm_index(dataset, name);
  if (!warmed) return fail(from_torvo(warmed.error()));
  return {};
}

// Checks the request, builds the index on a private copy of the dataset, and makes that copy the
// table's latest only after the build succeeds. On any earlier failure the table's dataset handle
// is left as it was.
Result<void> NativeTable::create_index(CreateIndexRequest request) const {
  if (request.columns.size() != 1) {
    return fail(Error::schema("Multi-column (composite) indices are not yet supported"));
  }
  TRY_ASSIGN(auto schema, this->schema());
  auto field = schema.field_with_name(request.columns[0]);
  if (!field) {
    // The table indexes a top-level column named exactly. A field path that reaches a field
    // (one inside a struct, or a quoted name) is refused as such rather than as a column that
    // is not there.
    TRY_ASSIGN(auto current, dataset_.get());
    // Runs only after the plain lookup failed, and only picks the better message; a path that
    // resolves is still refused.
    if (torvo::resolve_field_path(current->manifest().schema.fields, request.columns[0])) {
      return fail(Error::schema(fmt::format(
          "Index column '{}' is a field path: a table's index is made on a top-level column, "
          "named exactly",
          request.columns[0])));
    }
    return fail(from_arrow(field.error()));
  }
  TRY_ASSIGN(auto engine, engine_request(request.index, **field));
  // The request is judged against the held schema before the version check: a request no
  // version could take is refused for what it asks, pinned or not.
  TRY(ensure_mutable());
  TRY_ASSIGN(auto current, dataset_.get());
  // The builder gets its own Dataset object, so other holders of the current one do not see it
  // change during the build. The handle is then released, since only the copy is needed from here
  // on.
  auto copy = std::make_shared<torvo::Dataset>(*current);
  current.reset();
  // The builder takes a field path: the column's name quoted where it needs it.
  const std::string name = (*field)->name();
  torvo::CreateIndexBuilder builder(std::move(copy),
                                    {torvo::format_field_path(std::span(&name, 1))}, engine.type,
                                    std::move(engine.params));
  // A name is set only when the request gives one; otherwise the builder's own default stands.
  if (request.name) builder.name = std::move(request.name);
  builder.replace = request.replace;
  builder.train = request.train;
  auto created = builder.execute();
  if (!created) return fail(from_torvo(created.error()));
  // Reached only on success: the builder's dataset now includes the index, and later calls on this
  // table start from it.
  dataset_.set_latest(std::move(builder.dataset));
  return {};
}

// One dataset handle serves the whole listing, so the index list, the statistics and the field
// names come from the same version. An index is described only if its type is recognised and all
// its fields are found; a failure to load the index list itself is still an error.
Result<std::vector<IndexDescription>> NativeTable::list_indices() const {
  TRY_ASSIGN(auto dataset, dataset_.get());
  auto indices = torvo::commit::load_indices(*dataset);
  if (!indices) return fail(from_torvo(indices.error()));
  const auto& fields = dataset->manifest().schema.fields;
  std::vector<IndexDescription> out;
  for (const auto& idx : **indices) {
    // Passed over by name before its statistics are requested, so it does not show up as an index
    // of the table.
    if (idx.name == torvo::table::kFragReuseIndexName) continue;
    // Any problem with one index leaves only that index out.
    auto text = torvo::dsindex::index_statistics(dataset, idx.name);
    if (!text) continue;
    // Only the type is read: what else a delta's statistics hold is checked as JSON and skipped.
    const auto stated = torvo::dsindex::stated_index_type(*text);
    if (!stated) continue;
    auto type = index_type_from_name(*stated);
    if (!type) continue;
    IndexDescription description{idx.name, *type, {}};
    bool complete = true;
    // The index stores field ids, not names. Each id is searched through the whole schema tree,
    // nested fields included, and the name added is that of the field itself, without its parents.
    for (int32_t id : idx.fields) {
      const torvo::Field* found = nullptr;
      torvo::FieldPreorder walk(fields);
      while (const torvo::Field* f = walk.next()) {
        if (f->id == id) {
          found = f;
          break;
        }
      }
      // One id without a field drops the whole index, so a description with only part of its
      // columns is not returned.
      if (found == nullptr) {
        complete = false;
        break;
      }
      description.columns.push_back(found->name);
    }
    if (complete) out.push_back(std::move(description));
  }
  return out;
}

// A missing index is an empty optional, not an error, and wait_for_index relies on that
// difference. Other engine failures and statistics that cannot be parsed are errors.
Result<std::optional<IndexStatistics>> NativeTable::index_stats(const std::string& name) const {
  TRY_ASSIGN(auto dataset, dataset_.get());
  auto text = torvo::dsindex::index_statistics(dataset, name);
  // The text no longer needs the dataset, so the handle is given up before parsing.
  dataset.reset();
  if (!text) {
    if (text.error().kind() == torvo::TorvoErrorKind::kIndexNotFound) {
      return std::optional<IndexStatistics>();
    }
    return fail(from_torvo(text.error()));
  }
  TRY_ASSIGN(auto stats, parse_index_statistics(*text));
  return std::optional<IndexStatistics>(std::move(stats));
}

// The mutability check comes before the engine is called, so a table that may not change is
// refused without any work. The engine returns the dataset without the index, which then becomes
// the latest.
Result<void> NativeTable::drop_index(const std::string& name) const {
  TRY(ensure_mutable());
  TRY_ASSIGN(auto current, dataset_.get());
  auto dropped = torvo::drop_index(current, name);
  if (!dropped) return fail(from_torvo(dropped.error()));
  dataset_.set_latest(std::move(*dropped));
  return {};
}

// Polls about once a second until every named index exists and has no unindexed rows. A name that
// is not listed yet is waited for, not refused, so this can be called before the index appears.
Result<void> NativeTable::wait_for_index(const std::vector<std::string>& names,
                                         std::chrono::nanoseconds timeout) const {
  constexpr std::chrono::seconds kLongest{7200};
  // A negative wait would report a time-out without looking at the table; it is refused as the
  // query and the merge insert refuse one.
  if (timeout.count() < 0) return fail(Error::invalid_input("timeout must not be negative"));
  if (timeout > kLongest) {
    return fail(Error::invalid_input("timeout must be less than " + short_duration_text(kLongest)));
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> remaining = names;
  // The deadline is tested only between passes: a pass that began in time runs to its end and can
  // still succeed.
  while (std::chrono::steady_clock::now() - start < timeout) {
    TRY_ASSIGN(auto listed, list_indices());
    std::vector<std::string> completed;
    for (const auto& name : remaining) {
      const bool present =
          std::any_of(listed.begin(), listed.end(), [&](const auto& d) { return d.name == name; });
      if (!present) continue;
      TRY_ASSIGN(auto stats, index_stats(name));
      // The statistics can be empty even for a listed name, if the index was dropped between the
      // two calls; the name then simply stays in the wait.
      if (stats && stats->num_unindexed_rows == 0) completed.push_back(name);
    }
    // Done names are removed after the loop, since erasing inside it would invalidate the
    // iteration over remaining. Every copy of a name given twice goes at once, and an index once
    // found complete is not checked again.
    std::erase_if(remaining, [&](const std::string& n) {
      return std::find(completed.begin(), completed.end(), n) != completed.end();
    });
    if (remaining.empty()) return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // A last look at the unfinished indexes: if reading one's statistics fails, that error is
  // returned instead of the time-out, as it says more about the cause. An index that does not
  // exist raises no error here and is listed below.
  for (const auto& name : remaining) TRY(index_stats(name));
  std::string listed;
  for (const auto& name : remaining) {
    if (!listed.empty()) listed += ", ";
    listed += torvo::debug_quote(name);
  }
  return fail(Error::timeout("timed out waiting for indices: [" + listed + "] after " +
                             short_duration_text(timeout)));
}

}  // namespace torvodb
