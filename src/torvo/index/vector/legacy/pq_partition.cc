/*
 * Loads, remaps, searches and writes blocks of product-quantized codes, and codes new rows so that
 * they can join such blocks. A block has its codes row after row on disk and sub-vector after
 * sub-vector in memory, and pq_transpose_codes converts in both directions. Loading reads a block,
 * drops or renumbers rows through the reuse index, transposes the codes and checks them against
 * the row ids; search then builds a distance table from the quantizer's shared float codebook and
 * ranks the admitted rows. For writing, partitions go to the file builder one at a time in
 * partition order, and finish() must come last because it records where each one landed.
 */
#include "torvo/index/vector/legacy/pq_partition.h"

#include <utility>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "torvo/index/vector/fields.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/io/traits.h"
#include "torvo/linalg/narrow.h"

namespace torvo::index::legacy {
namespace {

using arrow::TypeId;
using linalg::DistanceType;

// One single-precision copy of the codebook is cached with the index and shared by every search
// and every new row's coding. Scoring in the codebook's own type would change nothing for Float16
// (widening is exact, and its kernels add in single precision), and for Float64 only the order
// of rows whose distances lie within one single-precision rounding of each other: the tables and
// the distances a search returns are 32-bit floats whatever the codebook holds.
std::vector<float> codebook_floats(const arrow::FixedSizeListArray& codebook) {
  std::vector<float> out;
  const arrow::Array& values = *codebook.values();
  // A value type outside these three leaves the result empty, and the callers find that out by
  // comparing its size with the number of values they need.
  switch (values.type_id()) {
    case TypeId::kFloat16:
      for (auto v : primitive_values<linalg::f16>(values)) out.push_back(v.to_float());
      break;
    case TypeId::kFloat32: {
      auto v = primitive_values<float>(values);
      out.assign(v.begin(), v.end());
      break;
    }
    case TypeId::kFloat64:
      for (double v : primitive_values<double>(values)) out.push_back(linalg::narrow_to_float(v));
      break;
    default: break;
  }
  // The child array still holds the values before and after a sliced list array, so the slice is
  // cut out here, with offsets counted in lists and turned into values. With offset 2, length 3
  // and lists of 4, the first 8 values go and the next 12 stay. A negative list size counts as 0,
  // since the cast to unsigned would make it huge.
  const auto offset = static_cast<size_t>(codebook.offset()) *
                      static_cast<size_t>(std::max<int32_t>(codebook.list_size(), 0));
  const auto n = static_cast<size_t>(codebook.length()) *
                 static_cast<size_t>(std::max<int32_t>(codebook.list_size(), 0));
  if (offset + n <= out.size()) {
    // The tail goes first: erasing the front would shift the values and make offset + n point at
    // the wrong place.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(offset + n), out.end());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return out;
}

// Little-endian bytes of a u64 appended to `out`.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Serves both directions: load() passes the row count as step and the sub-vector count as chunk,
// row_major_codes() passes them the other way round. Six bytes a b c d e f with step 2 and chunk 3
// are the rows abc and def, and come out as a d b e c f.
Result<std::vector<uint8_t>> pq_transpose_codes(std::span<const uint8_t> codes, size_t step,
                                                size_t chunk) {
  // This test has to precede the ones for zero: a partition with no rows passes a step or chunk of
  // 0 and must get an empty result, not an error.
  if (codes.empty()) return std::vector<uint8_t>();
  if (chunk == 0) return fail(TorvoError::index("chunk size must be non-zero"));
  size_t bytes = 0;
  // The builtin reports a wrapped product, so a huge step and chunk cannot multiply round to the
  // right size. Once step * chunk equals the byte count, the largest index written below is
  // codes.size() - 1.
  if (step == 0 || __builtin_mul_overflow(step, chunk, &bytes) || bytes != codes.size()) {
    return fail(TorvoError::index(fmt::format(
        "cannot transpose {} code bytes with step {} and chunk {}", codes.size(), step, chunk)));
  }
  std::vector<uint8_t> out(codes.size());
  const size_t chunks = codes.size() / chunk;
  for (size_t k = 0; k < chunks; ++k) {
    const uint8_t* in = codes.data() + k * chunk;
    for (size_t i = 0; i < chunk; ++i) out[k + i * step] = in[i];
  }
  return out;
}

// Ten bytes with start 1 and step 4 give positions 1, 5 and 9; at 9 a single byte is left, so the
// loop stops. A start at or past the end gives nothing, and a step of 0 gives the one byte at
// start rather than looping forever.
std::vector<uint8_t> gather_strided(std::span<const uint8_t> bytes, size_t start, size_t step) {
  std::vector<uint8_t> out;
  if (step == 0) {
    if (start < bytes.size()) out.push_back(bytes[start]);
    return out;
  }
  for (size_t i = start; i < bytes.size(); i += step) {
    out.push_back(bytes[i]);
    // The next position is tested against what is left, never summed: a step near 2^64 would
    // wrap it back into the bytes.
    if (step >= bytes.size() - i) break;
  }
  return out;
}

// ---- The quantizer ----

Result<LegacyPqQuantizer> LegacyPqQuantizer::make(const LegacyPqStage& pq,
                                                  DistanceType distance) {
  if (pq.num_bits != 8) {
    return fail(TorvoError::index(fmt::format(
        "the partitions of this index layout hold one byte per code; its quantizer declares {} "
        "bits",
        pq.num_bits)));
  }
  // The zero tests stand before the remainder because a remainder by zero is undefined. An even
  // split is required since each sub-vector covers dimension / num_sub_vectors values.
  if (pq.num_sub_vectors == 0 || pq.dimension == 0 || pq.dimension % pq.num_sub_vectors != 0) {
    return fail(TorvoError::index(fmt::format("PQ of dimension {} cannot have {} sub-vectors",
                                              pq.dimension, pq.num_sub_vectors)));
  }
  if (!pq.codebook) return fail(TorvoError::index("the PQ stage has no codebook"));
  // Each sub-vector has 256 centroids of dimension / m floats, so the m factors cancel: a
  // dimension of 128 needs 32768 values whether m is 8 or 16.
  const size_t expected = size_t{256} * pq.dimension;
  const std::vector<float> values = codebook_floats(*pq.codebook);
  if (values.size() != expected) {
    return fail(TorvoError::index(fmt::format(
        "the PQ codebook holds {} values; 256 centroids of dimension {} need {}", values.size(),
        pq.dimension, expected)));
  }
  LegacyPqQuantizer q;
  q.pq = pq;
  q.distance_type = distance;
  // The floats sit behind a shared pointer to const, so copying the quantizer into every partition
  // copies a pointer and not the table.
  q.codebook = std::make_shared<const std::vector<float>>(values);
  return q;
}

DistanceType LegacyPqQuantizer::scoring_distance() const {
  // L2 can stand in for cosine because the vectors are brought to unit length before they are
  // coded; search() halves the result to return to cosine distance.
  return distance_type == DistanceType::kCosine ? DistanceType::kL2 : distance_type;
}

bool LegacyPqQuantizer::use_residual() const {
  // Coding and querying have to agree on this: place_legacy_rows() subtracts the centroid exactly
  // when this is true, and a key passed to search() must have been treated the same way, or the
  // distances compare unlike vectors.
  return distance_type == DistanceType::kL2 || distance_type == DistanceType::kCosine;
}

std::string LegacyPqQuantizer::debug_string() const {
  return fmt::format("PQ(m={}, nbits={}, {})", pq.num_sub_vectors, pq.num_bits,
                     linalg::to_string(distance_type));
}

// ---- A partition ----

uint64_t LegacyPqQuantizer::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t total = 0;
  // first_visit keeps an array reached twice through one context from being added twice; the two
  // codebook forms are separate allocations and are counted separately.
  if (pq.codebook && ctx.first_visit(pq.codebook.get())) {
    total += static_cast<uint64_t>(pq.codebook->memory_size());
  }
  if (codebook && ctx.first_visit(codebook.get())) {
    total += sizeof(*codebook) + codebook->capacity() * sizeof(float);
  }
  return total;
}

// What this build holds for the partition, as the cache weighs every entry by the bytes it
// keeps: the object, the quantizer's codebook in both its forms, the codes and the row ids. No
// table of distances is kept with a partition (each search builds its own), so none is counted.
uint64_t LegacyPqPartition::deep_size() const {
  // The context is new for each call, so a codebook shared by many partitions is counted in full
  // for every one of them.
  DeepSizeContext ctx;
  return sizeof(LegacyPqPartition) + quantizer_.deep_size_within(ctx) + codes_.capacity() +
         row_ids_.capacity() * sizeof(uint64_t);
}

Result<LegacyPqPartition> LegacyPqPartition::make(LegacyPqQuantizer quantizer,
                                                  std::vector<uint8_t> codes,
                                                  std::vector<uint64_t> row_ids) {
  // Read before the quantizer is moved into the partition below.
  const size_t m = quantizer.pq.num_sub_vectors;
  // The invariant the rest of the class indexes by: codes_ holds m runs of n bytes, and the code
  // of row i for sub-vector s is at s * n + i. The multiplication is checked so that a wrapped
  // product cannot match the size.
  if (size_t want = 0;
      __builtin_mul_overflow(row_ids.size(), m, &want) || codes.size() != want) {
    return fail(TorvoError::index(fmt::format("{} code bytes for {} rows of {} sub-vectors",
                                              codes.size(), row_ids.size(), m)));
  }
  LegacyPqPartition p;
  p.quantizer_ = std::move(quantizer);
  p.codes_ = std::move(codes);
  p.row_ids_ = std::move(row_ids);
  return p;
}

// The block is read in the file's row order, filtered in that order, where a row's codes are one
// contiguous slice, and transposed once at the end.
Result<LegacyPqPartition> LegacyPqPartition::load(io::RangeReader& reader,
                                                  const LegacyPqQuantizer& quantizer,
                                                  uint64_t offset, uint32_t rows,
                                                  const FragReuseIndex* reuse) {
  const uint64_t m = quantizer.pq.num_sub_vectors;
  const uint64_t n = rows;
  const uint64_t code_bytes = m * n;
  // With offset 4096, 100 rows and 16 sub-vectors, the codes take bytes 4096 to 5696 and the row
  // ids 5696 to 6496.
  const uint64_t end = offset + code_bytes + 8 * n;
  if (end < offset) return fail(TorvoError::index("partition block past the addressable range"));
  std::vector<uint8_t> row_major;
  std::vector<uint64_t> ids;
  // An empty partition does no reads; its empty vectors pass through the transposition and the
  // size check below.
  if (n > 0) {
    // Read before anything is sized by the stored count, which a damaged file may inflate.
    auto codes = reader.read_range(io::ByteRange{offset, offset + code_bytes});
    if (!codes) return fail(TorvoError::io(codes.error().to_string()));
    auto id_bytes = reader.read_range(io::ByteRange{offset + code_bytes, end});
    if (!id_bytes) return fail(TorvoError::io(id_bytes.error().to_string()));
    if (codes->size() != code_bytes || id_bytes->size() != 8 * n) {
      return fail(TorvoError::io(fmt::format(
          "partition block at {} of {} rows: read {} code and {} row-id bytes", offset, n,
          codes->size(), id_bytes->size())));
    }
    row_major.assign(codes->data(), codes->data() + code_bytes);
    ids.resize(n);
    for (uint64_t r = 0; r < n; ++r) {
      uint64_t v = 0;
      // Row ids are little-endian in the file and are assembled byte by byte, which gives the same
      // value on a host of either byte order. The widening to 64 bits comes before the shift,
      // since shifting an int by 32 or more is undefined.
      for (int i = 0; i < 8; ++i) v |= uint64_t{id_bytes->data()[8 * r + i]} << (8 * i);
      ids[r] = v;
    }
  }
  if (reuse) {
    std::vector<uint8_t> kept_codes;
    std::vector<uint64_t> kept_ids;
    kept_codes.reserve(row_major.size());
    kept_ids.reserve(ids.size());
    for (uint64_t r = 0; r < n; ++r) {
      auto moved = reuse->remap_row_addr(ids[r]);
      if (!moved) continue;
      // The id and its m codes are kept or dropped together, so that the position of a row stays
      // the same in both vectors.
      kept_ids.push_back(*moved);
      kept_codes.insert(kept_codes.end(), row_major.begin() + static_cast<std::ptrdiff_t>(r * m),
                        row_major.begin() + static_cast<std::ptrdiff_t>((r + 1) * m));
    }
    row_major = std::move(kept_codes);
    ids = std::move(kept_ids);
  }
  // The step is ids.size() and not the stored row count, because the reuse index may have dropped
  // rows.
  TRY_ASSIGN(auto transposed, pq_transpose_codes(row_major, ids.size(), m));
  return make(quantizer, std::move(transposed), std::move(ids));
}

Result<std::vector<uint8_t>> LegacyPqPartition::row_major_codes() const {
  return pq_transpose_codes(codes_, quantizer_.pq.num_sub_vectors, row_ids_.size());
}

// The kept rows are collected row by row and transposed afterwards, since the run length of the
// new layout is known only once every row has been looked up. Ids 5, 7, 9 with 7 mapped to nothing
// and 9 mapped to 12 become 5, 12.
Result<void> LegacyPqPartition::remap(const RowIdMapping& mapping) {
  const size_t n = row_ids_.size();
  const size_t m = quantizer_.pq.num_sub_vectors;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> kept;
  ids.reserve(n);
  kept.reserve(codes_.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t id = row_ids_[i];
    if (auto it = mapping.find(id); it != mapping.end()) {
      if (!it->second) continue;
      id = *it->second;
    }
    ids.push_back(id);
    // The stride is the old row count n, as codes_ still has its old layout here.
    for (size_t s = 0; s < m; ++s) kept.push_back(codes_[s * n + i]);
  }
  // row_ids_ is replaced only after the transposition has succeeded, so a failure there does not
  // leave new ids beside old codes.
  TRY_ASSIGN(codes_, pq_transpose_codes(kept, ids.size(), m));
  row_ids_ = std::move(ids);
  return {};
}

Result<arrow::RecordBatch> LegacyPqPartition::to_batch(bool with_vector) const {
  auto ids = arrow::UInt64Array::from_values(row_ids_);
  const arrow::Field rowid("_rowid", arrow::DataType::uint64(), true);
  if (!with_vector) return arrow::RecordBatch::make(arrow::Schema({rowid}), {ids});
  const auto m = static_cast<int32_t>(quantizer_.pq.num_sub_vectors);
  TRY_ASSIGN(auto row_major, row_major_codes());
  TRY_ASSIGN(auto lists, converted(fixed_size_list_from_values<uint8_t>(row_major, m)));
  arrow::Field code("__pq_code",
                    arrow::DataType::fixed_size_list(
                        arrow::Field("item", arrow::DataType::uint8(), true), m),
                    true);
  return arrow::RecordBatch::make(arrow::Schema({rowid, code}), {ids, lists});
}

RoaringBitmap LegacyPqPartition::included_frags() const {
  std::vector<uint32_t> frags;
  frags.reserve(row_ids_.size());
  // The fragment is the upper 32 bits of a row id: 0x0000000300000007 lies in fragment 3.
  for (uint64_t id : row_ids_) frags.push_back(static_cast<uint32_t>(id >> 32));
  // Sorting brings equal fragments together so that unique() can drop them, and one entry per
  // fragment reaches the bitmap.
  std::sort(frags.begin(), frags.end());
  frags.erase(std::unique(frags.begin(), frags.end()), frags.end());
  RoaringBitmap out;
  out.addMany(frags.size(), frags.data());
  return out;
}

Result<arrow::RecordBatch> LegacyPqPartition::search(std::span<const float> key, size_t k,
                                                     std::optional<uint32_t> refine_factor,
                                                     std::optional<float> lower_bound,
                                                     std::optional<float> upper_bound,
                                                     const IndexPrefilter& prefilter,
                                                     uint64_t* comparisons) const {
  const size_t n = row_ids_.size();
  const size_t m = quantizer_.pq.num_sub_vectors;
  // Counts the whole partition before the prefilter and the checks below, so rows that are
  // filtered out, and searches that then fail, are included.
  if (comparisons) *comparisons += n;
  const DistanceType distance = quantizer_.scoring_distance();
  if (distance == DistanceType::kHamming) {
    return fail(TorvoError::index("ProductQuantization: distance type hamming not supported"));
  }
  // The distance table is built from the key's sub-vectors: a key of another length would be
  // read past its end or scored on part of itself.
  if (key.size() != quantizer_.pq.dimension) {
    return fail(TorvoError::invalid_input(fmt::format(
        "the query vector has {} values, the index's vectors {}", key.size(),
        quantizer_.pq.dimension)));
  }
  // Only the admitted rows are scored; their codes are gathered into runs of their own.
  std::span<const uint8_t> codes(codes_);
  std::span<const uint64_t> ids(row_ids_);
  std::vector<uint8_t> kept_codes;
  std::vector<uint64_t> kept_ids;
  // When the filter admits every row, the spans keep pointing at the partition's own vectors and
  // nothing is copied.
  if (!prefilter.filters_nothing() && n > 0) {
    const std::vector<uint64_t> positions = prefilter.selected_positions(row_ids_);
    kept_ids.reserve(positions.size());
    for (uint64_t p : positions) kept_ids.push_back(row_ids_[p]);
    kept_codes.reserve(positions.size() * m);
    // The sub-vector loop is the outer one so that the gathered codes stay sub-vector-major, now
    // in runs of positions.size() bytes. From here on a position refers to the gathered rows,
    // which is why ids is switched together with codes.
    for (size_t s = 0; s < m; ++s) {
      for (uint64_t p : positions) kept_codes.push_back(codes_[s * n + p]);
    }
    codes = kept_codes;
    ids = kept_ids;
  }
  const size_t rows = ids.size();
  std::vector<float> d;
  // With no admitted row, d stays empty and the steps below produce an empty batch with the usual
  // schema.
  if (rows > 0) {
    const std::vector<float>& book = *quantizer_.codebook;
    std::vector<float> table;
    if (distance == DistanceType::kDot) {
      TRY_ASSIGN(table, (build_dot_distance_table<float>(book, 8, m, key)));
    } else {
      TRY_ASSIGN(table, (build_l2_distance_table<float>(book, 8, m, key)));
    }
    TRY_ASSIGN(d, compute_pq_distance(table, 8, m, codes, rows));
    if (distance == DistanceType::kDot) {
      // Takes the same constant off each row, so the ranking stays as it was but the returned
      // values and the comparison with the bounds change: with 16 sub-vectors the shift is 15, and
      // a sum of 15.25 becomes 0.25.
      const float shift = static_cast<float>(m) - 1.0f;
      for (float& x : d) x -= shift;
    }
    // Unit vectors at L2 distance d are 1 - cos = d / 2 apart: a cosine index answers in its
    // own distance, as its unindexed rows and the current layout do.
    if (quantizer_.distance_type == DistanceType::kCosine) {
      // Done before the bounds are applied, so callers give them in cosine distance: an L2 value
      // of 0.5 is compared and returned as 0.25.
      for (float& x : d) x *= 0.5f;
    }
  }
  // k times the refine factor, held at the largest count: a product past 64 bits asks for every
  // row, where the wrapped one would ask for next to none.
  uint64_t limit = 0;
  // k = 10 with a factor of 5 gives 50; a missing factor counts as 1, and a factor of 0 gives an
  // empty answer.
  if (__builtin_mul_overflow(static_cast<uint64_t>(k), refine_factor.value_or(1), &limit)) {
    limit = std::numeric_limits<uint64_t>::max();
  }
  // NaN distances, of either sign, sort last (where the total order would put a negative NaN
  // first) and are never returned: a row without a distance is nobody's neighbour.
  auto less = [&](uint32_t a, uint32_t b) {
    const bool na = std::isnan(d[a]), nb = std::isnan(d[b]);
    if (na != nb) return nb;
    // Two NaNs also enter this branch, since NaN differs from itself, and neither is less than the
    // other, so they rank as equal and the ordering stays valid for the sort. Equal distances fall
    // through to the position, which makes the answer repeatable.
    if (d[a] != d[b]) return d[a] < d[b];
    return a < b;
  };
  std::vector<uint32_t> order(rows);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<float> out_d;
  std::vector<uint64_t> out_ids;
  if (!lower_bound && !upper_bound) {
    // Without bounds the first `take` rows are the answer, so only they need sorting; capping at
    // rows keeps the middle iterator within the vector.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(limit, rows));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take),
                      order.end(), less);
    for (size_t i = 0; i < take; ++i) {
      if (std::isnan(d[order[i]])) break;
      out_d.push_back(d[order[i]]);
      out_ids.push_back(ids[order[i]]);
    }
  } else {
    // With bounds the whole order is needed, because an unknown number of rows below the lower
    // bound is passed over before the limit starts to count.
    std::sort(order.begin(), order.end(), less);
    // The count is compared before a row is added, as the unbounded search takes at most the
    // limit: with bounds or without, a limit of 0 answers no row.
    for (uint32_t i : order) {
      if (out_d.size() >= limit) break;
      const float x = d[i];
      if (std::isnan(x)) break;
      // Distances ascend, so a row below the lower bound is skipped while one at the upper bound
      // ends the loop. Bounds 0.2 and 0.5 over 0.1, 0.2, 0.4, 0.5 keep 0.2 and 0.4.
      if (lower_bound && x < *lower_bound) continue;
      if (upper_bound && x >= *upper_bound) break;
      out_d.push_back(x);
      out_ids.push_back(ids[i]);
    }
  }
  return arrow::RecordBatch::make(flat_result_schema(), {arrow::Float32Array::from_values(out_d),
                                                         arrow::UInt64Array::from_values(out_ids)});
}

// ---- New rows ----

Result<void> place_legacy_rows(const LegacyPqQuantizer& quantizer,
                               const arrow::FixedSizeListArray& centroids,
                               const arrow::Array& vectors, const arrow::Array& row_ids,
                               LegacyNewRows& out,
                               const std::unordered_map<uint64_t, uint32_t>* assigned) {
  const size_t dim = quantizer.pq.dimension;
  const auto* list = dynamic_cast<const arrow::FixedSizeListArray*>(&vectors);
  if (!list || static_cast<size_t>(list->list_size()) != dim) {
    return fail(TorvoError::index("the new rows' vectors must be FixedSizeList of " +
                                  std::to_string(dim) + " floats, got " +
                                  vectors.type().to_string()));
  }
  if (row_ids.type_id() != TypeId::kUInt64 || row_ids.length() != vectors.length()) {
    return fail(TorvoError::index("the new rows need one UInt64 row id each"));
  }
  if (static_cast<size_t>(centroids.list_size()) != dim ||
      centroids.values()->type_id() != TypeId::kFloat32) {
    return fail(TorvoError::index("IVF centroids must be FixedSizeList of " + std::to_string(dim) +
                                  " Float32 values"));
  }
  const size_t parts = static_cast<size_t>(centroids.length());
  // Resizing to the same partition count keeps what is already there, so several batches can be
  // gathered into one `out`.
  out.row_ids.resize(parts);
  out.codes.resize(parts);
  const std::vector<float> values = codebook_floats(*list);
  // A value type that codebook_floats() does not read gives no values and is refused here for a
  // batch that has rows.
  if (values.size() != static_cast<size_t>(list->length()) * dim) {
    return fail(TorvoError::index("the new rows' vectors must be of floats, got " +
                                  vectors.type().to_string()));
  }
  std::span<const float> cents = list_values<float>(centroids);
  std::span<const uint64_t> ids = row_ids.as<arrow::UInt64Array>().values();
  const DistanceType rank = quantizer.scoring_distance();
  // Rows are coded in one call per batch: residuals first, then their partitions.
  std::vector<float> residuals;
  std::vector<uint32_t> placed_in;
  std::vector<uint64_t> placed_ids;
  const auto rows = static_cast<size_t>(list->length());
  std::vector<float> v(dim);
  // Each row either adds one entry to residuals, placed_in and placed_ids alike or adds to
  // skipped; the coding step depends on the three staying in step.
  for (size_t r = 0; r < rows; ++r) {
    if (list->is_null(static_cast<int64_t>(r)) || row_ids.is_null(static_cast<int64_t>(r))) {
      ++out.skipped;
      continue;
    }
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * dim), dim, v.begin());
    bool finite = std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    // Scales to unit length, so (3, 4) with norm 5 becomes (0.6, 0.8). A zero vector, or one whose
    // squares overflow a float, has no usable norm; the test on the norm makes the row skipped, so
    // the values divided by it are not used.
    if (finite && quantizer.distance_type == DistanceType::kCosine) {
      float norm = 0;
      for (float x : v) norm += x * x;
      norm = std::sqrt(norm);
      for (float& x : v) x /= norm;
      finite = std::isfinite(norm) && norm > 0;
    }
    if (!finite) {
      ++out.skipped;
      continue;
    }
    std::optional<uint32_t> p;
    // An empty map counts as no map, and rows then go to their nearest centroid.
    if (assigned != nullptr && !assigned->empty()) {
      auto it = assigned->find(ids[r]);
      if (it == assigned->end()) {
        ++out.skipped;
        continue;
      }
      // A partition number beyond the model means the map belongs to different centroids, so the
      // call fails instead of skipping the row. Nothing has been added to the output lists at this
      // point.
      if (it->second >= parts) {
        return fail(TorvoError::index("row " + std::to_string(ids[r]) + " is assigned partition " +
                                      std::to_string(it->second) + " of " +
                                      std::to_string(parts)));
      }
      p = it->second;
    } else {
      TRY_ASSIGN(p, compute_partition<float>(cents, v, rank));
    }
    if (!p || *p >= parts) {
      ++out.skipped;
      continue;
    }
    if (quantizer.use_residual()) {
      // Centroids lie one after another, so value i of partition p is at p * dim + i: with 128
      // dimensions, partition 2 starts at 256.
      for (size_t i = 0; i < dim; ++i) v[i] -= cents[*p * dim + i];
    }
    residuals.insert(residuals.end(), v.begin(), v.end());
    placed_in.push_back(*p);
    placed_ids.push_back(ids[r]);
  }
  if (placed_ids.empty()) return {};
  // Coding uses the scoring distance, not the index's own, so that cosine rows are coded under the
  // L2 that search() scores them with.
  TRY_ASSIGN(auto pq, ProductQuantizer::make(quantizer.pq.num_sub_vectors, 8, dim,
                                             quantizer.pq.codebook, rank));
  TRY_ASSIGN(auto fsl, converted(fixed_size_list_from_values<float>(
                           residuals, static_cast<int32_t>(dim))));
  TRY_ASSIGN(FslRef codes, pq.encode(*fsl));
  std::span<const uint8_t> bytes = list_values<uint8_t>(*codes);
  const size_t m = quantizer.pq.num_sub_vectors;
  // Checked before the loop below cuts m bytes per row out of the result.
  if (size_t want = 0;
      __builtin_mul_overflow(placed_ids.size(), m, &want) || bytes.size() != want) {
    return fail(TorvoError::internal("PQ codes of an unexpected width"));
  }
  for (size_t i = 0; i < placed_ids.size(); ++i) {
    // Rows enter their partition in input order, id and codes together, so entry j of row_ids
    // belongs to bytes j * m up to (j + 1) * m of codes.
    out.row_ids[placed_in[i]].push_back(placed_ids[i]);
    auto& c = out.codes[placed_in[i]];
    c.insert(c.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * m),
             bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
  }
  return {};
}

