/*
 * Builds one token's postings in memory and turns finished lists into the rows of an Arrow record
 * batch. Documents gather in an open block while their positions, stored as gaps, gather in an
 * open stream; when the block is full, flush_block compresses both into containers with one offset
 * per block in each. Readers and finish_into therefore walk the flushed blocks first and the open
 * block last. Score maxima need the whole document set, so blocks are stored with a zero score
 * that finish_into overwrites. Changes in tracked buffer capacity go through charge, and the batch
 * builder's end vectors keep a leading 0 so they can be handed to Arrow as offsets.
 */
#include "torvo/index/inverted/posting_builder.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <limits>

#include "platform/arrow/buffer.h"

namespace torvo::index {

namespace {

// Charged once when a list creates its block container and once more for its positions container,
// on top of what footprint() measures.
constexpr uint32_t kContainerSize = 48;

// A NaN loses to a number, so the result is NaN only when both arguments are. bm25_part can yield
// NaN when the document length and the average length are both zero, and such a score must not
// swallow the maximum of its block.
float nan_aware_max(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// The saturating term-frequency part of BM25, without idf and the (k1 + 1) factor, which
// finish_into multiplies in once per block. With f = 2 and dl equal to avgdl the length norm is 1,
// giving 2 / (1.2 + 2) = 0.625.
float bm25_part(float f, float dl, float avgdl) {
  return f / ((dl * kBm25B / avgdl + (1.0f - kBm25B)) * kBm25K1 + f);
}

// Packs a full block of pending positions onto `bytes` (its width byte, then its values) and
// empties `pending`.
void pack_pending_group(std::vector<uint32_t>& pending, std::string& bytes) {
  // The fixed-size span reads exactly kBlockSize values, so this may be called only when `pending`
  // is full.
  std::span<const uint32_t, kBlockSize> group(pending.data(), kBlockSize);
  const uint8_t w = group_width(group);
  bytes.push_back(static_cast<char>(w));
  pack_group(group, w, bytes);
  pending.clear();
}

// Appends the packed group of positions at `cursor` (its width byte, then its values) to `out`
// and moves the cursor past it. The cursor must lie inside `bytes`.
Result<void> append_packed_group(std::span<const uint8_t> bytes, size_t& cursor,
                                 std::vector<uint32_t>& out) {
  const uint8_t w = bytes[cursor++];
  // A group of 128 values at w bits each takes 16 * w bytes, so width 5 needs 80 bytes after the
  // width byte. The width is tested first, and the subtraction cannot wrap because the cursor was
  // inside `bytes` before it moved by one.
  if (w > 32 || bytes.size() - cursor < 16 * size_t{w}) {
    return std::unexpected(TorvoError::internal("corrupt group in a posting list's positions"));
  }
  std::array<uint32_t, kBlockSize> group;
  unpack_group(bytes.subspan(cursor), w, group);
  cursor += 16 * size_t{w};
  out.insert(out.end(), group.begin(), group.end());
  return {};
}

}  // namespace

// The single place where memory_size_ changes. Callers pass the difference between two capacity
// measurements, or give back an amount they recorded earlier.
void PostingListBuilder::charge(int64_t delta) {
  // Only what was charged is ever given back: a count below zero is a fault of this class.
  if (delta < 0 && static_cast<uint64_t>(-delta) > memory_size_) std::abort();
  memory_size_ = static_cast<uint64_t>(static_cast<int64_t>(memory_size_) + delta);
}

// Measures capacity rather than size, because that is what the buffers hold. Packing a group
// clears the pending values but keeps their capacity, so the footprint does not drop there.
uint64_t PostingListBuilder::stream_footprint() const {
  return stream_bytes_.capacity() + stream_pending_.capacity() * 4;
}

// Groups are cut by value count alone and may span several documents. On return fewer than
// kBlockSize values are pending, which append_stream_values relies on when it computes the free
// room.
void PostingListBuilder::append_stream_value(uint32_t value) {
  stream_pending_.push_back(value);
  if (stream_pending_.size() == kBlockSize) pack_pending_group(stream_pending_, stream_bytes_);
}

// Adds the same amount to the total and to stream_charged_, so that flush_block can give back
// exactly what the open stream was charged.
void PostingListBuilder::charge_stream_growth(uint64_t footprint_before) {
  const int64_t delta =
      static_cast<int64_t>(stream_footprint()) - static_cast<int64_t>(footprint_before);
  charge(delta);
  stream_charged_ += delta;
}

void PostingListBuilder::push_position(uint32_t value) {
  const uint64_t before = stream_footprint();
  append_stream_value(value);
  charge_stream_growth(before);
}

// Positions 3, 7, 7 are stored as 3, 4, 0. The input must already be sorted, since a falling
// position would wrap the unsigned subtraction; add checks this first. The footprint is measured
// once around the loop, so a document costs one charge however many positions it has.
void PostingListBuilder::push_document_positions(std::span<const uint32_t> positions) {
  const uint64_t before = stream_footprint();
  for (size_t i = 0; i < positions.size(); ++i) {
    append_stream_value(i == 0 ? positions[0] : positions[i] - positions[i - 1]);
  }
  charge_stream_growth(before);
}

void PostingListBuilder::add(uint32_t doc, uint32_t frequency) {
  const size_t cap = block_.capacity();
  block_.emplace_back(doc, frequency);
  // Each entry is a pair of 32-bit values, 8 bytes. Only a change of capacity costs anything:
  // growing from 4 to 8 entries charges 32, and an append that fits charges 0. The charge stays
  // after a flush because clearing the block keeps its capacity.
  charge(static_cast<int64_t>((block_.capacity() - cap) * 8));
  ++length_;
  if (block_.size() == kBlockSize) flush_block();
}

Result<void> PostingListBuilder::add(uint32_t doc, std::span<const uint32_t> positions) {
  // The order is checked before anything is stored, so a rejected document leaves the list
  // unchanged. Equal neighbours are accepted, and an empty span adds a document with frequency 0.
  for (size_t i = 1; i < positions.size(); ++i) {
    if (positions[i] < positions[i - 1]) {
      return std::unexpected(TorvoError::index(fmt::format(
          "positions must be sorted within a document, got {} after {}", positions[i],
          positions[i - 1])));
    }
  }
  const size_t cap = block_.capacity();
  block_.emplace_back(doc, static_cast<uint32_t>(positions.size()));
  charge(static_cast<int64_t>((block_.capacity() - cap) * 8));
  // The positions must be in the stream before the block can flush, because flush_block closes the
  // stream together with the block this document belongs to.
  push_document_positions(positions);
  ++length_;
  if (block_.size() == kBlockSize) flush_block();
  return {};
}

// The first call for a document opens it, stores the position itself and returns true; later calls
// store the gap and return false. The document counts in length_ from its opening but enters
// block_ only in finish_doc, which must therefore run before the list is read, merged or finished.
Result<bool> PostingListBuilder::add_position(uint32_t doc, uint32_t position) {
  if (!with_positions_) {
    return std::unexpected(
        TorvoError::index("cannot append streamed positions to a posting list without positions"));
  }
  if (open_doc_) {
    if (*open_doc_ != doc) {
      return std::unexpected(TorvoError::index(fmt::format(
          "posting list received doc {} before finishing open doc {}", doc, *open_doc_)));
    }
    if (last_position_ && position < *last_position_) {
      return std::unexpected(TorvoError::index(fmt::format(
          "positions must be sorted within a document, got {} after {}", position,
          *last_position_)));
    }
    // The gap is taken from the previous position of the same document: after 10, position 14
    // stores 4.
    push_position(last_position_ ? position - *last_position_ : position);
    ++open_frequency_;
    last_position_ = position;
    return false;
  }
  push_position(position);
  open_doc_ = doc;
  open_frequency_ = 1;
  last_position_ = position;
  ++length_;
  return true;
}

Result<void> PostingListBuilder::finish_doc(uint32_t doc) {
  // Finishing when nothing is open is a harmless no-op, so a caller may do it without tracking
  // whether the document had positions.
  if (!with_positions_ || !open_doc_) return {};
  if (*open_doc_ != doc) {
    return std::unexpected(TorvoError::index(fmt::format(
        "attempted to finish doc {} while doc {} is still open", doc, *open_doc_)));
  }
  const size_t cap = block_.capacity();
  // The frequency is the number of positions streamed since the document was opened. Only now can
  // the block become full, which is why the flush test is here and not in add_position.
  block_.emplace_back(doc, open_frequency_);
  charge(static_cast<int64_t>((block_.capacity() - cap) * 8));
  open_doc_.reset();
  open_frequency_ = 0;
  last_position_.reset();
  if (block_.size() == kBlockSize) flush_block();
  return {};
}

// Expects block_ to hold exactly kBlockSize entries. The offset of each new block is the data size
// before the append, so a block ends where the next begins and the last one ends at the end of the
// data.
void PostingListBuilder::flush_block() {
  if (!postings_) {
    postings_.emplace();
    charge(kContainerSize);
  }
  const uint64_t before = postings_->footprint();
  std::array<uint32_t, kBlockSize> docs, freqs;
  for (size_t i = 0; i < kBlockSize; ++i) std::tie(docs[i], freqs[i]) = block_[i];
  postings_->offsets.push_back(static_cast<uint32_t>(postings_->data.size()));
  // The zero stands in for the block's maximum score, which is not known until finish_into has the
  // document set.
  postings_->data += encode_full_block(docs, freqs, 0.0f);
  charge(static_cast<int64_t>(postings_->footprint()) - static_cast<int64_t>(before));
  if (with_positions_) {
    std::string stream = std::exchange(stream_bytes_, {});
    // Values that do not fill a group are written as varints after the packed groups. A reader
    // tells the two apart by the sum of the block's frequencies: 300 values are two groups of 128
    // and then 44 varints.
    for (uint32_t v : stream_pending_) write_varint(v, stream);
    stream_pending_ = {};
    if (!positions_) {
      positions_.emplace();
      charge(kContainerSize);
    }
    const uint64_t pos_before = positions_->footprint();
    // One positions offset is pushed for each postings offset, so the same block number indexes
    // both containers. Readers depend on the two staying in step.
    positions_->offsets.push_back(static_cast<uint32_t>(positions_->data.size()));
    positions_->data += stream;
    // The open stream's charge is given back here and replaced by the growth of the container that
    // now holds its bytes.
    charge(-stream_charged_);
    stream_charged_ = 0;
    charge(static_cast<int64_t>(positions_->footprint()) - static_cast<int64_t>(pos_before));
  }
  block_.clear();
}

// Builds on a copy the same stream that flush_block would write, then decodes it, so the open
// block stays as it is. The frequencies in block_ are what mark where one document's values end,
// since the stream itself carries no borders.
Result<std::vector<uint32_t>> PostingListBuilder::tail_positions() const {
  std::string stream = stream_bytes_;
  for (uint32_t v : stream_pending_) write_varint(v, stream);
  std::vector<uint32_t> freqs;
  for (const auto& [_, f] : block_) freqs.push_back(f);
  std::vector<uint32_t> out;
  TRY(decode_position_stream(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()),
      freqs, PositionStreamCodec::kPackedDelta, out));
  return out;
}

Result<void> PostingListBuilder::for_each_posting(
    const std::function<Result<void>(uint32_t, uint32_t, std::span<const uint32_t>)>& f) const {
  std::array<uint32_t, kBlockSize> scratch;
  std::vector<uint32_t> d, fr, ps;
  auto bytes = [](const std::string& s, size_t from, size_t to) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()) + from, to - from);
  };
  // Each posting's slice of a block's positions, in order.
  auto emit = [&](const std::vector<uint32_t>& docs, const std::vector<uint32_t>& freqs,
                  const std::vector<uint32_t>& positions) -> Result<void> {
    size_t at = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      std::span<const uint32_t> mine;
      if (with_positions_) {
        // Checked before the slice is formed, because frequencies that add up to more than the
        // decoded positions would make the span run past the vector.
        if (at + freqs[i] > positions.size()) {
          return std::unexpected(TorvoError::internal("posting positions shorter than frequencies"));
        }
        mine = std::span<const uint32_t>(positions.data() + at, freqs[i]);
        at += freqs[i];
      }
      // The span points into a buffer reused for the next block, so `f` must not keep it after
      // returning.
      TRY(f(docs[i], freqs[i], mine));
    }
    return {};
  };
  const size_t blocks = postings_ ? postings_->offsets.size() : 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t end = b + 1 < blocks ? postings_->offsets[b + 1] : postings_->data.size();
    d.clear();
    fr.clear();
    ps.clear();
    TRY(decompress_block(bytes(postings_->data, postings_->offsets[b], end), scratch, d, fr));
    if (with_positions_) {
      const size_t pend = b + 1 < positions_->offsets.size() ? positions_->offsets[b + 1]
                                                             : positions_->data.size();
      TRY(decode_position_stream(bytes(positions_->data, positions_->offsets[b], pend), fr,
                                 PositionStreamCodec::kPackedDelta, ps));
    }
    TRY(emit(d, fr, ps));
  }
  d.clear();
  fr.clear();
  for (const auto& [doc, freq] : block_) {
    d.push_back(doc);
    fr.push_back(freq);
  }
  ps.clear();
  if (with_positions_) {
    TRY_ASSIGN(ps, tail_positions());
  }
  // The open block goes through the same path as the flushed ones and comes last, which keeps
  // document order. An empty block emits nothing.
  return emit(d, fr, ps);
}

