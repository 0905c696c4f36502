#include "torvo/index/inverted/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/arrow/array.h"
#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/inverted/document_input.h"
#include "torvo/index/inverted/partition.h"
#include "torvo/index/inverted/posting_cursor.h"
#include "torvo/index/settings.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Posting lists are encoded in chunks side by side on the CPU pool and the chunks are cut by the
// lists' sizes, so no fixed rows-per-batch or queue-length setting is read: a chunk holds at most
// this many lists, and encoded chunks wait for the file writer only as compressed batches.
constexpr uint64_t kPostingBatchRows = 4096;
// Rows of one slice of an input batch handed to a worker.
constexpr int64_t kDispatchRows = 512;
// Document bytes of one slice past its first row.
constexpr int64_t kDispatchBytes = 256 * 1024;

// A bounded queue of batches shared by the driver (one sender) and the workers.
class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity, size_t receivers)
      : capacity_(capacity), receivers_(receivers) {}

  // False when no receiver is left.
  bool send(arrow::RecordBatch batch) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || receivers_ == 0; });
    if (receivers_ == 0) return false;
    items_.push_back(std::move(batch));
    not_empty_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  std::optional<arrow::RecordBatch> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    auto b = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return b;
  }
  void receiver_gone() {
    std::lock_guard lock(mu_);
    --receivers_;
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<arrow::RecordBatch> items_;
  size_t capacity_;
  size_t receivers_;
  bool closed_ = false;
};

// Progress reports of several workers, one at a time. The reporter is the caller's, and nothing
// asks it to take calls from several threads at once (a plain counter, or a callback into an
// interpreter); a report comes once per batch a worker takes, so the lock is never contended
// for long.
class SerialProgress {
 public:
  explicit SerialProgress(std::shared_ptr<IndexBuildProgress> p) : p_(std::move(p)) {}
  Result<void> report(std::string_view stage, uint64_t n) {
    std::lock_guard lock(mu_);
    return p_->stage_progress(stage, n);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<IndexBuildProgress> p_;
};

struct WorkerShared {
  std::unique_ptr<TorvoTokenizer> tokenizer;
  std::shared_ptr<IndexStore> store;
  // New partition ids count up from `first_id`; `ids_taken` counts those handed out.
  uint64_t first_id;
  std::atomic<uint64_t>* ids_taken;
  std::atomic<uint64_t>* rows_tokenized;
  SerialProgress* progress;
  uint64_t memory_limit;
  bool with_position;
  TokenSetFormat token_set_format;
  FtsFormatVersion version;
  std::optional<uint64_t> id_mask;
};

struct WorkerResult {
  std::vector<uint64_t> written;
  std::optional<PartitionBuilder> tail;
};

class IndexWorker {
 public:
  explicit IndexWorker(WorkerShared s)
      : s_(std::move(s)),
        current_(take_id(), s_.with_position, s_.token_set_format, s_.version) {}

  Result<void> process(const arrow::RecordBatch& batch) {
    const auto& schema = *batch.schema();
    const int text_col = 0;
    auto row_index = schema.index_of(kRowIdColumn);
    if (!row_index) return std::unexpected(TorvoError::internal("document batch without _rowid"));
    const auto* rows = batch.column(static_cast<int>(*row_index))->try_as<arrow::UInt64Array>();
    if (rows == nullptr) return std::unexpected(TorvoError::internal("_rowid must be UInt64"));
    const auto& col = *batch.column(text_col);
    const auto* utf8 = col.try_as<arrow::StringArray>();
    const auto* large = col.try_as<arrow::LargeStringArray>();
    if (utf8 == nullptr && large == nullptr) {
      return std::unexpected(TorvoError::internal("document column must be Utf8 or LargeUtf8"));
    }
    const int64_t n = std::min(col.length(), rows->length());
    for (int64_t i = 0; i < n; ++i) {
      auto text = utf8 ? utf8->get(i) : large->get(i);
      if (!text) continue;
      TRY(add(rows->value(i), *text));
    }
    const uint64_t total =
        s_.rows_tokenized->fetch_add(uint64_t(batch.num_rows())) + uint64_t(batch.num_rows());
    TRY(s_.progress->report("tokenize_docs", total));
    return {};
  }

  Result<WorkerResult> finish() && {
    if (current_.docs().len() > 0) TRY(check_current_id());
    WorkerResult r;
    r.written = std::move(written_);
    // A partition of documents without a token is handed back too: they are documents of the
    // index, counted in every score's document count and average length, and which worker ends
    // up holding only such documents is a matter of timing.
    if (current_.docs().len() > 0) r.tail.emplace(std::move(current_));
    return r;
  }

