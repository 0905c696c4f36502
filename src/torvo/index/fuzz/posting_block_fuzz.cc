// Any bytes through the full-text posting decoders: full blocks, tail blocks of both codecs,
// position streams of both codecs (frequencies taken from the first bytes) and legacy position
// lists. Each fails cleanly or decodes without reading past its input.
#include <cstdint>
#include <string_view>
#include <vector>

#include "torvo/index/inverted/codec.h"

using namespace torvo::index;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::array<uint32_t, kBlockSize> scratch;
  std::vector<uint32_t> docs, freqs, positions;
  (void)decompress_block(bytes, scratch, docs, freqs);
  const size_t n = size > 0 ? data[0] % 128 : 0;
  for (auto codec : {PostingTailCodec::kFixed32, PostingTailCodec::kVarintDelta}) {
    docs.clear();
    freqs.clear();
    (void)decompress_tail_block(bytes, n, codec, docs, freqs);
    (void)block_first_doc_of(bytes, true, codec);
  }
  // Up to 8 frequencies from the head, the rest as the stream.
  const size_t k = std::min<size_t>(size, 8);
  std::vector<uint32_t> fs;
  for (size_t i = 0; i < k; ++i) fs.push_back(data[i] % 64);
  for (auto codec : {PositionStreamCodec::kVarintDocDelta, PositionStreamCodec::kPackedDelta}) {
    positions.clear();
    (void)decode_position_stream(bytes.subspan(k), fs, codec, positions);
  }
  std::vector<std::string_view> items;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < text.size();) {
    const size_t len = std::min<size_t>(text.size() - at, 1 + static_cast<uint8_t>(text[at]) % 48);
    items.push_back(text.substr(at, len));
    at += len;
  }
  (void)decompress_legacy_positions(items);
  return 0;
}
