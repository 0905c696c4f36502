/*
 * Turns struct blocks into row-ordered bytes and back, in two forms. The fixed form interleaves
 * whole-byte children into one wide value per row, passes that to the value codec and records the
 * child widths; reading decodes the wide values and cuts every row at those widths. The variable
 * form first compresses each child per value, then joins the pieces of a row under a shared
 * offsets array; reading splits the rows into one buffer per field and lets that field's
 * decompressor finish. Rows carry no field markers, so both forms rely on the description listing
 * children in the order they were written.
 */
#include "torvo/encoding/compression/packed_struct.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <limits>

#include "platform/base/endian.h"
#include "torvo/encoding/compression/value_codec.h"

namespace torvo::encoding {
namespace {

// Errors carry the location of the line that raised them, not of this helper.
TorvoError bad(std::string text, Location loc = Location::current()) {
  return TorvoError::invalid_input(std::move(text), loc);
}

// Any w other than 4 is read as 8 bytes, and nothing is bounds-checked, so callers must first
// establish that w is 4 or 8 and that entry i lies inside the buffer. Length prefixes are read
// with it too, as entry 0.
uint64_t load_offset(const uint8_t* p, uint64_t w, uint64_t i) {
  return w == 4 ? base::load_le<uint32_t>(p + 4 * i) : base::load_le<uint64_t>(p + 8 * i);
}

}  // namespace

// With a 32-bit and an 8-bit child of 3 rows, a row takes 5 bytes, the packed buffer 15, and the
// value codec sees 3 values of 40 bits. The description keeps the widths 32 and 8.
Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>>
PackedStructFixedWidthMiniBlockEncoder::compress(DataBlock data) const {
  const auto* st = data.as_struct();
  if (!st) {
    return fail(bad(fmt::format(
        "Cannot compress a data block of type {} with PackedStructFixedWidthBlockEncoder",
        to_string(data.kind()))));
  }
  // A packed row is its children's values side by side, so a struct of no children has no row
  // to pack, and children of other lengths or of partial bytes would pack rows that do not read
  // back as the struct: both are refused before anything is written.
  if (st->children.empty()) return fail(bad("Packed struct needs at least one child"));
  std::vector<uint64_t> widths;
  std::vector<const FixedWidthDataBlock*> children;
  const uint64_t rows = st->children[0].num_values();
  uint64_t row_bytes = 0;
  for (const auto& child : st->children) {
    const auto* fw = child.as_fixed_width();
    // These checks are what keep the copy loop in bounds: it reads w bytes at r * w for each row
    // without testing again, and dividing by 8 must be exact.
    if (!fw || fw->bits_per_value % 8 != 0 || fw->num_values != rows ||
        fw->data.size() < rows * fw->bits_per_value / 8) {
      return fail(bad("Packed struct children must be whole-byte fixed-width columns of one length"));
    }
    widths.push_back(fw->bits_per_value);
    children.push_back(fw);
    row_bytes += fw->bits_per_value / 8;
  }
  // The buffer is sized exactly, so the write position reaches its end after the last child of the
  // last row.
  std::vector<uint8_t> packed(rows * row_bytes);
  uint8_t* out = packed.data();
  for (uint64_t r = 0; r < rows; ++r) {
    for (const auto* fw : children) {
      const uint64_t w = fw->bits_per_value / 8;
      std::memcpy(out, fw->data.data() + r * w, w);
      out += w;
    }
  }
  // Presenting the row as a single value of row_bytes * 8 bits keeps the value codec unaware of
  // the fields, and a row is never split between two values.
  DataBlock block(
      FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(packed)), row_bytes * 8, rows, BlockInfo()});
  TRY_ASSIGN(auto result, ValueEncoder().compress_miniblock(std::move(block)));
  pb21::CompressiveEncoding e;
  auto* ps = e.mutable_packed_struct();
  // Widths are stored in bits and in child order, since decompress finds a field's position by
  // adding up the widths before it.
  for (uint64_t w : widths) ps->add_bits_per_value(w);
  *ps->mutable_values() = std::move(result.second);
  return std::pair{std::move(result.first), std::move(e)};
}