 private:
  // The next partition id, or none once the ids past the stored ones run out (a stored id near
  // 2^64): counting on would wrap to the ids of partitions already there.
  std::optional<uint64_t> allocate_id() {
    const uint64_t k = s_.ids_taken->fetch_add(1);
    if (k > UINT64_MAX - s_.first_id) return std::nullopt;
    uint64_t id = s_.first_id + k;
    if (s_.id_mask) id |= *s_.id_mask;
    return id;
  }
  // For the partition being filled: an id, or a mark that it has none (refused when written).
  uint64_t take_id() {
    const std::optional<uint64_t> id = allocate_id();
    current_has_id_ = id.has_value();
    return id.value_or(0);
  }
  Result<void> check_current_id() const {
    if (current_has_id_) return {};
    return std::unexpected(TorvoError::invalid_input(fmt::format(
        "no partition id is left for a new partition after the stored ids (counting from {})",
        s_.first_id)));
  }

  Result<void> add(uint64_t row_id, std::string_view text) {
    TRY(s_.tokenizer->document_token_views(text, tokens_));
    const uint32_t d = static_cast<uint32_t>(current_.docs().len());
    TRY_ASSIGN(int64_t delta, current_.add_document(row_id, tokens_.tokens));
    memory_size_ = uint64_t(std::max<int64_t>(0, int64_t(memory_size_) + delta));
    const uint64_t c = current_.docs().len();
    if (c == 1 && memory_size_ > s_.memory_limit) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("single document row_id={} exceeds worker memory limit: {} > {} bytes",
                      row_id, memory_size_, s_.memory_limit)));
    }
    if (c == UINT32_MAX || (d > 0 && memory_size_ >= s_.memory_limit)) TRY(flush());
    return {};
  }

  Result<void> flush() {
    if (current_.tokens().size() == 0) return {};
    // The token buffer belongs to the partition and leaves with it, so nothing stays charged.
    TRY(check_current_id());
    memory_size_ = 0;
    PartitionBuilder full(take_id(), s_.with_position, s_.token_set_format, s_.version);
    std::swap(full, current_);
    const uint64_t id = full.id();
    auto written = std::move(full).write(*s_.store);
    if (!written) {
      return std::unexpected(TorvoError::execution(
          fmt::format("failed to write finalized partition {}: {}", id, written.error().to_string())));
    }
    written_.push_back(id);
    return {};
  }

  WorkerShared s_;
  bool current_has_id_ = true;  // set by take_id() for `current_`, so initialised before it
  // The tokens of the document at hand; their storage serves every document of the worker.
  DocumentTokens tokens_;
  PartitionBuilder current_;
  std::vector<uint64_t> written_;
  uint64_t memory_size_ = 0;
};

