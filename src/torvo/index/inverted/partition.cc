#include "torvo/index/inverted/partition.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

namespace torvo::index {

namespace {

TorvoError no_positions() {
  return TorvoError::invalid_input(
      "position is not found but required for phrase queries, try recreating the index with "
      "position");
}

// A file whose position columns are incomplete answers a phrase query as one without positions.
Result<void> has_position_columns(const IndexFileReader& reader,
                                  std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!reader.schema()->index_of(name)) return std::unexpected(no_positions());
  }
  return {};
}

}  // namespace

std::string partition_file_name(std::optional<uint64_t> partition, std::string_view kind) {
  if (!partition) return fmt::format("{}.torvo", kind);
  return fmt::format("part_{}_{}.torvo", *partition, kind);
}

// Weighed by the bytes the list holds (its blocks and their slots), as the cache's other
// entries are weighed by what they hold: a list's few fixed fields and its shared handle are
// the same for every entry and left out, and lists of every form are held as blocks here.
uint64_t CachedPostings::deep_size_within(DeepSizeContext&) const {
  uint64_t n = list.blocks.capacity() * sizeof(std::string);
  for (const auto& b : list.blocks) n += b.capacity();
  return n;
}

uint64_t CachedPositions::deep_size_within(DeepSizeContext&) const {
  return stream.capacity() + block_offsets.capacity() * 4;
}

