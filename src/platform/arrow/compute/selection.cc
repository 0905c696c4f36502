/*
 * Builds new arrays by choosing rows: by an index array (take), by a boolean mask (filter), or by
 * source and row pairs over several arrays (interleave). The public functions validate types,
 * lengths and indices first, because the copying loops read without bounds checks. Work is then
 * split by physical layout: fixed-width and variable-length binary data have direct loops,
 * dictionary arrays in take and filter go through their keys, and the remaining layouts are turned
 * into Pieces for gather. The record batch forms do the checking or mask preparation once and
 * reuse it for each column.
 */
#include "platform/arrow/compute/selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/compute/gather.h"
#include "platform/arrow/type_traits.h"

namespace arrow::compute {
namespace {

using internal::kNullSource;
using internal::OutputBuffer;
using internal::Piece;
using internal::push_piece;

// True guarantees that validity_data() can be read. An array that counts nulls without having a
// bitmap, as take_data builds for the Null type, answers false.
bool has_nulls(const ArrayData& d) { return d.null_count != 0 && d.validity_data() != nullptr; }

// Fixed-width slot of 16 or 32 bytes, copied as a whole (no alignment above 8 assumed).
template <int N>
struct Slot {
  // Aligned like uint64_t, so 16 and 32 byte values are moved as two or four words without
  // demanding wider alignment from the source buffer.
  uint64_t words[N / 8];
};

// Calls f.template operator()<V>() with an unsigned or Slot type of `bytes` bytes.
template <class F>
bool visit_width(int64_t bytes, F&& f) {
  // The types stand for widths, not meanings: a float is moved as uint32_t and keeps its bits. For
  // any other width f is not called and the result is false, which lets filter and interleave fall
  // back to gather.
  switch (bytes) {
    case 1:
      f.template operator()<uint8_t>();
      return true;
    case 2:
      f.template operator()<uint16_t>();
      return true;
    case 4:
      f.template operator()<uint32_t>();
      return true;
    case 8:
      f.template operator()<uint64_t>();
      return true;
    case 16:
      f.template operator()<Slot<16>>();
      return true;
    case 32:
      f.template operator()<Slot<32>>();
      return true;
    default:
      return false;
  }
}

// Byte width of the values for types whose values are one fixed-width buffer (not Boolean).
int64_t fixed_width(const DataType& type) {
  // Zero means that the fixed-width loops do not apply. Dictionaries are excluded although their
  // keys have a fixed width, because copying the keys alone would lose the dictionary.
  if (!type.is_supported() || type.id() == TypeId::kDictionary) return 0;
  const int32_t bits = type.bit_width();
  // A 32-bit type gives 4, while a width that does not fill whole bytes gives 0.
  return bits % 8 == 0 ? bits / 8 : 0;
}

// The keys of a dictionary array as a plain integer array (same buffers and offset).
ArrayDataRef dictionary_keys(const ArrayData& d) {
  // The offset and null count are passed along with the buffers, so slot i of the result is the
  // key of slot i in d.
  return ArrayData::make_unchecked(d.type.dictionary_key_type(), d.length, d.buffers, {}, nullptr,
                                   d.offset, d.null_count);
}

// Puts selected keys back under the source's type and shares its whole dictionary, including
// entries that no longer have a key. The offset is set to 0, so keys must itself start at offset
// 0, as freshly built arrays do.
ArrayRef with_dictionary(const ArrayData& src, const ArrayData& keys) {
  return make_array(ArrayData::make_unchecked(src.type, keys.length, keys.buffers, {},
                                              src.dictionary, 0, keys.null_count));
}

// ---- take -------------------------------------------------------------------------------

template <class I>
Result<void> check_indices(const ArrayData& idx, int64_t length) {
  // Verifies that each non-null index lies in [0, length); values under null slots are ignored.
  // This pointer is indexed from slot 0, whereas positions in the validity bitmap need idx.offset
  // added.
  const I* v = idx.values<I>(1);
  const uint8_t* valid = has_nulls(idx) ? idx.validity_data() : nullptr;
  const auto limit = static_cast<uint64_t>(length);
  // Negative signed indices become huge here, so one comparison covers both ends.
  const auto as_u64 = [](I x) {
    if constexpr (std::is_signed_v<I>) {
      // For example, -1 becomes 2^64 - 1, which is above any limit obtained from an int64_t
      // length.
      return static_cast<uint64_t>(static_cast<int64_t>(x));
    } else {
      return static_cast<uint64_t>(x);
    }
  };
  // The first pass just decides whether something is wrong, without leaving the loop early. The
  // slower search for the index to report runs after a failure.
  bool bad = false;
  if (valid == nullptr) {
    uint64_t largest = 0;  // a plain max, which vectorises
    for (int64_t i = 0; i < idx.length; ++i) largest = std::max(largest, as_u64(v[i]));
    // The length test matters when both arrays are empty: largest and limit are then both 0, and
    // taking nothing from nothing must succeed.
    bad = idx.length > 0 && largest >= limit;
  } else {
    for (int64_t i = 0; i < idx.length; ++i) {
      bad |= as_u64(v[i]) >= limit && bit_util::get_bit(valid, idx.offset + i);
    }
  }
  if (!bad) return {};
  for (int64_t i = 0; i < idx.length; ++i) {
    if (valid != nullptr && !bit_util::get_bit(valid, idx.offset + i)) continue;
    if (as_u64(v[i]) >= limit) {
      // The original signedness is kept for the message, so -1 is printed as -1 and not as a huge
      // unsigned number.
      if constexpr (std::is_signed_v<I>) {
        return fail(ArrowError::compute(
            fmt::format("take: index {} is out of bounds for an array of length {}",
                        static_cast<int64_t>(v[i]), length)));
      } else {
        return fail(ArrowError::compute(
            fmt::format("take: index {} is out of bounds for an array of length {}",
                        static_cast<uint64_t>(v[i]), length)));
      }
    }
  }
  return {};
}

template <class I>
BufferRef take_validity(const ArrayData& src, const ArrayData& idx, int64_t* null_count) {
  // An output slot is valid when its index is valid and the source row it names is valid. With
  // neither side holding nulls there is no bitmap at all, and the null count stays 0.
  const bool src_nulls = has_nulls(src), idx_nulls = has_nulls(idx);
  *null_count = 0;
  if (!src_nulls && !idx_nulls) return nullptr;
  const int64_t n = idx.length;
  OutputBuffer out = internal::zeroed_bitmap(n);
  if (!src_nulls) {
    // With a source free of nulls the answer is the index bitmap itself, moved to start at bit 0.
    bit_util::copy_bitmap(idx.validity_data(), idx.offset, n, out.data(), 0);
  } else {
    const I* iv = idx.values<I>(1);
    const uint8_t* sv = src.validity_data();
    const uint8_t* xv = idx.validity_data();
    for (int64_t i = 0; i < n; ++i) {
      // A null index is skipped before iv[i] is used, since check_indices did not bound its value.
      // Its bit stays clear.
      if (idx_nulls && !bit_util::get_bit(xv, idx.offset + i)) continue;
      if (bit_util::get_bit(sv, src.offset + static_cast<int64_t>(iv[i]))) {
        bit_util::set_bit(out.data(), i);
      }
    }
  }
  *null_count = n - bit_util::count_set_bits(out.data(), 0, n);
  return out.finish();
}

template <class V, class I>
BufferRef take_fixed_values(const ArrayData& src, const ArrayData& idx) {
  // Copies one V per index. Values [10, 20, 30] with indices [2, null, 0] give [30, 0, 10].
  const int64_t n = idx.length;
  OutputBuffer out(n * static_cast<int64_t>(sizeof(V)));
  // Adding the offset here lets the checked logical indices be used directly.
  const V* in = reinterpret_cast<const V*>(src.buffers[1]->data()) + src.offset;
  const I* iv = idx.values<I>(1);
  V* dst = out.data_as<V>();
  if (!has_nulls(idx)) {
    for (int64_t i = 0; i < n; ++i) dst[i] = in[iv[i]];
  } else {
    const uint8_t* xv = idx.validity_data();
    for (int64_t i = 0; i < n; ++i) {
      // Null slots get a zero value because the output buffer starts uninitialised and the stored
      // index may be out of range.
      dst[i] = bit_util::get_bit(xv, idx.offset + i) ? in[iv[i]] : V{};
    }
  }
  return out.finish();
}

template <class I>
BufferRef take_bits(const ArrayData& src, const ArrayData& idx) {
  const int64_t n = idx.length;
  // Starting from cleared bits means that false values and null indices need no write.
  OutputBuffer out = internal::zeroed_bitmap(n);
  const uint8_t* in = src.buffers[1]->data();
  const I* iv = idx.values<I>(1);
  const uint8_t* xv = has_nulls(idx) ? idx.validity_data() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    if (xv != nullptr && !bit_util::get_bit(xv, idx.offset + i)) continue;
    // Boolean values are addressed by bit, so the source offset is added here for each row and not
    // to the pointer.
    if (bit_util::get_bit(in, src.offset + static_cast<int64_t>(iv[i]))) {
      bit_util::set_bit(out.data(), i);
    }
  }
  return out.finish();
}

template <class O, class I>
Result<std::vector<BufferRef>> take_binary(const ArrayData& src, const ArrayData& idx) {
  // Works in two passes, offsets first and bytes second, so the data buffer is allocated at its
  // exact size. With source offsets [0, 2, 2, 5] and indices [2, 0, 2] the lengths are 3, 2, 3 and
  // the new offsets [0, 3, 5, 8].
  const int64_t n = idx.length;
  const O* off = src.raw_buffer<O>(1) + src.offset;
  const uint8_t* bytes = src.buffers[2] ? src.buffers[2]->data() : nullptr;
  const I* iv = idx.values<I>(1);
  const uint8_t* xv = has_nulls(idx) ? idx.validity_data() : nullptr;
  const auto valid = [&](int64_t i) {
    return xv == nullptr || bit_util::get_bit(xv, idx.offset + i);
  };
  OutputBuffer offsets((n + 1) * static_cast<int64_t>(sizeof(O)));
  O* out_off = offsets.data_as<O>();
  out_off[0] = 0;
  // Kept in 64 bits so that exceeding the 32-bit offset range is noticed before the value is
  // narrowed to O. Repeated indices can make the output larger than the source.
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    // A null index adds no bytes, so its two surrounding offsets are equal.
    if (valid(i)) total += static_cast<int64_t>(off[iv[i] + 1] - off[iv[i]]);
    if constexpr (sizeof(O) == 4) {
      if (total > std::numeric_limits<int32_t>::max()) {
        return fail(ArrowError::compute(fmt::format(
            "offset overflow: taking these rows of {} needs more than 2^31 bytes; use the large "
            "type",
            src.type.to_string())));
      }
    }
    out_off[i + 1] = static_cast<O>(total);
  }
  OutputBuffer data(total);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t len = static_cast<int64_t>(out_off[i + 1] - out_off[i]);
    // A zero length covers null indices, whose iv[i] must not be followed, and empty values, for
    // which the source may have no data buffer.
    if (len > 0) {
      std::memcpy(data.data() + out_off[i], bytes + off[iv[i]], static_cast<size_t>(len));
    }
  }
  // The first entry is a placeholder that take_data replaces with the validity bitmap.
  return std::vector<BufferRef>{nullptr, offsets.finish(), data.finish()};
}

