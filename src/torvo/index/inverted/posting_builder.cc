#include "torvo/index/inverted/posting_builder.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/arrow/buffer.h"

namespace torvo::index {

namespace {

constexpr uint32_t kContainerSize = 48;

float nan_aware_max(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

float bm25_part(float f, float dl, float avgdl) {
  return f / ((dl * kBm25B / avgdl + (1.0f - kBm25B)) * kBm25K1 + f);
}

}  // namespace

void PostingListBuilder::charge(int64_t delta) {
  if (delta >= (int64_t{1} << 32) || delta <= -(int64_t{1} << 32)) {
    std::abort();  // posting list memory size delta overflowed u32
  }
  const int64_t next = int64_t{memory_size_} + delta;
  if (next > UINT32_MAX || next < 0) std::abort();  // posting list memory size over/underflow
  memory_size_ = static_cast<uint32_t>(next);
}

uint64_t PostingListBuilder::stream_footprint() const {
  return stream_bytes_.capacity() + stream_pending_.capacity() * 4;
}

void PostingListBuilder::push_position(uint32_t value) {
  const uint64_t before = stream_footprint();
  stream_pending_.push_back(value);
  if (stream_pending_.size() == kBlockSize) {
    std::span<const uint32_t, kBlockSize> group(stream_pending_.data(), kBlockSize);
    const uint8_t w = group_width(group);
    stream_bytes_.push_back(static_cast<char>(w));
    pack_group(group, w, stream_bytes_);
    stream_pending_.clear();
  }
  const int64_t delta = static_cast<int64_t>(stream_footprint()) - static_cast<int64_t>(before);
  charge(delta);
  stream_charged_ += delta;
}

void PostingListBuilder::add(uint32_t doc, uint32_t frequency) {
  const size_t cap = block_.capacity();
  block_.emplace_back(doc, frequency);
  charge(static_cast<int64_t>((block_.capacity() - cap) * 8));
  ++length_;
  if (block_.size() == kBlockSize) flush_block();
}

Result<void> PostingListBuilder::add(uint32_t doc, std::span<const uint32_t> positions) {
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
  for (size_t i = 0; i < positions.size(); ++i) {
    push_position(i == 0 ? positions[0] : positions[i] - positions[i - 1]);
  }
  ++length_;
  if (block_.size() == kBlockSize) flush_block();
  return {};
}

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
  if (!with_positions_ || !open_doc_) return {};
  if (*open_doc_ != doc) {
    return std::unexpected(TorvoError::index(fmt::format(
        "attempted to finish doc {} while doc {} is still open", doc, *open_doc_)));
  }
  const size_t cap = block_.capacity();
  block_.emplace_back(doc, open_frequency_);
  charge(static_cast<int64_t>((block_.capacity() - cap) * 8));
  open_doc_.reset();
  open_frequency_ = 0;
  last_position_.reset();
  if (block_.size() == kBlockSize) flush_block();
  return {};
}

void PostingListBuilder::flush_block() {
  if (!postings_) {
    postings_.emplace();
    charge(kContainerSize);
  }
  const uint64_t before = postings_->footprint();
  std::array<uint32_t, kBlockSize> docs, freqs;
  for (size_t i = 0; i < kBlockSize; ++i) std::tie(docs[i], freqs[i]) = block_[i];
  postings_->offsets.push_back(static_cast<uint32_t>(postings_->data.size()));
  postings_->data += encode_full_block(docs, freqs, 0.0f);
  charge(static_cast<int64_t>(postings_->footprint()) - static_cast<int64_t>(before));
  if (with_positions_) {
    std::string stream = std::exchange(stream_bytes_, {});
    for (uint32_t v : stream_pending_) write_varint(v, stream);
    stream_pending_ = {};
    if (!positions_) {
      positions_.emplace();
      charge(kContainerSize);
    }
    const uint64_t pos_before = positions_->footprint();
    positions_->offsets.push_back(static_cast<uint32_t>(positions_->data.size()));
    positions_->data += stream;
    charge(-stream_charged_);
    stream_charged_ = 0;
    charge(static_cast<int64_t>(positions_->footprint()) - static_cast<int64_t>(pos_before));
  }
  block_.clear();
}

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
        if (at + freqs[i] > positions.size()) {
          return std::unexpected(TorvoError::internal("posting positions shorter than frequencies"));
        }
        mine = std::span<const uint32_t>(positions.data() + at, freqs[i]);
        at += freqs[i];
      }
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
  return emit(d, fr, ps);
}

