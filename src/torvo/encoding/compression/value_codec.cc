/*
 * Turns fixed-width values and nested fixed-size lists into page buffers without altering the item
 * bits, and rebuilds the blocks from those buffers. The per-value and mini-block encoders also
 * return a description, and from_flat or from_fsl turns such a description into a decompressor
 * whose decompress overloads undo the matching layout. Both sides share one convention: list
 * layers run outermost first, a nullable layer's bitmap comes before the items, and bits are
 * numbered from the low end of a byte. Per-value pages interleave bitmaps and items within a
 * value, while mini-block pages keep them in separate buffers. Any change to order or padding has
 * to be made in the encoder and the decoder together.
 */
#include "torvo/encoding/compression/value_codec.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <ranges>

namespace torvo::encoding {
namespace {

// Bytes needed for `bits` bits, rounded up: 0 gives 0, 8 gives 1, 9 gives 2.
uint64_t ceil8(uint64_t bits) { return (bits + 7) / 8; }

// Whether `bytes` bytes hold `count` values of `bits` bits each. The width comes from a stored
// description: the product is taken in 128 bits, where a width near 2^64 cannot wrap it into a
// count of bits that a short buffer holds.
bool holds_bits(uint64_t bytes, uint64_t count, uint64_t bits) {
  return static_cast<unsigned __int128>(count) * bits <= static_cast<unsigned __int128>(bytes) * 8;
}

// The items of `num_values` values of `per_value` items each, or nullopt past 64 bits.
std::optional<uint64_t> item_count(uint64_t num_values, uint64_t per_value) {
  uint64_t items;
  if (__builtin_mul_overflow(num_values, per_value, &items)) return std::nullopt;
  return items;
}

// One nesting level of a list being compressed. The validity pointer borrows from the source
// block, so a Layer must not outlive it.
struct Layer {
  uint64_t dimension = 0;
  // Cumulative, not local: a list of 2 lists of 3 items gives 2 for the outer layer and 6 for the
  // inner one.
  uint64_t items_per_value = 0;  // items of this layer per outer value
  // Bitmap over this layer's items, not over the lists themselves; null when the items carry no
  // bitmap.
  const TorvoBuffer* validity = nullptr;
};

// Walks a fixed-size list down to its item block, outermost layer first.
Result<const DataBlock*> collect_layers(const FixedSizeListBlock& fsl, std::vector<Layer>* layers) {
  const FixedSizeListBlock* cur = &fsl;
  uint64_t p = 1;
  while (true) {
    // Multiplied before the layer is recorded, so a layer's count includes its own dimension.
    p *= cur->dimension;
    Layer layer{cur->dimension, p, nullptr};
    const DataBlock* child = cur->child.get();
    // A nullable wrapper around the child marks which items of the current layer are null, so its
    // bitmap goes to this layer and the wrapper is peeled off before looking for another list.
    if (const auto* nullable = child->as_nullable()) {
      layer.validity = &nullable->nulls;
      child = nullable->data.get();
    }
    layers->push_back(layer);
    if (const auto* inner = child->as_fixed_size_list()) {
      cur = inner;
      continue;
    }
    // Points into `fsl`, not to a copy. At least one layer has been pushed by now, which is why
    // callers may use layers.back().
    return child;
  }
}

// Describes a list of `dimension` items of type `child`, recursing into inner lists, so the
// description nests in the same order as the data. Item types other than fixed-width and list end
// in an error, which lets compress_per_value use this call as its type check before it builds any
// output.
Result<pb21::CompressiveEncoding> fsl_to_encoding(const DataBlock& child, uint64_t dimension) {
  // All-null items need no stored bits, so a bare constant without a scalar stands in for the list
  // at this level and the dimension is not recorded.
  if (child.as_all_null()) {
    pb21::CompressiveEncoding e;
    e.mutable_constant();
    return e;
  }
  bool has_validity = false;
  const DataBlock* inner = &child;
  if (const auto* nullable = child.as_nullable()) {
    has_validity = true;
    inner = nullable->data.get();
  }
  pb21::CompressiveEncoding values;
  if (const auto* fw = inner->as_fixed_width()) {
    values = flat_encoding(fw->bits_per_value);
  } else if (const auto* fsl = inner->as_fixed_size_list()) {
    TRY_ASSIGN(values, fsl_to_encoding(*fsl->child, fsl->dimension));
  } else {
    return fail(TorvoError::not_supported(fmt::format(
        "Fixed-size list items of type {} cannot be stored by value", to_string(inner->kind()))));
  }
  pb21::CompressiveEncoding e;
  auto* out = e.mutable_fixed_size_list();
  out->set_items_per_value(dimension);
  out->set_has_validity(has_validity);
  *out->mutable_values() = std::move(values);
  return e;
}

}  // namespace

// Appends `count` bits of `bitmap`, from bit `start`, to `out`. The output begins on a fresh byte
// and fills ceil8(count) bytes, so separate calls never share a byte: start 3 and count 6 take
// bits 3 to 8 and add one byte with them in positions 0 to 5.
void append_bits(std::span<const uint8_t> bitmap, uint64_t start, uint64_t count,
                 std::vector<uint8_t>* out) {
  const size_t base = out->size();
  const uint64_t nbytes = ceil8(count);
  // A byte-aligned start copies whole bytes. If `count` is not a multiple of 8, the last byte
  // keeps whatever source bits follow, whereas the bit loop below leaves them zero. Readers must
  // therefore look at `count` bits and ignore the padding.
  if (start % 8 == 0) {
    const uint64_t from = start / 8;
    const uint64_t avail = from < bitmap.size() ? std::min<uint64_t>(nbytes, bitmap.size() - from) : 0;
    out->insert(out->end(), bitmap.begin() + static_cast<ptrdiff_t>(from),
                bitmap.begin() + static_cast<ptrdiff_t>(from + avail));
    // Zero-fills the tail when the bitmap ends early, so the output length depends on `count`
    // alone.
    out->resize(base + nbytes, 0);
    return;
  }
  // The zero fill comes first because the loop only sets bits; a bit beyond the bitmap's end stays
  // zero.
  out->resize(base + nbytes, 0);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t bit = start + i;
    if (bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1)) {
      (*out)[base + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
}

// Hands back the buffer unchanged and returns no description, so the caller has to keep the bit
// width by other means. Lists are refused here.
Result<TorvoBuffer> ValueEncoder::compress_block(DataBlock data) const {
  const auto* fw = data.as_fixed_width();
  if (!fw) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot compress a data block of type {} with ValueEncoder", to_string(data.kind()))));
  }
  return fw->data;
}

Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> ValueEncoder::compress_per_value(
    DataBlock data) const {
  if (auto* fw = data.as_fixed_width()) {
    auto desc = flat_encoding(fw->bits_per_value);
    return std::pair<PerValueBlock, pb21::CompressiveEncoding>{std::move(*fw), std::move(desc)};
  }
  const auto* fsl = data.as_fixed_size_list();
  if (!fsl) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot compress a data block of type {} with ValueEncoder", to_string(data.kind()))));
  }
  // Built before any data is touched, so an unsupported item type fails early.
  TRY_ASSIGN(auto desc, fsl_to_encoding(*fsl->child, fsl->dimension));
  const uint64_t n = data.num_values();
  std::vector<Layer> layers;
  TRY_ASSIGN(const DataBlock* items, collect_layers(*fsl, &layers));
  // The innermost layer's cumulative count, which is the number of items in one outer value.
  const uint64_t p = layers.back().items_per_value;
  bool any_validity = false;
  for (const auto& l : layers) any_validity |= l.validity != nullptr;
  if (!any_validity) {
    if (const auto* fw = items->as_fixed_width()) {
      // Without bitmaps the items already lie in value order, so the same buffer is relabelled
      // with a wider value: lists of 3 items of 32 bits become 96-bit values. This works for
      // widths that are not whole bytes too.
      FixedWidthDataBlock out{fw->data, p * fw->bits_per_value, n, BlockInfo()};
      return std::pair<PerValueBlock, pb21::CompressiveEncoding>{std::move(out), std::move(desc)};
    }
    if (items->as_all_null()) {
      // Zero-width values with an empty buffer; the value count is all that remains to be stored.
      FixedWidthDataBlock out{TorvoBuffer(), 0, n, BlockInfo()};
      return std::pair<PerValueBlock, pb21::CompressiveEncoding>{std::move(out), std::move(desc)};
    }
    return fail(TorvoError::not_supported("Fixed-size list items must be fixed-width"));
  }
  // Interleaved: each value's validity bytes of every nullable layer, then its items.
  uint64_t item_bytes = 0;
  std::span<const uint8_t> item_data;
  if (const auto* fw = items->as_fixed_width()) {
    // The interleaving below copies items by byte offsets, so a bit-packed item type cannot take
    // this path.
    if (fw->bits_per_value % 8 != 0) {
      return fail(TorvoError::not_supported(
          "Nullable fixed-size list items must be a whole number of bytes wide"));
    }
    item_bytes = p * (fw->bits_per_value / 8);
    item_data = fw->data.bytes();
    // Must come before the copy loop, which slices item_data up to n * item_bytes.
    if (item_data.size() < n * item_bytes) {
      return fail(TorvoError::invalid_input("Fixed-size list item buffer is too short"));
    }
  } else if (!items->as_all_null()) {
    return fail(TorvoError::not_supported("Fixed-size list items must be fixed-width"));
  }
  uint64_t width = item_bytes;
  for (const auto& l : layers) {
    // Bitmaps are padded to whole bytes per value and per layer. A list of 10 nullable 16-bit
    // items takes 2 + 20 = 22 bytes, a width of 176 bits; from_fsl derives the same 160 + 8 * 2.
    if (l.validity) width += ceil8(l.items_per_value);
  }
  std::vector<uint8_t> out;
  out.reserve(width * n);
  for (uint64_t v = 0; v < n; ++v) {
    // Same order as the reading loop in decompress(FixedWidthDataBlock): outermost bitmap first,
    // items last.
    for (const auto& l : layers) {
      if (l.validity) append_bits(l.validity->bytes(), v * l.items_per_value, l.items_per_value, &out);
    }
    out.insert(out.end(), item_data.begin() + static_cast<ptrdiff_t>(v * item_bytes),
               item_data.begin() + static_cast<ptrdiff_t>((v + 1) * item_bytes));
  }
  FixedWidthDataBlock block{TorvoBuffer::from_vec(std::move(out)), 8 * width, n, BlockInfo()};
  return std::pair<PerValueBlock, pb21::CompressiveEncoding>{std::move(block), std::move(desc)};
}