template <class I>
BufferRef take_fixed_size_binary(const ArrayData& src, const ArrayData& idx) {
  // The width is known at run time alone and need not match a machine type, so rows are copied as
  // w bytes at position i * w.
  const int64_t w = src.type.byte_width();
  const int64_t n = idx.length;
  OutputBuffer out(n * w);
  const uint8_t* in = src.buffers[1] ? src.buffers[1]->data() + src.offset * w : nullptr;
  const I* iv = idx.values<I>(1);
  const uint8_t* xv = has_nulls(idx) ? idx.validity_data() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    if (xv != nullptr && !bit_util::get_bit(xv, idx.offset + i)) {
      // Zeroes the slot so that no uninitialised bytes are shared, and avoids following an
      // unchecked index.
      std::memset(out.data() + i * w, 0, static_cast<size_t>(w));
    } else {
      std::memcpy(out.data() + i * w, in + static_cast<int64_t>(iv[i]) * w, static_cast<size_t>(w));
    }
  }
  return out.finish();
}

// Indices already checked.
template <class I>
Result<ArrayDataRef> take_data(const ArrayData& src, const ArrayData& idx) {
  const DataType& type = src.type;
  const int64_t n = idx.length;
  const TypeId id = type.id();
  if (id == TypeId::kNull) {
    // Every slot is null whatever the indices say, so the null count is n and no bitmap is needed.
    return ArrayData::make_unchecked(type, n, {nullptr}, {}, nullptr, 0, n);
  }
  if (id == TypeId::kDictionary) {
    // The keys are a plain integer array, so the nested call ends in the fixed-width branch. Null
    // indices become null keys there.
    TRY_ASSIGN(ArrayDataRef keys, take_data<I>(*dictionary_keys(src), idx));
    return with_dictionary(src, *keys)->data();
  }
  int64_t null_count = 0;
  // FixedSizeBinary is kept out because its width can be one that visit_width does not handle,
  // such as 5 bytes.
  if (const int64_t w = fixed_width(type); w > 0 && id != TypeId::kFixedSizeBinary) {
    BufferRef values;
    visit_width(w, [&]<class V>() { values = take_fixed_values<V, I>(src, idx); });
    BufferRef validity = take_validity<I>(src, idx, &null_count);
    return ArrayData::make_unchecked(type, n, {std::move(validity), std::move(values)}, {}, nullptr,
                                     0, null_count);
  }
  switch (id) {
    case TypeId::kBoolean: {
      BufferRef validity = take_validity<I>(src, idx, &null_count);
      return ArrayData::make_unchecked(type, n, {std::move(validity), take_bits<I>(src, idx)}, {},
                                       nullptr, 0, null_count);
    }
    case TypeId::kFixedSizeBinary: {
      BufferRef validity = take_validity<I>(src, idx, &null_count);
      return ArrayData::make_unchecked(type, n,
                                       {std::move(validity), take_fixed_size_binary<I>(src, idx)},
                                       {}, nullptr, 0, null_count);
    }
    case TypeId::kUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeUtf8:
    case TypeId::kLargeBinary: {
      const bool large = id == TypeId::kLargeUtf8 || id == TypeId::kLargeBinary;
      // Only the offset width differs between the ordinary and the large types. An offset overflow
      // returns here, before any validity work.
      TRY_ASSIGN(std::vector<BufferRef> buffers,
                 large ? take_binary<int64_t, I>(src, idx) : take_binary<int32_t, I>(src, idx));
      // Fills the placeholder that take_binary left in front.
      buffers[0] = take_validity<I>(src, idx, &null_count);
      return ArrayData::make_unchecked(type, n, std::move(buffers), {}, nullptr, 0, null_count);
    }
    default:
      break;
  }
  // Nested types: runs of consecutive indices become pieces.
  std::vector<Piece> pieces;
  // Indices [4, 5, 6, null, null, 1] become three pieces: rows 4 to 6, two null slots, and row 1.
  // Consecutive rows thus reach gather as ranges.
  const I* iv = idx.values<I>(1);
  const uint8_t* xv = has_nulls(idx) ? idx.validity_data() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    if (xv != nullptr && !bit_util::get_bit(xv, idx.offset + i)) {
      push_piece(pieces, {kNullSource, 0, 1});
    } else {
      // Source 0 refers to the single entry of the sources array below.
      push_piece(pieces, {0, static_cast<int64_t>(iv[i]), 1});
    }
  }
  const ArrayData* sources[] = {&src};
  return internal::gather(type, sources, pieces);
}