Result<std::vector<std::string>> legacy_position_chunks(uint32_t frequency,
                                                        const std::vector<uint32_t>* positions) {
  if (positions == nullptr) {
    return std::unexpected(TorvoError::index(
        fmt::format("legacy position writer missing positions for frequency {}", frequency)));
  }
  return encode_legacy_positions(*positions);
}

Result<void> PostingListBuilder::finish_into(const DocSet& docs, PostingBatchBuilder& batch) && {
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
  // Per-document positions for the per-posting layout.
  std::vector<std::vector<std::string>> legacy_rows;
  std::array<uint32_t, kBlockSize> scratch;
  if (legacy && with_positions_) {
    for (size_t b = 0; b < blocks; ++b) {
      std::vector<uint32_t> d, f, ps;
      TRY(decompress_block(span_of(postings_->data, postings_->offsets[b], block_end(b)), scratch,
                           d, f));
      TRY(decode_position_stream(span_of(positions_->data, positions_->offsets[b], position_end(b)),
                                 f, PositionStreamCodec::kPackedDelta, ps));
      size_t at = 0;
      for (uint32_t freq : f) {
        std::vector<uint32_t> mine(ps.begin() + int64_t(at), ps.begin() + int64_t(at + freq));
        at += freq;
        TRY_ASSIGN(auto chunks, legacy_position_chunks(freq, &mine));
        legacy_rows.push_back(std::move(chunks));
      }
    }
    TRY_ASSIGN(auto tail, tail_positions());
    size_t at = 0;
    for (const auto& [_, freq] : block_) {
      std::vector<uint32_t> mine(tail.begin() + int64_t(at), tail.begin() + int64_t(at + freq));
      at += freq;
      TRY_ASSIGN(auto chunks, legacy_position_chunks(freq, &mine));
      legacy_rows.push_back(std::move(chunks));
    }
  }
  const float n_docs = static_cast<float>(docs.len()), n = static_cast<float>(length_);
  const float avgdl = docs.average_length();
  const float idf = std::log((n_docs - n + 0.5f) / (n + 0.5f) + 1.0f);
  const float w = idf * (kBm25K1 + 1.0f);
  float list_max = std::numeric_limits<float>::lowest();
  auto block_max = [&](std::span<const uint32_t> d, std::span<const uint32_t> f) {
    float m = std::numeric_limits<float>::lowest();
    for (size_t i = 0; i < d.size(); ++i) {
      m = nan_aware_max(
          m, bm25_part(static_cast<float>(f[i]), static_cast<float>(docs.num_tokens(d[i])), avgdl));
    }
    return m * w;
  };
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<uint32_t> d, f;
    TRY(decompress_block(span_of(postings_->data, postings_->offsets[b], block_end(b)), scratch, d,
                         f));
    const float m = block_max(d, f);
    std::memcpy(postings_->data.data() + postings_->offsets[b], &m, 4);
    list_max = nan_aware_max(list_max, m);
  }
  std::vector<std::string> items;
  for (size_t b = 0; b < blocks; ++b) {
    items.push_back(postings_->data.substr(postings_->offsets[b], block_end(b) - postings_->offsets[b]));
  }
  std::vector<uint32_t> stream_offsets;
  std::string stream;
  if (positions_) {
    stream_offsets = positions_->offsets;
    stream = positions_->data;
  }
  if (!block_.empty()) {
    std::vector<uint32_t> d, f;
    for (const auto& [doc, freq] : block_) {
      if (tail_codec_ == PostingTailCodec::kVarintDelta && !d.empty() && doc < d.back()) {
        return std::unexpected(TorvoError::index(fmt::format(
            "doc ids must be sorted within a posting tail block, got {} after {}", doc, d.back())));
      }
      d.push_back(doc);
      f.push_back(freq);
    }
    const float m = block_max(d, f);
    items.push_back(encode_tail_block(d, f, tail_codec_, m));
    list_max = nan_aware_max(list_max, m);
    if (with_positions_) {
      std::string tail = stream_bytes_;
      for (uint32_t v : stream_pending_) write_varint(v, tail);
      stream_offsets.push_back(static_cast<uint32_t>(stream.size()));
      stream += tail;
    }
  }
  batch.postings_.push_back(std::move(items));
  batch.max_scores_.push_back(list_max);
  batch.lengths_.push_back(length_);
  if (batch.with_positions_) {
    if (!with_positions_) {
      return std::unexpected(TorvoError::index(
          fmt::format("positions builder missing position data for posting length {}", length_)));
    }
    if (legacy) {
      batch.legacy_positions_.push_back(std::move(legacy_rows));
    } else {
      batch.streams_.push_back(std::move(stream));
      batch.stream_offsets_.push_back(std::move(stream_offsets));
    }
  }
  return {};
}