uint64_t InvertedListReader::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t total = (max_scores_.capacity() + lengths_.capacity()) * sizeof(uint32_t);
  if (offsets_) total += offsets_->capacity() * sizeof(uint64_t);
  if (legacy_docs_ && ctx.first_visit(legacy_docs_.get())) {
    total += sizeof(LegacyDocuments) + legacy_docs_->docs.heap_size() +
             legacy_docs_->by_row.capacity() * sizeof(legacy_docs_->by_row[0]);
  }
  return total;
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
      } catch (const nlohmann::json::exception& e) {
        // Also a number past double range, which is no parse error.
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
    // A token's list runs from its offset to the next token's. Where an offset falls back, a
    // list would end before it starts, and the next would hold rows of another token: the file is
    // damaged, and searched it would answer other rows under the token or none, so it is refused.
    for (size_t t = 1; t < out->offsets_->size(); ++t) {
      if ((*out->offsets_)[t] < (*out->offsets_)[t - 1]) {
        return std::unexpected(TorvoError::index(fmt::format(
            "offsets are not ascending: entry {} ({}) after {}", t, (*out->offsets_)[t],
            (*out->offsets_)[t - 1])));
      }
    }
    if (auto scores = metadata.find("max_scores"); scores != metadata.end()) {
      out->has_max_scores_ = true;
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

uint64_t InvertedListReader::posting_len(uint32_t token) const {
  if (token >= num_tokens()) return 0;
  if (!offsets_) return lengths_[token];
  auto [first, end] = token_rows(token);
  return end > first ? end - first : 0;
}

std::optional<uint32_t> InvertedListReader::length(uint32_t token) const {
  if (offsets_) {
    if (token >= offsets_->size()) return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>(posting_len(token), UINT32_MAX));
  }
  if (token >= lengths_.size()) return std::nullopt;
  return lengths_[token];
}

std::optional<uint32_t> LegacyDocuments::doc_of(uint64_t row_id) const {
  auto it = std::upper_bound(by_row.begin(), by_row.end(), row_id,
                             [](uint64_t r, const auto& e) { return r < e.first; });
  if (it == by_row.begin() || std::prev(it)->first != row_id) return std::nullopt;
  return std::prev(it)->second;
}

Result<PlainPostingList> InvertedListReader::plain_posting_list(uint32_t token,
                                                                bool with_positions) const {
  if (!offsets_) {
    return std::unexpected(TorvoError::invalid_input("the invert file is not keyed by row id"));
  }
  if (token >= offsets_->size()) {
    return std::unexpected(TorvoError::index(fmt::format("no posting list for token {}", token)));
  }
  const auto [first, end] = token_rows(token);
  if (first > end || end > reader_->num_rows()) {
    return std::unexpected(TorvoError::index(fmt::format(
        "token {}'s rows {}..{} run past the file's {} rows", token, first, end,
        reader_->num_rows())));
  }
  const bool positions = with_positions && positions_ != PositionsKind::kNone;
  if (first == end) {
    PlainPostingList out;
    out.max_score = max_score(token);
    if (positions) out.positions.emplace();
    return out;
  }
  std::vector<std::string> columns = {"_rowid", "_frequency"};
  if (positions) columns.push_back("_position");
  TRY_ASSIGN(auto batch, reader_->read_range(first, end, columns));
  return plain_from_rows(batch, 0, batch.num_rows(), positions, token);
}

Result<PlainPostingList> InvertedListReader::plain_from_rows(const arrow::RecordBatch& batch,
                                                             int64_t first, int64_t end,
                                                             bool positions,
                                                             uint32_t token) const {
  PlainPostingList out;
  out.max_score = max_score(token);
  const auto* rows = batch.num_columns() > 1 ? batch.column(0)->try_as<arrow::UInt64Array>() : nullptr;
  const auto* freqs = batch.num_columns() > 1 ? batch.column(1)->try_as<arrow::Float32Array>() : nullptr;
  if (!rows || !freqs) {
    return std::unexpected(
        TorvoError::index("row-keyed invert file needs _rowid (UInt64) and _frequency (Float32)"));
  }
  end = std::min({end, rows->length(), freqs->length()});
  for (int64_t i = first; i < end; ++i) {
    out.row_ids.push_back(rows->value(i));
    out.frequencies.push_back(freqs->value(i));
  }
  if (positions) {
    const auto* lists =
        batch.num_columns() > 2 ? batch.column(2)->try_as<arrow::ListArray>() : nullptr;
    if (!lists || lists->length() < end) {
      return std::unexpected(TorvoError::index("row-keyed positions are not lists of Int32"));
    }
    auto& all = out.positions.emplace();
    for (int64_t i = first; i < end; ++i) {
      auto items = lists->value(i);
      const auto* ints = items->try_as<arrow::Int32Array>();
      if (!ints) return std::unexpected(TorvoError::index("row-keyed positions are not Int32"));
      auto& mine = all.emplace_back();
      for (int64_t k = 0; k < ints->length(); ++k) {
        if (ints->value(k) < 0 || (!mine.empty() && uint32_t(ints->value(k)) < mine.back())) {
          return std::unexpected(TorvoError::index(fmt::format(
              "positions of row {} in token {}'s list are negative or not ascending",
              rows->value(i), token)));
        }
        mine.push_back(static_cast<uint32_t>(ints->value(k)));
      }
    }
  }
  return out;
}

Result<std::vector<InvertedListReader::Translated>> InvertedListReader::translated(
    uint32_t token, bool with_positions) const {
  if (!legacy_docs_) {
    return std::unexpected(
        TorvoError::internal("row-keyed invert file opened without its documents"));
  }
  TRY_ASSIGN(auto plain, plain_posting_list(token, with_positions));
  return translate(std::move(plain), token);
}

Result<std::vector<InvertedListReader::Translated>> InvertedListReader::translate(
    PlainPostingList plain, uint32_t token) const {
  if (!legacy_docs_) {
    return std::unexpected(
        TorvoError::internal("row-keyed invert file opened without its documents"));
  }
  std::vector<Translated> out;
  out.reserve(plain.row_ids.size());
  for (size_t i = 0; i < plain.row_ids.size(); ++i) {
    auto doc = legacy_docs_->doc_of(plain.row_ids[i]);
    // A row the documents file does not hold means one of the two files is damaged; scoring it
    // as an empty document would rank it with a made-up length and hand on its row as found,
    // so the search is refused instead.
    if (!doc) {
      return std::unexpected(TorvoError::index(fmt::format(
          "token {}'s posting list names row {}, which the documents file does not hold", token,
          plain.row_ids[i])));
    }
    Translated t{*doc, 0, {}};
    if (plain.positions) {
      t.positions = std::move((*plain.positions)[i]);
      t.frequency = static_cast<uint32_t>(t.positions.size());
    } else {
      // Saturating: negative and not-a-number give 0.
      const float f = plain.frequencies[i];
      t.frequency = !(f > 0) ? 0u
                    : f >= 4294967295.0f ? UINT32_MAX
                                         : static_cast<uint32_t>(f);
    }
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.doc < b.doc; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].doc == out[i - 1].doc) {
      return std::unexpected(TorvoError::index(fmt::format(
          "token {}'s posting list names document {} twice", token, out[i].doc)));
    }
  }
  return out;
}