Result<DataBlock> PackedStructFixedWidthMiniBlockDecompressor::decompress(
    std::vector<TorvoBuffer> data, uint64_t num_values) const {
  // Checked before the inner decompressor runs, because the packed rows are a single buffer.
  if (data.size() != 1) {
    return fail(bad(fmt::format("Packed struct chunk expects 1 buffer, got {}", data.size())));
  }
  if (bits_per_values_.empty()) return fail(bad("Packed struct without fields"));
  TRY_ASSIGN(auto rows, array_encoding_->decompress(std::move(data), num_values));
  const auto* fw = rows.as_fixed_width();
  if (!fw || fw->bits_per_value % 8 != 0) {
    return fail(bad("ValueDecompressor should output FixedWidth DataBlock"));
  }
  const uint64_t stride = fw->bits_per_value / 8;
  // After each step sum is at most stride, so stride - sum cannot wrap. With a stride of 5, widths
  // 32 and 8 use 4 and then 1 byte; a further 8-bit field finds 0 left and is refused.
  uint64_t sum = 0;
  for (uint64_t b : bits_per_values_) {
    if (b % 8 != 0) return fail(bad("Packed struct fixed child must be byte-aligned"));
    // Stored widths are summed against the row they must fit in, never past it: a sum that
    // wrapped would pass the check and size a field's copy from the damaged width.
    if (b / 8 > stride - sum) return fail(bad("Packed struct rows are shorter than their fields"));
    sum += b / 8;
  }
  // Dividing the size avoids a product that could overflow, and the test for zero avoids dividing
  // by it. Since no field is wider than the stride, this also bounds the allocations and copies
  // below by the data that is present.
  if (stride != 0 && num_values > fw->data.size() / stride) {
    return fail(bad("Packed struct rows are shorter than their fields"));
  }
  StructDataBlock out;
  // Byte position of the current field inside a row. In 5-byte rows, an 8-bit field after a 32-bit
  // one has pos 4 and is read at 4, 9, 14.
  uint64_t pos = 0;
  for (uint64_t b : bits_per_values_) {
    const uint64_t w = b / 8;
    std::vector<uint8_t> bytes(w * num_values);
    // A zero-width field has no bytes to copy (and memcpy must not see a null buffer).
    for (uint64_t r = 0; w != 0 && r < num_values; ++r) {
      std::memcpy(bytes.data() + r * w, fw->data.data() + r * stride + pos, w);
    }
    out.children.emplace_back(
        FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(bytes)), b, num_values, BlockInfo()});
    pos += w;
  }
  return DataBlock(std::move(out));
}

