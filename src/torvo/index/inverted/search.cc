#include "torvo/index/inverted/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>

#include "torvo/index/inverted/posting_builder.h"

namespace torvo::index {

bool phrase_matches_spans(std::span<const std::span<const uint32_t>> positions,
                          std::span<const uint32_t> query_positions, uint32_t slop);

namespace {

constexpr uint64_t kEnd = PostingCursor::kExhausted;

// Upper bounds are stored rounded; scores computed in another order may exceed them by an ulp.
float inflate(float bound) { return bound * 1.0001f + 1e-6f; }

// The bound of a stored block maximum `m` of cursor `c`'s list in the search's statistics.
float block_bound(const TermCursor& c, float m) {
  return c.bound_scale == 1.0f ? inflate(m) : inflate(inflate(m) * c.bound_scale);
}

float term_score(float weight, uint32_t f, float norm) {
  const float ff = static_cast<float>(f);
  return (ff * (kBm25K1 + 1.0f)) / (norm + ff) * weight;
}

std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

// Floats in IEEE total order (negative NaN < -inf < ... < inf < NaN), as every ordering of the
// search compares them, so that no bound or score leaves a heap unordered.
int32_t total_key(float f) {
  const auto i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}
bool total_less(float a, float b) { return total_key(a) < total_key(b); }

struct Scored {
  CandidateDoc doc;
  float score;
};
// Whether `a` is kept longer than `b` once the heap is full: the higher score, then the greater
// (position, frequency) list, then the longer document, and last the smaller row id. The first
// three alone leave two documents of one score, one list of frequencies and one length (two
// copies of one text, say) to the heap's layout, so that which of them a search keeps would
// depend on the order they were met in; the row id settles it the way the merge of the
// partitions ranks equal scores, smaller rows first.
struct KeptLonger {
  bool operator()(const Scored& a, const Scored& b) const {
    if (total_key(a.score) != total_key(b.score)) return total_less(b.score, a.score);
    if (a.doc.freqs != b.doc.freqs) return b.doc.freqs < a.doc.freqs;
    if (a.doc.doc_length != b.doc.doc_length) return a.doc.doc_length > b.doc.doc_length;
    return a.doc.row_id < b.doc.row_id;
  }
};

// The best `limit` documents met so far, and the threshold a document or a window of blocks
// must reach to be worth scoring: the `limit`-th best score times the weak-AND factor, 0 until
// the heap is full. A factor above 1 passes over documents that would have been kept (fewer
// documents scored, an approximate top); one below 1 scores more than needed.
class Collector {
 public:
  // A NaN factor would make a NaN threshold that no score beats, so that the search stopped at
  // the first `limit` documents in document order: it is taken as 0, which prunes nothing.
  Collector(std::optional<uint64_t> limit, float wand_factor)
      : limit_(limit.value_or(UINT64_MAX)), factor_(std::isnan(wand_factor) ? 0.0f : wand_factor) {}
  float threshold() const { return threshold_; }
  // Whether collect() might keep a document of this score. A score equal to the lowest kept one
  // is still offered: the heap's order settles the tie, not the order the documents were met in,
  // which follows the partition's documents and not their rows (a partition an update writes
  // joins its workers' documents one worker after another).
  bool accepts(float score) const {
    return heap_.size() < limit_ || !total_less(score, heap_.top().score);
  }
  void collect(CandidateDoc doc, float score) {
    if (heap_.size() < limit_) {
      heap_.push({std::move(doc), score});
      if (heap_.size() == limit_) threshold_ = heap_.top().score * factor_;
      return;
    }
    Scored offered{std::move(doc), score};
    if (KeptLonger{}(offered, heap_.top())) {
      heap_.pop();
      heap_.push(std::move(offered));
      threshold_ = heap_.top().score * factor_;
    }
  }
  std::vector<CandidateDoc> finish() && {
    std::vector<CandidateDoc> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      out.push_back(std::move(const_cast<Scored&>(heap_.top()).doc));
      heap_.pop();
    }
    return out;
  }

 private:
  uint64_t limit_;
  float factor_;
  float threshold_ = 0;
  std::priority_queue<Scored, std::vector<Scored>, KeptLonger> heap_;
};

// One search of one partition. The cursors are each in one place at a time: the head (ahead of
// the document in hand, a heap with the nearest on top), the lead (on that document) or the
// tail (held back, unmoved, while their maxima together cannot lift a document past the
// threshold); an exhausted cursor leaves the search.
class Scorer {
 public:
  Scorer(const DocSet& docs, const FtsSearchParams& params, const RowAddrMask* mask, bool plain,
         std::optional<float> avgdl)
      : docs_(docs), params_(params), mask_(mask), plain_(plain), collector_(params.limit,
                                                                             params.wand_factor) {
    avgdl_ = avgdl ? *avgdl : docs.len() == 0 ? 1.0f : docs.average_length();
  }