std::string partitions_json(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

std::vector<int64_t> dispatch_slice_ends(const arrow::RecordBatch& batch, int64_t max_rows,
                                         int64_t max_bytes) {
  const arrow::Array* text = batch.num_columns() == 0 ? nullptr : batch.column(0).get();
  const auto* utf8 = text ? text->try_as<arrow::StringArray>() : nullptr;
  const auto* large = text ? text->try_as<arrow::LargeStringArray>() : nullptr;
  // Where row i's text starts; without a text column every row counts as empty.
  auto start = [&](int64_t i) -> int64_t {
    if (utf8) return utf8->value_offset(i);
    if (large) return large->value_offset(i);
    return 0;
  };
  std::vector<int64_t> ends;
  const int64_t rows = batch.num_rows();
  for (int64_t first = 0; first < rows;) {
    int64_t end = first + 1;
    while (end < rows && end - first < max_rows && start(end + 1) - start(first) <= max_bytes) {
      ++end;
    }
    ends.push_back(end);
    first = end;
  }
  return ends;
}

// Both are read at every build rather than once per process, so that a process can change them
// between builds; a malformed value fails every build that reads it, never falling back.
Result<uint64_t> fts_num_shards() {
  TRY_ASSIGN(size_t cpus, cpu_thread_count());
  TRY_ASSIGN(size_t reserved, io_core_reservation());
  const std::string fallback = std::to_string(std::max<size_t>(1, (cpus + reserved) / 2));
  return parse_unsigned_setting(std::getenv("TORVO_FTS_NUM_SHARDS"), fallback,
                                "TORVO_FTS_NUM_SHARDS");
}

Result<uint64_t> fts_partition_size_mb() {
  return parse_unsigned_setting(std::getenv("TORVO_FTS_PARTITION_SIZE"), "2048",
                                "TORVO_FTS_PARTITION_SIZE");
}

// ---- the in-memory partition ----------------------------------------------------------------------

PartitionBuilder::PartitionBuilder(uint64_t id, bool with_position,
                                   TokenSetFormat token_set_format, FtsFormatVersion version)
    : id_(id), with_position_(with_position), token_set_format_(token_set_format),
      version_(version) {}

PostingListBuilder& PartitionBuilder::list(uint32_t token) {
  while (lists_.size() <= token) {
    lists_.emplace_back(with_position_, version_ == FtsFormatVersion::kV2
                                            ? PostingTailCodec::kVarintDelta
                                            : PostingTailCodec::kFixed32);
  }
  return lists_[token];
}

Result<int64_t> PartitionBuilder::add_document(uint64_t row_id,
                                               std::span<const tokenize::TokenView> tokens) {
  const uint32_t d = static_cast<uint32_t>(docs_.len());
  const int64_t dict_before = int64_t(tokens_.memory_estimate());
  const size_t lists_before = lists_.size();
  int64_t lists_delta = 0;
  token_buffer_.clear();
  // The dictionary's slots are random reads: each token's is loaded a few tokens ahead of its
  // lookup, and each list a few tokens ahead of its use.
  constexpr size_t kAhead = 8;
  const size_t count = tokens.size();
  token_hashes_.resize(count);
  for (size_t i = 0; i < count; ++i) token_hashes_[i] = TokenTable::hash_of(tokens[i].text);
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) tokens_.prefetch(token_hashes_[i + kAhead]);
    TRY_ASSIGN(token_hashes_[i], tokens_.add(tokens[i].text, token_hashes_[i]));
  }
  if (tokens_.size() > 0) list(static_cast<uint32_t>(tokens_.size() - 1));
  for (size_t i = 0; i < count; ++i) {
    const auto& t = tokens[i];
    const auto id = static_cast<uint32_t>(token_hashes_[i]);
    if (i + kAhead < count) __builtin_prefetch(&lists_[token_hashes_[i + kAhead]]);
    if (with_position_) {
      auto& l = list(id);
      const int64_t before = l.memory_size();
      TRY_ASSIGN(bool opened, l.add_position(d, static_cast<uint32_t>(t.position)));
      lists_delta += int64_t(l.memory_size()) - before;
      if (opened) token_buffer_.push_back(id);
    } else {
      token_buffer_.push_back(id);
    }
  }
  const uint32_t n = static_cast<uint32_t>(tokens.size());
  docs_.append(row_id, n);
  if (with_position_) {
    for (uint32_t id : token_buffer_) {
      auto& l = lists_[id];
      const int64_t before = l.memory_size();
      TRY(l.finish_doc(d));
      lists_delta += int64_t(l.memory_size()) - before;
    }
  } else {
    std::sort(token_buffer_.begin(), token_buffer_.end());
    for (size_t i = 0; i < token_buffer_.size();) {
      size_t j = i;
      while (j < token_buffer_.size() && token_buffer_[j] == token_buffer_[i]) ++j;
      auto& l = list(token_buffer_[i]);
      const int64_t before = l.memory_size();
      l.add(d, static_cast<uint32_t>(j - i));
      lists_delta += int64_t(l.memory_size()) - before;
      i = j;
    }
  }
  // Every token has its list once the document is complete.
  if (tokens_.size() > 0) list(static_cast<uint32_t>(tokens_.size() - 1));
  const int64_t dict_delta = int64_t(tokens_.memory_estimate()) - dict_before;
  const int64_t slots = int64_t(lists_.size() - lists_before) * 128;
  // The document is charged by what it holds (its row id and token count, 12 bytes), and list
  // slots by their number, not by reserved capacity: the estimate then rises smoothly instead of
  // jumping when a vector doubles, so where a partition is cut does not hinge on growth steps.
  return dict_delta + slots + lists_delta + 12;
}

Result<void> PartitionBuilder::add_postings(uint32_t doc, std::string_view token,
                                            uint32_t frequency,
                                            std::span<const uint32_t> positions) {
  TRY_ASSIGN(const uint32_t id, token_id(token));
  return add_posting(id, doc, frequency, positions);
}

Result<uint32_t> PartitionBuilder::token_id(std::string_view token) {
  return token_id(token, TokenTable::hash_of(token));
}

Result<uint32_t> PartitionBuilder::token_id(std::string_view token, uint64_t hash) {
  TRY_ASSIGN(const uint32_t id, tokens_.add(token, hash));
  list(id);
  return id;
}