// Nothing is decoded into absolute positions. For the open block `out` must come in empty, because
// its final size is compared with `total`.
Result<void> PostingListBuilder::stream_values(size_t block, uint64_t total,
                                              std::vector<uint32_t>& out) const {
  // The stored values are each document's first position, then its gaps: what this list
  // stores too, so they move over as they are, without being added up and taken apart again.
  if (block < (positions_ ? positions_->offsets.size() : 0)) {
    const auto& q = *positions_;
    const size_t from = q.offsets[block];
    const size_t to = block + 1 < q.offsets.size() ? q.offsets[block + 1] : q.data.size();
    const auto bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(q.data.data()) + from, to - from);
    size_t cursor = 0;
    for (uint64_t g = 0; g < total / kBlockSize; ++g) {
      // Reading a group starts with its width byte, so at least one byte has to be left before the
      // call.
      if (cursor >= bytes.size()) {
        return std::unexpected(TorvoError::internal("posting positions shorter than frequencies"));
      }
      TRY(append_packed_group(bytes, cursor, out));
    }
    for (uint64_t i = total % kBlockSize; i > 0; --i) {
      TRY_ASSIGN(uint32_t v, read_varint(bytes, cursor));
      out.push_back(v);
    }
    // Bytes left over mean that the frequencies and the stream disagree, and the values read so
    // far could belong to the wrong documents.
    if (cursor != bytes.size()) {
      return std::unexpected(TorvoError::internal("posting positions longer than frequencies"));
    }
    return {};
  }
  // The open block: whole groups packed, the rest as they came.
  const auto bytes = std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(stream_bytes_.data()), stream_bytes_.size());
  // stream_bytes_ holds whole packed groups only, as varints are added just when a block is
  // flushed or its stream copied, so the loop can run until the bytes are used up.
  for (size_t cursor = 0; cursor < bytes.size();) {
    TRY(append_packed_group(bytes, cursor, out));
  }
  out.insert(out.end(), stream_pending_.begin(), stream_pending_.end());
  if (out.size() != total) {
    return std::unexpected(TorvoError::internal("posting positions and frequencies disagree"));
  }
  return {};
}

