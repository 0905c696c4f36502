/*
 * Finds blocks whose present values all hold the same bytes, writes them as pages that store this
 * value once, and reads such pages back along with pages that hold only nulls. On the write side a
 * detected scalar is serialized either into the layout message or into a page buffer, followed by
 * optional repetition and definition levels. No tag records which form was used: the decoder tells
 * them apart by whether an inline value is present and by the number of buffers. The encoders and
 * the decoder must therefore agree on buffer counts and order, which is value buffer first, then
 * repetition, then definition.
 */
#include "torvo/encoding/structural/constant_page.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/base/endian.h"

namespace torvo::encoding {
namespace {

// Bits are numbered from the least significant end of each byte, so i = 10 reads bit 2 of byte 1.
bool bit(const uint8_t* bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Types whose scalar is one fixed-width buffer, or binary types.
bool flat_fixed_type(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id()) {
    case TypeId::kBoolean:
    case TypeId::kInt8: case TypeId::kUInt8: case TypeId::kInt16: case TypeId::kUInt16:
    case TypeId::kFloat16: case TypeId::kInt32: case TypeId::kUInt32: case TypeId::kFloat32:
    case TypeId::kDate32: case TypeId::kTime32: case TypeId::kInt64: case TypeId::kUInt64:
    case TypeId::kFloat64: case TypeId::kTimestamp: case TypeId::kDate64: case TypeId::kTime64:
    case TypeId::kDuration: case TypeId::kInterval: case TypeId::kDecimal128:
    case TypeId::kDecimal256: case TypeId::kFixedSizeBinary:
      return true;
    default:
      // A type not listed here is reported as not constant even if its block is fixed width, which
      // keeps nested types out of the scalar path.
      return false;
  }
}

bool binary_type(const arrow::DataType& t) {
  using arrow::TypeId;
  return t.id() == TypeId::kBinary || t.id() == TypeId::kUtf8 || t.id() == TypeId::kLargeBinary ||
         t.id() == TypeId::kLargeUtf8;
}

// Reads little-endian 16-bit levels. The division drops a trailing odd byte, so a caller that must
// refuse such input has to check the length first.
std::vector<uint16_t> levels_of(const TorvoBuffer& b) {
  std::vector<uint16_t> out(b.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = base::load_le<uint16_t>(b.data() + 2 * i);
  return out;
}

// An absent level stream becomes an empty buffer that keeps its slot in the page; the decoder
// skips empty buffers and leaves that level unset.
TorvoBuffer level_buffer(std::optional<std::vector<uint16_t>>&& levels) {
  return levels ? TorvoBuffer::from_typed_vec(std::move(*levels)) : TorvoBuffer();
}

// Stored layer numbers are one above the in-memory ones, so meaning 0 is written as layer 1. The
// cast relies on both enums keeping the same order.
void set_layers(pb21::ConstantLayout* layout, const std::vector<DefinitionMeaning>& meaning) {
  for (auto m : meaning) layout->add_layers(static_cast<pb21::RepdefLayer>(static_cast<int>(m) + 1));
}

}  // namespace

// An empty optional means "not constant" and is a normal outcome; an error means the input is
// malformed. Null slots are ignored whatever bytes they hold, so [7, null, 7] yields 7. The first
// present value serves as the reference for the rest.
Result<std::optional<ConstantScalar>> find_constant_scalar(const DataBlock& values,
                                                           const TorvoBuffer* validity,
                                                           const arrow::DataType& type) {
  const uint64_t n = values.num_values();
  // Nine values need two bitmap bytes; this keeps the bit lookups below inside the buffer.
  if (validity && validity->size() * 8 < n) {
    return fail(TorvoError::invalid_input("Validity bitmap is shorter than the values"));
  }
  auto present = [&](uint64_t i) { return !validity || bit(validity->data(), i); };
  uint64_t first = 0;
  while (first < n && !present(first)) ++first;
  // Reached for an empty block as well as for one that is all null: neither has a value to repeat.
  if (first == n) return std::optional<ConstantScalar>();
  if (const auto* fw = values.as_fixed_width(); fw && flat_fixed_type(type)) {
    const uint64_t b = fw->bits_per_value;
    // Booleans are bit-packed, so they are compared bit by bit, and the scalar is widened to a
    // whole byte of 0 or 1.
    if (b == 1) {
      const bool v = bit(fw->data.data(), first);
      for (uint64_t i = first + 1; i < n; ++i) {
        if (present(i) && bit(fw->data.data(), i) != v) return std::optional<ConstantScalar>();
      }
      return std::optional<ConstantScalar>(
          ConstantScalar{{TorvoBuffer::from_vec({static_cast<uint8_t>(v ? 1 : 0)})}});
    }
    // The byte-wise comparison below needs whole-byte values that lie fully inside the buffer.
    if (b % 8 != 0 || fw->data.size() < n * (b / 8)) return std::optional<ConstantScalar>();
    const uint64_t w = b / 8;
    const uint8_t* p = fw->data.data();
    for (uint64_t i = first + 1; i < n; ++i) {
      // Equality is by bytes, not by numeric value: 0.0 and -0.0 count as different, while NaNs
      // with identical bits count as equal.
      if (present(i) && std::memcmp(p + i * w, p + first * w, w) != 0) {
        return std::optional<ConstantScalar>();
      }
    }
    return std::optional<ConstantScalar>(
        ConstantScalar{{TorvoBuffer::from_vec(std::vector<uint8_t>(p + first * w, p + (first + 1) * w))}});
  }
  if (const auto* vw = values.as_variable_width(); vw && binary_type(type)) {
    const uint64_t ow = vw->bits_per_offset / 8;
    // n values are delimited by n + 1 offsets, each 4 or 8 bytes wide.
    if ((ow != 4 && ow != 8) || vw->offsets.size() < (n + 1) * ow) {
      return std::optional<ConstantScalar>();
    }
    auto off = [&](uint64_t i) {
      return ow == 4 ? base::load_le<uint32_t>(vw->offsets.data() + 4 * i)
                     : base::load_le<uint64_t>(vw->offsets.data() + 8 * i);
    };
    const uint64_t a = off(first), e = off(first + 1);
    // Bounds are settled before any bytes are compared or copied. The loop repeats the check for
    // each present value it reaches, but not for null slots.
    if (a > e || e > vw->data.size()) return fail(TorvoError::invalid_input("Offsets past the data"));
    for (uint64_t i = first + 1; i < n; ++i) {
      if (!present(i)) continue;
      const uint64_t s = off(i), t = off(i + 1);
      if (s > t || t > vw->data.size()) return fail(TorvoError::invalid_input("Offsets past the data"));
      // Lengths are compared first, so memcmp runs only over two ranges of equal, already checked
      // length.
      if (t - s != e - a || std::memcmp(vw->data.data() + s, vw->data.data() + a, e - a) != 0) {
        return std::optional<ConstantScalar>();
      }
    }
    // The offsets are rebased to start at zero, at the width of the source: "abc" found at 10..13
    // becomes offsets {0, 3} plus its three data bytes.
    std::vector<uint8_t> offsets(2 * ow, 0);
    if (ow == 4) {
      base::store_le<uint32_t>(offsets.data() + 4, static_cast<uint32_t>(e - a));
    } else {
      base::store_le<uint64_t>(offsets.data() + 8, e - a);
    }
    return std::optional<ConstantScalar>(ConstantScalar{
        {TorvoBuffer::from_vec(std::move(offsets)),
         TorvoBuffer::from_vec(std::vector<uint8_t>(vw->data.data() + a, vw->data.data() + e))}});
  }
  return std::optional<ConstantScalar>();
}

// Sets exactly one of the two outputs. A single buffer of up to 32 bytes goes inline, which still
// fits a Decimal256; anything larger, or a scalar of several buffers, goes to the value buffer.
SerializedScalar serialize_scalar_value(const ConstantScalar& scalar) {
  SerializedScalar out;
  if (scalar.buffers.size() == 1 && scalar.buffers[0].size() <= 32) {
    const auto b = scalar.buffers[0].bytes();
    out.inline_value = std::string(b.begin(), b.end());
    return out;
  }
  std::vector<uint8_t> bytes;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The value buffer holds the buffer count, then each length, then the contents back to back,
  // with little-endian 32-bit header fields. "abc" with 32-bit offsets takes 4 + 8 bytes of header
  // and 8 + 3 of content, 23 in all.
  put32(static_cast<uint32_t>(scalar.buffers.size()));
  for (const auto& b : scalar.buffers) put32(static_cast<uint32_t>(b.size()));
  for (const auto& b : scalar.buffers) bytes.insert(bytes.end(), b.bytes().begin(), b.bytes().end());
  out.value_buffer = TorvoBuffer::from_vec(std::move(bytes));
  return out;
}

// Inverse of the value buffer form of serialize_scalar_value. The cursor never passes n, so the
// subtraction n - cursor cannot wrap in the checks that follow.
Result<ConstantScalar> parse_scalar_value_buffer(const TorvoBuffer& buffer,
                                                 const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::kFixedSizeList || type.id() == arrow::TypeId::kStruct) {
    return fail(TorvoError::arrow(
        "Invalid argument error: Scalar value buffer does not support nested data type " +
        type.to_string()));
  }
  const uint8_t* p = buffer.data();
  const uint64_t n = buffer.size();
  uint64_t cursor = 0;
  auto eof = [] {
    return TorvoError::arrow("Invalid argument error: Invalid scalar value buffer: unexpected EOF");
  };
  if (n - cursor < 4) return fail(eof());
  const uint32_t count = base::load_le<uint32_t>(p);
  cursor = 4;
  // Dividing the remaining bytes avoids a 32-bit overflow in count * 4 and bounds the allocation
  // below: a 10-byte buffer can announce at most one length.
  if (count > (n - cursor) / 4) return fail(eof());
  std::vector<uint32_t> lengths(count);
  for (auto& l : lengths) {
    l = base::load_le<uint32_t>(p + cursor);
    cursor += 4;
  }
  ConstantScalar out;
  for (uint32_t l : lengths) {
    if (l > n - cursor) return fail(eof());
    out.buffers.push_back(TorvoBuffer::from_vec(std::vector<uint8_t>(p + cursor, p + cursor + l)));
    cursor += l;
  }
  // The lengths must account for every byte; leftovers are refused.
  if (cursor != n) {
    return fail(TorvoError::arrow("Invalid argument error: Invalid scalar value buffer: trailing bytes"));
  }
  return out;
}

// Yields 0 or 2 buffers beside an inline value, and 1 or 3 when the scalar has its own buffer.
// Levels are stored here as plain 16-bit values, with no compression description.
Result<LayoutPage> encode_constant_page(const ConstantScalar& scalar, PageLevels levels,
                                        uint64_t num_rows, uint64_t row_number,
                                        uint32_t column_index) {
  LayoutPage page;
  const SerializedScalar s = serialize_scalar_value(scalar);
  auto* layout = page.layout.mutable_constant_layout();
  set_layers(layout, levels.def_meaning);
  if (s.inline_value) layout->set_inline_value(*s.inline_value);
  if (s.value_buffer) page.buffers.push_back(*s.value_buffer);
  // If either level exists, both slots are written. A lone level buffer would give a count the
  // decoder reads as another form or refuses.
  if (levels.rep || levels.def) {
    page.buffers.push_back(level_buffer(std::move(levels.rep)));
    page.buffers.push_back(level_buffer(std::move(levels.def)));
  }
  page.num_rows = num_rows;
  page.row_number = row_number;
  page.column_index = column_index;
  return page;
}

Result<LayoutPage> encode_all_null_page(AllNullForm form, PageLevels levels,
                                        const CompressionStrategy& strategy,
                                        TorvoFileVersion version, uint64_t num_values,
                                        uint64_t num_rows, uint64_t row_number,
                                        uint32_t column_index) {
  LayoutPage page;
  auto* layout = page.layout.mutable_constant_layout();
  page.row_number = row_number;
  page.column_index = column_index;
  // The simple form has no buffers and ignores the passed levels. Each value counts as one row, so
  // num_rows is taken from num_values.
  if (form == AllNullForm::kSimple) {
    layout->add_layers(pb21::RepdefNullableItem);
    page.num_rows = num_values;
    return page;
  }
  set_layers(layout, levels.def_meaning);
  page.num_rows = num_rows;
  // Older versions get plain levels. The decoder does not look at the version; it goes by whether
  // a compression description is set.
  const bool compress = version >= TorvoFileVersion::kV2_2;
  for (int which = 0; which < 2; ++which) {
    auto& stream = which == 0 ? levels.rep : levels.def;
    // Either way a buffer is pushed, so this form has two buffers, repetition first, even when a
    // stream is absent.
    if (!stream || !compress) {
      page.buffers.push_back(level_buffer(std::move(stream)));
      continue;
    }
    // Taken before the move below empties the vector; the decoder needs this count to decompress
    // the stream.
    const uint64_t count = stream->size();
    auto shared = std::make_shared<const std::vector<uint16_t>>(std::move(*stream));
    TRY_ASSIGN(auto compressed, compress_levels_whole(std::move(shared), strategy));
    page.buffers.push_back(std::move(compressed.first));
    if (which == 0) {
      *layout->mutable_rep_compression() = std::move(compressed.second);
      layout->set_num_rep_values(count);
    } else {
      *layout->mutable_def_compression() = std::move(compressed.second);
      layout->set_num_def_values(count);
    }
  }
  return page;
}

namespace {

// The levels of a decompressed level stream, which must be `count` 16-bit values.
Result<std::vector<uint16_t>> decompressed_levels(const DataBlock& block, uint64_t count,
                                                  std::string_view name) {
  const auto* fw = block.as_fixed_width();
  if (!fw) {
    return fail(TorvoError::invalid_input(
        fmt::format("Expected fixed-width data block for {} levels", name)));
  }
  if (fw->num_values != count) {
    return fail(TorvoError::invalid_input(
        fmt::format("Unexpected {} level count after decompression: expected {}, got {}", name,
                    count, fw->num_values)));
  }
  if (fw->bits_per_value != 16) {
    return fail(TorvoError::invalid_input(
        fmt::format("Unexpected {} level bit width after decompression: expected 16, got {}",
                    name, fw->bits_per_value)));
  }
  // A longer buffer is accepted and cut: a count of 5 with 16 bytes present uses the first 10, so
  // the excess does not turn into levels.
  if (fw->data.size() < 2 * count) {
    return fail(TorvoError::invalid_input(
        fmt::format("The {} levels hold fewer bytes than their count", name)));
  }
  return levels_of(*fw->data.slice_bytes(0, 2 * count));
}

}  // namespace

// All-null and constant pages are decoded here alike, whole, once per page: their only buffers
// are the levels (and the scalar), no larger than one page, read in the page's one request; a
// decoder of their own handing out row ranges would save no read. The field decoder cuts each
// read's rows from these levels.
Result<DecodedConstantPage> decode_constant_layout_page(const std::vector<TorvoBuffer>& buffers,
                                                        const pb21::ConstantLayout& layout,
                                                        const arrow::DataType& type,
                                                        const DecompressionStrategy& strategy) {
  DecodedConstantPage out;
  size_t next = 0;
  // Without an inline value, one or three buffers mean that a scalar comes first. Any other count
  // is taken as all null here and checked again at the end.
  const bool all_null = !layout.has_inline_value() && buffers.size() != 1 && buffers.size() != 3;
  if (layout.has_inline_value()) {
    // An inline value leaves the page no value buffer: only 0 or 2 level buffers fit beside it.
    if (buffers.size() != 0 && buffers.size() != 2) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Invalid constant layout: inline_value present with {} buffers", buffers.size())));
    }
    const auto& v = layout.inline_value();
    out.scalar = ConstantScalar{{TorvoBuffer::from_vec(std::vector<uint8_t>(v.begin(), v.end()))}};
  } else if (!all_null) {
    TRY_ASSIGN(auto scalar, parse_scalar_value_buffer(buffers[0], type));
    out.scalar = std::move(scalar);
    next = 1;
  }
  // A page of nulls with the one layer of null items still reads the level buffers it carries:
  // our writer stores a struct without fields as such a page, its rows' nulls in its definition
  // levels, and passing them over would read every row of it as null.
  if (buffers.size() - next == 2) {
    for (int which = 0; which < 2; ++which) {
      const TorvoBuffer& b = buffers[next + which];
      // The level stays unset, which callers can tell apart from a decoded stream.
      if (b.size() == 0) continue;
      const bool compressed = which == 0 ? layout.has_rep_compression() : layout.has_def_compression();
      std::vector<uint16_t> levels;
      if (compressed) {
        const auto& desc = which == 0 ? layout.rep_compression() : layout.def_compression();
        const uint64_t count = which == 0 ? layout.num_rep_values() : layout.num_def_values();
        // The count comes from the page's own layout, so it is checked before it drives
        // decompression.
        TRY(check_value_count(count));
        TRY_ASSIGN(auto dec, strategy.make_block_decompressor(desc));
        TRY_ASSIGN(auto block, dec->decompress(b, count));
        TRY_ASSIGN(levels, decompressed_levels(block, count, which == 0 ? "repetition" : "definition"));
      } else {
        // levels_of would silently drop the last byte.
        if (b.size() % 2 != 0) return fail(TorvoError::invalid_input("Level buffer of odd length"));
        levels = levels_of(b);
      }
      (which == 0 ? out.rep : out.def) = std::move(levels);
    }
  } else if (buffers.size() != next) {
    // Pages are written with no level buffer or with both; other counts (an all-null page of
    // four buffers, say) come from no writer and are refused as damaged.
    return fail(TorvoError::invalid_input(
        fmt::format("Constant layout page has {} buffers", buffers.size())));
  }
  return out;
}

}  // namespace torvo::encoding