Result<void> PartitionBuilder::add_posting(uint32_t token, uint32_t doc, uint32_t frequency,
                                           std::span<const uint32_t> positions) {
  auto& l = lists_[token];
  if (with_position_) return l.add(doc, positions);
  l.add(doc, frequency);
  return {};
}

struct PartitionBuilder::PendingPostings {
  // The later tails, the first document id of each in the merged partition, and per merged
  // token the (tail, token) pairs whose lists follow its own, in tail order.
  std::vector<PartitionBuilder> tails;
  std::vector<uint32_t> offsets;
  std::vector<std::pair<uint32_t, uint32_t>> sources;
  std::vector<uint32_t> source_begin;  // token -> its first entry of `sources`
  std::span<const std::pair<uint32_t, uint32_t>> of(uint32_t token) const {
    if (size_t(token) + 1 >= source_begin.size()) return {};
    return {sources.data() + source_begin[token], sources.data() + source_begin[token + 1]};
  }
};

Result<void> PartitionBuilder::take_pending(uint32_t token,
                                            std::vector<PostingListBuilder>& replaced) {
  if (!pending_) return {};
  const auto sources = pending_->of(token);
  if (sources.empty()) return {};
  PostingListBuilder grown = lists_[token];
  replaced.push_back(std::exchange(lists_[token], std::move(grown)));
  for (const auto& [tail, row] : sources) {
    TRY(lists_[token].append_list(pending_->tails[tail].lists_[row], pending_->offsets[tail]));
  }
  return {};
}

Result<void> PartitionBuilder::finish_lists_into(PostingBatchBuilder& batch) {
  std::vector<PostingListBuilder> replaced;
  for (size_t i = 0; i < lists_.size(); ++i) {
    TRY(take_pending(uint32_t(i), replaced));
    replaced.clear();
  }
  pending_.reset();
  for (auto& l : lists_) TRY(std::move(l).finish_into(docs_, batch));
  lists_.clear();
  return {};
}

Result<void> PartitionBuilder::write(IndexStore& store) && {
  // Lists are encoded in chunks on the CPU pool, one posting batch per chunk, in token order.
  // Token ids follow first appearance, so the long lists of common tokens crowd the first ids:
  // chunks are cut by their lists' sizes (a few per pool thread), not by a fixed list count.
  TRY_ASSIGN(auto* pool, cpu_runtime());
  // A list's work: its own bytes and those of the pending lists it takes in.
  std::vector<uint64_t> weights(lists_.size());
  uint64_t total = 0;
  for (size_t i = 0; i < lists_.size(); ++i) {
    weights[i] = uint64_t(lists_[i].memory_size()) + 64;
    if (pending_) {
      for (const auto& [tail, row] : pending_->of(uint32_t(i))) {
        weights[i] += pending_->tails[tail].lists_[row].memory_size();
      }
    }
    total += weights[i];
  }
  const uint64_t target = std::max<uint64_t>(1, total / (uint64_t(pool->max_threads()) * 8 + 1));
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t begin = 0, i = 0; i < lists_.size();) {
    uint64_t weight = 0;
    while (i < lists_.size() && i - begin < kPostingBatchRows && weight < target) {
      weight += weights[i];
      ++i;
    }
    ranges.emplace_back(begin, i);
    begin = i;
  }
  // The calling thread (with the pool) encodes; a writer thread appends the finished batches to
  // the invert file in order and drops each once written.
  std::mutex mu;
  std::condition_variable ready;
  std::vector<std::optional<Result<arrow::RecordBatch>>> chunks(ranges.size());
  bool encoding_over = false;
  size_t next_chunk = 0;
  auto next_batch = [&]() -> Result<std::optional<arrow::RecordBatch>> {
    if (next_chunk == ranges.size()) return std::nullopt;
    std::unique_lock lock(mu);
    ready.wait(lock, [&] { return chunks[next_chunk].has_value() || encoding_over; });
    if (!chunks[next_chunk]) {
      return std::unexpected(TorvoError::internal("posting list encoding ended early"));
    }
    auto r = std::move(*chunks[next_chunk]);
    chunks[next_chunk].reset();
    ++next_chunk;
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<arrow::RecordBatch>(std::move(*r));
  };
  Result<void> written;
  std::thread writer([&] {
    written = write_partition_files(store, id_, std::move(tokens_), docs_, next_batch,
                                    token_set_format_, {with_position_, version_});
  });
  // Each worker's lists were allocated by its thread, from that thread's heap; a heap takes one
  // thread at a time, so pool threads freeing them side by side would mostly wait on each other.
  // Lists are therefore grown as copies in the encoding thread's own memory, and what the workers
  // allocated (the merged partition's lists as they were and the later tails) is freed once
  // encoding is over, one partition's memory per thread.
  std::vector<std::vector<PostingListBuilder>> replaced(ranges.size());
  auto joined = runtime::parallel_for(
      *pool, ranges.size(),
      [&](size_t first, size_t last) {
        for (size_t c = first; c < last; ++c) {
          auto r = [&]() -> Result<arrow::RecordBatch> {
            PostingBatchBuilder batch(with_position_, version_);
            for (size_t i = ranges[c].first; i < ranges[c].second; ++i) {
              TRY(take_pending(uint32_t(i), replaced[c]));
              // Each list is freed here once encoded, not with all the others at the end.
              PostingListBuilder list = std::move(lists_[i]);
              TRY(std::move(list).finish_into(docs_, batch));
            }
            return batch.finish();
          }();
          std::lock_guard lock(mu);
          chunks[c] = std::move(r);
          ready.notify_all();
        }
      },
      1);
  {
    std::lock_guard lock(mu);
    encoding_over = true;
    ready.notify_all();
  }
  // While the writer finishes the file.
  const size_t tails = pending_ ? pending_->tails.size() : 0;
  auto freed = runtime::parallel_for(
      *pool, tails + 1,
      [&](size_t first, size_t last) {
        for (size_t t = first; t < last; ++t) {
          if (t == tails) {
            replaced.clear();
          } else {
            PartitionBuilder gone = std::move(pending_->tails[t]);
          }
        }
      },
      1);
  writer.join();
  pending_.reset();
  lists_.clear();
  if (!freed) return std::unexpected(TorvoError::io(freed.error().to_string()));
  if (!joined) return std::unexpected(TorvoError::io(joined.error().to_string()));
  return written;
}

