// Statistics of data blocks: computed once when a block is built, read by the codec choices.
#include "torvo/encoding/statistics.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "torvo/encoding/data_block.h"

namespace torvo::encoding {

// The names appear in the error texts of single_stat_value. The switch has no default, and a
// number cast from outside the enumerators reaches the final "?".
std::string_view to_string(Stat stat) {
  switch (stat) {
    case Stat::kBitWidth:
      return "BitWidth";
    case Stat::kDataSize:
      return "DataSize";
    case Stat::kCardinality:
      return "Cardinality";
    case Stat::kFixedSize:
      return "FixedSize";
    case Stat::kNullCount:
      return "NullCount";
    case Stat::kMaxLength:
      return "MaxLength";
    case Stat::kRunCount:
      return "RunCount";
    case Stat::kBytePositionEntropy:
      return "BytePositionEntropy";
  }
  return "?";
}

// Callers pass a one-entry list for a block-wide figure and a longer one for figures per chunk or
// per byte position. single_stat_value accepts the first form and refuses the second.
StatValue make_stat_value(const std::vector<uint64_t>& values) {
  return arrow::UInt64Array::from_values(std::span<const uint64_t>(values));
}

// A null pointer and an array of another type both give an empty span, so callers can pass
// get_stat(...).value_or(nullptr) straight in and test the size. The span owns nothing: keep the
// StatValue alive while reading it.
std::span<const uint64_t> stat_values(const StatValue& value) {
  if (!value || value->type_id() != arrow::TypeId::kUInt64) return {};
  return value->as<arrow::UInt64Array>().values();
}

namespace {

// Values covered by one bit-width entry. chunk_bit_widths groups by it and
// estimate_inline_bitpacked_size multiplies by it, so the two must keep using the same number.
constexpr uint64_t kChunk = 1024;

// Copies the bytes out because the buffer pointer need not be aligned for T, and dereferencing a
// cast pointer would then be undefined behaviour.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// ORs a chunk together instead of searching for its maximum: the highest set bit of the OR is that
// of the largest value. For 16-bit values 1, 2, 4 the OR is 7, with 13 leading zeros, so the width
// is 3. A chunk of zeros gives 0, and the last chunk may be shorter. T must be unsigned for
// countl_zero.
template <class T>
std::vector<uint64_t> chunk_bit_widths(const uint8_t* data, uint64_t count) {
  std::vector<uint64_t> widths;
  widths.reserve((count + kChunk - 1) / kChunk);
  for (uint64_t start = 0; start < count; start += kChunk) {
    const uint64_t end = std::min(count, start + kChunk);
    T acc = 0;
    for (uint64_t i = start; i < end; ++i) acc |= load<T>(data + i * sizeof(T));
    widths.push_back(sizeof(T) * 8 - static_cast<uint64_t>(std::countl_zero(acc)));
  }
  return widths;
}

// Compares neighbours as raw bytes, so it also serves widths without an integer type, such as 16
// bytes. It counts runs, not distinct values: 5, 5, 7, 5 gives 3. The zero check is needed because
// counting starts at 1.
uint64_t count_runs(const uint8_t* data, uint64_t count, uint64_t width) {
  if (count == 0) return 0;
  uint64_t runs = 1;
  for (uint64_t i = 1; i < count; ++i) {
    if (std::memcmp(data + i * width, data + (i - 1) * width, width) != 0) ++runs;
  }
  return runs;
}

}  // namespace

// Unlike the variable-width version, this one may run again: it does not look at the record first,
// and the new values replace the old. The five results are stored under one lock, so a concurrent
// lookup does not fall between two of them.
void FixedWidthDataBlock::compute_stat() {
  const uint64_t b = bits_per_value;
  const uint64_t n = num_values;
  const uint64_t bytes_per_value = b / 8;
  const uint64_t length = data.size();
  const uint8_t* bytes = data.data();
  // Complete values by buffer length rather than by num_values, which keeps the width and run
  // scans inside the buffer. Widths below 8 bits give 0 here instead of dividing by zero.
  const uint64_t whole = bytes_per_value == 0 ? 0 : length / bytes_per_value;

  std::vector<uint64_t> bit_width;
  // An empty block still gets one entry, 0, so the statistic is present. Widths outside 8, 16, 32
  // and 64 are not scanned and report their full declared width, for example 24 or 128.
  if (n == 0) {
    bit_width = {0};
  } else if (b == 8) {
    bit_width = chunk_bit_widths<uint8_t>(bytes, whole);
  } else if (b == 16) {
    bit_width = chunk_bit_widths<uint16_t>(bytes, whole);
  } else if (b == 32) {
    bit_width = chunk_bit_widths<uint32_t>(bytes, whole);
  } else if (b == 64) {
    bit_width = chunk_bit_widths<uint64_t>(bytes, whole);
  } else {
    bit_width = {b};
  }

  // Widths that are not compared count each value as a run of its own, which is the upper bound:
  // four 1-bit values report 4.
  uint64_t run_count;
  if (n == 0) {
    run_count = 0;
  } else if (b == 8 || b == 16 || b == 32 || b == 64 || b == 128) {
    run_count = count_runs(bytes, whole, bytes_per_value);
  } else {
    run_count = n;
  }

  // Shannon entropy per byte position, taken over a sample of the leading values. An empty block
  // or a width below one byte leaves the list empty, which is stored as an array without entries.
  std::vector<uint64_t> entropy;
  if (n > 0 && bytes_per_value > 0) {
    // With at most 64 samples the entropy of a position cannot exceed log2(64) = 6 bits, stored as
    // 6000.
    const uint64_t sample = std::min<uint64_t>(n, 64);
    entropy.reserve(bytes_per_value);
    std::array<uint32_t, 256> counts;
    for (uint64_t p = 0; p < bytes_per_value; ++p) {
      counts.fill(0);
      for (uint64_t k = 0; k < sample; ++k) {
        const uint64_t at = k * bytes_per_value + p;
        if (at < length) ++counts[bytes[at]];
      }
      double h = 0;
      for (uint32_t c : counts) {
        // log2(0) is minus infinity and its product with 0 is NaN, which would spoil the whole
        // sum.
        if (c == 0) continue;
        const double prob = static_cast<double>(c) / static_cast<double>(sample);
        h -= prob * std::log2(prob);
      }
      // Stored in thousandths, cut rather than rounded. Bytes 5, 5, 7, 5 have probabilities 3/4
      // and 1/4, hence 0.81127 bits and an entry of 811.
      entropy.push_back(static_cast<uint64_t>(1000.0 * h));
    }
  }

  const std::array<std::pair<Stat, StatValue>, 5> values = {{
      {Stat::kDataSize, make_stat_value({length})},
      {Stat::kBitWidth, make_stat_value(bit_width)},
      {Stat::kMaxLength, make_stat_value({bytes_per_value})},
      {Stat::kRunCount, make_stat_value({run_count})},
      {Stat::kBytePositionEntropy, make_stat_value(entropy)},
  }};
  block_info.set_all(values);
}

// Returns a size only when packing beats the plain buffer. A chunk costs width * 1024 / b words
// plus one more: 1,024 32-bit values of width 3 take 96 + 1 = 97 words, 388 bytes instead of
// 4,096. A short last chunk is charged as a full one.
std::optional<uint64_t> FixedWidthDataBlock::estimate_inline_bitpacked_size() const {
  const uint64_t b = bits_per_value;
  if ((b != 8 && b != 16 && b != 32 && b != 64) || num_values == 0) return std::nullopt;
  // A fixed-width block's statistics always hold the widths once computed; a block without them
  // (never computed, as a decompressor's output) is simply not offered for bit packing, which
  // is the choice a caller would make on an error anyway.
  const auto widths = block_info.get(Stat::kBitWidth);
  if (!widths) return std::nullopt;
  using u128 = unsigned __int128;
  const u128 kMax = ~u128{0};
  u128 words = 0;
  for (uint64_t w : stat_values(*widths)) {
    const u128 add = static_cast<u128>(w) * kChunk / b + 1;
    // The sum sticks at the maximum instead of wrapping to a small number that would look like a
    // good size. A saturated sum ends in nullopt through one of the two checks below.
    words = words > kMax - add ? kMax : words + add;
  }
  const u128 per_word = b / 8;
  if (words > kMax / per_word) return std::nullopt;
  const u128 bytes = words * per_word;
  // Strictly smaller: a tie is not offered. The narrowing cast loses nothing, since the value is
  // below a 64-bit size.
  if (bytes < static_cast<u128>(data.size())) return static_cast<uint64_t>(bytes);
  return std::nullopt;
}

namespace {

// Fails when the buffer cannot be viewed as whole values of O. With no offsets or a single one
// there is no gap, and the result is 0.
template <class O>
Result<uint64_t> max_offset_gap(const TorvoBuffer& offsets) {
  TRY_ASSIGN(auto view, offsets.view_as_typed<O>());
  uint64_t best = 0;
  for (size_t i = 1; i < view.size(); ++i) {
    // Differences wrap in the offsets' own width.
    const O gap = static_cast<O>(view[i] - view[i - 1]);
    best = std::max<uint64_t>(best, gap);
  }
  return best;
}

}  // namespace

// Refuses a record that already holds something. Copies share the record, so statistics computed
// through one copy count for the others as well. An error from the offsets leaves the record
// empty.
Result<void> VariableWidthBlock::compute_stat() {
  if (!block_info.is_empty()) {
    return fail(TorvoError::internal(
        "compute_stat should only be called once during DataBlock construction"));
  }
  uint64_t max_length;
  if (bits_per_offset == 32) {
    TRY_ASSIGN(max_length, max_offset_gap<uint32_t>(offsets));
  } else if (bits_per_offset == 64) {
    TRY_ASSIGN(max_length, max_offset_gap<uint64_t>(offsets));
  } else {
    return fail(TorvoError::internal(fmt::format(
        "variable-width statistics need 32- or 64-bit offsets, not {} bits", bits_per_offset)));
  }
  const std::array<std::pair<Stat, StatValue>, 2> values = {{
      {Stat::kDataSize, make_stat_value({data.size() + offsets.size()})},
      {Stat::kMaxLength, make_stat_value({max_length})},
  }};
  block_info.set_all(values);
  return {};
}

// Nullable and fixed-size list blocks pass the call to their values and store nothing themselves,
// so get_stat has to follow the same route. Kinds without statistics succeed and do nothing.
Result<void> DataBlock::compute_stat() {
  return std::visit(
      [&](auto& b) -> Result<void> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, FixedWidthDataBlock>) {
          b.compute_stat();
          return {};
        } else if constexpr (std::is_same_v<B, VariableWidthBlock>) {
          return b.compute_stat();
        } else if constexpr (std::is_same_v<B, OpaqueBlock>) {
          uint64_t total = 0;
          for (const auto& buf : b.buffers) total += buf.size();
          b.block_info.set(Stat::kDataSize, make_stat_value({total}));
          return {};
        } else if constexpr (std::is_same_v<B, StructDataBlock>) {
          // Children are not computed here: their statistics must exist before the struct's, or
          // their longest values add 0 to the sum. Children of 4 and 10 bytes give 14.
          uint64_t data_size = 0;
          uint64_t max_length = 0;
          for (const auto& child : b.children) {
            data_size += child.data_size();
            // A child with no single longest value (all null, constant, dictionary) adds 0
            // rather than refusing the struct: such children come from valid columns (a field
            // null in every row of the batch), the conversion of every struct batch computes
            // these statistics, and a refusal would fail that write. Their values take no bytes
            // of the struct's rows, so the sum still bounds a row for the layout choice.
            const StatValue child_max = child.get_stat(Stat::kMaxLength).value_or(nullptr);
            const auto entries = stat_values(child_max);
            if (entries.size() == 1) max_length += entries[0];
          }
          const std::array<std::pair<Stat, StatValue>, 2> values = {{
              {Stat::kDataSize, make_stat_value({data_size})},
              {Stat::kMaxLength, make_stat_value({max_length})},
          }};
          b.block_info.set_all(values);
          return {};
        } else if constexpr (std::is_same_v<B, NullableDataBlock>) {
          return b.data->compute_stat();
        } else if constexpr (std::is_same_v<B, FixedSizeListBlock>) {
          return b.child->compute_stat();
        } else {
          return {};
        }
      },
      v_);
}

