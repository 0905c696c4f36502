// Byte forms of full-text posting lists: bit-packed groups of 128 values, blocks of 128 postings
// (document ids and frequencies), tail blocks, position streams and the older per-posting
// position lists, with the schema-metadata names of the codecs and the format version.
//
//   std::string block = encode_full_block(docs, freqs, max_score);     // 10 + 16 (d + f) bytes
//   TRY(decompress_block(block, scratch, doc_out, freq_out));
//   TRY(decompress_tail_block(tail, n, PostingTailCodec::kVarintDelta, doc_out, freq_out));
//   PositionStreamWriter w(PositionStreamCodec::kPackedDelta);  w.add_posting(positions) ...
//   TRY(decode_position_stream(w.finish(), freqs, codec, positions_out));
//
// A group splits its values into four lanes by index (lane k holds values 4j + k); each lane is
// a stream of w-bit fields, least significant bit first, in little-endian 32-bit words; word i of
// the four lanes is stored together at byte 16 i. Decoders never read past the bytes they get.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"

namespace torvo::index {

inline constexpr size_t kBlockSize = 128;

// ---- groups and varints -------------------------------------------------------------------------

// Bits needed for the largest of `values`.
uint8_t group_width(std::span<const uint32_t, kBlockSize> values);
// 16 * width bytes.
void pack_group(std::span<const uint32_t, kBlockSize> values, uint8_t width, std::string& out);
// REQUIRES: width <= 32 and bytes.size() >= 16 * width.
void unpack_group(std::span<const uint8_t> bytes, uint8_t width, std::span<uint32_t, kBlockSize> out);
// Differences in index order from `initial` (32-bit wrap-around).
void delta_encode(std::span<const uint32_t, kBlockSize> values, uint32_t initial,
                  std::span<uint32_t, kBlockSize> out);

void write_varint(uint32_t value, std::string& out);
// Advances `cursor`; fails past the end or on a fifth byte with its top bit set.
Result<uint32_t> read_varint(std::span<const uint8_t> bytes, size_t& cursor);

// ---- blocks ---------------------------------------------------------------------------------------

enum class PostingTailCodec { kFixed32, kVarintDelta };
enum class PositionStreamCodec { kVarintDocDelta, kPackedDelta };
enum class FtsFormatVersion { kV1 = 1, kV2 = 2 };

std::string_view tail_codec_debug_name(PostingTailCodec codec);
// "fixed32_v1", "varint_delta_v1".
std::string_view tail_codec_metadata_value(PostingTailCodec codec);
// "varint_doc_delta_v2", "packed_delta_v1".
std::string_view positions_codec_metadata_value(PositionStreamCodec codec);

// Block max score, first document id, width and delta group of ids, width and plain group of
// frequencies.
std::string encode_full_block(std::span<const uint32_t, kBlockSize> docs,
                              std::span<const uint32_t, kBlockSize> freqs, float max_score);
std::string encode_tail_block(std::span<const uint32_t> docs, std::span<const uint32_t> freqs,
                              PostingTailCodec codec, float max_score);

// Appends 128 ids and 128 frequencies.
Result<void> decompress_block(std::span<const uint8_t> block,
                              std::array<uint32_t, kBlockSize>& scratch,
                              std::vector<uint32_t>& docs, std::vector<uint32_t>& freqs);
// First value, width byte, delta group: appends 128 values; the bytes consumed.
Result<size_t> decompress_doc_group(std::span<const uint8_t> bytes,
                                    std::array<uint32_t, kBlockSize>& scratch,
                                    std::vector<uint32_t>& out);
Result<void> decompress_tail_block(std::span<const uint8_t> block, size_t n,
                                   PostingTailCodec codec, std::vector<uint32_t>& docs,
                                   std::vector<uint32_t>& freqs);
// The header fields, read without decoding.
Result<float> block_max_score(std::span<const uint8_t> block);
Result<uint32_t> block_first_doc_of(std::span<const uint8_t> block, bool tail,
                                 PostingTailCodec codec);

// ---- positions ------------------------------------------------------------------------------------

// The position stream of one block: per posting its first position, then gaps.
class PositionStreamWriter {
 public:
  explicit PositionStreamWriter(PositionStreamCodec codec) : codec_(codec) {}
  // REQUIRES: positions do not decrease.
  void add_posting(std::span<const uint32_t> positions);
  // The stream; the writer starts afresh.
  std::string finish();

 private:
  void push(uint32_t value);

  PositionStreamCodec codec_;
  std::string bytes_;
  std::vector<uint32_t> pending_;
};

Result<void> decode_position_stream(std::span<const uint8_t> stream,
                                    std::span<const uint32_t> freqs, PositionStreamCodec codec,
                                    std::vector<uint32_t>& positions);

// The older per-posting layout: the count, one item per full group of 128, the raw remainder.
std::vector<std::string> encode_legacy_positions(std::span<const uint32_t> positions);
// The same items appended to `data`, the end offset of each pushed onto `item_ends`.
void append_legacy_positions(std::span<const uint32_t> positions, std::string& data,
                             std::vector<int64_t>& item_ends);
Result<std::vector<uint32_t>> decompress_legacy_positions(
    std::span<const std::string_view> items);

// ---- codec names and the format version -------------------------------------------------------

using SchemaMetadata = std::map<std::string, std::string, std::less<>>;
Result<PostingTailCodec> tail_codec_from_metadata(const SchemaMetadata& metadata);
Result<PositionStreamCodec> positions_codec_from_metadata(const SchemaMetadata& metadata);
// TORVO_FTS_FORMAT_VERSION, read at every call ("1"/"v1"/"V1", "2"/"v2"/"V2"; unset: 1).
Result<FtsFormatVersion> fts_format_version();
Result<FtsFormatVersion> parse_fts_format_version(const char* text);

}  // namespace torvo::index