// Needs one entry in fields_ per child, in the same order. For a 32-bit value followed by the
// string "abc" with 32-bit offsets, a row is 4 value bytes, 4 prefix bytes and 3 text bytes, so
// the row offsets begin 0, 11.
Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>>
PackedStructVariablePerValueEncoder::compress(DataBlock data) const {
  auto* st = data.as_struct();
  if (!st) return fail(bad("Packed struct encoder requires Struct data block"));
  if (st->children.empty()) return fail(bad("Packed struct encoder requires at least one child field"));
  if (st->children.size() != fields_.size()) {
    return fail(bad("Struct field metadata does not match number of children"));
  }
  // The count is taken now because the children are moved out of the struct in the loop below.
  const uint64_t n = st->children[0].num_values();
  for (const auto& c : st->children) {
    if (c.num_values() != n) return fail(bad("Packed struct children must have matching value counts"));
  }
  pb21::CompressiveEncoding desc;
  auto* vps = desc.mutable_variable_packed_struct();
  std::vector<PerValueBlock> outputs;
  for (size_t i = 0; i < fields_.size(); ++i) {
    // The strategy has to look at the child before compress takes it over, so these two calls
    // cannot be swapped.
    TRY_ASSIGN(auto compressor, strategy_->make_per_value_compressor(fields_[i], st->children[i]));
    TRY_ASSIGN(auto result, compressor->compress(std::move(st->children[i])));
    auto* fe = vps->add_fields();
    *fe->mutable_value() = std::move(result.second);
    // What is recorded is the width of the compressed output, as that is what lies in the rows; it
    // may differ from the width of the original child.
    if (const auto* fw = std::get_if<FixedWidthDataBlock>(&result.first)) {
      fe->set_bits_per_value(fw->bits_per_value);
    } else {
      fe->set_bits_per_length(std::get<VariableWidthBlock>(result.first).bits_per_offset);
    }
    outputs.push_back(std::move(result.first));
  }
  std::vector<uint8_t> rows;
  // The leading 0 makes row r span offsets r to r + 1, and leaves a valid one-entry array when
  // there are no rows.
  std::vector<uint64_t> offsets{0};
  offsets.reserve(n + 1);
  uint64_t longest = 0;
  for (uint64_t r = 0; r < n; ++r) {
    const size_t before = rows.size();
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (const auto* fw = std::get_if<FixedWidthDataBlock>(&outputs[i])) {
        if (fw->bits_per_value % 8 != 0) {
          return fail(bad("Packed struct variable encoding requires byte-aligned fixed-width children"));
        }
        const uint64_t w = fw->bits_per_value / 8;
        // Keeps r * w from wrapping, so that the bounds check after it compares real positions.
        if (w != 0 && r > std::numeric_limits<uint64_t>::max() / w) {
          return fail(bad("Packed struct row size overflow"));
        }
        if (r * w + w > fw->data.size()) return fail(bad("Packed struct fixed child out of bounds"));
        rows.insert(rows.end(), fw->data.data() + r * w, fw->data.data() + r * w + w);
        continue;
      }
      const auto& vw = std::get<VariableWidthBlock>(outputs[i]);
      const uint64_t recorded = vps->fields(static_cast<int>(i)).bits_per_length();
      if (recorded % 8 != 0) {
        return fail(bad("Packed struct variable children must have byte-aligned length prefixes"));
      }
      if (recorded != 32 && recorded != 64) {
        return fail(bad("Packed struct variable children must use 32 or 64-bit length prefixes"));
      }
      if (vw.bits_per_offset != 32 && vw.bits_per_offset != 64) {
        return fail(bad("Packed struct variable child must use 32 or 64-bit offsets"));
      }
      const uint64_t w = vw.bits_per_offset / 8;
      // Reading offsets r and r + 1 touches the first r + 2 entries: row 0 with 4-byte offsets
      // needs 8 bytes.
      if ((r + 2) * w > vw.offsets.size()) {
        return fail(bad("Packed struct variable child offsets out of bounds"));
      }
      const uint64_t a = load_offset(vw.offsets.data(), w, r);
      const uint64_t b = load_offset(vw.offsets.data(), w, r + 1);
      // Once a <= b and b is inside the data, b - a cannot wrap and the copied range is valid.
      // Equal offsets are an empty value, stored as a prefix of 0 with no bytes after it.
      if (b > vw.data.size() || a > b) return fail(bad("Packed struct variable child offsets out of bounds"));
      if (recorded != vw.bits_per_offset) return fail(bad("Packed struct variable child length prefix mismatch"));
      // The prefix has the width of the child's offsets, and thus the one in the description, so
      // the reader knows how many bytes to take.
      uint8_t prefix[8];
      if (w == 4) {
        base::store_le<uint32_t>(prefix, static_cast<uint32_t>(b - a));
      } else {
        base::store_le<uint64_t>(prefix, b - a);
      }
      rows.insert(rows.end(), prefix, prefix + w);
      rows.insert(rows.end(), vw.data.data() + a, vw.data.data() + b);
    }
    // The running total is the length of the row bytes in memory, which cannot overflow: the
    // buffer would fail to grow first.
    longest = std::max<uint64_t>(longest, rows.size() - before);
    offsets.push_back(rows.size());
  }
  // Offsets only grow, and the last one equals the total size, so a total that fits in 32 bits
  // means the narrowing casts below lose nothing.
  const bool wide = rows.size() > UINT32_MAX || longest > UINT32_MAX;
  std::vector<uint8_t> off_bytes(offsets.size() * (wide ? 8 : 4));
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (wide) {
      base::store_le<uint64_t>(off_bytes.data() + 8 * i, offsets[i]);
    } else {
      base::store_le<uint32_t>(off_bytes.data() + 4 * i, static_cast<uint32_t>(offsets[i]));
    }
  }
  VariableWidthBlock out{TorvoBuffer::from_vec(std::move(rows)),
                         TorvoBuffer::from_vec(std::move(off_bytes)),
                         static_cast<uint8_t>(wide ? 64 : 32), n, BlockInfo()};
  return std::pair<PerValueBlock, pb21::CompressiveEncoding>{std::move(out), std::move(desc)};
}

