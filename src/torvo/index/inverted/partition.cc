#include "torvo/index/inverted/partition.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace torvo::index {

std::string partition_file_name(std::optional<uint64_t> partition, std::string_view kind) {
  if (!partition) return fmt::format("{}.torvo", kind);
  return fmt::format("part_{}_{}.torvo", *partition, kind);
}

uint64_t CachedPostings::deep_size_within(DeepSizeContext&) const {
  uint64_t n = list.blocks.capacity() * sizeof(std::string);
  for (const auto& b : list.blocks) n += b.capacity();
  return n;
}

uint64_t CachedPositions::deep_size_within(DeepSizeContext&) const {
  return stream.capacity() + block_offsets.capacity() * 4;
}

Result<std::shared_ptr<InvertedListReader>> InvertedListReader::try_new(
    std::shared_ptr<const IndexFileReader> reader, const TorvoCache& cache) {
  auto out = std::make_shared<InvertedListReader>();
  out->cache_ = WeakTorvoCache::from_cache(cache);
  const auto& schema = *reader->schema();
  const auto& metadata = schema.metadata();
  if (schema.index_of("_compressed_position")) {
    TRY_ASSIGN(auto codec, positions_codec_from_metadata(metadata));
    out->positions_ = codec == PositionStreamCodec::kPackedDelta ? PositionsKind::kSharedPacked
                                                                 : PositionsKind::kSharedVarint;
  } else if (schema.index_of("_position")) {
    out->positions_ = PositionsKind::kPerDocument;
  }
  TRY_ASSIGN(out->tail_, tail_codec_from_metadata(metadata));
  if (!schema.index_of("_posting")) {
    auto offsets = metadata.find("offsets");
    if (offsets == metadata.end()) {
      return std::unexpected(TorvoError::index("offsets not found in metadata"));
    }
    auto parse = [](const std::string& text) -> Result<nlohmann::json> {
      try {
        return nlohmann::json::parse(text);
      } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(TorvoError::from_json(e.what(), 0, 0));
      }
    };
    TRY_ASSIGN(auto o, parse(offsets->second));
    if (!o.is_array()) return std::unexpected(TorvoError::from_json("offsets must be an array", 0, 0));
    out->offsets_.emplace();
    for (const auto& v : o) {
      if (!v.is_number_unsigned()) {
        return std::unexpected(TorvoError::from_json("offsets must be unsigned integers", 0, 0));
      }
      out->offsets_->push_back(v.get<uint64_t>());
    }
    if (auto scores = metadata.find("max_scores"); scores != metadata.end()) {
      TRY_ASSIGN(auto s, parse(scores->second));
      if (!s.is_array()) {
        return std::unexpected(TorvoError::from_json("max_scores must be an array", 0, 0));
      }
      for (const auto& v : s) {
        if (!v.is_number()) {
          return std::unexpected(TorvoError::from_json("max_scores must be numbers", 0, 0));
        }
        out->max_scores_.push_back(v.get<float>());
      }
    }
  } else {
    TRY_ASSIGN(auto batch, reader->read_range(0, reader->num_rows(), {"_max_score", "_length"}));
    const auto* scores = batch.column(0)->try_as<arrow::Float32Array>();
    const auto* lengths = batch.column(1)->try_as<arrow::UInt32Array>();
    if (!scores || !lengths) {
      return std::unexpected(TorvoError::index("invert file statistics of the wrong type"));
    }
    for (int64_t i = 0; i < scores->length(); ++i) out->max_scores_.push_back(scores->value(i));
    for (int64_t i = 0; i < lengths->length(); ++i) out->lengths_.push_back(lengths->value(i));
  }
  out->reader_ = std::move(reader);
  return out;
}

uint64_t InvertedListReader::num_tokens() const {
  return offsets_ ? offsets_->size() : lengths_.size();
}

std::pair<uint64_t, uint64_t> InvertedListReader::token_rows(uint32_t token) const {
  if (!offsets_) return {token, uint64_t{token} + 1};
  const uint64_t first = (*offsets_)[token];
  const uint64_t end = token + 1 < offsets_->size() ? (*offsets_)[token + 1] : reader_->num_rows();
  return {first, end};
}

std::optional<float> InvertedListReader::max_score(uint32_t token) const {
  if (token >= max_scores_.size()) return std::nullopt;
  return max_scores_[token];
}

std::optional<uint32_t> InvertedListReader::length(uint32_t token) const {
  if (token >= lengths_.size()) return std::nullopt;
  return lengths_[token];
}