// Splits the values into chunks and reports the byte size of each chunk's part of every buffer.
// The item buffer itself is passed on whole, and the chunk sizes are what divide it.
Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> ValueEncoder::compress_miniblock(
    DataBlock data) const {
  MiniBlockCompressed out;
  if (auto* fw = data.as_fixed_width()) {
    const auto found = miniblock_sizing(fw->bits_per_value);
    if (!found) {
      return fail(TorvoError::not_supported(fmt::format(
          "Values of {} bits are too wide for mini-block pages", fw->bits_per_value)));
    }
    const MiniBlockSizing sizing = *found;
    const uint64_t n = fw->num_values;
    // The division drops any remainder, so this relies on the sizing making a full chunk end on a
    // byte boundary.
    const uint64_t full_bytes = sizing.values_per_chunk * fw->bits_per_value / 8;
    // The last chunk is sized from the value count rather than the buffer's length, so spare
    // bytes past the last value (a sliced or over-allocated buffer) never enter the page.
    const uint64_t total_bytes = ceil8(n * fw->bits_per_value);
    uint64_t done = 0;
    // With 1024 values per chunk, 2500 values of 32 bits give two chunks of 4096 bytes and a last
    // one of 10000 - 8192 = 1808 bytes.
    while (n - done >= sizing.values_per_chunk) {
      out.chunks.push_back(MiniBlockChunk{{static_cast<uint32_t>(full_bytes)}, sizing.log_values});
      done += sizing.values_per_chunk;
    }
    // A short final chunk carries 0 in place of the log of its count. When the values divide
    // evenly, no such chunk is written and the last one keeps log_values.
    if (done < n) {
      out.chunks.push_back(MiniBlockChunk{
          {static_cast<uint32_t>(total_bytes - out.chunks.size() * full_bytes)}, 0});
    }
    // A page of no values has no chunks and then no buffer either: an empty one would add only
    // a zero-length entry that no chunk points into, and the page's reader takes either form.
    if (n > 0) out.data.push_back(fw->data);
    out.num_values = n;
    return std::pair{std::move(out), flat_encoding(fw->bits_per_value)};
  }
  const auto* fsl = data.as_fixed_size_list();
  if (!fsl) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot compress a data block of type {} with ValueEncoder", to_string(data.kind()))));
  }
  std::vector<Layer> layers;
  TRY_ASSIGN(const DataBlock* items, collect_layers(*fsl, &layers));
  // Unlike the per-value path, all-null items are refused here.
  const auto* item_fw = items->as_fixed_width();
  if (!item_fw) {
    return fail(TorvoError::not_supported(fmt::format(
        "Cannot compress fixed-size list items of type {} into mini-blocks",
        to_string(items->kind()))));
  }
  const uint64_t b = item_fw->bits_per_value;
  const uint64_t p = layers.back().items_per_value;
  uint64_t validity_bytes = 0;
  for (const auto& l : layers) {
    if (l.validity) validity_bytes += ceil8(l.items_per_value);
  }
  // Width used to pick the chunk size. It pads bitmaps per value, while the chunks pad them once
  // per chunk, so it is an upper bound: 3 nullable 8-bit items count as 32 bits, yet 8 such values
  // need 3 bitmap bytes, not 8.
  const uint64_t w = p * b + 8 * validity_bytes;
  auto sizing = miniblock_sizing(w);
  if (!sizing) {
    return fail(TorvoError::not_supported(
        fmt::format("Fixed-size lists of {} bits are too wide for mini-block pages", w)));
  }
  const uint64_t n = data.num_values();
  // One growing bitmap buffer per layer, shared by all chunks; entries for layers without validity
  // stay empty and are skipped.
  std::vector<std::vector<uint8_t>> validity(layers.size());
  uint64_t start = 0;
  while (start < n) {
    const uint64_t c = std::min(sizing->values_per_chunk, n - start);
    const bool last = start + c == n && c < sizing->values_per_chunk;
    MiniBlockChunk chunk;
    for (size_t i = 0; i < layers.size(); ++i) {
      if (!layers[i].validity) continue;
      const uint64_t pi = layers[i].items_per_value;
      const size_t before = validity[i].size();
      // append_bits starts on a fresh byte, so a chunk's bitmap can be sliced out by byte size
      // alone, and the size is measured as the growth of the buffer.
      append_bits(layers[i].validity->bytes(), start * pi, c * pi, &validity[i]);
      chunk.buffer_sizes.push_back(static_cast<uint32_t>(validity[i].size() - before));
    }
    chunk.buffer_sizes.push_back(static_cast<uint32_t>(ceil8(c * p * b)));
    chunk.log_num_values = last ? 0 : sizing->log_values;
    out.chunks.push_back(std::move(chunk));
    start += c;
  }
  if (n > 0) {
    // Buffers go out in the order in which buffer_sizes was filled: nullable layers outermost
    // first, then items. The decompressor counts back from the end on that basis.
    for (size_t i = 0; i < layers.size(); ++i) {
      if (layers[i].validity) out.data.push_back(TorvoBuffer::from_vec(std::move(validity[i])));
    }
    out.data.push_back(item_fw->data);
  }
  out.num_values = n;
  pb21::CompressiveEncoding desc = flat_encoding(b);
  // Wraps from the inside out, hence the reversal: for lists of 2 lists of 3 items, the flat
  // description is wrapped with 3 and then with 2.
  for (const auto& layer : std::views::reverse(layers)) {
    pb21::CompressiveEncoding wrapped;
    auto* f = wrapped.mutable_fixed_size_list();
    f->set_items_per_value(layer.dimension);
    f->set_has_validity(layer.validity != nullptr);
    *f->mutable_values() = std::move(desc);
    desc = std::move(wrapped);
  }
  return std::pair{std::move(out), std::move(desc)};
}