  uint64_t comparisons() const { return comparisons_; }

  // Operator Or by block-max WAND.
  Result<std::vector<CandidateDoc>> search_or(std::vector<TermCursor>& cursors) {
    for (auto& c : cursors) TRY(push_head(&c));
    while (!head_.empty()) {
      const uint64_t d = head_.front().doc;
      if (!up_to_ || *up_to_ < d) TRY(update_max_scores(d));
      while (!head_.empty() && head_.front().doc == d) lead_.push_back(pop_head());
      TRY_ASSIGN(const uint32_t len, length(d));
      const float n = norm(len);
      TRY_ASSIGN(const std::optional<float> competitive, competitive_score(d, n));
      if (!competitive) {
        TRY(push_back_leads(d + 1));
        continue;
      }
      float score = *competitive;
      ++comparisons_;
      TRY_ASSIGN(const uint64_t row, row_id(d));
      if (!allowed(row)) {
        TRY(push_back_leads(d + 1));
        continue;
      }
      TRY(advance_tail_to(d, n, &score));
      TRY_ASSIGN(const bool phrase, phrase_holds());
      if (phrase) TRY(collect(row, score, len));
      TRY(push_back_leads(d + 1));
    }
    return std::move(collector_).finish();
  }

  // Operator And: every cursor in the lead, shortest list first, aligned on one document;
  // windows of blocks whose summed maxima stay under the threshold are skipped whole.
  Result<std::vector<CandidateDoc>> search_and(std::vector<TermCursor>& cursors) {
    for (auto& c : cursors) lead_.push_back(&c);
    std::stable_sort(lead_.begin(), lead_.end(), [](const TermCursor* a, const TermCursor* b) {
      return a->cursor.list_length() < b->cursor.list_length();
    });
    PostingCursor& first = lead_[0]->cursor;
    std::optional<uint64_t> current;
    while (true) {
      if (current) {
        TRY_ASSIGN(const uint64_t at, first.doc());
        if (at == *current) {
          uint64_t target = *current + 1;
          if (!up_to_ || *up_to_ < target) TRY(next_window(target));
          TRY_ASSIGN(const bool more, skip_windows(target));
          if (!more || target == kEnd) break;
          TRY(first.seek(target));
        }
      }
      TRY_ASSIGN(const std::optional<uint64_t> d, align());
      if (!d) break;
      current = *d;
      ++comparisons_;
      TRY_ASSIGN(const uint64_t row, row_id(*d));
      if (!allowed(row)) continue;
      TRY_ASSIGN(const uint32_t len, length(*d));
      TRY_ASSIGN(const bool phrase, phrase_holds());
      if (!phrase) continue;
      TRY_ASSIGN(const float score, lead_score(norm(len)));
      TRY(collect(row, score, len));
    }
    return std::move(collector_).finish();
  }

  // Or over the allowed rows, walked in document order in place of the lists.
  Result<std::vector<CandidateDoc>> search_allowed(std::vector<TermCursor>& cursors) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (doc key, row id)
    auto it = mask_->rows().iter();
    while (auto row = it->next()) {
      if (plain_) {
        if (std::binary_search(docs_.row_ids().begin(), docs_.row_ids().end(), *row)) {
          pairs.emplace_back(*row, *row);
        }
      } else if (auto doc = docs_.doc_id(*row)) {
        pairs.emplace_back(*doc, *row);
      }
    }
    std::sort(pairs.begin(), pairs.end());
    for (auto& c : cursors) TRY(push_head(&c));
    for (const auto& [d, row] : pairs) {
      while (!head_.empty() && head_.front().doc < d) {
        TermCursor* c = pop_head();
        if (TermCursor* back = insert_tail(c, c->upper_bound)) TRY(seek_to_head(back, d));
      }
      while (!head_.empty() && head_.front().doc == d) lead_.push_back(pop_head());
      ++comparisons_;
      if (lead_.empty() && tail_.empty()) continue;
      if (!up_to_ || *up_to_ < d) TRY(update_max_scores(d));
      float bound = 0;
      for (auto* c : lead_) {
        TRY_ASSIGN(const float m, c->cursor.current_max_score());
        bound += block_bound(*c, m);
      }
      for (const auto& e : tail_) {
        TRY_ASSIGN(const float m, block_bound_from(*e.c, d));
        bound += m;
      }
      if (bound < threshold()) {
        TRY(advance_all(d + 1));
        continue;
      }
      TRY(advance_tail_to(d, 0, nullptr));
      TRY_ASSIGN(const bool phrase, phrase_holds());
      if (!phrase) {
        TRY(release_leads(d + 1));
        continue;
      }
      TRY_ASSIGN(const uint32_t len, plain_ ? Result<uint32_t>(docs_.num_tokens_by_row_id(row))
                                            : length(d));
      const float n = norm(len);
      if (threshold() > 0) {
        TRY_ASSIGN(const std::optional<float> competitive, competitive_score(d, n));
        if (!competitive) {
          TRY(advance_all(d + 1));
          continue;
        }
      }
      TRY_ASSIGN(const float score, lead_score(n));
      TRY(collect(row, score, len));
      TRY(release_leads(d + 1));
    }
    return std::move(collector_).finish();
  }

