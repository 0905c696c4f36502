/*
 * Packs sorted document ids, frequencies and word positions into compact bytes and reads them back
 * with length and range checks. Everything rests on two primitives, the bit-packed group of 128
 * values and the varint. Blocks, position streams and the legacy position lists are combinations
 * of them, and ids and positions are mostly stored as gaps. The encoders check nothing and rely on
 * ordered input, while the decoders return an error for short or inconsistent bytes. Decoders
 * append to the caller's vectors, so a failed call may leave part of its output there. Counts are
 * mostly not stored: the caller must supply the posting count or the frequencies that were used
 * when writing.
 */
#include "torvo/index/inverted/codec.h"

#include <fmt/format.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "platform/base/utf8.h"
#include "torvo/core/utf8.h"

namespace torvo::index {

namespace {

// Copying through memcpy lets the value start at any byte offset, which matters because a group
// follows a one-byte width and is rarely aligned. Bytes are taken in host order, so the
// little-endian layout relies on a little-endian host.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

void put_f32(std::string& out, float v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// Functions returning Result<void> can return this directly; those with another value type take
// its error() and wrap it again.
Result<void> corrupt(std::string what) {
  return std::unexpected(TorvoError::index("corrupt posting list: " + what));
}

}  // namespace

// The OR of all values has the same highest set bit as the largest one, so one bit count is
// enough. For 0 to 127 the OR is 127, with 25 leading zeros, giving 7. A group of zeros gives 0.
uint8_t group_width(std::span<const uint32_t, kBlockSize> values) {
  uint32_t all = 0;
  for (uint32_t v : values) all |= v;
  return static_cast<uint8_t>(32 - std::countl_zero(all));
}

// Each value must fit in `width` bits, as group_width ensures; a higher bit would be ORed into the
// neighbouring field. The output is appended, so a caller can write its header bytes first.
void pack_group(std::span<const uint32_t, kBlockSize> values, uint8_t width, std::string& out) {
  const size_t start = out.size();
  // The new bytes must start as zero because the fields are ORed into them. With width 0 nothing
  // is added and the width byte alone describes the group.
  out.resize(start + 16 * size_t{width}, '\0');
  if (width == 0) return;
  auto* base = reinterpret_cast<uint8_t*>(out.data() + start);
  for (size_t lane = 0; lane < 4; ++lane) {
    uint64_t bit = 0;
    for (size_t j = 0; j < 32; ++j, bit += width) {
      const uint64_t v = values[4 * j + lane];
      const size_t word = bit / 32, shift = bit % 32;
      // Word `word` of this lane sits 16 * word bytes in, after the same word of the lower lanes.
      // At width 8, lane 0 puts values 0, 4, 8 and 12 into the first four bytes.
      uint8_t* w0 = base + 16 * word + 4 * lane;
      uint32_t cur = load_u32(w0);
      cur |= static_cast<uint32_t>(v << shift);
      std::memcpy(w0, &cur, 4);
      // The field crosses into the lane's next word. At width 7 the fifth field starts at bit 28:
      // its low 4 bits end word 0 and its high 3 bits begin word 1. A lane holds 32 * width bits,
      // exactly `width` words, so the last field ends on a word boundary and never needs a word
      // past the group.
      if (shift + width > 32) {
        uint8_t* w1 = base + 16 * (word + 1) + 4 * lane;
        uint32_t next = load_u32(w1);
        next |= static_cast<uint32_t>(v >> (32 - shift));
        std::memcpy(w1, &next, 4);
      }
    }
  }
}

// Bytes beyond 16 * width are ignored, so callers may pass all that remains of a block. Nothing is
// checked here; each decoder tests width and length first.
void unpack_group(std::span<const uint8_t> bytes, uint8_t width,
                  std::span<uint32_t, kBlockSize> out) {
  if (width == 0) {
    std::fill(out.begin(), out.end(), 0u);
    return;
  }
  const uint64_t mask = width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
  for (size_t lane = 0; lane < 4; ++lane) {
    uint64_t bit = 0;
    for (size_t j = 0; j < 32; ++j, bit += width) {
      const size_t word = bit / 32, shift = bit % 32;
      uint64_t v = load_u32(bytes.data() + 16 * word + 4 * lane) >> shift;
      if (shift + width > 32) {
        // Widening to 64 bits before the shift keeps the high part of the field. The shift stays
        // below 32, since a field of at most 32 bits can only cross a word when it starts past bit
        // 0.
        v |= uint64_t{load_u32(bytes.data() + 16 * (word + 1) + 4 * lane)} << (32 - shift);
      }
      out[4 * j + lane] = static_cast<uint32_t>(v & mask);
    }
  }
}

// Encoding 5, 7, 300 from 5 gives 0, 2, 293 as the first outputs. `out` must not overlap `values`,
// because values[i] is read again after out[i] is written.
void delta_encode(std::span<const uint32_t, kBlockSize> values, uint32_t initial,
                  std::span<uint32_t, kBlockSize> out) {
  uint32_t prev = initial;
  for (size_t i = 0; i < kBlockSize; ++i) {
    out[i] = values[i] - prev;
    prev = values[i];
  }
}

// Seven bits per byte, lowest first, with the top bit set on every byte but the last. 300 becomes
// AC 02. Zero still takes one byte and the largest value takes five.
void write_varint(uint32_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The cursor also moves over the bytes of a varint that fails, so it is of no use for resuming
// after an error.
Result<uint32_t> read_varint(std::span<const uint8_t> bytes, size_t& cursor) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (cursor >= bytes.size()) {
      return std::unexpected(TorvoError::index("unexpected EOF while decoding position stream"));
    }
    const uint8_t b = bytes[cursor++];
    // Four bytes have supplied 28 bits, so the fifth can add only its low four. FF FF FF FF 0F
    // therefore reads as 4294967295.
    if (i == 4) {
      if (b & 0x80) {
        return std::unexpected(TorvoError::index("invalid u32 varint in position stream"));
      }
      return v | (uint32_t{b & 0x0Fu} << 28);
    }
    v |= uint32_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;
}

std::string_view tail_codec_debug_name(PostingTailCodec codec) {
  return codec == PostingTailCodec::kFixed32 ? "Fixed32" : "VarintDelta";
}

// These strings are what tail_codec_from_metadata accepts, so a change here must be made there
// too. The two-way choice would give a newly added codec the varint name.
std::string_view tail_codec_metadata_value(PostingTailCodec codec) {
  return codec == PostingTailCodec::kFixed32 ? "fixed32_v1" : "varint_delta_v1";
}

std::string_view positions_codec_metadata_value(PositionStreamCodec codec) {
  return codec == PositionStreamCodec::kVarintDocDelta ? "varint_doc_delta_v2" : "packed_delta_v1";
}

// Document ids must not decrease. A smaller id after a larger one wraps to a huge delta, which
// decompress_doc_group refuses.
std::string encode_full_block(std::span<const uint32_t, kBlockSize> docs,
                              std::span<const uint32_t, kBlockSize> freqs, float max_score) {
  std::array<uint32_t, kBlockSize> deltas;
  // Starting from docs[0] makes the first delta 0, so a large first id, kept raw in the header,
  // does not widen the whole group.
  delta_encode(docs, docs[0], deltas);
  const uint8_t d = group_width(deltas), f = group_width(freqs);
  std::string out;
  out.reserve(10 + 16 * (size_t{d} + f));
  put_f32(out, max_score);
  put_u32(out, docs[0]);
  out.push_back(static_cast<char>(d));
  pack_group(deltas, d, out);
  out.push_back(static_cast<char>(f));
  pack_group(freqs, f, out);
  return out;
}

// Holds fewer postings than a full block and does not record how many, so the reader must be told.
// `docs` and `freqs` need equal lengths, since the decoder takes the same count from each.
std::string encode_tail_block(std::span<const uint32_t> docs, std::span<const uint32_t> freqs,
                              PostingTailCodec codec, float max_score) {
  std::string out;
  put_f32(out, max_score);
  if (codec == PostingTailCodec::kFixed32) {
    for (uint32_t d : docs) put_u32(out, d);
    for (uint32_t f : freqs) put_u32(out, f);
    return out;
  }
  // The first id is stored whole and the rest as gaps: 5, 7, 300 become 5, 2, 293. All ids come
  // before all frequencies, in both codecs.
  for (size_t i = 0; i < docs.size(); ++i) write_varint(i == 0 ? docs[0] : docs[i] - docs[i - 1], out);
  for (uint32_t f : freqs) write_varint(f, out);
  return out;
}

// Shared by full blocks and legacy position groups. The returned length, 5 + 16 * width, is how
// decompress_block finds the frequency width that follows.
Result<size_t> decompress_doc_group(std::span<const uint8_t> bytes,
                                    std::array<uint32_t, kBlockSize>& scratch,
                                    std::vector<uint32_t>& out) {
  if (bytes.size() < 5) return std::unexpected(corrupt("a group is shorter than its header").error());
  const uint32_t first = load_u32(bytes.data());
  const uint8_t width = bytes[4];
  // Must precede unpack_group, whose mask and shifts hold only for widths up to 32.
  if (width > 32) return std::unexpected(corrupt(fmt::format("bit width {}", width)).error());
  if (bytes.size() - 5 < 16 * size_t{width}) {
    return std::unexpected(corrupt("a group has fewer bytes than its width needs").error());
  }
  unpack_group(bytes.subspan(5), width, scratch);
  // Ids only grow within a group, so deltas that pass the largest id are damaged bytes: refused,
  // rather than wrapped round to small ids another group holds.
  uint32_t prev = first;
  for (uint32_t delta : scratch) {
    if (delta > UINT32_MAX - prev) {
      return std::unexpected(corrupt("a group's document ids pass the largest document id").error());
    }
    prev += delta;
    out.push_back(prev);
  }
  return 5 + 16 * size_t{width};
}

// On failure `docs` may already have grown by up to 128 ids while `freqs` has not, so the two
// vectors no longer match.
Result<void> decompress_block(std::span<const uint8_t> block,
                              std::array<uint32_t, kBlockSize>& scratch,
                              std::vector<uint32_t>& docs, std::vector<uint32_t>& freqs) {
  if (block.size() < 4) return corrupt("a block is shorter than its header");
  TRY_ASSIGN(size_t used, decompress_doc_group(block.subspan(4), scratch, docs));
  const auto rest = block.subspan(4 + used);
  if (rest.empty()) return corrupt("a block lacks its frequency width");
  const uint8_t f = rest[0];
  if (f > 32) return corrupt(fmt::format("bit width {}", f));
  if (rest.size() - 1 < 16 * size_t{f}) {
    return corrupt("a group has fewer bytes than its width needs");
  }
  // `scratch` can be reused here because the ids were already summed into `docs`. Frequencies are
  // stored as they are, with no running sum.
  unpack_group(rest.subspan(1), f, scratch);
  freqs.insert(freqs.end(), scratch.begin(), scratch.end());
  return {};
}

Result<void> decompress_tail_block(std::span<const uint8_t> block, size_t n,
                                   PostingTailCodec codec, std::vector<uint32_t>& docs,
                                   std::vector<uint32_t>& freqs) {
  if (block.size() < 4) return corrupt("a block is shorter than its header");
  const auto body = block.subspan(4);
  if (codec == PostingTailCodec::kFixed32) {
    // Each posting takes 8 bytes. Dividing the size, instead of multiplying n, cannot overflow for
    // a huge n.
    if (body.size() / 8 < n) return corrupt("a tail block has fewer bytes than its postings need");
    for (size_t i = 0; i < n; ++i) docs.push_back(load_u32(body.data() + 4 * i));
    for (size_t i = 0; i < n; ++i) freqs.push_back(load_u32(body.data() + 4 * (n + i)));
    return {};
  }
  size_t cursor = 0;
  uint32_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    auto v = read_varint(body, cursor);
    if (!v) {
      // Replaces read_varint's own message, which speaks of a position stream.
      return std::unexpected(TorvoError::index("posting tail doc ids should contain valid varints"));
    }
    if (i == 0) {
      prev = *v;
    } else {
      // The sum is made in 64 bits, so an id past 4294967295 is noticed before the 32-bit addition
      // could wrap.
      if (uint64_t{prev} + *v > UINT32_MAX) {
        return std::unexpected(TorvoError::index("posting tail doc id delta should not overflow"));
      }
      prev += *v;
    }
    docs.push_back(prev);
  }
  for (size_t i = 0; i < n; ++i) {
    auto v = read_varint(body, cursor);
    if (!v) {
      return std::unexpected(
          TorvoError::index("posting tail frequencies should contain valid varints"));
    }
    freqs.push_back(*v);
  }
  // The varint form must be used up exactly, which also exposes an `n` that is too small for the
  // bytes.
  if (cursor != body.size()) {
    return std::unexpected(TorvoError::index(fmt::format(
        "posting tail block has {} trailing bytes after decoding", body.size() - cursor)));
  }
  return {};
}

// Works for full and tail blocks in either codec, as each starts with the score.
Result<float> block_max_score(std::span<const uint8_t> block) {
  if (block.size() < 4) return std::unexpected(corrupt("a block is shorter than its header").error());
  float v;
  std::memcpy(&v, block.data(), 4);
  return v;
}

Result<uint32_t> block_first_doc_of(std::span<const uint8_t> block, bool tail,
                                 PostingTailCodec codec) {
  // Only a varint tail stores its first id in variable length; the other forms keep four raw bytes
  // after the score. `codec` has no effect when `tail` is false.
  if (tail && codec == PostingTailCodec::kVarintDelta) {
    size_t cursor = 4;
    if (block.size() < 4) return std::unexpected(corrupt("a block is shorter than its header").error());
    return read_varint(block, cursor);
  }
  if (block.size() < 8) return std::unexpected(corrupt("a block is shorter than its header").error());
  return load_u32(block.data() + 4);
}

// ---- positions ------------------------------------------------------------------------------------

void PositionStreamWriter::push(uint32_t value) {
  if (codec_ == PositionStreamCodec::kVarintDocDelta) {
    write_varint(value, bytes_);
    return;
  }
  pending_.push_back(value);
  if (pending_.size() == kBlockSize) {
    std::span<const uint32_t, kBlockSize> group(pending_.data(), kBlockSize);
    const uint8_t w = group_width(group);
    bytes_.push_back(static_cast<char>(w));
    pack_group(group, w, bytes_);
    pending_.clear();
  }
}

// Gaps restart at each posting, so its first position is written whole. An empty posting writes
// nothing and shows only as a zero in the frequencies.
void PositionStreamWriter::add_posting(std::span<const uint32_t> positions) {
  for (size_t i = 0; i < positions.size(); ++i) {
    push(i == 0 ? positions[0] : positions[i] - positions[i - 1]);
  }
}

// Fewer than 128 values remain at this point, and they go out as varints without a width byte. The
// decoder works out how many there are from the frequencies.
std::string PositionStreamWriter::finish() {
  for (uint32_t v : pending_) write_varint(v, bytes_);
  pending_.clear();
  return std::exchange(bytes_, {});
}

Result<void> decode_position_stream(std::span<const uint8_t> stream,
                                    std::span<const uint32_t> freqs, PositionStreamCodec codec,
                                    std::vector<uint32_t>& positions) {
  auto overflow = [] {
    return std::unexpected(TorvoError::index("position stream overflow while decoding"));
  };
  size_t cursor = 0;
  if (codec == PositionStreamCodec::kVarintDocDelta) {
    for (uint32_t f : freqs) {
      // Resets for each posting, matching the whole first position written by add_posting.
      uint32_t prev = 0;
      for (uint32_t k = 0; k < f; ++k) {
        TRY_ASSIGN(uint32_t v, read_varint(stream, cursor));
        if (k > 0) {
          if (uint64_t{prev} + v > UINT32_MAX) return overflow();
          v += prev;
        }
        positions.push_back(v);
        prev = v;
      }
    }
  } else {
    // The number of values must be known before reading, as it fixes how many packed groups come
    // first and how many varints follow: 130 values mean one group and two varints.
    uint64_t total = 0;
    for (uint32_t f : freqs) {
      total += f;
      if (total > UINT32_MAX) {
        return std::unexpected(
            TorvoError::index("position stream length overflow while decoding"));
      }
    }
    std::vector<uint32_t> values;
    std::array<uint32_t, kBlockSize> group;
    for (uint64_t g = 0; g < total / kBlockSize; ++g) {
      if (cursor >= stream.size()) {
        return std::unexpected(
            TorvoError::index("unexpected EOF while decoding packed position stream"));
      }
      const uint8_t w = stream[cursor++];
      if (w > 32) return corrupt(fmt::format("bit width {}", w));
      if (stream.size() - cursor < 16 * size_t{w}) {
        return corrupt("a group has fewer bytes than its width needs");
      }
      unpack_group(stream.subspan(cursor), w, group);
      cursor += 16 * size_t{w};
      values.insert(values.end(), group.begin(), group.end());
    }
    for (uint64_t i = 0; i < total % kBlockSize; ++i) {
      TRY_ASSIGN(uint32_t v, read_varint(stream, cursor));
      values.push_back(v);
    }
    // Gaps are summed only once the stream is known to end exactly here. Otherwise `positions`
    // stays untouched and the check below reports the extra bytes.
    if (cursor == stream.size()) {
      size_t at = 0;
      for (uint32_t f : freqs) {
        uint32_t prev = 0;
        for (uint32_t k = 0; k < f; ++k) {
          uint32_t v = values[at++];
          if (k > 0) {
            if (uint64_t{prev} + v > UINT32_MAX) return overflow();
            v += prev;
          }
          positions.push_back(v);
          prev = v;
        }
      }
    }
  }
  if (cursor != stream.size()) {
    return std::unexpected(TorvoError::index(fmt::format(
        "position stream has {} trailing bytes after decoding block", stream.size() - cursor)));
  }
  return {};
}

// Offsets in `item_ends` count from the start of `data`, not of this list, so many lists can share
// one buffer. An empty list yields just its count item.
void append_legacy_positions(std::span<const uint32_t> positions, std::string& data,
                             std::vector<int64_t>& item_ends) {
  put_u32(data, static_cast<uint32_t>(positions.size()));
  item_ends.push_back(static_cast<int64_t>(data.size()));
  const size_t groups = positions.size() / kBlockSize;
  for (size_t g = 0; g < groups; ++g) {
    std::span<const uint32_t, kBlockSize> values(positions.data() + g * kBlockSize, kBlockSize);
    std::array<uint32_t, kBlockSize> deltas;
    delta_encode(values, values[0], deltas);
    // Each group carries its own first value, in the layout decompress_doc_group reads, so it
    // decodes without the groups before it.
    put_u32(data, values[0]);
    const uint8_t w = group_width(deltas);
    data.push_back(static_cast<char>(w));
    pack_group(deltas, w, data);
    item_ends.push_back(static_cast<int64_t>(data.size()));
  }
  if (positions.size() % kBlockSize) {
    for (size_t i = groups * kBlockSize; i < positions.size(); ++i) put_u32(data, positions[i]);
    item_ends.push_back(static_cast<int64_t>(data.size()));
  }
}

std::vector<std::string> encode_legacy_positions(std::span<const uint32_t> positions) {
  std::string data;
  std::vector<int64_t> ends;
  append_legacy_positions(positions, data, ends);
  std::vector<std::string> items;
  int64_t from = 0;
  for (int64_t end : ends) {
    items.push_back(data.substr(size_t(from), size_t(end - from)));
    from = end;
  }
  return items;
}

Result<std::vector<uint32_t>> decompress_legacy_positions(
    std::span<const std::string_view> items) {
  auto bytes_of = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  if (items.empty() || items[0].size() != 4) {
    return std::unexpected(corrupt("a position list lacks its count").error());
  }
  const uint32_t n = load_u32(bytes_of(items[0]).data());
  // 130 positions mean one group and a remainder of 2, hence three items with the count. A
  // multiple of 128 has no remainder item.
  const size_t groups = n / kBlockSize, rest = n % kBlockSize;
  if (items.size() < 1 + groups + (rest ? 1 : 0)) {
    return std::unexpected(corrupt("a position list lacks items").error());
  }
  std::vector<uint32_t> out;
  // The count comes from stored bytes, so the advance reservation stops at 1048576 values; a
  // longer list grows while it is decoded.
  out.reserve(std::min<size_t>(n, 1 << 20));
  std::array<uint32_t, kBlockSize> scratch;
  for (size_t g = 0; g < groups; ++g) {
    TRY(decompress_doc_group(bytes_of(items[1 + g]), scratch, out));
  }
  if (rest) {
    const auto last = bytes_of(items[1 + groups]);
    if (last.size() / 4 < rest) {
      return std::unexpected(corrupt("a position list's remainder is short").error());
    }
    for (size_t i = 0; i < rest; ++i) out.push_back(load_u32(last.data() + 4 * i));
  }
  return out;
}

// ---- codec names and the format version -------------------------------------------------------

Result<PostingTailCodec> tail_codec_from_metadata(const SchemaMetadata& metadata) {
  auto it = metadata.find("posting_tail_codec");
  // Metadata without the key means fixed 32-bit tails, whereas a present but unknown name is an
  // error rather than a fallback.
  if (it == metadata.end()) return PostingTailCodec::kFixed32;
  const auto v = trim_unicode_white_space(it->second);
  if (v == "varint_delta_v1") return PostingTailCodec::kVarintDelta;
  if (v == "fixed32_v1") return PostingTailCodec::kFixed32;
  return std::unexpected(TorvoError::index(fmt::format("unsupported posting tail codec {}", v)));
}

Result<PositionStreamCodec> positions_codec_from_metadata(const SchemaMetadata& metadata) {
  auto it = metadata.find("positions_codec");
  // The default here is the varint stream, unlike the tail codec, whose default is the fixed-width
  // form.
  if (it == metadata.end()) return PositionStreamCodec::kVarintDocDelta;
  const auto v = trim_unicode_white_space(it->second);
  if (v == "packed_delta_v1") return PositionStreamCodec::kPackedDelta;
  if (v == "varint_doc_delta_v2") return PositionStreamCodec::kVarintDocDelta;
  return std::unexpected(TorvoError::index(fmt::format("unsupported positions codec {}", v)));
}

Result<FtsFormatVersion> parse_fts_format_version(const char* text) {
  // A value that is not UTF-8 counts as unset.
  const bool usable = text != nullptr && base::is_valid_utf8(std::string_view(text));
  // Null and malformed text both become "1" before trimming, so they select the first version,
  // while a readable but unknown value is refused below.
  const auto v = trim_unicode_white_space(usable ? std::string_view(text) : std::string_view("1"));
  if (v == "1" || v == "v1" || v == "V1") return FtsFormatVersion::kV1;
  if (v == "2" || v == "v2" || v == "V2") return FtsFormatVersion::kV2;
  return std::unexpected(
      TorvoError::index(fmt::format("unsupported FTS format version {}, expected 1 or 2", v)));
}

Result<FtsFormatVersion> fts_format_version() {
  return parse_fts_format_version(std::getenv("TORVO_FTS_FORMAT_VERSION"));
}

}  // namespace torvo::index