// A flat value is its own single item, so both widths agree; layers_ stays empty and the list
// loops in decompress do nothing.
ValueDecompressor ValueDecompressor::from_flat(const pb21::Flat& flat) {
  ValueDecompressor d;
  d.bits_per_item_ = d.bits_per_value_ = flat.bits_per_value();
  return d;
}

// Reads a stored description from the outermost list inwards and checks its numbers before any of
// them is used to size a buffer.
Result<ValueDecompressor> ValueDecompressor::from_fsl(const pb21::FixedSizeList& fsl) {
  ValueDecompressor d;
  uint64_t p = 1;
  uint64_t validity_bytes = 0;
  const pb21::FixedSizeList* cur = &fsl;
  // Bound the nesting so damaged descriptions cannot recurse or overflow.
  for (int depth = 0; depth < 64; ++depth) {
    // The zero test has to come first because the same expression divides by the dimension, as
    // decompress does later. The quotient keeps the product at or below 2^32 without computing it:
    // after 65536, another 65536 passes and 65537 fails.
    if (cur->items_per_value() == 0 || p > (uint64_t{1} << 32) / cur->items_per_value()) {
      return fail(TorvoError::invalid_input(
          fmt::format("Invalid fixed-size list dimension {}", cur->items_per_value())));
    }
    d.layers_.push_back({cur->items_per_value(), cur->has_validity()});
    p *= cur->items_per_value();
    // Uses the product that already includes this dimension, matching the padding per value in
    // compress_per_value.
    if (cur->has_validity()) validity_bytes += ceil8(p);
    if (!cur->has_values()) {
      return fail(TorvoError::invalid_input("FixedSizeList description without values"));
    }
    const auto& values = cur->values();
    if (values.has_fixed_size_list()) {
      cur = &values.fixed_size_list();
      continue;
    }
    if (!values.has_flat()) {
      return fail(TorvoError::invalid_input(
          "FixedSizeList description must hold a flat or fixed-size list description"));
    }
    // Items are as wide as the writer makes them (a fixed-size binary item may be 2^34 bits);
    // only a width whose value no 64-bit count of bits holds is refused.
    const uint64_t b = values.flat().bits_per_value();
    uint64_t value_bits = 0;
    // The bitmap part cannot overflow: 64 layers of at most 2^29 bytes stay within 2^35 bytes. The
    // item width has no such limit, so its product and the sum are checked.
    if (b == 0 || __builtin_mul_overflow(p, b, &value_bits) ||
        __builtin_add_overflow(value_bits, 8 * validity_bytes, &value_bits)) {
      return fail(TorvoError::invalid_input(fmt::format("Invalid item width {}", b)));
    }
    d.bits_per_item_ = b;
    d.items_per_value_ = p;
    d.bits_per_value_ = value_bits;
    return d;
  }
  // Reached when the 64th list still holds another list. The product limit alone would not stop
  // this, since lists of dimension 1 never raise it.
  return fail(TorvoError::invalid_input("FixedSizeList description nested too deep"));
}