 private:
  struct HeadEntry {
    uint64_t doc;
    TermCursor* c;
  };
  struct TailEntry {
    TermCursor* c;
    uint64_t list_length;
    float max_score;
  };
  // Heap orders (the entry no other is below is on top). Head: the nearer document, then the
  // greater bound, token id and cursor position. Tail: the greater maximum, then the shorter
  // list, the smaller token id and cursor position.
  static bool head_below(const HeadEntry& a, const HeadEntry& b) {
    if (a.doc != b.doc) return a.doc > b.doc;
    if (total_key(a.c->upper_bound) != total_key(b.c->upper_bound)) {
      return total_less(a.c->upper_bound, b.c->upper_bound);
    }
    if (a.c->token_id != b.c->token_id) return a.c->token_id < b.c->token_id;
    return a.c->position < b.c->position;
  }
  static bool tail_below(const TailEntry& a, const TailEntry& b) {
    if (total_key(a.max_score) != total_key(b.max_score)) {
      return total_less(a.max_score, b.max_score);
    }
    if (a.list_length != b.list_length) return a.list_length > b.list_length;
    if (a.c->token_id != b.c->token_id) return a.c->token_id > b.c->token_id;
    return a.c->position > b.c->position;
  }

  Result<void> check_in_partition(uint64_t key) const {
    if (plain_ || key < docs_.len()) return {};
    return std::unexpected(TorvoError::index(
        fmt::format("document {} is outside the partition's {} documents", key, docs_.len())));
  }
  Result<uint32_t> length(uint64_t key) const {
    if (plain_) return docs_.num_tokens_by_row_id(key);
    TRY(check_in_partition(key));
    return docs_.num_tokens(static_cast<uint32_t>(key));
  }
  // A damaged posting list may name a document the table lacks: refused before any read.
  Result<uint64_t> row_id(uint64_t key) const {
    if (plain_) return key;
    TRY(check_in_partition(key));
    return docs_.row_id(static_cast<uint32_t>(key));
  }
  bool allowed(uint64_t row) const {
    if (row == DocSet::kRemovedRow) return false;
    return mask_ == nullptr || mask_->selected(row);
  }
  float norm(uint32_t len) const {
    return (static_cast<float>(len) * kBm25B / avgdl_ + (1.0f - kBm25B)) * kBm25K1;
  }
  float threshold() const { return collector_.threshold(); }
  Result<float> term(TermCursor& c, float norm) {
    TRY_ASSIGN(const uint32_t f, c.cursor.frequency());
    return term_score(c.weight, f, norm);
  }
  // The bound of `c`'s current block for document `d`; 0 while that block starts after `d`.
  Result<float> block_bound_from(TermCursor& c, uint64_t d) {
    TRY_ASSIGN(const uint32_t start, c.cursor.block_first_doc(c.cursor.block_index()));
    if (start > d) return 0.0f;
    TRY_ASSIGN(const float m, c.cursor.current_max_score());
    return block_bound(c, m);
  }

  Result<void> push_head(TermCursor* c) {
    TRY_ASSIGN(const uint64_t d, c->cursor.doc());
    if (d == kEnd) return {};
    head_.push_back({d, c});
    std::push_heap(head_.begin(), head_.end(), head_below);
    return {};
  }
  TermCursor* pop_head() {
    std::pop_heap(head_.begin(), head_.end(), head_below);
    TermCursor* c = head_.back().c;
    head_.pop_back();
    return c;
  }
  Result<void> seek_to_head(TermCursor* c, uint64_t target) {
    TRY(c->cursor.seek(target));
    return push_head(c);
  }
  void push_tail(TailEntry e) {
    tail_.push_back(e);
    std::push_heap(tail_.begin(), tail_.end(), tail_below);
  }
  TailEntry pop_tail() {
    std::pop_heap(tail_.begin(), tail_.end(), tail_below);
    const TailEntry e = tail_.back();
    tail_.pop_back();
    return e;
  }