// Works in three passes: check the field widths, walk the rows to collect each field's bytes, then
// rebuild a block per field and decompress it.
Result<DataBlock> PackedStructVariablePerValueDecompressor::decompress(VariableWidthBlock data) const {
  if (data.bits_per_offset != 32 && data.bits_per_offset != 64) {
    return fail(bad("Packed struct row offsets must be 32 or 64 bits"));
  }
  const uint64_t ow = data.bits_per_offset / 8;
  const uint64_t n = data.num_values;
  // The first test keeps n + 1 from wrapping to 0. After it, every load at r and r + 1 in the row
  // loop is inside the offsets.
  if (n == UINT64_MAX || data.offsets.size() / ow != n + 1) {
    return fail(bad("Packed struct row offsets length mismatch"));
  }
  // Collects one field's values across all rows. The offsets grow only for variable fields and
  // count positions in this field's own bytes, not in the rows.
  struct Acc {
    uint64_t width = 0;  // bytes of a fixed value or of a length prefix
    bool fixed = true;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets{0};
  };
  std::vector<Acc> accs(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (const auto* f = std::get_if<VariablePackedStructFieldDecoder::Fixed>(&fields_[i].kind)) {
      if (f->bits_per_value % 8 != 0) return fail(bad("Packed struct fixed child must be byte-aligned"));
      accs[i].width = f->bits_per_value / 8;
      if (accs[i].width != 0 && n > std::numeric_limits<uint64_t>::max() / accs[i].width) {
        return fail(bad("Packed struct fixed child allocation overflow"));
      }
      // The capacity is capped by the bytes that exist, so a large stored width cannot force a
      // large allocation: 1000 rows of 2^37 bytes over a 64-byte buffer reserve 64.
      accs[i].bytes.reserve(std::min<uint64_t>(accs[i].width * n, data.data.size()));
    } else {
      const auto& v = std::get<VariablePackedStructFieldDecoder::Variable>(fields_[i].kind);
      // Limits the width to 4 or 8 bytes before load_offset relies on it.
      if (v.bits_per_length != 32 && v.bits_per_length != 64) {
        return fail(bad("Packed struct variable child must use 32 or 64-bit length prefixes"));
      }
      accs[i].width = v.bits_per_length / 8;
      accs[i].fixed = false;
    }
  }
  const uint8_t* bytes = data.data.data();
  for (uint64_t r = 0; r < n; ++r) {
    const uint64_t start = load_offset(data.offsets.data(), ow, r);
    const uint64_t end = load_offset(data.offsets.data(), ow, r + 1);
    if (start > end || end > data.data.size()) return fail(bad("Packed struct row bounds exceed buffer"));
    // A row without bytes still owes every field one value: zeros for a fixed field, an empty
    // value for a variable one. Skipping it would leave the children with fewer than n values.
    if (start == end) {
      for (auto& a : accs) {
        if (a.fixed) {
          a.bytes.resize(a.bytes.size() + a.width, 0);
        } else {
          a.offsets.push_back(a.bytes.size());
        }
      }
      continue;
    }
    uint64_t cur = start;
    for (auto& a : accs) {
      if (a.fixed) {
        // cur never passes end, so end - cur cannot wrap. Comparing against the remainder also
        // avoids cur + len, which a huge 64-bit length could overflow.
        if (a.width > end - cur) return fail(bad("Packed struct fixed child exceeds row bounds"));
        a.bytes.insert(a.bytes.end(), bytes + cur, bytes + cur + a.width);
        cur += a.width;
        continue;
      }
      if (a.width > end - cur) {
        return fail(bad("Packed struct variable child length prefix out of bounds"));
      }
      const uint64_t len = load_offset(bytes + cur, a.width, 0);
      cur += a.width;
      if (len > end - cur) return fail(bad("Packed struct variable child exceeds row bounds"));
      a.bytes.insert(a.bytes.end(), bytes + cur, bytes + cur + len);
      cur += len;
      a.offsets.push_back(a.bytes.size());
    }
    // Leftover bytes mean the widths do not describe this row: the 11-byte row of a 32-bit value
    // and "abc" must be used up exactly, and a 12th byte is an error.
    if (cur != end) return fail(bad("Packed struct row parsing did not consume full row"));
  }
  StructDataBlock out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    auto& a = accs[i];
    if (const auto* f = std::get_if<VariablePackedStructFieldDecoder::Fixed>(&fields_[i].kind)) {
      FixedWidthDataBlock block{TorvoBuffer::from_vec(std::move(a.bytes)), f->bits_per_value, n,
                                BlockInfo()};
      // The collected bytes are still in the child's compressed form, which its own decompressor
      // now undoes.
      TRY_ASSIGN(auto child, f->decompressor->decompress(std::move(block), n));
      out.children.push_back(std::move(child));
    } else {
      const auto& v = std::get<VariablePackedStructFieldDecoder::Variable>(fields_[i].kind);
      // Offsets are written in the width of the length prefix. Lengths 3, 0 and 2 give 0, 3, 3, 5.
      std::vector<uint8_t> off(a.offsets.size() * a.width);
      for (size_t k = 0; k < a.offsets.size(); ++k) {
        if (a.width == 4) {
          // Each length may fit in 32 bits while their sum does not, so the running position is
          // checked rather than truncated.
          if (a.offsets[k] > UINT32_MAX) return fail(bad("Packed struct child exceeds 32-bit offsets"));
          base::store_le<uint32_t>(off.data() + 4 * k, static_cast<uint32_t>(a.offsets[k]));
        } else {
          base::store_le<uint64_t>(off.data() + 8 * k, a.offsets[k]);
        }
      }
      VariableWidthBlock block{TorvoBuffer::from_vec(std::move(a.bytes)),
                               TorvoBuffer::from_vec(std::move(off)),
                               static_cast<uint8_t>(v.bits_per_length), n, BlockInfo()};
      TRY_ASSIGN(auto child, v.decompressor->decompress(std::move(block)));
      out.children.push_back(std::move(child));
    }
  }
  return DataBlock(std::move(out));
}