// Layers appear outermost first; a flat description prints an empty list.
std::string ValueDecompressor::debug_text() const {
  std::string layers;
  for (const auto& l : layers_) {
    if (!layers.empty()) layers += ", ";
    layers += fmt::format("ValueFslDesc {{ dimension: {}, has_validity: {} }}", l.dimension,
                          l.has_validity);
  }
  return fmt::format(
      "ValueDecompressor {{ bits_per_item: {}, bits_per_value: {}, items_per_value: {}, layers: "
      "[{}] }}",
      bits_per_item_, bits_per_value_, items_per_value_, layers);
}

// Single-buffer form for flat values: it uses the item width and does not look at the layers. A
// longer buffer than needed is accepted, and the buffer is passed on without unpacking.
Result<DataBlock> ValueDecompressor::decompress(TorvoBuffer data, uint64_t num_values) const {
  TRY(check_value_count(num_values));
  if (!holds_bits(data.size(), num_values, bits_per_item_)) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Value buffer of {} bytes is too short for {} values", data.size(), num_values)));
  }
  return DataBlock(FixedWidthDataBlock{std::move(data), bits_per_item_, num_values, BlockInfo()});
}

// Rebuilds one mini-block chunk from its separate buffers, working outwards from the items.
Result<DataBlock> ValueDecompressor::decompress(std::vector<TorvoBuffer> data,
                                                uint64_t num_values) const {
  TRY(check_value_count(num_values));
  size_t needed = 1;
  for (const auto& l : layers_) needed += l.has_validity ? 1 : 0;
  // The match must be exact, because the buffers are picked below by position from the end.
  if (data.size() != needed) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Value mini-block chunk has {} buffers, expected {}", data.size(), needed)));
  }
  const std::optional<uint64_t> counted = item_count(num_values, items_per_value_);
  // An item count past 64 bits is reported in the same way as a short buffer.
  if (!counted || !holds_bits(data.back().size(), *counted, bits_per_item_)) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Value chunk of {} bytes is too short for {} values", data.back().size(), num_values)));
  }
  const uint64_t items = *counted;
  DataBlock cur(FixedWidthDataBlock{std::move(data.back()), bits_per_item_, items, BlockInfo()});
  // Starts at the items and steps back once per nullable layer. With two of them the buffers are
  // outer, inner, items, and `next` goes 2, 1, 0.
  size_t next = data.size() - 1;
  uint64_t p = items_per_value_;
  for (const auto& l : std::views::reverse(layers_)) {
    // The nullable wrapper goes on before the list, since the bitmap covers the list's items. This
    // restores the nesting that collect_layers takes apart.
    if (l.has_validity) {
      TorvoBuffer nulls = std::move(data[--next]);
      if (!holds_bits(nulls.size(), num_values, p)) {
        return fail(TorvoError::invalid_input("Validity buffer of a value chunk is too short"));
      }
      cur = DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(cur)),
                                        std::move(nulls), BlockInfo()});
    }
    cur = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(cur)), l.dimension});
    // Leaves the cumulative count of the next layer out: 6 becomes 2 after an inner dimension of
    // 3. The division is exact because p is the product of the dimensions.
    p /= l.dimension;
  }
  return cur;
}