  // Offers `c` with the maximum `m` to the tail. Null: it stays there. Otherwise the cursor the
  // caller must place: `c` itself, or the tail's top that `c` displaced.
  TermCursor* insert_tail(TermCursor* c, float m) {
    const float t = threshold();
    if (m > 0 && t > 0) {
      const TailEntry e{c, c->cursor.list_length(), m};
      if (t > tail_max_sum_ + m) {
        push_tail(e);
        tail_max_sum_ += m;
        return nullptr;
      }
      if (!tail_.empty() && tail_below(e, tail_.front())) {
        const TailEntry top = pop_tail();
        tail_max_sum_ = (tail_max_sum_ - top.max_score) + m;
        push_tail(e);
        return top.c;
      }
    }
    return c;
  }
  Result<void> push_back_leads(uint64_t target) {
    for (auto* c : lead_) {
      if (TermCursor* back = insert_tail(c, c->upper_bound)) TRY(seek_to_head(back, target));
    }
    lead_.clear();
    return {};
  }
  // Takes the tail's best cursor to `d`: on it, its term score joins `score` and the cursor the
  // lead. False when the tail is empty.
  Result<bool> add_tail_top(uint64_t d, float norm, float& score) {
    if (tail_.empty()) return false;
    const TailEntry top = pop_tail();
    tail_max_sum_ -= top.max_score;
    TRY(top.c->cursor.seek(d));
    TRY_ASSIGN(const uint64_t at, top.c->cursor.doc());
    if (at == d) {
      TRY_ASSIGN(const float s, term(*top.c, norm));
      score += s;
      lead_.push_back(top.c);
    } else if (at != kEnd) {
      head_.push_back({at, top.c});
      std::push_heap(head_.begin(), head_.end(), head_below);
    }
    return true;
  }
  // The lead's score on `d` with what the tail's best cursors on it add until it reaches the
  // threshold (those taken join the lead); none when it cannot. A score equal to the threshold
  // is kept, since it may still win its tie at the heap.
  Result<std::optional<float>> competitive_score(uint64_t d, float norm) {
    TRY_ASSIGN(float score, lead_score(norm));
    while (score < threshold()) {
      if (threshold() > score + tail_max_sum_) return std::nullopt;
      TRY_ASSIGN(const bool took, add_tail_top(d, norm, score));
      if (!took) return std::nullopt;
    }
    return score;
  }
  // Every tail cursor to `d`: those on it join the lead (their term scores added to `score`
  // when given), the others go to the head.
  Result<void> advance_tail_to(uint64_t d, float norm, float* score) {
    moving_tail_.swap(tail_);
    tail_max_sum_ = 0;
    for (const auto& e : moving_tail_) {
      TRY(e.c->cursor.seek(d));
      TRY_ASSIGN(const uint64_t at, e.c->cursor.doc());
      if (at == d) {
        if (score) {
          TRY_ASSIGN(const float s, term(*e.c, norm));
          *score += s;
        }
        lead_.push_back(e.c);
      } else if (at != kEnd) {
        head_.push_back({at, e.c});
        std::push_heap(head_.begin(), head_.end(), head_below);
      }
    }
    moving_tail_.clear();
    return {};
  }
  // The tail (best first) and the lead to `target`, into the head.
  Result<void> advance_all(uint64_t target) {
    moving_.clear();
    while (!tail_.empty()) moving_.push_back(pop_tail().c);
    moving_.insert(moving_.end(), lead_.begin(), lead_.end());
    lead_.clear();
    tail_max_sum_ = 0;
    for (auto* c : moving_) TRY(seek_to_head(c, target));
    return {};
  }
  // The lead to `target`, into the head; the tail is empty wherever this is called.
  Result<void> release_leads(uint64_t target) {
    for (auto* c : lead_) TRY(seek_to_head(c, target));
    lead_.clear();
    tail_.clear();
    tail_max_sum_ = 0;
    return {};
  }
  Result<float> lead_score(float norm) {
    float score = 0;
    for (auto* c : lead_) {
      TRY_ASSIGN(const uint64_t at, c->cursor.doc());
      if (at == kEnd) continue;
      TRY_ASSIGN(const float s, term(*c, norm));
      score += s;
    }
    return score;
  }