Result<std::optional<PartitionBuilder>> merge_tail_partitions(
    std::vector<PartitionBuilder> tails) {
  if (tails.empty()) return std::nullopt;
  PartitionBuilder merged = std::move(tails.front());
  auto names = [](bool p) { return p ? "true" : "false"; };
  // As the format is displayed, not as index files record it ("fst", "arrow").
  auto format_display = [](TokenSetFormat f) { return f == TokenSetFormat::kFst ? "Fst" : "Arrow"; };
  for (size_t t = 1; t < tails.size(); ++t) {
    const PartitionBuilder& tail = tails[t];
    if (tail.with_position() != merged.with_position()) {
      return std::unexpected(TorvoError::index(
          fmt::format("cannot merge partitions with mismatched positions settings: {} vs {}",
                      names(merged.with_position()), names(tail.with_position()))));
    }
    if (tail.token_set_format() != merged.token_set_format()) {
      return std::unexpected(TorvoError::index(fmt::format(
          "cannot merge partitions with mismatched token set formats: {} vs {}",
          format_display(merged.token_set_format()), format_display(tail.token_set_format()))));
    }
    if (tail.version() != merged.version()) {
      return std::unexpected(TorvoError::index(
          fmt::format("cannot merge partitions with mismatched FTS format versions: V{} vs V{}",
                      int(merged.version()), int(tail.version()))));
    }
    // A partition's tail codec follows its format version (see list()), so the version check
    // above also covers the codec.
    if (tail.tokens().hash_map() == nullptr) {
      return std::unexpected(TorvoError::internal("tail tokens must be a hash map"));
    }
  }
  if (tails.size() == 1) return std::optional<PartitionBuilder>(std::move(merged));
  // Documents and token ids in tail order; per merged token the (tail, token) pairs that feed
  // it. Their postings stay where they are until the merged partition is written.
  auto pending = std::make_shared<PartitionBuilder::PendingPostings>();
  const size_t others = tails.size() - 1;
  // Most tokens of a later tail are in the first one already: those are looked up side by side,
  // the rest get their ids one tail after another, in the order the tails list them.
  constexpr uint32_t kUnknown = UINT32_MAX;
  std::vector<std::vector<uint32_t>> known(others);
  // Per later tail its tokens the first one lacks: (token id in the tail, hash).
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> unknown(others);
  {
    TRY_ASSIGN(auto* pool, cpu_runtime());
    const TokenSet::HashMap& first = *merged.tokens().hash_map();
    auto joined = runtime::parallel_for(
        *pool, others,
        [&](size_t from, size_t to) {
          for (size_t i = from; i < to; ++i) {
            known[i].reserve(tails[i + 1].tokens().hash_map()->size());
            for (const auto& [text, id] : *tails[i + 1].tokens().hash_map()) {
              const uint32_t found = first.find(text).value_or(kUnknown);
              known[i].push_back(found);
              if (found == kUnknown) unknown[i].emplace_back(id, TokenTable::hash_of(text));
            }
          }
        },
        1);
    if (!joined) return std::unexpected(TorvoError::io(joined.error().to_string()));
  }
  {
    size_t most = merged.tokens().size();
    for (const auto& u : unknown) most += u.size();
    merged.tokens_.reserve(most);
    merged.lists_.reserve(most);
  }
  pending->offsets.resize(others);
  for (size_t i = 0; i < others; ++i) {
    const PartitionBuilder& tail = tails[i + 1];
    pending->offsets[i] = static_cast<uint32_t>(merged.docs().len());
    for (size_t d = 0; d < tail.docs().len(); ++d) {
      merged.add_doc_entry(tail.docs().row_id(uint32_t(d)), tail.docs().num_tokens(uint32_t(d)));
    }
    // The table does not grow (reserved above), so each slot is loaded a few tokens ahead.
    constexpr size_t kAhead = 8;
    const TokenSet::HashMap& table = *tail.tokens().hash_map();
    const auto& u = unknown[i];
    for (size_t j = 0; j < u.size(); ++j) {
      if (j + kAhead < u.size()) merged.tokens_.prefetch(u[j + kAhead].second);
      TRY_ASSIGN(known[i][u[j].first], merged.token_id(table.text(u[j].first), u[j].second));
    }
  }
  // Per merged token its (tail, token) pairs in tail order, as one flat array.
  auto& begin = pending->source_begin;
  begin.assign(merged.tokens().size() + 1, 0);
  for (const auto& ids : known) {
    for (uint32_t id : ids) ++begin[id + 1];
  }
  for (size_t id = 0; id + 1 < begin.size(); ++id) begin[id + 1] += begin[id];
  pending->sources.resize(begin.back());
  std::vector<uint32_t> fill(begin.begin(), begin.end() - 1);
  // A table walks its tokens in id order.
  for (size_t i = 0; i < others; ++i) {
    for (uint32_t k = 0; k < known[i].size(); ++k) {
      pending->sources[fill[known[i][k]]++] = {uint32_t(i), k};
    }
  }
  pending->tails.reserve(others);
  for (size_t i = 0; i < others; ++i) pending->tails.push_back(std::move(tails[i + 1]));
  merged.pending_ = std::move(pending);
  return std::optional<PartitionBuilder>(std::move(merged));
}