// A row-keyed list is turned into the block form: the search then walks one kind of cursor for
// every layout, and the list's score bounds come from its own rows, tighter than the estimate a
// list without stored scores would otherwise start from. A stored maximum is not taken either:
// the rows give the bound of exactly the documents the list now names (after the fragment reuse
// dropped some), which the maximum stored when the list was written may exceed.
Result<CompressedPostingList> InvertedListReader::read_legacy_postings(uint32_t token) const {
  TRY_ASSIGN(auto entries, translated(token, false));
  return compress(entries);
}

Result<CompressedPostingList> InvertedListReader::compress(
    const std::vector<Translated>& entries) const {
  if (entries.empty()) return CompressedPostingList{};
  PostingListBuilder list(false, PostingTailCodec::kFixed32);
  for (const auto& e : entries) list.add(e.doc, e.frequency);
  PostingBatchBuilder batch(false, FtsFormatVersion::kV2);
  TRY(std::move(list).finish_into(legacy_docs_->docs, batch));
  TRY_ASSIGN(auto rows, batch.finish());
  return CompressedPostingList::from_row(rows, 0, PostingTailCodec::kFixed32,
                                         PositionStreamCodec::kPackedDelta);
}

Result<CompressedPostingList> InvertedListReader::posting_list(uint32_t token,
                                                               bool with_positions) const {
  if (offsets_) {
    if (with_positions && positions_ == PositionsKind::kNone) {
      return std::unexpected(no_positions());
    }
    TRY_ASSIGN(auto list, read_legacy_postings(token));
    if (with_positions) {
      TRY_ASSIGN(auto positions, read_positions(token));
      list.position_stream = std::move(positions.stream);
      list.position_block_offsets = std::move(positions.block_offsets);
      list.positions_codec = PositionStreamCodec::kPackedDelta;
    }
    return list;
  }
  if (token >= lengths_.size()) {
    return std::unexpected(TorvoError::index(fmt::format("no posting list for token {}", token)));
  }
  std::vector<std::string> columns = {"_posting"};
  const bool shared =
      positions_ == PositionsKind::kSharedPacked || positions_ == PositionsKind::kSharedVarint;
  if (with_positions) {
    if (!shared) {
      return std::unexpected(no_positions());
    }
    TRY(has_position_columns(*reader_, {"_compressed_position", "_position_block_offset"}));
    columns.push_back("_compressed_position");
    columns.push_back("_position_block_offset");
  }
  TRY_ASSIGN(auto batch, reader_->read_range(token, uint64_t{token} + 1, columns));
  return CompressedPostingList::from_row(batch, 0, tail_,
                                         positions_ == PositionsKind::kSharedPacked
                                             ? PositionStreamCodec::kPackedDelta
                                             : PositionStreamCodec::kVarintDocDelta,
                                         stats(token));
}

// A token's list is its `_posting` row alone: its maximum score and length were read with the file.
Result<CompressedPostingList> InvertedListReader::read_postings(uint32_t token) const {
  TRY_ASSIGN(auto batch, reader_->read_range(token, uint64_t{token} + 1, {"_posting"}));
  return CompressedPostingList::from_row(batch, 0, tail_,
                                         positions_ == PositionsKind::kSharedPacked
                                             ? PositionStreamCodec::kPackedDelta
                                             : PositionStreamCodec::kVarintDocDelta,
                                         stats(token));
}

// Every layout's positions come out as the current layout's packed stream, older layouts
// re-encoded here: phrase matching, the cache's one value kind and its size accounting then know
// a single form, and the decoded positions are the same numbers whatever layout held them. The
// re-encoding is paid once per token, since what it gives is what the index cache keeps.
Result<CachedPositions> InvertedListReader::read_positions(uint32_t token) const {
  if (offsets_) {
    // Row-keyed positions, in document order, as one packed stream per block of 128 documents.
    TRY_ASSIGN(auto entries, translated(token, true));
    CachedPositions out;
    PositionStreamWriter writer(PositionStreamCodec::kPackedDelta);
    for (size_t d = 0; d < entries.size(); ++d) {
      if (d % kBlockSize == 0) {
        if (d > 0) out.stream += writer.finish();
        out.block_offsets.push_back(static_cast<uint32_t>(out.stream.size()));
      }
      writer.add_posting(entries[d].positions);
    }
    if (!entries.empty()) out.stream += writer.finish();
    return out;
  }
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
  TRY(has_position_columns(*reader_, {"_compressed_position", "_position_block_offset"}));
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
  // Asked of the cache even when the index has none, as a read of them always is: the lookup
  // counts its miss, and the refusal stores nothing.
  return cache_.get_or_insert_keyed(PositionsKey{token}, [&]() -> Result<CachedPositions> {
    if (positions_ == PositionsKind::kNone) return std::unexpected(no_positions());
    return read_positions(token);
  });
}