  // Sets the window the maxima hold for (up to the nearest block end of the lead, and of the
  // head's lists no longer than the lead's shortest) and sorts the tail again by the maxima of
  // its cursors' blocks at `target`.
  Result<void> update_max_scores(uint64_t target) {
    uint64_t lead_cost = UINT64_MAX;
    for (auto* c : lead_) lead_cost = std::min(lead_cost, c->cursor.list_length());
    uint64_t up_to = UINT64_MAX;
    for (auto* c : lead_) {
      TRY(c->cursor.shallow_advance(target));
      TRY_ASSIGN(const auto b, c->cursor.next_block_boundary());
      if (b) up_to = std::min(up_to, *b);
    }
    // A shallow advance moves no cursor off its document, so the head keeps its order.
    for (const auto& e : head_) {
      if (e.c->cursor.list_length() > lead_cost) continue;
      TRY(e.c->cursor.shallow_advance(e.doc));
      TRY_ASSIGN(const auto b, e.c->cursor.next_block_boundary());
      if (b) up_to = std::min(up_to, *b);
    }
    if (up_to == UINT64_MAX && !tail_.empty() && lead_cost >= tail_.front().list_length) {
      TRY_ASSIGN(const auto b, tail_.front().c->cursor.next_block_boundary());
      if (b) up_to = std::max(*b, target);
    }
    up_to_ = up_to;
    moving_tail_.swap(tail_);
    tail_max_sum_ = 0;
    for (const auto& e : moving_tail_) {
      TRY(e.c->cursor.shallow_advance(target));
      TRY_ASSIGN(const float m, block_bound_from(*e.c, target));
      if (TermCursor* back = insert_tail(e.c, m)) TRY(seek_to_head(back, target));
    }
    moving_tail_.clear();
    return {};
  }

  // And: the window from `target` to the nearest block end of the lists, with the sum of their
  // block maxima there; before the heap is full every window is one document wide.
  Result<void> next_window(uint64_t target) {
    if (threshold() <= 0) {
      up_to_ = target;
      window_max_ = std::numeric_limits<float>::infinity();
      return {};
    }
    uint64_t up_to = UINT64_MAX;
    float sum = 0;
    for (auto* c : lead_) {
      TRY(c->cursor.shallow_advance(target));
      TRY_ASSIGN(const auto b, c->cursor.next_block_boundary());
      if (b) up_to = std::min(up_to, std::max(*b, target));
      TRY_ASSIGN(const float m, c->cursor.current_max_score());
      sum += block_bound(*c, m);
    }
    up_to_ = up_to;
    window_max_ = sum;
    return {};
  }
  // Moves `target` past the windows that cannot pass the threshold; false when none is left.
  Result<bool> skip_windows(uint64_t& target) {
    while (window_max_ < threshold()) {
      if (*up_to_ == UINT64_MAX) return false;
      target = *up_to_ + 1;
      TRY(next_window(target));
    }
    return true;
  }
  // And: the lead's cursors on one document, the first cursor's or a later one; none when a
  // list or the windows run out.
  Result<std::optional<uint64_t>> align() {
    PostingCursor& first = lead_[0]->cursor;
    while (true) {
      TRY_ASSIGN(const uint64_t d, first.doc());
      if (d == kEnd) return std::nullopt;
      if (!up_to_ || *up_to_ < d) {
        TRY(next_window(d));
        uint64_t t = d;
        TRY_ASSIGN(const bool more, skip_windows(t));
        if (!more) return std::nullopt;
        if (t != d) {
          TRY(first.seek(t));
          continue;
        }
      }
      std::optional<uint64_t> beyond;
      for (size_t i = 1; i < lead_.size() && !beyond; ++i) {
        PostingCursor& c = lead_[i]->cursor;
        TRY_ASSIGN(uint64_t at, c.doc());
        if (at < d) {
          TRY(c.seek(d));
          TRY_ASSIGN(at, c.doc());
        }
        if (at == kEnd) return std::nullopt;
        if (at > d) beyond = at;
      }
      if (!beyond) return d;
      uint64_t t = *beyond;
      if (*up_to_ < t) TRY(next_window(t));
      TRY_ASSIGN(const bool more, skip_windows(t));
      if (!more || t == kEnd) return std::nullopt;
      TRY(first.seek(t));
    }
  }

