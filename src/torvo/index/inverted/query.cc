/*
 * Builds the full-text query records, prints them and compares them. Each record describes its
 * fields as a DebugValue tree and its debug_string only renders that tree, so the compact and the
 * pretty text come from one description. FtsQuery visits its variant to wrap the held record in
 * the name of its kind, while display() joins a shorter string by hand and uses compact debug text
 * for the leaves. Equality goes down the same tree, with the same() helpers and operator== calling
 * each other until they reach plain fields.
 */
#include "torvo/index/inverted/query.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/base/overloaded.h"
#include "torvo/index/inverted/debug_text.h"

namespace torvo::index {

namespace {

// A present text is quoted inside Some, so a column called None prints as Some("None") and stays
// distinct from an absent one, which prints as a bare None.
DebugValue optional_value(const std::optional<std::string>& s) {
  return s ? DebugValue::tuple("Some", {DebugValue::atom(quoted_debug_text(*s))})
           : DebugValue::atom("None");
}

// The element type decides the text: FtsQuery items come out wrapped in their kind, such as
// Match(...), while MatchQuery items come out as bare records.
template <class T>
DebugValue values(const std::vector<T>& items) {
  std::vector<DebugValue> out;
  out.reserve(items.size());
  for (const auto& q : items) out.push_back(q.debug_value());
  return DebugValue::list(std::move(out));
}

// `one` must return a std::string, because the separator is a plain C string and + needs a string
// on one side. Items a and b give "[a, b]"; an empty list gives "[]".
template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + one(items[i]);
  return out + "]";
}

// Float fields compare by value: NaN never equal.
bool same(float a, float b) { return a == b; }
// Presence is compared first, so once `a` is known to hold a value `b` holds one too and both can
// be read. Two absent values are equal, and an absent one differs from any present one.
bool same(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Lists the fields by hand: a field added to MatchQuery must be added here as well, or queries
// that differ only in it compare equal. An absent fuzziness differs from a present 0.
bool same(const MatchQuery& a, const MatchQuery& b) {
  return a.column == b.column && a.terms == b.terms && same(a.boost, b.boost) &&
         a.fuzziness == b.fuzziness && a.max_expansions == b.max_expansions && a.op == b.op &&
         a.prefix_length == b.prefix_length;
}

// Order counts: [a, b] and [b, a] differ. Each item goes through FtsQuery's operator==, which
// comes back here for Boolean nodes, so the recursion is as deep as the tree.
bool same(const std::vector<FtsQuery>& a, const std::vector<FtsQuery>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

// Fuzziness keeps its default of a present 0, not an absent value, so such a query prints
// fuzziness: Some(0).
MatchQuery MatchQuery::from_text(std::string text, std::optional<std::string> column) {
  MatchQuery q;
  q.terms = std::move(text);
  q.column = std::move(column);
  return q;
}

// The order of this list is the order of the printed text. The member `op` prints as "operator", a
// C++ keyword that no member could be named.
DebugValue MatchQuery::debug_value() const {
  return DebugValue::record(
      "MatchQuery",
      {{"column", optional_value(column)},
       {"terms", DebugValue::atom(quoted_debug_text(terms))},
       {"boost", DebugValue::atom(float32_debug_text(boost))},
       {"fuzziness", fuzziness ? DebugValue::tuple("Some", {DebugValue::integer(*fuzziness)})
                               : DebugValue::atom("None")},
       {"max_expansions", DebugValue::integer(max_expansions)},
       {"operator", DebugValue::atom(op == Operator::kAnd ? "And" : "Or")},
       {"prefix_length", DebugValue::integer(prefix_length)}});
}

std::string MatchQuery::debug_string(bool pretty) const { return debug_value().render(pretty); }

DebugValue PhraseQuery::debug_value() const {
  return DebugValue::record("PhraseQuery", {{"column", optional_value(column)},
                                            {"terms", DebugValue::atom(quoted_debug_text(terms))},
                                            {"slop", DebugValue::integer(slop)}});
}

std::string PhraseQuery::debug_string(bool pretty) const { return debug_value().render(pretty); }

Result<MultiMatchQuery> MultiMatchQuery::from_text(const std::string& text,
                                                   const std::vector<std::string>& columns) {
  if (columns.empty()) {
    return std::unexpected(
        TorvoError::invalid_input("Cannot create MultiMatchQuery with no columns"));
  }
  MultiMatchQuery out;
  // Every match owns its terms, so `text` is copied once per column. Columns are taken as given:
  // {"a", "a"} yields two equal matches.
  for (const auto& column : columns)
    out.match_queries.push_back(MatchQuery::from_text(text, column));
  return out;
}

DebugValue MultiMatchQuery::debug_value() const {
  return DebugValue::record(
      "MultiMatchQuery", {{"match_queries", values(match_queries)}});
}

std::string MultiMatchQuery::debug_string(bool pretty) const {
  return debug_value().render(pretty);
}

DebugValue BoostQuery::debug_value() const {
  return DebugValue::record("BoostQuery",
                            {{"positive", positive.debug_value()},
                             {"negative", negative.debug_value()},
                             {"negative_boost", DebugValue::atom(float32_debug_text(negative_boost))}});
}

std::string BoostQuery::debug_string(bool pretty) const { return debug_value().render(pretty); }

// Debug text prints should before must; display() puts must first.
DebugValue BooleanQuery::debug_value() const {
  return DebugValue::record("BooleanQuery", {{"should", values(should)},
                                             {"must", values(must)},
                                             {"must_not", values(must_not)}});
}

std::string BooleanQuery::debug_string(bool pretty) const { return debug_value().render(pretty); }

// The header has only forward declarations of these two types when it declares the constructors,
// since both contain FtsQuery by value. make_shared never yields null, so the visitors below
// dereference without a check; a moved-from FtsQuery can hold null and must not be printed or
// compared.
FtsQuery::FtsQuery(BoostQuery q) : node_(std::make_shared<const BoostQuery>(std::move(q))) {}
FtsQuery::FtsQuery(BooleanQuery q) : node_(std::make_shared<const BooleanQuery>(std::move(q))) {}

// A new kind in Node needs a branch here, in display() and in operator==; std::visit does not
// compile while one is missing.
DebugValue FtsQuery::debug_value() const {
  return std::visit(
      base::Overloaded{
          [](const MatchQuery& q) { return DebugValue::tuple("Match", {q.debug_value()}); },
          [](const PhraseQuery& q) { return DebugValue::tuple("Phrase", {q.debug_value()}); },
          [](const std::shared_ptr<const BoostQuery>& q) {
            return DebugValue::tuple("Boost", {q->debug_value()});
          },
          [](const MultiMatchQuery& q) {
            return DebugValue::tuple("MultiMatch", {q.debug_value()});
          },
          [](const std::shared_ptr<const BooleanQuery>& q) {
            return DebugValue::tuple("Boolean", {q->debug_value()});
          },
      },
      node_);
}

std::string FtsQuery::debug_string(bool pretty) const { return debug_value().render(pretty); }

// Only Boost recurses with display(), so its two sides keep the short form. Items of a Boolean
// print as debug text, and its must_not list does not appear, so queries that differ only there
// display alike.
std::string FtsQuery::display() const {
  auto debug = [](const FtsQuery& q) { return q.debug_string(); };
  return std::visit(
      base::Overloaded{
          [](const MatchQuery& q) { return "Match(" + q.debug_string() + ")"; },
          [](const PhraseQuery& q) { return "Phrase(" + q.debug_string() + ")"; },
          [](const std::shared_ptr<const BoostQuery>& q) {
            return fmt::format("Boosting(positive={}, negative={}, negative_boost={})",
                               q->positive.display(), q->negative.display(),
                               float32_debug_text(q->negative_boost));
          },
          [](const MultiMatchQuery& q) { return "MultiMatch(" + q.debug_string() + ")"; },
          [&](const std::shared_ptr<const BooleanQuery>& q) {
            return "Boolean(must=" + list_text(q->must, debug) +
                   ", should=" + list_text(q->should, debug) + ")";
          },
      },
      node_);
}

bool operator==(const FtsQuery& a, const FtsQuery& b) {
  // Each branch below reads `b` with std::get for the kind held by `a`, which would throw if the
  // kinds differed.
  if (a.node_.index() != b.node_.index()) return false;
  return std::visit(base::Overloaded{
                        [&](const MatchQuery& q) { return same(q, std::get<MatchQuery>(b.node_)); },
                        [&](const PhraseQuery& q) {
                          const auto& o = std::get<PhraseQuery>(b.node_);
                          return q.column == o.column && q.terms == o.terms && q.slop == o.slop;
                        },
                        [&](const std::shared_ptr<const BoostQuery>& q) {
                          // Compares the records, not the pointers, so trees built separately can
                          // be equal. A shortcut for equal pointers would change results: a query
                          // whose negative_boost is NaN differs even from its own copy.
                          const auto& o = std::get<std::shared_ptr<const BoostQuery>>(b.node_);
                          return q->positive == o->positive && q->negative == o->negative &&
                                 same(q->negative_boost, o->negative_boost);
                        },
                        [&](const MultiMatchQuery& q) {
                          const auto& o = std::get<MultiMatchQuery>(b.node_).match_queries;
                          // Keeps the index below within both lists.
                          if (q.match_queries.size() != o.size()) return false;
                          for (size_t i = 0; i < o.size(); ++i) {
                            if (!same(q.match_queries[i], o[i])) return false;
                          }
                          return true;
                        },
                        [&](const std::shared_ptr<const BooleanQuery>& q) {
                          const auto& o = std::get<std::shared_ptr<const BooleanQuery>>(b.node_);
                          return same(q->should, o->should) && same(q->must, o->must) &&
                                 same(q->must_not, o->must_not);
                        },
                    },
                    a.node_);
}

DebugValue FullTextSearchQuery::debug_value() const {
  return DebugValue::record(
      "FullTextSearchQuery",
      {{"query", query.debug_value()},
       {"limit", limit ? DebugValue::tuple("Some", {DebugValue::integer(*limit)})
                       : DebugValue::atom("None")},
       {"wand_factor", wand_factor
                           ? DebugValue::tuple("Some", {DebugValue::atom(float32_debug_text(*wand_factor))})
                           : DebugValue::atom("None")}});
}

std::string FullTextSearchQuery::debug_string(bool pretty) const {
  return debug_value().render(pretty);
}

// A NaN wand_factor makes a query unequal to itself, so this is no full equivalence relation.
bool operator==(const FullTextSearchQuery& a, const FullTextSearchQuery& b) {
  return a.query == b.query && a.limit == b.limit && same(a.wand_factor, b.wand_factor);
}

}  // namespace torvo::index