Result<CompressedPostingList> InvertedListReader::posting_list(uint32_t token,
                                                               bool with_positions) const {
  if (offsets_) {
    return std::unexpected(
        TorvoError::not_supported("compressed posting lists of a legacy invert file"));
  }
  if (token >= lengths_.size()) {
    return std::unexpected(TorvoError::index(fmt::format("no posting list for token {}", token)));
  }
  std::vector<std::string> columns = {"_posting", "_max_score", "_length"};
  const bool shared =
      positions_ == PositionsKind::kSharedPacked || positions_ == PositionsKind::kSharedVarint;
  if (with_positions) {
    if (!shared) {
      return std::unexpected(TorvoError::invalid_input(
          "position is not found but required for phrase queries, try recreating the index "
          "with position"));
    }
    columns.push_back("_compressed_position");
    columns.push_back("_position_block_offset");
  }
  TRY_ASSIGN(auto batch, reader_->read_range(token, uint64_t{token} + 1, columns));
  return CompressedPostingList::from_row(
      batch, 0, tail_,
      positions_ == PositionsKind::kSharedPacked ? PositionStreamCodec::kPackedDelta
                                                 : PositionStreamCodec::kVarintDocDelta);
}

Result<CompressedPostingList> InvertedListReader::read_postings(uint32_t token) const {
  TRY_ASSIGN(auto batch,
             reader_->read_range(token, uint64_t{token} + 1, {"_posting", "_max_score", "_length"}));
  return CompressedPostingList::from_row(
      batch, 0, tail_,
      positions_ == PositionsKind::kSharedPacked ? PositionStreamCodec::kPackedDelta
                                                 : PositionStreamCodec::kVarintDocDelta);
}

Result<CachedPositions> InvertedListReader::read_positions(uint32_t token) const {
  if (positions_ == PositionsKind::kPerDocument) {
    // Per-document chunks, re-encoded as one packed stream per block of 128 documents.
    TRY_ASSIGN(auto batch, reader_->read_range(token, uint64_t{token} + 1, {"_position"}));
    const auto* outer = batch.column(0)->try_as<arrow::ListArray>();
    if (!outer || batch.num_rows() != 1) {
      return std::unexpected(TorvoError::index("invert file position column of the wrong type"));
    }
    auto docs = outer->value(0);
    const auto* per_doc = docs->try_as<arrow::ListArray>();
    if (!per_doc) return std::unexpected(TorvoError::index("document positions are not lists"));
    CachedPositions out;
    PositionStreamWriter writer(PositionStreamCodec::kPackedDelta);
    for (int64_t d = 0; d < per_doc->length(); ++d) {
      if (d % int64_t(kBlockSize) == 0) {
        if (d > 0) out.stream += writer.finish();
        out.block_offsets.push_back(static_cast<uint32_t>(out.stream.size()));
      }
      auto chunks = per_doc->value(d);
      const auto* bin = chunks->try_as<arrow::LargeBinaryArray>();
      if (!bin) return std::unexpected(TorvoError::index("position chunks are not LargeBinary"));
      std::vector<std::string_view> items;
      for (int64_t k = 0; k < bin->length(); ++k) items.push_back(bin->value(k));
      TRY_ASSIGN(auto ps, decompress_legacy_positions(items));
      writer.add_posting(ps);
    }
    out.stream += writer.finish();
    return out;
  }
  TRY_ASSIGN(auto batch, reader_->read_range(token, uint64_t{token} + 1,
                                             {"_compressed_position", "_position_block_offset"}));
  const auto* s = batch.column(0)->try_as<arrow::LargeBinaryArray>();
  const auto* o = batch.column(1)->try_as<arrow::ListArray>();
  if (!s || !o || batch.num_rows() != 1) {
    return std::unexpected(TorvoError::index("invert file position columns of the wrong type"));
  }
  CachedPositions out;
  out.stream = std::string(s->value(0));
  auto offsets = o->value(0);
  const auto* u = offsets->try_as<arrow::UInt32Array>();
  if (!u) return std::unexpected(TorvoError::index("position block offsets are not UInt32"));
  for (int64_t i = 0; i < u->length(); ++i) out.block_offsets.push_back(u->value(i));
  return out;
}

Result<std::shared_ptr<const CachedPositions>> InvertedListReader::load_positions(
    uint32_t token) const {
  if (positions_ == PositionsKind::kNone) {
    return std::unexpected(TorvoError::invalid_input(
        "position is not found but required for phrase queries, try recreating the index with "
        "position"));
  }
  return cache_.get_or_insert_keyed(PositionsKey{token}, [&] { return read_positions(token); });
}

Result<CompressedPostingList> InvertedListReader::load_postings(uint32_t token, bool phrase,
                                                                IndexSearchMetrics* metrics) const {
  if (offsets_) {
    return std::unexpected(
        TorvoError::not_supported("compressed posting lists of a legacy invert file"));
  }
  if (token >= lengths_.size()) {
    return std::unexpected(TorvoError::index(fmt::format("no posting list for token {}", token)));
  }
  TRY_ASSIGN(auto cached, cache_.get_or_insert_keyed(PostingsKey{token}, [&]() -> Result<CachedPostings> {
    if (metrics) metrics->add_part_loaded();
    TRY_ASSIGN(auto list, read_postings(token));
    return CachedPostings{std::move(list)};
  }));
  CompressedPostingList list = cached->list;
  if (phrase) {
    TRY_ASSIGN(auto positions, load_positions(token));
    list.shared_position_stream = std::shared_ptr<const std::string>(positions, &positions->stream);
    list.position_block_offsets = positions->block_offsets;
    if (positions_ == PositionsKind::kPerDocument) {
      list.positions_codec = PositionStreamCodec::kPackedDelta;
    }
  }
  return list;
}