// Index type and bounds against `length` rows.
Result<void> check_take_indices(const Array& indices, int64_t length) {
  // Must pass before take_checked, whose loops trust the indices. The length is a separate
  // argument so that a record batch can be checked once with its row count.
  if (!indices.type().is_integer()) {
    return fail(ArrowError::invalid_argument(
        fmt::format("take: indices must be an integer array, got {}", indices.type().to_string())));
  }
  Result<void> checked;
  visit_integer(indices.type_id(),
                [&]<class I>() { checked = check_indices<I>(*indices.data(), length); });
  return checked;
}

Result<ArrayRef> take_checked(const Array& values, const Array& indices) {
  // This error remains if visit_integer does not call the lambda, so a failed dispatch cannot pass
  // for a result.
  Result<ArrayDataRef> out = fail(ArrowError::compute("take: bad index type"));
  visit_integer(indices.type_id(),
                [&]<class I>() { out = take_data<I>(*values.data(), *indices.data()); });
  TRY_ASSIGN(ArrayDataRef data, std::move(out));
  return make_array(std::move(data));
}

// ---- filter -----------------------------------------------------------------------------

struct Mask {
  // Borrowed from the mask array, or from holder when nulls had to be merged in. In the borrowed
  // case the BooleanArray must outlive this struct.
  const uint8_t* bits;
  int64_t offset;
  int64_t length;
  // Number of set bits, which is also the length of each filtered column.
  int64_t count;
  // Owns the merged bitmap and keeps bits valid; null when bits is borrowed.
  BufferRef holder;
  std::vector<Piece> runs;  // filled on first use
};

