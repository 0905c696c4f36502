/*
 * Turns a column's values and their repetition and definition levels into a page of small,
 * separately compressed chunks, and reads such pages back whole or by row range. The writer
 * compresses values first, cuts the levels to the same chunk boundaries, then lays out each
 * chunk's bytes and adds one word per chunk to a table. A page's buffers come in fixed order:
 * chunk table, chunk data, the dictionary if there is one, the repetition index if there is one.
 * Readers rebuild chunk offsets from the table alone, and the page reader also works out which
 * rows start in which chunk, caching each chunk it decodes.
 */
#include "torvo/encoding/structural/mini_block_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/checked.h"
#include "platform/base/endian.h"
#include "torvo/core/utf8.h"

namespace torvo::encoding {
namespace {

// The 16-bit table word keeps 12 bits for the size, counted in 8-byte units less one. 32,768 bytes
// give 32,768 / 8 - 1 = 4,095, the largest number 12 bits hold.
constexpr uint64_t kMaxChunkSize = 32 * 1024;
constexpr uint64_t kMaxLargeChunkSize = uint64_t{1} << 32;
// Readers skip padding by position and do not look at its value.
constexpr uint8_t kPad = 0xFE;

// Alignment is counted from the start of the vector. Each chunk starts on a multiple of 8, so it
// equals the alignment within the chunk, which is what the decoder rounds by. A size of 13 gets
// three pad bytes.
void pad8(std::vector<uint8_t>* out) {
  while (out->size() % 8 != 0) out->push_back(kPad);
}
// Low byte first whatever the host's byte order, to match the little-endian loads on the read
// side.
void put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Field metadata wins over the environment variable. An empty result means neither gave a usable
// value, and the caller picks the default.
std::optional<std::string> setting(const Field& field, std::string_view key, const char* env) {
  if (auto it = field.metadata.find(key); it != field.metadata.end()) return it->second;
  // A variable that is not valid UTF-8 counts as unset, so the default still applies.
  if (const char* v = std::getenv(env); v != nullptr && is_valid_utf8(v)) return std::string(v);
  return std::nullopt;
}

// Slices the levels of one stream per chunk as the level compression cut them.
Result<std::optional<CompressedLevelChunks>> compress_stream(
    const std::optional<std::vector<uint16_t>>& levels, const PageLevels& page, uint64_t num_values,
    const CompressionStrategy& strategy, const std::vector<MiniBlockChunk>& chunks,
    uint16_t max_rep) {
  // An absent stream is a success with no value, so callers test for presence and still see real
  // compression errors.
  if (!levels) return std::optional<CompressedLevelChunks>();
  LevelSet set{TorvoBuffer::from_typed_vec(*levels), 0, std::nullopt, std::nullopt};
  // The definition levels go along with either stream, because they tell which levels carry a
  // value and so where each chunk's levels end. Repetition and definition levels are thereby cut
  // at the same places.
  if (page.def && page.max_visible_def) {
    set.max_visible_def = page.max_visible_def;
    set.def_levels = TorvoBuffer::from_typed_vec(*page.def);
  }
  TRY_ASSIGN(auto c, compress_level_chunks(set, num_values, strategy, chunks, max_rep));
  return std::optional<CompressedLevelChunks>(std::move(c));
}

}  // namespace

// Counts the layers that are not item layers. The page reader takes a repetition level equal to
// this count as the start of a new row: with one item layer and two others the result is 2, and
// levels 0 and 1 continue a row.
uint16_t max_rep_of(const std::vector<DefinitionMeaning>& def_meaning) {
  uint16_t n = 0;
  for (auto m : def_meaning) {
    if (m != DefinitionMeaning::kAllValidItem && m != DefinitionMeaning::kNullableItem) ++n;
  }
  return n;
}

// Gives the highest definition level that still has a slot among the values. A null item keeps its
// slot, while a null or empty list has none, so counting stops at the first list layer. Layers
// must therefore run from the item outwards: a nullable item under a list gives 1, so levels 0 and
// 1 have a value and 2 and above do not.
uint16_t max_visible_level_of(const std::vector<DefinitionMeaning>& def_meaning) {
  uint16_t n = 0;
  for (auto m : def_meaning) {
    if (m == DefinitionMeaning::kNullableItem) {
      ++n;
    } else if (m != DefinitionMeaning::kAllValidItem) {
      break;
    }
  }
  return n;
}

namespace {

// `too_big`, when given, is set when the page fails only because a chunk does not fit the format.
Result<LayoutPage> encode_mini_block(uint32_t column_index, const Field& field,
                                     const CompressionStrategy& strategy, DataBlock values,
                                     const PageLevels& levels, uint64_t row_number,
                                     std::optional<DataBlock> dictionary, uint64_t num_rows,
                                     bool has_large_chunk, bool* too_big) {
  // Size failures go through here so that the caller can tell them from other errors, which leave
  // the flag untouched.
  auto does_not_fit = [&](TorvoError error) {
    if (too_big) *too_big = true;
    return fail(std::move(error));
  };
  if (levels.def_meaning.empty()) {
    return fail(TorvoError::internal("assertion failed: !def_meaning.is_empty()"));
  }
  if (values.as_all_null()) {
    return fail(TorvoError::internal("All-null pages are not written as mini-block pages"));
  }
  // Taken now because the values are moved into the compressor below. The layout records this
  // count, and the reader needs it to size the last chunk.
  const uint64_t num_items = values.num_values();
  TRY_ASSIGN(auto compressor, strategy.make_mini_block_compressor(field, values));
  TRY_ASSIGN(auto compressed, compressor->compress(std::move(values)));
  auto& [chunked, value_encoding] = compressed;
  const uint16_t max_rep = max_rep_of(levels.def_meaning);
  // A chunk header stores a single level count that serves both streams, so the two must have the
  // same length.
  if (levels.rep && levels.def && levels.rep->size() != levels.def->size()) {
    return fail(TorvoError::invalid_input("Repetition and definition levels differ in length"));
  }
  // A chunk counts its levels in 16 bits. Its levels are cut as the level compression cuts them:
  // with definition levels, up to and including its last value, the null and empty lists before
  // each value going with it; the last chunk takes all that remain.
  if (levels.def && levels.max_visible_def) {
    const std::vector<uint16_t>& def = *levels.def;
    uint64_t pos = 0, covered = 0;
    for (size_t k = 0; k < chunked.chunks.size(); ++k) {
      const uint8_t log = chunked.chunks[k].log_num_values;
      // A log of 0 does not mean one value here but whatever is left. With 10,000 values in chunks
      // of log 12, 12 and 0, the last one holds 10,000 - 8,192 = 1,808.
      const uint64_t v = log == 0 ? chunked.num_values - covered : uint64_t{1} << log;
      uint64_t end = pos;
      if (k + 1 == chunked.chunks.size()) {
        end = def.size();
      } else {
        // Walks levels until v of them carry a value. With a highest visible level of 1, levels 2,
        // 0, 1, 3, 0 and v = 2, it stops after the third level: the leading 2 goes with the value
        // after it, and the 3 falls to the next chunk.
        for (uint64_t seen = 0; seen < v && end < def.size(); ++end) {
          seen += def[end] <= *levels.max_visible_def;
        }
      }
      if (end - pos > UINT16_MAX) {
        return does_not_fit(
            TorvoError::invalid_input("A mini-block chunk holds more than 65,535 levels"));
      }
      covered += v;
      pos = end;
    }
  }
  TRY_ASSIGN(auto rep, compress_stream(levels.rep, levels, chunked.num_values, strategy,
                                       chunked.chunks, max_rep));
  TRY_ASSIGN(auto def,
             compress_stream(levels.def, levels, chunked.num_values, strategy, chunked.chunks, 0));
  const size_t nchunks = chunked.chunks.size();
  // The loop below indexes values and both level streams with the same k, so the three must have
  // been cut into the same number of chunks.
  if ((rep && rep->chunks.size() != nchunks) || (def && def->chunks.size() != nchunks)) {
    return fail(TorvoError::internal("Level chunks do not match the value chunks"));
  }

  // Room for every chunk's bytes and its padding, level chunks as value chunks: the padding
  // falls after each chunk, so the buffer never grows while it is filled.
  uint64_t capacity = 0;
  for (const auto& b : chunked.data) capacity += b.size() + 9;
  for (const auto* stream : {&rep, &def}) {
    if (!*stream) continue;
    for (const auto& c : (*stream)->chunks) capacity += c.data.size() + 9;
  }
  std::vector<uint8_t> data;
  data.reserve(capacity);
  std::vector<uint8_t> meta;
  meta.reserve(nchunks * (has_large_chunk ? 4 : 2));
  // One cursor per value buffer. Each buffer holds the bytes of all chunks back to back, and a
  // chunk names only its sizes, so its start is the sum of the sizes before it.
  std::vector<uint64_t> offsets(chunked.data.size(), 0);
  const uint64_t max_chunk = has_large_chunk ? kMaxLargeChunkSize : kMaxChunkSize;
  for (size_t k = 0; k < nchunks; ++k) {
    const auto& chunk = chunked.chunks[k];
    // The reader refuses a log above 12, that is more than 4,096 values, and the header needs one
    // size for each value buffer.
    if (chunk.log_num_values > 12 || chunk.buffer_sizes.size() != chunked.data.size()) {
      return fail(TorvoError::internal("Mini-block compressor broke its chunk contract"));
    }
    for (size_t i = 0; i < chunked.data.size(); ++i) {
      // Checked before anything is written for this chunk, because taking a subspan past the end
      // of a span is undefined behaviour.
      if (offsets[i] + chunk.buffer_sizes[i] > chunked.data[i].size()) {
        return fail(TorvoError::internal("Mini-block chunk runs past its value buffer"));
      }
    }
    const size_t start = data.size();
    // Without levels the count is written as 0, and the page reader then falls back on the chunk's
    // number of values.
    const uint16_t num_levels = rep   ? rep->chunks[k].num_levels
                                : def ? def->chunks[k].num_levels
                                      : 0;
    // The header holds the level count, the repetition size, the definition size, then one size
    // per value buffer, and is padded to 8 bytes. The decoder reads the same order and skips the
    // sizes of absent streams. Both level streams and two 16-bit value sizes take 10 bytes, padded
    // to 16.
    put16(&data, num_levels);
    if (rep) {
      const uint64_t size = rep->chunks[k].data.size();
      // Level sizes stay 16 bits wide even in pages with large chunks; only the value buffer sizes
      // widen.
      if (size > UINT16_MAX) {
        return does_not_fit(
            TorvoError::internal(fmt::format("Repetition buffer size ({} bytes) too large", size)));
      }
      put16(&data, static_cast<uint16_t>(size));
    }
    if (def) {
      const uint64_t size = def->chunks[k].data.size();
      if (size > UINT16_MAX) {
        return does_not_fit(
            TorvoError::internal(fmt::format("Definition buffer size ({} bytes) too large", size)));
      }
      put16(&data, static_cast<uint16_t>(size));
    }
    for (uint32_t size : chunk.buffer_sizes) {
      if (has_large_chunk) {
        put32(&data, size);
      } else {
        // Cutting to 16 bits cannot reach a finished page with a wrong size: a buffer over 65,535
        // bytes also takes the chunk past 32 KiB, and the limit check below refuses it.
        put16(&data, static_cast<uint16_t>(size));
      }
    }
    pad8(&data);
    // The header holds sizes without padding, so the decoder must round its position up to 8
    // before each buffer, just as the padding here does after each.
    auto append = [&](std::span<const uint8_t> bytes) {
      data.insert(data.end(), bytes.begin(), bytes.end());
      pad8(&data);
    };
    if (rep) append(rep->chunks[k].data.bytes());
    if (def) append(def->chunks[k].data.bytes());
    for (size_t i = 0; i < chunked.data.size(); ++i) {
      append(chunked.data[i].bytes().subspan(offsets[i], chunk.buffer_sizes[i]));
      offsets[i] += chunk.buffer_sizes[i];
    }
    // A multiple of 8 and at least 8, since the header is never empty and every part ends padded.
    // The word below therefore loses nothing in the division and cannot wrap when it subtracts
    // one.
    const uint64_t chunk_bytes = data.size() - start;
    if (chunk_bytes > max_chunk) {
      return does_not_fit(TorvoError::internal(fmt::format(
          "Mini-block chunk of {} bytes exceeds the limit of {}", chunk_bytes, max_chunk)));
    }
    // A chunk of 264 bytes with log 10 gives (264 / 8 - 1) << 4 | 10 = 522. The reader gets back
    // 522 & 15 = 10 and (32 + 1) * 8 = 264.
    const uint64_t word = ((chunk_bytes / 8 - 1) << 4) | chunk.log_num_values;
    if (has_large_chunk) {
      // A 32-bit word leaves 28 bits for the size, so this test bounds a large chunk at 2 GiB,
      // before the general limit of 4 GiB is reached.
      if (word > UINT32_MAX) return does_not_fit(TorvoError::internal("Mini-block chunk too large"));
      put32(&meta, static_cast<uint32_t>(word));
    } else {
      put16(&meta, static_cast<uint16_t>(word));
    }
  }

  // The order of the pushes is part of the format: readers find the dictionary at position 2, and
  // the repetition index at 2 or 3 depending on whether a dictionary comes before it.
  LayoutPage page;
  page.buffers.push_back(TorvoBuffer::from_vec(std::move(meta)));
  page.buffers.push_back(TorvoBuffer::from_vec(std::move(data)));
  std::optional<std::pair<pb21::CompressiveEncoding, uint64_t>> dict_desc;
  if (dictionary) {
    const auto compression = setting(field, "torvo-encoding:dict-values-compression",
                                     "TORVO_ENCODING_DICT_VALUES_COMPRESSION")
                                 .value_or("lz4");
    // Unlike the scheme, the level has no default: when neither source sets it, no level is put in
    // the metadata.
    const auto level = setting(field, "torvo-encoding:dict-values-compression-level",
                               "TORVO_ENCODING_DICT_VALUES_COMPRESSION_LEVEL");
    // This field exists to carry the compression settings to the strategy. Its uint16 type is not
    // derived from the dictionary, which is passed beside it.
    TRY_ASSIGN(Field dict_field, Field::from_data_type(arrow::DataType::uint16()));
    dict_field.metadata.emplace(std::string(kCompressionMetaKey), compression);
    if (level) dict_field.metadata.emplace(std::string(kCompressionLevelMetaKey), *level);
    // Read before the dictionary is moved into its compressor. Decoding needs this count, which
    // travels in the layout.
    const uint64_t items = dictionary->num_values();
    TRY_ASSIGN(auto chosen, strategy.make_block_compressor(dict_field, *dictionary));
    TRY_ASSIGN(auto buffer, chosen.first->compress(std::move(*dictionary)));
    page.buffers.push_back(std::move(buffer));
    dict_desc = std::pair{std::move(chosen.second), items};
  }
  // Only the repetition stream can supply an index. A depth of 1 in the layout tells the reader to
  // expect two 64-bit words per chunk.
  const bool has_index = rep && rep->repetition_index;
  if (has_index) page.buffers.push_back(*rep->repetition_index);
  std::optional<pb21::CompressiveEncoding> rep_enc, def_enc;
  if (rep) rep_enc = rep->compression;
  if (def) def_enc = def->compression;
  TRY_ASSIGN(auto layout,
             mini_block_layout(std::move(rep_enc), std::move(def_enc), std::move(value_encoding),
                               has_index ? 1 : 0, chunked.data.size(), std::move(dict_desc),
                               levels.def_meaning, num_items, has_large_chunk));
  *page.layout.mutable_mini_block_layout() = std::move(layout);
  page.num_rows = num_rows;
  page.row_number = row_number;
  page.column_index = column_index;
  return page;
}

}  // namespace

// With no flag to set, a chunk that does not fit is reported like any other error.
Result<LayoutPage> encode_mini_block_page(uint32_t column_index, const Field& field,
                                          const CompressionStrategy& strategy, DataBlock values,
                                          PageLevels levels, uint64_t row_number,
                                          std::optional<DataBlock> dictionary, uint64_t num_rows,
                                          bool has_large_chunk) {
  return encode_mini_block(column_index, field, strategy, std::move(values), levels, row_number,
                           std::move(dictionary), num_rows, has_large_chunk, nullptr);
}

// An empty result means the data is valid but some chunk is too big for the format, so the caller
// can choose another encoding. Values and dictionary are taken by value and used up in either
// case, so a caller that wants to try again needs its own copy.
Result<std::optional<LayoutPage>> encode_mini_block_page_if_it_fits(
    uint32_t column_index, const Field& field, const CompressionStrategy& strategy,
    DataBlock values, const PageLevels& levels, uint64_t row_number,
    std::optional<DataBlock> dictionary, uint64_t num_rows, bool has_large_chunk) {
  bool too_big = false;
  auto page =
      encode_mini_block(column_index, field, strategy, std::move(values), levels, row_number,
                        std::move(dictionary), num_rows, has_large_chunk, &too_big);
  if (!page && too_big) return std::optional<LayoutPage>();
  if (!page) return fail(std::move(page).error());
  return std::optional<LayoutPage>(std::move(*page));
}

// Offsets are not stored: each chunk starts where the one before ends, so the table has to be read
// from its first word. The checks here let later code slice the chunk data and size its output
// without testing these positions again.
Result<std::vector<ChunkPosition>> read_chunk_table(const TorvoBuffer& metadata,
                                                    bool has_large_chunk, uint64_t num_items,
                                                    uint64_t data_size) {
  const uint64_t w = has_large_chunk ? 4 : 2;
  if (metadata.size() % w != 0) {
    return fail(TorvoError::invalid_input("Mini-block chunk table has a partial word"));
  }
  std::vector<ChunkPosition> out(metadata.size() / w);
  uint64_t offset = 0;
  uint64_t values = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t word = w == 4 ? base::load_le<uint32_t>(metadata.data() + 4 * i)
                                 : base::load_le<uint16_t>(metadata.data() + 2 * i);
    auto& c = out[i];
    c.log_num_values = static_cast<uint8_t>(word & 0xF);
    // Undoes the writer's less-one in 8-byte units, so even a word of 0 stands for a chunk of 8
    // bytes.
    c.size = ((word >> 4) + 1) * 8;
    c.offset = offset;
    offset += c.size;
    if (offset > data_size) {
      return fail(TorvoError::invalid_input(
          fmt::format("Mini-block chunk {} ends at byte {}, past the {} bytes of chunk data", i,
                      offset, data_size)));
    }
    if (c.log_num_values > 12) {
      return fail(TorvoError::invalid_input("Mini-block chunk holds more than 4,096 values"));
    }
    if (i + 1 < out.size()) {
      c.num_values = uint64_t{1} << c.log_num_values;
      // Keeps the running count within the page's count, so the subtraction for the last chunk
      // cannot wrap.
      if (values + c.num_values > num_items) {
        return fail(TorvoError::invalid_input("Mini-block chunks hold more values than the page"));
      }
    } else {
      // The last chunk takes the remainder, whatever its log says. For 10,000 items after two
      // chunks of 4,096 that is 1,808.
      c.num_values = num_items - values;
      // The remainder comes from the layout's item count, so it needs the same 4,096 bound that
      // the log check gives the other chunks.
      if (c.num_values > 4096) {
        return fail(TorvoError::invalid_input("Mini-block chunks hold fewer values than the page"));
      }
    }
    values += c.num_values;
  }
  if (out.empty() && num_items != 0) {
    return fail(TorvoError::invalid_input("Mini-block page without chunks holds values"));
  }
  return out;
}

