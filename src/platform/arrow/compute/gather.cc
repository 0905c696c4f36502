/*
 * Builds one new array from row ranges of several source arrays, each range being a Piece with a
 * source, a start and a length. gather picks the method by type: bits, fixed-width bytes, offsets
 * plus data, or children, where nested kinds turn the parent's pieces into child pieces and call
 * gather again. Piece starts leave out a source's own offset, which is added wherever a buffer or
 * child is reached. A piece with kNullSource yields null slots and reads no source. Results start
 * at offset 0, and a dictionary that the pieces agree on is shared, not copied.
 */
#include "platform/arrow/compute/gather.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/type_traits.h"
#include "platform/base/aligned_alloc.h"

namespace arrow::compute::internal {

// Allocates memory that is writable through data_ while buffer_ already wraps it as a const
// Buffer. The contents are not cleared here, so callers must write every byte. A size of zero or
// less allocates nothing and leaves data_ null.
OutputBuffer::OutputBuffer(int64_t size) {
  if (size <= 0) {
    data_ = nullptr;
    buffer_ = Buffer::empty();
    return;
  }
  auto bytes = base::aligned_allocate(static_cast<size_t>(size));
  const auto capacity = static_cast<int64_t>(base::aligned_capacity(static_cast<size_t>(size)));
  data_ = bytes.get();
  // Ownership moves from the unique holder to a shared one that frees with AlignedFree, so the
  // memory lives as long as a Buffer refers to it.
  std::shared_ptr<const void> owner(bytes.release(), base::AlignedFree{});
  buffer_ = std::make_shared<const Buffer>(data_, size, std::move(owner), data_, capacity);
}

// Clearing up front lets gather_validity and gather_bits skip null pieces, whose bits must read 0.
// It also zeroes the spare bits of the last byte: 10 slots take 2 bytes and leave 6 bits over.
OutputBuffer zeroed_bitmap(int64_t length) {
  const int64_t bytes = bit_util::bytes_for_bits(length);
  OutputBuffer out(bytes);
  if (bytes > 0) std::memset(out.data(), 0, static_cast<size_t>(bytes));
  return out;
}

ArrowError unsupported_type(std::string_view kernel, const DataType& type) {
  return ArrowError::not_yet_implemented(
      fmt::format("{} is not supported for data type {}", kernel, type.to_string()));
}

namespace {

using Sources = std::span<const ArrayData* const>;
using Pieces = std::span<const Piece>;

// Null pieces count too, since they occupy output slots.
int64_t total_length(Pieces pieces) {
  int64_t n = 0;
  for (const Piece& p : pieces) n += p.length;
  return n;
}

// Both conditions matter: callers read the bitmap as soon as this returns true, so a nonzero count
// without a bitmap must give false.
bool has_nulls(const ArrayData& d) { return d.null_count != 0 && d.validity_data() != nullptr; }

// Validity of the gathered slots, or nullptr when every slot is valid.
BufferRef gather_validity(Sources sources, Pieces pieces, int64_t out_len, int64_t* null_count) {
  bool any = false;
  for (const Piece& p : pieces) {
    if (p.source == kNullSource || has_nulls(*sources[p.source])) {
      any = true;
      break;
    }
  }
  *null_count = 0;
  // No bitmap is allocated when no piece can contribute a null.
  if (!any) return nullptr;
  OutputBuffer out = zeroed_bitmap(out_len);
  int64_t pos = 0;
  for (const Piece& p : pieces) {
    if (p.source != kNullSource) {
      const ArrayData& s = *sources[p.source];
      if (has_nulls(s)) {
        bit_util::copy_bitmap(s.validity_data(), s.offset + p.start, p.length, out.data(), pos);
      } else {
        // A source without nulls may have no bitmap to copy from, so its bits are set directly.
        bit_util::set_bits_to(out.data(), pos, p.length, true);
      }
    }
    // Null pieces only advance the position. With a 3-row piece followed by a null piece of 2,
    // bits 0-2 are written and bits 3-4 stay 0. The nulls are then counted from the finished
    // bitmap, because a piece may cover only some of its source's nulls.
    pos += p.length;
  }
  *null_count = out_len - bit_util::count_set_bits(out.data(), 0, out_len);
  return out.finish();
}

// A take of scattered rows copies many short pieces, each waiting on its first touch of the
// source; the pieces this far ahead are asked for meanwhile (those of up to kPrefetchBytes).
constexpr size_t kPrefetchAhead = 4;
constexpr int64_t kPrefetchBytes = 1024;

void prefetch_piece(Sources sources, const Piece& p, int64_t width) {
  const int64_t bytes = p.length * width;
  if (p.source == kNullSource || bytes > kPrefetchBytes) return;
  const ArrayData& s = *sources[p.source];
  const uint8_t* src = s.buffers[1]->data() + (s.offset + p.start) * width;
  // One request per 64 bytes, so a piece at the 1024-byte limit issues 16.
  for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(src + b);
}

// Copies values of width bytes each. The loop before the main one requests the first four pieces,
// and the main loop then requests piece i + 4, so each piece is considered once: with six pieces,
// 0-3 come first, 4 at i = 0 and 5 at i = 1.
BufferRef gather_fixed(Sources sources, Pieces pieces, int64_t width, int64_t out_len) {
  OutputBuffer out(out_len * width);
  int64_t pos = 0;
  for (size_t i = 0; i < std::min(kPrefetchAhead, pieces.size()); ++i) {
    prefetch_piece(sources, pieces[i], width);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (i + kPrefetchAhead < pieces.size()) {
      prefetch_piece(sources, pieces[i + kPrefetchAhead], width);
    }
    uint8_t* dst = out.data() + pos * width;
    const auto bytes = static_cast<size_t>(p.length * width);
    if (p.source == kNullSource) {
      // Null slots get zero bytes, as the output buffer is not cleared when it is created.
      std::memset(dst, 0, bytes);
    } else {
      const ArrayData& s = *sources[p.source];
      std::memcpy(dst, s.buffers[1]->data() + (s.offset + p.start) * width, bytes);
    }
    pos += p.length;
  }
  return out.finish();
}

// Values are single bits and may start in the middle of a byte, so they go through copy_bitmap and
// not memcpy. Slots of null pieces stay false.
BufferRef gather_bits(Sources sources, Pieces pieces, int64_t out_len) {
  OutputBuffer out = zeroed_bitmap(out_len);
  int64_t pos = 0;
  for (const Piece& p : pieces) {
    if (p.source != kNullSource) {
      const ArrayData& s = *sources[p.source];
      bit_util::copy_bitmap(s.buffers[1]->data(), s.offset + p.start, p.length, out.data(), pos);
    }
    pos += p.length;
  }
  return out.finish();
}

template <class O>
Result<void> check_offset_range(int64_t total, const DataType& type) {
  // The last offset equals the total, so a total exactly at the maximum still fits; for 32-bit
  // offsets that is 2147483647.
  if (total > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return fail(ArrowError::compute(
        fmt::format("offset overflow: the {} result would hold {} child values or bytes, more "
                    "than its offsets can address",
                    type.to_string(), total)));
  }
  return {};
}

// Offsets of the gathered slots (rebased from 0). Calls child(source, first, count) for the
// child range of every non-null piece.
template <class O, class ChildRange>
Result<BufferRef> gather_offsets(const DataType& type, Sources sources, Pieces pieces,
                                 int64_t out_len, ChildRange&& child) {
  // The total is summed in 64 bits and checked before anything is allocated or child is called.
  // That check is what makes the narrowing casts to O below lossless.
  int64_t total = 0;
  for (const Piece& p : pieces) {
    if (p.source == kNullSource) continue;
    const ArrayData& s = *sources[p.source];
    const O* off = s.raw_buffer<O>(1) + s.offset + p.start;
    total += static_cast<int64_t>(off[p.length] - off[0]);
  }
  TRY(check_offset_range<O>(total, type));
  // There is one offset more than there are slots, so an empty result still holds the single
  // offset 0.
  OutputBuffer out((out_len + 1) * static_cast<int64_t>(sizeof(O)));
  O* dst = out.data_as<O>();
  dst[0] = 0;
  O cur = 0;
  int64_t pos = 0;
  for (const Piece& p : pieces) {
    if (p.source == kNullSource) {
      // Repeating the current end gives each null slot an empty range.
      for (int64_t k = 1; k <= p.length; ++k) dst[pos + k] = cur;
    } else {
      const ArrayData& s = *sources[p.source];
      const O* off = s.raw_buffer<O>(1) + s.offset + p.start;
      const O base = off[0];
      // Shifts the source offsets so they continue from cur. With source offsets 10, 13, 17 and
      // cur at 5, this writes 8 and 12, reports child range (10, 7) and moves cur to 12. Null rows
      // inside a real piece keep the range their offsets span, so their child data is copied as
      // well.
      for (int64_t k = 1; k <= p.length; ++k) dst[pos + k] = static_cast<O>(cur + (off[k] - base));
      child(p.source, static_cast<int64_t>(base), static_cast<int64_t>(off[p.length] - base));
      cur = static_cast<O>(cur + (off[p.length] - base));
    }
    pos += p.length;
  }
  return out.finish();
}

template <class O>
Result<std::vector<BufferRef>> gather_binary(const DataType& type, Sources sources, Pieces pieces,
                                             int64_t out_len) {
  // The byte ranges are only noted while the offsets are built, because the data buffer can be
  // sized once their sum is known. The pointers refer to the sources' own buffers.
  std::vector<std::pair<const uint8_t*, int64_t>> ranges;  // bytes to copy, in order
  int64_t bytes = 0;
  TRY_ASSIGN(BufferRef offsets,
             gather_offsets<O>(
                 type, sources, pieces, out_len, [&](int32_t source, int64_t first, int64_t count) {
                   // An empty range is dropped before the source's data buffer is touched.
                   if (count == 0) return;
                   ranges.emplace_back(sources[source]->buffers[2]->data() + first, count);
                   bytes += count;
                 }));
  OutputBuffer data(bytes);
  int64_t pos = 0;
  for (const auto& [src, n] : ranges) {
    std::memcpy(data.data() + pos, src, static_cast<size_t>(n));
    pos += n;
  }
  // The first entry is the validity slot, left null here for gather to fill in.
  return std::vector<BufferRef>{nullptr, std::move(offsets), data.finish()};
}

// Keeps the order of the parents, so a piece's source number means the same thing in the child
// call.
std::vector<const ArrayData*> child_sources(Sources sources, size_t child) {
  std::vector<const ArrayData*> out;
  out.reserve(sources.size());
  for (const ArrayData* s : sources) out.push_back(s->children[child].get());
  return out;
}

template <class O>
Result<ArrayDataRef> gather_list(const DataType& type, Sources sources, Pieces pieces,
                                 int64_t out_len) {
  // Filled by the callback in the same order as the offsets are written, which keeps the two in
  // step. Null pieces add nothing, as their slots are empty. The ranges count child rows; a
  // child's own offset is added in the nested gather call.
  std::vector<Piece> child_pieces;
  TRY_ASSIGN(BufferRef offsets, gather_offsets<O>(type, sources, pieces, out_len,
                                                  [&](int32_t source, int64_t first, int64_t n) {
                                                    push_piece(child_pieces, {source, first, n});
                                                  }));
  const auto children = child_sources(sources, 0);
  TRY_ASSIGN(ArrayDataRef child, gather(type.value_field().type(), children, child_pieces));
  int64_t null_count = 0;
  BufferRef validity = gather_validity(sources, pieces, out_len, &null_count);
  return ArrayData::make_unchecked(type, out_len, {std::move(validity), std::move(offsets)},
                                   {std::move(child)}, nullptr, 0, null_count);
}

Result<ArrayDataRef> gather_fixed_size_list(const DataType& type, Sources sources, Pieces pieces,
                                            int64_t out_len) {
  const int64_t size = type.list_size();
  std::vector<Piece> child_pieces;
  // There are no offsets, so each slot, null ones included, must own exactly size child rows. With
  // size 4, a source offset of 1 and a piece starting at 2 with 2 rows, the child piece starts at
  // 12 and has 8 rows. A null piece of 2 rows becomes a null child piece of 8.
  for (const Piece& p : pieces) {
    const int64_t start =
        p.source == kNullSource ? 0 : (sources[p.source]->offset + p.start) * size;
    push_piece(child_pieces, {p.source, start, p.length * size});
  }
  const auto children = child_sources(sources, 0);
  TRY_ASSIGN(ArrayDataRef child, gather(type.value_field().type(), children, child_pieces));
  int64_t null_count = 0;
  BufferRef validity = gather_validity(sources, pieces, out_len, &null_count);
  return ArrayData::make_unchecked(type, out_len, {std::move(validity)}, {std::move(child)},
                                   nullptr, 0, null_count);
}

Result<ArrayDataRef> gather_struct(const DataType& type, Sources sources, Pieces pieces,
                                   int64_t out_len) {
  std::vector<Piece> child_pieces;
  child_pieces.reserve(pieces.size());
  // Children are not shifted when the struct is sliced, so the struct's offset goes into the child
  // start. Null pieces are passed on, which keeps each child as long as the struct. One list of
  // pieces serves all fields.
  for (const Piece& p : pieces) {
    const int64_t start = p.source == kNullSource ? 0 : sources[p.source]->offset + p.start;
    child_pieces.push_back({p.source, start, p.length});
  }
  std::vector<ArrayDataRef> children;
  for (int i = 0; i < type.num_fields(); ++i) {
    const auto srcs = child_sources(sources, static_cast<size_t>(i));
    TRY_ASSIGN(ArrayDataRef child, gather(type.field(i).type(), srcs, child_pieces));
    children.push_back(std::move(child));
  }
  int64_t null_count = 0;
  BufferRef validity = gather_validity(sources, pieces, out_len, &null_count);
  return ArrayData::make_unchecked(type, out_len, {std::move(validity)}, std::move(children),
                                   nullptr, 0, null_count);
}

// Bytes that identify a dictionary value for deduplication; nullopt for kinds compared by
// structure (nested values are kept as they are, without deduplication).
std::optional<std::string_view> value_key(const ArrayData& d, int64_t i) {
  // A single bit has no address of its own, so the returned view points at this static array. The
  // other views point into the dictionary's buffers and are valid only as long as those are.
  static constexpr char kBool[2] = {0, 1};
  const int64_t slot = d.offset + i;
  const auto bytes = [](const uint8_t* p, int64_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  };
  switch (d.type.id()) {
    case TypeId::kBoolean:
      return std::string_view(kBool + (bit_util::get_bit(d.buffers[1]->data(), slot) ? 1 : 0), 1);
    case TypeId::kUtf8:
    case TypeId::kBinary: {
      const int32_t* off = d.raw_buffer<int32_t>(1) + slot;
      return bytes(d.buffers[2]->data() + off[0], off[1] - off[0]);
    }
    case TypeId::kLargeUtf8:
    case TypeId::kLargeBinary: {
      const int64_t* off = d.raw_buffer<int64_t>(1) + slot;
      return bytes(d.buffers[2]->data() + off[0], off[1] - off[0]);
    }
    default: {
      // Fixed-width values are told apart by their bytes, so floating-point 0.0 and -0.0 remain
      // two entries.
      const int32_t bits = d.type.bit_width();
      if (bits == 0 || bits % 8 != 0) return std::nullopt;
      return bytes(d.buffers[1]->data() + slot * (bits / 8), bits / 8);
    }
  }
}

// Largest index that a key of type K can hold, as int64_t: 127 for int8, 255 for uint8. The uint64
// maximum does not fit the return type and is clamped to the int64 maximum.
template <class K>
int64_t max_key() {
  return static_cast<int64_t>(
      std::min<uint64_t>(std::numeric_limits<K>::max(), std::numeric_limits<int64_t>::max()));
}

// Merges the dictionaries of the sources into one (values used by the gathered keys only,
// equal values once) and rewrites the gathered keys in `keys` to point into it.
template <class K>
Result<ArrayDataRef> merge_dictionaries(const DataType& type, Sources sources, Pieces pieces,
                                        K* keys, const uint8_t* out_validity) {
  // Which dictionary entries are used, per source.
  std::vector<std::vector<int64_t>> remap(sources.size());
  // An entry moves from -1 (unused) to 0 (used) in the marking pass, and then to its index in the
  // merged dictionary.
  for (size_t s = 0; s < sources.size(); ++s) {
    remap[s].assign(static_cast<size_t>(sources[s]->dictionary->length), -1);
  }
  int64_t pos = 0;
  for (const Piece& p : pieces) {
    if (p.source != kNullSource) {
      auto& used = remap[static_cast<size_t>(p.source)];
      for (int64_t k = pos; k < pos + p.length; ++k) {
        // The key of a null slot may hold anything, so validity is tested before the key is used
        // as an index. A valid key must lie within its own source's dictionary.
        if (out_validity == nullptr || bit_util::get_bit(out_validity, k)) {
          used[static_cast<size_t>(keys[k])] = 0;
        }
      }
    }
    pos += p.length;
  }
  std::vector<const ArrayData*> dicts;
  for (const ArrayData* s : sources) dicts.push_back(s->dictionary.get());
  std::unordered_map<std::string_view, int64_t> seen;
  // All null dictionary entries fold into one, tracked here because a null has no key for the map.
  int64_t null_entry = -1;
  std::vector<Piece> dict_pieces;
  int64_t next = 0;
  for (size_t s = 0; s < sources.size(); ++s) {
    const ArrayData& dict = *dicts[s];
    for (int64_t v = 0; v < dict.length; ++v) {
      if (remap[s][static_cast<size_t>(v)] < 0) continue;
      // Points to the place that remembers the merged index of an equal value. It stays null for
      // nested values, which therefore get a new entry each time.
      int64_t* existing = nullptr;
      if (!dict.is_valid(v)) {
        existing = &null_entry;
      } else if (auto key = value_key(dict, v)) {
        // A first sighting inserts -1, which the test below reads as not yet placed.
        existing = &seen.try_emplace(*key, -1).first->second;
      }
      if (existing != nullptr && *existing >= 0) {
        remap[s][static_cast<size_t>(v)] = *existing;
        continue;
      }
      if (existing != nullptr) *existing = next;
      // Indexes are handed out in the order the pieces are pushed, so entry n of the gathered
      // dictionary is the value numbered n. With dictionaries [a, b] and [b, c] fully used, the
      // maps become [0, 1] and [1, 2] and the result is [a, b, c].
      remap[s][static_cast<size_t>(v)] = next++;
      push_piece(dict_pieces, {static_cast<int32_t>(s), v, 1});
    }
  }
  // next - 1 is the highest index in use, so int8 keys allow 128 values and fail at the 129th. The
  // test comes before the rewrite so that the casts below cannot truncate.
  if (next - 1 > max_key<K>()) return fail(ArrowError::dictionary_key_overflow());
  pos = 0;
  for (const Piece& p : pieces) {
    if (p.source != kNullSource) {
      const auto& map = remap[static_cast<size_t>(p.source)];
      for (int64_t k = pos; k < pos + p.length; ++k) {
        if (out_validity == nullptr || bit_util::get_bit(out_validity, k)) {
          // Each output slot must be rewritten once only, since a second pass would treat a merged
          // index as an old key. Null slots keep the key they had.
          keys[k] = static_cast<K>(map[static_cast<size_t>(keys[k])]);
        }
      }
    }
    pos += p.length;
  }
  return gather(type.dictionary_value_type(), dicts, dict_pieces);
}

// Gives the raw key bytes their real type; the pointer cast selects the K that merge_dictionaries
// is built for.
Result<ArrayDataRef> merge_any_dictionaries(const DataType& type, Sources sources, Pieces pieces,
                                            uint8_t* keys, const uint8_t* valid) {
  switch (type.dictionary_key_type().id()) {
    case TypeId::kInt8:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<int8_t*>(keys), valid);
    case TypeId::kInt16:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<int16_t*>(keys), valid);
    case TypeId::kInt32:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<int32_t*>(keys), valid);
    case TypeId::kInt64:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<int64_t*>(keys), valid);
    case TypeId::kUInt8:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<uint8_t*>(keys), valid);
    case TypeId::kUInt16:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<uint16_t*>(keys), valid);
    case TypeId::kUInt32:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<uint32_t*>(keys), valid);
    case TypeId::kUInt64:
      return merge_dictionaries(type, sources, pieces, reinterpret_cast<uint64_t*>(keys), valid);
    default:
      return fail(unsupported_type("dictionary keys", type.dictionary_key_type()));
  }
}