Result<Mask> prepare_mask(const BooleanArray& mask, int64_t length) {
  if (mask.length() != length) {
    return fail(ArrowError::invalid_argument(fmt::format(
        "filter: the mask has {} slots but the values have {}", mask.length(), length)));
  }
  // Assumes at first that the mask bitmap can be used in place, with its own bit offset.
  Mask m{mask.values_data(), mask.offset(), length, 0, nullptr, {}};
  if (mask.null_count() > 0 && mask.null_bitmap_data() != nullptr) {
    // A null mask slot drops the row: keep value AND valid.
    OutputBuffer bits(bit_util::bytes_for_bits(length));
    // Values 1, 1, 0, 1 with validity 1, 0, 1, 1 give 1, 0, 0, 1, so two rows are kept. The result
    // begins at bit 0, hence the offset reset below.
    bit_util::bitmap_and(mask.values_data(), mask.offset(), mask.null_bitmap_data(), mask.offset(),
                         length, bits.data(), 0);
    m.holder = bits.finish();
    m.bits = m.holder->data();
    m.offset = 0;
  }
  // Counted after the merge, so that rows with a null mask slot are not included. Output buffers
  // are sized from this number.
  m.count = bit_util::count_set_bits(m.bits, m.offset, length);
  return m;
}

const std::vector<Piece>& mask_runs(Mask& m) {
  // Empty doubles as "not computed yet". That works because apply_filter returns early for a mask
  // that keeps nothing, so computed runs have at least one entry. Later columns of a batch reuse
  // them.
  if (m.runs.empty()) {
    bit_util::visit_set_bit_runs(m.bits, m.offset, m.length, [&](int64_t start, int64_t len) {
      // Bits 0, 1, 1, 0, 1 give the pieces {0, 1, 2} and {0, 4, 1}. The source is 0 because a
      // filter has one input array.
      m.runs.push_back({0, start, len});
    });
  }
  return m.runs;
}