Result<CompressedPostingList> InvertedListReader::load_postings(uint32_t token, bool phrase,
                                                                IndexSearchMetrics* metrics) const {
  // A token past the partition's lists is refused first, naming it: read, it would be a row past
  // the file's end, whose failure names no token, and a cache entry would be kept for nothing.
  if (token >= num_tokens()) {
    return std::unexpected(TorvoError::index(fmt::format("no posting list for token {}", token)));
  }
  TRY_ASSIGN(auto cached, cache_.get_or_insert_keyed(PostingsKey{token}, [&]() -> Result<CachedPostings> {
    if (metrics) metrics->add_part_loaded();
    TRY_ASSIGN(auto list, offsets_ ? read_legacy_postings(token) : read_postings(token));
    return CachedPostings{std::move(list)};
  }));
  // A hit hands out the cached blocks themselves: they are never changed, and the share keeps
  // them alive after the entry is evicted.
  CompressedPostingList list =
      CompressedPostingList::sharing(std::shared_ptr<const CompressedPostingList>(cached, &cached->list));
  if (phrase) {
    TRY_ASSIGN(auto positions, load_positions(token));
    // The cached stream is shared, not copied: it is never changed, and the share keeps it
    // alive after the entry is evicted.
    list.shared_position_stream = std::shared_ptr<const std::string>(positions, &positions->stream);
    list.position_block_offsets = positions->block_offsets;
    if (positions_ == PositionsKind::kPerDocument || offsets_) {
      list.positions_codec = PositionStreamCodec::kPackedDelta;
    }
  }
  return list;
}

Result<void> InvertedListReader::prewarm() const {
  const uint64_t rows = reader_->num_rows();
  auto insert = [&](uint32_t token, CompressedPostingList list) {
    cache_.insert(PostingsKey{token}.key_text(),
                  std::make_shared<const CachedPostings>(CachedPostings{std::move(list)}));
  };
  if (!offsets_) {
    if (lengths_.empty()) return {};
    TRY_ASSIGN(auto batch, reader_->read_range(0, rows, {"_posting"}));
    const auto codec = positions_ == PositionsKind::kSharedPacked ? PositionStreamCodec::kPackedDelta
                                                                  : PositionStreamCodec::kVarintDocDelta;
    for (uint32_t t = 0; t < lengths_.size(); ++t) {
      // Each list copies its blocks out of the batch, which goes when the prewarm ends.
      TRY_ASSIGN(auto list, CompressedPostingList::from_row(batch, t, tail_, codec, stats(t)));
      insert(t, std::move(list));
    }
    return {};
  }
  if (!legacy_docs_) {
    return std::unexpected(
        TorvoError::internal("row-keyed invert file opened without its documents"));
  }
  std::optional<arrow::RecordBatch> batch;
  if (rows > 0) {
    TRY_ASSIGN(batch, reader_->read_range(0, rows, {"_rowid", "_frequency"}));
  }
  for (uint32_t t = 0; t < offsets_->size(); ++t) {
    const auto [first, end] = token_rows(t);
    if (first > end || end > rows) {
      return std::unexpected(TorvoError::index(fmt::format(
          "token {}'s rows {}..{} run past the file's {} rows", t, first, end, rows)));
    }
    PlainPostingList plain;
    if (first < end) {
      TRY_ASSIGN(plain, plain_from_rows(*batch, int64_t(first), int64_t(end), false, t));
    }
    TRY_ASSIGN(auto entries, translate(std::move(plain), t));
    TRY_ASSIGN(auto list, compress(entries));
    insert(t, std::move(list));
  }
  return {};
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
                                   TokenSetFormat format, PostingFileForm form) {
  size_t next = 0;
  return write_partition_files(
      store, id, std::move(tokens), docs,
      [&]() -> Result<std::optional<arrow::RecordBatch>> {
        if (next == postings.size()) return std::nullopt;
        return postings[next++];
      },
      format, form);
}