// ---- batches --------------------------------------------------------------------------------------

arrow::SchemaRef PostingBatchBuilder::schema() const {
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

template <class T>
std::vector<int32_t> offsets_of(const std::vector<std::vector<T>>& lists) {
  std::vector<int32_t> offsets = {0};
  for (const auto& l : lists) offsets.push_back(offsets.back() + static_cast<int32_t>(l.size()));
  return offsets;
}

Result<arrow::ArrayRef> list_of_binary(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  TRY_ASSIGN(auto list, arrow::ListArray::make(
                            arrow::Field("item", arrow::DataType::large_binary(), true),
                            arrow::Buffer::from_vector(offsets_of(rows)),
                            arrow::LargeBinaryArray::from_values(flat)));
  return arrow::ArrayRef(list);
}

}  // namespace

Result<arrow::RecordBatch> PostingBatchBuilder::finish() {
  std::vector<arrow::ArrayRef> columns;
  TRY_ASSIGN(auto postings, list_of_binary(postings_));
  columns.push_back(postings);
  columns.push_back(arrow::Float32Array::from_values(max_scores_));
  columns.push_back(arrow::UInt32Array::from_values(lengths_));
  if (with_positions_) {
    if (version_ == FtsFormatVersion::kV1) {
      std::vector<std::vector<std::string>> per_doc;
      std::vector<int32_t> offsets = {0};
      for (const auto& row : legacy_positions_) {
        per_doc.insert(per_doc.end(), row.begin(), row.end());
        offsets.push_back(offsets.back() + static_cast<int32_t>(row.size()));
      }
      TRY_ASSIGN(auto inner, list_of_binary(per_doc));
      TRY_ASSIGN(auto outer,
                 arrow::ListArray::make(arrow::Field("item", inner->type(), true),
                                        arrow::Buffer::from_vector(offsets), inner));
      columns.push_back(outer);
    } else {
      columns.push_back(arrow::LargeBinaryArray::from_values(streams_));
      std::vector<uint32_t> flat;
      for (const auto& o : stream_offsets_) flat.insert(flat.end(), o.begin(), o.end());
      TRY_ASSIGN(auto offsets, arrow::ListArray::make(
                                   arrow::Field("item", arrow::DataType::uint32(), true),
                                   arrow::Buffer::from_vector(offsets_of(stream_offsets_)),
                                   arrow::UInt32Array::from_values(flat)));
      columns.push_back(offsets);
    }
  }
  auto batch = arrow::RecordBatch::make(schema(), std::move(columns));
  postings_.clear();
  max_scores_.clear();
  lengths_.clear();
  legacy_positions_.clear();
  streams_.clear();
  stream_offsets_.clear();
  return batch;
}

}  // namespace torvo::index