// Whether a level decompressor is set also steers header parsing: the chunk decoder reads a
// repetition or definition size only when the matching one is present.
Result<MiniBlockDecompressors> MiniBlockDecompressors::from_layout(
    const pb21::MiniBlockLayout& layout, const DecompressionStrategy& strategy) {
  MiniBlockDecompressors d;
  if (layout.has_rep_compression()) {
    TRY_ASSIGN(auto r, strategy.make_block_decompressor(layout.rep_compression()));
    d.rep = std::move(r);
  }
  if (layout.has_def_compression()) {
    TRY_ASSIGN(auto r, strategy.make_block_decompressor(layout.def_compression()));
    d.def = std::move(r);
  }
  TRY_ASSIGN(auto v, strategy.make_mini_block_decompressor(layout.value_compression(), strategy));
  d.values = std::move(v);
  // Each chunk decode allocates one size per buffer named here, so the number is bounded before it
  // is used.
  if (layout.num_buffers() > 64) {
    return fail(TorvoError::invalid_input(
        fmt::format("Mini-block layout names {} value buffers", layout.num_buffers())));
  }
  d.num_buffers = layout.num_buffers();
  d.has_large_chunk = layout.has_large_chunk();
  return d;
}

namespace {

// The count comes from a 16-bit header field, so doubling it cannot overflow. The width and length
// are checked before the raw loads, which have no bounds check of their own.
Result<std::vector<uint16_t>> decode_levels(const BlockDecompressor& d, TorvoBuffer bytes,
                                            uint64_t count) {
  TRY_ASSIGN(auto block, d.decompress(std::move(bytes), count));
  const auto* fw = block.as_fixed_width();
  if (!fw || fw->bits_per_value != 16 || fw->data.size() < 2 * count) {
    return fail(TorvoError::invalid_input("Decoded levels are not 16-bit values"));
  }
  std::vector<uint16_t> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = base::load_le<uint16_t>(fw->data.data() + 2 * i);
  return out;
}

}  // namespace