void PostingListBuilder::append_stream_values(std::span<const uint32_t> values) {
  while (!values.empty()) {
    // Takes only what fits the current group. With 100 values pending and 200 coming in, 28
    // complete the first group, the next 128 make a second and 44 stay pending.
    const size_t n = std::min(kBlockSize - stream_pending_.size(), values.size());
    stream_pending_.insert(stream_pending_.end(), values.begin(), values.begin() + ptrdiff_t(n));
    values = values.subspan(n);
    if (stream_pending_.size() == kBlockSize) pack_pending_group(stream_pending_, stream_bytes_);
  }
}

// Blocks of `other` are decompressed and added again one posting at a time, because this list's
// open block may be partly full and the borders then fall elsewhere. An error part way leaves the
// postings already appended in place.
Result<void> PostingListBuilder::append_list(const PostingListBuilder& other, uint32_t shift) {
  if (other.with_positions_ != with_positions_) {
    return std::unexpected(
        TorvoError::internal("cannot append a posting list with another positions setting"));
  }
  auto put = [&](std::span<const uint32_t> docs, std::span<const uint32_t> freqs,
                 std::span<const uint32_t> values) -> Result<void> {
    size_t at = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (!with_positions_) {
        add(docs[i] + shift, freqs[i]);
        continue;
      }
      if (at + freqs[i] > values.size()) {
        return std::unexpected(TorvoError::internal("posting positions shorter than frequencies"));
      }
      const size_t cap = block_.capacity();
      // The positions overload of add is not used here, because the values are already a first
      // position and gaps and would be turned into gaps a second time.
      block_.emplace_back(docs[i] + shift, freqs[i]);
      charge(static_cast<int64_t>((block_.capacity() - cap) * 8));
      const uint64_t before = stream_footprint();
      append_stream_values(values.subspan(at, freqs[i]));
      charge_stream_growth(before);
      at += freqs[i];
      ++length_;
      if (block_.size() == kBlockSize) flush_block();
    }
    if (at != values.size()) {
      return std::unexpected(TorvoError::internal("posting positions longer than frequencies"));
    }
    return {};
  };
  std::array<uint32_t, kBlockSize> scratch;
  std::vector<uint32_t> d, f, values;
  const size_t blocks = other.postings_ ? other.postings_->offsets.size() : 0;
  // The loop runs one pass beyond the flushed blocks; in that pass `other`'s open block is read,
  // and stream_values takes its open-block path for the same index.
  for (size_t b = 0; b <= blocks; ++b) {
    d.clear();
    f.clear();
    if (b < blocks) {
      const auto& p = *other.postings_;
      const size_t from = p.offsets[b];
      const size_t end = b + 1 < blocks ? p.offsets[b + 1] : p.data.size();
      TRY(decompress_block(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data.data()) + from,
                                   end - from),
          scratch, d, f));
    } else {
      for (const auto& [doc, freq] : other.block_) {
        d.push_back(doc);
        f.push_back(freq);
      }
    }
    values.clear();
    if (with_positions_) {
      uint64_t total = 0;
      // Summed in 64 bits, since the frequencies of a block can together exceed 32 bits.
      for (uint32_t x : f) total += x;
      TRY(other.stream_values(b, total, values));
    }
    TRY(put(d, f, values));
  }
  return {};
}

