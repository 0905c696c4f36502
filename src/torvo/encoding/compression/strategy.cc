/*
 * Chooses how a data block is compressed when written and builds the matching decompressor when
 * read. On the writing side the field's parameters are resolved first, then the block's shape, its
 * statistics and the file version are tested in a fixed order, and the first match wins. The block
 * path also returns a description of its choice; the other two return just the compressor. On the
 * reading side the description alone decides: each method switches on its compression case and
 * checks the parts it needs, and wrapped encodings are built from the inside out by recursion.
 */
#include "torvo/encoding/compression/strategy.h"

#include <fmt/format.h>

#include <algorithm>

#include "torvo/encoding/compression/bitpack_codecs.h"
#include "torvo/encoding/compression/byte_stream_split.h"
#include "torvo/encoding/compression/fsst_codecs.h"
#include "torvo/encoding/compression/general.h"
#include "torvo/encoding/compression/packed_struct.h"
#include "torvo/encoding/compression/rle.h"
#include "torvo/encoding/compression/value_codec.h"
#include "torvo/encoding/compression/variable_codecs.h"
#include "platform/base/checked.h"

namespace torvo::encoding {
namespace {

using general::CompressedBlockCompressor;
using general::CompressedBufferEncoder;
using general::GeneralMiniBlockCompressor;
using general::make_buffer_compressor;

// A block must be larger than this before it gets zstd without the field asking for compression.
constexpr uint64_t kAutoGeneralBytes = 32768;
// Together with kFsstMinMaxLength this gates the automatic choice of FSST: the block needs at
// least this many bytes in total and a longest value of at least 5. A field that asks for fsst by
// name skips both tests.
constexpr uint64_t kFsstMinBytes = 32768;
constexpr uint64_t kFsstMinMaxLength = 5;

bool at_least_2_2(TorvoFileVersion v) { return v >= TorvoFileVersion::kV2_2; }
// These are the widths for which run-length coding and the block path's bitpacking are considered.
// A 1-bit or 128-bit value passes both by.
bool word_width(uint64_t b) { return b == 8 || b == 16 || b == 32 || b == 64; }

// Keeps binary fields out of the automatic FSST choice. A field without a resolved type counts as
// not binary, so it stays eligible.
bool is_plain_binary(const Field& field) {
  auto type = field.data_type();
  if (!type) return false;
  return type->id() == arrow::TypeId::kBinary || type->id() == arrow::TypeId::kLargeBinary;
}

// A block-shape general compressor with the configuration its description records, or nullptr
// when none applies. An asked-for scheme is recorded with the level as the field gave it (absent
// stays absent, and lz4 keeps a level it ignores); the automatic choice records what the
// compressor reports.
struct GeneralChoice {
  std::unique_ptr<general::BufferCompressor> compressor;
  CompressionConfig config;
};

Result<GeneralChoice> general_block_compression(const CompressionFieldParams& p,
                                                TorvoFileVersion version, const DataBlock& block) {
  // "none" also turns off the automatic choice below, so it must be tested before the size. Files
  // below version 2.2 pass both later branches and get no general compressor, even when a scheme
  // is named.
  if (p.compression && *p.compression == "none") return GeneralChoice{};
  if (p.compression && at_least_2_2(version)) {
    TRY_ASSIGN(auto scheme, parse_compression_scheme(*p.compression));
    const CompressionConfig config{scheme, p.compression_level};
    TRY_ASSIGN(auto compressor, make_buffer_compressor(config));
    return GeneralChoice{std::move(compressor), config};
  }
  if (at_least_2_2(version) && block.data_size() > kAutoGeneralBytes) {
    TRY_ASSIGN(auto compressor,
               make_buffer_compressor(CompressionConfig{CompressionScheme::kZstd, 0}));
    // The configuration is copied out before the compressor is moved into the result; afterwards
    // the pointer would be null.
    const CompressionConfig config = compressor->config();
    return GeneralChoice{std::move(compressor), config};
  }
  return GeneralChoice{};
}

}  // namespace

namespace {

// show runs only when a value is present, so the formatters passed in need no case for an absent
// one.
template <class T, class F>
std::string optional_text(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string field_params_text(const CompressionFieldParams& p) {
  auto plain = [](const auto& v) { return fmt::format("{}", v); };
  auto quoted = [](const std::string& v) { return fmt::format("\"{}\"", v); };
  auto bss = [](ByteStreamSplitMode m) {
    return m == ByteStreamSplitMode::kOff ? "Off" : m == ByteStreamSplitMode::kOn ? "On" : "Auto";
  };
  // Doubled braces are fmt's escape for a literal brace; the single pairs are the places filled in
  // below, in the same order.
  return fmt::format(
      "CompressionFieldParams {{ rle_threshold: {}, compression: {}, compression_level: {}, bss: "
      "{}, minichunk_size: {} }}",
      optional_text(p.rle_threshold, plain), optional_text(p.compression, quoted),
      optional_text(p.compression_level, plain), optional_text(p.bss, bss),
      optional_text(p.minichunk_size, plain));
}

// Keys in sorted order, so the text of one set of parameters is always the same.
std::string params_map_text(const std::unordered_map<std::string, CompressionFieldParams>& map) {
  // Pointers to the map's entries are sorted in place of copies. They stay valid because the map
  // is not changed while the text is built.
  std::vector<const std::pair<const std::string, CompressionFieldParams>*> entries;
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += fmt::format("{}\"{}\": {}", i == 0 ? "" : ", ", entries[i]->first,
                       field_params_text(entries[i]->second));
  }
  return out + "}";
}

}  // namespace

std::string DefaultCompressionStrategy::debug_text() const {
  return fmt::format(
      "DefaultCompressionStrategy {{ params: CompressionParams {{ columns: {}, types: {} }}, "
      "version: {} }}",
      params_map_text(params_.columns), params_map_text(params_.types), variant_name(version_));
}

// Tries run-length coding, then bitpacking, then a general compressor, and ends with plain values.
// The compressor and its description must be changed together, since make_block_decompressor sees
// nothing but the description.
Result<std::pair<std::unique_ptr<BlockCompressor>, pb21::CompressiveEncoding>>
DefaultCompressionStrategy::make_block_compressor(const Field& field, const DataBlock& data) const {
  using Out = std::pair<std::unique_ptr<BlockCompressor>, pb21::CompressiveEncoding>;
  const CompressionFieldParams p = field_params_for(params_, version_, field);
  if (const auto* fw = data.as_fixed_width()) {
    const uint64_t b = fw->bits_per_value;
    const uint64_t n = fw->num_values;
    if (at_least_2_2(version_) && word_width(b)) {
      TRY_ASSIGN(const uint64_t runs, data.single_stat_value(Stat::kRunCount));
      const double t = p.rle_threshold.value_or(0.5);
      // Run-length coding needs fewer runs than the threshold's share of the values. With the
      // default of 0.5, 1,000 values qualify at 499 runs but not at 500.
      if (static_cast<double>(n) * t > static_cast<double>(runs)) {
        return Out{std::make_unique<RleBlockCompressor>(), rle_encoding(b)};
      }
    }
    if (word_width(b)) {
      auto stat = fw->get_stat(Stat::kBitWidth);
      // Bitpacking cannot be judged without this statistic, so its absence is an error and not a
      // reason to fall back to plain values. This holds for older file versions too.
      if (!stat) return fail(TorvoError::internal("BitWidth statistic is missing"));
      const auto widths = stat_values(*stat);
      uint64_t w = 0;
      bool any_zero = false;
      for (uint64_t x : widths) {
        // The largest width is kept because out-of-line packing uses one width for the whole
        // block, and it must hold the widest value.
        w = std::max(w, x);
        any_zero |= x == 0;
      }
      // A lone width times 128 is the byte size of 1,024 values packed at that width, and it must
      // be below the raw size. At width 5 that is 640 bytes, so 100 64-bit values (800 bytes)
      // qualify and 100 32-bit values (400 bytes) do not. With several widths the size is not
      // compared, but a single zero width rules packing out.
      const bool qualifies = widths.size() == 1 ? widths[0] != 0 && widths[0] * 128 < fw->data.size()
                                                : !widths.empty() && !any_zero;
      if (qualifies) {
        // Up to 1,024 values use the inline form, whose description gives just the uncompressed
        // width. Larger blocks use the out-of-line form, which must also record the packed width
        // w, as the reader takes it from there.
        if (n <= 1024) {
          pb21::CompressiveEncoding e;
          e.mutable_inline_bitpacking()->set_uncompressed_bits_per_value(b);
          return Out{std::make_unique<InlineBitpackingBlockCompressor>(b), std::move(e)};
        }
        pb21::CompressiveEncoding e;
        e.mutable_out_of_line_bitpacking()->set_uncompressed_bits_per_value(b);
        *e.mutable_out_of_line_bitpacking()->mutable_values() = flat_encoding(w);
        return Out{std::make_unique<OutOfLineBitpacking>(w, b), std::move(e)};
      }
    }
    TRY_ASSIGN(auto general, general_block_compression(p, version_, data));
    if (general.compressor) {
      // The description nests the same way as the data: general compression outside, the plain
      // form inside. The reader builds the inner decompressor first and wraps it.
      TRY_ASSIGN(auto desc, general::describe_general(general.config, flat_encoding(b)));
      return Out{std::make_unique<CompressedBlockCompressor>(std::move(general.compressor)),
                 std::move(desc)};
    }
    return Out{std::make_unique<ValueBlockCompressor>(), flat_encoding(b)};
  }
  // Variable-width blocks skip the run-length and bitpacking tests. They are stored in the
  // variable form, with a general compressor around it when one applies.
  if (const auto* vw = data.as_variable_width()) {
    auto v = variable_encoding(vw->bits_per_offset);
    TRY_ASSIGN(auto general, general_block_compression(p, version_, data));
    if (general.compressor) {
      TRY_ASSIGN(auto desc, general::describe_general(general.config, std::move(v)));
      return Out{std::make_unique<CompressedBlockCompressor>(std::move(general.compressor)),
                 std::move(desc)};
    }
    return Out{std::make_unique<VariableBlockCompressor>(), std::move(v)};
  }
  return fail(TorvoError::not_supported(fmt::format(
      "Block compression not yet supported for block type {}", to_string(data.kind()))));
}

Result<std::unique_ptr<PerValueCompressor>> DefaultCompressionStrategy::make_per_value_compressor(
    const Field& field, const DataBlock& data) const {
  const CompressionFieldParams p = field_params_for(params_, version_, field);
  // Fixed-width values and fixed-size lists need no statistics here, and the field's compression
  // setting does not affect them.
  if (data.as_fixed_width() || data.as_fixed_size_list()) {
    return std::make_unique<ValuePerValueCompressor>();
  }
  if (const auto* vw = data.as_variable_width()) {
    // Returning before the statistics are fetched means "none" works on a block that carries none.
    if (p.compression && *p.compression == "none") return std::make_unique<VariableEncoder>();
    TRY_ASSIGN(const uint64_t m, data.single_stat_value(Stat::kMaxLength));
    TRY_ASSIGN(const uint64_t s, data.single_stat_value(Stat::kDataSize));
    const bool fsst = p.compression && *p.compression == "fsst";
    // Blocks of at least 32,768 bytes take zstd when the longest value exceeds 32,768 bytes or the
    // field asks for a scheme other than fsst. The first condition comes ahead of the fsst test
    // below, so such long values take zstd even when fsst is asked for.
    if (s >= 32768 && (m > 32768 || (p.compression && !fsst))) {
      TRY_ASSIGN(auto c, make_buffer_compressor(CompressionConfig{CompressionScheme::kZstd, 0}));
      return std::make_unique<CompressedBufferEncoder>(std::move(c));
    }
    if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Does not support MiniBlockCompression for VariableWidth DataBlock with {} bits offsets.",
          vw->bits_per_offset)));
    }
    if (fsst) return std::make_unique<FsstPerValueEncoder>(std::make_unique<VariableEncoder>());
    // Reached when a scheme other than fsst is named but the block is below 32,768 bytes: the
    // values stay uncompressed.
    if (p.compression) return std::make_unique<VariableEncoder>();
    // Automatic FSST for non-binary fields. A block of 40,000 bytes whose longest value has 12
    // bytes qualifies; one whose longest value has 4 bytes does not, however large it is.
    if (!is_plain_binary(field) && m >= kFsstMinMaxLength && s >= kFsstMinBytes) {
      return std::make_unique<FsstPerValueEncoder>(std::make_unique<VariableEncoder>());
    }
    return std::make_unique<VariableEncoder>();
  }
  if (const auto* st = data.as_struct()) {
    // The encoder below receives the field's children separately from the block, so the two lists
    // must have the same length.
    if (field.children.size() != st->children.size()) {
      return fail(TorvoError::invalid_input("Struct field metadata does not match data block children"));
    }
    // Starts as true, so a struct without children is rejected along with the all-fixed ones.
    // Structs of fixed-width children belong to make_mini_block_compressor, which accepts nothing
    // else.
    bool all_fixed = true;
    for (const auto& c : st->children) all_fixed &= c.as_fixed_width() != nullptr;
    if (all_fixed) {
      return fail(TorvoError::invalid_input(
          "Packed struct per-value compression should not be used for fixed-width-only structs"));
    }
    if (!at_least_2_2(version_)) {
      return fail(TorvoError::not_supported(
          "Variable packed struct encoding requires Torvo file version 2.2 or later"));
    }
    return std::make_unique<PackedStructVariablePerValueEncoder>(clone(), field.children);
  }
  return fail(TorvoError::not_supported(fmt::format(
      "Per-value compression not yet supported for block type: {}", to_string(data.kind()))));
}