// Mirrors the writer's chunk layout: all sizes first, then the padded buffers in the same order.
// Without values it still slices the value buffers, so their sizes are checked against the chunk,
// but it skips decompressing them and leaves the output's values as constructed.
Result<DecodedChunk> decode_mini_block_chunk(const TorvoBuffer& chunk,
                                             const MiniBlockDecompressors& d,
                                             uint64_t items_in_chunk, bool with_values) {
  const uint8_t* p = chunk.data();
  const uint64_t n = chunk.size();
  uint64_t pos = 0;
  auto too_short = [&] {
    return TorvoError::invalid_input(
        fmt::format("Mini-block chunk of {} bytes is shorter than its header says", n));
  };
  auto read16 = [&]() -> Result<uint16_t> {
    if (pos + 2 > n) return fail(too_short());
    const uint16_t v = base::load_le<uint16_t>(p + pos);
    pos += 2;
    return v;
  };
  TRY_ASSIGN(const uint16_t num_levels, read16());
  uint64_t rep_size = 0, def_size = 0;
  if (d.rep) {
    TRY_ASSIGN(rep_size, read16());
  }
  if (d.def) {
    TRY_ASSIGN(def_size, read16());
  }
  std::vector<uint64_t> sizes(d.num_buffers);
  for (auto& s : sizes) {
    if (d.has_large_chunk) {
      if (pos + 4 > n) return fail(too_short());
      s = base::load_le<uint32_t>(p + pos);
      pos += 4;
    } else {
      TRY_ASSIGN(s, read16());
    }
  }
  auto take = [&](uint64_t size) -> Result<TorvoBuffer> {
    // Rounds up to the next multiple of 8 to step over padding: after a 10-byte header the first
    // buffer starts at 16.
    pos = (pos + 7) / 8 * 8;
    // The position is tested first, since rounding may carry it past the end and n - pos would
    // then wrap to a huge number.
    if (pos > n || size > n - pos) return fail(too_short());
    TRY_ASSIGN(auto slice, chunk.slice_bytes(pos, size));
    pos += size;
    return slice;
  };
  std::optional<TorvoBuffer> rep_bytes, def_bytes;
  if (d.rep) {
    TRY_ASSIGN(rep_bytes, take(rep_size));
  }
  if (d.def) {
    TRY_ASSIGN(def_bytes, take(def_size));
  }
  std::vector<TorvoBuffer> buffers;
  for (uint64_t s : sizes) {
    TRY_ASSIGN(auto b, take(s));
    buffers.push_back(std::move(b));
  }
  DecodedChunk out;
  if (with_values) {
    TRY_ASSIGN(out.values, d.values->decompress(std::move(buffers), items_in_chunk));
    // Row slicing relies on the block having exactly the number of values that the chunk table
    // promised.
    if (out.values.num_values() != items_in_chunk) {
      return fail(
          TorvoError::invalid_input("Mini-block chunk decoded to the wrong number of values"));
    }
  }
  if (d.rep) {
    TRY_ASSIGN(out.rep, decode_levels(*d.rep, std::move(*rep_bytes), num_levels));
  }
  if (d.def) {
    TRY_ASSIGN(out.def, decode_levels(*d.def, std::move(*def_bytes), num_levels));
  }
  return out;
}