// The frequency serves only the error message; the chunks come from the positions alone.
Result<std::vector<std::string>> legacy_position_chunks(uint32_t frequency,
                                                        const std::vector<uint32_t>* positions) {
  if (positions == nullptr) {
    return std::unexpected(TorvoError::index(
        fmt::format("legacy position writer missing positions for frequency {}", frequency)));
  }
  return encode_legacy_positions(*positions);
}

// Appends exactly one row on success and writes block scores into this list's own bytes on the
// way. A list with positions may go into a batch without them, and its positions are then left
// out; the reverse is refused.
Result<void> PostingListBuilder::finish_into(const DocSet& docs, PostingBatchBuilder& batch) && {
  if (batch.with_positions_ && !with_positions_) {
    return std::unexpected(TorvoError::index(
        fmt::format("positions builder missing position data for posting length {}", length_)));
  }
  const auto span_of = [](const std::string& s, size_t from, size_t to) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()) + from, to - from);
  };
  const bool legacy = batch.with_positions_ && batch.version_ == FtsFormatVersion::kV1;
  const size_t blocks = postings_ ? postings_->offsets.size() : 0;
  auto block_end = [&](size_t b) {
    return b + 1 < blocks ? postings_->offsets[b + 1] : postings_->data.size();
  };
  auto position_end = [&](size_t b) {
    return b + 1 < positions_->offsets.size() ? positions_->offsets[b + 1]
                                              : positions_->data.size();
  };
  // A varint delta tail stores unsigned gaps between ids, so a falling id could not be encoded.
  // The check runs before anything is appended, so this error leaves the batch untouched.
  if (!block_.empty() && tail_codec_ == PostingTailCodec::kVarintDelta) {
    for (size_t i = 1; i < block_.size(); ++i) {
      if (block_[i].first < block_[i - 1].first) {
        return std::unexpected(TorvoError::index(
            fmt::format("doc ids must be sorted within a posting tail block, got {} after {}",
                        block_[i].first, block_[i - 1].first)));
      }
    }
  }
  const float n_docs = static_cast<float>(docs.len()), n = static_cast<float>(length_);
  const float avgdl = docs.average_length();
  // The added 1 keeps the logarithm positive even for a token found in every document. With 3
  // documents and a list length of 1 it is ln(2.5 / 1.5 + 1), about 0.981, and w is about 2.158.
  const float idf = std::log((n_docs - n + 0.5f) / (n + 0.5f) + 1.0f);
  const float w = idf * (kBm25K1 + 1.0f);
  float list_max = std::numeric_limits<float>::lowest();
  // The weight is the same for the whole list, so it is applied once after the maximum is found.
  // Continuing the numbers above, a best part of 0.625 gives a block maximum of about 1.349.
  auto block_max = [&](std::span<const uint32_t> d, std::span<const uint32_t> f) {
    float m = std::numeric_limits<float>::lowest();
    for (size_t i = 0; i < d.size(); ++i) {
      m = nan_aware_max(
          m, bm25_part(static_cast<float>(f[i]), static_cast<float>(docs.num_tokens(d[i])), avgdl));
    }
    return m * w;
  };
  // One document's positions as its chunks in the per-posting layout.
  auto legacy_doc = [&](std::span<const uint32_t> positions) {
    append_legacy_positions(positions, batch.legacy_data_, batch.legacy_item_ends_);
    // The ends vector starts with a 0, so the number of chunks so far is its size minus one.
    batch.legacy_doc_ends_.push_back(static_cast<int32_t>(batch.legacy_item_ends_.size() - 1));
  };
  auto legacy_block = [&](std::span<const uint32_t> freqs, std::span<const uint32_t> ps) {
    size_t at = 0;
    for (uint32_t freq : freqs) {
      legacy_doc(ps.subspan(at, freq));
      at += freq;
    }
  };
  std::array<uint32_t, kBlockSize> scratch;
  std::vector<uint32_t> d, f, ps;
  d.reserve(kBlockSize);
  f.reserve(kBlockSize);
  for (size_t b = 0; b < blocks; ++b) {
    d.clear();
    f.clear();
    TRY(decompress_block(span_of(postings_->data, postings_->offsets[b], block_end(b)), scratch, d,
                         f));
    const float m = block_max(d, f);
    // Overwrites the first four bytes of the block, where the zero score was put when it was
    // encoded. The length does not change, so the offsets stay valid.
    std::memcpy(postings_->data.data() + postings_->offsets[b], &m, 4);
    list_max = nan_aware_max(list_max, m);
    batch.posting_data_.append(postings_->data, postings_->offsets[b],
                               block_end(b) - postings_->offsets[b]);
    batch.posting_item_ends_.push_back(static_cast<int64_t>(batch.posting_data_.size()));
    if (legacy) {
      ps.clear();
      TRY(decode_position_stream(span_of(positions_->data, positions_->offsets[b], position_end(b)),
                                 f, PositionStreamCodec::kPackedDelta, ps));
      // legacy_block slices without checking, so the decoded positions must cover the sum of the
      // frequencies before it runs.
      if (ps.size() < size_t(std::accumulate(f.begin(), f.end(), uint64_t{0}))) {
        return std::unexpected(TorvoError::internal("posting positions shorter than frequencies"));
      }
      legacy_block(f, ps);
    }
  }
  std::string tail_stream;
  if (!block_.empty()) {
    d.clear();
    f.clear();
    for (const auto& [doc, freq] : block_) {
      d.push_back(doc);
      f.push_back(freq);
    }
    const float m = block_max(d, f);
    // The tail is encoded only now, when its maximum is known, so it needs no later overwrite.
    batch.posting_data_ += encode_tail_block(d, f, tail_codec_, m);
    batch.posting_item_ends_.push_back(static_cast<int64_t>(batch.posting_data_.size()));
    list_max = nan_aware_max(list_max, m);
    if (with_positions_) {
      tail_stream = stream_bytes_;
      for (uint32_t v : stream_pending_) write_varint(v, tail_stream);
      if (legacy) {
        ps.clear();
        TRY(decode_position_stream(span_of(tail_stream, 0, tail_stream.size()), f,
                                   PositionStreamCodec::kPackedDelta, ps));
        if (ps.size() < size_t(std::accumulate(f.begin(), f.end(), uint64_t{0}))) {
          return std::unexpected(
              TorvoError::internal("posting positions shorter than frequencies"));
        }
        legacy_block(f, ps);
      }
    }
  }
  // Row ends count blocks, not bytes. Two blocks of 300 and 120 bytes in the first row give item
  // ends 0, 300, 420 and a row end of 2. An empty list still gets its row, with no blocks and the
  // lowest float as its maximum.
  batch.posting_rows_.push_back(static_cast<int32_t>(batch.posting_item_ends_.size() - 1));
  batch.max_scores_.push_back(list_max);
  batch.lengths_.push_back(length_);
  if (batch.with_positions_) {
    if (legacy) {
      batch.legacy_rows_.push_back(static_cast<int32_t>(batch.legacy_doc_ends_.size() - 1));
    } else {
      if (positions_) {
        batch.block_offsets_.insert(batch.block_offsets_.end(), positions_->offsets.begin(),
                                    positions_->offsets.end());
        batch.stream_data_ += positions_->data;
      }
      if (!block_.empty()) {
        // Block offsets count from the start of this row's own stream, not of the batch. Flushed
        // blocks at 0 and 500 in 900 bytes of data put the tail at 900, and the row gets 0, 500,
        // 900.
        batch.block_offsets_.push_back(
            static_cast<uint32_t>(positions_ ? positions_->data.size() : 0));
        batch.stream_data_ += tail_stream;
      }
      batch.stream_ends_.push_back(static_cast<int64_t>(batch.stream_data_.size()));
      // block_offsets_ holds plain values without a leading 0, so its full size is the row's end,
      // unlike the other counts here that subtract one.
      batch.block_rows_.push_back(static_cast<int32_t>(batch.block_offsets_.size()));
    }
  }
  return {};
}