// Compares dictionaries by address and not by content, so equal but separately held ones still go
// through the merge. Sources that no piece refers to are ignored, and with null pieces only the
// answer is true.
bool same_dictionaries(Sources sources, Pieces pieces) {
  const ArrayData* first = nullptr;
  for (const Piece& p : pieces) {
    if (p.source == kNullSource) continue;
    const ArrayData* d = sources[p.source]->dictionary.get();
    if (first == nullptr) {
      first = d;
    } else if (d != first) {
      return false;
    }
  }
  return true;
}

Result<ArrayDataRef> gather_dictionary(const DataType& type, Sources sources, Pieces pieces,
                                       int64_t out_len) {
  const DataType& key_type = type.dictionary_key_type();
  const int64_t width = key_type.bit_width() / 8;
  OutputBuffer keys(out_len * width);
  // Gather the keys by hand: the buffer must stay writable for the remapping below.
  int64_t pos = 0;
  for (const Piece& p : pieces) {
    uint8_t* dst = keys.data() + pos * width;
    if (p.source == kNullSource) {
      std::memset(dst, 0, static_cast<size_t>(p.length * width));
    } else {
      const ArrayData& s = *sources[p.source];
      std::memcpy(dst, s.buffers[1]->data() + (s.offset + p.start) * width,
                  static_cast<size_t>(p.length * width));
    }
    pos += p.length;
  }
  int64_t null_count = 0;
  // Must come before the merge, which uses this bitmap to leave the keys of null slots alone.
  BufferRef validity = gather_validity(sources, pieces, out_len, &null_count);
  ArrayDataRef dictionary;
  if (same_dictionaries(sources, pieces)) {
    // The first source's dictionary is only a fallback for when all pieces are null. Otherwise the
    // loop takes the one the pieces use, which can differ from the first source's if that source
    // is not referred to.
    dictionary = sources.empty() ? nullptr : sources.front()->dictionary;
    for (const Piece& p : pieces) {
      if (p.source != kNullSource) {
        dictionary = sources[p.source]->dictionary;
        break;
      }
    }
  } else {
    const uint8_t* valid = validity ? validity->data() : nullptr;
    // Rewrites the keys in place, so they may be finished only afterwards.
    auto merged = merge_any_dictionaries(type, sources, pieces, keys.data(), valid);
    if (!merged) return fail(std::move(merged.error()));
    dictionary = std::move(*merged);
  }
  // With no sources there is no dictionary to share, yet the result still carries one, empty and
  // of the right value type.
  if (dictionary == nullptr) dictionary = new_empty_array(type.dictionary_value_type())->data();
  return ArrayData::make_unchecked(type, out_len, {std::move(validity), keys.finish()}, {},
                                   std::move(dictionary), 0, null_count);
}

}  // namespace