// ---- The file ----

Result<void> LegacyIvfPqFileBuilder::add_partition(const LegacyPqPartition& p) {
  // Lengths are stored as 32-bit counts, and a larger partition would be cut short by the cast
  // below.
  if (p.num_rows() > UINT32_MAX) {
    return fail(TorvoError::index(fmt::format("a partition of {} rows", p.num_rows())));
  }
  // Runs before an offset or length is recorded, so a failure here leaves the builder as it was.
  TRY_ASSIGN(auto codes, p.row_major_codes());
  // The offset comes from position_ and not from bytes_.size(), because drain() empties the buffer
  // after each block when there is a writer.
  offsets_.push_back(position_);
  lengths_.push_back(static_cast<uint32_t>(p.num_rows()));
  const size_t before = bytes_.size();
  bytes_.insert(bytes_.end(), codes.begin(), codes.end());
  for (uint64_t id : p.row_ids()) put_u64(bytes_, id);
  position_ += bytes_.size() - before;
  return drain();
}

Result<void> LegacyIvfPqFileBuilder::drain() {
  // Without a writer the bytes stay in the buffer, which is how finish() can return the whole
  // file.
  if (out_ == nullptr || bytes_.empty()) return {};
  auto written = io::write_all(*out_, bytes_);
  if (!written) return fail(TorvoError::io(written.error().to_string()));
  // Cleared only after the write has succeeded.
  bytes_.clear();
  return {};
}

