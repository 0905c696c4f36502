/*
 * Runs the strings of a variable-width block through FSST and hands the result to another codec.
 * When writing, the compressed strings keep the block's offset width and go to an inner encoder,
 * while the symbol table travels in the page description, wrapped around the inner encoder's own
 * description. Reading goes the other way: the inner decompressor first gives back the compressed
 * strings, then the table kept by the decompressor expands them. Both directions widen the offsets
 * to int64_t for the FSST calls and narrow them again afterwards.
 */
#include "torvo/encoding/compression/fsst_codecs.h"

#include <fmt/format.h>

#include "platform/base/endian.h"
#include "torvo/encoding/compression/variable_codecs.h"
#include "torvo/encoding/compression/compression.h"

namespace torvo::encoding {
namespace {

// Reads num_values + 1 offsets into int64_t, the form the FSST calls take. The first need not be
// 0, and a block of zero values must still carry one offset.
Result<std::vector<int64_t>> wide_offsets(const VariableWidthBlock& b) {
  if (b.bits_per_offset != 32 && b.bits_per_offset != 64) {
    return fail(TorvoError::invalid_input(
        fmt::format("Unsupported bits_per_offset={}", b.bits_per_offset)));
  }
  const uint64_t w = b.bits_per_offset / 8;
  // The first test keeps num_values + 1 from wrapping: a count of 2^64 - 1 would become 0 and pass
  // the second test. Three values with 32-bit offsets need (3 + 1) * 4 = 16 bytes.
  if (b.num_values >= b.offsets.size() || b.offsets.size() < (b.num_values + 1) * w) {
    return fail(TorvoError::invalid_input("Offsets buffer is shorter than its values"));
  }
  // Offsets are signed integers of their width, as the string arrays they come from hold them:
  // a 32-bit offset past 2^31 - 1 reads as negative and is refused with any other misordering.
  std::vector<int64_t> out(b.num_values + 1);
  for (uint64_t i = 0; i <= b.num_values; ++i) {
    const int64_t v = w == 4 ? base::load_le<int32_t>(b.offsets.data() + 4 * i)
                             : base::load_le<int64_t>(b.offsets.data() + 8 * i);
    // Equal neighbours are empty strings and pass. With 10 bytes of data, 0, 4, 4, 10 is accepted,
    // while 0, 4, 3 stops at i = 2 because 3 < 4.
    if (v < 0 || static_cast<uint64_t>(v) > b.data.size() || (i > 0 && v < out[i - 1])) {
      return fail(TorvoError::invalid_input("Offsets out of order or past the data"));
    }
    out[i] = v;
  }
  return out;
}

}  // namespace

Result<TorvoBuffer> narrow_fsst_offsets(std::span<const int64_t> offsets, uint8_t bits) {
  std::vector<uint8_t> out(offsets.size() * (bits / 8));
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (bits == 32) {
      // Reading can reach this as well as writing, since compressed strings with small offsets may
      // expand past the limit: 2147483647 is stored, 2147483648 is refused.
      if (offsets[i] > static_cast<int64_t>(INT32_MAX)) {
        return fail(TorvoError::invalid_input("Strings exceed what 32-bit offsets address"));
      }
      base::store_le<int32_t>(out.data() + 4 * i, static_cast<int32_t>(offsets[i]));
    } else {
      base::store_le<int64_t>(out.data() + 8 * i, offsets[i]);
    }
  }
  return TorvoBuffer::from_vec(std::move(out));
}

namespace {

// The table sits in the outer message and the inner codec's description in its values field, so
// the nesting mirrors the order of decoding: the codec described inside is undone first.
pb21::CompressiveEncoding fsst_description(const TorvoBuffer& table,
                                           pb21::CompressiveEncoding inner) {
  pb21::CompressiveEncoding e;
  auto* f = e.mutable_fsst();
  f->set_symbol_table(std::string(table.bytes().begin(), table.bytes().end()));
  *f->mutable_values() = std::move(inner);
  return e;
}

}  // namespace

Result<FsstBlock> fsst_compress_block(const DataBlock& block) {
  const auto* vw = block.as_variable_width();
  if (!vw) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot compress a data block of type {} with FsstEncoder", to_string(block.kind()))));
  }
  // Also settles that bits_per_offset is 32 or 64, which narrow_fsst_offsets below relies on.
  TRY_ASSIGN(auto offsets, wide_offsets(*vw));
  FsstCompressed c = fsst_compress(vw->data.bytes(), offsets);
  TRY_ASSIGN(auto narrowed, narrow_fsst_offsets(c.offsets, vw->bits_per_offset));
  return FsstBlock{VariableWidthBlock{TorvoBuffer::from_vec(std::move(c.bytes)), std::move(narrowed),
                                      vw->bits_per_offset, vw->num_values, BlockInfo()},
                   TorvoBuffer::from_vec(std::move(c.symbol_table))};
}