// Decodes every chunk in order. Levels are joined into one vector per stream, while values stay as
// one block per chunk.
Result<DecodedMiniBlockPage> decode_mini_block_page(const std::vector<TorvoBuffer>& buffers,
                                                    const pb21::MiniBlockLayout& layout,
                                                    const DecompressionStrategy& strategy) {
  // The repetition index is counted although it is not used here, so a page cut short is refused
  // even when its chunks are intact.
  const size_t expected =
      2 + (layout.has_dictionary() ? 1 : 0) + (layout.repetition_index_depth() > 0 ? 1 : 0);
  if (buffers.size() < expected) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Mini-block page has {} buffers, its layout needs {}", buffers.size(), expected)));
  }
  TRY_ASSIGN(auto d, MiniBlockDecompressors::from_layout(layout, strategy));
  TRY_ASSIGN(auto chunks, read_chunk_table(buffers[0], layout.has_large_chunk(), layout.num_items(),
                                           buffers[1].size()));
  DecodedMiniBlockPage page;
  // Created before the loop, so a page with no chunks still reports the stream as present but
  // empty, and the loop has a vector to append to.
  if (d.rep) page.rep.emplace();
  if (d.def) page.def.emplace();
  for (const auto& c : chunks) {
    TRY_ASSIGN(auto bytes, buffers[1].slice_bytes(c.offset, c.size));
    TRY_ASSIGN(auto decoded, decode_mini_block_chunk(bytes, d, c.num_values));
    if (decoded.rep) page.rep->insert(page.rep->end(), decoded.rep->begin(), decoded.rep->end());
    if (decoded.def) page.def->insert(page.def->end(), decoded.def->begin(), decoded.def->end());
    page.values.push_back(std::move(decoded.values));
  }
  if (layout.has_dictionary()) {
    TRY_ASSIGN(auto dec, strategy.make_block_decompressor(layout.dictionary()));
    TRY_ASSIGN(auto dict, dec->decompress(buffers[2], layout.num_dictionary_items()));
    page.dictionary = std::move(dict);
  }
  return page;
}