Result<InvertedPartition> InvertedPartition::load(
    const IndexStoreRef& store, uint64_t id, TokenSetFormat format,
    const std::shared_ptr<const FragReuseIndex>& frag_reuse, const TorvoCache& cache) {
  InvertedPartition p;
  TRY_ASSIGN(auto tokens_reader, store->open_index_file(partition_file_name(id, "tokens")));
  TRY_ASSIGN(p.tokens, TokenSet::load(*tokens_reader, format));
  TRY_ASSIGN(auto invert, store->open_index_file(partition_file_name(id, "invert")));
  TorvoCache prefixed = cache;
  if (auto* torvo_store = dynamic_cast<TorvoIndexStore*>(store.get())) {
    prefixed = cache.with_key_prefix(torvo_store->index_dir());
  }
  prefixed = prefixed.with_key_prefix(fmt::format("part-{}", id));
  TRY_ASSIGN(p.postings, InvertedListReader::try_new(std::move(invert), prefixed));
  TRY_ASSIGN(auto docs_reader, store->open_index_file(partition_file_name(id, "docs")));
  TRY_ASSIGN(p.docs, DocSet::load(*docs_reader, false, frag_reuse));
  return p;
}

Result<void> write_partition_files(IndexStore& store, uint64_t id, TokenSet tokens,
                                   const DocSet& docs,
                                   const std::vector<arrow::RecordBatch>& postings,
                                   TokenSetFormat format) {
  size_t next = 0;
  return write_partition_files(
      store, id, std::move(tokens), docs,
      [&]() -> Result<std::optional<arrow::RecordBatch>> {
        if (next == postings.size()) return std::nullopt;
        return postings[next++];
      },
      format);
}

Result<void> write_partition_files(
    IndexStore& store, uint64_t id, TokenSet tokens, const DocSet& docs,
    const std::function<Result<std::optional<arrow::RecordBatch>>()>& next_batch,
    TokenSetFormat format) {
  TRY_ASSIGN(auto token_batch, std::move(tokens).to_batch(format));
  TRY_ASSIGN(auto tw, store.new_index_file(partition_file_name(id, "tokens"), token_batch.schema()));
  TRY(tw->write_record_batch(token_batch));
  TRY(tw->finish());
  TRY_ASSIGN(auto first, next_batch());
  if (!first) {
    PostingBatchBuilder empty(false, FtsFormatVersion::kV1);
    TRY_ASSIGN(first, empty.finish());
  }
  TRY_ASSIGN(auto pw, store.new_index_file(partition_file_name(id, "invert"), first->schema()));
  for (std::optional<arrow::RecordBatch> b = std::move(first); b;) {
    TRY(pw->write_record_batch(*b));
    b.reset();
    TRY_ASSIGN(b, next_batch());
  }
  TRY(pw->finish());
  TRY_ASSIGN(auto doc_batch, docs.to_batch());
  TRY_ASSIGN(auto dw, store.new_index_file(partition_file_name(id, "docs"), doc_batch.schema()));
  TRY(dw->write_record_batch(doc_batch));
  TRY(dw->finish());
  return {};
}

Result<std::pair<InvertedIndexParams, TokenSet>> load_legacy_tokens(IndexStore& store) {
  TRY_ASSIGN(auto reader, store.open_index_file(partition_file_name(std::nullopt, "tokens")));
  InvertedIndexParams params;
  const auto& metadata = reader->schema()->metadata();
  if (auto it = metadata.find("tokenizer"); it != metadata.end()) {
    TRY_ASSIGN(params, InvertedIndexParams::from_json(it->second));
  }
  TRY_ASSIGN(auto tokens, TokenSet::load(*reader, TokenSetFormat::kArrow));
  return std::pair{std::move(params), std::move(tokens)};
}

Result<std::shared_ptr<InvertedListReader>> load_legacy_postings(IndexStore& store) {
  TRY_ASSIGN(auto reader, store.open_index_file(partition_file_name(std::nullopt, "invert")));
  return InvertedListReader::try_new(std::move(reader));
}

Result<DocSet> load_legacy_docs(IndexStore& store,
                                const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  TRY_ASSIGN(auto reader, store.open_index_file(partition_file_name(std::nullopt, "docs")));
  return DocSet::load(*reader, true, frag_reuse);
}

}  // namespace torvo::index