// For fixed-width data this works in two steps: it picks a base encoding from byte stream split,
// run-length, bitpacking or plain values, then wraps it if the field names a general scheme.
Result<std::unique_ptr<MiniBlockCompressor>> DefaultCompressionStrategy::make_mini_block_compressor(
    const Field& field, const DataBlock& data) const {
  if (data.as_fixed_size_list()) return std::make_unique<ValueMiniBlockCompressor>();
  if (const auto* st = data.as_struct()) {
    for (const auto& c : st->children) {
      if (!c.as_fixed_width()) {
        return fail(TorvoError::invalid_input(
            "Packed struct mini-block encoding supports only fixed-width children"));
      }
    }
    return std::make_unique<PackedStructFixedWidthMiniBlockEncoder>();
  }
  if (const auto* fw = data.as_fixed_width()) {
    const CompressionFieldParams p = field_params_for(params_, version_, field);
    // "none" gives plain values at once, so it also rules out run-length coding and bitpacking,
    // not just a general compressor.
    if (p.compression && *p.compression == "none") return std::make_unique<ValueMiniBlockCompressor>();
    const uint64_t b = fw->bits_per_value;
    const uint64_t n = fw->num_values;
    std::unique_ptr<MiniBlockCompressor> base;
    // Byte stream split rearranges bytes without shrinking them, so it is considered only when the
    // field asks for compression, and only for 32-bit and 64-bit values.
    if (p.compression && (b == 32 || b == 64)) {
      const auto mode = p.bss.value_or(ByteStreamSplitMode::kAuto);
      bool use = mode == ByteStreamSplitMode::kOn;
      if (mode == ByteStreamSplitMode::kAuto) {
        // In automatic mode the mean entropy must be below 4.0, with the entries held in
        // thousandths. Entries of 1000, 2000, 6000 and 5000 average 3.5 and select the split. If
        // the statistic is absent or empty, use stays false.
        if (auto stat = fw->get_stat(Stat::kBytePositionEntropy)) {
          const auto entries = stat_values(*stat);
          if (!entries.empty()) {
            double sum = 0;
            for (uint64_t e : entries) sum += static_cast<double>(e);
            use = sum / static_cast<double>(entries.size()) / 1000.0 < 4.0;
          }
        }
      }
      if (use) {
        TRY_ASSIGN(auto bss, ByteStreamSplitEncoder::make(b));
        base = std::make_unique<ByteStreamSplitEncoder>(std::move(bss));
      }
    }
    if (!base && word_width(b)) {
      TRY_ASSIGN(const uint64_t r, data.single_stat_value(Stat::kRunCount));
      // Without a threshold the run count alone does not rule run-length coding out, and the size
      // estimate decides. This differs from the block path, where an absent threshold means 0.5.
      const bool threshold_ok =
          !p.rle_threshold || static_cast<double>(n) * *p.rle_threshold > static_cast<double>(r);
      if (threshold_ok) {
        // Splitting runs at 255 values adds at most n / 255 pieces to the r runs. The sum
        // saturates so that it cannot wrap, and is capped at n because a piece holds at least one
        // value.
        const uint64_t extra = n / 255;
        const uint64_t sum = base::saturating_add(r, extra);
        const unsigned __int128 runs = std::min(n, sum);
        // A piece costs its value plus one length byte. For 4,096 32-bit values in 500 runs this
        // gives 516 pieces and 2,580 bytes, against 16,384 raw. The 128-bit type keeps the
        // products from overflowing.
        const unsigned __int128 rle = runs * (b / 8 + 1);
        const unsigned __int128 raw = static_cast<unsigned __int128>(n) * (b / 8);
        if (rle < raw) {
          const auto e = fw->estimate_inline_bitpacked_size();
          // Run-length coding must also match or beat the bitpacked estimate, and a tie goes to
          // run-length. Without an estimate, beating the raw size is enough.
          if (!e || rle <= *e) base = std::make_unique<RleEncoder>();
        }
      }
    }
    if (!base) {
      // The presence of an estimate is what selects bitpacking here; its size is not compared with
      // the raw size again.
      if (fw->estimate_inline_bitpacked_size()) {
        base = std::make_unique<InlineBitpacking>(b);
      } else {
        base = std::make_unique<ValueMiniBlockCompressor>();
      }
    }
    // FSST is not a general scheme, so a fixed-width field that names it keeps the bare base
    // encoding.
    if (p.compression && *p.compression != "none" && *p.compression != "fsst") {
      TRY_ASSIGN(auto scheme, parse_compression_scheme(*p.compression));
      return std::make_unique<GeneralMiniBlockCompressor>(
          std::move(base), CompressionConfig{scheme, p.compression_level});
    }
    return base;
  }
  if (const auto* vw = data.as_variable_width()) {
    const CompressionFieldParams p = field_params_for(params_, version_, field);
    if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Variable width compression not supported for {} bit offsets", vw->bits_per_offset)));
    }
    // Unlike the per-value path, both statistics are fetched before "none" is tested, so a block
    // lacking one fails here whatever the setting.
    TRY_ASSIGN(const uint64_t s, data.single_stat_value(Stat::kDataSize));
    TRY_ASSIGN(const uint64_t m, data.single_stat_value(Stat::kMaxLength));
    const int64_t budget = p.minichunk_size.value_or(default_binary_minichunk_size());
    if (p.compression && *p.compression == "none") {
      return std::make_unique<BinaryMiniBlockEncoder>(budget);
    }
    if (p.compression && *p.compression == "fsst") {
      // The FSST encoder receives the optional size itself, not the budget with the default filled
      // in, so it can tell an unset size from a chosen one.
      return std::make_unique<FsstMiniBlockEncoder>(p.minichunk_size);
    }
    if (!p.compression) {
      if (!is_plain_binary(field) && m >= kFsstMinMaxLength && s >= kFsstMinBytes) {
        return std::make_unique<FsstMiniBlockEncoder>(p.minichunk_size);
      }
      return std::make_unique<BinaryMiniBlockEncoder>(budget);
    }
    // Any other named scheme compresses the output of the binary encoder. Parsing comes last
    // because "none" and "fsst" have been dealt with above.
    TRY_ASSIGN(auto scheme, parse_compression_scheme(*p.compression));
    return std::make_unique<GeneralMiniBlockCompressor>(
        std::make_unique<BinaryMiniBlockEncoder>(budget),
        CompressionConfig{scheme, p.compression_level});
  }
  return fail(TorvoError::not_supported(fmt::format(
      "Mini-block compression not yet supported for block type {}", to_string(data.kind()))));
}