// Takes a range of values out of a block and recurses into lists, nullable blocks and structs
// until it reaches fixed or variable width data. Kinds without a branch here give an error.
Result<DataBlock> slice_values(const DataBlock& block, uint64_t start, uint64_t count) {
  // Written as a subtraction because start + count could wrap and pass for a small number.
  if (start > block.num_values() || count > block.num_values() - start) {
    return fail(TorvoError::invalid_input("Value slice past the block"));
  }
  if (const auto* fw = block.as_fixed_width()) {
    if (fw->bits_per_value == 1) {
      // Booleans: the bits move down to start at bit 0.
      if ((start + count + 7) / 8 > fw->data.size()) {
        return fail(TorvoError::invalid_input("Value slice past the block"));
      }
      std::vector<uint8_t> bits((count + 7) / 8, 0);
      const uint8_t* src = fw->data.data();
      for (uint64_t i = 0; i < count; ++i) {
        // Source bit 10, for example, is bit 2 of byte 1. A byte slice could not begin there, so
        // the bits are copied one at a time.
        const uint64_t b = start + i;
        if ((src[b / 8] >> (b % 8)) & 1) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      return DataBlock(
          FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(bits)), 1, count, BlockInfo()});
    }
    if (fw->bits_per_value % 8 != 0) {
      return fail(TorvoError::not_supported("Slicing values narrower than a byte"));
    }
    const uint64_t w = fw->bits_per_value / 8;
    // A block's count is the page's word: times the width it may pass 2^64, and wrapped, the
    // slice would take the block's first values.
    const auto from = base::checked_mul(start, w), bytes = base::checked_mul(count, w);
    if (!from || !bytes) return fail(TorvoError::invalid_input("Value slice past the block"));
    TRY_ASSIGN(auto data, fw->data.slice_bytes(*from, *bytes));
    return DataBlock(FixedWidthDataBlock{std::move(data), fw->bits_per_value, count, BlockInfo()});
  }
  if (const auto* vw = block.as_variable_width()) {
    // n values need n + 1 offsets: three values from index 2 with 32-bit offsets take 16 bytes
    // from byte 8. The offsets are not shifted to begin at 0 and still point into the full data
    // buffer, so readers must not assume that the first one is 0.
    const uint64_t w = vw->bits_per_offset / 8;
    const auto from = base::checked_mul(start, w), bytes = base::checked_mul(count + 1, w);
    if (!from || !bytes) return fail(TorvoError::invalid_input("Value slice past the block"));
    TRY_ASSIGN(auto offsets, vw->offsets.slice_bytes(*from, *bytes));
    return DataBlock(
        VariableWidthBlock{vw->data, std::move(offsets), vw->bits_per_offset, count, BlockInfo()});
  }
  // The range is scaled to child items: lists 2 to 4 of dimension 4 are the 12 child values from
  // 8. The products are checked, as a wrapped one could pass the child's own range test.
  if (const auto* fsl = block.as_fixed_size_list()) {
    const auto from = base::checked_mul(start, fsl->dimension);
    const auto items = base::checked_mul(count, fsl->dimension);
    if (!from || !items) return fail(TorvoError::invalid_input("Value slice past the block"));
    TRY_ASSIGN(auto child, slice_values(*fsl->child, *from, *items));
    return DataBlock(
        FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), fsl->dimension});
  }
  if (const auto* nb = block.as_nullable()) {
    TRY_ASSIGN(auto inner, slice_values(*nb->data, start, count));
    // The null bitmap is wrapped as a one-bit block so that the boolean branch moves its bits down
    // to bit 0, in step with the sliced values.
    FixedWidthDataBlock bits{nb->nulls, 1, block.num_values(), BlockInfo()};
    TRY_ASSIGN(auto nulls, slice_values(DataBlock(std::move(bits)), start, count));
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(inner)),
                                       nulls.as_fixed_width()->data, BlockInfo()});
  }
  if (const auto* st = block.as_struct()) {
    StructDataBlock out;
    for (const auto& c : st->children) {
      TRY_ASSIGN(auto part, slice_values(c, start, count));
      out.children.push_back(std::move(part));
    }
    return DataBlock(std::move(out));
  }
  return fail(TorvoError::not_supported(
      fmt::format("Slicing a {} block of a mini-block page", to_string(block.kind()))));
}

