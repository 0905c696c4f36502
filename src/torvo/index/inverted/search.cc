#include "torvo/index/inverted/search.h"

#include <fmt/format.h>

#include <algorithm>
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

struct Scored {
  CandidateDoc doc;
  float score;
};
struct MinScore {
  bool operator()(const Scored& a, const Scored& b) const { return a.score > b.score; }
};

class Collector {
 public:
  // A NaN factor would make a NaN threshold that no score beats, so that the search stopped at
  // the first `limit` documents in document order: it is taken as 0, which prunes nothing.
  Collector(std::optional<uint64_t> limit, float wand_factor)
      : limit_(limit.value_or(UINT64_MAX)), factor_(std::isnan(wand_factor) ? 0.0f : wand_factor) {}
  float threshold() const { return threshold_; }
  bool full() const { return heap_.size() >= limit_; }
  // Whether collect() would keep a document of this score.
  bool accepts(float score) const { return heap_.size() < limit_ || score > heap_.top().score; }
  void collect(CandidateDoc doc, float score) {
    if (heap_.size() < limit_) {
      heap_.push({std::move(doc), score});
      if (heap_.size() == limit_) threshold_ = heap_.top().score * factor_;
      return;
    }
    if (score > heap_.top().score) {
      heap_.pop();
      heap_.push({std::move(doc), score});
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
  std::priority_queue<Scored, std::vector<Scored>, MinScore> heap_;
};

class Scorer {
 public:
  Scorer(const DocSet& docs, const FtsSearchParams& params, const RowAddrMask* mask, bool plain,
         std::optional<float> avgdl)
      : docs_(docs), params_(params), mask_(mask), plain_(plain), collector_(params.limit,
                                                                             params.wand_factor) {
    avgdl_ = avgdl ? *avgdl : docs.len() == 0 ? 1.0f : docs.average_length();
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

  // The cursors in `on` lie on document `key`: checks, scores and collects it.
  uint64_t comparisons() const { return comparisons_; }

  Result<void> consider(uint64_t key, std::vector<TermCursor*>& on) {
    ++comparisons_;
    TRY_ASSIGN(const uint64_t row, row_id(key));
    if (!allowed(row)) return {};
    // Terms in cursor order, so every path sums a document's terms alike.
    std::sort(on.begin(), on.end(),
              [](const TermCursor* a, const TermCursor* b) { return a->position < b->position; });
    if (params_.phrase_slop) {
      phrase_positions_.clear();
      phrase_offsets_.clear();
      for (auto* c : on) {
        TRY_ASSIGN(auto ps, c->cursor.positions_view());
        phrase_positions_.push_back(ps);
        phrase_offsets_.push_back(c->query_position);
      }
      if (!phrase_matches_spans(phrase_positions_, phrase_offsets_, *params_.phrase_slop)) {
        return {};
      }
    }
    TRY_ASSIGN(uint32_t len, length(key));
    const float n = norm(len);
    float score = 0;
    for (auto* c : on) {
      TRY_ASSIGN(uint32_t f, c->cursor.frequency());
      score += term_score(c->weight, f, n);
    }
    if (!collector_.accepts(score)) return {};
    CandidateDoc doc{row, {}, len};
    doc.freqs.reserve(on.size());
    for (auto* c : on) {
      TRY_ASSIGN(uint32_t f, c->cursor.frequency());
      doc.freqs.emplace_back(c->position, f);
    }
    collector_.collect(std::move(doc), score);
    return {};
  }

  // Operator Or by pivoted block-max WAND over one list of cursors sorted by document, not by a
  // head / lead / tail split: both skip exactly the documents whose bounds cannot beat the
  // threshold, so the top documents and their scores are the same (an exact search gives them
  // too); only the order the cursors are advanced in, hence the comparisons counted and the order
  // the per-term frequencies of a document are gathered in, differ.
  Result<std::vector<CandidateDoc>> search_or(std::vector<TermCursor>& cursors) {
    // (current document, cursor), ascending by document; exhausted cursors leave the back.
    std::vector<std::pair<uint64_t, TermCursor*>> act;
    act.reserve(cursors.size());
    for (auto& c : cursors) {
      TRY_ASSIGN(uint64_t d, c.cursor.doc());
      if (d != kEnd) act.emplace_back(d, &c);
    }
    auto by_doc = [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second->position < b.second->position;
    };
    std::sort(act.begin(), act.end(), by_doc);
    // Re-reads the documents of act[0, n) after they moved and restores the order.
    auto refresh = [&](size_t n) -> Result<void> {
      for (size_t i = 0; i < n; ++i) {
        TRY_ASSIGN(act[i].first, act[i].second->cursor.doc());
      }
      std::sort(act.begin(), act.end(), by_doc);
      while (!act.empty() && act.back().first == kEnd) act.pop_back();
      return {};
    };
    std::vector<TermCursor*> on;
    on.reserve(cursors.size());
    while (!act.empty()) {
      const float threshold = collector_.threshold();
      // The pivot: the first cursor at which the bounds so far can beat the threshold.
      float acc = 0;
      size_t pivot = act.size();
      for (size_t i = 0; i < act.size(); ++i) {
        acc += act[i].second->upper_bound;
        if (acc > threshold) {
          pivot = i;
          break;
        }
      }
      if (pivot == act.size()) break;
      const uint64_t d = act[pivot].first;
      size_t last = pivot;
      while (last + 1 < act.size() && act[last + 1].first == d) ++last;
      if (threshold > 0) {
        // Block maxima of the cursors up to the pivot, for the documents from d on.
        float block = 0;
        uint64_t next = last + 1 < act.size() ? act[last + 1].first : kEnd;
        for (size_t i = 0; i <= last; ++i) {
          auto& c = act[i].second->cursor;
          TRY(c.shallow_advance(d));
          TRY_ASSIGN(float m, c.current_max_score());
          block += block_bound(*act[i].second, m);
          TRY_ASSIGN(auto boundary, c.next_block_boundary());
          if (boundary) next = std::min<uint64_t>(next, *boundary + 1);
        }
        if (block <= threshold) {
          const uint64_t target = std::max<uint64_t>(next, d + 1);
          for (size_t i = 0; i <= last; ++i) TRY(act[i].second->cursor.seek(target));
          TRY(refresh(last + 1));
          continue;
        }
      }
      if (act[0].first == d) {
        on.clear();
        for (size_t i = 0; i <= last; ++i) on.push_back(act[i].second);
        TRY(consider(d, on));
        for (auto* c : on) TRY(c->cursor.seek(d + 1));
        TRY(refresh(last + 1));
      } else {
        for (size_t i = 0; i < pivot; ++i) TRY(act[i].second->cursor.seek(d));
        TRY(refresh(pivot));
      }
    }
    return std::move(collector_).finish();
  }

  Result<std::vector<CandidateDoc>> search_and(std::vector<TermCursor>& cursors) {
    std::vector<TermCursor*> lead;
    for (auto& c : cursors) lead.push_back(&c);
    std::sort(lead.begin(), lead.end(), [](const TermCursor* a, const TermCursor* b) {
      return a->cursor.list_length() < b->cursor.list_length();
    });
    std::vector<TermCursor*> by_position = lead;
    TRY_ASSIGN(uint64_t d, lead[0]->cursor.doc());
    while (d != kEnd) {
      const float threshold = collector_.threshold();
      if (threshold > 0) {
        float block = 0;
        uint64_t next = kEnd;
        for (auto* c : lead) {
          TRY(c->cursor.shallow_advance(d));
          TRY_ASSIGN(float m, c->cursor.current_max_score());
          block += block_bound(*c, m);
          TRY_ASSIGN(auto boundary, c->cursor.next_block_boundary());
          if (boundary) next = std::min<uint64_t>(next, *boundary + 1);
        }
        if (block <= threshold) {
          if (next == kEnd) break;
          TRY(lead[0]->cursor.seek(std::max<uint64_t>(next, d + 1)));
          TRY_ASSIGN(d, lead[0]->cursor.doc());
          continue;
        }
      }
      bool aligned = true;
      for (size_t i = 1; i < lead.size(); ++i) {
        TRY(lead[i]->cursor.seek(d));
        TRY_ASSIGN(uint64_t di, lead[i]->cursor.doc());
        if (di == kEnd) return std::move(collector_).finish();
        if (di > d) {
          TRY(lead[0]->cursor.seek(di));
          TRY_ASSIGN(d, lead[0]->cursor.doc());
          aligned = false;
          break;
        }
      }
      if (!aligned) continue;
      TRY(consider(d, by_position));
      TRY(lead[0]->cursor.seek(d + 1));
      TRY_ASSIGN(d, lead[0]->cursor.doc());
    }
    return std::move(collector_).finish();
  }

  // Or over the allowed rows: each allowed document is looked up in every list.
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
    std::vector<TermCursor*> on;
    for (const auto& [d, row] : pairs) {
      on.clear();
      for (auto& c : cursors) {
        TRY(c.cursor.seek(d));
        TRY_ASSIGN(uint64_t cd, c.cursor.doc());
        if (cd == d) on.push_back(&c);
      }
      if (!on.empty()) TRY(consider(d, on));
    }
    comparisons_ = pairs.size();
    return std::move(collector_).finish();
  }

 private:
  const DocSet& docs_;
  const FtsSearchParams& params_;
  const RowAddrMask* mask_;
  bool plain_;
  Collector collector_;
  float avgdl_ = 1;
  uint64_t comparisons_ = 0;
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