// ---- the build driver -----------------------------------------------------------------------------

InvertedIndexBuilder::InvertedIndexBuilder(InvertedIndexParams params,
                                           std::vector<uint64_t> existing_partitions,
                                           TokenSetFormat token_set_format,
                                           FtsFormatVersion version)
    : params_(std::move(params)), existing_(std::move(existing_partitions)),
      token_set_format_(token_set_format), version_(version) {}

std::vector<uint64_t> InvertedIndexBuilder::all_partitions() const {
  std::vector<uint64_t> all = existing_;
  all.insert(all.end(), added_.begin(), added_.end());
  std::sort(all.begin(), all.end());
  return all;
}

Result<void> InvertedIndexBuilder::index_documents(IndexStore& store, BatchStream& input) {
  // Lists of texts and binary JSON come in as one text document per row.
  const auto& fields = input.schema()->fields();
  if (fields.empty()) {
    return std::unexpected(
        TorvoError::invalid_input("the documents to index come in a stream without columns"));
  }
  TRY_ASSIGN(auto prepared, prepare_document_stream(input, fields.front().name()));
  TRY_ASSIGN(auto driver, BuilderShardDriver::make(*this));
  return driver.run(*this, *prepared, store);
}

Result<void> InvertedIndexBuilder::tokenize_documents(IndexStore& store, BatchStream& input) {
  TRY(progress->stage_start("tokenize_docs", std::nullopt, "rows"));
  TRY(index_documents(store, input));
  return progress->stage_complete("tokenize_docs");
}

// ---- the shard driver -----------------------------------------------------------------------------