namespace {

// Row starts are in rising order, so looking at the first is enough; a chunk with levels but no
// row start lies wholly inside a row. This has meaning only with repetition levels, as the row
// starts stay empty without them.
bool begins_inside_a_row(const MiniBlockPageReader::Chunk& c) {
  return c.num_levels > 0 && (c.row_starts.empty() || c.row_starts[0] != 0);
}

}  // namespace

Result<std::shared_ptr<const MiniBlockPageReader>> MiniBlockPageReader::make(
    const std::vector<TorvoBuffer>& buffers, const pb21::MiniBlockLayout& layout,
    const DecompressionStrategy& strategy) {
  if (buffers.size() < 2) return fail(TorvoError::invalid_input("Mini-block page without chunks"));
  auto out = std::make_shared<MiniBlockPageReader>();
  TRY_ASSIGN(out->decompressors_, MiniBlockDecompressors::from_layout(layout, strategy));
  TRY_ASSIGN(out->chunks_, read_chunk_table(buffers[0], layout.has_large_chunk(),
                                            layout.num_items(), buffers[1].size()));
  out->data_ = buffers[1];
  std::vector<DefinitionMeaning> meaning;
  // The layout numbers layers from 1, the enum from 0. The range is checked first so that the cast
  // cannot yield a value outside the enum.
  for (int l : layout.layers()) {
    if (l < 1 || l > 6) return fail(TorvoError::invalid_input("Unknown level layer"));
    meaning.push_back(static_cast<DefinitionMeaning>(l - 1));
  }
  out->max_rep_ = max_rep_of(meaning);
  out->max_visible_ = max_visible_level_of(meaning);
  const size_t n = out->chunks_.size();
  out->slots_.reserve(n);
  out->first_item_.reserve(n);
  uint64_t items = 0;
  for (const auto& c : out->chunks_) {
    // Slots are held by pointer, so each lock and its cached chunk stay at one address.
    out->slots_.push_back(std::make_unique<Slot>());
    out->first_item_.push_back(items);
    items += c.num_values;
  }
  out->rows_.resize(n);
  const size_t index_at = 2 + (layout.has_dictionary() ? 1 : 0);
  if (!out->decompressors_.rep) {
    // Flat: every value is a row.
    for (size_t k = 0; k < n; ++k) {
      out->rows_[k] = {out->first_item_[k], out->chunks_[k].num_values, false};
    }
    out->num_rows_ = items;
  } else if (layout.repetition_index_depth() > 0 && buffers.size() > index_at) {
    // Per chunk: the rows ending in it and whether its last row runs on into the next.
    const TorvoBuffer& index = buffers[index_at];
    // Each chunk has depth + 1 words in the index. Only the first two are used, the rows ending in
    // the chunk and the trailer flag; deeper ones are stepped over.
    const uint64_t stride = uint64_t{layout.repetition_index_depth()} + 1;
    // Dividing the size instead of multiplying n by the stride keeps the test free of overflow.
    if (index.size() % 8 != 0 || index.size() / 8 / stride < n) {
      return fail(TorvoError::invalid_input("Repetition index does not cover the chunks"));
    }
    uint64_t first_row = 0;
    bool trailer_before = false;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t ends = base::load_le<uint64_t>(index.data() + 8 * (k * stride));
      const bool trailer = base::load_le<uint64_t>(index.data() + 8 * (k * stride + 1)) != 0;
      // A chunk holds at most 2^16 values, so at most as many rows end in it.
      if (ends > UINT16_MAX) {
        return fail(TorvoError::invalid_input("Repetition index names impossible row counts"));
      }
      // Turns rows ending into rows starting: add the one left open at the end, take off the one
      // carried in. If chunk 0 has 3 ends and a trailer, it starts 4 rows; if chunk 1 has 2 ends
      // and no trailer, it starts 2 - 1 = 1, so its first row is 4 and the page has 5 rows.
      const uint64_t starts = ends + (trailer ? 1 : 0);
      // A carried-in row must either end in this chunk or run on through it. With neither, the
      // subtraction below would wrap.
      if (starts < (trailer_before ? 1u : 0u)) {
        return fail(TorvoError::invalid_input("Repetition index names impossible row counts"));
      }
      out->rows_[k] = {first_row, starts - (trailer_before ? 1 : 0), trailer_before};
      first_row += out->rows_[k].starts;
      trailer_before = trailer;
    }
    if (trailer_before) {
      return fail(TorvoError::invalid_input("Repetition index ends inside a row"));
    }
    out->num_rows_ = first_row;
  } else {
    // No index: the rows are found from the levels, every chunk decompressed once here. Under
    // lists a chunk's value count says nothing of the rows in it, so it cannot stand in.
    uint64_t first_row = 0;
    for (size_t k = 0; k < n; ++k) {
      TRY_ASSIGN(auto c, out->chunk(k));
      out->rows_[k] = {first_row, c->row_starts.size(), begins_inside_a_row(*c)};
      first_row += c->row_starts.size();
    }
    // Set only after the loop, because chunk() compares row counts once this is above zero, and
    // during the loop the entry of the chunk being decoded is not filled in.
    out->num_rows_ = first_row;
  }
  if (layout.has_dictionary()) {
    if (buffers.size() < 3) {
      return fail(TorvoError::invalid_input("A dictionary page without its dictionary"));
    }
    // The dictionary is decompressed into buffers of its own, so no alignment follows from its
    // encoding's kind, and any block encoding the strategy can undo is read (an Fsst one too).
    TRY_ASSIGN(auto dec, strategy.make_block_decompressor(layout.dictionary()));
    TRY_ASSIGN(auto dict, dec->decompress(buffers[2], layout.num_dictionary_items()));
    out->dictionary_ = std::move(dict);
  }
  return std::shared_ptr<const MiniBlockPageReader>(std::move(out));
}