// Validity of the kept rows, or nullptr when the source has no nulls.
BufferRef filter_validity(const ArrayData& src, const Mask& m, int64_t* null_count) {
  *null_count = 0;
  if (!has_nulls(src)) return nullptr;
  const uint8_t* sv = src.validity_data();
  OutputBuffer out = internal::zeroed_bitmap(m.count);
  // Next output bit. It advances for each kept row, null or not, so it stays in step with the
  // values written by the other filter routines.
  int64_t pos = 0;
  for (int64_t i = 0; i < m.length; i += 64) {
    const int n = static_cast<int>(std::min<int64_t>(64, m.length - i));
    uint64_t w = n == 64 ? bit_util::load_word(m.bits, m.offset + i)
                         : bit_util::load_partial_word(m.bits, m.offset + i, n);
    // Tests whether all n rows are kept; for a last block of 10 rows the pattern is 0x3FF. The
    // full word is handled apart because shifting a 64-bit value by 64 is undefined.
    if (w == (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1)) {
      bit_util::copy_bitmap(sv, src.offset + i, n, out.data(), pos);
      pos += n;
      continue;
    }
    // Clearing the lowest set bit visits the kept rows in ascending order: w = 0b1010 yields rows
    // 1 and 3 of the block.
    for (; w != 0; w &= w - 1, ++pos) {
      if (bit_util::get_bit(sv, src.offset + i + std::countr_zero(w))) {
        bit_util::set_bit(out.data(), pos);
      }
    }
  }
  *null_count = m.count - bit_util::count_set_bits(out.data(), 0, m.count);
  return out.finish();
}

// Word at a time: whole words of set bits are copied in one go, others bit by bit.
template <class V>
ArrayDataRef filter_fixed(const ArrayData& src, const Mask& m) {
  OutputBuffer values(m.count * static_cast<int64_t>(sizeof(V)));
  V* out = values.data_as<V>();
  const V* in = reinterpret_cast<const V*>(src.buffers[1]->data()) + src.offset;
  int64_t pos = 0;
  // Whole words of kept rows are gathered into one run and copied at once: a mask that keeps
  // nearly every row then costs a few large copies rather than one small copy per word.
  int64_t run_start = 0, run_len = 0;
  auto flush_run = [&] {
    if (run_len == 0) return;
    // The output holds exactly m.count values, and pos plus the pending run stays within that,
    // since both count kept rows.
    std::memcpy(out + pos, in + run_start, static_cast<size_t>(run_len) * sizeof(V));
    pos += run_len;
    run_len = 0;
  };
  for (int64_t i = 0; i < m.length; i += 64) {
    const int n = static_cast<int>(std::min<int64_t>(64, m.length - i));
    uint64_t w = n == 64 ? bit_util::load_word(m.bits, m.offset + i)
                         : bit_util::load_partial_word(m.bits, m.offset + i, n);
    if (w == (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1)) {
      // Remembers the row where a run of full blocks begins. With 200 rows and just row 0 dropped,
      // the first word copies 63 values singly, and rows 64 to 199 then form one run of 136.
      if (run_len == 0) run_start = i;
      run_len += n;
      continue;
    }
    // The pending run comes before this block's rows, so it has to be written first. Flushing also
    // ends the run, which keeps it contiguous: a block with dropped rows cannot lie inside it.
    flush_run();
    for (; w != 0; w &= w - 1) out[pos++] = in[i + std::countr_zero(w)];
  }
  // A mask that ends in full blocks leaves a run that the loop has not yet written.
  flush_run();
  int64_t null_count = 0;
  BufferRef validity = filter_validity(src, m, &null_count);
  return ArrayData::make_unchecked(src.type, m.count, {std::move(validity), values.finish()}, {},
                                   nullptr, 0, null_count);
}