// Doubled braces print as single ones in fmt; the nested decompressor adds its own text.
std::string PackedStructFixedWidthMiniBlockDecompressor::debug_text() const {
  return fmt::format(
      "PackedStructFixedWidthMiniBlockDecompressor {{ bits_per_values: [{}], array_encoding: {} }}",
      fmt::join(bits_per_values_, ", "), array_encoding_->debug_text());
}

std::string PackedStructVariablePerValueEncoder::debug_text() const {
  std::vector<std::string> fields;
  for (const Field& f : fields_) fields.push_back(f.debug_string());
  return fmt::format("PackedStructVariablePerValueEncoder {{ strategy: {}, fields: [{}] }}",
                     strategy_->debug_text(), fmt::join(fields, ", "));
}

std::string PackedStructVariablePerValueDecompressor::debug_text() const {
  std::vector<std::string> fields;
  for (const auto& f : fields_) {
    std::string kind;
    if (const auto* fixed = std::get_if<VariablePackedStructFieldDecoder::Fixed>(&f.kind)) {
      kind = fmt::format("Fixed {{ bits_per_value: {}, decompressor: {} }}", fixed->bits_per_value,
                         fixed->decompressor->debug_text());
    } else {
      const auto& variable = std::get<VariablePackedStructFieldDecoder::Variable>(f.kind);
      kind = fmt::format("Variable {{ bits_per_length: {}, decompressor: {} }}",
                         variable.bits_per_length, variable.decompressor->debug_text());
    }
    fields.push_back(fmt::format("VariablePackedStructFieldDecoder {{ kind: {} }}", kind));
  }
  return fmt::format("PackedStructVariablePerValueDecompressor {{ fields: [{}] }}",
                     fmt::join(fields, ", "));
}

}  // namespace torvo::encoding