  Result<bool> phrase_holds() {
    if (!params_.phrase_slop) return true;
    phrase_positions_.clear();
    phrase_offsets_.clear();
    for (auto* c : lead_) {
      TRY_ASSIGN(auto ps, c->cursor.positions_view());
      phrase_positions_.push_back(ps);
      phrase_offsets_.push_back(c->query_position);
    }
    return phrase_matches_spans(phrase_positions_, phrase_offsets_, *params_.phrase_slop);
  }
  // The lead's frequencies, in lead order, go with the document.
  Result<void> collect(uint64_t row, float score, uint32_t len) {
    if (!collector_.accepts(score)) return {};
    CandidateDoc doc{row, {}, len};
    doc.freqs.reserve(std::max<size_t>(4, lead_.size()));
    for (auto* c : lead_) {
      TRY_ASSIGN(const uint64_t at, c->cursor.doc());
      if (at == kEnd) continue;
      TRY_ASSIGN(const uint32_t f, c->cursor.frequency());
      doc.freqs.emplace_back(c->position, f);
    }
    collector_.collect(std::move(doc), score);
    return {};
  }

  const DocSet& docs_;
  const FtsSearchParams& params_;
  const RowAddrMask* mask_;
  bool plain_;
  Collector collector_;
  float avgdl_ = 1;
  uint64_t comparisons_ = 0;
  std::vector<HeadEntry> head_;
  std::vector<TermCursor*> lead_;
  std::vector<TailEntry> tail_;
  float tail_max_sum_ = 0;
  // The last document the current maxima hold for; unset until the first window.
  std::optional<uint64_t> up_to_;
  float window_max_ = std::numeric_limits<float>::infinity();
  std::vector<TailEntry> moving_tail_;
  std::vector<TermCursor*> moving_;
  std::vector<std::span<const uint32_t>> phrase_positions_;
  std::vector<uint32_t> phrase_offsets_;
};

}  // namespace

Result<std::vector<QueryToken>> analyze_query(TorvoTokenizer& tokenizer, std::string_view text) {
  TRY_ASSIGN(auto tokens, tokenizer.query_tokens(text));
  std::vector<QueryToken> out;
  out.reserve(tokens.size());
  const uint64_t first = tokens.empty() ? 0 : tokens.front().position;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const uint64_t p = tokens[i].position;
    const uint64_t rel = (p == UINT64_MAX || first == UINT64_MAX || p < first) ? i : p - first;
    out.push_back({std::move(tokens[i].text), static_cast<uint32_t>(rel)});
  }
  return out;
}