// ---- reading side ------------------------------------------------------------------------------

namespace {

// Taking the location as a default argument lets the error carry the caller's position and not
// this helper's.
TorvoError bad(std::string text, Location loc = Location::current()) {
  return TorvoError::invalid_input(std::move(text), loc);
}

// Accepts the shape rle_encoding writes and returns the width of the values. That width is not
// checked here; RleDecompressor rejects anything but 8, 16, 32 or 64 bits when it decodes a
// non-empty page.
Result<uint64_t> check_rle_description(const pb21::Rle& rle) {
  if (!rle.has_values()) return fail(bad("RLE compression missing values encoding"));
  if (!rle.has_run_lengths()) return fail(bad("RLE compression missing run lengths encoding"));
  const auto& v = rle.values();
  if (v.compression_case() == pb21::CompressiveEncoding::COMPRESSION_NOT_SET) {
    return fail(bad("RLE compression missing values compression"));
  }
  if (!v.has_flat()) return fail(bad("RLE compression only supports flat values"));
  const auto& l = rle.run_lengths();
  if (l.compression_case() == pb21::CompressiveEncoding::COMPRESSION_NOT_SET) {
    return fail(bad("RLE compression missing run lengths compression"));
  }
  if (!l.has_flat()) return fail(bad("RLE compression only supports flat run lengths"));
  // The decoder reads one byte per length, so another width would break the pairing of lengths
  // with values.
  if (l.flat().bits_per_value() != 8) {
    return fail(bad(fmt::format("RLE compression only supports 8-bit run lengths, got {}",
                                l.flat().bits_per_value())));
  }
  return v.flat().bits_per_value();
}

// Keeps an absent value apart from an empty one: the first gives nullopt, the second a buffer of
// zero bytes.
std::optional<TorvoBuffer> constant_scalar(const pb21::Constant& c) {
  if (!c.has_value()) return std::nullopt;
  std::vector<uint8_t> bytes(c.value().begin(), c.value().end());
  return TorvoBuffer::from_vec(std::move(bytes));
}

// Copies the bytes, so a decompressor holding the buffer does not depend on the description
// staying alive.
TorvoBuffer bytes_buffer(const std::string& s) {
  return TorvoBuffer::from_vec(std::vector<uint8_t>(s.begin(), s.end()));
}

TorvoError unsupported(std::string_view shape, const pb21::CompressiveEncoding& d) {
  return TorvoError::invalid_input(fmt::format("Description {} cannot be read as a {} page",
                                               d.ShortDebugString(), shape));
}

// A description the per-value shapes have no decompressor for.
TorvoError no_per_value_decompressor(std::string_view kind, const pb21::CompressiveEncoding& d) {
  return TorvoError::invalid_input(fmt::format(
      "not yet implemented: {}-per-value decompressor for {}", kind, d.ShortDebugString()));
}

}  // namespace

