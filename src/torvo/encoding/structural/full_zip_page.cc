#include "torvo/encoding/structural/full_zip_page.h"

#include <fmt/format.h>

#include <bit>

#include "platform/base/endian.h"

namespace torvo::encoding {
namespace {

uint32_t bit_length(uint32_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

// Any page with levels has a control word, even when every level is 0.
uint64_t ctrl_width(bool has_levels, uint32_t bits) {
  return !has_levels ? 0 : bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

void put_le(std::vector<uint8_t>* out, uint64_t v, uint64_t width) {
  for (uint64_t i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, uint64_t width) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

uint64_t index_width(uint64_t bound) {
  return bound <= 0xFF ? 1 : bound <= 0xFFFF ? 2 : bound <= 0xFFFFFFFFull ? 4 : 8;
}

// The per-item flags of a control word.
struct Item {
  uint16_t rep = 0;
  uint16_t def = 0;
  bool new_row = true;
  bool visible = true;
  bool valid = true;
};

struct CtrlFormat {
  bool has_rep = false;
  bool has_def = false;
  uint32_t bits_rep = 0;
  uint32_t bits_def = 0;
  uint16_t max_rep = 0;
  uint16_t max_visible_def = 0xFFFF;
  uint64_t width = 0;

  uint64_t word(uint16_t rep, uint16_t def) const {
    const uint64_t rep_mask = (uint64_t{1} << bits_rep) - 1;
    const uint64_t def_mask = (uint64_t{1} << bits_def) - 1;
    if (has_rep && has_def) return ((rep & rep_mask) << bits_def) + (def & def_mask);
    if (has_rep) return rep & rep_mask;
    return def & def_mask;
  }
  Item flags(uint16_t rep, uint16_t def) const {
    Item it{rep, def, true, true, true};
    if (has_rep && has_def) {
      it.new_row = rep == max_rep;
      it.visible = def <= max_visible_def;
      it.valid = def == 0;
    } else if (has_rep) {
      it.new_row = rep == max_rep || max_rep == 0;
    } else if (has_def) {
      it.valid = def == 0;
    }
    return it;
  }
  Item parse(uint64_t w) const {
    uint16_t rep = 0, def = 0;
    if (has_rep && has_def) {
      rep = static_cast<uint16_t>(w >> bits_def);
      def = static_cast<uint16_t>(w & ((uint64_t{1} << bits_def) - 1));
    } else if (has_rep) {
      rep = static_cast<uint16_t>(w);
    } else if (has_def) {
      def = static_cast<uint16_t>(w);
    }
    return flags(rep, def);
  }
};

}  // namespace

Result<LayoutPage> encode_full_zip_page(uint32_t column_index, const Field& field,
                                         const CompressionStrategy& strategy, DataBlock values,
                                         PageLevels levels, uint64_t row_number, uint64_t num_rows) {
  if (levels.def_meaning.empty()) {
    return fail(TorvoError::internal("assertion failed: !def_meaning.is_empty()"));
  }
  CtrlFormat f;
  f.has_rep = levels.rep.has_value();
  f.has_def = levels.def.has_value();
  uint16_t max_rep = 0, max_def = 0;
  if (f.has_rep) for (auto r : *levels.rep) max_rep = std::max(max_rep, r);
  if (f.has_def) for (auto d : *levels.def) max_def = std::max(max_def, d);
  if (f.has_rep && f.has_def && levels.rep->size() != levels.def->size()) {
    return fail(TorvoError::invalid_input("Repetition and definition levels differ in length"));
  }
  f.bits_rep = bit_length(max_rep);
  f.bits_def = bit_length(max_def);
  f.max_rep = max_rep;
  f.max_visible_def = levels.max_visible_def.value_or(0xFFFF);
  f.width = ctrl_width(f.has_rep || f.has_def, f.has_rep && f.has_def ? f.bits_rep + f.bits_def
                                               : f.has_rep          ? f.bits_rep
                                                                    : f.bits_def);
  const uint64_t num_visible = values.num_values();
  const uint64_t num_items = f.has_rep ? levels.rep->size() : f.has_def ? levels.def->size() : num_visible;

  TRY_ASSIGN(auto compressor, strategy.make_per_value_compressor(field, values));
  TRY_ASSIGN(auto compressed, compressor->compress(std::move(values)));
  auto& [block, encoding] = compressed;

  std::vector<uint8_t> data;
  std::vector<uint64_t> row_starts;
  pb21::FullZipLayout layout;
  bool write_index = false;
  uint64_t bound = 0;
  auto item_at = [&](uint64_t i) {
    return f.flags(f.has_rep ? (*levels.rep)[i] : 0, f.has_def ? (*levels.def)[i] : 0);
  };
  if (auto* fw = std::get_if<FixedWidthDataBlock>(&block)) {
    if (fw->bits_per_value % 8 != 0) {
      return fail(TorvoError::internal("Non-byte aligned full-zip compression not yet supported"));
    }
    const uint64_t vw = fw->bits_per_value / 8;
    if (fw->data.size() < vw * num_visible) {
      return fail(TorvoError::internal("Per-value output is shorter than its values"));
    }
    bound = fw->data.size() + num_items * f.width;
    // Repetition levels that are all 0 start no row (a row starts at the top level the layers
    // give): an index made of their items would name rows the page does not hold. Such a page
    // gets no index, with definition levels or without, and is read whole. The column writer
    // never gives one, as each of its pages starts a row at the top repetition level.
    write_index = f.has_rep && max_rep > 0;
    data.reserve(bound);
    uint64_t next = 0;
    for (uint64_t i = 0; i < num_items; ++i) {
      const Item it = item_at(i);
      if (it.new_row && write_index) row_starts.push_back(data.size());
      put_le(&data, f.word(it.rep, it.def), f.width);
      if (it.visible) {
        if (next >= num_visible) {
          return fail(TorvoError::invalid_input("Levels name more values than the page holds"));
        }
        data.insert(data.end(), fw->data.data() + next * vw, fw->data.data() + (next + 1) * vw);
        ++next;
      }
    }
    // Values no item takes would be dropped from the page without a word.
    if (next != num_visible) {
      return fail(TorvoError::invalid_input("Levels name fewer values than the page holds"));
    }
    layout.set_bits_per_value(static_cast<uint32_t>(fw->bits_per_value));
  } else {
    auto& vwb = std::get<VariableWidthBlock>(block);
    if (vwb.bits_per_offset % 8 != 0) {
      return fail(TorvoError::internal("Only byte-aligned offsets supported"));
    }
    if (vwb.bits_per_offset != 32 && vwb.bits_per_offset != 64) {
      return fail(TorvoError::internal("Unsupported offset size"));
    }
    const uint64_t ow = vwb.bits_per_offset / 8;
    if (vwb.offsets.size() < (vwb.num_values + 1) * ow) {
      return fail(TorvoError::internal("Per-value offsets are shorter than their values"));
    }
    bound = vwb.data.size() + num_items * f.width + vwb.num_values * ow;
    write_index = true;
    data.reserve(bound);
    uint64_t next = 0;
    for (uint64_t i = 0; i < num_items; ++i) {
      const Item it = item_at(i);
      if (it.new_row) row_starts.push_back(data.size());
      put_le(&data, f.word(it.rep, it.def), f.width);
      if (!it.visible) continue;
      if (next >= vwb.num_values) {
        return fail(TorvoError::invalid_input("Levels name more values than the page holds"));
      }
      const uint64_t a = get_le(vwb.offsets.data() + next * ow, ow);
      const uint64_t b = get_le(vwb.offsets.data() + (next + 1) * ow, ow);
      ++next;
      if (!it.valid) continue;
      if (a > b || b > vwb.data.size()) {
        return fail(TorvoError::internal("Per-value offsets run past their data"));
      }
      put_le(&data, b - a, ow);
      data.insert(data.end(), vwb.data.data() + a, vwb.data.data() + b);
    }
    if (next != vwb.num_values) {
      return fail(TorvoError::invalid_input("Levels name fewer values than the page holds"));
    }
    layout.set_bits_per_offset(vwb.bits_per_offset);
  }
  LayoutPage page;
  page.buffers.push_back(TorvoBuffer::from_vec(std::move(data)));
  if (write_index) {
    std::vector<uint8_t> index;
    // Entries are as wide as the largest one, the page's length: the reserve bound above also
    // counts length prefixes that null values never get.
    const uint64_t total = page.buffers[0].size();
    if (total > 0) {
      const uint64_t w = index_width(total);
      row_starts.push_back(total);
      for (uint64_t p : row_starts) put_le(&index, p, w);
    }
    page.buffers.push_back(TorvoBuffer::from_vec(std::move(index)));
  }
  layout.set_bits_rep(f.bits_rep);
  layout.set_bits_def(f.bits_def);
  layout.set_num_items(static_cast<uint32_t>(num_items));
  layout.set_num_visible_items(static_cast<uint32_t>(num_visible));
  *layout.mutable_value_compression() = std::move(encoding);
  for (auto m : levels.def_meaning) {
    layout.add_layers(static_cast<pb21::RepdefLayer>(static_cast<int>(m) + 1));
  }
  *page.layout.mutable_full_zip_layout() = std::move(layout);
  page.num_rows = num_rows;
  page.row_number = row_number;
  page.column_index = column_index;
  return page;
}

Result<DecodedFullZipRows> decode_full_zip_rows(const std::vector<TorvoBuffer>& buffers,
                                                const pb21::FullZipLayout& layout,
                                                uint64_t num_rows, uint64_t row_start,
                                                uint64_t row_end,
                                                const DecompressionStrategy& strategy) {
  // A damaged page is bad input, not a fault of this code: refused as InvalidInput, each text
  // naming what does not fit, where checks spread over several decoder steps would say Internal.
  auto bad = [](std::string m) { return TorvoError::invalid_input(std::move(m)); };
  if (row_start > row_end || row_end > num_rows) return fail(bad("Row range outside the page"));
  // A range of no rows (one that ends where it starts) decodes to an empty block, not to an
  // error: reading nothing is a valid request, and the answer to it is no values.
  if (buffers.empty()) return fail(bad("Full-zip page without its data buffer"));
  // Levels are 16-bit values, so no writer gives either level more than 16 bits.
  if (layout.bits_rep() > 16 || layout.bits_def() > 16) {
    return fail(bad("Full-zip level widths out of range"));
  }
  std::vector<DefinitionMeaning> meaning;
  for (int l : layout.layers()) {
    if (l < 1 || l > 6) return fail(bad(fmt::format("Unknown level layer {}", l)));
    meaning.push_back(static_cast<DefinitionMeaning>(l - 1));
  }
  if (meaning.empty()) return fail(bad("Full-zip layout without layers"));
  // Which level streams exist follows from the layers, as it did for the writer.
  CtrlFormat f;
  f.bits_rep = layout.bits_rep();
  f.bits_def = layout.bits_def();
  f.max_rep = max_rep_of(meaning);
  f.has_rep = f.max_rep > 0;
  for (auto m : meaning) {
    f.has_def |= m != DefinitionMeaning::kAllValidItem && m != DefinitionMeaning::kAllValidList;
  }
  f.max_visible_def = f.has_rep && f.has_def ? max_visible_level_of(meaning) : 0xFFFF;
  f.width = ctrl_width(f.has_rep || f.has_def, f.has_rep && f.has_def ? f.bits_rep + f.bits_def
                                               : f.has_rep          ? f.bits_rep
                                                                    : f.bits_def);
  const bool fixed = layout.details_case() == pb21::FullZipLayout::kBitsPerValue;
  const bool variable = layout.details_case() == pb21::FullZipLayout::kBitsPerOffset;
  if (!fixed && !variable) return fail(bad("Full-zip layout must have a `details` field"));
  if (fixed && layout.bits_per_value() % 8 != 0) {
    return fail(TorvoError::not_supported(
        "Bit-packed full-zip encoding (non-byte-aligned values) is not yet implemented"));
  }
  // Only a damaged or foreign page holds another width: it is reported as a damaged page, as
  // every unreadable stored byte is, rather than as a fault of the reader.
  if (variable && layout.bits_per_offset() != 32 && layout.bits_per_offset() != 64) {
    return fail(bad(fmt::format("Unsupported bits_per_offset={}", layout.bits_per_offset())));
  }
  const TorvoBuffer& data = buffers[0];
  const uint8_t* p = data.data();
  const uint64_t n = data.size();
  const uint64_t vw = fixed ? layout.bits_per_value() / 8 : layout.bits_per_offset() / 8;

  // Where the rows start: from the repetition index, or by stride for one-item rows. Each call
  // parses only the bytes of its own rows, found by these lookups, and a read asks for each row
  // range once: no byte of the page is parsed twice, so nothing is parsed ahead of the first
  // call to serve later ones. Variable-width rows are unzipped into their values and offsets in
  // the same pass, so no decoder object is kept between calls (and none has a text form). The
  // offsets are written here, from 0 up and closed by the value bytes' length, so the checks a
  // drain of kept offsets makes (none at all, one below its base or past the data) cannot fail.
  uint64_t pos = 0, end = n;
  const bool has_index = buffers.size() > 1 && buffers[1].size() > 0;
  if (has_index) {
    // The index holds num_rows + 1 entries of at least a byte each; the count is checked so, before
    // the sum, as a damaged page record may give any count (2^64 - 1 would make the sum 0).
    if (num_rows >= buffers[1].size()) return fail(bad("Repetition index does not fit the rows"));
    const uint64_t entries = num_rows + 1;
    if (buffers[1].size() % entries != 0) return fail(bad("Repetition index does not fit the rows"));
    const uint64_t w = buffers[1].size() / entries;
    if (w != 1 && w != 2 && w != 4 && w != 8) return fail(bad("Repetition index width invalid"));
    pos = get_le(buffers[1].data() + row_start * w, w);
    end = get_le(buffers[1].data() + row_end * w, w);
    if (pos > end || end > n) return fail(bad("Repetition index points past the data"));
  } else if (fixed && !f.has_rep) {
    const uint64_t stride = f.width + vw;
    // By division: a product of the stride and a damaged row count could wrap to the data's size.
    const bool fits = stride == 0 ? n == 0 : n % stride == 0 && n / stride == num_rows;
    if (!fits) return fail(bad("Full-zip data does not hold its rows"));
    pos = row_start * stride;
    end = row_end * stride;
  } else if (row_start != 0 || row_end != num_rows) {
    return fail(bad("Full-zip page without a repetition index cannot seek"));
  }

  DecodedFullZipRows out;
  if (f.has_rep) out.rep.emplace();
  if (f.has_def) out.def.emplace();
  // Values with control words between them are gathered into one buffer: the decompressors take
  // one run of values (and of offsets), which a zipped page does not hold. Fixed-width values
  // without words lie side by side in the page already, and are handed over as that slice.
  if (fixed && f.width == 0 && vw > 0) {
    if ((end - pos) % vw != 0) return fail(bad("Full-zip value runs past the row"));
    TRY_ASSIGN(TorvoBuffer slice, data.slice_bytes(pos, end - pos));
    const uint64_t count = (end - pos) / vw;
    TRY_ASSIGN(auto dec, strategy.make_fixed_per_value_decompressor(layout.value_compression()));
    TRY_ASSIGN(out.values, dec->decompress(FixedWidthDataBlock{std::move(slice),
                                                               layout.bits_per_value(), count,
                                                               BlockInfo()},
                                           count));
    return out;
  }
  std::vector<uint8_t> values;
  std::vector<uint8_t> offsets;
  uint64_t visible = 0;
  if (variable) put_le(&offsets, 0, vw);
  // Items without bytes (no levels, zero-width values) are counted by rows instead: the page's
  // row count says how many there are, so such a page reads as that many values rather than
  // failing as a page of no width.
  const bool weightless = f.width == 0 && fixed && vw == 0;
  while (weightless ? visible < row_end - row_start : pos < end) {
    if (f.width > end - pos) return fail(bad("Control word runs past the row"));
    const Item it = f.parse(get_le(p + pos, f.width));
    pos += f.width;
    if (out.rep) out.rep->push_back(it.rep);
    if (out.def) out.def->push_back(it.def);
    if (!it.visible) continue;
    ++visible;
    if (fixed) {
      if (vw > end - pos) return fail(bad("Full-zip value runs past the row"));
      values.insert(values.end(), p + pos, p + pos + vw);
      pos += vw;
      continue;
    }
    if (it.valid) {
      if (vw > end - pos) return fail(bad("Full-zip length prefix runs past the row"));
      const uint64_t len = get_le(p + pos, vw);
      pos += vw;
      if (len > end - pos) return fail(bad("Full-zip value runs past the row"));
      values.insert(values.end(), p + pos, p + pos + len);
      pos += len;
    }
    put_le(&offsets, values.size(), vw);
  }
  DataBlock raw;
  if (fixed) {
    raw = DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(values)),
                                        layout.bits_per_value(), visible, BlockInfo()});
    TRY_ASSIGN(auto dec, strategy.make_fixed_per_value_decompressor(layout.value_compression()));
    auto fw = std::move(*raw.as_fixed_width());
    TRY_ASSIGN(out.values, dec->decompress(std::move(fw), visible));
  } else {
    VariableWidthBlock vwb{TorvoBuffer::from_vec(std::move(values)),
                           TorvoBuffer::from_vec(std::move(offsets)),
                           static_cast<uint8_t>(layout.bits_per_offset()), visible, BlockInfo()};
    TRY_ASSIGN(auto dec, strategy.make_variable_per_value_decompressor(layout.value_compression()));
    TRY_ASSIGN(out.values, dec->decompress(std::move(vwb)));
  }
  return out;
}

}  // namespace torvo::encoding