Result<BuilderShardDriver> BuilderShardDriver::make(const InvertedIndexBuilder& builder) {
  const InvertedIndexParams& params = builder.params();
  BuilderShardDriver d;
  TRY_ASSIGN(uint64_t requested, params.num_workers ? Result<uint64_t>(*params.num_workers)
                                                    : fts_num_shards());
  TRY_ASSIGN(size_t cpus, cpu_thread_count());
  d.num_workers_ =
      requested == 0 ? 1 : std::min<uint64_t>(requested, std::max<size_t>(1, cpus));
  TRY_ASSIGN(d.tokenizer_, params.build_tokenizer());
  // A budget of more MiB than 64 bits of bytes hold is no limit at all, not a wrapped one.
  const auto bytes_of = [](uint64_t mb) {
    uint64_t bytes;
    return __builtin_mul_overflow(mb, kMiB, &bytes) ? UINT64_MAX : bytes;
  };
  if (builder.worker_memory_limit_bytes) {
    d.worker_memory_limit_ = *builder.worker_memory_limit_bytes;
  } else if (params.memory_limit_mb) {
    d.worker_memory_limit_ = bytes_of(*params.memory_limit_mb) / d.num_workers_;
  } else {
    TRY_ASSIGN(uint64_t mb, fts_partition_size_mb());
    d.worker_memory_limit_ = bytes_of(mb);
  }
  d.first_partition_id_ = 0;
  for (uint64_t id : builder.partitions()) {
    // A stored id of 2^64-1 leaves no id after it for a new partition.
    if (id == UINT64_MAX) {
      return std::unexpected(TorvoError::invalid_input(
          "no partition id is left for a new partition after the stored id 18446744073709551615"));
    }
    d.first_partition_id_ = std::max(d.first_partition_id_, id + 1);
  }
  return d;
}

Result<void> BuilderShardDriver::run(InvertedIndexBuilder& builder, BatchStream& batches,
                                     IndexStore& store) {
  const uint64_t n = num_workers_;
  std::atomic<uint64_t> ids_taken{0};
  std::atomic<uint64_t> rows_tokenized{0};
  SerialProgress serial(builder.progress);
  BatchQueue queue(n, n);
  std::shared_ptr<IndexStore> shared = store.clone_shared();

  std::vector<std::optional<Result<WorkerResult>>> results(n);
  std::vector<std::thread> threads;
  for (uint64_t w = 0; w < n; ++w) {
    WorkerShared s{tokenizer_->clone(),
                   shared,
                   first_partition_id_,
                   &ids_taken,
                   &rows_tokenized,
                   &serial,
                   worker_memory_limit_,
                   builder.params().with_position,
                   builder.token_set_format(),
                   builder.version(),
                   builder.id_mask};
    threads.emplace_back([&, w, s = std::move(s)]() mutable {
      IndexWorker worker(std::move(s));
      auto run = [&]() -> Result<WorkerResult> {
        while (auto batch = queue.recv()) TRY(worker.process(*batch));
        return std::move(worker).finish();
      };
      results[w] = run();
      queue.receiver_gone();
    });
  }
  std::optional<TorvoError> input_error;
  while (true) {
    auto item = batches.next();
    if (!item) {
      input_error = sql::from_query_error(item.error());
      break;
    }
    if (!*item) break;
    // Batches go out in slices, so a few large batches (long documents) still spread over
    // every worker.
    const arrow::RecordBatch& batch = **item;
    bool sent = true;
    int64_t first = 0;
    for (int64_t end : dispatch_slice_ends(batch, kDispatchRows, kDispatchBytes)) {
      sent = queue.send(first == 0 && end == batch.num_rows() ? batch
                                                               : batch.slice(first, end - first));
      if (!sent) break;
      first = end;
    }
    if (!sent) break;
  }
  queue.close();
  // The workers run on threads that borrow this frame's counters, queue and results: they are
  // joined even when the input failed, and end as soon as the closed queue is drained.
  for (auto& t : threads) t.join();
  if (input_error) return std::unexpected(std::move(*input_error));

  std::vector<PartitionBuilder> tails;
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(*r).error());
    auto& ok = **r;
    builder.added_.insert(builder.added_.end(), ok.written.begin(), ok.written.end());
    if (ok.tail) tails.push_back(std::move(*ok.tail));
  }
  auto merge = spawn_cpu([&]() -> Result<std::optional<PartitionBuilder>> {
    return merge_tail_partitions(std::move(tails));
  });
  TRY_ASSIGN(auto merged, merge.get());
  if (!merged) return {};
  // Documents without a token only matter beside partitions that hold tokens: a build whose
  // documents all lack one still writes no partition.
  if (merged->tokens().size() == 0 && builder.added_.empty() && builder.partitions().empty()) {
    return {};
  }
  builder.added_.push_back(merged->id());
  TRY(std::move(*merged).write(*shared));
  return {};
}