// The general case calls this method again for the inner encoding, so general layers may be
// nested. A failure in an inner description ends the whole build.
Result<std::unique_ptr<BlockDecompressor>> DefaultDecompressionStrategy::make_block_decompressor(
    const pb21::CompressiveEncoding& d) const {
  using C = pb21::CompressiveEncoding;
  switch (d.compression_case()) {
    case C::kFlat:
      return std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat(d.flat()));
    case C::kFixedSizeList: {
      TRY_ASSIGN(auto v, ValueDecompressor::from_fsl(d.fixed_size_list()));
      return std::make_unique<ValueDecompressor>(std::move(v));
    }
    case C::kVariable:
      return std::make_unique<BinaryBlockDecompressor>();
    case C::kConstant:
      return std::make_unique<ConstantDecompressor>(constant_scalar(d.constant()));
    case C::kInlineBitpacking:
      return std::make_unique<InlineBitpacking>(d.inline_bitpacking().uncompressed_bits_per_value());
    case C::kOutOfLineBitpacking: {
      const auto& o = d.out_of_line_bitpacking();
      if (!o.has_values() || !o.values().has_flat()) {
        return fail(bad("OutOfLineBitpacking values must use Flat encoding"));
      }
      // The packed width comes first and the uncompressed width second, the same order the writer
      // uses.
      return std::make_unique<OutOfLineBitpacking>(o.values().flat().bits_per_value(),
                                                   o.uncompressed_bits_per_value());
    }
    case C::kRle: {
      TRY_ASSIGN(const uint64_t bits, check_rle_description(d.rle()));
      return std::make_unique<RleDecompressor>(bits);
    }
    case C::kGeneral: {
      const auto& g = d.general();
      if (!g.has_values()) return fail(bad("General compression missing inner encoding"));
      TRY_ASSIGN(auto inner, make_block_decompressor(g.values()));
      if (!g.has_compression()) return fail(bad("General compression missing compression config"));
      TRY_ASSIGN(auto config, general::config_from_stored(g.compression()));
      TRY_ASSIGN(auto dec, general::GeneralBlockDecompressor::make(std::move(inner), config));
      return std::make_unique<general::GeneralBlockDecompressor>(std::move(dec));
    }
    default:
      return fail(unsupported("block", d));
  }
}