// ---- batches --------------------------------------------------------------------------------------

arrow::SchemaRef PostingBatchBuilder::schema() const {
  // The fields must stay in the order in which finish pushes its columns. The result depends only
  // on the format version and the positions setting, not on the rows gathered.
  const arrow::Field binary_item("item", arrow::DataType::large_binary(), true);
  std::vector<arrow::Field> fields = {
      arrow::Field("_posting", arrow::DataType::list(binary_item), false),
      arrow::Field("_max_score", arrow::DataType::float32(), false),
      arrow::Field("_length", arrow::DataType::uint32(), false)};
  if (with_positions_) {
    if (version_ == FtsFormatVersion::kV1) {
      fields.emplace_back("_position",
                          arrow::DataType::list(arrow::Field(
                              "item", arrow::DataType::list(binary_item), true)),
                          false);
    } else {
      fields.emplace_back("_compressed_position", arrow::DataType::large_binary(), false);
      fields.emplace_back(
          "_position_block_offset",
          arrow::DataType::list(arrow::Field("item", arrow::DataType::uint32(), true)), false);
    }
  }
  arrow::Metadata metadata;
  // Only format 2 describes its encoding in metadata. The tail codec entry is fixed, so lists
  // meant for such a batch are to be built with the varint delta tail codec.
  if (version_ == FtsFormatVersion::kV2) {
    metadata["posting_tail_codec"] = "varint_delta_v1";
    if (with_positions_) {
      metadata["positions_layout"] = "shared_stream_v2";
      metadata["positions_codec"] = "packed_delta_v1";
    }
  }
  return arrow::Schema::make(std::move(fields), std::move(metadata));
}