// Offsets row by row, value bytes run by run (the bytes of adjacent rows are adjacent).
template <class O>
ArrayDataRef filter_binary(const ArrayData& src, const Mask& m) {
  // With source offsets [0, 2, 5, 9] and rows 1 and 2 kept, the new offsets are [0, 3, 7], and
  // source bytes 2 to 8 are copied in one call.
  const O* off = src.raw_buffer<O>(1) + src.offset;
  const uint8_t* bytes = src.buffers[2] ? src.buffers[2]->data() : nullptr;
  OutputBuffer offsets((m.count + 1) * static_cast<int64_t>(sizeof(O)));
  O* out_off = offsets.data_as<O>();
  out_off[0] = 0;
  O total = 0;  // at most the source's byte count, so it fits O
  int64_t pos = 0;
  bit_util::visit_set_bits(m.bits, m.offset, m.length, [&](int64_t i) {
    // Adds lengths rather than copying offsets, since dropped rows leave gaps and a sliced source
    // may not begin at 0.
    total = static_cast<O>(total + (off[i + 1] - off[i]));
    out_off[++pos] = total;
  });
  OutputBuffer data(static_cast<int64_t>(total));
  int64_t dst = 0;
  bit_util::visit_set_bit_runs(m.bits, m.offset, m.length, [&](int64_t start, int64_t len) {
    // The offsets at both ends of the run give its byte extent without looking at the rows
    // between.
    const auto n = static_cast<int64_t>(off[start + len] - off[start]);
    // The test avoids passing a null source pointer to memcpy when the array has no data buffer.
    if (n > 0) std::memcpy(data.data() + dst, bytes + off[start], static_cast<size_t>(n));
    dst += n;
  });
  int64_t null_count = 0;
  BufferRef validity = filter_validity(src, m, &null_count);
  return ArrayData::make_unchecked(src.type, m.count,
                                   {std::move(validity), offsets.finish(), data.finish()}, {},
                                   nullptr, 0, null_count);
}

// Applies a prepared mask to one column, whose length must equal the mask's. A mask that keeps
// everything returns the input array itself, shared and with its offset unchanged.
Result<ArrayRef> apply_filter(const ArrayRef& values, Mask& m) {
  if (m.count == m.length) return values;
  if (m.count == 0) return new_empty_array(values->type());
  const ArrayData& src = *values->data();
  const TypeId id = src.type.id();
  if (id == TypeId::kDictionary) {
    // The two early returns above have already been ruled out for this mask, so the keys come back
    // newly built at offset 0, as with_dictionary requires.
    TRY_ASSIGN(ArrayRef keys, apply_filter(make_array(dictionary_keys(src)), m));
    return with_dictionary(src, *keys->data());
  }
  if (const int64_t w = fixed_width(src.type); w > 0) {
    ArrayDataRef out;
    // A width without a matching V leaves out unset and falls through to gather.
    if (visit_width(w, [&]<class V>() { out = filter_fixed<V>(src, m); })) {
      return make_array(std::move(out));
    }
  }
  if (id == TypeId::kUtf8 || id == TypeId::kBinary)
    return make_array(filter_binary<int32_t>(src, m));
  if (id == TypeId::kLargeUtf8 || id == TypeId::kLargeBinary) {
    return make_array(filter_binary<int64_t>(src, m));
  }
  const ArrayData* sources[] = {&src};
  // Layouts without a loop of their own, nested types among them, are copied as runs of kept rows.
  TRY_ASSIGN(ArrayDataRef out, internal::gather(src.type, sources, mask_runs(m)));
  return make_array(std::move(out));
}