// A block whose statistics were never computed (a decompressor's output) answers none for every
// kind rather than failing: every caller already treats a missing statistic as "unknown".
std::optional<StatValue> DataBlock::get_stat(Stat stat) const {
  return std::visit(
      [&](const auto& b) -> std::optional<StatValue> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, FixedWidthDataBlock> ||
                      std::is_same_v<B, VariableWidthBlock> || std::is_same_v<B, OpaqueBlock> ||
                      std::is_same_v<B, StructDataBlock>) {
          return b.block_info.get(stat);
        } else if constexpr (std::is_same_v<B, NullableDataBlock>) {
          return b.data->get_stat(stat);
        } else if constexpr (std::is_same_v<B, FixedSizeListBlock>) {
          // The items' other statistics describe items rather than lists, so they are not passed
          // on. The longest list is the longest item times the dimension: 8 bytes and 3 items give
          // 24.
          if (stat != Stat::kMaxLength) return std::nullopt;
          const StatValue child = b.child->get_stat(Stat::kMaxLength).value_or(nullptr);
          const auto values = stat_values(child);
          // Without a single item length the answer is unknown rather than 0, unlike the struct
          // sum, which skips such a child.
          if (values.size() != 1) return std::nullopt;
          return make_stat_value({values[0] * b.dimension});
        } else {
          return std::nullopt;
        }
      },
      v_);
}

// Turns a missing statistic into an error, and likewise one with several entries: the bit widths
// of 2,500 values hold three and cannot be read this way.
Result<uint64_t> DataBlock::single_stat_value(Stat stat) const {
  auto value = get_stat(stat);
  if (!value) {
    return fail(TorvoError::internal(fmt::format("statistic {} is not available on a {} block",
                                                 to_string(stat), to_string(kind()))));
  }
  auto values = stat_values(*value);
  if (values.size() != 1) {
    return fail(TorvoError::internal(fmt::format(
        "statistic {} holds {} entries, expected exactly one", to_string(stat), values.size())));
  }
  return values[0];
}

}  // namespace torvo::encoding