namespace {

// A buffer over a container's bytes, without copying them.
template <class C>
arrow::BufferRef own(C&& values) {
  // The container is moved to its final place before data() is read, because a short string keeps
  // its characters inside the object and moving it would change their address. The buffer is given
  // the owner along with the pointer, which keeps the bytes alive.
  auto owner = std::make_shared<std::decay_t<C>>(std::forward<C>(values));
  return arrow::Buffer::wrap_aligned(
      owner->data(), static_cast<int64_t>(owner->size() * sizeof(*owner->data())), owner,
      alignof(std::decay_t<decltype(*owner->data())>));
}

Result<arrow::ArrayRef> binary_of(std::vector<int64_t>&& ends, std::string&& data) {
  // The count is taken before `ends` is moved away. A fresh vector holding only the leading 0
  // gives zero items.
  const int64_t n = static_cast<int64_t>(ends.size()) - 1;
  TRY_ASSIGN(auto values, arrow::LargeBinaryArray::make(own(std::move(ends)), own(std::move(data)),
                                                        n));
  return arrow::ArrayRef(values);
}

Result<arrow::ArrayRef> list_of(arrow::Field item, std::vector<int32_t>&& offsets,
                                arrow::ArrayRef values) {
  TRY_ASSIGN(auto list, arrow::ListArray::make(std::move(item), own(std::move(offsets)),
                                               std::move(values)));
  return arrow::ArrayRef(list);
}

}  // namespace