// Decodes a chunk on first use and shares it afterwards. The lock belongs to one slot, so callers
// wanting the same chunk wait for a single decode while others go on with different chunks. A
// failed decode leaves the slot empty, and the next call tries again.
Result<std::shared_ptr<const MiniBlockPageReader::Chunk>> MiniBlockPageReader::chunk(
    size_t k) const {
  Slot& slot = *slots_[k];
  std::lock_guard lock(slot.mu);
  if (slot.chunk) return slot.chunk;
  const ChunkPosition& pos = chunks_[k];
  TRY_ASSIGN(auto bytes, data_.slice_bytes(pos.offset, pos.size));
  auto c = std::make_shared<Chunk>();
  TRY_ASSIGN(c->decoded, decode_mini_block_chunk(bytes, decompressors_, pos.num_values));
  const auto& rep = c->decoded.rep;
  const auto& def = c->decoded.def;
  // With no levels at all, each value counts as one level, so level positions and value positions
  // are the same.
  c->num_levels = rep ? rep->size() : def ? def->size() : pos.num_values;
  if (rep) {
    for (uint64_t i = 0; i < rep->size(); ++i) {
      // With a highest level of 1, levels 1, 0, 0, 1, 0 give row starts 0 and 3.
      if ((*rep)[i] == max_rep_) c->row_starts.push_back(static_cast<uint32_t>(i));
    }
  }
  uint64_t values = c->num_levels;
  if (rep && def) {
    // Under lists a null or empty list has a level but no value.
    c->visible.resize(def->size() + 1);
    // Entry i counts the values before level i, and one extra entry holds the total, so a level
    // range maps straight to a value range. With a highest visible level of 1, definition levels
    // 0, 2, 1 give 0, 1, 1, 2: levels 1 to 2 cover values 1 to 2, which is one value.
    uint32_t v = 0;
    for (uint64_t i = 0; i < def->size(); ++i) {
      c->visible[i] = v;
      v += (*def)[i] <= max_visible_;
    }
    c->visible.back() = v;
    values = v;
  }
  // A chunk whose levels and values disagree is refused as it is loaded, as damaged input, before
  // any item range is cut from it: no range then meets a chunk holding fewer items than it names.
  if (values != pos.num_values) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Mini-block chunk {} has levels for {} values but holds {}", k, values, pos.num_values)));
  }
  // A chunk decoded while the rows were being found has no row counts to meet yet.
  if (rep && k < rows_.size() && num_rows_ > 0) {
    // The start and end of a row range are looked up through these counts, so a chunk that
    // disagrees with them would yield the wrong rows without any error.
    if (c->row_starts.size() != rows_[k].starts || begins_inside_a_row(*c) != rows_[k].preamble) {
      return fail(TorvoError::invalid_input(
          fmt::format("Mini-block chunk {} starts {} rows where its repetition index says {}", k,
                      c->row_starts.size(), rows_[k].starts)));
    }
  }
  // Stored last, so a cached chunk has passed all the checks above and later calls can return it
  // at once.
  slot.chunk = c;
  return std::shared_ptr<const Chunk>(std::move(c));
}