// Output rows follow the order of the pieces. The sources are expected to be of the given type, as
// their buffers are read by its layout without a check.
Result<ArrayDataRef> gather(const DataType& type, Sources sources, Pieces pieces) {
  const int64_t out_len = total_length(pieces);
  const TypeId id = type.id();
  // The Null type has neither bitmap nor values, so the length alone describes it and each slot
  // counts as null.
  if (id == TypeId::kNull) {
    return ArrayData::make_unchecked(type, out_len, {nullptr}, {}, nullptr, 0, out_len);
  }
  int64_t null_count = 0;
  switch (id) {
    case TypeId::kBoolean: {
      // Kept as a separate statement so that null_count is set before it is passed as an argument
      // below.
      BufferRef validity = gather_validity(sources, pieces, out_len, &null_count);
      return ArrayData::make_unchecked(type, out_len,
                                       {std::move(validity), gather_bits(sources, pieces, out_len)},
                                       {}, nullptr, 0, null_count);
    }
    case TypeId::kUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeUtf8:
    case TypeId::kLargeBinary: {
      const bool large = id == TypeId::kLargeUtf8 || id == TypeId::kLargeBinary;
      TRY_ASSIGN(std::vector<BufferRef> buffers,
                 large ? gather_binary<int64_t>(type, sources, pieces, out_len)
                       : gather_binary<int32_t>(type, sources, pieces, out_len));
      buffers[0] = gather_validity(sources, pieces, out_len, &null_count);
      return ArrayData::make_unchecked(type, out_len, std::move(buffers), {}, nullptr, 0,
                                       null_count);
    }
    case TypeId::kList:
    // A map shares the list path: 32-bit offsets over a single child.
    case TypeId::kMap:
      return gather_list<int32_t>(type, sources, pieces, out_len);
    case TypeId::kLargeList:
      return gather_list<int64_t>(type, sources, pieces, out_len);
    case TypeId::kFixedSizeList:
      return gather_fixed_size_list(type, sources, pieces, out_len);
    case TypeId::kStruct:
      return gather_struct(type, sources, pieces, out_len);
    case TypeId::kDictionary:
      return gather_dictionary(type, sources, pieces, out_len);
    default:
      break;
  }
  // Remaining types are copied as whole bytes, for example 32 bits as 4. An unsupported type is
  // given width 0 without asking for its bit width, and so ends in the same error as a width that
  // is not a multiple of 8.
  const int32_t bits = type.is_supported() ? type.bit_width() : 0;
  if (bits == 0 || bits % 8 != 0) return fail(unsupported_type("gather", type));
  BufferRef validity = gather_validity(sources, pieces, out_len, &null_count);
  return ArrayData::make_unchecked(
      type, out_len, {std::move(validity), gather_fixed(sources, pieces, bits / 8, out_len)}, {},
      nullptr, 0, null_count);
}

}  // namespace arrow::compute::internal