// ---- interleave -------------------------------------------------------------------------

Result<void> check_interleave_indices(std::span<const int64_t> lengths,
                                      std::span<const std::pair<size_t, size_t>> indices) {
  for (const auto& [a, row] : indices) {
    // The source number is tested first because the next check uses it to index lengths.
    if (a >= lengths.size()) {
      return fail(ArrowError::invalid_argument(fmt::format(
          "interleave: source index {} is out of bounds for {} sources", a, lengths.size())));
    }
    if (row >= static_cast<size_t>(lengths[a])) {
      return fail(ArrowError::invalid_argument(fmt::format(
          "interleave: row {} is out of bounds for source {} of length {}", row, a, lengths[a])));
    }
  }
  return {};
}

// Keeps the requested order and joins neighbours that continue each other: (0, 3), (0, 4), (1, 0)
// become {0, 3, 2} and {1, 0, 1}.
std::vector<Piece> interleave_pieces(std::span<const std::pair<size_t, size_t>> indices) {
  std::vector<Piece> pieces;
  for (const auto& [a, row] : indices) {
    push_piece(pieces, {static_cast<int32_t>(a), static_cast<int64_t>(row), 1});
  }
  return pieces;
}

// Fixed-width values picked one by one (indices already checked).
template <class V>
ArrayDataRef interleave_fixed(const DataType& type, std::span<const ArrayData* const> sources,
                              std::span<const std::pair<size_t, size_t>> indices) {
  // Skips the pieces and reads each value straight from its source. The sources must share one
  // fixed-width type of sizeof(V) bytes.
  const auto n = static_cast<int64_t>(indices.size());
  std::vector<const V*> values;
  bool nulls = false;
  for (const ArrayData* s : sources) {
    // Each pointer already includes its array's offset, so row numbers stay logical.
    values.push_back(reinterpret_cast<const V*>(s->buffers[1]->data()) + s->offset);
    nulls |= has_nulls(*s);
  }
  OutputBuffer out(n * static_cast<int64_t>(sizeof(V)));
  V* dst = out.data_as<V>();
  for (int64_t i = 0; i < n; ++i) dst[i] = values[indices[i].first][indices[i].second];
  // If no source has nulls, the result needs no bitmap and the per-row validity loop is saved.
  if (!nulls) return ArrayData::make_unchecked(type, n, {nullptr, out.finish()}, {}, nullptr, 0, 0);
  OutputBuffer validity = internal::zeroed_bitmap(n);
  for (int64_t i = 0; i < n; ++i) {
    const auto [a, row] = indices[i];
    // is_valid takes the logical row, so no offset is added here, unlike the direct bit reads in
    // the take routines.
    if (sources[a]->is_valid(static_cast<int64_t>(row))) bit_util::set_bit(validity.data(), i);
  }
  const int64_t null_count = n - bit_util::count_set_bits(validity.data(), 0, n);
  return ArrayData::make_unchecked(type, n, {validity.finish(), out.finish()}, {}, nullptr, 0,
                                   null_count);
}

}  // namespace

Result<ArrayRef> take(const Array& values, const Array& indices, const TakeOptions&) {
  if (!values.type().is_supported()) return fail(internal::unsupported_type("take", values.type()));
  // The bounds check must come before take_checked, which reads values at these positions
  // directly.
  TRY(check_take_indices(indices, values.length()));
  return take_checked(values, indices);
}

Result<RecordBatch> take_record_batch(const RecordBatch& batch, const Array& indices,
                                      const TakeOptions&) {
  // One check against the row count serves all columns, since they share that length.
  TRY(check_take_indices(indices, batch.num_rows()));
  std::vector<ArrayRef> columns;
  for (const ArrayRef& column : batch.columns()) {
    if (!column->type().is_supported()) {
      return fail(internal::unsupported_type("take", column->type()));
    }
    TRY_ASSIGN(ArrayRef taken, take_checked(*column, indices));
    columns.push_back(std::move(taken));
  }
  // The row count is passed explicitly, so it is right even for a batch without columns.
  return RecordBatch::make_unchecked(batch.schema(), std::move(columns), indices.length());
}