Result<std::unique_ptr<MiniBlockDecompressor>> DefaultDecompressionStrategy::make_mini_block_decompressor(
    const pb21::CompressiveEncoding& d, const DecompressionStrategy& strategy) const {
  using C = pb21::CompressiveEncoding;
  switch (d.compression_case()) {
    case C::kFlat:
      return std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat(d.flat()));
    case C::kFixedSizeList: {
      TRY_ASSIGN(auto v, ValueDecompressor::from_fsl(d.fixed_size_list()));
      return std::make_unique<ValueDecompressor>(std::move(v));
    }
    case C::kVariable: {
      const auto& v = d.variable();
      if (!v.has_offsets() || !v.offsets().has_flat()) {
        return fail(bad("Variable compression only supports flat offsets"));
      }
      const uint64_t w = v.offsets().flat().bits_per_value();
      // Checked before the narrowing cast, which would otherwise turn a width of 288 into 32.
      if (w != 32 && w != 64) return fail(bad(fmt::format("Unsupported bits_per_offset={}", w)));
      return std::make_unique<BinaryMiniBlockDecompressor>(static_cast<uint8_t>(w));
    }
    case C::kInlineBitpacking:
      return std::make_unique<InlineBitpacking>(d.inline_bitpacking().uncompressed_bits_per_value());
    case C::kFsst: {
      if (!d.fsst().has_values()) return fail(bad("Fsst compression missing inner encoding"));
      // The inner encoding is built through the strategy passed in, so a caller can supply a
      // different one for it. The general case below calls this object's own method but hands the
      // same strategy on.
      TRY_ASSIGN(auto inner, strategy.make_mini_block_decompressor(d.fsst().values(), strategy));
      return std::make_unique<FsstMiniBlockDecompressor>(bytes_buffer(d.fsst().symbol_table()),
                                                         std::move(inner));
    }
    case C::kByteStreamSplit: {
      const auto& b = d.byte_stream_split();
      if (!b.has_values() || !b.values().has_flat()) {
        return fail(bad("ByteStreamSplit compression only supports flat values"));
      }
      TRY_ASSIGN(auto dec, ByteStreamSplitDecompressor::make(b.values().flat().bits_per_value()));
      return std::make_unique<ByteStreamSplitDecompressor>(std::move(dec));
    }
    case C::kRle: {
      TRY_ASSIGN(const uint64_t bits, check_rle_description(d.rle()));
      return std::make_unique<RleDecompressor>(bits);
    }
    case C::kGeneral: {
      const auto& g = d.general();
      if (!g.has_values()) return fail(bad("GeneralMiniBlock missing inner encoding"));
      TRY_ASSIGN(auto inner, make_mini_block_decompressor(g.values(), strategy));
      if (!g.has_compression()) return fail(bad("GeneralMiniBlock missing compression config"));
      TRY_ASSIGN(auto config, general::config_from_stored(g.compression()));
      return std::make_unique<general::GeneralMiniBlockDecompressor>(std::move(inner), config);
    }
    case C::kPackedStruct: {
      const auto& ps = d.packed_struct();
      if (!ps.has_values() || !ps.values().has_flat()) {
        return fail(bad(
            "Currently only `ArrayEncoding::Flat` is supported in packed struct encoding in "
            "Torvo 2.1."));
      }
      // The stored widths tell the decompressor how to split a packed row into its fields, while
      // the rows themselves are read as flat values.
      std::vector<uint64_t> widths(ps.bits_per_value().begin(), ps.bits_per_value().end());
      return std::make_unique<PackedStructFixedWidthMiniBlockDecompressor>(
          std::move(widths),
          std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat(ps.values().flat())));
    }
    case C::kVariablePackedStruct:
      return fail(TorvoError::not_supported("variable packed struct decoding is not yet implemented"));
    default:
      return fail(unsupported("mini-block", d));
  }
}

