// Full-text query records: the tree a full-text search carries through the index layer, with
// its debug text (the records' fields) and its display text (the short form filters show).
//
//   auto q = MultiMatchQuery::from_text("hello", {"title", "body"});
//   FullTextSearchQuery{FtsQuery{std::move(*q)}, 10, std::nullopt}.debug_string()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvo/core/debug_text.h"
#include "torvo/core/error.h"

namespace torvo::index {

enum class Operator { kAnd, kOr };

struct MatchQuery {
  std::optional<std::string> column;
  std::string terms;
  float boost = 1.0f;
  std::optional<uint32_t> fuzziness = 0;
  uint64_t max_expansions = 50;
  Operator op = Operator::kOr;
  uint32_t prefix_length = 0;

  // The match of `text` in `column` with the defaults above.
  static MatchQuery from_text(std::string text, std::optional<std::string> column);
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const;
};

struct PhraseQuery {
  std::optional<std::string> column;
  std::string terms;
  uint32_t slop = 0;
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const;
};

struct MultiMatchQuery {
  std::vector<MatchQuery> match_queries;
  // One match per column, in column order; no columns is an InvalidInput error.
  static Result<MultiMatchQuery> from_text(const std::string& text,
                                           const std::vector<std::string>& columns);
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const;
};

struct BoostQuery;
struct BooleanQuery;

// A node of the query tree; it owns its sub-trees. A copy shares them rather than copying them
// node by node: they are never changed once built, so a copy is as independent of its source as
// a deep one, and a search node's copy of a large tree costs nothing.
class FtsQuery {
 public:
  using Node = std::variant<MatchQuery, PhraseQuery, std::shared_ptr<const BoostQuery>,
                            MultiMatchQuery, std::shared_ptr<const BooleanQuery>>;

  FtsQuery(MatchQuery q) : node_(std::move(q)) {}       // NOLINT: a node of any kind
  FtsQuery(PhraseQuery q) : node_(std::move(q)) {}      // NOLINT
  FtsQuery(MultiMatchQuery q) : node_(std::move(q)) {}  // NOLINT
  FtsQuery(BoostQuery q);                               // NOLINT
  FtsQuery(BooleanQuery q);                             // NOLINT

  const Node& node() const { return node_; }
  // "Match(MatchQuery { ... })": the variant name around the record's debug text; the pretty
  // form puts each field on its own line, indented by four per level.
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const;
  // The short form: Match(...), Phrase(...), Boosting(positive=.., negative=.., negative_boost=..),
  // MultiMatch(...), Boolean(must=[..], should=[..]).
  std::string display() const;
  // Node by node, every field; a NaN float never equals anything.
  friend bool operator==(const FtsQuery& a, const FtsQuery& b);

 private:
  Node node_;
};

struct BoostQuery {
  FtsQuery positive;
  FtsQuery negative;
  float negative_boost = 0.5f;
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const;
};

struct BooleanQuery {
  std::vector<FtsQuery> should;
  std::vector<FtsQuery> must;
  std::vector<FtsQuery> must_not;
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const;
};

struct FullTextSearchQuery {
  FtsQuery query;
  std::optional<int64_t> limit;
  std::optional<float> wand_factor;
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const;
  friend bool operator==(const FullTextSearchQuery& a, const FullTextSearchQuery& b);
};

}  // namespace torvo::index