Result<VariableWidthBlock> fsst_decompress_block(const TorvoBuffer& symbol_table,
                                                 const VariableWidthBlock& strings) {
  TRY_ASSIGN(auto offsets, wide_offsets(strings));
  TRY_ASSIGN(auto d, fsst_decompress(symbol_table.bytes(), strings.data.bytes(), offsets));
  // The expanded strings go back to the width they were stored with; a 32-bit block that expands
  // too far fails here instead of coming back with 64-bit offsets.
  TRY_ASSIGN(auto narrowed, narrow_fsst_offsets(d.offsets, strings.bits_per_offset));
  return VariableWidthBlock{TorvoBuffer::from_vec(std::move(d.bytes)), std::move(narrowed),
                            strings.bits_per_offset, strings.num_values, BlockInfo()};
}

std::string FsstMiniBlockEncoder::debug_text() const {
  return fmt::format("FsstMiniBlockEncoder {{ minichunk_size: {} }}",
                     minichunk_size_ ? fmt::format("Some({})", *minichunk_size_) : "None");
}

Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> FsstMiniBlockEncoder::compress(
    DataBlock data) const {
  TRY_ASSIGN(auto fsst, fsst_compress_block(data));
  // The inner encoder is given strings that are already compressed, so the chunk size applies to
  // FSST output and not to the original text.
  BinaryMiniBlockEncoder inner(minichunk_size_.value_or(default_binary_minichunk_size()));
  TRY_ASSIGN(auto result, inner.compress(DataBlock(std::move(fsst.strings))));
  // Only the strings member was moved into the inner encoder, so the symbol table is still intact
  // here.
  return std::pair{std::move(result.first),
                   fsst_description(fsst.symbol_table, std::move(result.second))};
}

std::string FsstPerValueEncoder::debug_text() const {
  return fmt::format("FsstPerValueEncoder {{ inner: {} }}", inner_->debug_text());
}

Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> FsstPerValueEncoder::compress(
    DataBlock data) const {
  TRY_ASSIGN(auto fsst, fsst_compress_block(data));
  TRY_ASSIGN(auto result, inner_->compress(DataBlock(std::move(fsst.strings))));
  return std::pair{std::move(result.first),
                   fsst_description(fsst.symbol_table, std::move(result.second))};
}

Result<DataBlock> FsstMiniBlockDecompressor::decompress(std::vector<TorvoBuffer> data,
                                                        uint64_t num_values) const {
  // The inner codec must run first: its output holds the FSST codes and offsets that the symbol
  // table applies to. One table serves each call on this decompressor.
  TRY_ASSIGN(auto inner, inner_->decompress(std::move(data), num_values));
  const auto* vw = inner.as_variable_width();
  if (!vw) {
    return fail(TorvoError::internal(
        "BinaryMiniBlockDecompressor should output VariableWidth DataBlock"));
  }
  TRY_ASSIGN(auto out, fsst_decompress_block(symbol_table_, *vw));
  return DataBlock(std::move(out));
}

Result<DataBlock> FsstPerValueDecompressor::decompress(VariableWidthBlock data) const {
  TRY_ASSIGN(auto inner, inner_->decompress(std::move(data)));
  // The inner decompressor is reached through an interface that returns a general DataBlock, so
  // the kind is checked before its offsets are used.
  const auto* vw = inner.as_variable_width();
  if (!vw) {
    return fail(TorvoError::internal("VariableDecoder should output VariableWidth DataBlock"));
  }
  TRY_ASSIGN(auto out, fsst_decompress_block(symbol_table_, *vw));
  return DataBlock(std::move(out));
}

// The symbol table by its length: its bytes mean nothing read as text.
std::string FsstMiniBlockDecompressor::debug_text() const {
  return fmt::format(
      "FsstMiniBlockDecompressor {{ symbol_table: {} bytes, inner_decompressor: {} }}",
      symbol_table_.size(), inner_->debug_text());
}

std::string FsstPerValueDecompressor::debug_text() const {
  return fmt::format(
      "FsstPerValueDecompressor {{ symbol_table: {} bytes, inner_decompressor: {} }}",
      symbol_table_.size(), inner_->debug_text());
}

}  // namespace torvo::encoding