Result<std::vector<uint8_t>> LegacyIvfPqFileBuilder::finish(LegacyIvfPqMetadata& metadata) {
  // Worked out before metadata.ivf.offsets is overwritten, since without centroids its old size is
  // the only partition count to compare with.
  const size_t expected = metadata.ivf.centroids
                              ? static_cast<size_t>(metadata.ivf.centroids->length())
                              : metadata.ivf.offsets.size();
  if (offsets_.size() != expected) {
    return fail(TorvoError::index(fmt::format("{} partitions written for an IVF model of {}",
                                              offsets_.size(), expected)));
  }
  metadata.ivf.offsets = std::move(offsets_);
  metadata.ivf.lengths = std::move(lengths_);
  offsets_.clear();
  lengths_.clear();
  // Built after the recorded offsets and lengths are in the metadata, because the message has to
  // carry them.
  TRY_ASSIGN(pb::Index message, legacy_ivf_pq_index_message(metadata));
  // This is where the description's length prefix starts, and the footer stores it so that a
  // reader can find the description from the end of the file.
  const uint64_t position = position_;
  // The description is framed by a 32-bit length the readers take up to 2^31-1: a longer one is
  // refused, as is one the encoder cannot write, before any of it is kept. Not tested: it needs
  // a description of gigabytes (centroids and codebook of that size).
  TRY(io::check_framed_length(message, message.ByteSizeLong()));
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return fail(TorvoError::index(fmt::format("failed to encode the {} of {} bytes",
                                              message.GetTypeName(), message.ByteSizeLong())));
  }
  const auto len = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(len >> (8 * i)));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  // The footer has a fixed size of 8 bytes of position, 4 of version and 4 of magic, so it can be
  // read first, from the last 16 bytes.
  put_u64(bytes_, position);
  for (uint8_t b : {0, 0, 1, 0}) bytes_.push_back(b);
  for (char c : std::string_view("TORV")) bytes_.push_back(static_cast<uint8_t>(c));
  position_ = 0;
  TRY(drain());
  // With a writer, drain() has already emptied the buffer and the result is empty; without one,
  // this hands over the complete file.
  return std::exchange(bytes_, {});
}

Result<void> write_legacy_ivf_pq_file(
    const io::ObjectStore& store, const io::ObjectPath& path, LegacyIvfPqMetadata& metadata,
    const std::function<Result<void>(LegacyIvfPqFileBuilder&)>& fill) {
  TRY_ASSIGN(auto out, store.create_writer(path));
  LegacyIvfPqFileBuilder builder(*out);
  // `fill` must add one partition for each centroid in the metadata, or finish() refuses the
  // count.
  TRY(fill(builder));
  TRY(builder.finish(metadata));
  // Reached only when every earlier step has succeeded; an error returns before it and leaves the
  // object unfinished.
  TRY(out->shutdown());
  return {};
}

Result<std::vector<uint8_t>> legacy_ivf_pq_file_bytes(
    LegacyIvfPqMetadata& metadata, std::span<const LegacyPqPartition> partitions) {
  // Built without a writer, so the blocks gather in memory and finish() returns them with the
  // description and footer.
  LegacyIvfPqFileBuilder builder;
  for (const auto& p : partitions) TRY(builder.add_partition(p));
  return builder.finish(metadata);
}

}  // namespace torvo::index::legacy