std::map<std::string, std::string> inverted_metadata_map(const InvertedIndexParams& params,
                                                         TokenSetFormat format,
                                                         FtsFormatVersion version) {
  std::map<std::string, std::string> m;
  m["params"] = params.to_json_text();
  m["token_set_format"] = std::string(token_set_format_name(format));
  m["posting_tail_codec"] = version == FtsFormatVersion::kV2 ? "varint_delta_v1" : "fixed32_v1";
  if (params.with_position && version == FtsFormatVersion::kV2) {
    m["positions_layout"] = "shared_stream_v2";
    m["positions_codec"] = "packed_delta_v1";
  }
  return m;
}

Result<void> InvertedIndexBuilder::copy_partitions(
    const std::function<Result<void>(uint64_t id)>& copy_existing) {
  TRY(progress->stage_start("copy_partitions", existing_.size() + added_.size(), "partitions"));
  uint64_t done = 0;
  for (uint64_t id : existing_) {
    TRY(copy_existing(id));
    TRY(progress->stage_progress("copy_partitions", ++done));
  }
  for (size_t i = 0; i < added_.size(); ++i) {
    TRY(progress->stage_progress("copy_partitions", ++done));
  }
  TRY(progress->stage_complete("copy_partitions"));
  return {};
}

Result<void> InvertedIndexBuilder::write_index_metadata(IndexStore& store,
                                                        const std::vector<uint64_t>& partitions) {
  const uint64_t total = id_mask ? partitions.size() : 1;
  TRY(progress->stage_start("write_metadata", total, "files"));
  auto base = inverted_metadata_map(params_, token_set_format_, version_);
  if (id_mask) {
    uint64_t written = 0;
    for (uint64_t id : partitions) {
      auto m = base;
      m["partitions"] = partitions_json({id});
      TRY_ASSIGN(auto w, store.new_index_file(fmt::format("part_{}_metadata.torvo", id),
                                              arrow::Schema::make({})));
      TRY(w->finish(std::move(m)));
      TRY(progress->stage_progress("write_metadata", ++written));
    }
  } else {
    auto m = base;
    m["partitions"] = partitions_json(partitions);
    // Written as held: run containers only where the bitmap has them.
    const RoaringBitmap& bitmap = deleted_fragments;
    std::string bytes(bitmap.getSizeInBytes(true), '\0');
    bitmap.write(bytes.data(), true);
    auto schema = arrow::Schema::make(
        {arrow::Field("deleted_fragments", arrow::DataType::binary(), false)});
    TRY_ASSIGN(auto batch,
               arrow::RecordBatch::make(schema, {arrow::BinaryArray::from_values({bytes})}));
    TRY_ASSIGN(auto w, store.new_index_file("metadata.torvo", schema));
    TRY(w->write_record_batch(batch));
    TRY(w->finish(std::move(m)));
    TRY(progress->stage_progress("write_metadata", 1));
  }
  TRY(progress->stage_complete("write_metadata"));
  return {};
}

Result<void> settle_tokenizer_kind(InvertedIndexParams& params, const arrow::Schema& input) {
  const auto& fields = input.fields();
  if (params.torvo_tokenizer || fields.empty()) return {};
  TRY_ASSIGN(bool json, json_column_kind(fields.front()));
  params.torvo_tokenizer = json ? "json" : "text";
  return {};
}

Result<void> train_inverted_index(BatchStream& data, IndexStore& store,
                                  const InvertedIndexParams& params,
                                  std::shared_ptr<IndexBuildProgress> progress,
                                  std::optional<uint64_t> worker_memory_limit_bytes) {
  TRY_ASSIGN(auto version, fts_format_version());
  InvertedIndexParams settled = params;
  TRY(settle_tokenizer_kind(settled, *data.schema()));
  InvertedIndexBuilder builder(settled, {}, TokenSetFormat::kFst, version);
  // No id mask, also for a build over some fragments only: such a build is committed as an index
  // of its own, which opens by its one metadata.torvo. Per-partition metadata files (what a mask
  // writes) would need a merge of them into one before any reader could open the index, and no
  // caller makes one.
  builder.progress = std::move(progress);
  builder.worker_memory_limit_bytes = worker_memory_limit_bytes;
  TRY(builder.tokenize_documents(store, data));
  // A new index has no partitions of its own to copy.
  TRY(builder.copy_partitions([](uint64_t) -> Result<void> { return {}; }));
  auto written = builder.write_index_metadata(store, builder.all_partitions());
  if (!written) {
    // A build that failed leaves no metadata that would make its partitions look like an index.
    (void)store.delete_index_file("metadata.torvo");
    return written;
  }
  return {};
}

}  // namespace torvo::index