// Undoes compress_per_value. Without bitmaps the buffer is reused under new labels; with them
// every value is taken apart into one bitmap per nullable layer and a contiguous item buffer.
Result<DataBlock> ValueDecompressor::decompress(FixedWidthDataBlock data,
                                                uint64_t num_values) const {
  TRY(check_value_count(num_values));
  bool any_validity = false;
  for (const auto& l : layers_) any_validity |= l.has_validity;
  const std::optional<uint64_t> counted = item_count(num_values, items_per_value_);
  if (!counted) return fail(TorvoError::invalid_input("Per-value data is too short"));
  const uint64_t items = *counted;
  if (!any_validity) {
    if (!holds_bits(data.data.size(), items, bits_per_item_)) {
      return fail(TorvoError::invalid_input("Per-value data is too short"));
    }
    DataBlock cur(FixedWidthDataBlock{std::move(data.data), bits_per_item_, items, BlockInfo()});
    for (const auto& l : std::views::reverse(layers_)) {
      cur = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(cur)), l.dimension});
    }
    return cur;
  }
  if (bits_per_item_ % 8 != 0 || bits_per_value_ % 8 != 0) {
    return fail(TorvoError::invalid_input("Nullable fixed-size list items must be whole bytes"));
  }
  const uint64_t stride = bits_per_value_ / 8;
  const uint64_t item_bytes = items_per_value_ * bits_per_item_ / 8;
  // Exact length, unlike the minimum asked for above, and compared in 128 bits so the product
  // cannot wrap. It must stay ahead of the allocations below, whose sizes are then limited by the
  // length of the data.
  if (static_cast<unsigned __int128>(data.data.size()) !=
      static_cast<unsigned __int128>(num_values) * stride) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Per-value data of {} bytes does not hold {} values of {} bytes", data.data.size(),
        num_values, stride)));
  }
  std::vector<std::vector<uint8_t>> bitmaps(layers_.size());
  std::vector<uint64_t> per_value(layers_.size());
  uint64_t p = 1;
  for (size_t i = 0; i < layers_.size(); ++i) {
    p *= layers_[i].dimension;
    per_value[i] = p;
    // Output bitmaps are packed across values and padded once at the end. Zeroing matters because
    // the loop below only sets bits.
    if (layers_[i].has_validity) bitmaps[i].assign(ceil8(num_values * p), 0);
  }
  std::vector<uint8_t> item_data(num_values * item_bytes);
  const uint8_t* src = data.data.data();
  for (uint64_t v = 0; v < num_values; ++v) {
    const uint8_t* pos = src + v * stride;
    for (size_t i = 0; i < layers_.size(); ++i) {
      if (!layers_[i].has_validity) continue;
      const uint64_t pi = per_value[i];
      for (uint64_t j = 0; j < pi; ++j) {
        if ((pos[j / 8] >> (j % 8)) & 1) {
          // Moves a bit from its padded place within the value to its packed place: with 10 items
          // per value, item 3 of value 2 is bit 23, which is bit 7 of byte 2.
          const uint64_t bit = v * pi + j;
          bitmaps[i][bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
      }
      // Skips the padding along with the bits. After the last nullable layer, `pos` is at the
      // value's items.
      pos += ceil8(pi);
    }
    if (item_bytes) std::memcpy(item_data.data() + v * item_bytes, pos, item_bytes);
  }
  DataBlock cur(FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(item_data)), bits_per_item_,
                                    items, BlockInfo()});
  // Innermost layer first, giving the same nesting as the mini-block form.
  for (size_t i = layers_.size(); i > 0; --i) {
    const auto& l = layers_[i - 1];
    if (l.has_validity) {
      cur = DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(cur)),
                                        TorvoBuffer::from_vec(std::move(bitmaps[i - 1])),
                                        BlockInfo()});
    }
    cur = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(cur)), l.dimension});
  }
  return cur;
}

// The buffer is ignored, since the result follows from the count and the optional scalar. Without
// a scalar the values are all null, which is how the bare constant from fsl_to_encoding reads
// back.
Result<DataBlock> ConstantDecompressor::decompress(TorvoBuffer, uint64_t num_values) const {
  if (scalar_) return DataBlock(ConstantDataBlock{*scalar_, num_values});
  return DataBlock(AllNullDataBlock{num_values});
}

// The per-value form carries nothing more, so its data is dropped and an empty buffer is passed
// instead.
Result<DataBlock> ConstantDecompressor::decompress(FixedWidthDataBlock, uint64_t num_values) const {
  return decompress(TorvoBuffer(), num_values);
}

}  // namespace torvo::encoding