// Takes an ArrayRef rather than a plain Array because the result can be that same reference when
// every row is kept.
Result<ArrayRef> filter(const ArrayRef& values, const BooleanArray& mask) {
  if (!values->type().is_supported()) {
    return fail(internal::unsupported_type("filter", values->type()));
  }
  TRY_ASSIGN(Mask m, prepare_mask(mask, values->length()));
  return apply_filter(values, m);
}

Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask) {
  // Merging nulls into the mask and counting its bits happen once here; apply_filter then reuses
  // the Mask, including its cached runs, for each column.
  TRY_ASSIGN(Mask m, prepare_mask(mask, batch.num_rows()));
  std::vector<ArrayRef> columns;
  for (const ArrayRef& column : batch.columns()) {
    if (!column->type().is_supported()) {
      return fail(internal::unsupported_type("filter", column->type()));
    }
    TRY_ASSIGN(ArrayRef out, apply_filter(column, m));
    columns.push_back(std::move(out));
  }
  return RecordBatch::make_unchecked(batch.schema(), std::move(columns), m.count);
}

Result<ArrayRef> interleave(std::span<const ArrayRef> arrays,
                            std::span<const std::pair<size_t, size_t>> indices) {
  if (arrays.empty()) {
    return fail(ArrowError::invalid_argument("interleave: at least one array is needed"));
  }
  // The first array sets the type that the others must equal, since one output type and one value
  // width serve all sources.
  const DataType& type = arrays.front()->type();
  std::vector<int64_t> lengths;
  std::vector<const ArrayData*> sources;
  for (const ArrayRef& a : arrays) {
    if (!(a->type() == type)) {
      return fail(ArrowError::invalid_argument(
          fmt::format("interleave: arrays have different types: {} and {}", type.to_string(),
                      a->type().to_string())));
    }
    lengths.push_back(a->length());
    sources.push_back(a->data().get());
  }
  if (!type.is_supported()) return fail(internal::unsupported_type("interleave", type));
  // Has to precede both paths below, neither of which checks rows in this file.
  TRY(check_interleave_indices(lengths, indices));
  if (const int64_t w = fixed_width(type); w > 0) {
    ArrayDataRef out;
    if (visit_width(w, [&]<class V>() { out = interleave_fixed<V>(type, sources, indices); })) {
      return make_array(std::move(out));
    }
  }
  // Dictionary arrays arrive here because fixed_width gives 0 for them: keys from different
  // dictionaries cannot simply be copied side by side.
  TRY_ASSIGN(ArrayDataRef out, internal::gather(type, sources, interleave_pieces(indices)));
  return make_array(std::move(out));
}

Result<RecordBatch> interleave_record_batches(std::span<const RecordBatch> batches,
                                              std::span<const std::pair<size_t, size_t>> indices) {
  if (batches.empty()) {
    return fail(ArrowError::invalid_argument("interleave: at least one record batch is needed"));
  }
  const RecordBatch& first = batches.front();
  std::vector<int64_t> lengths;
  for (const RecordBatch& b : batches) {
    // Equal column counts make column(c) valid for each batch in the loop below.
    if (b.num_columns() != first.num_columns()) {
      return fail(ArrowError::invalid_argument(
          fmt::format("interleave: record batches have {} and {} columns", first.num_columns(),
                      b.num_columns())));
    }
    lengths.push_back(b.num_rows());
  }
  TRY(check_interleave_indices(lengths, indices));
  // The pieces depend on the row choice and not on column types, so one list serves all columns.
  const std::vector<Piece> pieces = interleave_pieces(indices);
  std::vector<ArrayRef> columns;
  for (int c = 0; c < first.num_columns(); ++c) {
    const DataType& type = first.column(c)->type();
    std::vector<const ArrayData*> sources;
    for (const RecordBatch& b : batches) {
      // Columns are matched by position and type. Names are not compared, and the result takes the
      // first batch's schema.
      if (!(b.column(c)->type() == type)) {
        return fail(ArrowError::invalid_argument(
            fmt::format("interleave: column {} has types {} and {}", c, type.to_string(),
                        b.column(c)->type().to_string())));
      }
      sources.push_back(b.column(c)->data().get());
    }
    if (!type.is_supported()) return fail(internal::unsupported_type("interleave", type));
    // Fixed-width columns also go through gather here, reusing the shared pieces, whereas
    // interleave gives them a direct loop.
    TRY_ASSIGN(ArrayDataRef out, internal::gather(type, sources, pieces));
    columns.push_back(make_array(std::move(out)));
  }
  return RecordBatch::make_unchecked(first.schema(), std::move(columns),
                                     static_cast<int64_t>(indices.size()));
}

}  // namespace arrow::compute