// Nested columns are built from the inside out: bytes into binaries, binaries into lists, and for
// format 1 those into one more list per row. Buffers are moved rather than copied where own is
// used.
Result<arrow::RecordBatch> PostingBatchBuilder::finish() {
  const arrow::Field binary_item("item", arrow::DataType::large_binary(), true);
  std::vector<arrow::ArrayRef> columns;
  TRY_ASSIGN(auto blocks, binary_of(std::move(posting_item_ends_), std::move(posting_data_)));
  TRY_ASSIGN(auto postings, list_of(binary_item, std::move(posting_rows_), blocks));
  columns.push_back(postings);
  columns.push_back(arrow::Float32Array::from_values(max_scores_));
  columns.push_back(arrow::UInt32Array::from_values(lengths_));
  if (with_positions_) {
    if (version_ == FtsFormatVersion::kV1) {
      TRY_ASSIGN(auto chunks, binary_of(std::move(legacy_item_ends_), std::move(legacy_data_)));
      TRY_ASSIGN(auto per_doc, list_of(binary_item, std::move(legacy_doc_ends_), chunks));
      TRY_ASSIGN(auto outer, list_of(arrow::Field("item", per_doc->type(), true),
                                     std::move(legacy_rows_), per_doc));
      columns.push_back(outer);
    } else {
      TRY_ASSIGN(auto streams, binary_of(std::move(stream_ends_), std::move(stream_data_)));
      columns.push_back(streams);
      TRY_ASSIGN(auto offsets,
                 list_of(arrow::Field("item", arrow::DataType::uint32(), true),
                         std::move(block_rows_), arrow::UInt32Array::from_values(block_offsets_)));
      columns.push_back(offsets);
    }
  }
  auto batch = arrow::RecordBatch::make(schema(), std::move(columns));
  // The members given to own have been moved from, so they must be set up again before another
  // list can be appended.
  reset();
  return batch;
}

// The end vectors get back their single 0, on which the size minus one counts in finish_into and
// binary_of depend. block_offsets_ is simply emptied, as it holds values and not ends.
void PostingBatchBuilder::reset() {
  posting_data_.clear();
  posting_item_ends_.assign(1, 0);
  posting_rows_.assign(1, 0);
  max_scores_.clear();
  lengths_.clear();
  legacy_data_.clear();
  legacy_item_ends_.assign(1, 0);
  legacy_doc_ends_.assign(1, 0);
  legacy_rows_.assign(1, 0);
  stream_data_.clear();
  stream_ends_.assign(1, 0);
  block_offsets_.clear();
  block_rows_.assign(1, 0);
}

}  // namespace torvo::index
