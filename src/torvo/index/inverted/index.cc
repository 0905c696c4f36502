#include "torvo/index/inverted/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <queue>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/arrow/array.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/json_reader.h"
#include "torvo/core/json_text.h"
#include "torvo/index/inverted/document_input.h"
#include "torvo/index/inverted/tokens_contains.h"

namespace torvo::index {

namespace {

// The ids of `partitions`, strictly: an array of unsigned 64-bit integers and nothing after it;
// anything else fails with the JSON reader's message and where it stopped.
Result<std::vector<uint64_t>> parse_partitions(const std::string& text) {
  json::JsonReader r(text);
  std::vector<uint64_t> out;
  TRY(r.read_sequence("a sequence", [&](size_t) -> Result<void> {
    TRY_ASSIGN(uint64_t id, r.unsigned_value(std::numeric_limits<uint64_t>::max(), "u64"));
    out.push_back(id);
    return {};
  }));
  TRY(r.expect_end());
  return out;
}

// Row ids that moved: the new id, or nullopt for a removed row.
std::optional<uint64_t> moved(const RowAddrMapping& mapping, uint64_t row) {
  if (row == DocSet::kRemovedRow) return std::nullopt;
  auto it = mapping.find(row);
  if (it == mapping.end()) return row;
  return it->second;
}

// Rewrites partition `p` into `dest` under the same id: rows through `mapping`, removed rows
// out of every list, tokens no document holds any more out of the dictionary. Positions are
// written when the partition's own posting file has them, whatever the index's parameters say.
Result<void> rewrite_partition(const InvertedIndex::Partition& p, const RowAddrMapping& mapping,
                               TokenSetFormat format, FtsFormatVersion version, IndexStore& dest) {
  const bool with_position = p.part.postings->positions_kind() != PositionsKind::kNone;
  const DocSet& docs = p.part.docs;
  // Deleted documents are dropped while each list is rebuilt from its cursor, not by a removal
  // pass over built lists: kept documents take consecutive ids in their old order, so a
  // posting's new id is its old one less the deleted documents before it.
  std::vector<int64_t> new_doc(docs.len(), -1);
  PartitionBuilder out(p.id, with_position, format, version);
  for (uint32_t d = 0; d < docs.len(); ++d) {
    auto row = moved(mapping, docs.row_id(d));
    if (!row) continue;
    new_doc[d] = out.add_doc_entry(*row, docs.num_tokens(d));
  }
  // The rewritten dictionary holds only the tokens that keep a posting, renumbered in their old
  // order; its next id and total length are counted afresh from those tokens rather than carried
  // over, so they describe the dictionary that is written.
  std::vector<std::pair<std::string, uint32_t>> tokens;
  if (const auto* map = p.part.tokens.fst_map()) {
    auto listed = map->for_each([&](std::string_view key, uint64_t value) {
      tokens.emplace_back(std::string(key), static_cast<uint32_t>(value));
      return true;
    });
    if (!listed) return std::unexpected(TorvoError::index(listed.error()));
  } else if (const auto* hash = p.part.tokens.hash_map()) {
    for (const auto& [k, v] : *hash) tokens.emplace_back(k, v);
  }
  std::sort(tokens.begin(), tokens.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [text, id] : tokens) {
    TRY_ASSIGN(auto list, p.part.postings->load_postings(id, with_position, nullptr));
    PostingCursor c(std::move(list));
    std::optional<uint32_t> new_id;
    while (true) {
      TRY_ASSIGN(uint64_t d, c.doc());
      if (d == PostingCursor::kExhausted) break;
      if (d >= new_doc.size()) {
        return std::unexpected(TorvoError::index(
            fmt::format("posting of document {} beyond the partition's {} documents", d,
                        new_doc.size())));
      }
      if (new_doc[d] >= 0) {
        TRY_ASSIGN(uint32_t f, c.frequency());
        std::vector<uint32_t> ps;
        if (with_position) {
          TRY_ASSIGN(ps, c.positions());
        }
        if (!new_id) {
          TRY_ASSIGN(new_id, out.token_id(text));
        }
        TRY(out.add_posting(*new_id, static_cast<uint32_t>(new_doc[d]), f, ps));
      }
      TRY(c.seek(d + 1));
    }
  }
  return std::move(out).write(dest);
}

// The posting format of partitions an update or remap writes: the index's own, read from its
// first partition; the current one for an index without partitions or in the single-partition
// layout, which is rewritten whole.
Result<FtsFormatVersion> rewrite_format_version(const InvertedIndex& index) {
  if (index.legacy() || index.partitions().empty()) return fts_format_version();
  return index.partitions().front()->part.postings->tail_codec() == PostingTailCodec::kVarintDelta
             ? FtsFormatVersion::kV2
             : FtsFormatVersion::kV1;
}

Result<void> copy_partition(IndexStore& src, uint64_t id, IndexStore& dest) {
  for (const char* kind : {"tokens", "invert", "docs"}) {
    TRY(src.copy_index_file(partition_file_name(id, kind), dest));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<InvertedIndex>> InvertedIndex::load(
    IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse,
    const TorvoCache& cache) {
  auto index = std::make_shared<InvertedIndex>();
  index->store_ = store;
  TRY_ASSIGN(auto files, store->list_files_with_sizes());
  const bool has_metadata = std::any_of(files.begin(), files.end(),
                                        [](const auto& f) { return f.path == "metadata.torvo"; });
  if (has_metadata) {
    // A metadata file that is there but does not open is a damaged index, reported as such:
    // read as the older single-partition layout it would fail on files that were never written.
    TRY_ASSIGN(auto reader, store->open_index_file("metadata.torvo"));
    const auto& metadata = reader->schema()->metadata();
    auto get = [&](std::string_view key) -> Result<std::string> {
      auto it = metadata.find(key);
      if (it == metadata.end()) {
        return std::unexpected(TorvoError::index(fmt::format("{} not found in metadata", key)));
      }
      return it->second;
    };
    TRY_ASSIGN(auto params_text, get("params"));
    TRY_ASSIGN(index->params_, InvertedIndexParams::from_json(params_text));
    TRY_ASSIGN(auto ids_text, get("partitions"));
    TRY_ASSIGN(auto ids, parse_partitions(ids_text));
    if (auto it = metadata.find("token_set_format"); it != metadata.end()) {
      TRY_ASSIGN(index->token_set_format_, parse_token_set_format(it->second));
    } else {
      index->token_set_format_ = TokenSetFormat::kArrow;
    }
    // Row 0 of `deleted_fragments`; a file without rows or without the column deletes nothing.
    const auto column = reader->schema()->index_of("deleted_fragments");
    if (reader->num_rows() > 0 && column) {
      TRY_ASSIGN(auto batch, reader->read_range(0, 1));
      const auto* bin = batch.column(static_cast<int>(*column))->try_as<arrow::BinaryArray>();
      if (bin == nullptr || bin->length() < 1) {
        return std::unexpected(TorvoError::internal("Expected option to have value"));
      }
      const auto bytes = bin->value(0);
      try {
        index->deleted_fragments_ = RoaringBitmap::readSafe(bytes.data(), bytes.size());
      } catch (const std::exception& e) {
        return std::unexpected(TorvoError::io(
            std::string("deleted_fragments is not a valid bitmap: ") + e.what()));
      }
    }
    // Partitions load one after another, in the listed order, not several at once: each load
    // opens three small files (its posting lists are read later, through the cache), so the
    // open of an index is bounded by those few reads, and the partitions keep the order the
    // writer listed them in whatever the timing. The first failure fails the load as it would.
    for (uint64_t id : ids) {
      TRY_ASSIGN(auto part,
                 InvertedPartition::load(store, id, index->token_set_format_, frag_reuse, cache));
      index->partitions_.push_back(
          std::make_shared<const Partition>(Partition{id, std::move(part)}));
    }
  } else {
    index->legacy_ = true;
    index->token_set_format_ = TokenSetFormat::kArrow;
    // The row-keyed layout's three files are read one after another (the tokens file twice:
    // for the parameters here, for the tokens within the partition load); a failure of any
    // is the load's error whatever the order.
    TRY_ASSIGN(auto tokens, load_legacy_tokens(*store));
    index->params_ = std::move(tokens.first);
    TRY_ASSIGN(auto part, load_legacy_partition(store, frag_reuse, cache));
    // The parameters of this layout may claim positions its invert file does not have.
    if (part.postings->positions_kind() == PositionsKind::kNone) {
      index->params_.with_position = false;
    }
    index->partitions_.push_back(std::make_shared<const Partition>(Partition{0, std::move(part)}));
  }
  TRY_ASSIGN(index->tokenizer_, index->params_.build_tokenizer());
  return index;
}

Result<std::vector<QueryToken>> InvertedIndex::query_tokens(std::string_view text) const {
  auto tokenizer = tokenizer_->clone();
  return analyze_query(*tokenizer, text);
}

Result<Bm25Hits> InvertedIndex::bm25_search(std::string_view text, const FtsSearchParams& params,
                                            Operator op, std::shared_ptr<const RowAddrMask> mask,
                                            IndexSearchMetrics* metrics) const {
  TRY_ASSIGN(auto tokens, query_tokens(text));
  return bm25_search(tokens, params, op, std::move(mask), metrics);
}

Result<Bm25Hits> InvertedIndex::bm25_search(const std::vector<QueryToken>& tokens,
                                            const FtsSearchParams& params, Operator op,
                                            std::shared_ptr<const RowAddrMask> mask,
                                            IndexSearchMetrics* metrics) const {
  Bm25Hits hits;
  const uint64_t limit = params.limit.value_or(UINT64_MAX);
  if (limit == 0 || tokens.empty()) return hits;
  const bool is_or = op == Operator::kOr;
  const bool json = tokenizer_->is_json();
  // Row-keyed lists are translated into document ids when they load.
  const bool plain = false;

  // Index-wide statistics. Every partition ranks and prunes with them, so that the index's
  // best rows are each partition's best rows.
  uint64_t n_docs = 0, total_tokens = 0;
  for (const auto& p : partitions_) {
    n_docs += p->part.docs.len();
    total_tokens += p->part.docs.total_tokens();
  }
  const float avgdl =
      n_docs == 0 ? 1.0f : static_cast<float>(total_tokens) / static_cast<float>(n_docs);
  // Reads only the loaded partitions: the tasks call it at the same time.
  auto index_idf = [this, n_docs](const std::string& t) {
    uint64_t n = 0;
    for (const auto& p : partitions_) {
      if (auto id = p->part.tokens.get(t)) n += p->part.postings->length(*id).value_or(0);
    }
    if (n == 0) return 0.0f;
    const float nf = static_cast<float>(n), nd = static_cast<float>(n_docs);
    return std::log((nd - nf + 0.5f) / (nf + 0.5f) + 1.0f);
  };

  // One task per partition on the CPU pool.
  std::vector<CpuTask<PartitionHits>> tasks;
  tasks.reserve(partitions_.size());
  for (const auto& p : partitions_) {
    tasks.push_back(spawn_cpu([p, &tokens, &params, is_or, json, mask, plain, metrics, avgdl,
                               &index_idf]() -> Result<PartitionHits> {
      TRY_ASSIGN(auto cursors, prepare_cursors(p->part, tokens, params, is_or, json, metrics));
      PartitionHits out;
      if (cursors.empty()) return out;
      use_index_statistics(cursors, p->part.docs, avgdl, index_idf);
      out.tokens.resize(cursors.size());
      for (const auto& c : cursors) out.tokens[c.position] = c.text;
      TRY_ASSIGN(out.candidates, search_partition(p->part.docs, params, is_or, mask.get(),
                                                  std::move(cursors), plain, metrics, avgdl));
      return out;
    }));
  }
  std::unordered_map<std::string, float> idf_cache;
  auto idf = [&](const std::string& t) {
    if (auto it = idf_cache.find(t); it != idf_cache.end()) return it->second;
    const float w = index_idf(t);
    idf_cache.emplace(t, w);
    return w;
  };
  // The best score of each row (a row two partitions hold comes back once): callers key their
  // results by row id, and a row answered twice would stand twice in the result batch.
  std::unordered_map<uint64_t, float> best;
  // Every task is awaited before any error is returned: they borrow the tokens and params.
  std::vector<Result<PartitionHits>> finished;
  finished.reserve(tasks.size());
  for (auto& task : tasks) finished.push_back(task.get());
  for (auto& result : finished) {
    TRY_ASSIGN(auto part, std::move(result));
    if (part.candidates.empty()) continue;
    std::vector<float> weights;
    for (const auto& t : part.tokens) weights.push_back(idf(t));
    // A row's terms are summed in the order of their texts, not of the partition's cursors: the
    // partitions a build cuts differ from build to build, and so would the last bits of a sum.
    std::vector<uint32_t> rank(part.tokens.size());
    {
      std::vector<uint32_t> by_text(part.tokens.size());
      std::iota(by_text.begin(), by_text.end(), 0u);
      std::sort(by_text.begin(), by_text.end(),
                [&](uint32_t a, uint32_t b) { return part.tokens[a] < part.tokens[b]; });
      for (uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
    }
    for (auto& c : part.candidates) {
      const float lb = static_cast<float>(c.doc_length) * kBm25B;
      float score = 0;
      std::sort(c.freqs.begin(), c.freqs.end(),
                [&](const auto& a, const auto& b) { return rank[a.first] < rank[b.first]; });
      for (const auto& [pos, f] : c.freqs) {
        const float ff = static_cast<float>(f);
        score += (ff * (kBm25K1 + 1.0f)) / ((lb / avgdl + (1.0f - kBm25B)) * kBm25K1 + ff) *
                 weights[pos];
      }
      auto [it, inserted] = best.emplace(c.row_id, score);
      if (!inserted && score > it->second) it->second = score;
    }
  }
  // The best `limit` by score, equal scores by row id: of rows tied at the cut, those with the
  // lowest ids survive, whichever partition returned them and in whatever order the partitions
  // were taken, where a heap admitting only a greater score would keep the ones offered first.
  // Collecting every row first is also what lets a row two partitions answer keep its best
  // score; the candidates are in memory already.
  std::vector<std::pair<float, uint64_t>> all;
  all.reserve(best.size());
  for (const auto& [row, score] : best) all.emplace_back(score, row);
  auto order = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  if (all.size() > limit) {
    std::partial_sort(all.begin(), all.begin() + int64_t(limit), all.end(), order);
    all.resize(limit);
  } else {
    std::sort(all.begin(), all.end(), order);
  }
  for (const auto& [score, row] : all) {
    hits.row_ids.push_back(row);
    hits.scores.push_back(score);
  }
  return hits;
}

Result<SearchResult> InvertedIndex::search(const ScalarQuery& query, IndexSearchMetrics*) {
  const auto* contains = dynamic_cast<const TokensContains*>(&query);
  if (contains == nullptr) {
    return std::unexpected(
        TorvoError::invalid_input("a full-text index answers only token-containment queries"));
  }
  FtsSearchParams params;
  TRY_ASSIGN(auto hits, bm25_search(contains->text(), params, Operator::kAnd, nullptr));
  SearchResult result;
  result.kind = SearchResult::Kind::kAtMost;
  for (uint64_t row : hits.row_ids) result.rows.selected.insert(row);
  return result;
}

uint64_t InvertedIndex::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t total = partitions_.capacity() * sizeof(partitions_[0]);
  for (const auto& partition : partitions_) {
    if (!partition || !ctx.first_visit(partition.get())) continue;
    const InvertedPartition& part = partition->part;
    total += sizeof(Partition) + part.docs.heap_size() + part.tokens.heap_size() +
             shared_part_size(part.postings.get(), ctx);
  }
  return total + shared_part_size(store_.get(), ctx);
}

Result<std::string> InvertedIndex::statistics() {
  nlohmann::json j;
  uint64_t docs = 0, tokens = 0;
  for (const auto& p : partitions_) {
    docs += p->part.docs.len();
    tokens += p->part.tokens.size();
  }
  j["num_docs"] = docs;
  j["num_tokens"] = tokens;
  j["params"] = params_.to_json_value();
  return display_json_text(j);
}

Result<void> InvertedIndex::prewarm() {
  if (partitions_.empty()) return {};
  // At most the store's I/O parallelism of partitions at once, each read whole in one request.
  TRY_ASSIGN(uint64_t parallelism, store_->io_parallelism());
  const size_t workers = std::clamp<size_t>(parallelism, 1, partitions_.size());
  // After a failure no partition starts; the ones being read run to their end, since a read
  // of a whole file in progress cannot be abandoned part way. The error returned is the first
  // one met, whichever worker met it.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;  // guards first_error
  std::optional<TorvoError> first_error;
  std::vector<CpuTask<void>> tasks;
  for (size_t w = 0; w < workers; ++w) {
    tasks.push_back(spawn_cpu([&]() -> Result<void> {
      for (size_t i = next++; i < partitions_.size() && !failed; i = next++) {
        if (auto done = partitions_[i]->part.postings->prewarm(); !done) {
          std::lock_guard lock(error_mu);
          if (!first_error) first_error = std::move(done).error();
          failed = true;
          return {};
        }
      }
      return {};
    }));
  }
  // Every task is awaited before returning: they borrow the counters.
  for (auto& task : tasks) {
    auto done = task.get();
    if (!done && !first_error) first_error = done.error();
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

// Answered rather than refused: the commit path recomputes the coverage of every entry whose
// recorded bitmap it does not trust (one written before 0.8.15, or entries of one name that
// overlap), and a refusal would fail that commit. The doc sets' row ids tell it plainly.
Result<RoaringBitmap> InvertedIndex::calculate_included_frags() {
  RoaringBitmap frags;
  for (const auto& p : partitions_) {
    for (uint64_t row : p->part.docs.row_ids()) {
      if (row != DocSet::kRemovedRow) frags.add(static_cast<uint32_t>(row >> 32));
    }
  }
  return frags;
}

uint32_t InvertedIndex::index_version() const {
  if (token_set_format_ == TokenSetFormat::kArrow) return 0;
  if (partitions_.empty()) {
    auto v = fts_format_version();
    return v && *v == FtsFormatVersion::kV2 ? 2 : 1;
  }
  return partitions_.front()->part.postings->tail_codec() == PostingTailCodec::kVarintDelta ? 2 : 1;
}

Result<void> InvertedIndex::update(BatchStream& new_data, IndexStore& dest,
                                   const RetainedRowFilter*) {
  // The old-data filter is not consulted: rows of fragments that left the table are blocked by
  // the deletion mask of every search, and marking a fragment deleted here would also hide any
  // of its rows indexed afresh by this update.
  //
  // New partitions take the index's own posting format: the metadata names one codec for the
  // whole index, and a reader that only knows the older format must not meet newer partitions
  // in an index that claims its version.
  TRY_ASSIGN(auto version, rewrite_format_version(*this));
  std::vector<uint64_t> existing;
  for (const auto& p : partitions_) existing.push_back(p->id);
  // An index stored without a tokenizer kind (an older one) gets it from the new documents'
  // column, as a build does, and records it with the update.
  InvertedIndexParams params = params_;
  TRY(settle_tokenizer_kind(params, *new_data.schema()));
  InvertedIndexBuilder builder(params, existing, token_set_format_, version);
  builder.deleted_fragments = deleted_fragments_;
  builder.worker_memory_limit_bytes = update_worker_memory_limit_bytes;
  builder.progress = update_progress;
  TRY(builder.tokenize_documents(dest, new_data));
  TRY(builder.copy_partitions([&](uint64_t id) -> Result<void> {
    if (legacy_) {
      // The single-partition layout's documents stay: its partition is written out in the
      // current form as partition 0, next to the new rows' partitions, under a partitioned index.
      // So even this layout asks no old rows of the table for an update.
      return rewrite_partition(*partitions_.front(), RowAddrMapping{}, token_set_format_, version,
                               dest);
    }
    return copy_partition(*store_, id, dest);
  }));
  return builder.write_index_metadata(dest, builder.all_partitions());
}

Result<void> InvertedIndex::remap(const RowAddrMapping& mapping, IndexStore& dest) {
  // A single-partition index is rewritten as partition 0 of a partitioned one.
  TRY_ASSIGN(auto version, rewrite_format_version(*this));
  // Each partition is rewritten from the one this loaded index holds, not loaded again from the
  // store: the index keeps its partitions' dictionaries and documents in memory for as long as
  // it is open, and a second load of each would read those files again and hold a second copy.
  // Beside them, the rewrite holds one partition's new lists at a time; posting lists are read
  // one by one through the index's cache.
  std::vector<uint64_t> ids;
  for (const auto& p : partitions_) {
    TRY(rewrite_partition(*p, mapping, token_set_format_, version, dest));
    ids.push_back(p->id);
  }
  // The partitions keep the index's order.
  InvertedIndexBuilder builder(params_, ids, token_set_format_, version);
  builder.deleted_fragments = deleted_fragments_;
  return builder.write_index_metadata(dest, ids);
}

Result<ScalarIndexParams> InvertedIndex::parameters() const {
  return ScalarIndexParams{"inverted", params_.reported_json().dump()};
}

Result<InvertedIndexParams> parse_creation_params(std::string_view text) {
  nlohmann::json given = nlohmann::json::object();
  if (!text.empty()) {
    // Keys the parameters do not know are dropped unread, whatever they hold. Text that is no
    // JSON (or a known number past double range) fails as the parameters' own reader reports it.
    const auto known = InvertedIndexParams::known_members(text);
    if (!known) return InvertedIndexParams::from_json(text);
    try {
      given = nlohmann::json::parse(*known);
    } catch (const nlohmann::json::exception&) {
      return InvertedIndexParams::from_json(text);
    }
  }
  if (!given.is_object()) return InvertedIndexParams::from_json(text);
  nlohmann::json merged = InvertedIndexParams{}.to_creation_json();
  for (const auto& [k, v] : given.items()) merged[k] = v;
  auto params = InvertedIndexParams::from_json(merged.dump());
  if (params) return params;
  // The merged text is made here, its members in another order: a failure in it would name a
  // line and column, and perhaps a member, the caller never wrote. The caller's own text, read
  // alone, fails at its first faulty member, placed where the caller wrote it; only a member it
  // leaves out, which the defaults supply, is no fault of it.
  auto own = InvertedIndexParams::from_json(text);
  if (!own) {
    const TorvoError& e = own.error();
    const std::string why = e.boxed() ? e.boxed()->to_string() : e.message();
    if (why.find("missing field `") == std::string::npos) return own;
  }
  return params;
}

Result<IndexBuildResult> build_inverted_index(BatchStream& data, IndexStore& store,
                                              const InvertedIndexParams& params,
                                              std::shared_ptr<IndexBuildProgress> progress) {
  TRY(train_inverted_index(data, store, params, std::move(progress)));
  TRY_ASSIGN(auto details, params.to_details());
  TRY_ASSIGN(auto version, fts_format_version());
  IndexBuildResult result;
  result.index_details = {std::string(kInvertedIndexDetailsUrl), details.encode()};
  result.index_version = version == FtsFormatVersion::kV2 ? 2 : 1;
  TRY_ASSIGN(result.files, store.list_files_with_sizes());
  return result;
}

namespace {

struct InvertedTrainRequest final : TrainingRequest {
  InvertedIndexParams params;
};

// The column types an inverted index takes: text, lists of text, and large binary (JSON).
Result<void> check_indexable_column(const arrow::Field& field) {
  const auto& type = field.type();
  const auto text = [](arrow::TypeId id) {
    return id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8;
  };
  const auto id = type.id();
  if (text(id) || id == arrow::TypeId::kLargeBinary) return {};
  if ((id == arrow::TypeId::kList || id == arrow::TypeId::kLargeList) &&
      text(type.value_type().id())) {
    return {};
  }
  return std::unexpected(TorvoError::invalid_input(
      "A inverted index can only be created on a Utf8 or LargeUtf8 field/list or LargeBinary "
      "field. Column has type " +
      type.to_string()));
}

class InvertedIndexPlugin final : public ScalarIndexPlugin {
 public:
  std::string debug_name() const override { return "InvertedIndexPlugin"; }
  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string& params, const arrow::Field& field) const override {
    TRY(check_indexable_column(field));
    // Index creation hands over the caller's text as given, so the defaults are filled in here,
    // a JSON column gets the JSON tokenizer, and the tokenizer is built once so that a setting
    // it refuses fails before any row is read.
    auto request = std::make_unique<InvertedTrainRequest>();
    TRY_ASSIGN(request->params, parse_creation_params(params));
    if (!request->params.torvo_tokenizer) {
      TRY_ASSIGN(bool json, json_column_kind(field));
      request->params.torvo_tokenizer = json ? "json" : "text";
    }
    TRY(request->params.build_tokenizer());
    return std::unique_ptr<TrainingRequest>(std::move(request));
  }
  Result<IndexBuildResult> train(BatchStream& data, IndexStore& store,
                                 const TrainingRequest& request,
                                 const std::optional<std::vector<uint32_t>>&,
                                 const std::shared_ptr<IndexBuildProgress>& progress) const override {
    // A training over chosen fragments writes a whole index of their rows, with partition ids
    // from 0 and one metadata file: no partition-id mask of the first fragment, whose per-
    // partition metadata files only a merge of such trainings would read, and nothing here
    // merges them.
    const auto* r = dynamic_cast<const InvertedTrainRequest*>(&request);
    if (r == nullptr) {
      return std::unexpected(TorvoError::invalid_input(
          "must provide training request created by new_training_request"));
    }
    return build_inverted_index(data, store, r->params, progress);
  }
  std::string_view name() const override { return "Inverted"; }
  bool is_exact() const override { return false; }
  // Indexes written in either posting format (index version 1 or 2) open here.
  uint32_t version() const override { return 2; }
  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails& details) const override {
    std::optional<InvertedIndexParams> params;
    if (auto d = InvertedIndexDetails::from_any(details.type_url, details.value)) {
      if (auto p = InvertedIndexParams::from_details(*d)) params = std::move(*p);
    }
    return std::make_shared<FtsQueryParser>(index_name, std::move(params));
  }
  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails&,
                                    const TorvoCache& cache) const override {
    TRY_ASSIGN(auto index, InvertedIndex::load(std::move(store), nullptr, cache));
    return ScalarIndexRef(std::move(index));
  }
  Result<std::string> details_json(const IndexDetails& details) const override {
    TRY_ASSIGN(auto j, inverted_details_as_json(details.type_url, details.value));
    // A description of the stored record, whatever bytes its texts hold.
    return display_json_text(j);
  }
};

}  // namespace

ScalarIndexPluginRef make_inverted_index_plugin() {
  return std::make_shared<InvertedIndexPlugin>();
}

}  // namespace torvo::index