Result<void> write_partition_files(
    IndexStore& store, uint64_t id, TokenSet tokens, const DocSet& docs,
    const std::function<Result<std::optional<arrow::RecordBatch>>()>& next_batch,
    TokenSetFormat format, PostingFileForm form) {
  // The token dictionary (for the FST layout a sort and build over every token) and the
  // document table are made and written on a thread of their own while the invert file takes
  // its batches. A failed invert file may so leave the other two finished; no metadata names a
  // partition of a failed build, so they are never read.
  auto write_tokens = [&]() -> Result<void> {
    TRY_ASSIGN(auto token_batch, std::move(tokens).to_batch(format));
    TRY_ASSIGN(auto tw,
               store.new_index_file(partition_file_name(id, "tokens"), token_batch.schema()));
    TRY(tw->write_record_batch(token_batch));
    TRY(tw->finish());
    TRY_ASSIGN(auto doc_batch, docs.to_batch());
    TRY_ASSIGN(auto dw, store.new_index_file(partition_file_name(id, "docs"), doc_batch.schema()));
    TRY(dw->write_record_batch(doc_batch));
    TRY(dw->finish());
    return {};
  };
  Result<void> tokens_written;
  std::optional<std::thread> token_writer;
  try {
    token_writer.emplace([&] { tokens_written = write_tokens(); });
  } catch (const std::system_error&) {
    // No thread to be had: the dictionary first, on this one.
    tokens_written = write_tokens();
    TRY(tokens_written);
  }
  auto invert_written = [&]() -> Result<void> {
    TRY_ASSIGN(auto first, next_batch());
    if (!first) {
      PostingBatchBuilder empty(form.with_positions, form.version);
      TRY_ASSIGN(first, empty.finish());
    }
    TRY_ASSIGN(auto pw, store.new_index_file(partition_file_name(id, "invert"), first->schema()));
    for (std::optional<arrow::RecordBatch> b = std::move(first); b;) {
      TRY(pw->write_record_batch(*b));
      b.reset();
      TRY_ASSIGN(b, next_batch());
    }
    TRY(pw->finish());
    return {};
  }();
  if (token_writer) token_writer->join();
  TRY(invert_written);
  TRY(tokens_written);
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

Result<InvertedPartition> load_legacy_partition(
    const IndexStoreRef& store, const std::shared_ptr<const FragReuseIndex>& frag_reuse,
    const TorvoCache& cache) {
  InvertedPartition p;
  TRY_ASSIGN(auto tokens, load_legacy_tokens(*store));
  p.tokens = std::move(tokens.second);
  TRY_ASSIGN(auto docs_reader, store->open_index_file(partition_file_name(std::nullopt, "docs")));
  TRY_ASSIGN(auto docs_batch, docs_reader->read_range(0, docs_reader->num_rows()));
  auto documents = std::make_shared<LegacyDocuments>();
  std::vector<uint32_t> file_rows;
  TRY_ASSIGN(documents->docs, DocSet::from_row_keyed_batch(docs_batch, frag_reuse, file_rows));
  // The stored row ids (before any fragment reuse): the posting lists name these.
  const auto* rows = docs_batch.column(*docs_batch.schema()->index_of("_rowid"))
                         ->try_as<arrow::UInt64Array>();
  for (uint32_t doc = 0; doc < file_rows.size(); ++doc) {
    documents->by_row.emplace_back(rows->value(file_rows[doc]), doc);
  }
  std::stable_sort(documents->by_row.begin(), documents->by_row.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  p.docs = documents->docs;
  TRY_ASSIGN(auto invert, store->open_index_file(partition_file_name(std::nullopt, "invert")));
  // Keyed under the index directory, as every kind's cached parts are (BTreeIndex::load says
  // why); there is only one partition, so no partition key is added.
  TorvoCache prefixed = cache;
  if (auto* torvo_store = dynamic_cast<TorvoIndexStore*>(store.get())) {
    prefixed = cache.with_key_prefix(torvo_store->index_dir());
  }
  TRY_ASSIGN(p.postings, InvertedListReader::try_new(std::move(invert), prefixed));
  // Posting lists keyed by document are refused in this layout: its documents are numbered here
  // in row-id order, which the document ids of such lists need not follow, so they would name
  // the wrong rows.
  if (!p.postings->legacy()) {
    return std::unexpected(TorvoError::index(
        "the single-partition layout's invert file must be keyed by row id (no _posting)"));
  }
  p.postings->set_legacy_documents(std::move(documents));
  return p;
}

}  // namespace torvo::index