uint64_t parse_flat_search_percent(const char* text) {
  if (text == nullptr) return 10;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 10;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 10;
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return 10;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

uint64_t flat_search_percent_threshold() {
  static const uint64_t value =
      parse_flat_search_percent(std::getenv("TORVO_FLAT_SEARCH_PERCENT_THRESHOLD"));
  return value;
}

uint32_t levenshtein(std::string_view a, std::string_view b) {
  const auto x = code_points(a), y = code_points(b);
  std::vector<uint32_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = uint32_t(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = uint32_t(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0u : 1u)});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

Result<std::vector<std::string>> expand_fuzzy_tokens(const TokenSet& tokens,
                                                     const std::vector<std::string>& query,
                                                     uint32_t fuzziness, uint64_t max_expansions,
                                                     uint32_t prefix_length, bool json) {
  std::vector<std::string> out;
  if (query.empty()) return out;
  // Keys are tested by their edit distance directly, not through a Levenshtein automaton, so no
  // automaton can outgrow a state limit and no query is refused for one. Nothing here branches:
  // a query token costs at most one distance per key of the dictionary whatever the fuzziness,
  // so a fuzziness beyond every key's length answers every key (up to max_expansions) at the
  // cost of one pass over the dictionary: no setting makes the work grow past that.
  const fst::Map* map = tokens.fst_map();
  if (map == nullptr) {
    return std::unexpected(TorvoError::index("tokens is not fst, which is not expected"));
  }
  for (const auto& t : query) {
    size_t fixed = prefix_length;
    if (json) {
      const size_t first = t.find(',');
      const size_t second = first == std::string::npos ? std::string::npos : t.find(',', first + 1);
      if (second != std::string::npos) fixed += second + 1;
    }
    fixed = std::min(fixed, t.size());
    // A cut inside a character moves back to its start.
    while (fixed > 0 && fixed < t.size() && (static_cast<unsigned char>(t[fixed]) & 0xC0) == 0x80) {
      --fixed;
    }
    const std::string_view prefix(t.data(), fixed);
    const size_t t_chars = code_points(t).size();
    auto listed = map->for_each([&](std::string_view key, uint64_t) {
      if (key.substr(0, prefix.size()) < prefix) return true;
      if (!key.starts_with(prefix)) return false;  // keys are sorted: past the prefix
      const size_t k_chars = code_points(key).size();
      const size_t diff = k_chars > t_chars ? k_chars - t_chars : t_chars - k_chars;
      if (diff > fuzziness || levenshtein(t, key) > fuzziness) return true;
      out.emplace_back(key);
      return out.size() < max_expansions;
    });
    if (!listed) return std::unexpected(TorvoError::index(listed.error()));
  }
  return out;
}

bool phrase_matches(std::vector<std::vector<uint32_t>> positions,
                    std::vector<uint32_t> query_positions, uint32_t slop) {
  std::vector<std::span<const uint32_t>> spans(positions.begin(), positions.end());
  return phrase_matches_spans(spans, query_positions, slop);
}

bool phrase_matches_spans(std::span<const std::span<const uint32_t>> positions,
                          std::span<const uint32_t> query_positions, uint32_t slop) {
  struct PC {
    const std::span<const uint32_t>* ps;
    size_t index = 0;
    int64_t q;
    bool done() const { return index >= ps->size(); }
    uint32_t cur() const { return (*ps)[index]; }
    void advance(int64_t t) {
      if (t < 0) t = 0;
      if (t > int64_t(UINT32_MAX)) {
        index = ps->size();
        return;
      }
      index = size_t(std::lower_bound(ps->begin() + int64_t(index), ps->end(), uint32_t(t)) -
                     ps->begin());
    }
  };
  thread_local std::vector<PC> cs;
  cs.clear();
  for (size_t i = 0; i < positions.size(); ++i) cs.push_back({&positions[i], 0, query_positions[i]});
  if (cs.empty()) return false;
  if (slop == 0) {
    std::sort(cs.begin(), cs.end(),
              [](const PC& a, const PC& b) { return a.ps->size() < b.ps->size(); });
    PC& a = cs[0];
    a.advance(a.q);
    while (true) {
      if (a.done()) return false;
      const int64_t start = int64_t(a.cur()) - a.q;
      bool ok = true;
      for (size_t i = 1; i < cs.size(); ++i) {
        PC& c = cs[i];
        const int64_t t = start + c.q;
        c.advance(t);
        if (c.done()) return false;
        if (int64_t(c.cur()) != t) {
          a.advance(std::max<int64_t>(int64_t(c.cur()) - c.q + a.q, a.q));
          ok = false;
          break;
        }
      }
      if (ok) return true;
    }
  }
  // Sloppy: some placement where every term follows the previous one at its query distance
  // plus at most `slop` further positions. A single greedy pass that moves every term to the
  // smallest placement the failing pair allows can step past a match that needs a later position
  // of an earlier term, so every placement is considered; but each (term, position) pair is
  // decided once, from the last term back: a position of a term can start the rest of the phrase
  // when some such position of the next term lies in its window. The work for a document is so
  // bounded by its positions (times a binary search), however many placements overlap.
  std::sort(cs.begin(), cs.end(), [](const PC& a, const PC& b) { return a.q < b.q; });
  if (cs.size() == 1) return !cs[0].done();
  thread_local std::vector<uint32_t> later, here;  // ascending
  later.assign(cs.back().ps->begin(), cs.back().ps->end());
  for (size_t k = cs.size() - 1; k > 0;) {
    --k;
    here.clear();
    const int64_t step = cs[k + 1].q - cs[k].q;
    for (uint32_t p : *cs[k].ps) {
      const int64_t lo = int64_t(p) + step;
      const int64_t hi = lo + int64_t(slop);
      auto it = std::lower_bound(later.begin(), later.end(), uint32_t(std::clamp<int64_t>(
                                                                 lo, 0, int64_t(UINT32_MAX))));
      if (lo <= int64_t(UINT32_MAX) && it != later.end() && int64_t(*it) <= hi) here.push_back(p);
    }
    std::swap(later, here);
    if (later.empty()) return false;
  }
  return true;
}

Result<std::vector<TermCursor>> prepare_cursors(const InvertedPartition& partition,
                                                const std::vector<QueryToken>& tokens,
                                                const FtsSearchParams& params, bool is_or,
                                                bool json, IndexSearchMetrics* metrics) {
  const bool fuzzy = params.fuzziness && *params.fuzziness != 0;
  const bool phrase = params.phrase_slop.has_value();
  std::vector<QueryToken> list;
  if (fuzzy) {
    std::vector<std::string> texts;
    for (const auto& t : tokens) texts.push_back(t.text);
    TRY_ASSIGN(auto expanded, expand_fuzzy_tokens(partition.tokens, texts, *params.fuzziness,
                                                  params.max_expansions, params.prefix_length,
                                                  json));
    for (auto& e : expanded) list.push_back({std::move(e), 0});
  } else {
    list = tokens;
  }
  struct Pair {
    uint32_t id;
    const QueryToken* token;
  };
  std::vector<Pair> pairs;
  for (const auto& t : list) {
    auto id = partition.tokens.get(t.text);
    if (!id) {
      // A partition without one of the tokens of an And query holds no document with all of
      // them: skipping the token instead would answer its documents that hold only the others.
      if (phrase || (!is_or && !fuzzy)) return std::vector<TermCursor>{};
      continue;
    }
    pairs.push_back({*id, &t});
  }
  if (pairs.empty()) return std::vector<TermCursor>{};
  if (!phrase) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.id < b.id; });
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const Pair& a, const Pair& b) { return a.id == b.id; }),
                pairs.end());
  }
  const float n_docs = static_cast<float>(partition.docs.len());
  std::vector<TermCursor> out;
  out.reserve(pairs.size());
  // The lists load one after another, not overlapped: every partition is searched in a task of
  // its own, so reads of different partitions already run together, a query has a few tokens,
  // and a warm list is a cache hit. The lists and so the answer are the same in any order.
  for (size_t k = 0; k < pairs.size(); ++k) {
    TRY_ASSIGN(auto posting, partition.postings->load_postings(pairs[k].id, phrase, metrics));
    const float n = static_cast<float>(posting.length);
    const float weight = std::log((n_docs - n + 0.5f) / (n + 0.5f) + 1.0f);
    const float bound = inflate(posting.max_score);
    out.push_back(TermCursor{PostingCursor(std::move(posting)), pairs[k].token->text, pairs[k].id,
                             static_cast<uint32_t>(k), pairs[k].token->position, weight, bound});
  }
  return out;
}