// If the chunks have first rows 0, 4 and 4 and start 4, 0 and 2 rows, row 3 is found in chunk 0
// and row 4 in chunk 2, past the chunk that only continues row 3.
Result<size_t> MiniBlockPageReader::chunk_of_row(uint64_t row) const {
  // Chunks lying wholly inside a row share their first row with the next chunk, so the last
  // chunk starting at or before the row is the one the row starts in.
  auto it = std::upper_bound(rows_.begin(), rows_.end(), row,
                             [](uint64_t r, const ChunkRows& c) { return r < c.first_row; });
  if (it == rows_.begin()) return fail(TorvoError::invalid_input("Rows past the page"));
  const size_t k = static_cast<size_t>(it - rows_.begin()) - 1;
  // The search also yields the last chunk for rows far past the end, so the row must be checked
  // against that chunk's own count.
  if (row >= rows_[k].first_row + rows_[k].starts) {
    return fail(TorvoError::invalid_input("Rows past the page"));
  }
  return k;
}

Result<MiniBlockPageReader::Position> MiniBlockPageReader::start_of_row(uint64_t row) const {
  TRY_ASSIGN(const size_t k, chunk_of_row(row));
  const uint64_t j = row - rows_[k].first_row;
  // Without repetition levels a row is one value, so its place follows from the table and nothing
  // needs decompressing.
  if (!decompressors_.rep) return Position{k, j};
  TRY_ASSIGN(auto c, chunk(k));
  if (j >= c->row_starts.size()) return fail(TorvoError::invalid_input("Rows past the page"));
  return Position{k, c->row_starts[j]};
}

// Collects the levels and values of rows from row_start up to, but not including, row_end. A row
// may begin in one chunk and end in a later one, so the range is turned into two positions of
// chunk and level, and each chunk between them gives its part.
Result<DecodedMiniBlockRows> MiniBlockPageReader::rows(uint64_t row_start, uint64_t row_end) const {
  if (row_start > row_end) return fail(TorvoError::invalid_input("Row range runs backwards"));
  if (row_end > num_rows_) return fail(TorvoError::invalid_input("Rows past the page"));
  DecodedMiniBlockRows out;
  // Done before the return for an empty range, so the result shows which streams the page has even
  // when no rows are asked for.
  if (decompressors_.rep) out.rep.emplace();
  if (decompressors_.def) out.def.emplace();
  if (row_start == row_end) return out;
  TRY_ASSIGN(const Position first, start_of_row(row_start));
  // The end: where the next row starts, or the end of the page's last chunk. A row starting a
  // chunk ends the one before at that chunk's end, so that chunk need not be decompressed.
  Position last{chunks_.size() - 1, UINT64_MAX};
  if (row_end < num_rows_) {
    TRY_ASSIGN(last, start_of_row(row_end));
    // The huge level means the whole chunk; the loop trims it to the number of levels there. If
    // the next row starts partway into a chunk, the levels before it still belong to this range
    // and that chunk is read too.
    if (last.level == 0 && last.chunk > 0) last = {last.chunk - 1, UINT64_MAX};
  }
  for (size_t k = first.chunk; k <= last.chunk; ++k) {
    TRY_ASSIGN(auto c, chunk(k));
    const uint64_t lo = k == first.chunk ? first.level : 0;
    const uint64_t hi = k == last.chunk ? std::min(last.level, c->num_levels) : c->num_levels;
    if (lo >= hi) continue;
    if (out.rep)
      out.rep->insert(out.rep->end(), c->decoded.rep->begin() + lo, c->decoded.rep->begin() + hi);
    if (out.def)
      out.def->insert(out.def->end(), c->decoded.def->begin() + lo, c->decoded.def->begin() + hi);
    // Levels and values part ways only under lists with definition levels. In other pages the
    // level range is the value range as well.
    const uint64_t a = c->visible.empty() ? lo : c->visible[lo];
    const uint64_t b = c->visible.empty() ? hi : c->visible[hi];
    // A range of only null or empty lists has levels to return but no values, so no block is
    // added. The number of blocks in the result can thus be smaller than the number of chunks
    // read.
    if (a >= b) continue;
    TRY_ASSIGN(auto part, slice_values(c->decoded.values, a, b - a));
    out.values.push_back(std::move(part));
  }
  return out;
}

// Builds a reader for one call and drops it, so chunks decoded here are not kept for the next.
// Callers with several ranges in the same page do less work by holding a MiniBlockPageReader.
Result<DecodedMiniBlockRows> decode_mini_block_rows(const std::vector<TorvoBuffer>& buffers,
                                                    const pb21::MiniBlockLayout& layout,
                                                    uint64_t row_start, uint64_t row_end,
                                                    const DecompressionStrategy& strategy) {
  // Tested before the reader is built, because a page with repetition levels and no index has
  // every chunk decompressed during that step.
  if (row_start > row_end) return fail(TorvoError::invalid_input("Row range runs backwards"));
  TRY_ASSIGN(auto reader, MiniBlockPageReader::make(buffers, layout, strategy));
  return reader->rows(row_start, row_end);
}

}  // namespace torvo::encoding