Result<std::unique_ptr<FixedPerValueDecompressor>>
DefaultDecompressionStrategy::make_fixed_per_value_decompressor(
    const pb21::CompressiveEncoding& d) const {
  using C = pb21::CompressiveEncoding;
  switch (d.compression_case()) {
    case C::kFlat:
      return std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat(d.flat()));
    case C::kFixedSizeList: {
      TRY_ASSIGN(auto v, ValueDecompressor::from_fsl(d.fixed_size_list()));
      return std::make_unique<ValueDecompressor>(std::move(v));
    }
    case C::kConstant:
      return std::make_unique<ConstantDecompressor>(constant_scalar(d.constant()));
    default:
      return fail(no_per_value_decompressor("fixed", d));
  }
}

Result<std::unique_ptr<VariablePerValueDecompressor>>
DefaultDecompressionStrategy::make_variable_per_value_decompressor(
    const pb21::CompressiveEncoding& d) const {
  using C = pb21::CompressiveEncoding;
  switch (d.compression_case()) {
    case C::kVariable: {
      const auto& v = d.variable();
      if (!v.has_offsets() || !v.offsets().has_flat()) {
        return fail(bad("Variable compression only supports flat offsets"));
      }
      // VariableDecoder is given no width, so this test is the one place here where the stored
      // width is bounded.
      if (v.offsets().flat().bits_per_value() >= 255) {
        return fail(bad("Variable offsets are too wide"));
      }
      return std::make_unique<VariableDecoder>();
    }
    case C::kFsst:
      // The inner decoder is fixed to match make_per_value_compressor, which puts FSST around
      // VariableEncoder. The description's inner encoding is not consulted.
      return std::make_unique<FsstPerValueDecompressor>(bytes_buffer(d.fsst().symbol_table()),
                                                        std::make_unique<VariableDecoder>());
    case C::kGeneral: {
      if (!d.general().has_compression()) return fail(missing_value_error());
      TRY_ASSIGN(auto config, general::config_from_stored(d.general().compression()));
      // Decompression does not depend on the level, so the stored one is dropped before the
      // compressor is built. CompressedBufferEncoder serves both directions, which is why an
      // encoder is returned here.
      config.level = 0;
      TRY_ASSIGN(auto compressor, make_buffer_compressor(config));
      return std::make_unique<CompressedBufferEncoder>(std::move(compressor));
    }
    case C::kVariablePackedStruct: {
      std::vector<VariablePackedStructFieldDecoder> fields;
      // Decoders are added in the order of the stored fields. The layout case chooses between the
      // fixed and the variable builder, and the variable one is this method, so a packed struct
      // may contain another.
      for (const auto& f : d.variable_packed_struct().fields()) {
        if (!f.has_value()) return fail(bad("VariablePackedStruct field is missing value encoding"));
        switch (f.layout_case()) {
          case pb21::FieldEncoding::kBitsPerValue: {
            TRY_ASSIGN(auto dec, make_fixed_per_value_decompressor(f.value()));
            fields.push_back({VariablePackedStructFieldDecoder::Fixed{
                f.bits_per_value(), std::shared_ptr<const FixedPerValueDecompressor>(std::move(dec))}});
            break;
          }
          case pb21::FieldEncoding::kBitsPerLength: {
            TRY_ASSIGN(auto dec, make_variable_per_value_decompressor(f.value()));
            fields.push_back({VariablePackedStructFieldDecoder::Variable{
                f.bits_per_length(),
                std::shared_ptr<const VariablePerValueDecompressor>(std::move(dec))}});
            break;
          }
          default:
            return fail(bad("VariablePackedStruct field is missing layout details"));
        }
      }
      return std::make_unique<PackedStructVariablePerValueDecompressor>(std::move(fields));
    }
    default:
      return fail(no_per_value_decompressor("variable", d));
  }
}

}  // namespace torvo::encoding