void use_index_statistics(std::vector<TermCursor>& cursors, const DocSet& docs, float avgdl,
                          const std::function<float(const std::string&)>& weight_of) {
  const float own_avgdl = docs.len() == 0 ? 1.0f : docs.average_length();
  // A term's part of a score, f / (f + k1 (1 - b + b dl / avgdl)), grows with avgdl by at most
  // the ratio of the two averages.
  const float length_scale = avgdl > own_avgdl ? avgdl / own_avgdl : 1.0f;
  for (auto& c : cursors) {
    const float w = weight_of(c.text);
    const float scale = c.weight > 0 ? std::max(w / c.weight, 0.0f) * length_scale
                                     : std::numeric_limits<float>::infinity();
    c.weight = w;
    c.bound_scale = scale;
    c.upper_bound = std::isinf(scale) ? scale : inflate(c.upper_bound * scale);
  }
}

Result<std::vector<CandidateDoc>> search_partition(const DocSet& docs,
                                                   const FtsSearchParams& params, bool is_or,
                                                   const RowAddrMask* mask,
                                                   std::vector<TermCursor> cursors, bool plain,
                                                   IndexSearchMetrics* metrics,
                                                   std::optional<float> avgdl) {
  if (cursors.empty() || params.limit == uint64_t{0}) return std::vector<CandidateDoc>{};
  std::vector<TermCursor> kept;
  for (auto& c : cursors) {
    TRY_ASSIGN(uint64_t d, c.cursor.doc());
    if (d != kEnd) {
      kept.push_back(std::move(c));
    } else if (!is_or) {
      // A document of an And query holds every term, and no document here holds a term whose
      // list is empty: the answer is none, as for a term the partition lacks. Dropping the list
      // would answer the documents of the other terms.
      return std::vector<CandidateDoc>{};
    }
  }
  if (kept.empty()) return std::vector<CandidateDoc>{};
  Scorer scorer(docs, params, mask, plain, avgdl);
  auto found = [&]() -> Result<std::vector<CandidateDoc>> {
    if (is_or && mask != nullptr && mask->is_allow_list()) {
      const auto count = mask->rows().len();
      const uint64_t percent =
          params.flat_search_percent.value_or(flat_search_percent_threshold());
      // In 128 bits: the percent is a caller's or the environment's, any 64-bit value.
      using Wide = unsigned __int128;
      if (count && mask->rows().iter() && Wide{*count} * 100 <= Wide{percent} * docs.len()) {
        return scorer.search_allowed(kept);
      }
    }
    return is_or ? scorer.search_or(kept) : scorer.search_and(kept);
  }();
  if (found && metrics != nullptr) metrics->add_comparisons(scorer.comparisons());
  return found;
}

}  // namespace torvo::index
